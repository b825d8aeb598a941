// SHA-1 and SHA-256 compression with the processor's SHA instructions. Only reached after CPUID has
// reported them (cpu_features.cpp); the portable compressors give the same digests.
#include <immintrin.h>

#include "crypto/hash_internal.h"

// The attribute enables these instructions for the marked functions alone, so the rest of the file
// keeps the build's baseline. A helper that uses the same intrinsics needs it too.
#define FW_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace crypto::detail {

FW_SHA_TARGET void Sha256CompressShaExtensions(UINT32 state[8], const UINT8 *blocks, UINTN count) {
  // Reverses the bytes within each 32-bit lane and keeps the lanes in order, so the first message
  // word sits in the lowest lane, lined up with the constants loaded from k.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const UINT32 *k = Sha256RoundConstants();

  // The instructions want the state as {A,B,E,F} and {C,D,G,H}.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
  // Lanes from low to high: a,b,c,d becomes b,a,d,c and e,f,g,h becomes h,g,f,e. The align then
  // joins f,e with b,a, and the blend joins h,g with d,c, which puts A and C in the top lanes. The
  // align must come first, because the blend overwrites state1.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  for (; count != 0; --count, blocks += 64) {
    // The state stays in the instructions' layout from block to block, so the conversion is done
    // once on entry and once on exit.
    const __m128i abefSave = state0;
    const __m128i cdghSave = state1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 0)), byteSwap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16)), byteSwap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 32)), byteSwap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 48)), byteSwap);

    // Four rounds on the schedule words in `cur`; when more rounds follow, the words sixteen
    // ahead replace them, built from the four groups in flight.
#define FW_SHA256_ROUNDS(group, cur, n1, n2, n3)                                                  \
  do {                                                                                          \
    __m128i wk = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 4 * (group)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, wk);                                         \
    wk = _mm_shuffle_epi32(wk, 0x0E);                                                           \
    state0 = _mm_sha256rnds2_epu32(state0, state1, wk);                                         \
    if ((group) < 12) {                                                                         \
      __m128i next = _mm_sha256msg1_epu32(cur, n1);                                             \
      next = _mm_add_epi32(next, _mm_alignr_epi8(n3, n2, 4));                                   \
      cur = _mm_sha256msg2_epu32(next, n3);                                                     \
    }                                                                                           \
  } while (0)

    // Each rounds instruction does two rounds from the low half of wk, so the shuffle brings the
    // upper two words down for the second. After both, state0 holds A,B,E,F again and state1
    // C,D,G,H. Here m0 then turns from words 0..3 into 16..19: msg1 adds s0 of words 1..4, the
    // align supplies words 9..12, and msg2 adds s1 of words 14..17.
    FW_SHA256_ROUNDS(0, m0, m1, m2, m3);
    FW_SHA256_ROUNDS(1, m1, m2, m3, m0);
    FW_SHA256_ROUNDS(2, m2, m3, m0, m1);
    FW_SHA256_ROUNDS(3, m3, m0, m1, m2);
    // From here the registers hold computed words; m0 now has 16..19. The argument order moves one
    // register per group so that the oldest words are the ones replaced.
    FW_SHA256_ROUNDS(4, m0, m1, m2, m3);
    FW_SHA256_ROUNDS(5, m1, m2, m3, m0);
    FW_SHA256_ROUNDS(6, m2, m3, m0, m1);
    FW_SHA256_ROUNDS(7, m3, m0, m1, m2);
    FW_SHA256_ROUNDS(8, m0, m1, m2, m3);
    FW_SHA256_ROUNDS(9, m1, m2, m3, m0);
    FW_SHA256_ROUNDS(10, m2, m3, m0, m1);
    // Groups 8 to 11 build the last sixteen words, 48 to 63, so the groups from 12 on leave the
    // schedule alone.
    FW_SHA256_ROUNDS(11, m3, m0, m1, m2);
    FW_SHA256_ROUNDS(12, m0, m1, m2, m3);
    FW_SHA256_ROUNDS(13, m1, m2, m3, m0);
    FW_SHA256_ROUNDS(14, m2, m3, m0, m1);
    FW_SHA256_ROUNDS(15, m3, m0, m1, m2);
#undef FW_SHA256_ROUNDS

    // Both operands are in the same lane layout, so this is the word-by-word addition of the
    // block's starting state.
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }

  // Undoes the entry shuffles: f,e,b,a becomes a,b,e,f and h,g,d,c becomes g,h,c,d, from which the
  // blend takes a,b,c,d and the align e,f,g,h.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), state1);
}

