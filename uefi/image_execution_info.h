// The image execution information table of the UEFI specification: one entry for every image the
// image verification refused (or, in audit mode, looked at), published as a configuration table
// under the image security database GUID.
#pragma once

#include "uefi/base.h"

using EFI_IMAGE_EXECUTION_ACTION = UINT32;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTHENTICATION = 0x00000007;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0x00000000;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 0x00000001;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 0x00000002;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 0x00000003;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 0x00000004;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_POLICY_FAILED = 0x00000005;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_INITIALIZED = 0x00000008;

#pragma pack(push, 1)
// Followed by CHAR16 Name[] (NUL-terminated), the image's device path and an optional
// EFI_SIGNATURE_LIST; InfoSize counts the whole entry.
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);

// Followed by NumberOfImages entries, packed one after another.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
};
