// Reading a variable into a pool buffer that grows to fit.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

namespace {

// Most values the drivers read (a boot option, a small setting) fit here, so they cost one
// GetVariable and one allocation instead of a size probe, an allocation and a second read.
constexpr UINTN kFirstReadSize = 512;

}  // namespace

EFI_STATUS ReadVariableAlloc(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void **buffer) {
  if (size == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_READY;
  UINTN capacity = *buffer == nullptr ? 0 : *size;
  UINTN dataSize = capacity;
  EFI_STATUS status = EFI_SUCCESS;
  if (*buffer == nullptr) {
    UINT8 first[kFirstReadSize];
    dataSize = sizeof(first);
    status = gRT->GetVariable(name, guid, attributes, &dataSize, first);
    if (status == EFI_SUCCESS) {
      // Handed over in a pool block of exactly the value's size, as a read after a probe gives;
      // the stack keeps no copy of the value.
      const UINTN copied = dataSize < sizeof(first) ? dataSize : sizeof(first);
      void *copy = AllocateCopyPool(copied, first);
      ZeroMem(first, copied);
      *size = 0;
      if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
      *buffer = copy;
      *size = copied;
      return EFI_SUCCESS;
    }
  } else {
    status = gRT->GetVariable(name, guid, attributes, &dataSize, *buffer);
  }
  if (status == EFI_BUFFER_TOO_SMALL && dataSize > capacity) {
    // The larger buffer is had before the old one goes, so a failed allocation leaves the
    // caller holding exactly what it passed in.
    void *larger = AllocatePool(dataSize);
    if (larger == nullptr) {
      *size = capacity;
      return EFI_OUT_OF_RESOURCES;
    }
    FreePool(*buffer);
    *buffer = larger;
    capacity = dataSize;
    status = gRT->GetVariable(name, guid, attributes, &dataSize, *buffer);
  }
  // On failure the size is the buffer's own, never a size reported for data that did not fit,
  // so a caller that passes the pair back cannot be overrun.
  *size = EFI_ERROR(status) ? capacity : dataSize;
  return status;
}

}  // namespace support
