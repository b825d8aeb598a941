// Pages and pools by memory type over one fixed address range (the firmware arena, or SMRAM).
#pragma once

#include <vector>

#include "uefi/system_table.h"

namespace host {

class PhysicalMemory {
 public:
  // Maps [base, base + size) at its own address; the pages are committed on first touch.
  PhysicalMemory(UINT64 base, UINT64 size, const char *name);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion);

  bool Contains(UINT64 address, UINT64 size) const;
  // The memory type of the allocation that holds [address, address + size), or false.
  bool TypeOf(UINT64 address, UINT64 size, EFI_MEMORY_TYPE *type) const;

  // Allocations are charged to the owner current at the time (the image being run).
  void SetOwner(EFI_HANDLE owner) { owner_ = owner; }
  EFI_HANDLE Owner() const { return owner_; }
  struct Usage {
    UINTN pools = 0, poolBytes = 0, pages = 0;
  };
  Usage OutstandingFor(EFI_HANDLE owner) const;

  // The next `count` allocations after `after` successful ones fail with EFI_OUT_OF_RESOURCES.
  void InjectAllocationFailure(UINTN after, UINTN count = 1);

  // Opens or closes the whole range to the process (SMRAM outside SMM).
  void SetAccessible(bool accessible);

  UINT64 Base() const { return base_; }
  UINT64 Size() const { return size_; }

 private:
  struct Impl;
  Impl *impl_;
  UINT64 base_, size_;
  EFI_HANDLE owner_ = nullptr;
};

}  // namespace host
