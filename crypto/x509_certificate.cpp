// X.509 certificate parsing: one pass over the DER, nothing copied but the name texts.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/x509.h"

namespace crypto {
namespace {

// Turns one DER certificate into a heap record whose pointers reach back into the caller's bytes,
// and later reads the RSA key out of such a record. ParseX509Certificate zeroes the record and
// hands the to-be-signed part to ReadTbsCertificate, which takes the fields in their fixed order
// and leaves times, names and extensions to helpers. A false from a helper ends the parse and the
// half-built record is freed, so a caller gets a complete record or null. The key bytes are stored
// undecoded; their inner structure is checked only when GetRsaModulus or GetRsaPublicKey is asked
// for it.
constexpr UINT32 kOidKeyUsage[] = {2, 5, 29, 15};
constexpr UINT32 kOidBasicConstraints[] = {2, 5, 29, 19};

// Checks only the class, because a context element numbered 23 or 24 would look like a time by its
// tag alone. ParseX509Time picks the form from the tag and refuses other tags.
bool ReadTime(DerCursor &cursor, UINT32 &seconds) {
  DerElement time;
  if (!cursor.Next(time) || time.cls != kDerUniversal) return false;
  return ParseX509Time(time.content, time.length, time.tag, seconds) == kCryptoOk;
}

// A non-negative INTEGER that fits 32 bits.
bool ReadSmallInteger(const DerElement &element, UINT32 &value) {
  if (element.length == 0 || (element.content[0] & 0x80) != 0) return false;
  UINT32 start = 0;
  while (start + 1 < element.length && element.content[start] == 0) ++start;
  // Leading zeros are gone by now, so 00 FF FF FF FF leaves four octets and reads as 0xFFFFFFFF,
  // while 01 00 00 00 00 leaves five and is refused before the shifts could drop its top octet.
  if (element.length - start > 4) return false;
  value = 0;
  for (UINT32 i = start; i < element.length; ++i) value = (value << 8) | element.content[i];
  return true;
}

bool ReadBasicConstraints(const DerElement &octets, X509Certificate &cert) {
  DerCursor inOctets(octets);
  DerElement sequence, item;
  if (!inOctets.NextUniversal(sequence, kDerSequence)) return false;
  // Set even for an empty SEQUENCE, which then means "present, not a CA". IsValidIssuer tells that
  // apart from an absent extension.
  cert.extensionFlags |= kExtBasicConstraints;
  cert.cA = FALSE;
  DerCursor inSequence(sequence);
  if (inSequence.Peek(item) && item.cls == kDerUniversal && item.tag == kDerBoolean) {
    inSequence.Next(item);
    cert.cA = item.content[0] != 0 ? TRUE : FALSE;
  }
  if (inSequence.Peek(item) && item.cls == kDerUniversal && item.tag == kDerInteger) {
    inSequence.Next(item);
    if (!ReadSmallInteger(item, cert.pathLengthConstraint)) return false;
    // Marks pathLengthConstraint as meaningful. Without the flag a stored 0 could not be told from
    // no limit at all.
    cert.extensionFlags |= kExtPathLength;
  }
  // Nothing else belongs in it; what is left (an element the reader refuses, such as a
  // constructed cA) makes it malformed.
  return inSequence.AtEnd();
}

bool ReadKeyUsage(const DerElement &octets, X509Certificate &cert) {
  DerCursor inOctets(octets);
  DerElement bits;
  // The first octet counts unused bits, so it has to be there. A string of that octet alone is
  // accepted and gives keyUsage 0 with the flag set, which grants no usage.
  if (!inOctets.NextUniversal(bits, kDerBitString) || bits.length == 0) return false;
  cert.keyUsage = BitStringToFlags(bits.content, bits.length);
  cert.extensionFlags |= kExtKeyUsage;
  return true;
}

bool ReadExtensions(const DerElement &wrapper, X509Certificate &cert) {
  DerCursor inWrapper(wrapper);
  DerElement list;
  if (!inWrapper.NextUniversal(list, kDerSequence)) return false;
  DerCursor extensions(list);
  while (!extensions.AtEnd()) {
    DerElement extension, oidElement, item;
    if (!extensions.NextUniversal(extension, kDerSequence)) return false;
    DerCursor inExtension(extension);
    if (!inExtension.NextUniversal(oidElement, kDerOid) || !inExtension.Next(item)) return false;
    // The optional BOOLEAN before the value is stepped over, so that item holds the OCTET STRING
    // in both layouts.
    if (item.cls == kDerUniversal && item.tag == kDerBoolean && !inExtension.Next(item)) return false;
    if (item.cls != kDerUniversal || item.tag != kDerOctetString) return false;
    // An identifier that does not decode can be none of the two we read; it is skipped like any
    // other extension we do not know.
    Oid oid;
    if (DecodeOid(oidElement, oid, nullptr) != kCryptoOk) continue;
    if (OidEquals(oid, kOidKeyUsage)) {
      if (!ReadKeyUsage(item, cert)) return false;
    } else if (OidEquals(oid, kOidBasicConstraints)) {
      if (!ReadBasicConstraints(item, cert)) return false;
    }
  }
  return true;
}

bool ReadTbsCertificate(const DerElement &tbs, X509Certificate &cert) {
  DerCursor in(tbs);
  DerElement e;

  // The version element is optional, and its absence means v1. Peek leaves the cursor in place, so
  // the serial number is still next when there is no context tag 0.
  cert.version = 0;
  if (in.Peek(e) && e.cls == kDerContext && e.tag == 0) {
    in.Next(e);
    DerCursor inVersion(e);
    DerElement version;
    if (!inVersion.NextUniversal(version, kDerInteger) || version.length != 1 || version.content[0] > 2) return false;
    cert.version = version.content[0];
  }

  if (!in.NextUniversal(e, kDerInteger) || e.length == 0) return false;
  // Drops all leading zeros, the last octet included, so a serial of 0 is stored with serialLength
  // 0.
  UINT32 skip = 0;
  while (skip < e.length && e.content[skip] == 0) ++skip;
  // Keeps the copy inside the fixed array. The limit applies after the zeros are dropped: 21
  // octets starting with 00 fit as 20, 21 significant ones are refused.
  if (e.length - skip > kMaxSerialLength) return false;
  cert.serialLength = e.length - skip;
  std::memcpy(cert.serial, e.content + skip, cert.serialLength);

  if (!in.NextUniversal(e, kDerSequence) || ParseAlgorithmIdentifier(e, cert.tbsSignatureAlgorithm) != kCryptoOk)
    return false;
  if (!in.NextUniversal(e, kDerSequence) || ParseX509Name(e, cert.issuer) != kCryptoOk) return false;
  if (!in.NextUniversal(e, kDerSequence)) return false;
  {
    DerCursor validity(e);
    if (!ReadTime(validity, cert.notBefore) || !ReadTime(validity, cert.notAfter)) return false;
  }
  if (!in.NextUniversal(e, kDerSequence) || ParseX509Name(e, cert.subject) != kCryptoOk) return false;
  if (!in.NextUniversal(e, kDerSequence)) return false;
  {
    DerCursor keyInfo(e);
    DerElement algorithm, key;
    if (!keyInfo.NextUniversal(algorithm, kDerSequence) ||
        ParseAlgorithmIdentifier(algorithm, cert.publicKeyAlgorithm) != kCryptoOk)
      return false;
    if (!keyInfo.NextUniversal(key, kDerBitString) || key.length == 0) return false;
    // Steps over the unused-bits octet; the length test above keeps the subtraction from wrapping.
    // A string of just that octet leaves an empty key, which the RSA readers have to cope with.
    cert.publicKey = key.content + 1;
    cert.publicKeyLength = key.length - 1;
  }
  // A v1 certificate has no optional fields after the key, so nothing further is read and
  // extensionFlags stays 0.
  if (cert.version == 0) return true;

  while (!in.AtEnd()) {
    if (!in.Next(e) || e.cls != kDerContext) return false;
    if (e.tag == 1 || e.tag == 2) continue;  // unique identifiers
    if (e.tag != 3) return true;
    // Extensions count only in v3, stored as version 2; in a v2 certificate they make the parse
    // fail.
    if (cert.version != 2 || !ReadExtensions(e, cert)) return false;
  }
  return true;
}

}  // namespace

INTN ParseAlgorithmIdentifier(const DerElement &element, Oid &oid) {
  if (element.cls != kDerUniversal || element.tag != kDerSequence) return kCryptoFail;
  DerCursor in(element);
  DerElement oidElement;
  if (!in.NextUniversal(oidElement, kDerOid)) return kCryptoFail;
  return DecodeOid(oidElement, oid, nullptr);
}

// Named bits count from the top of each octet, so bit n is found by shifting 0x80 right. Content
// 01 06 has 0x06 as its first data octet, which sets bits 5 and 6 and gives 0x60,
// kKeyUsageKeyCertSign with kKeyUsageCrlSign. At most four data octets are used, as the result has
// 32 bits; null or shorter than two octets gives 0.
UINT32 BitStringToFlags(const UINT8 *content, UINTN length) {
  if (content == nullptr || length < 2) return 0;
  UINT32 flags = 0;
  const UINTN octets = length - 1 < 4 ? length - 1 : 4;
  for (UINTN i = 0; i < octets; ++i) {
    const UINT8 octet = content[1 + i];
    for (UINT32 bit = 0; bit < 8; ++bit)
      if (octet & (0x80u >> bit)) flags |= 1u << (8 * i + bit);
  }
  return flags;
}

X509Certificate *ParseX509Certificate(const UINT8 *bytes, UINTN length) {
  if (bytes == nullptr) return nullptr;
  DerElement outer;
  if (ReadDerElement(bytes, length, outer) != kCryptoOk || outer.cls != kDerUniversal || outer.tag != kDerSequence)
    return nullptr;
  const UINTN total = DerTotalLength(bytes, outer);
  // The record keeps 32-bit lengths, so this comes before the narrowing below. The total comes
  // from the outer header, so bytes after the certificate are not counted in derLength.
  if (total > 0xFFFFFFFFull) return nullptr;

  auto *cert = static_cast<X509Certificate *>(CryptoHeapAlloc(sizeof(X509Certificate)));
  if (cert == nullptr) return nullptr;
  // An early failure hands this record to FreeX509Certificate, which walks both names. Zeroed
  // counts make it find no texts in a name that was not reached.
  std::memset(cert, 0, sizeof(*cert));
  cert->der = bytes;
  cert->derLength = UINT32(total);

  DerCursor in(outer);
  DerElement tbs, algorithm, signature;
  // Taken before the cursor moves on, because the signature covers the element's header as well as
  // its content. CheckCertificateSignature hashes exactly this range.
  const UINT8 *tbsStart = in.Position();
  bool ok = in.NextUniversal(tbs, kDerSequence);
  if (ok) {
    cert->tbs = tbsStart;
    cert->tbsLength = UINT32(DerTotalLength(tbsStart, tbs));
    ok = ReadTbsCertificate(tbs, *cert);
  }
  ok = ok && in.NextUniversal(algorithm, kDerSequence) &&
       ParseAlgorithmIdentifier(algorithm, cert->signatureAlgorithm) == kCryptoOk;
  // A signature is a whole number of octets, so the unused-bits octet must be 0.
  ok = ok && in.NextUniversal(signature, kDerBitString) && signature.length != 0 && signature.content[0] == 0;
  if (!ok) {
    FreeX509Certificate(cert);
    return nullptr;
  }
  cert->signature = signature.content + 1;
  cert->signatureLength = signature.length - 1;
  return cert;
}

// Accepts null. The DER is not freed, as the record only points into it, and next and chainLink
// are not followed: take the record off its list first, and free a list one by one.
void FreeX509Certificate(X509Certificate *certificate) {
  if (certificate == nullptr) return;
  FreeX509Name(certificate->issuer);
  FreeX509Name(certificate->subject);
  CryptoHeapFree(certificate);
}

INTN GetRsaModulus(const X509Certificate &certificate, const UINT8 *&modulus, UINTN &length) {
  if (certificate.publicKey == nullptr) return kCryptoFail;
  DerElement key, n;
  if (ReadDerElement(certificate.publicKey, certificate.publicKeyLength, key) != kCryptoOk ||
      key.cls != kDerUniversal || key.tag != kDerSequence)
    return kCryptoFail;
  DerCursor in(key);
  if (!in.NextUniversal(n, kDerInteger) || n.length == 0) return kCryptoFail;
  const UINT8 *start = n.content;
  UINTN size = n.length;
  // A 2048-bit modulus with its top bit set is encoded in 257 octets, 00 first, and comes out as
  // 256. The outputs are written only on success.
  if (start[0] == 0) {
    // Moduli have an even number of octets; the one extra octet can only be the sign octet.
    if (size % 2 == 0) return kCryptoFail;
    ++start;
    --size;
  }
  modulus = start;
  length = size;
  return kCryptoOk;
}

// Takes the modulus from GetRsaModulus, so both functions apply the same sign-octet rule, then
// reads the key again to step past n to e. The first call has already checked that the outer
// element is a SEQUENCE.
INTN GetRsaPublicKey(const X509Certificate &certificate, RsaPublicKeyBytes &key) {
  const UINT8 *modulus = nullptr;
  UINTN modulusLength = 0;
  if (GetRsaModulus(certificate, modulus, modulusLength) != kCryptoOk) return kCryptoFail;
  DerElement sequence, n, e;
  if (ReadDerElement(certificate.publicKey, certificate.publicKeyLength, sequence) != kCryptoOk) return kCryptoFail;
  DerCursor in(sequence);
  if (!in.NextUniversal(n, kDerInteger) || !in.NextUniversal(e, kDerInteger) || !in.AtEnd() || e.length == 0)
    return kCryptoFail;
  // Keeps the last octet even when it is zero, so the exponent is never empty. An encoding of 00
  // 01 00 01 becomes 01 00 01.
  UINT32 skip = 0;
  while (skip + 1 < e.length && e.content[skip] == 0) ++skip;
  key.modulus = {modulus, modulusLength};
  key.exponent = {e.content + skip, e.length - skip};
  return kCryptoOk;
}

// Expects the exponent as GetRsaPublicKey gives it; with a leading zero octet the sizes differ and
// the answer is false.
bool IsStandardExponent(std::span<const UINT8> exponent) {
  static constexpr UINT8 k65537[] = {0x01, 0x00, 0x01};
  return exponent.size() == sizeof(k65537) && std::memcmp(exponent.data(), k65537, sizeof(k65537)) == 0;
}

bool IsRsa2048Key(const X509Certificate &certificate, std::span<const UINT8> modulus) {
  RsaPublicKeyBytes key;
  // The sizes are compared before memcmp so that it stays inside both spans.
  return !modulus.empty() && GetRsaPublicKey(certificate, key) == kCryptoOk && IsStandardExponent(key.exponent) &&
         key.modulus.size() == modulus.size() && std::memcmp(key.modulus.data(), modulus.data(), modulus.size()) == 0;
}

}  // namespace crypto
