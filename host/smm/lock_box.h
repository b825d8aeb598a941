// The SMM side of the lock box: requests arriving through MM Communicate under
// kLockBoxCommunicationGuid save a DXE buffer into SMRAM-side storage and set a box's attributes,
// until SMM is locked. Every request is hostile input: it is read once, its sizes are checked, and
// no box is ever filled from SMRAM.
#pragma once

#include <vector>

#include "uefi/lock_box.h"
#include "uefi/smm.h"

namespace host {

class SmmCore;

class SmmLockBox {
 public:
  // Registers the handler with the SMM core.
  explicit SmmLockBox(SmmCore &core);
  SmmLockBox(const SmmLockBox &) = delete;
  SmmLockBox &operator=(const SmmLockBox &) = delete;

  struct Box {
    EFI_GUID guid;
    std::vector<UINT8> data;
    UINT64 attributes = 0;
  };
  const Box *Find(const EFI_GUID &guid) const;
  const std::vector<Box> &Boxes() const { return boxes_; }
  // Requests served, whatever their answer.
  UINTN Requests() const { return requests_; }

 private:
  static EFI_STATUS EFIAPI Handler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
  EFI_STATUS Serve(UINT8 *message, UINTN size);
  EFI_STATUS Save(const LockBoxSaveParameters &request);
  EFI_STATUS SetAttributes(const LockBoxAttributesParameters &request);

  SmmCore &core_;
  std::vector<Box> boxes_;
  UINTN requests_ = 0;
};

}  // namespace host
