// SHA-384 and SHA-512 (FIPS 180-4): one compression function, two sets of initial values.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace {

constexpr UINT64 kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

void Sha512Compress(UINT64 state[8], const UINT8 *blocks, UINTN count) {
  using detail::Rotr64;
  for (; count != 0; --count, blocks += 128) {
    UINT64 w[80];
    for (int t = 0; t < 16; ++t) w[t] = detail::LoadBe64(blocks + 8 * t);
    for (int t = 16; t < 80; ++t) {
      const UINT64 s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
      const UINT64 s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 80; ++t) {
      const UINT64 S1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
      const UINT64 ch = (e & f) ^ (~e & g);
      const UINT64 t1 = h + S1 + ch + kK512[t] + w[t];
      const UINT64 S0 = Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39);
      const UINT64 maj = (a & b) ^ (a & c) ^ (b & c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + S0 + maj;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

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
  detail::BlockUpdate<128>(ctx, data, size, Sha512Compress);
}

void Sha512Final(Sha512Context &ctx, UINT8 *digest) {
  detail::BlockFinish<128, 16, true>(ctx, Sha512Compress);
  UINT8 full[64];
  for (int i = 0; i < 8; ++i) detail::StoreBe64(full + 8 * i, ctx.state[i]);
  std::memcpy(digest, full, ctx.digestSize);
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
