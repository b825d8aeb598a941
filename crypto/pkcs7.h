// PKCS#7 SignedData as Authenticode image signatures, RFC 3161 timestamp tokens and time-based
// authenticated variables carry it: parsing, the signer and its chain inside the signature, the
// trust check against an anchor certificate or a certificate hash, the signer's signature and the
// timestamp. Every record lives in the crypto heap and points into the caller's input, which must
// outlive it; one heap reset drops them all.
#pragma once

#include <span>

#include "crypto/crypto_heap.h"
#include "crypto/x509.h"

namespace crypto {

inline constexpr UINT32 kMaxSignerSerialLength = 24;

// Digest indexes, as the signature service reports them.
inline constexpr UINT8 kDigestSha1 = 0;
inline constexpr UINT8 kDigestSha256 = 1;
inline constexpr UINT8 kDigestSha384 = 2;
inline constexpr UINT8 kDigestSha512 = 3;
inline constexpr UINT8 kDigestMd5 = 4;

struct TstInfo {
  UINT32 version;
  Oid hashAlgorithm;  // of the message imprint
  const UINT8 *hashedMessage;
  UINT32 hashedMessageLength;
  UINT8 serial[kMaxSignerSerialLength];
  UINT32 serialLength;  // leading zero octets dropped
  UINT32 genTime;       // seconds since 1970
  X509Name tsaName;
};

struct SignerInfo {
  UINT32 version;
  X509Name issuer;
  UINT8 serial[kMaxSignerSerialLength];
  UINT32 serialLength;  // leading zero octets dropped
  Oid digestAlgorithm;
  // A heap copy of the authenticated attributes' DER with the first octet made 0x31 (SET OF), the
  // form the signature covers; null when the signer has none.
  UINT8 *authenticatedAttributes;
  UINT32 authenticatedAttributesLength;
  Oid contentType;  // count 0 when the attribute is absent
  const UINT8 *messageDigest;
  UINT32 messageDigestLength;
  UINT32 signingTime;
  const UINT8 *signingCertificateHash;
  UINT32 signingCertificateHashLength;
  Oid signatureAlgorithm;
  Oid pssHashAlgorithm;  // count 0 unless RSASSA-PSS
  UINT32 saltLength;     // 0 when absent
  UINT8 *encryptedDigest;  // heap copy
  UINT32 encryptedDigestLength;
};

struct SignedData {
  const UINT8 *input;  // the whole input as given
  UINTN inputLength;
  UINT32 version;
  Oid contentType;
  Oid digestAlgorithm;  // the first of digestAlgorithms
  // Embedded content: the SpcIndirectDataContent's content for Authenticode, the TSTInfo of a
  // timestamp token, the SEQUENCE content of other types; null for data (always detached here).
  const UINT8 *content;
  UINT32 contentLength;
  const UINT8 *imageDigest;  // Authenticode only: the image digest the signer vouches for
  UINT32 imageDigestLength;
  X509Certificate *certificates;  // in stored order, linked by next
  SignerInfo *signer;             // the first SignerInfo, the only one read
  SignedData *timestamp;          // the RFC 3161 countersignature's token; null when there is none
  TstInfo *tstInfo;               // set on a timestamp token
  X509Certificate *signerCertificate;
  X509Certificate *topCertificate;  // the last issuer the chain walk accepted
};

// Parses SignedData with or without its ContentInfo envelope. The countersignature's timestamp
// token is parsed one level deep only: a token's own unauthenticated attributes are never read.
// Null on any malformation or when the heap cannot hold the records.
SignedData *ParsePkcs7SignedData(const UINT8 *bytes, UINTN length);

// The first certificate, in stored order, whose issuer is the SignerInfo's and whose serial number
// is exactly the SignerInfo's.
X509Certificate *FindSignerCertificate(const SignedData &signedData);

// Reasons of the chain walk. A reason of kWalkAnyCertificate on entry selects any-certificate mode.
inline constexpr INTN kWalkOk = 0;
inline constexpr INTN kWalkBadCertificate = 1;
inline constexpr INTN kWalkSignerNotFound = 5;
inline constexpr INTN kWalkNoTrustMatch = 6;
inline constexpr INTN kWalkAnyCertificate = -1;

// The hash of a certificate's to-be-signed part: 32, 48 or 64 bytes (SHA-256, SHA-384, SHA-512).
struct TrustHash {
  const UINT8 *bytes;
  UINTN length;
};

// The trust check. Chain mode links the signer and the issuers found for it after it in stored
// order, records the signer and the top chain certificate, and succeeds on the first certificate
// that matches the trust certificate or hash (or, given neither, once the chain is walked).
// Any-certificate mode tests every certificate of the signature and then of its timestamp token,
// and only a real match ends it. With `timestamp` the walk runs over the timestamp token.
INTN WalkCertificateChain(SignedData &signedData, bool timestamp, const X509Certificate *trustCertificate,
                          const TrustHash *trustHash, INTN &reason);

// Verifies the signer's signature over the content. `content` is what the caller vouches for:
// the image digest or the embedded content itself, or for detached content its digest. Only a
// timestamp token, whose content is bound to the outer signature by its message imprint, is
// verified without one.
INTN VerifySignerInfo(SignedData &signedData, const UINT8 *content, UINTN length);

// The timestamp token's imprint must be the digest of the outer signature and its signer's
// signature must verify; genTime receives the time it vouches for.
INTN CheckTimestamp(SignedData &signedData, UINT32 &genTime);

// The signer and the top chain certificate (null when the signer's issuer is not in the
// signature), walking the chain first when that has not been done yet.
INTN GetChainCertificates(SignedData &signedData, X509Certificate *&signer, X509Certificate *&top);

enum class CertificateListKind : UINT8 { Chain, Others };

// A pool buffer the caller frees: a count octet, then per certificate 12 packed bytes {UINT32 DER
// length; UINT64 address of the DER inside the input}, in stored order. Chain takes the signer and
// its issuers, Others every other certificate. Fails when none qualifies or more than 255 do.
INTN BuildCertificateList(SignedData &signedData, CertificateListKind kind, CryptoAllocatePool allocatePool,
                          UINT8 *&list, UINTN &size);

// SHA-1 to SHA-512 give indexes 0 to 3 and their digest lengths. An OID in the MD family
// (1.2.840.113549.2) succeeds and writes nothing; anything else fails.
INTN GetDigestIndex(const Oid &oid, UINT8 &index, UINTN &length);

// The digest of the chunks with the algorithm of the index (4 is MD5, over the first chunk only).
// digestLength must be the algorithm's digest length.
INTN DigestByIndex(UINT8 index, UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest,
                   UINTN digestLength);
INTN DigestLengthOfIndex(UINT8 index, UINTN &length);

}  // namespace crypto
