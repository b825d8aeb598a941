// PKCS#7 SignedData, SignerInfo and TSTInfo parsing: one pass over the DER, every element read
// through a bounded cursor. Only the name texts, the authenticated attributes and the signature
// value are copied into the heap.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/pkcs7.h"
#include "crypto/pkcs7_internal.h"

namespace crypto {
namespace {

using namespace pkcs7;

// Turns a DER buffer into a SignedData record with the content, the certificate list, the first
// signer and, if readable, its timestamp token. ParseSignedData walks the fields in their encoded
// order and fills the record as it goes; a helper fails at the first element that does not fit,
// and only a failed timestamp is tolerated. The version has to be read before the content, because
// ReadEncapsulatedContent checks it. A token is itself a SignedData, so ReadTimestamp calls back
// into ParseSignedData. Content and digest pointers refer to the input buffer, which must outlive
// the record.
template <typename T>
T *NewRecord() {
  auto *record = static_cast<T *>(CryptoHeapAlloc(sizeof(T)));
  // Later code relies on the clearing: a null authenticatedAttributes, content or tstInfo means
  // that the part was not there.
  if (record != nullptr) std::memset(record, 0, sizeof(T));
  return record;
}

// A non-negative INTEGER that fits 32 bits.
bool ReadSmallInteger(const DerElement &element, UINT32 &value) {
  if (element.cls != kDerUniversal || element.tag != kDerInteger || element.length == 0 ||
      (element.content[0] & 0x80) != 0)
    return false;
  UINT32 start = 0;
  while (start + 1 < element.length && element.content[start] == 0) ++start;
  // Leading zeros do not count: 00 80 00 00 00 has five octets, start becomes 1, and the other
  // four give 0x80000000. The loop above keeps the last octet, so a lone 00 reads as 0.
  if (element.length - start > 4) return false;
  value = 0;
  for (UINT32 i = start; i < element.length; ++i) value = (value << 8) | element.content[i];
  return true;
}

// An INTEGER of exactly one octet with the given value.
bool IsOneOctetInteger(const DerElement &element, UINT8 value) {
  return element.cls == kDerUniversal && element.tag == kDerInteger && element.length == 1 &&
         element.content[0] == value;
}

// A serial number with its leading zero octets dropped; more than 24 significant octets fail.
bool ReadSerial(const DerElement &element, UINT8 (&serial)[kMaxSignerSerialLength], UINT32 &serialLength) {
  if (element.cls != kDerUniversal || element.tag != kDerInteger || element.length == 0) return false;
  // Unlike ReadSmallInteger, this may skip every octet, so a serial of 0 is stored with
  // serialLength 0. The octets 00 8F 12 are stored as 8F 12 with length 2.
  UINT32 skip = 0;
  while (skip < element.length && element.content[skip] == 0) ++skip;
  if (element.length - skip > kMaxSignerSerialLength) return false;
  serialLength = element.length - skip;
  std::memcpy(serial, element.content + skip, serialLength);
  return true;
}

// An AlgorithmIdentifier of a SHA digest whose parameters, when present, are one NULL.
bool ReadShaAlgorithm(const DerElement &element, Oid &oid) {
  if (element.cls != kDerUniversal || element.tag != kDerSequence) return false;
  DerCursor in(element);
  DerElement oidElement, parameters;
  if (!in.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, oid, nullptr) != kCryptoOk) return false;
  if (!IsShaDigest(oid)) return false;
  if (in.AtEnd()) return true;
  return in.NextUniversal(parameters, kDerNull) && parameters.length == 0 && in.AtEnd();
}

// The first value of an attribute's SET.
bool FirstValue(const DerElement &values, DerElement &value) {
  if (values.cls != kDerUniversal || values.tag != kDerSet) return false;
  DerCursor in(values);
  return in.Next(value);
}

// SigningCertificate: the first ESSCertID's hash, and its issuerSerial, which names the signer.
bool ReadSigningCertificate(const DerElement &value, SignerInfo &signer) {
  DerElement certs, essCertId, hash, issuerSerial, generalNames, directoryName, name, serial;
  if (value.cls != kDerUniversal || value.tag != kDerSequence) return false;
  DerCursor inValue(value);
  if (!inValue.NextUniversal(certs, kDerSequence)) return false;
  DerCursor inCerts(certs);
  if (!inCerts.NextUniversal(essCertId, kDerSequence)) return false;
  DerCursor inId(essCertId);
  if (!inId.NextUniversal(hash, kDerOctetString)) return false;
  signer.signingCertificateHash = hash.content;
  signer.signingCertificateHashLength = hash.length;
  // issuerSerial is optional; without it the signer keeps the name and serial read by
  // ParseSignerInfo.
  if (inId.AtEnd()) return true;
  if (!inId.NextUniversal(issuerSerial, kDerSequence)) return false;
  DerCursor inIssuerSerial(issuerSerial);
  if (!inIssuerSerial.NextUniversal(generalNames, kDerSequence)) return false;
  DerCursor inNames(generalNames);
  // Context tag 4 is the directoryName choice of a GeneralName. It wraps the Name SEQUENCE, hence
  // one more cursor.
  if (!inNames.Next(directoryName, kDerContext, 4)) return false;
  DerCursor inDirectory(directoryName);
  if (!inDirectory.NextUniversal(name, kDerSequence) || !inIssuerSerial.NextUniversal(serial, kDerInteger))
    return false;
  // Both values go into locals first, so a bad one leaves signer.issuer and signer.serial as they
  // were. The serial is read before the name so that no early return follows once issuer holds
  // heap texts.
  X509Name issuer;
  UINT8 serialBytes[kMaxSignerSerialLength];
  UINT32 serialLength = 0;
  if (!ReadSerial(serial, serialBytes, serialLength)) return false;
  if (ParseX509Name(name, issuer) != kCryptoOk) return false;
  // The old issuer owns heap texts and is released before it is overwritten. Ownership of the new
  // texts passes to signer, so the local must not be freed too.
  FreeX509Name(signer.issuer);
  signer.issuer = issuer;
  std::memcpy(signer.serial, serialBytes, serialLength);
  signer.serialLength = serialLength;
  return true;
}

// Copies the whole attribute element for the signature check, then collects the known attributes
// from the original input and skips the others. start must point at the tag octet of attributes.
// Without a messageDigest, as in an empty list, the result is false, because VerifySignerInfo ties
// the content to the attributes through that value.
bool ReadAuthenticatedAttributes(const UINT8 *start, const DerElement &attributes, SignerInfo &signer) {
  const UINTN total = DerTotalLength(start, attributes);
  signer.authenticatedAttributes = static_cast<UINT8 *>(CryptoHeapAlloc(total));
  if (signer.authenticatedAttributes == nullptr) return false;
  // The header is copied too, since the signed hash covers tag and length. The new tag also takes
  // one octet, so the length octets behind it stay right.
  std::memcpy(signer.authenticatedAttributes, start, total);
  signer.authenticatedAttributes[0] = 0x31;  // the signature covers them as a SET OF
  signer.authenticatedAttributesLength = UINT32(total);

  bool haveDigest = false;
  DerCursor in(attributes);
  while (!in.AtEnd()) {
    DerElement attribute, oidElement, values, value;
    Oid oid;
    if (!in.NextUniversal(attribute, kDerSequence)) return false;
    DerCursor inAttribute(attribute);
    if (!inAttribute.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, oid, nullptr) != kCryptoOk ||
        !inAttribute.Next(values))
      return false;
    if (OidEquals(oid, kOidContentType)) {
      if (!FirstValue(values, value) || DecodeOid(value, signer.contentType, nullptr) != kCryptoOk) return false;
    } else if (OidEquals(oid, kOidMessageDigest)) {
      if (!FirstValue(values, value) || value.cls != kDerUniversal || value.tag != kDerOctetString) return false;
      // The first messageDigest wins; a repeated one must still be an OCTET STRING, but its value
      // is dropped.
      if (!haveDigest) {
        signer.messageDigest = value.content;
        signer.messageDigestLength = value.length;
        haveDigest = true;
      }
    } else if (OidEquals(oid, kOidSigningTime)) {
      if (!FirstValue(values, value) || value.cls != kDerUniversal ||
          ParseX509Time(value.content, value.length, value.tag, signer.signingTime) != kCryptoOk)
        return false;
    } else if (OidEquals(oid, kOidSigningCertificate)) {
      if (!FirstValue(values, value) || !ReadSigningCertificate(value, signer)) return false;
    }
  }
  return haveDigest;
}

