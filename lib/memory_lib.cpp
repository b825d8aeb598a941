/*
 * Routes allocations and frees to SMRAM when gSmst is set and to the boot services otherwise. The
 * two functions that take a memory type make that choice and report a status; the helpers behind
 * the public names drop the status, turn failure into a null pointer, and zero or copy on top of
 * that. Frees try SMRAM first and fall back to the boot services, so callers need not remember
 * which side a block came from.
 */
#include "lib/memory_lib.h"

#include <cstring>

#include "lib/uefi_lib.h"

EFI_STATUS AllocatePoolOfType(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  EFI_STATUS status;
  // gSmst is tested first because an SMM image can have both tables set; the caller's type is then
  // not used. With neither table the answer is EFI_NOT_READY.
  if (gSmst != nullptr) {
    // SMRAM holds one kind of pool; what matters there is that it stays inside SMRAM.
    status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, size, buffer);
  } else if (gBS != nullptr) {
    status = gBS->AllocatePool(type, size, buffer);
  } else {
    status = EFI_NOT_READY;
  }
  // Clears whatever a failing service may have left behind, so Pool can ignore the status and hand
  // back the pointer alone.
  if (EFI_ERROR(status)) *buffer = nullptr;
  return status;
}

EFI_STATUS AllocatePagesOfType(EFI_MEMORY_TYPE type, UINTN pages, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Zero pages are refused here, whereas a pool size of 0 is passed on to the service.
  if (pages == 0) return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status;
  if (gSmst != nullptr)
    status = gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &address);
  else if (gBS != nullptr)
    status = gBS->AllocatePages(AllocateAnyPages, type, pages, &address);
  else
    status = EFI_NOT_READY;
  if (!EFI_ERROR(status)) *buffer = reinterpret_cast<void *>(address);
  return status;
}

namespace {

void *Pool(EFI_MEMORY_TYPE type, UINTN size) {
  void *buffer = nullptr;
  AllocatePoolOfType(type, size, &buffer);
  return buffer;
}

void *ZeroPool(EFI_MEMORY_TYPE type, UINTN size) {
  void *buffer = Pool(type, size);
  if (buffer != nullptr) std::memset(buffer, 0, size);
  return buffer;
}

void *CopyPool(EFI_MEMORY_TYPE type, UINTN size, const void *source) {
  // A null source is accepted only with size 0, which still allocates but copies nothing.
  if (source == nullptr && size != 0) return nullptr;
  void *buffer = Pool(type, size);
  if (buffer != nullptr && size != 0) std::memcpy(buffer, source, size);
  return buffer;
}

void *Pages(EFI_MEMORY_TYPE type, UINTN pages) {
  void *buffer = nullptr;
  AllocatePagesOfType(type, pages, &buffer);
  return buffer;
}

}  // namespace

void *AllocatePool(UINTN size) { return Pool(EfiBootServicesData, size); }
void *AllocateZeroPool(UINTN size) { return ZeroPool(EfiBootServicesData, size); }
void *AllocateCopyPool(UINTN size, const void *source) { return CopyPool(EfiBootServicesData, size, source); }
void *AllocateRuntimePool(UINTN size) { return Pool(EfiRuntimeServicesData, size); }
void *AllocateRuntimeZeroPool(UINTN size) { return ZeroPool(EfiRuntimeServicesData, size); }
void *AllocateRuntimeCopyPool(UINTN size, const void *source) { return CopyPool(EfiRuntimeServicesData, size, source); }
void *AllocateReservedPool(UINTN size) { return Pool(EfiReservedMemoryType, size); }
void *AllocateReservedZeroPool(UINTN size) { return ZeroPool(EfiReservedMemoryType, size); }

// The new block comes first, so on failure the caller still owns the old one, intact. Growing 16
// bytes to 64 copies 16 and leaves 48 zero; shrinking 64 to 16 copies 16. Outside SMM the result
// is boot-services memory, whatever type the old block had.
void *ReallocatePool(UINTN oldSize, UINTN newSize, void *oldBuffer) {
  void *buffer = AllocateZeroPool(newSize);
  if (buffer == nullptr) return nullptr;
  if (oldBuffer != nullptr) {
    std::memcpy(buffer, oldBuffer, oldSize < newSize ? oldSize : newSize);
    FreePool(oldBuffer);
  }
  return buffer;
}

void FreePool(void *buffer) {
  if (buffer == nullptr) return;
  // An SMM driver's entry also frees what boot services handed it (handle buffers and the like):
  // what SMRAM does not know goes back to the boot-services pool.
  if (gSmst != nullptr && !EFI_ERROR(gSmst->SmmFreePool(buffer))) return;
  if (gBS != nullptr) gBS->FreePool(buffer);
}

void *AllocatePages(UINTN pages) { return Pages(EfiBootServicesData, pages); }
void *AllocateRuntimePages(UINTN pages) { return Pages(EfiRuntimeServicesData, pages); }
void *AllocateReservedPages(UINTN pages) { return Pages(EfiReservedMemoryType, pages); }

void FreePages(void *buffer, UINTN pages) {
  if (buffer == nullptr || pages == 0) return;
  auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer);
  // A range that SMRAM refuses is offered to the boot services, as in FreePool.
  if (gSmst != nullptr && !EFI_ERROR(gSmst->SmmFreePages(address, pages))) return;
  if (gBS != nullptr) gBS->FreePages(address, pages);
}
