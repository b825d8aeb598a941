// The SMBIOS store's two interfaces: PI's EFI_SMBIOS_PROTOCOL and the framework vendor's QelSmbios
// (13 functions, called without an interface pointer), and the board's policy protocol
// QelSmbiosBoard that the store consults.
#pragma once

#include "uefi/base.h"

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

// "Give the record a handle" on Add, "from the start" on GetNext, and the answer when nothing is
// found.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_RESERVED = 0xFFFF;

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producerHandle, EFI_SMBIOS_HANDLE *smbiosHandle, EFI_SMBIOS_TABLE_HEADER *record);
  EFI_STATUS(EFIAPI *UpdateString)(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbiosHandle, UINTN *stringNumber, CHAR8 *string);
  EFI_STATUS(EFIAPI *Remove)(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE smbiosHandle);
  // Type and ProducerHandle may be NULL. *Record points into the table, not at a copy.
  EFI_STATUS(EFIAPI *GetNext)(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbiosHandle, EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                              EFI_HANDLE *producerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
inline constexpr EFI_GUID kEfiSmbiosProtocolGuid = {0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

// The framework vendor's store interface, slots in this order.
struct QelSmbios {
  void *(EFIAPI *EntryPointV2)();                 // 0: the 2.x entry point
  void *(EFIAPI *ScratchBufferPointer)();         // 1: the scratch buffer (null before the end of DXE)
  UINT16(EFIAPI *TableCapacity)();                // 2
  UINT16(EFIAPI *FirstFreeHandle)();              // 3: lowest handle 0..0xFFFE not in the table, 0xFFFF when none
  EFI_STATUS(EFIAPI *AddRecord)(void *record, UINT16 size);                        // 4
  EFI_STATUS(EFIAPI *AddRecordWithHandle)(UINT16 handle, void *record, UINT16 size);  // 5: above 0xFFFD is automatic
  EFI_STATUS(EFIAPI *RemoveRecord)(UINT16 handle);                                 // 6
  // 7, 8: a boot-services pool copy the caller frees; instance 1 is the first of the type.
  EFI_STATUS(EFIAPI *CopyRecordByHandle)(UINT16 handle, void **buffer, UINT16 *size);
  EFI_STATUS(EFIAPI *CopyRecordByType)(UINT8 type, UINT8 instance, void **buffer, UINT16 *size);
  EFI_STATUS(EFIAPI *ReplaceRecord)(UINT16 handle, void *record, UINT16 size);     // 9
  void(EFIAPI *RefreshEntryPoints)();                                               // 10
  EFI_STATUS(EFIAPI *InsertRecordAt)(UINT16 handle, void *record, UINT16 size, UINT16 index);  // 11
  void *(EFIAPI *EntryPointByVersion)(UINT8 version);  // 12: 2 or 3, else null
};
static_assert(sizeof(QelSmbios) == 13 * 8);
inline constexpr EFI_GUID kQelSmbiosGuid = {0x5E90A50D, 0x6955, 0x4A49, {0x90, 0x32, 0xDA, 0x38, 0x12, 0xF8, 0xE8, 0xE5}};

// The board's SMBIOS policy. Its first four bytes enable the DMI edits of types 2, 3, 4 and 11;
// the function 0x68 bytes in runs at ready-to-boot with the interface as its argument. The bytes
// between are the board's own.
struct QelSmbiosBoard {
  UINT8 DmiEditEnable[4];
  UINT8 BoardData[0x64];
  void(EFIAPI *ReadyToBoot)(QelSmbiosBoard *self);
};
static_assert(offsetof(QelSmbiosBoard, ReadyToBoot) == 0x68);
inline constexpr EFI_GUID kQelSmbiosBoardGuid = {0x0903DD14, 0x2CA0, 0x458A, {0xB5, 0xEB, 0x0C, 0x0C, 0xA3, 0x0D, 0x78, 0x5C}};
