// The global coherency domain: who owns which part of the processor's memory and I/O address
// spaces. A space map of segments; neighbours with identical properties are kept merged, so the
// maps handed out are the coarsest true description.
#pragma once

#include <functional>
#include <map>

#include "uefi/dxe_services.h"

namespace host {

class Gcd {
 public:
  // Arrays handed to callers (GetMemorySpaceMap, GetIoSpaceMap) come from this pool.
  using Allocator = std::function<void *(UINTN size)>;

  Gcd(UINT8 memoryAddressBits, UINT8 ioAddressBits, Allocator allocator);

  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) const;
  EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN *numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **memorySpaceMap) const;
  EFI_STATUS AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor) const;
  EFI_STATUS GetIoSpaceMap(UINTN *numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **ioSpaceMap) const;

 private:
  struct Segment {
    UINT64 length;
    UINT32 type;
    UINT64 capabilities, attributes;
    EFI_HANDLE image, device;
    bool SameAs(const Segment &o) const {
      return type == o.type && capabilities == o.capabilities && attributes == o.attributes && image == o.image && device == o.device;
    }
  };
  using Space = std::map<UINT64, Segment>;  // by base; covers [0, limit) without gaps

  static bool InRange(const Space &space, UINT64 base, UINT64 length);
  static void Split(Space &space, UINT64 at);
  // Merges the alike neighbours of the segments in [from, to] that an operation just changed.
  static void Merge(Space &space, UINT64 from, UINT64 to);
  // Segments of [base, base + length), split so they fall exactly on it.
  static std::pair<Space::iterator, Space::iterator> Carve(Space &space, UINT64 base, UINT64 length);
  static EFI_STATUS Allocate(Space &space, EFI_GCD_ALLOCATE_TYPE allocateType, UINT32 type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  // Turns a non-existent range into `type` (memory and I/O both use 0 for non-existent).
  static EFI_STATUS Add(Space &space, UINT32 type, UINT64 base, UINT64 length, UINT64 capabilities);
  static EFI_STATUS Free(Space &space, UINT64 base, UINT64 length);
  static EFI_STATUS Remove(Space &space, UINT64 base, UINT64 length);

  Space memory_, io_;
  Allocator allocator_;
};

}  // namespace host
