// Builds the hand-off block list that the pre-DXE phase would leave for the DXE core: PHIT first,
// then whatever the board adds, always closed by the end HOB, in boot-services data of the arena.
#pragma once

#include <span>

#include "host/memory/physical_memory.h"
#include "uefi/hob.h"

namespace host {

class HobBuilder {
 public:
  // Reserves `capacity` bytes of boot-services data and starts the list with the PHIT. The list
  // belongs to the boot: it is not freed with the builder. Status() tells whether the reservation
  // succeeded; every Add refuses while it has not.
  HobBuilder(PhysicalMemory &memory, EFI_BOOT_MODE bootMode, UINTN capacity = 64 * 1024);
  HobBuilder(const HobBuilder &) = delete;
  HobBuilder &operator=(const HobBuilder &) = delete;

  EFI_STATUS Status() const { return status_; }

  // A GUID-extension HOB; its length is rounded up to 8 bytes with zero padding. `hobData`
  // receives the address of the data inside the list.
  EFI_STATUS AddGuid(const EFI_GUID &name, std::span<const UINT8> data, void **hobData = nullptr);
  template <typename T>
  EFI_STATUS AddGuidStruct(const EFI_GUID &name, const T &value, void **hobData = nullptr) {
    return AddGuid(name, std::span<const UINT8>(reinterpret_cast<const UINT8 *>(&value), sizeof value), hobData);
  }
  EFI_STATUS AddResource(UINT32 resourceType, UINT32 attributes, EFI_PHYSICAL_ADDRESS start, UINT64 length, const EFI_GUID &owner = {});
  EFI_STATUS AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type, const EFI_GUID &name = {});
  EFI_STATUS AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS AddCapsule(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS AddCpu(UINT8 sizeOfMemorySpace, UINT8 sizeOfIoSpace);
  // Any HOB, byte for byte, with the header's type and length as given even when they lie: for
  // tests that hand hostile lists to the drivers. The next HOB starts after the bytes written,
  // rounded up to 8.
  EFI_STATUS AddRaw(UINT16 hobType, UINT16 hobLength, std::span<const UINT8> body);

  void SetBootMode(EFI_BOOT_MODE bootMode);

  // The PHIT, which is where the list starts, or null when the reservation failed.
  void *List() const { return status_ == EFI_SUCCESS ? reinterpret_cast<void *>(static_cast<uintptr_t>(start_)) : nullptr; }
  // Bytes of the list, end HOB included.
  UINTN Length() const { return used_ + sizeof(EFI_HOB_GENERIC_HEADER); }

  // Publishes the list as the HOB-list configuration table.
  EFI_STATUS Publish(EFI_BOOT_SERVICES *bootServices) const;

 private:
  EFI_STATUS Append(UINT16 hobType, UINT16 hobLength, const void *body, UINTN bodySize, void **bodyInList = nullptr);
  void WriteEnd();

  PhysicalMemory &memory_;
  EFI_STATUS status_ = EFI_NOT_READY;
  UINT64 start_ = 0;
  UINTN capacity_ = 0;
  UINTN used_ = 0;  // bytes before the end HOB
};

}  // namespace host
