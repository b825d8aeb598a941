/*
 * Finds the header fields of a PE/COFF image held in memory and computes its Authenticode digest.
 * HashPeImage clears the caller's context, looks up the algorithm with HashAlgorithmOf and takes
 * its offsets from ReadPeImageInfo. It then collects the byte ranges to hash in a RegionList: the
 * headers first, then the sections by file position, then trailing bytes. The ranges reach the
 * signature service as parallel address and length arrays, so the image is hashed in place. The
 * context's algorithm is set last, so kHashNone marks a context that has no digest.
 */
#include "security/pe_image.h"

#include "lib/base_lib.h"
#include "uefi/variable.h"

namespace security {
namespace {

constexpr UINT16 kDosMagic = 0x5A4D;           // "MZ"
constexpr UINT32 kPeSignature = 0x00004550;    // "PE\0\0"
constexpr UINTN kDosLfanewOffset = 0x3C;
constexpr UINTN kFileHeaderSize = 20;
// The data directories start right after the fixed part, and its last four bytes hold their count.
constexpr UINTN kOptionalFixedPe32 = 96;
constexpr UINTN kOptionalFixedPe32Plus = 112;
// Lengths reach ComputeHash as 32-bit values.
constexpr UINT64 kMaxHashedFile = 0xFFFFFFFFull;

struct Region {
  UINT64 start;
  UINT64 length;
};

class RegionList {
 public:
  // An empty or backward region, one outside the file, or one too many, fails the hash.
  bool Add(UINT64 start, UINT64 end, UINT64 fileSize) {
    // With end > start settled first, the length stored below cannot wrap. The end is exclusive,
    // so end == fileSize is accepted.
    if (end <= start || end > fileSize || count_ == kPeMaxHashRegions) return false;
    regions_[count_++] = {start, end - start};
    return true;
  }
  UINTN Count() const { return count_; }
  const Region &operator[](UINTN i) const { return regions_[i]; }

