// Block compressors shared by the digest front ends. Each takes whole 64-byte (or 128-byte) blocks
// straight from the caller's buffer.
#pragma once

#include <cstring>

#include "uefi/base.h"

namespace crypto::detail {

inline UINT32 LoadBe32(const UINT8 *p) {
  return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | UINT32(p[3]);
}
inline UINT64 LoadBe64(const UINT8 *p) { return (UINT64(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe32(UINT8 *p, UINT32 v) {
  p[0] = UINT8(v >> 24);
  p[1] = UINT8(v >> 16);
  p[2] = UINT8(v >> 8);
  p[3] = UINT8(v);
}
inline void StoreBe64(UINT8 *p, UINT64 v) {
  StoreBe32(p, UINT32(v >> 32));
  StoreBe32(p + 4, UINT32(v));
}
inline UINT32 Rotl32(UINT32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline UINT32 Rotr32(UINT32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline UINT64 Rotr64(UINT64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

void Sha1CompressPortable(UINT32 state[5], const UINT8 *blocks, UINTN count);
void Sha1CompressShaExtensions(UINT32 state[5], const UINT8 *blocks, UINTN count);
void Sha256CompressPortable(UINT32 state[8], const UINT8 *blocks, UINTN count);
void Sha256CompressShaExtensions(UINT32 state[8], const UINT8 *blocks, UINTN count);
void Sha512CompressPortable(UINT64 state[8], const UINT8 *blocks, UINTN count);
void Sha512CompressAvx2(UINT64 state[8], const UINT8 *blocks, UINTN count);

const UINT32 *Sha256RoundConstants();  // the 64 round constants, for the SHA-extension path
// The 80 round constants of SHA-384/512, 16-byte aligned for the vector loads of the AVX2 path.
alignas(16) inline constexpr UINT64 kSha512RoundConstants[80] = {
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

// Adds a block's working variables to the chaining state (SHA-256 and SHA-384/512).
template <class Word>
__attribute__((always_inline)) inline void AddWorkingVariables(Word state[8], Word a, Word b, Word c, Word d, Word e, Word f,
                                                               Word g, Word h) {
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// One SHA-384/512 round. The caller renames the working variables instead of moving them (eight
// rounds unrolled bring every variable back to its place), so only d and h change here; wk is the
// schedule word with its round constant already added. Ch's two halves never share a bit, so they
// are added rather than combined; Maj is b ^ ((a ^ b) & (b ^ c)), where b ^ c is the previous
// round's a ^ b, carried in bc (b ^ c of the state before the first round).
__attribute__((always_inline)) inline void Sha512Round(UINT64 a, UINT64 b, UINT64 &bc, UINT64 &d, UINT64 e, UINT64 f,
                                                       UINT64 g, UINT64 &h, UINT64 wk) {
  // The new e waits on e only through Ch and S1: everything else of d + t1 is summed first.
  const UINT64 known = h + wk + (e & f) + (~e & g);
  const UINT64 s1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
  const UINT64 ab = a ^ b;
  const UINT64 t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + (b ^ (ab & bc));
  bc = ab;
  h = known + s1 + t2;
  d = d + known + s1;
}

using Sha1Compressor = void (*)(UINT32 state[5], const UINT8 *blocks, UINTN count);
using Sha256Compressor = void (*)(UINT32 state[8], const UINT8 *blocks, UINTN count);
using Sha512Compressor = void (*)(UINT64 state[8], const UINT8 *blocks, UINTN count);
Sha1Compressor ActiveSha1Compressor();
Sha256Compressor ActiveSha256Compressor();
Sha512Compressor ActiveSha512Compressor();

// The Merkle-Damgard framing every digest here shares: bytes gather into the context's block buffer,
// whole blocks go straight from the caller's buffer to the compressor, and the last block carries
// the 0x80 marker and the message length in bits (big-endian for SHA, little-endian for MD5) in a
// length field of its last kLengthBytes bytes (8, or 16 for SHA-384/512, whose high half is always
// zero here). Contexts have state, buffer[kBlock], fill and bitCount.
template <UINTN kBlock, typename Context, typename Compress>
void BlockUpdate(Context &ctx, const UINT8 *data, UINTN size, Compress compress) {
  if (size == 0) return;
  ctx.bitCount += UINT64(size) << 3;
  if (ctx.fill != 0) {
    const UINTN take = size < kBlock - ctx.fill ? size : kBlock - ctx.fill;
    std::memcpy(ctx.buffer + ctx.fill, data, take);
    ctx.fill += UINT32(take);
    data += take;
    size -= take;
    if (ctx.fill < kBlock) return;
    compress(ctx.state, ctx.buffer, 1);
    ctx.fill = 0;
  }
  if (size >= kBlock) {
    compress(ctx.state, data, size / kBlock);
    data += size - size % kBlock;
    size %= kBlock;
  }
  if (size != 0) {
    std::memcpy(ctx.buffer, data, size);
    ctx.fill = UINT32(size);
  }
}

template <UINTN kBlock, UINTN kLengthBytes, bool kBigEndianLength, typename Context, typename Compress>
void BlockFinish(Context &ctx, Compress compress) {
  static_assert(kLengthBytes >= 8 && kLengthBytes < kBlock);
  const UINT64 bits = ctx.bitCount;
  ctx.buffer[ctx.fill++] = 0x80;
  if (ctx.fill > kBlock - kLengthBytes) {
    std::memset(ctx.buffer + ctx.fill, 0, kBlock - ctx.fill);
    compress(ctx.state, ctx.buffer, 1);
    ctx.fill = 0;
  }
  std::memset(ctx.buffer + ctx.fill, 0, kBlock - 8 - ctx.fill);
  for (int i = 0; i < 8; ++i) ctx.buffer[kBlock - 8 + i] = UINT8(bits >> (kBigEndianLength ? 8 * (7 - i) : 8 * i));
  compress(ctx.state, ctx.buffer, 1);
}

// Checks the common preconditions of the vector forms.
EFI_STATUS CheckHashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, const UINT8 *digest);

}  // namespace crypto::detail
