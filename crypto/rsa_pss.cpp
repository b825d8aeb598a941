// RSASSA-PSS verification (EMSA-PSS with MGF1).
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace crypto {
namespace {

// Verifies a PSS-encoded block against a message digest. VerifyRsaPss settles the lengths before
// it indexes the block, then tests the trailer byte and top bits, unmasks the data block with Mgf1
// output seeded by the embedded hash, and checks the padding to locate the salt. Hashing the
// digest with that salt must reproduce the embedded hash. The digest length alone selects the
// hash, for the mask as well as for the final comparison.
bool SupportedDigestLength(UINTN length) {
  return length == kSha1DigestSize || length == kSha256DigestSize || length == kSha384DigestSize ||
         length == kSha512DigestSize;
}

}  // namespace

// The seed's length doubles as the hash selector, so only digest-sized seeds work. Output is
// hash(seed || big-endian counter) for counters 0, 1, 2 and so on, with the last block cut short:
// 223 bytes from a 32-byte seed take seven blocks, the last giving 31.
INTN Mgf1(const UINT8 *seed, UINTN seedLength, UINT8 *output, UINTN outputLength) {
  if (!SupportedDigestLength(seedLength)) return kPssHashUnsupported;
  if (seed == nullptr || (output == nullptr && outputLength != 0)) return kPssBadLengths;
  CryptoHeapBuffer input(seedLength + 4);
  if (!input) return kPssOutOfHeap;
  std::memcpy(input.get(), seed, seedLength);
  UINT8 block[kMaxDigestSize];
  UINTN done = 0;
  for (UINT32 counter = 0; done < outputLength; ++counter) {
    input.get()[seedLength + 0] = UINT8(counter >> 24);
    input.get()[seedLength + 1] = UINT8(counter >> 16);
    input.get()[seedLength + 2] = UINT8(counter >> 8);
    input.get()[seedLength + 3] = UINT8(counter);
    if (EFI_ERROR(ShaHashByLength(seedLength, {input.get(), seedLength + 4}, block))) return kPssHashUnsupported;
    const UINTN take = outputLength - done < seedLength ? outputLength - done : seedLength;
    std::memcpy(output + done, block, take);
    done += take;
  }
  return kPssValid;
}

INTN VerifyRsaPss(const UINT8 *messageDigest, UINTN digestLength, const UINT8 *em, UINTN emLength, UINTN saltLength,
                  UINTN modulusBits) {
  if (messageDigest == nullptr || em == nullptr) return kPssBadLengths;
  const UINTN hLen = digestLength;
  const UINTN sLen = saltLength;
  const UINTN emLen = modulusBits / 8 + (modulusBits % 8 != 0 ? 1 : 0);
  // Checked as sizes: emLen >= sLen and emLen >= sLen + hLen + 2, without overflow.
  if (modulusBits == 0 || emLen < sLen || emLen - sLen < hLen || emLen - sLen - hLen < 2 || emLength != emLen)
    return kPssBadLengths;
  if (!SupportedDigestLength(hLen)) return kPssHashUnsupported;

  CryptoHeapBuffer dbMask(emLen), db(emLen);
  if (!dbMask || !db) return kPssOutOfHeap;

  // The top bits beyond emBits = modulusBits - 1 must be clear.
  const UINTN zeroBits = 8 * emLen - (modulusBits - 1);
  // zeroBits runs from 1 to 8. A 2048-bit modulus gives 1 and mask 0x7F; 2049 bits give 8 and mask
  // 0, so the whole first byte must be zero.
  const UINT8 topMask = UINT8(0xFF >> zeroBits);
  if (em[emLen - 1] != 0xBC || (em[0] & ~topMask) != 0) return kPssInconsistent;

  const UINTN dbLen = emLen - hLen - 1;
  const UINT8 *h = em + dbLen;
  const INTN mgf = Mgf1(h, hLen, dbMask.get(), dbLen);
  if (mgf != kPssValid) return mgf;
  for (UINTN i = 0; i < dbLen; ++i) db.get()[i] = em[i] ^ dbMask.get()[i];
  // The mask covers the top bits too, so the XOR may have set them; they are cleared before the
  // padding test.
  db.get()[0] &= topMask;

  // The length check above keeps this from wrapping. With emLen 256 and 32-byte hash and salt it
  // is 190: zeros fill db[0..189], 0x01 sits at 190 and the salt starts at 191.
  const UINTN psLen = emLen - hLen - sLen - 2;
  for (UINTN i = 0; i < psLen; ++i)
    if (db.get()[i] != 0) return kPssInconsistent;
  if (db.get()[psLen] != 0x01) return kPssInconsistent;
  const UINT8 *salt = db.get() + dbLen - sLen;

  // M' = eight zero bytes || mHash || salt, hashed in chunks: it can be longer than EM, so no
  // EM-sized buffer may hold it.
  static constexpr UINT8 kZeros[8] = {};
  const UINT8 *chunks[] = {kZeros, messageDigest, salt};
  const UINTN lengths[] = {sizeof(kZeros), hLen, sLen};
  UINT8 hPrime[kMaxDigestSize];
  if (EFI_ERROR(ShaHashVectorByLength(hLen, 3, chunks, lengths, hPrime))) return kPssHashUnsupported;
  return std::memcmp(hPrime, h, hLen) == 0 ? kPssValid : kPssHashMismatch;
}

}  // namespace crypto
