// SHA-256 (FIPS 180-4), portable compressor and the front end over either compressor.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace detail {
namespace {

// Entries stay in round order because two readers depend on it: the portable loop takes kK256[t],
// and the SHA-instruction compressor loads four neighbours from k + 4 * group, so its group 15
// reads entries 60 to 63.
constexpr UINT32 kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace

const UINT32 *Sha256RoundConstants() { return kK256; }

// The count is in whole 64-byte blocks, and zero leaves the state as it was.
void Sha256CompressPortable(UINT32 state[8], const UINT8 *blocks, UINTN count) {
  for (; count != 0; --count, blocks += 64) {
    UINT32 w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe32(blocks + 4 * t);
    // Word t needs words up to sixteen places back, so the first sixteen must be loaded before
    // this loop. Word 16, for example, comes from words 0, 1, 9 and 14.
    for (int t = 16; t < 64; ++t) {
      const UINT32 s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const UINT32 s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const UINT32 S1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
      const UINT32 ch = (e & f) ^ (~e & g);
      const UINT32 t1 = h + S1 + ch + kK256[t] + w[t];
      const UINT32 S0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
      const UINT32 maj = (a & b) ^ (a & c) ^ (b & c);
      const UINT32 t2 = S0 + maj;
      // The shift runs from h down to a so that each variable is read before it is overwritten; e
      // needs the old d, and b the old a.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    AddWorkingVariables(state, a, b, c, d, e, f, g, h);
  }
}

}  // namespace detail

void Sha256Init(Sha256Context &ctx) {
  static constexpr UINT32 kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx.state, kInit, sizeof(kInit));
  ctx.bitCount = 0;
  ctx.fill = 0;
}

// The context may carry on under either compressor, since both take and leave the state as eight
// words in a to h order.
void Sha256Update(Sha256Context &ctx, const UINT8 *data, UINTN size) {
  detail::BlockUpdate<64>(ctx, data, size, detail::ActiveSha256Compressor());
}

void Sha256Final(Sha256Context &ctx, UINT8 *digest) {
  // Padding is a 0x80 byte, zeros and a 64-bit message length, so a tail of 55 bytes still fits
  // one block (55 + 1 + 8 = 64) and one of 56 needs a second.
  detail::BlockFinish<64, 8, true>(ctx, detail::ActiveSha256Compressor());
  for (int i = 0; i < 8; ++i) detail::StoreBe32(digest + 4 * i, ctx.state[i]);
  // The wipe comes after the digest words are stored from ctx.state. The context needs Sha256Init
  // before it can hash again.
  SecureZero(&ctx, sizeof(ctx));
}

EFI_STATUS Sha256HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  const EFI_STATUS status = detail::CheckHashVector(count, addresses, lengths, digest);
  if (EFI_ERROR(status)) return status;
  Sha256Context ctx;
  Sha256Init(ctx);
  // The pieces are hashed as one continuous message, with no mark between them: "ab" and "c" give
  // the digest of "abc".
  for (UINTN i = 0; i < count; ++i) Sha256Update(ctx, addresses[i], lengths[i]);
  Sha256Final(ctx, digest);
  return EFI_SUCCESS;
}

}  // namespace crypto
