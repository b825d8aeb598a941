// The out-of-band upload variable and the end-of-delivery signal.
//
// VEQ_FILES (under kVeqFilesGuid) is what the BMC's out-of-band tool writes to hand files to the
// firmware: records back to back, each a packed 3-byte header (file id, little-endian length)
// followed by that many bytes. The drivers that publish upload fields see the write through their
// instance of the out-of-band variable hook (uefi/protocol/oob_update.h) and read it with the one
// bounded reader (security/oob_files.h).
//
// HvxOobDataReady is a protocol with no interface, installed outside the firmware once the
// out-of-band data has been delivered; every driver with an upload form removes its form then.
#pragma once

#include "uefi/base.h"

inline constexpr CHAR16 kVeqFilesName[] = u"VEQ_FILES";
inline constexpr EFI_GUID kVeqFilesGuid = {0x6EE7FE16, 0xB404, 0x46E0, {0x83, 0xE7, 0x39, 0x24, 0x2B, 0x8D, 0xBE, 0x7D}};

#pragma pack(push, 1)
struct OobFileRecord {
  UINT8 FileId;
  UINT16 Length;  // bytes of contents after this header
};
#pragma pack(pop)
static_assert(sizeof(OobFileRecord) == 3);

// File ids.
inline constexpr UINT8 kOobFileTlsCaCertificate = 3;  // the HTTPS boot TLS CA certificate
inline constexpr UINT8 kOobFilePk = 4;
inline constexpr UINT8 kOobFileKek = 5;
inline constexpr UINT8 kOobFileDb = 6;
inline constexpr UINT8 kOobFileDbx = 7;
inline constexpr UINT8 kOobFileDbt = 8;
inline constexpr UINT8 kOobFileDbr = 9;

// An upload field of a form: its help text starts with "$HVXFU", two decimal digits (the file
// id) and "$".
inline constexpr CHAR16 kOobUploadMarkPrefix[] = u"$HVXFU";
inline constexpr UINTN kOobUploadMarkChars = 9;  // "$HVXFUnn$"

// The keyword language of the upload forms' keyword string packages; its language-name string
// is "x-QEL".
inline constexpr char kOobKeywordLanguage[] = "x-UEFI-QEL";
inline constexpr CHAR16 kOobKeywordLanguageName[] = u"x-QEL";

inline constexpr EFI_GUID kHvxOobDataReadyGuid = {0xD4A5B2FD, 0xAD44, 0x404A, {0x98, 0xA8, 0x29, 0x78, 0x57, 0xE7, 0x2A, 0x53}};
