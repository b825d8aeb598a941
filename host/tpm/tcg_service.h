// The platform's TCG services over the board's TPM device (swtpm, or a test's model): EfiTcg2
// (capabilities, the event log, hashing and extending, commands sent to the TPM, such as the
// storage keys' NV commands) and EfiTcgPlatform (PE/COFF images and partition tables
// measured into PCRs 2, 4 and 5), with a TCG2 crypto-agile event log: the Spec ID event first (in
// the SHA-1 form), then one event per measurement with a digest for every PCR bank the TPM has.
// Without a TPM the log is still kept (tests), nothing is extended.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/tpm/swtpm_client.h"
#include "uefi/protocol/tcg.h"
#include "uefi/system_table.h"

namespace host {

class TcgService {
 public:
  // `tpm` may be null: events are logged, not extended, for the banks given.
  TcgService(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, TpmDevice *tpm, std::vector<UINT16> banks = {TPM_ALG_SHA1, TPM_ALG_SHA256});
  ~TcgService();
  TcgService(const TcgService &) = delete;
  TcgService &operator=(const TcgService &) = delete;

  // Asks the TPM which banks it has (when there is one), then installs both protocols.
  EFI_STATUS Install();

  struct Event {
    UINT32 pcr;
    UINT32 type;
    std::vector<TpmDigest> digests;
    std::vector<UINT8> data;
  };
  const std::vector<Event> &Events() const { return events_; }
  // The whole log as tpm2_eventlog reads it.
  std::vector<UINT8> EventLog() const;
  const std::vector<UINT16> &Banks() const { return banks_; }
  // The status of the last PCR extend sent to the TPM.
  EFI_STATUS LastExtend() const { return lastExtend_; }

  // Extends `pcr` with the digests and logs the event (the work of every measurement).
  EFI_STATUS LogExtend(UINT32 pcr, UINT32 type, std::vector<TpmDigest> digests, std::vector<UINT8> data, bool log = true);

 private:
  static TcgService *current_;
  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
  static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *This, UINT32 format, EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *lastEntry,
                                       BOOLEAN *truncated);
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_TCG2_EVENT *event);
  static EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL *This, UINT32 inSize, UINT8 *in, UINT32 outSize, UINT8 *out);
  static EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *banks);
  static EFI_STATUS EFIAPI MeasurePeImage(BOOLEAN bootPolicy, EFI_PHYSICAL_ADDRESS address, UINTN size, UINTN linkTimeBase, UINT16 imageType,
                                          EFI_HANDLE deviceHandle, EFI_DEVICE_PATH_PROTOCOL *filePath);
  static EFI_STATUS EFIAPI MeasureAction(const CHAR8 *text);
  static EFI_STATUS EFIAPI MeasureGpt(EFI_DEVICE_PATH_PROTOCOL *devicePath);
  UINT32 BankBitmap() const;
  std::vector<TpmDigest> DigestsOf(std::span<const UINT8> bytes) const;
  // Refreshes the copy of the log in firmware memory that GetEventLog hands out.
  void PublishLog();

  EFI_BOOT_SERVICES *bs_;
  ProtocolDb &db_;
  TpmDevice *tpm_;
  std::vector<UINT16> banks_;
  std::vector<Event> events_;
  std::set<EFI_HANDLE> gptMeasured_;
  EFI_STATUS lastExtend_ = EFI_NOT_STARTED;
  EFI_TCG2_PROTOCOL tcg2_{};
  EfiTcgPlatform platform_{};
  EFI_HANDLE handle_ = nullptr;
  UINT8 *logCopy_ = nullptr;
  UINTN logCapacity_ = 0;
  UINTN lastEventOffset_ = 0;
  bool truncated_ = false;
};

}  // namespace host
