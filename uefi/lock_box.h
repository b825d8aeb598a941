// The lock box: data a DXE driver hands to SMM before the end of DXE, kept in SMRAM (for the S3
// resume path). Requests go through MM Communicate under kLockBoxCommunicationGuid; each message
// is a parameter header, the request's fields after it, and the header's ReturnStatus is the
// answer.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kLockBoxCommunicationGuid = {0x42CDEC76, 0x16A9, 0x417A, {0x8E, 0x15, 0x88, 0x9F, 0x4D, 0x61, 0xA5, 0x2F}};

inline constexpr UINT32 kLockBoxCommandSave = 1;
inline constexpr UINT32 kLockBoxCommandSetAttributes = 4;

// Restore the data to where it was saved from; restore it only on the S3 resume path.
inline constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE = 1;
inline constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY = 2;

#pragma pack(push, 1)
struct LockBoxParameterHeader {
  UINT32 Command;
  UINT32 DataLength;  // of the whole message, this header included
  UINT64 ReturnStatus;
};
static_assert(sizeof(LockBoxParameterHeader) == 16);

struct LockBoxSaveParameters {
  LockBoxParameterHeader Header;
  EFI_GUID Guid;
  UINT64 Buffer;  // physical address of the data
  UINT64 Length;
};
static_assert(sizeof(LockBoxSaveParameters) == 48);

struct LockBoxAttributesParameters {
  LockBoxParameterHeader Header;
  EFI_GUID Guid;
  UINT64 Attributes;
};
static_assert(sizeof(LockBoxAttributesParameters) == 40);
#pragma pack(pop)

// The most one box may hold.
inline constexpr UINT64 kLockBoxMaxLength = 0x10000;
