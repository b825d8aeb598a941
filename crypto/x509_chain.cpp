// Issuer rules, certificate-signature checks and chain validation.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

namespace crypto {
namespace {

// Decides whether certificates vouch for one another. ValidateX509Chain goes up a leaf-first list,
// and for each link compares names, applies IsValidIssuer and the path length, then calls
// CheckCertificateSignature; it stops once a certificate's issuer is found in the trusted list.
// The signature check recovers the DigestInfo with the issuer's key and compares its digest with a
// fresh hash of the subject's signed bytes. The certificates are only read.
constexpr UINT32 kOidPkcs1[] = {1, 2, 840, 113549, 1, 1};
constexpr UINT32 kOidMd5[] = {1, 2, 840, 113549, 2, 5};
constexpr UINT32 kOidSha1[] = {1, 3, 14, 3, 2, 26};
constexpr UINT32 kOidSha256[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
constexpr UINT32 kOidSha384[] = {2, 16, 840, 1, 101, 3, 4, 2, 2};
constexpr UINT32 kOidSha512[] = {2, 16, 840, 1, 101, 3, 4, 2, 3};

// The DigestInfo hash and the signature algorithm's last arc must name the same digest.
struct SignatureDigest {
  std::span<const UINT32> oid;
  // Seventh arc of the signature algorithm: 1.2.840.113549.1.1.11 goes with the SHA-256 row.
  UINT32 pkcs1Arc;
  // Both the digest size expected in the signature and the value that selects the hash in
  // ShaHashByLength.
  UINTN length;
};
constexpr SignatureDigest kSignatureDigests[] = {
    {kOidSha1, 5, kSha1DigestSize},
    {kOidSha256, 11, kSha256DigestSize},
    {kOidSha384, 12, kSha384DigestSize},
    {kOidSha512, 13, kSha512DigestSize},
};

}  // namespace

// A v3 certificate needs basicConstraints with cA set. Earlier versions cannot carry extensions
// and pass without it. keyUsage restricts only when present, and must then include certificate
// signing.
bool IsValidIssuer(const X509Certificate &certificate) {
  const bool hasBasicConstraints = (certificate.extensionFlags & kExtBasicConstraints) != 0;
  if (hasBasicConstraints && !certificate.cA) return false;
  if (certificate.version == 2 && !hasBasicConstraints) return false;
  if ((certificate.extensionFlags & kExtKeyUsage) != 0 && (certificate.keyUsage & kKeyUsageKeyCertSign) == 0)
    return false;
  return true;
}

INTN CheckCertificateSignature(const X509Certificate &issuer, const X509Certificate &subject) {
  const Oid &algorithm = subject.tbsSignatureAlgorithm;
  // Exactly one arc may follow the six of the prefix, which makes arcs[6] below a valid read.
  if (!OidUnder(algorithm, kOidPkcs1) || algorithm.count != std::size(kOidPkcs1) + 1) return kCryptoFail;
  if (subject.signature == nullptr || subject.tbs == nullptr || issuer.publicKey == nullptr) return kCryptoFail;

  RsaKey *key = RsaKeyFromDer(issuer.publicKey, issuer.publicKeyLength);
  if (key == nullptr) return kCryptoFail;
  INTN result = kCryptoFail;
  {
    CryptoHeapBuffer block(subject.signatureLength);
    UINTN blockLength = subject.signatureLength;
    Oid digestOid;
    const UINT8 *carried = nullptr;
    UINTN carriedLength = 0;
    if (block && RsaPublicDecryptPkcs1(key, subject.signature, subject.signatureLength, block.get(), blockLength) ==
                     kCryptoOk &&
        ParseDigestInfo(block.get(), blockLength, digestOid, carried, carriedLength) == kCryptoOk) {
      // MD5 signatures are refused outright: colliding certificates can be made for it.
      const SignatureDigest *match = nullptr;
      // Both columns must agree: a SHA-256 DigestInfo under arc 11 finds its row, under arc 5 it
      // finds none and the check fails.
      if (!OidEquals(digestOid, kOidMd5))
        for (const SignatureDigest &d : kSignatureDigests)
          if (OidEquals(digestOid, d.oid) && algorithm.arcs[6] == d.pkcs1Arc) match = &d;
      UINT8 digest[kMaxDigestSize];
      // The length test comes first so that a shortened digest cannot match and memcmp stays
      // inside the carried bytes.
      if (match != nullptr && carriedLength == match->length &&
          !EFI_ERROR(ShaHashByLength(match->length, {subject.tbs, subject.tbsLength}, digest)) &&
          std::memcmp(digest, carried, match->length) == 0)
        result = kCryptoOk;
    }
  }
  RsaKeyFree(key);
  return result;
}

INTN ValidateX509Chain(const X509Certificate *trusted, const X509Certificate *chain, INTN &reason) {
  reason = kChainOk;
  bool isTrusted = false;
  UINT32 index = 0;
  for (const X509Certificate *c = chain; c != nullptr && !isTrusted; c = c->next, ++index) {
    if (const X509Certificate *up = c->next; up != nullptr) {
      if (CompareX509Names(&c->issuer, &up->subject) != 0) {
        reason = kChainIssuerMismatch;
        return kCryptoFail;
      }
      // index equals the number of intermediates between up and the leaf. In leaf, A, B the check
      // of A has index 0 and that of B index 1, so a path length of 0 is enough for A but not for
      // B.
      const bool pathOk = (up->extensionFlags & kExtPathLength) == 0 || up->pathLengthConstraint >= index;
      if (!IsValidIssuer(*up) || !pathOk || CheckCertificateSignature(*up, *c) != kCryptoOk) {
        reason = kChainBadCertificate;
        return kCryptoFail;
      }
    }
    for (const X509Certificate *t = trusted; t != nullptr; t = t->next) {
      if (CompareX509Names(&t->subject, &c->issuer) != 0) continue;
      if (CheckCertificateSignature(*t, *c) != kCryptoOk) {
        reason = kChainBadCertificate;
        return kCryptoFail;
      }
      isTrusted = true;
      break;
    }
  }
  // Without a trusted list, success says only that the links within chain hold. An empty chain
  // checked against a list ends as kChainNotTrusted.
  if (isTrusted || trusted == nullptr) return kCryptoOk;
  reason = kChainNotTrusted;
  return kCryptoFail;
}

}  // namespace crypto
