// X.509 certificates: parsing (v1 to v3, with keyUsage and basicConstraints), names, times, the
// issuer rules, certificate-signature checks and chain validation. Records live in the crypto
// heap and point into the caller's DER, which must outlive them.
#pragma once

#include <span>

#include "crypto/der.h"

namespace crypto {

inline constexpr UINT32 kMaxNameAttributes = 20;

enum X509AttributeType : UINT32 {
  kX509AttrNone = 0,
  kX509AttrDc = 1,
  kX509AttrCn = 2,
  kX509AttrC = 3,
  kX509AttrL = 4,
  kX509AttrSt = 5,
  kX509AttrO = 6,
  kX509AttrOu = 7,
};

struct X509NameAttribute {
  UINT32 type;
  CHAR8 *text;  // NUL-terminated, zero bytes of the value removed
};

struct X509Name {
  X509NameAttribute attributes[kMaxNameAttributes];
  UINT32 count;
  CHAR8 *email;  // emailAddress, kept apart from the attributes; null when absent
};

inline constexpr UINT32 kExtBasicConstraints = 1u << 0;
inline constexpr UINT32 kExtPathLength = 1u << 1;
inline constexpr UINT32 kExtKeyUsage = 1u << 2;

inline constexpr UINT32 kKeyUsageDigitalSignature = 1u << 0;
inline constexpr UINT32 kKeyUsageKeyCertSign = 1u << 5;
inline constexpr UINT32 kKeyUsageCrlSign = 1u << 6;

inline constexpr UINT32 kMaxSerialLength = 20;

struct X509Certificate {
  const UINT8 *der;  // the whole certificate
  UINT32 derLength;
  const UINT8 *tbs;  // the whole TBSCertificate element, header included
  UINT32 tbsLength;
  UINT32 version;  // 0 v1, 1 v2, 2 v3
  UINT8 serial[kMaxSerialLength];
  UINT32 serialLength;  // leading zero octets dropped
  Oid tbsSignatureAlgorithm;
  X509Name issuer;
  X509Name subject;
  UINT32 notBefore;  // seconds since 1970
  UINT32 notAfter;
  Oid publicKeyAlgorithm;
  const UINT8 *publicKey;  // the BIT STRING content after its unused-bits octet
  UINT32 publicKeyLength;
  Oid signatureAlgorithm;
  const UINT8 *signature;  // the BIT STRING content after its unused-bits octet
  UINT32 signatureLength;
  UINT32 extensionFlags;
  BOOLEAN cA;
  UINT32 pathLengthConstraint;
  UINT32 keyUsage;
  X509Certificate *next;       // certificate lists
  X509Certificate *chainLink;  // chain walks of signed data
  BOOLEAN issuerTrusted;       // chain validation
};

// Reasons of ValidateX509Chain.
inline constexpr INTN kChainOk = 0;
inline constexpr INTN kChainBadCertificate = 1;
inline constexpr INTN kChainIssuerMismatch = 5;
inline constexpr INTN kChainNotTrusted = 6;

// A universal SEQUENCE {OID, optional parameters}; the OID is recorded, the parameters are not read.
INTN ParseAlgorithmIdentifier(const DerElement &element, Oid &oid);

// Parses a Name (a SEQUENCE of RDN SETs) into the record; texts come from the crypto heap.
INTN ParseX509Name(const DerElement &element, X509Name &out);
void FreeX509Name(X509Name &name);

// Parses one DER certificate from the start of bytes. Returns null on any malformation or when the
// heap cannot hold the record.
X509Certificate *ParseX509Certificate(const UINT8 *bytes, UINTN length);
// Gives a record and its texts back to the heap (a heap reset does the same for everything).
void FreeX509Certificate(X509Certificate *certificate);

// 0 when equal; otherwise the sign orders the names. An absent name is below a present one.
INTN CompareX509Names(const X509Name *a, const X509Name *b);

// "CN=..., O=...", then "/emailAddress=..." when the name has one; attributes that no longer fit
// are left out, and the text is always NUL-terminated. kCryptoFail for a null or empty buffer.
INTN X509NameToText(const X509Name *name, CHAR8 *buffer, UINTN size);

// UTCTime (tag 23) or GeneralizedTime (tag 24) content to seconds since 1970; a GeneralizedTime
// may carry a fraction of a second, which is dropped. Both must end in Z. A year before 1970
// gives 0; a time past the 32-bit range (after 2106-02-07 06:28:15) gives 0xFFFFFFFF rather than
// wrapping to an early date.
INTN ParseX509Time(const UINT8 *content, UINTN length, UINT32 tag, UINT32 &seconds);

// The keyUsage form of a BIT STRING's content: the n-th named bit becomes bit n.
UINT32 BitStringToFlags(const UINT8 *content, UINTN length);

// Whether the certificate may sign others.
bool IsValidIssuer(const X509Certificate &certificate);

// Verifies subject's signature with issuer's RSA key: PKCS#1 v1.5 over SHA-1, SHA-256, SHA-384 or
// SHA-512 of the to-be-signed part. MD5 signatures are refused.
INTN CheckCertificateSignature(const X509Certificate &issuer, const X509Certificate &subject);

// Walks chain (linked by next, leaf first) towards the trusted list (also linked by next).
INTN ValidateX509Chain(const X509Certificate *trusted, const X509Certificate *chain, INTN &reason);

// The RSA modulus inside the certificate's public key, without its sign octet; points into the DER.
INTN GetRsaModulus(const X509Certificate &certificate, const UINT8 *&modulus, UINTN &length);

// The whole RSA public key of a certificate: the modulus as GetRsaModulus gives it and the
// exponent without leading zero octets, both pointing into the DER. The key must be exactly the
// two INTEGERs RsaKeyFromDer reads.
struct RsaPublicKeyBytes {
  std::span<const UINT8> modulus;
  std::span<const UINT8> exponent;
};
INTN GetRsaPublicKey(const X509Certificate &certificate, RsaPublicKeyBytes &key);
// Whether the certificate's key is the one an EFI_CERT_RSA2048 entry names: that modulus, with the
// exponent 65537 the entry stands for. The same modulus under any other exponent is another key.
bool IsRsa2048Key(const X509Certificate &certificate, std::span<const UINT8> modulus);
bool IsStandardExponent(std::span<const UINT8> exponent);

}  // namespace crypto
