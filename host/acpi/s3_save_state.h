// An EfiS3SaveState recorder: the boot-script records drivers write for the resume path, kept in
// order, and a replay of them onto the board's devices, as the resume path would run them.
#pragma once

#include <cstdarg>
#include <vector>

#include "host/devices/pci_config.h"
#include "host/io/io_bus.h"
#include "uefi/protocol/s3_save_state.h"
#include "uefi/system_table.h"

namespace host {

struct BootScriptRecord {
  UINT16 opCode = 0;
  UINT32 width = 0;
  UINT64 address = 0;
  UINT64 count = 0;
  std::vector<UINT8> data;  // count elements of the width's size (write opcodes)
  UINT64 mask = 0;          // read-write opcodes: data holds one value, mask the bits kept
  bool fromSmm = false;     // came through the SMM route
};

class S3SaveStateRecorder {
 public:
  S3SaveStateRecorder();
  ~S3SaveStateRecorder();
  S3SaveStateRecorder(const S3SaveStateRecorder &) = delete;
  S3SaveStateRecorder &operator=(const S3SaveStateRecorder &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  EFI_S3_SAVE_STATE_PROTOCOL *Protocol() { return &protocol_; }
  const std::vector<BootScriptRecord> &Records() const { return records_; }
  // Records from elsewhere (the SMM route).
  void Add(BootScriptRecord record) { records_.push_back(std::move(record)); }
  // Runs the PCI configuration, I/O and memory writes in order.
  void Replay(PciConfigSpace &pci, IoBus *io) const;

  // Records more than this many bytes of data are refused.
  static constexpr UINT64 kMaxRecordData = 0x10000;

 private:
  static EFI_STATUS Write(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINT16 opCode, ...);
  static EFI_STATUS EFIAPI WriteEntry(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINT16 opCode, ...);
  static EFI_STATUS EFIAPI InsertEntry(const EFI_S3_SAVE_STATE_PROTOCOL *self, BOOLEAN, void **, UINT16 opCode, ...);
  static EFI_STATUS EFIAPI LabelEntry(const EFI_S3_SAVE_STATE_PROTOCOL *, BOOLEAN, BOOLEAN, void **, const CHAR8 *);
  static EFI_STATUS EFIAPI CompareEntry(const EFI_S3_SAVE_STATE_PROTOCOL *, void *, void *, UINTN *);
  struct Wrapper {
    EFI_S3_SAVE_STATE_PROTOCOL protocol;
    S3SaveStateRecorder *owner;
  };
  static EFI_STATUS Record(S3SaveStateRecorder *self, UINT16 opCode, va_list args);
  EFI_S3_SAVE_STATE_PROTOCOL protocol_{};
  std::vector<BootScriptRecord> records_;
  static S3SaveStateRecorder *current_;
};

}  // namespace host
