// PE/COFF images as the image verification reads them: the headers (every field bounded by the
// file) and the Authenticode hash over the regions a signature covers.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/protocol/digital_signature.h"

namespace security {

inline constexpr UINT16 kPeMagicPe32 = 0x010B;
inline constexpr UINT16 kPeMagicPe32Plus = 0x020B;
inline constexpr UINT16 kPeMachineIa64 = 0x0200;
inline constexpr UINT32 kPeSecurityDirectory = 4;
inline constexpr UINT32 kPeMaxDirectories = 16;
inline constexpr UINT32 kPeSectionHeaderSize = 40;
// The fixed part of the DOS header the verification insists on, and the room the headers of a
// PE32 image with every directory take after e_lfanew.
inline constexpr UINTN kPeMinimumFile = 64;
inline constexpr UINTN kPeNtHeadersPe32 = 248;
// Header regions (at most 3), sections and the trailing bytes together never exceed this.
inline constexpr UINTN kPeMaxHashRegions = 28;
// The multiple of 8 bytes the signing tools pad an image to before they hash it.
inline constexpr UINTN kPeFileAlignmentForHash = 8;

struct PeImageInfo {
  UINT32 peOffset = 0;  // e_lfanew; 0 for an image without a DOS header
  UINT16 machine = 0;
  UINT16 numberOfSections = 0;
  UINT16 sizeOfOptionalHeader = 0;
  UINT16 magic = 0;
  bool pe32PlusLayout = false;  // the field layout the optional header is read with
  UINT16 subsystem = 0;
  UINT64 imageBase = 0;
  UINT32 sizeOfHeaders = 0;
  UINT32 optionalHeaderOffset = 0;
  UINT32 checksumOffset = 0;
  UINT32 numberOfRvaAndSizes = 0;
  UINT32 dataDirectoryOffset = 0;
  UINT32 sectionTableOffset = 0;
  // The security directory: present when there are more than four directories.
  bool hasSecurityDirectory = false;
  UINT32 securityEntryOffset = 0;
  UINT32 certificateTableOffset = 0;  // a file offset, not an RVA
  UINT32 certificateTableSize = 0;
};

// Reads the headers. EFI_UNSUPPORTED for an optional-header magic that is neither PE32 nor PE32+,
// EFI_LOAD_ERROR for anything that does not fit the file or contradicts itself. Nothing the
// answer names lies outside `file`: the optional header with all its directories, the section
// table and the security directory entry are inside it (the certificate table itself is not
// checked here).
EFI_STATUS ReadPeImageInfo(std::span<const UINT8> file, PeImageInfo &info);

// The digest of the last hash computed, and which algorithm made it.
inline constexpr UINT8 kHashSha1 = 0;
inline constexpr UINT8 kHashSha256 = 1;
inline constexpr UINT8 kHashSha384 = 2;
inline constexpr UINT8 kHashSha512 = 3;
inline constexpr UINT8 kHashNone = 4;
inline constexpr UINTN kMaxDigestSize = 64;

struct ImageHashContext {
  UINT8 algorithm = kHashNone;
  UINT32 length = 0;
  UINT8 digest[kMaxDigestSize] = {};
  EFI_GUID signatureType = {};  // EFI_CERT_SHAxxx_GUID of the digest
  // The same hash of the image zero-padded to a multiple of 8 bytes, as sbsign, sbverify,
  // osslsigncode and hash-to-efi-sig-list compute it: an image without a certificate table whose
  // length is not a multiple of 8 has two hashes, and a database may list either.
  bool hasPaddedForm = false;
  UINT8 paddedDigest[kMaxDigestSize] = {};
};

// Digest length, signature type and hash algorithm of an index 0 to 3; false for any other.
bool HashAlgorithmOf(UINT8 algorithm, UINT32 &length, const EFI_GUID *&signatureType, const EFI_GUID *&hashAlgorithm);

// The Authenticode hash of `file` with the algorithm of the index, computed through the signature
// service's ComputeHash, and its zero-padded form where the image has one. On failure the context
// holds no digest (algorithm kHashNone).
EFI_STATUS HashPeImage(const QelDigitalSignature *service, std::span<const UINT8> file, UINT8 algorithm, ImageHashContext &context);

}  // namespace security
