// The firmware-volume protocol of PI (volume 3): files and sections of a volume
// read by name, the reader's buffer either given or allocated from the boot-services pool.
#pragma once

#include "uefi/base.h"

using EFI_FV_ATTRIBUTES = UINT64;
using EFI_FV_FILETYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_SECTION_TYPE = UINT8;
using EFI_FV_WRITE_POLICY = UINT32;

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  void *Buffer;
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *fvAttributes);
  EFI_STATUS(EFIAPI *SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *fvAttributes);
  EFI_STATUS(EFIAPI *ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid, void **buffer, UINTN *bufferSize,
                               EFI_FV_FILETYPE *foundType, EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus);
  // *buffer NULL: a pool buffer of the section's size is allocated for the caller. Otherwise at most
  // *bufferSize bytes are copied and EFI_WARN_BUFFER_TOO_SMALL tells of the rest.
  EFI_STATUS(EFIAPI *ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType,
                                  UINTN sectionInstance, void **buffer, UINTN *bufferSize, UINT32 *authenticationStatus);
  EFI_STATUS(EFIAPI *WriteFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, UINT32 numberOfFiles, EFI_FV_WRITE_POLICY writePolicy,
                                EFI_FV_WRITE_FILE_DATA *fileData);
  EFI_STATUS(EFIAPI *GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, void *key, EFI_FV_FILETYPE *fileType, EFI_GUID *nameGuid,
                                  EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI *GetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *informationType, UINTN *bufferSize, void *buffer);
  EFI_STATUS(EFIAPI *SetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *informationType, UINTN bufferSize, const void *buffer);
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 6 * 8);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 10 * 8);

inline constexpr EFI_GUID kEfiFirmwareVolume2ProtocolGuid = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
