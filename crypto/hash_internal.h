// Block compressors shared by the digest front ends. Each takes whole 64-byte (or 128-byte) blocks
// straight from the caller's buffer.
#pragma once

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

// Checks the common preconditions of the vector forms.
EFI_STATUS CheckHashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, const UINT8 *digest);

}  // namespace crypto::detail
