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

const UINT32 *Sha256RoundConstants();  // the 64 round constants, for the SHA-extension path

using Sha1Compressor = void (*)(UINT32 state[5], const UINT8 *blocks, UINTN count);
using Sha256Compressor = void (*)(UINT32 state[8], const UINT8 *blocks, UINTN count);
Sha1Compressor ActiveSha1Compressor();
Sha256Compressor ActiveSha256Compressor();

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
