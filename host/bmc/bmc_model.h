// The board's BMC: the IPMI commands the firmware sends, answered from state a test can set and
// read back. Device identity and self test, system interface capabilities, system boot options
// (set-in-progress, boot info acknowledge, boot flags), FRU inventory (area info, read, write),
// LAN configuration, chassis status and the board maker's OEM commands. Every exchange is logged;
// a test can replace the answer to any command, make one answer busy, or hand a command to its
// own function.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "host/bmc/kcs_bmc.h"

namespace host {

namespace ipmi_cc {
inline constexpr UINT8 kOk = 0x00;
inline constexpr UINT8 kParameterNotSupported = 0x80;  // boot options and LAN configuration
inline constexpr UINT8 kWriteProtected = 0x80;         // FRU write
inline constexpr UINT8 kFruBusy = 0x81;
inline constexpr UINT8 kNodeBusy = 0xC0;
inline constexpr UINT8 kInvalidCommand = 0xC1;
inline constexpr UINT8 kRequestDataLengthInvalid = 0xC7;
inline constexpr UINT8 kParameterOutOfRange = 0xC9;
inline constexpr UINT8 kDataNotPresent = 0xCB;
inline constexpr UINT8 kInvalidDataField = 0xCC;
inline constexpr UINT8 kUnspecified = 0xFF;
}  // namespace ipmi_cc

struct BmcIdentity {
  UINT8 deviceId = 0x20;
  UINT8 deviceRevision = 0x01;
  UINT8 firmwareMajor = 0x02;  // bit 7: firmware, SDR update or self-initialisation in progress
  UINT8 firmwareMinor = 0x15;  // BCD
  UINT8 ipmiVersion = 0x02;    // BCD, low digit first: 2.0
  UINT8 additionalSupport = 0xBF;
  std::array<UINT8, 3> manufacturerId{0x2A, 0x7C, 0x00};
  std::array<UINT8, 2> productId{0x01, 0x0C};
  std::array<UINT8, 4> auxFirmware{};
};

struct BmcExchange {
  UINT8 netFn, lun, command;
  std::vector<UINT8> data;
  std::vector<UINT8> response;  // completion code first
};

class BmcModel : public BmcResponder {
 public:
  BmcModel();

  std::optional<std::vector<UINT8>> Respond(std::span<const UINT8> request) override;

  // ---- State -----------------------------------------------------------------------------
  BmcIdentity identity;
  std::array<UINT8, 2> selfTest{0x55, 0x00};
  // Get System Interface Capabilities for KCS: its input maximum message size byte.
  UINT8 kcsInputMaxMessage = 0xFF;

  // System boot options. Parameter 0 is set-in-progress (bits 1:0), 4 is the boot info
  // acknowledge {write mask as last written, acknowledge data}, 5 the boot flags (5 bytes).
  std::map<UINT8, std::vector<UINT8>> bootParameters;
  // Get parameter 0 answers "set in progress" this many more times before it reads complete.
  UINT32 setInProgressReads = 0;

  // FRU devices by id; reads and writes answer 0x81 (busy) while the count is non-zero.
  std::map<UINT8, std::vector<UINT8>> fru;
  UINT32 fruBusyAnswers = 0;
  bool fruWriteProtected = false;
  UINT8 fruMaxRead = 32;
  // Read FRU Data answers that lie: the count byte says fruCountSaid (when set) whatever is sent,
  // and at most fruSendAtMost data bytes are sent (0 with a count of 0: a BMC that never moves on).
  std::optional<UINT8> fruCountSaid;
  UINT8 fruSendAtMost = 0xFF;

  // LAN configuration by channel and parameter.
  std::map<std::pair<UINT8, UINT8>, std::vector<UINT8>> lanParameters;

  // OEM (NetFn 0x30) commands the model does not handle itself answer completion code 0 and
  // this many zero bytes (default none).
  std::map<UINT8, UINT8> oemReplyData;

  // The boot-settings image the firmware sent with OEM 0xA0 (start, size, data, end), and the
  // byte sub-function 0x15 keeps.
  std::vector<UINT8> bootSettingsImage;
  bool bootSettingsComplete = false;
  UINT8 bootSettingsByte = 0;

  // ---- Scripting -------------------------------------------------------------------------
  using Handler = std::function<std::optional<std::vector<UINT8>>(const BmcExchange &request)>;
  // The whole answer (completion code first) to every request of this command, or nothing; an
  // empty handler gives the command back to the model.
  void Handle(UINT8 netFn, UINT8 command, Handler handler) { handlers_[{netFn, command}] = std::move(handler); }
  // The next `times` requests of this command answer just this completion code.
  void FailNext(UINT8 netFn, UINT8 command, UINT8 completionCode, UINT32 times = 1);
  // What the model itself answers a request (for a handler that intercepts only some).
  std::vector<UINT8> ModelAnswer(const BmcExchange &request) { return Answer(request); }
  // Every command answers this completion code while set (a BMC that is always busy, say).
  std::optional<UINT8> answerAll;

  const std::vector<BmcExchange> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The requests logged for one command.
  std::vector<BmcExchange> Sent(UINT8 netFn, UINT8 command) const;

 private:
  std::vector<UINT8> Answer(const BmcExchange &request);
  std::vector<UINT8> App(const BmcExchange &request);
  std::vector<UINT8> Chassis(const BmcExchange &request);
  std::vector<UINT8> Storage(const BmcExchange &request);
  std::vector<UINT8> Transport(const BmcExchange &request);
  std::vector<UINT8> Oem(const BmcExchange &request);
  std::vector<UINT8> GetBootOption(std::span<const UINT8> data);
  std::vector<UINT8> SetBootOption(std::span<const UINT8> data);
  std::vector<UINT8> BootSettingsTransfer(std::span<const UINT8> data);

  std::map<std::pair<UINT8, UINT8>, Handler> handlers_;
  std::map<std::pair<UINT8, UINT8>, std::pair<UINT8, UINT32>> failures_;
  std::vector<BmcExchange> log_;
  UINT16 transferId_ = 0x0100;
  UINT32 transferSize_ = 0;
};

// The BMC as a board carries it: the model behind the KCS registers at 0xCA2/0xCA3.
// The bus must outlive it; going away, it unmaps itself.
struct BoardBmc {
  BoardBmc(IoBus &bus, Clock &clock) : kcs(clock, model), bus_(bus) { kcs.MapPorts(bus); }
  ~BoardBmc() { bus_.Unmap(&kcs); }
  BoardBmc(const BoardBmc &) = delete;
  BoardBmc &operator=(const BoardBmc &) = delete;

  BmcModel model;
  KcsBmc kcs;

 private:
  IoBus &bus_;
};

}  // namespace host