// digestEncryptionAlgorithm: the OID, then nothing, a NULL, or RSASSA-PSS parameters.
bool ReadSignatureAlgorithm(const DerElement &element, SignerInfo &signer) {
  if (element.cls != kDerUniversal || element.tag != kDerSequence) return false;
  DerCursor in(element);
  DerElement oidElement, parameters;
  if (!in.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, signer.signatureAlgorithm, nullptr) != kCryptoOk)
    return false;
  if (in.AtEnd()) return true;
  if (!in.Next(parameters) || parameters.cls != kDerUniversal) return false;
  if (parameters.tag == kDerNull) return parameters.length == 0;
  if (parameters.tag != kDerSequence) return false;
  DerCursor inParameters(parameters);
  DerElement hashWrapper, hashAlgorithm, maskGen, saltWrapper, salt;
  if (!inParameters.Next(hashWrapper, kDerContext, 0)) return false;
  DerCursor inHash(hashWrapper);
  if (!inHash.NextUniversal(hashAlgorithm, kDerSequence) ||
      ParseAlgorithmIdentifier(hashAlgorithm, signer.pssHashAlgorithm) != kCryptoOk)
    return false;
  if (inParameters.AtEnd()) return true;
  if (!inParameters.Next(maskGen, kDerContext, 1) || !inParameters.Next(saltWrapper, kDerContext, 2)) return false;
  DerCursor inSalt(saltWrapper);
  // One octet with its top bit clear limits the salt to 0 through 127; 0x20 means 32 octets.
  // VerifyPssSigner later holds it against the digest length.
  if (!inSalt.NextUniversal(salt, kDerInteger) || salt.length != 1 || (salt.content[0] & 0x80) != 0) return false;
  signer.saltLength = salt.content[0];
  return true;
}

