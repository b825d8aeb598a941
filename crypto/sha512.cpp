// SHA-384 and SHA-512 (FIPS 180-4): one compression function, two sets of initial values; the
// portable compressor and the front end over it or the AVX2 one (sha512_avx2.cpp).
#include <cstring>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace detail {

// The state is updated in place, block by block, with 80 rounds over each 128 bytes.
void Sha512CompressPortable(UINT64 state[8], const UINT8 *blocks, UINTN count) {
  for (; count != 0; --count, blocks += 128) {
    UINT64 w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe64(blocks + 8 * t);
    for (int t = 16; t < 80; ++t) {
      const UINT64 s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
      const UINT64 s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
      // Sums wrap modulo 2^64 as the algorithm requires. Word 16 is built from words 0, 1, 9 and
      // 14.
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
    // The rounds carry b ^ c along from one to the next, so that Maj can reuse it. It is seeded
    // again for each block because b and c are reloaded from the state.
    UINT64 bc = b ^ c;
    for (int t = 0; t < 80; t += 8) {
      // The names move one place per round instead of the values: the new a lands in h and the new
      // e in d, so the next call passes h first and d in the place of e. After eight rounds every
      // name is back in its own role, which is why the loop steps by eight.
      Sha512Round(a, b, bc, d, e, f, g, h, kSha512RoundConstants[t] + w[t]);
      Sha512Round(h, a, bc, c, d, e, f, g, kSha512RoundConstants[t + 1] + w[t + 1]);
      Sha512Round(g, h, bc, b, c, d, e, f, kSha512RoundConstants[t + 2] + w[t + 2]);
      Sha512Round(f, g, bc, a, b, c, d, e, kSha512RoundConstants[t + 3] + w[t + 3]);
      Sha512Round(e, f, bc, h, a, b, c, d, kSha512RoundConstants[t + 4] + w[t + 4]);
      Sha512Round(d, e, bc, g, h, a, b, c, kSha512RoundConstants[t + 5] + w[t + 5]);
      Sha512Round(c, d, bc, f, g, h, a, b, kSha512RoundConstants[t + 6] + w[t + 6]);
      Sha512Round(b, c, bc, e, f, g, h, a, kSha512RoundConstants[t + 7] + w[t + 7]);
    }
    // The block's result is added to the state it started from, and the next block loads that sum.
    AddWorkingVariables(state, a, b, c, d, e, f, g, h);
  }
}

}  // namespace detail

namespace {

// Both digests share this path; after the initial values are chosen, the context itself carries
// the difference.
EFI_STATUS HashVector512(bool is384, UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  const EFI_STATUS status = detail::CheckHashVector(count, addresses, lengths, digest);
  if (EFI_ERROR(status)) return status;
  Sha512Context ctx;
  if (is384)
    Sha384Init(ctx);
  else
    Sha512Init(ctx);
  for (UINTN i = 0; i < count; ++i) Sha512Update(ctx, addresses[i], lengths[i]);
  Sha512Final(ctx, digest);
  return EFI_SUCCESS;
}

}  // namespace

void Sha384Init(Sha512Context &ctx) {
  static constexpr UINT64 kInit[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                      0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                      0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
  std::memcpy(ctx.state, kInit, sizeof(kInit));
  ctx.bitCount = 0;
  ctx.fill = 0;
  // Sha512Update and Sha512Final serve both variants, and this field is what makes the final step
  // write 48 bytes instead of 64.
  ctx.digestSize = kSha384DigestSize;
}

void Sha512Init(Sha512Context &ctx) {
  static constexpr UINT64 kInit[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                      0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                      0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
  std::memcpy(ctx.state, kInit, sizeof(kInit));
  ctx.bitCount = 0;
  ctx.fill = 0;
  ctx.digestSize = kSha512DigestSize;
}

void Sha512Update(Sha512Context &ctx, const UINT8 *data, UINTN size) {
  detail::BlockUpdate<128>(ctx, data, size, detail::ActiveSha512Compressor());
}

void Sha512Final(Sha512Context &ctx, UINT8 *digest) {
  // The length field is 16 bytes here, so a tail of up to 111 bytes fits one padded block (111 + 1
  // + 16 = 128).
  detail::BlockFinish<128, 16, true>(ctx, detail::ActiveSha512Compressor());
  // All eight words go to a local buffer first, because a SHA-384 caller need only provide 48
  // bytes and storing the words directly would write 16 past them.
  UINT8 full[64];
  for (int i = 0; i < 8; ++i) detail::StoreBe64(full + 8 * i, ctx.state[i]);
  std::memcpy(digest, full, ctx.digestSize);
  // For SHA-384 the buffer also holds 16 bytes of state that are not part of the digest. The
  // context is wiped last, since its digestSize sets the length of the copy.
  SecureZero(full, sizeof(full));
  SecureZero(&ctx, sizeof(ctx));
}

EFI_STATUS Sha384HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  return HashVector512(true, count, addresses, lengths, digest);
}

EFI_STATUS Sha512HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  return HashVector512(false, count, addresses, lengths, digest);
}

}  // namespace crypto
