// MD5 (RFC 1321), kept for old signed content that names it; certificate signatures made with it
// are refused (x509_chain.cpp).
#include <cstring>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace {

// Computes MD5 digests, either piecewise through a caller-held context or in one call over a table
// of chunks. Init sets the chaining state, Update passes bytes through the shared block framing to
// the 64-byte compressor, and Final pads, writes 16 bytes and wipes the context, so a context
// needs Init again before reuse. The vector form runs that same sequence on a local context once
// its arguments pass the check.
constexpr UINT32 kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

UINT32 LoadLe32(const UINT8 *p) {
  // Each byte is widened to unsigned before shifting; promoted to a signed int, a top byte of 0x80
  // or more would overflow at the shift by 24.
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}

void Md5Compress(UINT32 state[4], const UINT8 *blocks, UINTN count) {
  for (; count != 0; --count, blocks += 64) {
    UINT32 x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(blocks + 4 * i);
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      UINT32 f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // An odd multiplier modulo 16 visits each message word once per round: i = 16, 17, 18, 19
        // picks words 1, 6, 11, 0.
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      // The old d must be saved here, since a is still needed in the sum below and can only take
      // it afterwards.
      const UINT32 temp = d;
      d = c;
      c = b;
      b = b + detail::Rotl32(a + f + kT[i] + x[g], kShift[i]);
      a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

}  // namespace

void Md5Init(Md5Context &ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.bitCount = 0;
  // With fill at zero the buffer can stay uninitialised, because its bytes are written before they
  // are read.
  ctx.fill = 0;
}

void Md5Update(Md5Context &ctx, const UINT8 *data, UINTN size) {
  detail::BlockUpdate<64>(ctx, data, size, Md5Compress);
}

void Md5Final(Md5Context &ctx, UINT8 *digest) {
  detail::BlockFinish<64, 8, false>(ctx, Md5Compress);
  // State words go out low byte first, so 0x67452301 would become 01 23 45 67.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = UINT8(ctx.state[i] >> (8 * j));
  SecureZero(&ctx, sizeof(ctx));
}

// Every chunk is hashed, as for the SHA forms; with no chunks the digest is that of the empty
// message, never a read through a table the caller did not give.
EFI_STATUS Md5HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  const EFI_STATUS status = detail::CheckHashVector(count, addresses, lengths, digest);
  if (EFI_ERROR(status)) return status;
  Md5Context ctx;
  Md5Init(ctx);
  for (UINTN i = 0; i < count; ++i) Md5Update(ctx, addresses[i], lengths[i]);
  Md5Final(ctx, digest);
  return EFI_SUCCESS;
}

}  // namespace crypto
