// The CA certificates HTTPS boot trusts, and the board's built-in one.
//
// `TlsCaCertificate` holds EFI_SIGNATURE_LISTs of X.509 certificates (DER), one list per
// certificate as the firmware adds them. The board's firmware volume carries a built-in CA
// certificate: the raw section of file kBuiltInTlsCaFileGuid; the same GUID is the signature
// owner of its entry in the variable, which marks it as the one certificate no delete removes.
#pragma once

#include "uefi/base.h"

inline constexpr CHAR16 kTlsCaCertificateName[] = u"TlsCaCertificate";
inline constexpr EFI_GUID kTlsCaCertificateGuid = {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
inline constexpr EFI_GUID kBuiltInTlsCaFileGuid = {0x14A19805, 0x3DAD, 0x15CF, {0xAE, 0x1D, 0x35, 0x24, 0xA7, 0x9A, 0x12, 0xE4}};

// The HTTPS boot certificate page: its form set (also the package list, the vendor device-path
// node and the GUID its storage variable is kept under), and the GUID its IFR varstore and the
// out-of-band writes name that storage by.
inline constexpr EFI_GUID kHttpsBootCertFormsetGuid = {0x1372E2D6, 0x8AF3, 0x804F, {0xB4, 0x3D, 0x27, 0xF9, 0xE2, 0x83, 0xCE, 0xC2}};
inline constexpr EFI_GUID kHttpsBootCertVarStoreGuid = {0xDA57C18D, 0xE74C, 0x44F9, {0x99, 0x75, 0xDB, 0x5C, 0x5B, 0xFF, 0xB3, 0xB3}};
inline constexpr CHAR16 kHvxHttpBootOobCfgName[] = u"HvxHttpBootOobCfg";
inline constexpr UINTN kHvxHttpBootOobCfgSize = 511;
inline constexpr UINTN kHttpBootOobCfgFileName = 0;    // CHAR16[255], the STRING question
inline constexpr UINTN kHttpBootOobCfgDelete = 510;    // UINT8, the ONE_OF question
inline constexpr UINT8 kHttpBootOobCfgDeleteAll = 1;
