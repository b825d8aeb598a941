// ACPI table layouts the firmware builds or reads (root pointer, description header, the fixed
// description table's pointer fields) and the ACPI table protocol of UEFI through which drivers
// publish their tables.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)

struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

// The root system description pointer, revision 2 (ACPI 2.0 and later).
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;  // "RSD PTR "
  UINT8 Checksum;    // over the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;    // 2
  UINT32 RsdtAddress;
  UINT32 Length;     // 36
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // over all 36 bytes
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);

// The fields of the fixed ACPI description table ("FACP") that link it to the FACS and the DSDT.
inline constexpr UINTN kFadtFirmwareCtrlOffset = 36;
inline constexpr UINTN kFadtDsdtOffset = 40;
inline constexpr UINTN kFadtXFirmwareCtrlOffset = 132;
inline constexpr UINTN kFadtXDsdtOffset = 140;

#pragma pack(pop)

constexpr UINT32 AcpiSignature(char a, char b, char c, char d) {
  return UINT32(UINT8(a)) | UINT32(UINT8(b)) << 8 | UINT32(UINT8(c)) << 16 | UINT32(UINT8(d)) << 24;
}
inline constexpr UINT64 kAcpiRsdpSignature = 0x2052545020445352ull;  // "RSD PTR "
inline constexpr UINT32 kAcpiRsdtSignature = AcpiSignature('R', 'S', 'D', 'T');
inline constexpr UINT32 kAcpiXsdtSignature = AcpiSignature('X', 'S', 'D', 'T');
inline constexpr UINT32 kAcpiFadtSignature = AcpiSignature('F', 'A', 'C', 'P');
inline constexpr UINT32 kAcpiFacsSignature = AcpiSignature('F', 'A', 'C', 'S');
inline constexpr UINT32 kAcpiDsdtSignature = AcpiSignature('D', 'S', 'D', 'T');
// The service processor management interface table: how the operating system finds the BMC.
inline constexpr UINT32 kAcpiSpmiSignature = AcpiSignature('S', 'P', 'M', 'I');

// The platform's default ACPI identity, in the local PCD token space: creator ID (UINT32), OEM ID
// (6 bytes), OEM revision (UINT32) and OEM table ID (UINT64).
inline constexpr UINTN kPcdAcpiDefaultCreatorId = 0x631;
inline constexpr UINTN kPcdAcpiDefaultOemId = 0x632;
inline constexpr UINTN kPcdAcpiDefaultOemRevision = 0x633;
inline constexpr UINTN kPcdAcpiDefaultOemTableId = 0x634;

// Configuration tables that carry the root pointer.
inline constexpr EFI_GUID kEfiAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
// The platform's ACPI table service signals the event group of the ACPI 2.0 table's GUID whenever
// the installed tables change.
inline constexpr const EFI_GUID &kEfiAcpiTableEventGroupGuid = kEfiAcpi20TableGuid;
inline constexpr EFI_GUID kEfiAcpi10TableGuid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_ACPI_TABLE_PROTOCOL {
  // The table is copied; its checksum is computed by the service. tableKey identifies the copy.
  EFI_STATUS(EFIAPI *InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL *self, const void *acpiTableBuffer, UINTN acpiTableBufferSize, UINTN *tableKey);
  EFI_STATUS(EFIAPI *UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL *self, UINTN tableKey);
};
// The Identifier of the "UEFI" table through which the operating system finds the software-SMI
// communication mailbox.
inline constexpr EFI_GUID kSmmCommAcpiIdentifier = {0xBAEDB05D, 0xF2CE, 0x485B, {0xB4, 0x54, 0xC2, 0x51, 0x87, 0x0C, 0xDE, 0xFC}};

inline constexpr EFI_GUID kEfiAcpiTableProtocolGuid = {0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

// The ACPI system description table protocol of PI: installed tables read back by index.
// The AML handle members (Open, GetChild, GetOption, ...) are declared for their slots.
struct EFI_ACPI_SDT_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_SDT_HEADER) == 36);
using EFI_ACPI_TABLE_VERSION = UINT32;
using EFI_ACPI_HANDLE = void *;
using EFI_ACPI_DATA_TYPE = UINT32;
using EFI_ACPI_NOTIFICATION_FN = EFI_STATUS(EFIAPI *)(EFI_ACPI_SDT_HEADER *table, EFI_ACPI_TABLE_VERSION version, UINTN tableKey);
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1 << 1;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1 << 2;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1 << 3;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1 << 4;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_5_0 = 1 << 5;

struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_STATUS(EFIAPI *GetAcpiTable)(UINTN index, EFI_ACPI_SDT_HEADER **table, EFI_ACPI_TABLE_VERSION *version, UINTN *tableKey);
  EFI_STATUS(EFIAPI *RegisterNotify)(BOOLEAN enable, EFI_ACPI_NOTIFICATION_FN notification);
  EFI_STATUS(EFIAPI *Open)(void *buffer, EFI_ACPI_HANDLE *handle);
  EFI_STATUS(EFIAPI *OpenSdt)(UINTN tableKey, EFI_ACPI_HANDLE *handle);
  EFI_STATUS(EFIAPI *Close)(EFI_ACPI_HANDLE handle);
  EFI_STATUS(EFIAPI *GetChild)(EFI_ACPI_HANDLE parentHandle, EFI_ACPI_HANDLE *handle);
  EFI_STATUS(EFIAPI *GetOption)(EFI_ACPI_HANDLE handle, UINTN index, EFI_ACPI_DATA_TYPE *dataType, const void **data, UINTN *dataSize);
  EFI_STATUS(EFIAPI *SetOption)(EFI_ACPI_HANDLE handle, UINTN index, const void *data, UINTN dataSize);
  EFI_STATUS(EFIAPI *FindPath)(EFI_ACPI_HANDLE handleIn, void *acpiPath, EFI_ACPI_HANDLE *handleOut);
};
inline constexpr EFI_GUID kEfiAcpiSdtProtocolGuid = {0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};
inline constexpr UINT32 kAcpiMcfgSignature = AcpiSignature('M', 'C', 'F', 'G');