// `in` runs over the SignerInfo's content and is left after encryptedDigest.
SignerInfo *ParseSignerInfo(DerCursor &in) {
  SignerInfo *signer = NewRecord<SignerInfo>();
  if (signer == nullptr) return nullptr;
  DerElement e, issuerAndSerial, name, serial;

  if (!in.Next(e) || !IsOneOctetInteger(e, 1)) return nullptr;
  signer->version = 1;
  if (!in.NextUniversal(issuerAndSerial, kDerSequence)) return nullptr;
  DerCursor inIssuer(issuerAndSerial);
  // This has to come before the attributes, where a SigningCertificate may replace the issuer and
  // serial.
  if (!inIssuer.NextUniversal(name, kDerSequence) || ParseX509Name(name, signer->issuer) != kCryptoOk) return nullptr;
  if (!inIssuer.NextUniversal(serial, kDerInteger) || !ReadSerial(serial, signer->serial, signer->serialLength))
    return nullptr;
  // The digest is not limited to SHA here; GetDigestIndex decides later which ones the verifier
  // takes.
  if (!in.NextUniversal(e, kDerSequence) || ParseAlgorithmIdentifier(e, signer->digestAlgorithm) != kCryptoOk)
    return nullptr;

  // Taken before the element is consumed, so it points at the [0] tag that
  // ReadAuthenticatedAttributes needs. Peek does not move the cursor: when the attributes are
  // absent, the same element is read below as the signature algorithm and authenticatedAttributes
  // stays null.
  const UINT8 *attributesStart = in.Position();
  if (in.Peek(e) && e.cls == kDerContext && e.tag == 0) {
    in.Next(e);
    if (!ReadAuthenticatedAttributes(attributesStart, e, *signer)) return nullptr;
  }
  if (!in.Next(e) || !ReadSignatureAlgorithm(e, *signer)) return nullptr;
  if (!in.NextUniversal(e, kDerOctetString)) return nullptr;
  signer->encryptedDigest = static_cast<UINT8 *>(CryptoHeapAlloc(e.length));
  if (signer->encryptedDigest == nullptr) return nullptr;
  std::memcpy(signer->encryptedDigest, e.content, e.length);
  signer->encryptedDigestLength = e.length;
  return signer;
}

