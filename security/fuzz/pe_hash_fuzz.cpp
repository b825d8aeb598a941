// PE headers from arbitrary bytes: the image information the verification reads, the checks it
// makes before hashing, and the Authenticode hash with every algorithm (and its padded form where
// the image has one); then the certificate
// table the security directory names, walked as the verification walks it.
#include <cstdint>
#include <cstdlib>

#include "crypto/digital_signature.h"
#include "security/pe_image.h"
#include "security/win_certificate.h"

using namespace security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const QelDigitalSignature service = {nullptr, nullptr, crypto::ComputeHash, nullptr, nullptr};
  const std::span<const UINT8> file(data, size);
  PeImageInfo info;
  if (EFI_ERROR(ReadPeImageInfo(file, info))) return 0;
  // What the reader vouches for must lie in the file.
  if (UINT64(info.sectionTableOffset) + UINT64(info.numberOfSections) * kPeSectionHeaderSize > size) std::abort();
  if (info.hasSecurityDirectory && UINT64(info.securityEntryOffset) + 8 > size) std::abort();
  if (size < kPeMinimumFile || UINT64(info.peOffset) + kPeNtHeadersPe32 > size) return 0;
  for (UINT8 algorithm : {kHashSha1, kHashSha256, kHashSha384, kHashSha512}) {
    ImageHashContext context;
    const EFI_STATUS status = HashPeImage(&service, file, algorithm, context);
    if (EFI_ERROR(status) != (context.algorithm == kHashNone)) std::abort();
    // The padded form exists exactly for an unaligned image without a certificate table.
    const bool table = info.hasSecurityDirectory && info.certificateTableSize != 0;
    if (!EFI_ERROR(status) && context.hasPaddedForm != (!table && size % kPeFileAlignmentForHash != 0)) std::abort();
    if (EFI_ERROR(status) && context.hasPaddedForm) std::abort();
  }
  const UINT64 start = info.certificateTableOffset, length = info.certificateTableSize;
  if (!info.hasSecurityDirectory || length == 0 || start > size || length > size - start) return 0;
  CertificateWalk walk(file.subspan(start, length));
  std::span<const UINT8> pkcs7;
  while (walk.Next(pkcs7))
    if (pkcs7.data() < data + start || pkcs7.data() + pkcs7.size() > data + start + length) std::abort();
  return 0;
}
