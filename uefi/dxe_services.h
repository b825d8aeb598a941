// The DXE services table of the PI specification (volume 2): the global coherency domain and
// the dispatcher.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

// Binary view of the DXE core's services table, which drivers locate through the configuration
// table GUID and call by member position. The memory and I/O calls manage two address maps: a
// range is added with a type, may then be allocated to an owner, and must be freed before it is
// removed. The remaining calls drive the dispatcher, which loads drivers from firmware volumes.
// Member order and enum values are therefore binary interface and cannot be rearranged.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ull;  // "DXE_SERV"
inline constexpr EFI_GUID kEfiDxeServicesTableGuid = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Values follow from position, from 0 for non-existent to 6 for unaccepted memory; the last name
// is a bound, not a type.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum };

// The choice decides how AllocateMemorySpace and AllocateIoSpace read *base on entry: an exact
// address, an upper limit for the MaxAddress forms, or nothing for the Any forms. On success it
// receives the allocated base.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // What the range can support, whereas Attributes holds what is currently set; attributes must
  // stay within the capabilities.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // The owning image, null while the range is unallocated.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *AddMemorySpace)(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  // Alignment is a power-of-two exponent, not a byte count: 12 requests a 4 KiB boundary.
  EFI_STATUS(EFIAPI *AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS(EFIAPI *FreeMemorySpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS(EFIAPI *RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  // The returned array comes from pool, and the caller frees it.
  EFI_STATUS(EFIAPI *GetMemorySpaceMap)(UINTN *numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **memorySpaceMap);
  EFI_STATUS(EFIAPI *AddIoSpace)(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS(EFIAPI *AllocateIoSpace)(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS(EFIAPI *FreeIoSpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS(EFIAPI *RemoveIoSpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS(EFIAPI *GetIoSpaceDescriptor)(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS(EFIAPI *GetIoSpaceMap)(UINTN *numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **ioSpaceMap);
  EFI_STATUS(EFIAPI *Dispatch)();
  // Releases a driver whose dependency expression holds it back until requested; a later Dispatch
  // call is what runs it.
  EFI_STATUS(EFIAPI *Schedule)(EFI_HANDLE firmwareVolumeHandle, const EFI_GUID *fileName);
  EFI_STATUS(EFIAPI *Trust)(EFI_HANDLE firmwareVolumeHandle, const EFI_GUID *fileName);
  EFI_STATUS(EFIAPI *ProcessFirmwareVolume)(const void *firmwareVolumeHeader, UINTN size, EFI_HANDLE *firmwareVolumeHandle);
  EFI_STATUS(EFIAPI *SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
};
// The 24-byte header plus 18 eight-byte pointers, 168 bytes in all, which catches a member added
// or dropped but not two swapped.
static_assert(sizeof(DXE_SERVICES) == 24 + 18 * 8);