// TSTInfo of RFC 3161, in the one shape this system accepts: our TSA policy, an accuracy and the
// TSA's directory name, and neither ordering nor nonce.
TstInfo *ParseTstInfo(const UINT8 *bytes, UINTN length) {
  DerElement outer, e, imprint, algorithm, hashed, serial, tsa, directoryName, name;
  if (ReadDerElement(bytes, length, outer) != kCryptoOk || outer.cls != kDerUniversal || outer.tag != kDerSequence)
    return nullptr;
  TstInfo *info = NewRecord<TstInfo>();
  if (info == nullptr) return nullptr;
  DerCursor in(outer);
  Oid policy;
  if (!in.Next(e) || !IsOneOctetInteger(e, 1)) return nullptr;
  info->version = 1;
  if (!in.NextUniversal(e, kDerOid) || DecodeOid(e, policy, nullptr) != kCryptoOk || !OidEquals(policy, kOidTstPolicy))
    return nullptr;
  if (!in.NextUniversal(imprint, kDerSequence)) return nullptr;
  DerCursor inImprint(imprint);
  if (!inImprint.Next(algorithm) || !ReadShaAlgorithm(algorithm, info->hashAlgorithm) ||
      !inImprint.NextUniversal(hashed, kDerOctetString))
    return nullptr;
  info->hashedMessage = hashed.content;
  info->hashedMessageLength = hashed.length;
  if (!in.NextUniversal(serial, kDerInteger) || !ReadSerial(serial, info->serial, info->serialLength)) return nullptr;
  if (!in.Next(e) || e.cls != kDerUniversal || ParseX509Time(e.content, e.length, e.tag, info->genTime) != kCryptoOk)
    return nullptr;
  if (!in.NextUniversal(e, kDerSequence)) return nullptr;  // accuracy
  if (!in.Next(tsa, kDerContext, 0)) return nullptr;       // an ordering BOOLEAN or a nonce stops here
  DerCursor inTsa(tsa);
  if (!inTsa.Next(directoryName, kDerContext, 4)) return nullptr;
  DerCursor inDirectory(directoryName);
  if (!inDirectory.NextUniversal(name, kDerSequence) || ParseX509Name(name, info->tsaName) != kCryptoOk)
    return nullptr;
  return info;
}

// Reads the content type and points sd.content at the octets that the message digest covers.
// sd.version must be filled already: data and SpcIndirectData demand 1, TSTInfo demands 3. Other
// types take the last path, which wants a SEQUENCE and does not look at the version.
bool ReadEncapsulatedContent(const DerElement &encapsulated, SignedData &sd) {
  DerCursor in(encapsulated);
  DerElement oidElement, wrapper, inner, item;
  if (!in.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, sd.contentType, nullptr) != kCryptoOk)
    return false;

  // sd.content stays null, and that sends VerifySignerInfo down the path where the caller supplies
  // the digest.
  if (OidEquals(sd.contentType, kOidData)) return sd.version == 1;

  if (OidEquals(sd.contentType, kOidSpcIndirectData)) {
    if (sd.version != 1 || !in.Next(wrapper) || wrapper.cls != kDerContext) return false;
    DerCursor inWrapper(wrapper);
    if (!inWrapper.NextUniversal(inner, kDerSequence)) return false;
    // Authenticode signs the SEQUENCE's content, without its own header.
    sd.content = inner.content;
    sd.contentLength = inner.length;
    DerCursor inIndirect(inner);
    DerElement digestInfo, algorithm, digest;
    Oid digestOid;
    if (!inIndirect.Next(item) || !inIndirect.NextUniversal(digestInfo, kDerSequence)) return false;
    DerCursor inDigestInfo(digestInfo);
    if (!inDigestInfo.Next(algorithm) || !ReadShaAlgorithm(algorithm, digestOid) ||
        !inDigestInfo.NextUniversal(digest, kDerOctetString))
      return false;
    sd.imageDigest = digest.content;
    sd.imageDigestLength = digest.length;
    return true;
  }

  if (OidEquals(sd.contentType, kOidTstInfo)) {
    // The floor applies to the wrapper's content, so it counts the header of the OCTET STRING
    // inside: 255 octets fail, 256 pass.
    if (sd.version != 3 || !in.Next(wrapper) || wrapper.cls != kDerContext || wrapper.length < kMinimumTimestampBytes)
      return false;
    DerCursor inWrapper(wrapper);
    if (!inWrapper.NextUniversal(inner, kDerOctetString)) return false;
    sd.content = inner.content;
    sd.contentLength = inner.length;
    // Parsed from the same octets that are hashed later, so the fields in tstInfo are the ones the
    // token's messageDigest covers.
    sd.tstInfo = ParseTstInfo(inner.content, inner.length);
    return sd.tstInfo != nullptr;
  }

  if (!in.Next(wrapper) || wrapper.cls != kDerContext) return false;
  DerCursor inWrapper(wrapper);
  if (!inWrapper.NextUniversal(inner, kDerSequence)) return false;
  sd.content = inner.content;
  sd.contentLength = inner.length;
  return true;
}

// Links the certificates through next in input order. tail is the slot to fill: first
// sd.certificates, then the next field of the certificate just added. An empty set fails.
bool ReadCertificates(const DerElement &set, SignedData &sd) {
  DerCursor in(set);
  X509Certificate **tail = &sd.certificates;
  if (in.AtEnd()) return false;
  while (!in.AtEnd()) {
    // Noted before the cursor moves, because the certificate parser is given the whole element and
    // e.content begins behind the header.
    const UINT8 *start = in.Position();
    DerElement e;
    if (!in.NextUniversal(e, kDerSequence)) return false;
    X509Certificate *cert = ParseX509Certificate(start, DerTotalLength(start, e));
    if (cert == nullptr) return false;
    *tail = cert;
    tail = &cert->next;
  }
  return true;
}

