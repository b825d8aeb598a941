// The boot options of this boot in memory. The device matching, naming and ordering steps fill and
// change the list; step 102 writes it back as Boot#### and BootOrder.
#pragma once

#include "uefi/base.h"

namespace boot {

struct BootOption {
  BootOption *Next = nullptr;
  BootOption *Prev = nullptr;
  UINT32 Attributes = 1;  // ACTIVE
  CHAR16 *Description = nullptr;
  UINT8 *FilePathList = nullptr;
  UINTN FilePathListLength = 0;
  UINT8 *OptionalData = nullptr;
  UINTN OptionalDataSize = 0;
  UINT16 BootOptionNumber = 0xFFFF;
  UINT32 Priority = 0xFFFFFFFF;
  UINT32 FboTag = 0xFFFFFFFF;
  EFI_HANDLE DeviceHandle = nullptr;
  UINT16 BbsIndex = 0xFFFF;
  void *BbsEntry = nullptr;
  UINT8 Tagged = 0;
  UINT8 GroupHeader = 0;
};

struct BootOptionList {
  UINTN Count = 0;
  BootOption *First = nullptr;
  BootOption *Last = nullptr;
};

// A new record with the values of a new option (pool memory), or NULL.
BootOption *NewBootOption();
void AppendBootOption(BootOptionList &list, BootOption *option);
// Frees every record and every buffer it owns; the list is empty afterwards.
void FreeBootOptionList(BootOptionList &list);

}  // namespace boot
