// SMBIOS structures as the SMBIOS 3.x specification lays them out (the record header, the 2.x and
// 3.x entry points), the configuration tables that publish them, and the names under which the
// board's SMBIOS drivers find one another: the template file, the variables, the lock box, the
// event groups and the configuration token of the wake-up type.
#pragma once

#include "uefi/base.h"

// ---- Records --------------------------------------------------------------------------------

#pragma pack(push, 1)
// Every structure starts with this header; its formatted area runs to Length, then its string set
// (zero-terminated strings, the set ended by one more zero; an empty set is two zero bytes).
struct SMBIOS_STRUCTURE {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};
static_assert(sizeof(SMBIOS_STRUCTURE) == 4);

// The 2.x (32-bit) entry point, "_SM_" with its "_DMI_" intermediate part.
struct SMBIOS_TABLE_ENTRY_POINT {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 31);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString) == 0x10);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18);

// The 3.x (64-bit) entry point, "_SM3_".
struct SMBIOS_TABLE_3_0_ENTRY_POINT {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 24);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 0x10);
#pragma pack(pop)

// Structure types this system names.
inline constexpr UINT8 SMBIOS_TYPE_BIOS_INFORMATION = 0;
inline constexpr UINT8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
inline constexpr UINT8 SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
inline constexpr UINT8 SMBIOS_TYPE_SYSTEM_ENCLOSURE = 3;
inline constexpr UINT8 SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;
inline constexpr UINT8 SMBIOS_TYPE_CACHE_INFORMATION = 7;
inline constexpr UINT8 SMBIOS_TYPE_SYSTEM_SLOTS = 9;
inline constexpr UINT8 SMBIOS_TYPE_OEM_STRINGS = 11;
inline constexpr UINT8 SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY = 16;
inline constexpr UINT8 SMBIOS_TYPE_MEMORY_DEVICE = 17;
inline constexpr UINT8 SMBIOS_TYPE_SYSTEM_BOOT_INFORMATION = 32;
inline constexpr UINT8 SMBIOS_TYPE_IPMI_DEVICE_INFORMATION = 38;
inline constexpr UINT8 SMBIOS_TYPE_MANAGEMENT_CONTROLLER_HOST_INTERFACE = 42;
inline constexpr UINT8 SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION = 45;
inline constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;

// Type 1, System Information: the Wake-up Type byte and its "power switch" value.
inline constexpr UINT8 kSmbiosType1WakeUpTypeOffset = 0x18;
inline constexpr UINT8 kSmbiosWakeUpPowerSwitch = 6;

// ---- Configuration tables -------------------------------------------------------------------

// The 2.x entry point.
inline constexpr EFI_GUID kSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// The 3.x entry point.
inline constexpr EFI_GUID kSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// ---- The board's SMBIOS drivers -------------------------------------------------------------

// The firmware file whose free-form section (sub-type GUID first) holds the board's template table.
inline constexpr EFI_GUID kSmbiosTemplateFileGuid = {0xDAF4BF89, 0xCE71, 0x4917, {0xB5, 0x22, 0xC8, 0x9D, 0x32, 0xFB, 0xC5, 0x9F}};

// The vendor GUID of the SMBIOS variables: the addresses published at the end of DXE and the DMI
// edits.
inline constexpr EFI_GUID kSmbiosVariableGuid = {0x4B3082A3, 0x80C6, 0x4D7E, {0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1}};
inline constexpr CHAR16 kSmbiosEntryPointTableName[] = u"SmbiosEntryPointTable";
inline constexpr CHAR16 kSmbiosEntryPointTableF000Name[] = u"SmbiosEntryPointTableF000";
inline constexpr CHAR16 kSmbiosV3EntryPointTableName[] = u"SmbiosV3EntryPointTable";
inline constexpr CHAR16 kSmbiosScratchBufferName[] = u"SmbiosScratchBuffer";
inline constexpr CHAR16 kMaximumTableSizeName[] = u"MaximumTableSize";

