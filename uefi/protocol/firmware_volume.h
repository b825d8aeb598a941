// Firmware volumes as the PI specification (volume 3) describes them to DXE drivers, beyond the
// firmware-volume-2 protocol itself: the block protocol beneath it, more section and file types,
// and the hand-off blocks that name volumes found before DXE.
#pragma once

#include "uefi/base.h"
#include "uefi/hob.h"
#include "uefi/protocol/firmware_volume2.h"

using EFI_FVB_ATTRIBUTES_2 = UINT32;

// The FileSystemGuid of a volume header whose files are FFS files.
inline constexpr EFI_GUID kEfiFirmwareFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;

inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;

// Authentication status bits ReadFile and ReadSection report.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes);
  EFI_STATUS(EFIAPI *SetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes);
  EFI_STATUS(EFIAPI *GetPhysicalAddress)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_PHYSICAL_ADDRESS *Address);
  EFI_STATUS(EFIAPI *GetBlockSize)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN *BlockSize, UINTN *NumberOfBlocks);
  EFI_STATUS(EFIAPI *Read)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
  EFI_STATUS(EFIAPI *Write)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
  EFI_STATUS(EFIAPI *EraseBlocks)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);
  // The volume this one was extracted from, or null.
  EFI_HANDLE ParentHandle;
};
inline constexpr EFI_GUID kEfiFirmwareVolumeBlock2ProtocolGuid = {0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};

// A volume found before DXE inside a file of another volume (HOB type 9).
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);

// The same with the authentication status of the extraction (HOB type 12).
struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32);
