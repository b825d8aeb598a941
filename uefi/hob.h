// Hand-off blocks of the PI specification (volume 3).
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

using EFI_BOOT_MODE = UINT32;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
inline constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
inline constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
inline constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

inline constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_IO = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_FIRMWARE_DEVICE = 0x00000003;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 0x00000004;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_RESERVED = 0x00000005;
inline constexpr UINT32 EFI_RESOURCE_IO_RESERVED = 0x00000006;

inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00001000;

#pragma pack(push, 1)
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);

// The GUID-extension HOB; its data follows the name.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);

struct EFI_HOB_UEFI_CAPSULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == 24);

// Memory-type information: the pages pre-DXE set aside per memory type, ended by type 16, at most
// 16 entries; a GUID HOB of this name, and the DXE core's configuration table of the pages in use
// per type. The boot manager keeps its own view of the bins in MemoryTypeInformation and
// PreviousMemoryTypeInformation under the same GUID, or under kNvramKeepOnReclaimGuid (the
// variables a reclaim keeps) when a HOB of that name holds the GUID above.
struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);
inline constexpr UINT32 kMemoryTypeInformationEnd = 16;  // EfiMaxMemoryType
inline constexpr UINTN kMaxMemoryTypeInformationEntries = 16;
inline constexpr EFI_GUID kEfiMemoryTypeInformationGuid = {0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};

// Configuration table under which the DXE core publishes the HOB list.
inline constexpr EFI_GUID kEfiHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
