// SHA-1 (FIPS 180-4): the init / update / final triple and the vector form.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace detail {

// Computes SHA-1 over 64-byte blocks, with input arriving in pieces of whatever size. Sha1Init
// must come first; Sha1Update then buffers and compresses data, and Sha1Final finishes the last
// block, writes the digest and wipes the context, which needs a new Sha1Init before reuse.
// Sha1HashVector runs that sequence over several chunks, giving the digest of their concatenation.
void Sha1CompressPortable(UINT32 state[5], const UINT8 *blocks, UINTN count) {
  for (; count != 0; --count, blocks += 64) {
    UINT32 w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe32(blocks + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      UINT32 f, k;
      if (t < 20) {
        // Bitwise choice: where a bit of b is 1 the result takes c, otherwise d.
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        // Bitwise majority: a result bit is 1 when at least two of b, c and d have it set.
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const UINT32 temp = Rotl32(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = Rotl32(b, 30);
      b = a;
      a = temp;
    }
    // Adding the working variables to the old state, modulo 2^32, chains each block to those
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

}  // namespace detail

void Sha1Init(Sha1Context &ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xEFCDAB89;
  ctx.state[2] = 0x98BADCFE;
  ctx.state[3] = 0x10325476;
  ctx.state[4] = 0xC3D2E1F0;
  ctx.bitCount = 0;
  ctx.fill = 0;
}

void Sha1Update(Sha1Context &ctx, const UINT8 *data, UINTN size) {
  detail::BlockUpdate<64>(ctx, data, size, detail::ActiveSha1Compressor());
}

void Sha1Final(Sha1Context &ctx, UINT8 *digest) {
  detail::BlockFinish<64, 8, true>(ctx, detail::ActiveSha1Compressor());
  // Read only after BlockFinish, which can still change the state; the digest takes 20 bytes.
  for (int i = 0; i < 5; ++i) detail::StoreBe32(digest + 4 * i, ctx.state[i]);
  SecureZero(&ctx, sizeof(ctx));
}

EFI_STATUS Sha1HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  const EFI_STATUS status = detail::CheckHashVector(count, addresses, lengths, digest);
  if (EFI_ERROR(status)) return status;
  Sha1Context ctx;
  Sha1Init(ctx);
  for (UINTN i = 0; i < count; ++i) Sha1Update(ctx, addresses[i], lengths[i]);
  Sha1Final(ctx, digest);
  return EFI_SUCCESS;
}

}  // namespace crypto