SignedData *ParseSignedData(const UINT8 *bytes, UINTN length, bool readTimestamp);

// The countersignature of Authenticode: an RFC 3161 token in the first unauthenticated attribute.
// Anything amiss only means there is no timestamp.
SignedData *ReadTimestamp(const DerElement &unauthenticated) {
  DerCursor in(unauthenticated);
  DerElement attribute, oidElement, values;
  Oid oid;
  if (!in.NextUniversal(attribute, kDerSequence) || attribute.length < kMinimumTimestampBytes) return nullptr;
  DerCursor inAttribute(attribute);
  if (!inAttribute.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, oid, nullptr) != kCryptoOk ||
      !OidEquals(oid, kOidRfc3161CounterSignature))
    return nullptr;
  if (!inAttribute.NextUniversal(values, kDerSet) || values.length < kMinimumTimestampBytes) return nullptr;
  // values.content begins at the first value of the SET, and ParseSignedData reads a single
  // element from there. Passing false keeps the recursion one level deep.
  return ParseSignedData(values.content, values.length, false);
}

// Accepts a ContentInfo around a SignedData as well as the bare SignedData SEQUENCE. readTimestamp
// is true for the outer message and false for a token found inside it.
SignedData *ParseSignedData(const UINT8 *bytes, UINTN length, bool readTimestamp) {
  if (bytes == nullptr) return nullptr;
  DerElement outer, e;
  if (ReadDerElement(bytes, length, outer) != kCryptoOk || outer.cls != kDerUniversal || outer.tag != kDerSequence)
    return nullptr;
  SignedData *sd = NewRecord<SignedData>();
  if (sd == nullptr) return nullptr;
  sd->input = bytes;
  sd->inputLength = length;

  DerCursor body(outer);
  Oid oid;
  // A bare SignedData begins with its INTEGER version, so a leading signedData OID marks the
  // ContentInfo form, and body is then moved to the inner SEQUENCE. Peek consumes nothing, so the
  // bare form still has its version next. Any other leading OID falls through and fails as a
  // version.
  if (body.Peek(e) && e.cls == kDerUniversal && e.tag == kDerOid && DecodeOid(e, oid, nullptr) == kCryptoOk &&
      OidEquals(oid, kOidSignedData)) {
    DerElement wrapper, signedData;
    body.Next(e);
    if (!body.Next(wrapper) || wrapper.cls != kDerContext) return nullptr;
    DerCursor inWrapper(wrapper);
    if (!inWrapper.NextUniversal(signedData, kDerSequence)) return nullptr;
    body = DerCursor(signedData);
  }

  if (!body.Next(e) || !ReadSmallInteger(e, sd->version)) return nullptr;
  if (!body.NextUniversal(e, kDerSet)) return nullptr;
  {
    DerCursor algorithms(e);
    DerElement first;
    if (!algorithms.Next(first) || !ReadShaAlgorithm(first, sd->digestAlgorithm)) return nullptr;
  }
  if (!body.NextUniversal(e, kDerSequence) || !ReadEncapsulatedContent(e, *sd)) return nullptr;
  if (!body.Next(e, kDerContext, 0) || !ReadCertificates(e, *sd)) return nullptr;
  // Revocation lists are not accepted: signerInfos must follow the certificates directly.
  if (!body.NextUniversal(e, kDerSet)) return nullptr;
  DerCursor signers(e);
  DerElement signerElement;
  if (!signers.NextUniversal(signerElement, kDerSequence)) return nullptr;
  DerCursor inSigner(signerElement);
  sd->signer = ParseSignerInfo(inSigner);
  if (sd->signer == nullptr) return nullptr;

  // A token's own unauthenticated attributes are never read, so parsing stops one level down.
  DerElement unauthenticated;
  // ParseSignerInfo has left inSigner just behind the signature value, where the optional [1]
  // attributes begin. A null timestamp does not fail the parse.
  if (readTimestamp && inSigner.Next(unauthenticated, kDerContext, 1)) sd->timestamp = ReadTimestamp(unauthenticated);
  return sd;
}

}  // namespace

SignedData *ParsePkcs7SignedData(const UINT8 *bytes, UINTN length) { return ParseSignedData(bytes, length, true); }

}  // namespace crypto
