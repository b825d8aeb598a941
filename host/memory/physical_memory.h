// Pages and pools by memory type over one fixed address range (the firmware arena, or SMRAM).
#pragma once

#include <span>
#include <vector>

#include "uefi/system_table.h"

namespace host {

// Built with AddressSanitizer: the pools' red zones and freed blocks are poisoned then.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

class PhysicalMemory {
 public:
  // Maps [base, base + size) at its own address; the pages are committed on first touch. A range
  // that is already taken in this process ends it with a message: two boards cannot share one
  // address space. The pages are a shared mapping (run-time memory gets a second view), so a
  // forked child writes into its parent's memory: death tests use the "threadsafe" style.
  PhysicalMemory(UINT64 base, UINT64 size, const char *name);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion);

  // The descriptor stride GetMemoryMap reports: larger than the structure, so a caller that steps
  // by sizeof(EFI_MEMORY_DESCRIPTOR) reads garbage at once.
  static constexpr UINTN kDescriptorSize = 48;

  bool Contains(UINT64 address, UINT64 size) const;
  // The memory type of the allocation that holds [address, address + size), or false.
  bool TypeOf(UINT64 address, UINT64 size, EFI_MEMORY_TYPE *type) const;
  // The memory map as GetMemoryMap reports it, for host code and tests.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  UINTN MapKey() const;
  // What the memory map's descriptors of a UEFI memory type add up to, in pages (free memory is
  // EfiConventionalMemory); 0 for the OEM and loader types.
  UINT64 PagesOfType(UINT32 type) const;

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
  bool Accessible() const { return accessible_; }

  // ---- Run time ---------------------------------------------------------------------------
  // Boot-services memory is dead once the operating system owns the machine: it is overwritten
  // with kBootServicesDeadByte so that firmware still reading it sees junk, and optionally closed
  // so that it faults.
  static constexpr UINT8 kBootServicesDeadByte = 0xBD;
  void ExitBootServices(bool closeBootServicesMemory = false);

  // Maps the pages of every run-time descriptor a second time at its VirtualStart. Both views
  // stay open while the virtual-address-change notifications convert their pointers;
  // CompleteVirtualAddressMap then closes the physical view (unless switched off), so a pointer
  // that was not converted faults at once.
  EFI_STATUS SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, const EFI_MEMORY_DESCRIPTOR *virtualMap);
  EFI_STATUS SetVirtualAddressMap(std::span<const EFI_MEMORY_DESCRIPTOR> virtualMap) {
    return SetVirtualAddressMap(virtualMap.size_bytes(), sizeof(EFI_MEMORY_DESCRIPTOR), EFI_MEMORY_DESCRIPTOR_VERSION, virtualMap.data());
  }
  void CompleteVirtualAddressMap();
  void SetClosePhysicalViewAtRuntime(bool close) { closePhysicalAtRuntime_ = close; }
  bool VirtualMode() const;
  EFI_STATUS ConvertPointer(UINTN debugDisposition, void **address) const;
  // SMM keeps reaching run-time memory by its physical address (its page tables never change):
  // while the host is in SMM the closed physical view of run-time memory is open again.
  void SetSmmView(bool inSmm);
  // The SMM page tables' not-present ranges, as the SMM core switches them in at an SMI: while the
  // host is in SMM they are closed (the parts inside this range), so SMM code touching them faults.
  struct Range {
    UINT64 start, length;
  };
  void SetSmmNotPresent(std::vector<Range> ranges);

  UINT64 Base() const { return base_; }
  UINT64 Size() const { return size_; }

  // Fresh pool memory holds this byte rather than zeros, as on a board, so code that forgets to
  // initialise what it allocated is caught.
  static constexpr UINT8 kFreshPoolByte = 0xAF;

 private:
  struct Impl;
  Impl *impl_;
  UINT64 base_, size_;
  EFI_HANDLE owner_ = nullptr;
  bool accessible_ = true;
  bool closePhysicalAtRuntime_ = true;
};

// Memory types that stay in use once the operating system runs, and so carry EFI_MEMORY_RUNTIME.
constexpr bool IsRuntimeMemoryType(UINT32 type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiPalCode;
}

}  // namespace host
