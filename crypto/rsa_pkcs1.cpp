// PKCS#1 v1.5 signature blocks: the DigestInfo check and the unpadding.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace crypto {
namespace {

constexpr UINT32 kOidSha1[] = {1, 3, 14, 3, 2, 26};
constexpr UINT32 kOidSha256[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
constexpr UINT32 kOidSha384[] = {2, 16, 840, 1, 101, 3, 4, 2, 2};
constexpr UINT32 kOidSha512[] = {2, 16, 840, 1, 101, 3, 4, 2, 3};

constexpr UINTN kMinimumPadding = 8;

// Finds the end of 00 01 FF.. 00 and returns the offset of the first byte after the separator,
// or 0 when the block is not a type-1 block with at least eight bytes of padding.
UINTN SkipType1Padding(const UINT8 *em, UINTN emLength) {
  if (emLength < 3 + kMinimumPadding || em[0] != 0x00 || em[1] != 0x01 || em[2] != 0xFF) return 0;
  UINTN i = 2;
  while (i < emLength && em[i] == 0xFF) ++i;
  if (i == emLength || em[i] != 0x00 || i - 2 < kMinimumPadding) return 0;
  return i + 1;
}

}  // namespace

bool DigestOidMatchesLength(const Oid &algorithm, UINTN digestLength) {
  switch (digestLength) {
    case kSha1DigestSize: return OidEquals(algorithm, kOidSha1);
    case kSha256DigestSize: return OidEquals(algorithm, kOidSha256);
    case kSha384DigestSize: return OidEquals(algorithm, kOidSha384);
    case kSha512DigestSize: return OidEquals(algorithm, kOidSha512);
    default: return false;
  }
}

INTN ParseDigestInfo(const UINT8 *block, UINTN length, Oid &algorithm, const UINT8 *&digest, UINTN &digestLength) {
  if (block == nullptr) return kCryptoFail;
  DerElement info, algorithmId, oid, digestString;
  if (ReadDerElement(block, length, info) != kCryptoOk || info.cls != kDerUniversal || info.tag != kDerSequence)
    return kCryptoFail;
  DerCursor inInfo(info);
  if (!inInfo.NextUniversal(algorithmId, kDerSequence)) return kCryptoFail;
  DerCursor inAlgorithm(algorithmId);
  if (!inAlgorithm.NextUniversal(oid, kDerOid) || DecodeOid(oid, algorithm, nullptr) != kCryptoOk) return kCryptoFail;
  if (!inAlgorithm.AtEnd()) {
    DerElement parameters;
    if (!inAlgorithm.NextUniversal(parameters, kDerNull) || parameters.length != 0 || !inAlgorithm.AtEnd())
      return kCryptoFail;
  }
  if (!inInfo.NextUniversal(digestString, kDerOctetString) || digestString.End() != block + length)
    return kCryptoFail;
  digest = digestString.content;
  digestLength = digestString.length;
  return kCryptoOk;
}

INTN VerifyPkcs1v15DigestInfo(const UINT8 *digest, UINTN digestLength, const UINT8 *em, UINTN emLength) {
  if (digest == nullptr || em == nullptr) return kCryptoFail;
  const UINTN start = SkipType1Padding(em, emLength);
  if (start == 0) return kCryptoFail;
  Oid algorithm;
  const UINT8 *carried = nullptr;
  UINTN carriedLength = 0;
  if (ParseDigestInfo(em + start, emLength - start, algorithm, carried, carriedLength) != kCryptoOk) return kCryptoFail;
  // The named hash must be the one checked: a DigestInfo saying SHA-1 cannot vouch for a SHA-256
  // digest, even when the bytes agree.
  if (carriedLength != digestLength || !DigestOidMatchesLength(algorithm, digestLength)) return kCryptoFail;
  return std::memcmp(carried, digest, digestLength) == 0 ? kCryptoOk : kCryptoFail;
}

INTN RsaPublicDecryptPkcs1(const RsaKey *key, const UINT8 *signature, UINTN signatureLength, UINT8 *output,
                           UINTN &outputLength) {
  UINTN emLength = outputLength;
  if (RsaPublicOperation(signature, signatureLength, output, emLength, key) != kCryptoOk) {
    outputLength = emLength;
    return kCryptoFail;
  }
  return Pkcs1Unpad(output, emLength, outputLength);
}

INTN Pkcs1Unpad(UINT8 *block, UINTN length, UINTN &dataLength) {
  if (block == nullptr) return kCryptoFail;
  // Block type 1 only: type 0 padding (zeros up to the data) makes the data boundary ambiguous and
  // is not a signature format.
  if (length <= 26) return kCryptoFail;
  const UINTN start = SkipType1Padding(block, length);
  if (start == 0 || length - start <= 16) return kCryptoFail;
  dataLength = length - start;
  std::memmove(block, block + start, dataLength);
  return kCryptoOk;
}

}  // namespace crypto