// The S3 lock box holding the table's address.
inline constexpr EFI_GUID kSmbiosTableLockBoxGuid = {0x908C110A, 0xE036, 0x4D58, {0x99, 0x1A, 0xAC, 0x37, 0xD1, 0x35, 0x3E, 0xDA}};

// Signalled once the table is handed over at the end of DXE, and at ready-to-boot.
inline constexpr EFI_GUID kSmbiosPublishedGroupGuid = {0xC4F26989, 0xC1CF, 0x438B, {0x88, 0x7C, 0x53, 0xD0, 0x98, 0x7D, 0x67, 0x72}};
inline constexpr EFI_GUID kSmbiosReadyToBootGroupGuid = {0xB3DAE700, 0x2A77, 0x4EA4, {0xAF, 0x79, 0x32, 0x97, 0xB4, 0x84, 0xBE, 0x61}};

// The SMBIOS drivers' configuration tokens (read through the PCD protocol's token-space form).
inline constexpr EFI_GUID kSmbiosTokenSpaceGuid = {0x883CF242, 0xA94B, 0x4FB4, {0x9A, 0x88, 0x82, 0x09, 0x35, 0x2D, 0x15, 0xAE}};
// UINT8: the Wake-up Type written into the system record after an S4 or S5 resume.
inline constexpr UINTN kPcdWakeUpType = 1;

// ---- The board's FRU identity --------------------------------------------------------------
// BoardSmbiosRt's values from the BMC's FRU, for any driver to read: pointer tokens holding UCS-2
// strings with their zero (at most kPcdFruStringMaxSize bytes), the system UUID (16 bytes) and the
// chassis type (8-bit).
inline constexpr EFI_GUID kBoardFruTokenSpaceGuid = {0x6F1C2A94, 0x3B57, 0x4E0D, {0x8A, 0x61, 0xC2, 0x7E, 0x95, 0x0B, 0x44, 0xD3}};
inline constexpr UINTN kPcdFruBoardManufacturer = 1;
inline constexpr UINTN kPcdFruBoardProduct = 2;
inline constexpr UINTN kPcdFruBoardSerial = 3;
inline constexpr UINTN kPcdFruBoardPartNumber = 4;
inline constexpr UINTN kPcdFruSystemManufacturer = 5;
inline constexpr UINTN kPcdFruSystemProduct = 6;
inline constexpr UINTN kPcdFruSystemVersion = 7;
inline constexpr UINTN kPcdFruSystemSerial = 8;
inline constexpr UINTN kPcdFruSystemUuid = 9;
inline constexpr UINTN kPcdFruChassisManufacturer = 10;
inline constexpr UINTN kPcdFruChassisType = 11;
inline constexpr UINTN kPcdFruChassisPartNumber = 12;
inline constexpr UINTN kPcdFruChassisSerial = 13;
inline constexpr UINTN kPcdFruProductAssetTag = 14;
inline constexpr UINTN kPcdFruStringMaxSize = 1024;

// What BoardSmbiosRt records of the identity in the board maker's setup variables (under
// kSmbiosVariableGuid, NV|BS|RT): the type-0 flag (0 or missing: not yet, 1: the build's own
// values, 2: a value differed) with the version and date that differed, and the type-2 flag (1:
// from the FRU, 2: from a user's value) with the baseboard's manufacturer and product (ASCII with
// their zero).
inline constexpr CHAR16 kHvxSetupSmbiosType0FlagName[] = u"HvxSetupSmbiosType0Flag";
inline constexpr CHAR16 kHvxSetupSmbiosBiosVersionName[] = u"HvxSetupSmbiosBiosVersion";
inline constexpr CHAR16 kHvxSetupSmbiosReleaseDateName[] = u"HvxSetupSmbiosReleaseDate";
inline constexpr CHAR16 kHvxSetupSmbiosType2FlagName[] = u"HvxSetupSmbiosType2Flag";
inline constexpr CHAR16 kHvxSetupSmbiosManufacturerName[] = u"HvxSetupSmbiosManufacturer";
inline constexpr CHAR16 kHvxSetupSmbiosProductName[] = u"HvxSetupSmbiosProduct";

