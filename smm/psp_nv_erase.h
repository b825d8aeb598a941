// PspNvEraseSmm: the one SMM request that erases the PSP's non-volatile data (the firmware TPM's
// state among it) when the earlier boot phases found it unusable for the installed processor and
// the boot manager asked the operator. The regions come from the PSP directory; which of them go
// is the earlier phases' choice, left in a HOB and a PCD.
#pragma once

#include "lib/psp_directory.h"
#include "uefi/base.h"
#include "uefi/protocol/psp_nv.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace smm {

inline constexpr UINT8 kPspEraseNvData = 1u << 0;    // the type-0x04 region
inline constexpr UINT8 kPspEraseFtpmData = 1u << 1;  // the type-0x54 region

struct PspNvEraseState {
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  SmmBufferCheck *bufferCheck = nullptr;
  QelPspFlash *pspFlash = nullptr;
  PspRegion nvData;    // zeros when the directory has no such entry
  PspRegion ftpmData;
  UINT8 mask = 0;
  EFI_HANDLE handler = nullptr;  // while a request may still come
  void *readyToBootRegistration = nullptr;
};

PspNvEraseState &EraseState();

// The driver entry, after the library start (which located SmmBufferCheck and QelPspFlash). It
// never fails with its handler registered: an image whose entry fails is unloaded.
EFI_STATUS PspNvEraseSmmEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst);

// The handler of kPspNvEraseRequestGuid; commBuffer is the data byte. Removed after the first
// request whose buffer passes the check, whatever its answer; erase errors are returned, the first
// one winning.
EFI_STATUS EFIAPI PspNvEraseHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);

// At SMM ready-to-boot the handler goes: from then on the operating system could send the request
// through the software-SMI mailbox, and the answer was the operator's to give.
EFI_STATUS EFIAPI PspNvEraseReadyToBoot(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);

}  // namespace smm