FW_SHA_TARGET void Sha1CompressShaExtensions(UINT32 state[5], const UINT8 *blocks, UINTN count) {
  // Unlike the SHA-256 mask, this one reverses all sixteen bytes: the SHA-1 instructions expect
  // the earliest word in the top lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  // E sits alone in the top lane with zeros below, so adding w0 changes only the first word of the
  // group.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; count != 0; --count, blocks += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 0)), byteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16)), byteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 32)), byteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 48)), byteSwap);

    // The first group adds E directly. Later ones get it from sha1nexte, which rotates the A of
    // four rounds earlier left by 30; abcdPrev keeps that value.
    __m128i e = _mm_add_epi32(e0, w0);
    __m128i abcdPrev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);

    // Each group runs four rounds; the schedule lives in four rotating registers, and the words of
    // a later group overwrite the oldest ones once those have been used.
#define FW_SHA1_GROUP(func, cur)                 \
  do {                                           \
    e = _mm_sha1nexte_epu32(abcdPrev, cur);      \
    abcdPrev = abcd;                             \
    abcd = _mm_sha1rnds4_epu32(abcd, e, func);   \
  } while (0)
#define FW_SHA1_NEXT(oldest, o1, o2, o3) \
  oldest = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(oldest, o1), o2), o3)

    // The first argument selects the round function and constant for twenty rounds. The group
    // above ran rounds 0..3, so four more with 0 complete rounds 0..19.
    FW_SHA1_GROUP(0, w1);
    FW_SHA1_GROUP(0, w2);
    FW_SHA1_GROUP(0, w3);
    // Word 16 is words 0, 2, 8 and 13 xored together and rotated left by one. msg1 joins 0 and 2,
    // the xor brings in 8, and msg2 adds 13 and rotates; it also feeds the new word 16 into word
    // 19. Words 0..3 were used by the first group and can be overwritten.
    FW_SHA1_NEXT(w0, w1, w2, w3);  // words 16..19
    FW_SHA1_GROUP(0, w0);
    FW_SHA1_NEXT(w1, w2, w3, w0);
    // Rounds 20..39 use function 1. Each schedule step must stand before the group that consumes
    // its register.
    FW_SHA1_GROUP(1, w1);
    FW_SHA1_NEXT(w2, w3, w0, w1);
    FW_SHA1_GROUP(1, w2);
    FW_SHA1_NEXT(w3, w0, w1, w2);
    FW_SHA1_GROUP(1, w3);
    FW_SHA1_NEXT(w0, w1, w2, w3);
    FW_SHA1_GROUP(1, w0);
    FW_SHA1_NEXT(w1, w2, w3, w0);
    FW_SHA1_GROUP(1, w1);
    FW_SHA1_NEXT(w2, w3, w0, w1);
    FW_SHA1_GROUP(2, w2);
    FW_SHA1_NEXT(w3, w0, w1, w2);
    FW_SHA1_GROUP(2, w3);
    FW_SHA1_NEXT(w0, w1, w2, w3);
    FW_SHA1_GROUP(2, w0);
    FW_SHA1_NEXT(w1, w2, w3, w0);
    FW_SHA1_GROUP(2, w1);
    FW_SHA1_NEXT(w2, w3, w0, w1);
    FW_SHA1_GROUP(2, w2);
    FW_SHA1_NEXT(w3, w0, w1, w2);
    FW_SHA1_GROUP(3, w3);
    FW_SHA1_NEXT(w0, w1, w2, w3);
    FW_SHA1_GROUP(3, w0);
    FW_SHA1_NEXT(w1, w2, w3, w0);
    FW_SHA1_GROUP(3, w1);
    FW_SHA1_NEXT(w2, w3, w0, w1);
    FW_SHA1_GROUP(3, w2);
    // Makes words 76..79, the last of the schedule.
    FW_SHA1_NEXT(w3, w0, w1, w2);
    FW_SHA1_GROUP(3, w3);
#undef FW_SHA1_GROUP
#undef FW_SHA1_NEXT

    // Adds the block's starting E to the rotated A from before the last four rounds. The lower
    // lanes pass through from eSave as zeros, which the next block's first addition relies on.
    e0 = _mm_sha1nexte_epu32(abcdPrev, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<UINT32>(_mm_extract_epi32(e0, 3));
}

}  // namespace crypto::detail
