// The RSA checks over arbitrary encoded messages. The first two bytes choose the digest length and
// the PSS salt length; the rest is the encoded message. It goes to the DigestInfo and PSS checks
// directly, and through the public operation and PKCS#1 unpadding with an exponent-1 key, whose
// public operation hands the message back unchanged.
#include <cstdint>
#include <cstring>

#include "crypto/fuzz/fuzz_heap.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fuzz::AttachFuzzHeap();
  CryptoHeapSession call;
  static constexpr UINTN kDigestLengths[] = {20, 32, 48, 64, 16, 0};
  const UINTN digestLength = kDigestLengths[data[0] % 6];
  const UINTN saltLength = data[1];
  const UINT8 *em = data + 2;
  const UINTN emLength = size - 2;

  // The digest the message is checked against: its own last bytes when it has enough, so that
  // matching digests are reachable.
  UINT8 digest[64] = {};
  if (emLength >= digestLength) std::memcpy(digest, em + emLength - digestLength, digestLength);
  VerifyPkcs1v15DigestInfo(digest, digestLength, em, emLength);
  VerifyRsaPss(digest, digestLength, em, emLength, saltLength, 8 * emLength);
  VerifyRsaPss(digest, digestLength, em, emLength, saltLength, 8 * emLength - 7);

  if (emLength == 0 || emLength > 512) return 0;
  // n = 2^(8 * emLength) - 1 (all ones, odd), e = 1.
  UINT8 keyDer[4 + 4 + 513 + 3];
  UINTN at = 0;
  const UINTN nLength = emLength + 1;
  const UINTN body = 4 + nLength + 3;
  keyDer[at++] = 0x30;
  keyDer[at++] = 0x82;
  keyDer[at++] = UINT8(body >> 8);
  keyDer[at++] = UINT8(body);
  keyDer[at++] = 0x02;
  keyDer[at++] = 0x82;
  keyDer[at++] = UINT8(nLength >> 8);
  keyDer[at++] = UINT8(nLength);
  keyDer[at++] = 0x00;
  std::memset(keyDer + at, 0xFF, emLength);
  at += emLength;
  keyDer[at++] = 0x02;
  keyDer[at++] = 0x01;
  keyDer[at++] = 0x01;
  RsaKey *key = RsaKeyFromDer(keyDer, at);
  if (key == nullptr) return 0;
  UINT8 out[512];
  UINTN outLength = emLength;
  if (RsaPublicDecryptPkcs1(key, em, emLength, out, outLength) == kCryptoOk) {
    Oid algorithm;
    const UINT8 *carried = nullptr;
    UINTN carriedLength = 0;
    if (ParseDigestInfo(out, outLength, algorithm, carried, carriedLength) == kCryptoOk)
      DigestOidMatchesLength(algorithm, carriedLength);
  }
  RsaKeyFree(key);
  return 0;
}
