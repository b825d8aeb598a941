// What the NVMe controller model adds for drive security: the record of its admin commands, the
// ATA security states behind Security Send/Receive protocol 0xEF (information, set password,
// unlock, erase prepare, erase unit, freeze lock, disable password), faults on demand, and the
// storage security command protocol the platform's NVMe driver puts on each namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/disk/tcg_tper.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/storage_security.h"

namespace host {

class NvmeController;

struct NvmeAdminRecord {
  UINT8 opcode = 0;
  UINT32 nsid = 0, cdw10 = 0, cdw11 = 0;
  UINT32 transferLength = 0;
  UINT64 timeout = 0;
};

// The ATA security feature set as an NVMe drive tunnels it (protocol 0xEF).
struct NvmeAtaSecurity {
  bool supported = false;
  bool enabled = false;  // a user password is set
  bool locked = false;
  bool frozen = false;
  bool prepared = false;  // ERASE PREPARE came last
  UINT8 attempts = 5;
  std::string password;
  UINT16 eraseTime = 0x1E;  // units of 2 minutes
  // The 16-byte information: erase times, and byte 9 with supported, enabled, locked, frozen,
  // count expired.
  std::vector<UINT8> Information() const;
};

struct NvmeFaults {
  // The protocol list claims this many entries (0: as many as it has).
  UINT16 protocolListCount = 0;
  // Identify answers fewer bytes than asked.
  bool shortIdentify = false;
  // Every command with this opcode (0: none) completes with this status field (bits 31:17 of
  // DW3) while the pass-thru says success.
  UINT8 failOpcode = 0;
  UINT32 failStatus = 0;
  // Security Receive protocol 1 answers this many bytes more than asked (written into the
  // packet's length only; the buffer is never overrun by the model).
  UINT32 extraReceiveBytes = 0;
  // The SMART / health log's critical warning byte (bits 0-4 mean the drive is failing).
  UINT8 criticalWarning = 0;
};

// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL on one namespace, over the controller's pass-thru.
class NvmeStorageSecurity {
 public:
  NvmeStorageSecurity(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT32 namespaceId, UINT32 mediaId);
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol() { return &wrapper_.protocol; }

 private:
  struct Wrapper {
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL protocol;
    NvmeStorageSecurity *owner;
  };
  static NvmeStorageSecurity *Of(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32 mediaId, UINT64 timeout, UINT8 protocol, UINT16 specific,
                                       UINTN size, void *buffer, UINTN *transferred);
  static EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32 mediaId, UINT64 timeout, UINT8 protocol, UINT16 specific,
                                    UINTN size, void *buffer);
  EFI_STATUS Command(UINT8 opcode, UINT64 timeout, UINT8 protocol, UINT16 specific, UINTN size, void *buffer, UINTN *transferred);

  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru_;
  UINT32 namespaceId_, mediaId_;
  Wrapper wrapper_{};
};

}  // namespace host