 private:
  Region regions_[kPeMaxHashRegions] = {};
  UINTN count_ = 0;
};

struct RawSection {
  UINT32 pointer;
  UINT32 size;
};

}  // namespace

EFI_STATUS ReadPeImageInfo(std::span<const UINT8> file, PeImageInfo &info) {
  info = {};
  ByteReader in(file);
  UINT16 dosMagic = 0;
  if (!in.Peek(dosMagic)) return EFI_LOAD_ERROR;
  // Without the DOS magic the offset stays 0, and the PE signature is expected in the first four
  // bytes of the file.
  UINT64 peOffset = 0;
  if (dosMagic == kDosMagic) {
    UINT32 lfanew = 0;
    if (!in.Seek(kDosLfanewOffset) || !in.Read(lfanew)) return EFI_LOAD_ERROR;
    peOffset = lfanew;
  }
  UINT32 signature = 0;
  UINT16 machine = 0, sections = 0, optionalSize = 0, magic = 0;
  if (peOffset > file.size() || !in.Seek(peOffset) || !in.Read(signature) || signature != kPeSignature) return EFI_LOAD_ERROR;
  // The reads and skips add up to the 20-byte file header: 2 + 2 + 12 + 2 + 2. The magic is only
  // peeked at because it is already the first field of the optional header.
  if (!in.Read(machine) || !in.Read(sections) || !in.Skip(12) || !in.Read(optionalSize) || !in.Skip(2) || !in.Peek(magic))
    return EFI_LOAD_ERROR;
  const UINT64 optionalOffset = peOffset + 4 + kFileHeaderSize;
  bool pe32Plus = false;
  if (magic == kPeMagicPe32) {
    // Images for that machine carry the PE32 magic over a PE32+ layout.
    pe32Plus = machine == kPeMachineIa64;
  } else if (magic == kPeMagicPe32Plus) {
    pe32Plus = true;
  } else {
    return EFI_UNSUPPORTED;
  }
  const UINT64 fixed = pe32Plus ? kOptionalFixedPe32Plus : kOptionalFixedPe32;
  // The optional header as its own size field gives it must hold the fixed fields of its layout
  // and lie in the file; every directory read later lies inside it.
  if (optionalSize < fixed || optionalOffset + optionalSize > file.size()) return EFI_LOAD_ERROR;
  // A reader over the optional header alone makes the seeks below relative to its start and keeps
  // them inside its declared size.
  ByteReader optional(file.subspan(optionalOffset, optionalSize));
  UINT32 sizeOfHeaders = 0, directories = 0;
  UINT16 subsystem = 0;
  UINT64 imageBase = 0;
  if (pe32Plus) {
    // PE32+ has an 8-byte image base at 24; PE32 has another 4-byte field there and its 4-byte
    // base at 28. Both end at 32, so the fields read at 60 and after sit at the same offsets in
    // either layout.
    if (!optional.Seek(24) || !optional.Read(imageBase)) return EFI_LOAD_ERROR;
  } else {
    UINT32 base32 = 0;
    if (!optional.Seek(28) || !optional.Read(base32)) return EFI_LOAD_ERROR;
    imageBase = base32;
  }
  if (!optional.Seek(60) || !optional.Read(sizeOfHeaders) || !optional.Skip(4) || !optional.Read(subsystem)) return EFI_LOAD_ERROR;
  if (!optional.Seek(fixed - 4) || !optional.Read(directories)) return EFI_LOAD_ERROR;
  // The product is taken in 64 bits. A PE32+ header with 16 directories needs 112 + 16 * 8 = 240
  // bytes.
  if (directories > kPeMaxDirectories || fixed + UINT64(directories) * 8 > optionalSize) return EFI_LOAD_ERROR;
  // The section table is found by the declared size of the optional header, not by the number of
  // directories.
  const UINT64 sectionTable = optionalOffset + optionalSize;
  if (sectionTable + UINT64(sections) * kPeSectionHeaderSize > file.size()) return EFI_LOAD_ERROR;

  // Nothing is stored before the checks above have passed, so a failure there leaves info at its
  // defaults.
  info.peOffset = UINT32(peOffset);
  info.machine = machine;
  info.numberOfSections = sections;
  info.sizeOfOptionalHeader = optionalSize;
  info.magic = magic;
  info.pe32PlusLayout = pe32Plus;
  info.subsystem = subsystem;
  info.imageBase = imageBase;
  info.sizeOfHeaders = sizeOfHeaders;
  info.optionalHeaderOffset = UINT32(optionalOffset);
  info.checksumOffset = UINT32(optionalOffset + 64);
  info.numberOfRvaAndSizes = directories;
  info.dataDirectoryOffset = UINT32(optionalOffset + fixed);
  info.sectionTableOffset = UINT32(sectionTable);
  if (directories > kPeSecurityDirectory) {
    info.hasSecurityDirectory = true;
    // The directory has index 4 and entries take 8 bytes, so its entry starts 32 bytes into the
    // array. The entry is a 4-byte file offset followed by a 4-byte size.
    info.securityEntryOffset = info.dataDirectoryOffset + kPeSecurityDirectory * 8;
    ByteReader entry(file.subspan(info.securityEntryOffset, 8));
    if (!entry.Read(info.certificateTableOffset) || !entry.Read(info.certificateTableSize)) return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

bool HashAlgorithmOf(UINT8 algorithm, UINT32 &length, const EFI_GUID *&signatureType, const EFI_GUID *&hashAlgorithm) {
  struct Algorithm {
    UINT32 length;
    const EFI_GUID *signatureType;
    const EFI_GUID *hash;
  };
  // The row order must follow the values kHashSha1 to kHashSha512, since the index is used
  // directly. kHashNone is 4, one past the last row, and is refused by the bound check.
  static constexpr Algorithm kAlgorithms[] = {
      {20, &kEfiCertSha1Guid, &kEfiHashAlgorithmSha1Guid},
      {32, &kEfiCertSha256Guid, &kEfiHashAlgorithmSha256Guid},
      {48, &kEfiCertSha384Guid, &kEfiHashAlgorithmSha384Guid},
      {64, &kEfiCertSha512Guid, &kEfiHashAlgorithmSha512Guid},
  };
  if (algorithm >= sizeof(kAlgorithms) / sizeof(kAlgorithms[0])) return false;
  length = kAlgorithms[algorithm].length;
  signatureType = kAlgorithms[algorithm].signatureType;
  hashAlgorithm = kAlgorithms[algorithm].hash;
  return true;
}

EFI_STATUS HashPeImage(const QelDigitalSignature *service, std::span<const UINT8> file, UINT8 algorithm, ImageHashContext &context) {
  // Cleared before any check, so a digest from an earlier image cannot survive an early return.
  context.algorithm = kHashNone;
  ZeroMem(context.digest, sizeof(context.digest));
  context.hasPaddedForm = false;
  ZeroMem(context.paddedDigest, sizeof(context.paddedDigest));
  const EFI_GUID *signatureType = nullptr;
  const EFI_GUID *hashAlgorithm = nullptr;
  if (!HashAlgorithmOf(algorithm, context.length, signatureType, hashAlgorithm)) {
    context.length = 0;
    return EFI_UNSUPPORTED;
  }
  // The length and signature type stay set when a later step fails; readers must go by the
  // algorithm to know whether a digest exists.
  context.signatureType = *signatureType;
  if (service == nullptr || service->ComputeHash == nullptr) return EFI_NOT_READY;
  if (file.size() > kMaxHashedFile) return EFI_UNSUPPORTED;
  PeImageInfo info;
  EFI_STATUS status = ReadPeImageInfo(file, info);
  if (EFI_ERROR(status)) return status;

  const UINT64 size = file.size();
  // The 4-byte checksum and the 8-byte security entry are cut out, as signing changes both. For a
  // PE32+ image with its PE header at 128, the optional header starts at 152, the checksum at 216
  // and the entry at 296. With 1024 bytes of headers the regions are 0 to 216, 220 to 296 and 304
  // to 1024.
  RegionList regions;
  if (!regions.Add(0, info.checksumOffset, size)) return EFI_LOAD_ERROR;
  if (info.hasSecurityDirectory) {
    if (!regions.Add(UINT64(info.checksumOffset) + 4, info.securityEntryOffset, size) ||
        !regions.Add(UINT64(info.securityEntryOffset) + 8, info.sizeOfHeaders, size))
      return EFI_LOAD_ERROR;
  } else if (!regions.Add(UINT64(info.checksumOffset) + 4, info.sizeOfHeaders, size)) {
    return EFI_LOAD_ERROR;
  }

  // Sections with raw data in file order; a table with more of them than regions remain is refused
  // before anything is sorted.
  RawSection raw[kPeMaxHashRegions] = {};
  UINTN rawCount = 0;
  ByteReader table(file.subspan(info.sectionTableOffset, UINTN(info.numberOfSections) * kPeSectionHeaderSize));
  for (UINT16 i = 0; i < info.numberOfSections; ++i) {
    UINT32 rawSize = 0, rawPointer = 0;
    // The raw size lies 16 bytes into a section header, with the raw pointer right after it.
    if (!table.Seek(UINTN(i) * kPeSectionHeaderSize + 16) || !table.Read(rawSize) || !table.Read(rawPointer)) return EFI_LOAD_ERROR;
    if (rawSize == 0) continue;
    // With three header regions in the list, at most 25 sections with raw data fit. This also
    // keeps the insertion below inside raw.
    if (regions.Count() + rawCount == kPeMaxHashRegions) return EFI_LOAD_ERROR;
    UINTN at = rawCount++;
    // Insertion sort by file pointer: after 0x400 and 0x1000, a section at 0x800 moves 0x1000 up
    // one place and lands between them. The strict comparison keeps sections with equal pointers
    // in table order.
    for (; at > 0 && raw[at - 1].pointer > rawPointer; --at) raw[at] = raw[at - 1];
    raw[at] = {rawPointer, rawSize};
  }
  // Counts file bytes accounted for, so it starts with the whole header size, including the bytes
  // cut out of the regions.
  UINT64 hashed = info.sizeOfHeaders;
  for (UINTN i = 0; i < rawCount; ++i) {
    // The end is added in 64 bits, so a pointer near 4 GB cannot wrap and slip under the file
    // size.
    if (!regions.Add(raw[i].pointer, UINT64(raw[i].pointer) + raw[i].size, size)) return EFI_LOAD_ERROR;
    hashed += raw[i].size;
    if (hashed > size) return EFI_LOAD_ERROR;
  }
  // Bytes past the counted ones are hashed too, less the certificate table, which is taken by its
  // size from the end. With a size of 10000, 9000 counted and 600 of certificates, the region is
  // 9000 to 9400. With 1000 of certificates nothing is added, and with 1001 the image is refused.
  if (hashed < size) {
    const UINT64 certificates = info.hasSecurityDirectory ? info.certificateTableSize : 0;
    if (size < hashed + certificates) return EFI_LOAD_ERROR;
    if (size - certificates > hashed && !regions.Add(hashed, size - certificates, size)) return EFI_LOAD_ERROR;
  }

  // One more piece for the padded form: the zeros the signing tools add to an image whose length
  // is not a multiple of 8 before they hash it. An image with a certificate table is hashed as it
  // stands (its signer padded it before signing).
  static constexpr UINT8 kZeros[kPeFileAlignmentForHash] = {};
  // The extra slot is for the zeros of the padded form, which can follow a full region list.
  UINT8 *addresses[kPeMaxHashRegions + 1] = {};
  UINTN lengths[kPeMaxHashRegions + 1] = {};
  for (UINTN i = 0; i < regions.Count(); ++i) {
    addresses[i] = const_cast<UINT8 *>(file.data()) + regions[i].start;
    lengths[i] = regions[i].length;
  }
  status = service->ComputeHash(service, hashAlgorithm, regions.Count(), addresses, lengths, context.digest);
  const bool certificateTable = info.hasSecurityDirectory && info.certificateTableSize != 0;
  // A 1021-byte image leaves a remainder of 5, so three zeros are appended. The first call's
  // regions are reused with one more entry.
  if (!EFI_ERROR(status) && !certificateTable && size % kPeFileAlignmentForHash != 0) {
    addresses[regions.Count()] = const_cast<UINT8 *>(kZeros);
    lengths[regions.Count()] = kPeFileAlignmentForHash - size % kPeFileAlignmentForHash;
    status = service->ComputeHash(service, hashAlgorithm, regions.Count() + 1, addresses, lengths, context.paddedDigest);
    context.hasPaddedForm = !EFI_ERROR(status);
  }
  // A failure of either call discards both digests, so the plain one is not kept when the padded
  // one was due but failed.
  if (EFI_ERROR(status)) {
    ZeroMem(context.digest, sizeof(context.digest));
    ZeroMem(context.paddedDigest, sizeof(context.paddedDigest));
    context.hasPaddedForm = false;
    return status;
  }
  context.algorithm = algorithm;
  return EFI_SUCCESS;
}

}  // namespace security
