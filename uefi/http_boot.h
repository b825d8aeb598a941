// The HTTP boot driver's per-card configuration form as other drivers meet it: its form set (also
// the vendor of its store), the store's name and the layout of the 664-byte block it holds.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kHttpBootConfigGuid = {0x4D20583A, 0x7765, 0x4E7A, {0x8A, 0x67, 0xDC, 0xDE, 0x74, 0xEE, 0x3E, 0xC5}};
inline constexpr CHAR16 kHttpBootConfigName[] = u"HTTP_BOOT_CONFIG_IFR_NVDATA";

// HTTP_BOOT_CONFIG_IFR_NVDATA: UINT8 IpVersion (0 IPv4, 1 IPv6), CHAR16 Description[76] at 2,
// CHAR16 Uri[255] at 154.
inline constexpr UINTN kHttpBootConfigSize = 664;
inline constexpr UINTN kHttpBootConfigIpVersion = 0;
inline constexpr UINTN kHttpBootConfigDescription = 2;
inline constexpr UINTN kHttpBootConfigDescriptionChars = 76;
inline constexpr UINTN kHttpBootConfigUri = 154;
inline constexpr UINTN kHttpBootConfigUriChars = 255;
static_assert(kHttpBootConfigUri + 2 * kHttpBootConfigUriChars == kHttpBootConfigSize);
