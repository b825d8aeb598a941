// The simple file system protocol and the file protocol it opens, with the file information
// record GetInfo returns.
#pragma once

#include "uefi/base.h"

// Declares the interfaces for reaching files on a volume. OpenVolume yields the root directory as
// an EFI_FILE_PROTOCOL, and Open on that handle yields further handles of the same type, so
// directories and files share one call table. The caller owns each handle it opens and gives it up
// through Close or Delete.
struct EFI_FILE_PROTOCOL;

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
inline constexpr EFI_GUID kEfiSimpleFileSystemProtocolGuid = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with read and write, so a creating Open passes 0x8000000000000003.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **newHandle, const CHAR16 *fileName, UINT64 openMode, UINT64 attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
  // Closes the handle even when the deletion fails, so the handle must not be used or closed
  // afterwards.
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
  // On a directory each call returns one EFI_FILE_INFO entry, and a returned size of 0 marks the
  // end.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *bufferSize, void *buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *bufferSize, const void *buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, UINT64 *position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, UINT64 position);
  // A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed size in bufferSize, so
  // callers can ask, allocate and call again.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *informationType, UINTN *bufferSize, void *buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *informationType, UINTN bufferSize, void *buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 11 * 8);

// The name starts at offset 80, so a buffer of sizeof(EFI_FILE_INFO) has no room for it. For
// "A.EFI", six CHAR16 with the NUL take 12 bytes and Size is 92.
struct EFI_FILE_INFO {
  UINT64 Size;  // of the whole record, name included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // CHAR16 FileName[] follows, NUL-terminated.
};
static_assert(sizeof(EFI_FILE_INFO) == 80);
inline constexpr EFI_GUID kEfiFileInfoGuid = {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