// ---- DMI edits ------------------------------------------------------------------------------
// Changes made to the table at run time, kept in variables under kSmbiosVariableGuid (NV|BS|RT)
// and applied again at each start: `DmiArray` lists them, one "DmiVar%02x%04x%02x%02x" variable
// (Type, Handle, Offset, Flags; digits A-F upper case) holds each one's value.

inline constexpr CHAR16 kDmiArrayName[] = u"DmiArray";
inline constexpr UINTN kDmiArraySize = 1280;
inline constexpr UINTN kDmiArrayEntrySize = 5;
inline constexpr UINTN kDmiArrayMaxEntries = 255;
inline constexpr UINT8 kDmiEditDeleted = 0x02;  // Flags: the record was deleted
inline constexpr UINT8 kDmiEditAdded = 0x04;    // Flags: the record was added
inline constexpr UINT8 kDmiEditDeletedFlags = 0x82;
inline constexpr UINT8 kDmiEditAddedFlags = 0x84;
inline constexpr UINT8 kDmiEditDeletedOffset = 0xFF;
inline constexpr UINTN kDmiVarNameLength = 16;  // "DmiVar" and ten digits

#pragma pack(push, 1)
// Entry i (1..Count) of `DmiArray` lies at 5 x i; byte 0 is Count, bytes 1-4 are zero.
struct DmiArrayEntry {
  UINT8 Type;
  UINT16 Handle;
  UINT8 Offset;  // type 11: the string number - 1
  UINT8 Flags;
};
#pragma pack(pop)
static_assert(sizeof(DmiArrayEntry) == kDmiArrayEntrySize);

// 16 slots of {Type, Offset, Handle}; Type 0x7F marks a free slot.
inline constexpr CHAR16 kWriteOnceStatusName[] = u"WriteOnceStatus";
inline constexpr UINTN kWriteOnceStatusSize = 64;
inline constexpr UINT8 kWriteOnceFreeSlot = 0x7F;

// ---- The DMI edits' flash copy --------------------------------------------------------------

// Signalled once per boot (by the post manager, before it boots): the flash copy is brought up to
// date with the variables, or the variables are restored from it.
inline constexpr EFI_GUID kDmiBackupSyncGroupGuid = {0x3D1ABB3C, 0x1A3C, 0x5D1F, {0x1D, 0x3A, 0x8D, 0x17, 0xDA, 0x9C, 0x15, 0x56}};

// The 4 KB block in the boot flash: the second 4 KB of the 64 KB flash block at 0xFFB70000.
inline constexpr UINT64 kDmiBackupFlashBlock = 0xFFB70000;
inline constexpr UINT64 kDmiBackupFlashBlockSize = 0x10000;
inline constexpr UINT64 kDmiBackupBlockAddress = 0xFFB71000;
inline constexpr UINTN kDmiBackupBlockSize = 0x1000;

#pragma pack(push, 1)
// The block's header; records {DmiArrayEntry; u64 Size; Size bytes} follow back to back, the rest
// of the block is 0xFF.
struct DmiBackupHeader {
  UINT8 Signature[4];  // "$HVX"
  UINT8 Reserved0;     // 0xFF
  UINT8 Count;
  UINT16 Length;     // bytes in use, this header included
  UINT16 ByteTotal;  // 16-bit total of bytes 16 .. Length - 1
  UINT8 Restore;     // 1: write the variables back at the next sync
  UINT8 Reserved1[5];
};
#pragma pack(pop)
static_assert(sizeof(DmiBackupHeader) == 16);
inline constexpr UINTN kDmiBackupRecordHeaderSize = sizeof(DmiArrayEntry) + sizeof(UINT64);
inline constexpr UINTN kDmiBackupMaxValueSize = 1024;
