// RSA with public keys only: keys from a raw modulus or a DER RSAPublicKey, the public operation,
// and the three checks of its result (PKCS#1 v1.5 DigestInfo, PKCS#1 v1.5 unpadding, RSASSA-PSS).
// Big integers are LibTomMath's, and every byte of them lives in the crypto heap.
#pragma once

#include "crypto/der.h"

namespace crypto {

struct RsaKey;  // {private flag (always 0), n, e}; from the crypto heap

// The shortest modulus a key may have: the 27 octets of the shortest block the PKCS#1 v1.5 checks
// accept (00 01, eight octets of padding, 00, more than 16 octets of data).
inline constexpr UINTN kMinRsaModulusBytes = 27;
// The exponent every EFI_CERT_RSA2048 key and raw modulus stands for.
inline constexpr UINT32 kRsaStandardExponent = 65537;

// Both constructors refuse a key that could verify a signature nobody made: the exponent must be
// odd, at least 3 and below the modulus, the modulus positive and of at least kMinRsaModulusBytes
// significant octets. An exponent of 1 would let the encoded block itself pass as its signature.

// n from unsigned big-endian bytes, e = 65537. Null on null input, a key refused as above, or any
// allocation failure.
RsaKey *RsaKeyFromModulus(const UINT8 *modulus, UINTN length);
// A universal SEQUENCE holding exactly two INTEGERs, n then e, and nothing after them.
RsaKey *RsaKeyFromDer(const UINT8 *der, UINTN length);
void RsaKeyFree(RsaKey *key);
UINTN RsaModulusBits(const RsaKey *key);

// s^e mod n as exactly k = modulus-length bytes. An output shorter than k fails and reports k in
// outputLength. kCryptoOk or kCryptoFail.
INTN RsaPublicOperation(const UINT8 *signature, UINTN signatureLength, UINT8 *output, UINTN &outputLength,
                        const RsaKey *key);

// The public operation and PKCS#1 v1.5 block-type-1 unpadding: on success output starts with the
// data behind the padding and outputLength is its length.
INTN RsaPublicDecryptPkcs1(const RsaKey *key, const UINT8 *signature, UINTN signatureLength, UINT8 *output,
                           UINTN &outputLength);
// The unpadding alone, in place: a block of more than 26 octets, 00 01, at least eight 0xFF, 00,
// then more than 16 octets of data, which move to the front; dataLength receives their count.
INTN Pkcs1Unpad(UINT8 *block, UINTN length, UINTN &dataLength);

// Checks an encoded message 00 01 FF.. 00 DigestInfo against the digest: the DigestInfo must name
// the hash whose length the digest has and carry exactly that digest.
INTN VerifyPkcs1v15DigestInfo(const UINT8 *digest, UINTN digestLength, const UINT8 *em, UINTN emLength);

// A DigestInfo SEQUENCE {SEQUENCE {OID, optional NULL}, OCTET STRING} spanning exactly the block.
INTN ParseDigestInfo(const UINT8 *block, UINTN length, Oid &algorithm, const UINT8 *&digest, UINTN &digestLength);
// Whether the OID is the SHA family member with this digest length (SHA-1 20, SHA-256 32 ...).
bool DigestOidMatchesLength(const Oid &algorithm, UINTN digestLength);

// Results of the PSS check.
inline constexpr INTN kPssValid = 0;
inline constexpr INTN kPssHashMismatch = 1;
inline constexpr INTN kPssInconsistent = 7;
inline constexpr INTN kPssHashUnsupported = 11;
inline constexpr INTN kPssOutOfHeap = 13;
inline constexpr INTN kPssBadLengths = 22;

// EMSA-PSS verification; the hash (for M' and MGF1) follows the digest length.
INTN VerifyRsaPss(const UINT8 *messageDigest, UINTN digestLength, const UINT8 *em, UINTN emLength, UINTN saltLength,
                  UINTN modulusBits);

// The arithmetic of the public operation: Auto takes MULX, ADCX and ADOX where CPUID reports BMI2
// and ADX, LibTomMath's digits in portable code otherwise. Both give the same results; a key keeps
// the engine that was active when it was made. Tests force either.
enum class RsaEngine : UINT8 { Auto, Portable, Adx };
void SelectRsaEngine(RsaEngine engine);
RsaEngine ActiveRsaEngine();  // Portable or Adx, after Auto is resolved
bool CpuHasAdx();

// MGF1 over the SHA member chosen by the seed length: kPssValid, kPssHashUnsupported or
// kPssOutOfHeap.
INTN Mgf1(const UINT8 *seed, UINTN seedLength, UINT8 *output, UINTN outputLength);

}  // namespace crypto
