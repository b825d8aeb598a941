// The RSA checks over arbitrary encoded messages. The first two bytes choose the digest length and
// the PSS salt length; the rest is the encoded message. It goes to the DigestInfo and PSS checks
// and to the PKCS#1 v1.5 unpadding directly, and it is read as a DER public key, which must be
// refused unless it is one that verifies nothing falsely. A key that is taken runs the public
// operation on the input's own bytes under both arithmetic engines, which must agree.
#include <cstdint>
#include <cstdlib>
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

  // The unpadding the PKCS#7 and certificate paths run after the public operation, on the message
  // as it stands (a key that would hand it back unchanged, exponent 1, is no key any more).
  if (emLength > 512) return 0;
  UINT8 block[512];
  std::memcpy(block, em, emLength);
  UINTN dataLength = 0;
  if (Pkcs1Unpad(block, emLength, dataLength) == kCryptoOk) {
    if (dataLength > emLength) std::abort();
    Oid algorithm;
    const UINT8 *carried = nullptr;
    UINTN carriedLength = 0;
    if (ParseDigestInfo(block, dataLength, algorithm, carried, carriedLength) == kCryptoOk)
      DigestOidMatchesLength(algorithm, carriedLength);
  }
  RsaKey *key = RsaKeyFromDer(em, emLength);
  if (key != nullptr && RsaModulusBits(key) <= 8 * (kMinRsaModulusBytes - 1)) std::abort();
  const UINTN signatureLength = key != nullptr ? (RsaModulusBits(key) - 1) / 8 : 0;  // below n
  const bool haveKey = key != nullptr;
  RsaKeyFree(key);
  if (!haveKey || !CpuHasAdx()) return 0;
  // Room for the largest modulus either engine takes, so the engines are compared at every length.
  static UINT8 outputs[2][1024];
  UINTN lengths[2];
  INTN results[2];
  for (int engine = 0; engine < 2; ++engine) {
    SelectRsaEngine(engine == 0 ? RsaEngine::Portable : RsaEngine::Adx);
    RsaKey *engineKey = RsaKeyFromDer(em, emLength);
    lengths[engine] = sizeof(outputs[engine]);
    results[engine] = RsaPublicOperation(em, signatureLength, outputs[engine], lengths[engine], engineKey);
    RsaKeyFree(engineKey);
  }
  SelectRsaEngine(RsaEngine::Auto);
  if (results[0] != results[1]) std::abort();
  if (results[0] == kCryptoOk && (lengths[0] != lengths[1] || std::memcmp(outputs[0], outputs[1], lengths[0]) != 0))
    std::abort();
  return 0;
}
