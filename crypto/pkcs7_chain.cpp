// The signer inside a SignedData, its chain, the trust check and the certificate lists.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/pkcs7.h"
#include "crypto/pkcs7_internal.h"

namespace crypto {
namespace {

bool SameTbs(const X509Certificate &a, const X509Certificate &b) {
  return a.tbsLength == b.tbsLength && std::memcmp(a.tbs, b.tbs, a.tbsLength) == 0;
}

bool SameName(const X509Name &a, const X509Name &b) { return CompareX509Names(&a, &b) == 0; }

enum class Match : UINT8 { None, Trusted, Refused };

// The trust test of one certificate: against the hash of a to-be-signed part, or
// against the anchor A. `accepted` says c was just accepted as the issuer of the chain below it;
// s is the current top of that chain (the signer in any-certificate mode), null when unknown.
Match TestCertificate(const X509Certificate &c, const X509Certificate *s, bool accepted, const X509Certificate *anchor,
                      const TrustHash *hash) {
  if (hash != nullptr) {
    UINT8 digest[kMaxDigestSize];
    if (EFI_ERROR(ShaHashByLength(hash->length, {c.tbs, c.tbsLength}, digest))) return Match::None;
    return std::memcmp(digest, hash->bytes, hash->length) == 0 ? Match::Trusted : Match::None;
  }
  if (anchor == nullptr) return Match::None;
  const X509Certificate *matched = nullptr;
  if (accepted && SameName(c.subject, anchor->subject)) {
    matched = &c;
  } else if (s != nullptr && SameName(s->subject, anchor->subject)) {
    matched = s;
  } else if (!SameName(c.issuer, anchor->subject)) {
    return Match::None;
  }
  if (matched != nullptr && SameTbs(*matched, *anchor)) return Match::Trusted;
  return CheckCertificateSignature(*anchor, c) == kCryptoOk ? Match::Trusted : Match::Refused;
}

// Any-certificate mode over one certificate set: a certificate that names the anchor but does not
// verify with its key is passed over, so no certificate placed ahead of a revoked one can hide it.
bool AnyCertificateMatches(const SignedData &sd, const X509Certificate *s, const X509Certificate *anchor,
                           const TrustHash *hash) {
  for (const X509Certificate *c = sd.certificates; c != nullptr; c = c->next)
    if (TestCertificate(*c, s, false, anchor, hash) == Match::Trusted) return true;
  return false;
}

}  // namespace

X509Certificate *FindSignerCertificate(const SignedData &sd) {
  if (sd.signer == nullptr) return nullptr;
  const SignerInfo &signer = *sd.signer;
  for (X509Certificate *c = sd.certificates; c != nullptr; c = c->next) {
    // The whole serial number, never a prefix of it: a certificate whose serial merely starts
    // with the signer's is someone else's.
    if (c->serialLength != signer.serialLength || std::memcmp(c->serial, signer.serial, signer.serialLength) != 0)
      continue;
    if (SameName(c->issuer, signer.issuer)) return c;
  }
  return nullptr;
}

INTN WalkCertificateChain(SignedData &signedData, bool timestamp, const X509Certificate *trustCertificate,
                          const TrustHash *trustHash, INTN &reason) {
  const bool anyCertificate = reason == kWalkAnyCertificate;
  reason = kWalkBadCertificate;
  if (trustCertificate != nullptr && trustHash != nullptr) return kCryptoFail;
  if (trustHash != nullptr && (trustHash->bytes == nullptr ||
                               (trustHash->length != kSha256DigestSize && trustHash->length != kSha384DigestSize &&
                                trustHash->length != kSha512DigestSize)))
    return kCryptoFail;
  if (timestamp && signedData.timestamp == nullptr) return kCryptoFail;
  SignedData &sd = timestamp ? *signedData.timestamp : signedData;

  for (X509Certificate *c = sd.certificates; c != nullptr; c = c->next) c->chainLink = nullptr;
  sd.topCertificate = nullptr;
  X509Certificate *s = FindSignerCertificate(sd);
  if (s == nullptr) {
    reason = kWalkSignerNotFound;
    return kCryptoFail;
  }
  s->chainLink = s;
  sd.signerCertificate = s;

  if (anyCertificate) {
    bool found = AnyCertificateMatches(sd, s, trustCertificate, trustHash);
    if (!found && !timestamp && sd.timestamp != nullptr)
      found = AnyCertificateMatches(*sd.timestamp, FindSignerCertificate(*sd.timestamp), trustCertificate, trustHash);
    reason = found ? kWalkOk : kWalkNoTrustMatch;
    return found ? kCryptoOk : kCryptoFail;
  }

  // One pass in stored order from the signer on: an issuer is looked for only after its subject.
  for (X509Certificate *c = s; c != nullptr; c = c->next) {
    bool accepted = false;
    if (c != s) {
      if (!SameName(c->subject, s->issuer)) continue;
      if (!IsValidIssuer(*c) || CheckCertificateSignature(*c, *s) != kCryptoOk) {
        reason = kWalkBadCertificate;
        return kCryptoFail;
      }
      sd.topCertificate = c;
      s->chainLink = c;
      c->chainLink = c;
      s = c;
      accepted = true;
    }
    switch (TestCertificate(*c, s, accepted, trustCertificate, trustHash)) {
      case Match::Trusted: reason = kWalkOk; return kCryptoOk;
      case Match::Refused: reason = kWalkBadCertificate; return kCryptoFail;
      case Match::None: break;
    }
  }
  if (trustCertificate != nullptr || trustHash != nullptr) {
    reason = kWalkNoTrustMatch;
    return kCryptoFail;
  }
  reason = kWalkOk;
  return kCryptoOk;
}

INTN GetChainCertificates(SignedData &signedData, X509Certificate *&signer, X509Certificate *&top) {
  if (signedData.topCertificate == nullptr) {
    INTN reason = kWalkOk;
    if (WalkCertificateChain(signedData, false, nullptr, nullptr, reason) != kCryptoOk) return kCryptoFail;
  }
  if (signedData.signerCertificate == nullptr) return kCryptoFail;
  signer = signedData.signerCertificate;
  top = signedData.topCertificate;
  return kCryptoOk;
}

INTN BuildCertificateList(SignedData &signedData, CertificateListKind kind, CryptoAllocatePool allocatePool,
                          UINT8 *&list, UINTN &size) {
  if (allocatePool == nullptr) return kCryptoFail;
  INTN reason = kWalkOk;
  if (WalkCertificateChain(signedData, false, nullptr, nullptr, reason) != kCryptoOk) return kCryptoFail;
  const bool wantChain = kind == CertificateListKind::Chain;
  UINTN count = 0;
  for (const X509Certificate *c = signedData.certificates; c != nullptr; c = c->next)
    if ((c->chainLink != nullptr) == wantChain) ++count;
  // The count is one octet.
  if (count == 0 || count > 0xFF) return kCryptoFail;

  constexpr UINTN kEntrySize = sizeof(UINT32) + sizeof(UINT64);
  const UINTN bytes = 1 + kEntrySize * count;
  void *buffer = nullptr;
  if (EFI_ERROR(allocatePool(EfiRuntimeServicesData, bytes, &buffer)) || buffer == nullptr) return kCryptoFail;
  auto *out = static_cast<UINT8 *>(buffer);
  out[0] = UINT8(count);
  UINT8 *entry = out + 1;
  for (const X509Certificate *c = signedData.certificates; c != nullptr; c = c->next) {
    if ((c->chainLink != nullptr) != wantChain) continue;
    const UINT32 length = c->derLength;
    const UINT64 address = reinterpret_cast<UINT64>(c->der);
    std::memcpy(entry, &length, sizeof length);
    std::memcpy(entry + sizeof length, &address, sizeof address);
    entry += kEntrySize;
  }
  list = out;
  size = bytes;
  return kCryptoOk;
}

}  // namespace crypto
