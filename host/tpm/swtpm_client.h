// The board's TPM when it has one: swtpm, reached over TCP as tpm2-tools' swtpm TCTI reaches it
// (TPM 2.0 commands on the command port, swtpm's control commands on the control port). A power-on
// resets the TPM through the control channel (CMD_INIT) and sends TPM2_Startup(CLEAR), as the
// earlier boot phase does on a board. Each command has a connection of its own, so tpm2-tools can
// reach the same swtpm between two commands. Replies are bytes from outside: their length fields
// are checked before anything is taken from them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/tpm/tpm_device.h"
#include "uefi/base.h"

namespace host {

class SwtpmClient : public TpmDevice {
 public:
  SwtpmClient(std::string host, UINT16 commandPort, UINT16 controlPort);
  SwtpmClient(const SwtpmClient &) = delete;
  SwtpmClient &operator=(const SwtpmClient &) = delete;

  // CMD_INIT on the control channel, then TPM2_Startup(CLEAR). False (with the reason) when swtpm
  // cannot be reached or refuses.
  bool PowerOn(std::string *error) { return PowerOnTpm(*this, error); }
  // One TPM command and its whole reply (the reply's own size field says how long it is).
  EFI_STATUS Submit(std::span<const UINT8> command, std::vector<UINT8> *response);

  // The TPM device: Execute is Submit; Reset is CMD_INIT alone.
  bool Execute(std::span<const UINT8> command, std::vector<UINT8> &response) override;
  bool Reset() override;
  std::string LastError() const override { return error_; }
  // The response code of a reply (0 for success); 0xFFFFFFFF for a reply too short to have one.
  static UINT32 ResponseCode(std::span<const UINT8> response);

 private:
  int Connect(UINT16 port, std::string *error);
  bool Control(UINT32 command, std::span<const UINT8> payload, std::vector<UINT8> *reply, std::string *error);

  std::string host_;
  UINT16 commandPort_, controlPort_;
  std::string error_;
};

// TPM 2.0 marshalling of the few commands the board's firmware side sends.
std::vector<UINT8> Tpm2StartupCommand(UINT16 startupType);
// TPM2_PCR_Extend of `pcr` with a password session and one digest per bank.
struct TpmDigest {
  UINT16 algorithm;
  std::vector<UINT8> bytes;
};
std::vector<UINT8> Tpm2PcrExtendCommand(UINT32 pcr, const std::vector<TpmDigest> &digests);
// TPM2_GetCapability(TPM_CAP_PCRS): which banks are allocated.
std::vector<UINT8> Tpm2GetPcrBanksCommand();
// The banks a TPM2_GetCapability(TPM_CAP_PCRS) reply names with any PCR selected; empty for a
// reply that does not hold together.
std::vector<UINT16> ParsePcrBanks(std::span<const UINT8> response);

}  // namespace host
