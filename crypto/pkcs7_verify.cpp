// The signer's signature over the content or its authenticated attributes, the timestamp, and the
// digest indexes the signature service speaks in.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "crypto/pkcs7.h"
#include "crypto/pkcs7_internal.h"
#include "crypto/rsa.h"

namespace crypto {
namespace {

using namespace pkcs7;

// Checks a parsed SignedData against what the caller knows of its content, and a timestamp token
// against the signature it stamps. VerifySignerInfo works out which digest was signed, finds the
// signer's certificate and lets the signature algorithm choose between PKCS#1 v1.5 and PSS.
// CheckTimestamp first matches the token's hash with the outer signature value, then runs the
// token through VerifySignerInfo as well. Hashing goes through DigestByIndex, which looks up the
// function and size in one table.
struct DigestKind {
  UINT8 index;
  UINTN length;
  EFI_STATUS (*hash)(UINTN, const UINT8 *const *, const UINTN *, UINT8 *);
};
constexpr DigestKind kDigestKinds[] = {
    {kDigestSha1, kSha1DigestSize, Sha1HashVector},       {kDigestSha256, kSha256DigestSize, Sha256HashVector},
    {kDigestSha384, kSha384DigestSize, Sha384HashVector}, {kDigestSha512, kSha512DigestSize, Sha512HashVector},
    {kDigestMd5, kMd5DigestSize, Md5HashVector},
};

const DigestKind *KindOf(UINT8 index) {
  for (const DigestKind &kind : kDigestKinds)
    if (kind.index == index) return &kind;
  return nullptr;
}

// A null pointer never matches, even when both lengths are 0, so an absent imageDigest or
// messageDigest counts as a mismatch.
bool Equal(const UINT8 *a, UINTN aLength, const UINT8 *b, UINTN bLength) {
  return a != nullptr && b != nullptr && aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

bool Digest(UINT8 index, const UINT8 *data, UINTN length, UINT8 *digest, UINTN digestLength) {
  return DigestByIndex(index, 1, &data, &length, digest, digestLength) == kCryptoOk;
}

// PKCS#1 v1.5: the block behind the padding must be a DigestInfo carrying exactly D, under the
// name of the hash that made D.
bool VerifyPkcs1Signer(const X509Certificate &certificate, const SignerInfo &signer, const UINT8 *d, UINTN dLength) {
  RsaKey *key = RsaKeyFromDer(certificate.publicKey, certificate.publicKeyLength);
  if (key == nullptr) return false;
  bool ok = false;
  {
    CryptoHeapBuffer block(signer.encryptedDigestLength);
    UINTN blockLength = signer.encryptedDigestLength;
    Oid algorithm;
    const UINT8 *carried = nullptr;
    UINTN carriedLength = 0;
    // Each step runs only if the one before succeeded, and a failed allocation still reaches
    // RsaKeyFree. The comparison stays in this scope, while block is alive.
    ok = block &&
         RsaPublicDecryptPkcs1(key, signer.encryptedDigest, signer.encryptedDigestLength, block.get(), blockLength) ==
             kCryptoOk &&
         ParseDigestInfo(block.get(), blockLength, algorithm, carried, carriedLength) == kCryptoOk &&
         DigestOidMatchesLength(algorithm, dLength) && Equal(carried, carriedLength, d, dLength);
  }
  RsaKeyFree(key);
  return ok;
}

bool VerifyPssSigner(const X509Certificate &certificate, const SignerInfo &signer, const UINT8 *d, UINTN dLength) {
  // The salt may not be longer than the digest: with SHA-256 a salt of 32 octets passes and one of
  // 48 is refused.
  if (dLength < signer.saltLength) return false;
  RsaKey *key = RsaKeyFromDer(certificate.publicKey, certificate.publicKeyLength);
  if (key == nullptr) return false;
  bool ok = false;
  {
    CryptoHeapBuffer em(signer.encryptedDigestLength);
    UINTN emLength = signer.encryptedDigestLength;
    ok = em &&
         RsaPublicOperation(signer.encryptedDigest, signer.encryptedDigestLength, em.get(), emLength, key) ==
             kCryptoOk &&
         VerifyRsaPss(d, dLength, em.get(), emLength, signer.saltLength, 8 * emLength) == kPssValid;
  }
  RsaKeyFree(key);
  return ok;
}

}  // namespace

INTN GetDigestIndex(const Oid &oid, UINT8 &index, UINTN &length) {
  struct Named {
    std::span<const UINT32> oid;
    UINT8 index;
    UINTN length;
  };
  const Named kNamed[] = {
      {kOidSha1, kDigestSha1, kSha1DigestSize},
      {kOidSha256, kDigestSha256, kSha256DigestSize},
      {kOidSha384, kDigestSha384, kSha384DigestSize},
      {kOidSha512, kDigestSha512, kSha512DigestSize},
  };
  for (const Named &n : kNamed) {
    if (!OidEquals(oid, n.oid)) continue;
    index = n.index;
    length = n.length;
    return kCryptoOk;
  }
  // Success on this path leaves index and length unwritten, so callers must set both beforehand.
  return OidUnder(oid, kOidDigestFamily, 0) ? kCryptoOk : kCryptoFail;
}

INTN DigestLengthOfIndex(UINT8 index, UINTN &length) {
  const DigestKind *kind = KindOf(index);
  if (kind == nullptr) return kCryptoFail;
  length = kind->length;
  return kCryptoOk;
}

// digestLength must equal the digest's size exactly; a larger buffer is refused as well.
INTN DigestByIndex(UINT8 index, UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest,
                   UINTN digestLength) {
  const DigestKind *kind = KindOf(index);
  if (kind == nullptr || kind->length != digestLength) return kCryptoFail;
  // MD5 takes one chunk only.
  if (index == kDigestMd5 && count != 1) return kCryptoFail;
  return EFI_ERROR(kind->hash(count, addresses, lengths, digest)) ? kCryptoFail : kCryptoOk;
}

// With embedded content, the caller's bytes must equal that content or its image digest; a token
// may come with none. Without embedded content, the caller's bytes are taken as the digest itself.
// If there are authenticated attributes, messageDigest must match first, and the signature then
// covers the attributes instead of the content.
INTN VerifySignerInfo(SignedData &sd, const UINT8 *content, UINTN length) {
  if (sd.signer == nullptr) return kCryptoFail;
  const SignerInfo &signer = *sd.signer;
  // An MD-family digest leaves the index at SHA-1.
  UINT8 index = kDigestSha1;
  UINTN dLength = kSha1DigestSize;
  if (GetDigestIndex(signer.digestAlgorithm, index, dLength) != kCryptoOk) return kCryptoFail;
  const bool haveContent = content != nullptr && length != 0;
  UINT8 d[kMaxDigestSize];
  const UINT8 *signedDigest = d;

  if (sd.content != nullptr) {
    if (haveContent) {
      const bool isImageDigest = Equal(content, length, sd.imageDigest, sd.imageDigestLength);
      if (!isImageDigest && !Equal(content, length, sd.content, sd.contentLength)) return kCryptoFail;
    } else if (sd.tstInfo == nullptr) {
      // What the caller did not name cannot be vouched for: without its content the check would
      // accept any embedded content at all. Only a token's TSTInfo is bound another way.
      return kCryptoFail;
    }
    if (!Digest(index, sd.content, sd.contentLength, d, dLength)) return kCryptoFail;
  }

  if (signer.authenticatedAttributes != nullptr) {
    if (sd.content != nullptr) {
      if (!Equal(signer.messageDigest, signer.messageDigestLength, d, dLength)) return kCryptoFail;
    } else if (!haveContent || length != dLength ||
               !Equal(content, length, signer.messageDigest, signer.messageDigestLength)) {
      return kCryptoFail;
    }
    // Reuses d, which is possible only because the content's digest has been compared by now.
    // signedDigest still points at d and so now means the attributes' digest.
    if (!Digest(index, signer.authenticatedAttributes, signer.authenticatedAttributesLength, d, dLength))
      return kCryptoFail;
  } else if (sd.content == nullptr) {
    // Neither content nor attributes: the caller hands the content's digest, which is signed as is.
    if (!haveContent || length != dLength) return kCryptoFail;
    signedDigest = content;
  }

  const X509Certificate *certificate = FindSignerCertificate(sd);
  if (certificate == nullptr) return kCryptoFail;
  const Oid &algorithm = signer.signatureAlgorithm;
  // The OID must be the six arcs of kOidPkcs1 plus exactly one more, so the switch can read
  // arcs[6].
  if (!OidUnder(algorithm, kOidPkcs1) || algorithm.count != std::size(kOidPkcs1) + 1) return kCryptoFail;
  switch (algorithm.arcs[std::size(kOidPkcs1)]) {
    case kPkcs1RsaEncryption:
    case kPkcs1Sha256WithRsa:
    case kPkcs1Sha384WithRsa:
    case kPkcs1Sha512WithRsa:
      return VerifyPkcs1Signer(*certificate, signer, signedDigest, dLength) ? kCryptoOk : kCryptoFail;
    case kPkcs1RsaPss: return VerifyPssSigner(*certificate, signer, signedDigest, dLength) ? kCryptoOk : kCryptoFail;
    default: return kCryptoFail;
  }
}

// The token must carry the hash of the signer's signature value, made with the signer's own digest
// algorithm; that binds it to this one signature.
INTN CheckTimestamp(SignedData &sd, UINT32 &genTime) {
  if (sd.signer == nullptr || sd.timestamp == nullptr || sd.timestamp->tstInfo == nullptr) return kCryptoFail;
  const TstInfo &info = *sd.timestamp->tstInfo;
  UINT8 index = kDigestSha1;
  UINTN dLength = kSha1DigestSize;
  UINT8 d[kMaxDigestSize];
  if (GetDigestIndex(sd.signer->digestAlgorithm, index, dLength) != kCryptoOk ||
      !Digest(index, sd.signer->encryptedDigest, sd.signer->encryptedDigestLength, d, dLength) ||
      !Equal(d, dLength, info.hashedMessage, info.hashedMessageLength))
    return kCryptoFail;
  // Written before the token's signature is checked, so the caller may use genTime only when
  // kCryptoOk comes back.
  genTime = info.genTime;
  // No content is passed, which VerifySignerInfo allows here because tstInfo is set.
  return VerifySignerInfo(*sd.timestamp, nullptr, 0);
}

}  // namespace crypto
