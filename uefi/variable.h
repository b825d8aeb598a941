// Variable attributes, load options and the authenticated-variable and signature-list layouts
// of the UEFI specification.
#pragma once

#include "uefi/base.h"

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a variable visible to the operating
// system normally uses 0x7 with the non-volatile bit.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
// Selects the EFI_VARIABLE_AUTHENTICATION_2 layout at the front of the SetVariable data. It cannot
// be combined with the older 0x10 bit, which selects the counter-based layout.
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Describes the write and not the variable: it is not among the attributes GetVariable returns, so
// mask it off before comparing the two.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

inline constexpr EFI_GUID kEfiGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Vendor of the HwErrRec#### hardware error records.
inline constexpr EFI_GUID kEfiHardwareErrorVariableGuid = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
inline constexpr EFI_GUID kEfiImageSecurityDatabaseGuid = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// ---- Variable stores handed over before DXE --------------------------------------------------

// The Signature of a variable store header: records with or without the authentication fields.
inline constexpr EFI_GUID kEfiAuthenticatedVariableGuid = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
// The signature must be checked before walking a store, because records under this GUID have
// shorter headers; reading them with the authenticated layout would misplace the names and data.
inline constexpr EFI_GUID kEfiVariableGuid = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
// A GUID HOB holding one variable the pre-DXE phase wrote.
inline constexpr EFI_GUID kPeiVariableHobGuid = {0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};

// ---- Load options ---------------------------------------------------------------------------

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
// A mask for a field, not a flag. Attributes 0x109 masked with it give 0x100, an application that
// is active and hidden. As the boot category is 0, it can be recognised only by masking and
// comparing.
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

// EFI_LOAD_OPTION: UINT32 Attributes, UINT16 FilePathListLength, CHAR16 Description[] (NUL
// terminated), EFI_DEVICE_PATH_PROTOCOL FilePathList[], UINT8 OptionalData[]. Only the fixed head
// has a layout; the rest is parsed.
#pragma pack(push, 1)
struct EFI_LOAD_OPTION_HEAD {
  UINT32 Attributes;
  // Length in bytes of the device paths alone. OptionalData starts at 6 + the description with its
  // NUL + this length: for "Hi" (6 bytes) and a 40-byte path, at 52. Check that sum against the
  // variable's size before reading.
  UINT16 FilePathListLength;
};
#pragma pack(pop)
// Without packing the structure would be padded to 8 and the description would be read from the
// wrong place.
static_assert(sizeof(EFI_LOAD_OPTION_HEAD) == 6);

// ---- Authenticated variables ----------------------------------------------------------------

inline constexpr UINT16 WIN_CERT_REVISION = 0x0200;
inline constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_PKCS115 = 0x0EF0;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

#pragma pack(push, 1)
struct WIN_CERTIFICATE {
  // Counts the whole certificate including this header, so CertData in the GUID form is dwLength -
  // 24 bytes. Reject values below 24 first, or the subtraction wraps.
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);

struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  // UINT8 CertData[] follows.
};
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);

// The counter-based descriptor, 8 + 24 = 32 bytes before the certificate data. With an
// EFI_CERT_BLOCK_RSA_2048_SHA256, dwLength is 24 + 528 = 552 and the variable's content starts at
// 8 + 552 = 560.
struct EFI_VARIABLE_AUTHENTICATION {
  UINT64 MonotonicCount;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(sizeof(EFI_VARIABLE_AUTHENTICATION) == 32);

// The time-based descriptor. The new content starts after the 16-byte time and the whole
// certificate, at 16 + AuthInfo.Hdr.dwLength, so a dwLength of 1224 puts it at 1240.
struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(sizeof(EFI_VARIABLE_AUTHENTICATION_2) == 40);

struct EFI_CERT_BLOCK_RSA_2048_SHA256 {
  EFI_GUID HashType;
  UINT8 PublicKey[256];
  UINT8 Signature[256];
};
static_assert(sizeof(EFI_CERT_BLOCK_RSA_2048_SHA256) == 528);

// Followed by SignatureHeaderSize bytes, then equal-sized entries, so the count is
// (SignatureListSize - 28 - SignatureHeaderSize) / SignatureSize. Two SHA-256 entries of 16 + 32
// bytes with no header make a list of 28 + 96 = 124.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  // Includes this structure, and is the step to the next list in the same variable. A walker must
  // refuse values under 28 or beyond the remaining data, since 0 would loop forever.
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  // Size of one entry with its 16-byte owner GUID. It must exceed 16 before it is used as a
  // divisor. X.509 certificates differ in length, so each usually needs a list of its own.
  UINT32 SignatureSize;
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);

struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  // UINT8 SignatureData[] follows.
};
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);
#pragma pack(pop)

// Goes in AuthInfo.CertType to announce an EFI_CERT_BLOCK_RSA_2048_SHA256; it is not the similarly
// named kEfiCertRsa2048Sha256Guid, which is a SignatureType.
inline constexpr EFI_GUID kEfiCertTypeRsa2048Sha256Guid = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};
inline constexpr EFI_GUID kEfiCertTypePkcs7Guid = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

// From here on the GUIDs are values for EFI_SIGNATURE_LIST::SignatureType and decide how the bytes
// after each SignatureOwner are read.
inline constexpr EFI_GUID kEfiCertSha1Guid = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
inline constexpr EFI_GUID kEfiCertSha224Guid = {0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
inline constexpr EFI_GUID kEfiCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID kEfiCertSha384Guid = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
inline constexpr EFI_GUID kEfiCertSha512Guid = {0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
inline constexpr EFI_GUID kEfiCertRsa2048Guid = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID kEfiCertRsa2048Sha256Guid = {0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr EFI_GUID kEfiCertRsa2048Sha1Guid = {0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr EFI_GUID kEfiCertX509Guid = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
// Entries hold a certificate's hash and a revocation time, not the certificate, so each is 16 + 32
// + 16 = 64 bytes and must not be passed to an X.509 parser.
inline constexpr EFI_GUID kEfiCertX509Sha256Guid = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID kEfiCertX509Sha384Guid = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID kEfiCertX509Sha512Guid = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID kEfiCertExternalManagementGuid = {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

// ---- The TCG memory-overwrite request ---------------------------------------------------------

// MemoryOverwriteRequestControl (1 byte: bit 0 clears memory at the next start, bit 4 as the TCG
// defines it) and its lock (1 byte: 0 unlocked, 1 locked without key, 2 locked with a key).
inline constexpr EFI_GUID kMemoryOverwriteControlDataGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr CHAR16 kMemoryOverwriteRequestControlName[] = u"MemoryOverwriteRequestControl";
// The lock is a separate variable under its own GUID, so name and GUID have to be used as a
// matching pair; mixing them with those of the control variable finds nothing.
inline constexpr EFI_GUID kMemoryOverwriteRequestControlLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
inline constexpr CHAR16 kMemoryOverwriteRequestControlLockName[] = u"MemoryOverwriteRequestControlLock";
