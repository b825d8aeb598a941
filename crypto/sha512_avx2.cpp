// SHA-384/512 compression with the message schedule in AVX2 registers. Two blocks go through at
// once, one in each 128-bit lane; a lane holds two schedule words, and a word depends on the one
// two places back at the nearest, so one vector step yields two new words of both blocks. The 64
// words each block adds are 32 steps shared by the two. The rounds stay scalar, in BMI2's
// rotations (which leave their source alone) and BMI1's and-not: the first block's rounds run
// beside the schedule steps, so the vector and the integer units work at once, and the second
// block's rounds only read the words stored for them. Only reached after CPUID and XGETBV have
// reported AVX2, BMI1 and BMI2 with the vector register state enabled (cpu_features.cpp); the
// portable compressor gives the same digests.
#include <immintrin.h>

#include "crypto/hash_internal.h"

#define FW_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace crypto::detail {
namespace {

// The round constants as the stored schedule holds them: those of rounds 2P, 2P+1 once for each
// block's lane, so a step adds them with one aligned load.
struct LaneConstants {
  alignas(32) UINT64 k[160];
};
constexpr LaneConstants MakeLaneConstants() {
  LaneConstants lanes{};
  for (int pair = 0; pair < 40; ++pair)
    for (int lane = 0; lane < 2; ++lane) {
      lanes.k[4 * pair + 2 * lane] = kSha512RoundConstants[2 * pair];
      lanes.k[4 * pair + 2 * lane + 1] = kSha512RoundConstants[2 * pair + 1];
    }
  return lanes;
}
constexpr LaneConstants kLaneConstants = MakeLaneConstants();

// Pair P of both blocks with its two round constants, where the rounds find it: wk[4P], wk[4P+1]
// for the first block, wk[4P+2], wk[4P+3] for the second.
FW_AVX2_TARGET __attribute__((always_inline)) inline void StorePair(UINT64 *wk, int pair, __m256i words) {
  const __m256i constants = _mm256_load_si256(reinterpret_cast<const __m256i *>(kLaneConstants.k + 4 * pair));
  _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 4 * pair), _mm256_add_epi64(words, constants));
}

// Words 2i, 2i+1 of the first block in the low lane and of the second in the high lane, as
// big-endian 64-bit values.
FW_AVX2_TARGET __attribute__((always_inline)) inline __m256i LoadPair(const UINT8 *first, const UINT8 *second, int i, __m256i byteSwap) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + 16 * i));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(second + 16 * i));
  return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), byteSwap);
}

// One SHA-384/512 round, as Sha512Round computes it (the same renaming: only d and h change), in
// 22 integer operations, six of them rotations that leave their source alone, ordered so that the
// path from e to the next e issues first. bc holds b ^ c and is used up by Maj; the round leaves
// a ^ b, the next round's b ^ c, in ab, so the two trade places from round to round instead of
// costing a move. The rounds are bound by the integer units and by how many instructions issue per
// cycle, so both count: the compiler's own order of the same sums, and the move a fixed bc needs,
// each made the path measurably slower on the board's processor.
FW_AVX2_TARGET __attribute__((always_inline)) inline void RoundBmi2(UINT64 a, UINT64 b, UINT64 &bc, UINT64 &ab, UINT64 &d,
                                                                   UINT64 e, UINT64 f, UINT64 g, UINT64 &h, const UINT64 &wk) {
  UINT64 t0, t1, t2;
  __asm__(
      "rorx $14, %[e], %[t0]\n\t"
      "rorx $18, %[e], %[t1]\n\t"
      "andn %[g], %[e], %[t2]\n\t"  // ~e & g
      "add %[wk], %[h]\n\t"
      "xor %[t1], %[t0]\n\t"
      "rorx $41, %[e], %[t1]\n\t"
      "add %[t2], %[h]\n\t"
      "mov %[f], %[t2]\n\t"
      "and %[e], %[t2]\n\t"  // e & f: no bit in common with ~e & g, so added
      "xor %[t1], %[t0]\n\t"  // S1(e)
      "add %[t2], %[h]\n\t"
      "rorx $28, %[a], %[t1]\n\t"
      "add %[t0], %[h]\n\t"  // h = T1
      "rorx $34, %[a], %[t0]\n\t"
      "add %[h], %[d]\n\t"  // the next e
      "mov %[a], %[ab]\n\t"
      "xor %[b], %[ab]\n\t"  // a ^ b, the next round's b ^ c
      "xor %[t0], %[t1]\n\t"
      "rorx $39, %[a], %[t0]\n\t"
      "and %[ab], %[bc]\n\t"
      "xor %[t0], %[t1]\n\t"  // S0(a)
      "xor %[b], %[bc]\n\t"  // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c))
      "add %[t1], %[h]\n\t"
      "add %[bc], %[h]\n\t"  // the next a
      : [h] "+r"(h), [d] "+r"(d), [bc] "+r"(bc), [ab] "=&r"(ab), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2)
      : [a] "r"(a), [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [wk] "m"(wk)
      : "cc");
}

// Two rounds, as RoundBmi2 computes them one after the other (the second with the names moved one
// place), with one schedule step among them: w0 becomes the pair eight places on, from w1, w4, w5
// and w7 (W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]; the alignments take the odd-offset
// pairs (t-15, t-14) and (t-7, t-6) from two neighbours within each lane; a rotation by 8 is one
// byte shuffle). Written as one piece because, with the rounds and the step apart, the compiler
// interleaved them so that working variables and schedule words no longer fitted the registers and
// went to the stack and back around every round, which cost the first block more than the step's
// own work. The round constants are added and the pair stored by the caller.
FW_AVX2_TARGET __attribute__((always_inline)) inline void TwoRoundsAndStep(UINT64 a, UINT64 b, UINT64 &bc, UINT64 &ab, UINT64 &c,
                                                                          UINT64 &d, UINT64 e, UINT64 f, UINT64 &g, UINT64 &h,
                                                                          const UINT64 &wk0, const UINT64 &wk1, __m256i &w0, __m256i w1,
                                                                          __m256i w4, __m256i w5, __m256i w7, __m256i rotr8) {
  UINT64 t0, t1, t2;
  __m256i v0, v1, v2;
  __asm__(
      // The first round: a, b, bc, ab, d, e, f, g, h; s0 of the step beside it.
      "rorx $14, %[e], %[t0]\n\t"
      "vpalignr $8, %[w0], %[w1], %[v0]\n\t"  // W[t-15], W[t-14]
      "rorx $18, %[e], %[t1]\n\t"
      "andn %[g], %[e], %[t2]\n\t"  // ~e & g
      "vpsrlq $1, %[v0], %[v1]\n\t"
      "add %[wk0], %[h]\n\t"
      "xor %[t1], %[t0]\n\t"
      "vpsllq $63, %[v0], %[v2]\n\t"
      "rorx $41, %[e], %[t1]\n\t"
      "add %[t2], %[h]\n\t"
      "vpor %[v2], %[v1], %[v1]\n\t"  // rotr 1
      "mov %[f], %[t2]\n\t"
      "and %[e], %[t2]\n\t"  // e & f
      "vpshufb %[rotr8], %[v0], %[v2]\n\t"  // rotr 8
      "xor %[t1], %[t0]\n\t"  // S1(e)
      "add %[t2], %[h]\n\t"
      "vpxor %[v2], %[v1], %[v1]\n\t"
      "rorx $28, %[a], %[t1]\n\t"
      "add %[t0], %[h]\n\t"  // h = T1
      "vpsrlq $7, %[v0], %[v2]\n\t"
      "rorx $34, %[a], %[t0]\n\t"
      "add %[h], %[d]\n\t"  // the next e
      "vpxor %[v2], %[v1], %[v1]\n\t"  // s0
      "mov %[a], %[ab]\n\t"
      "xor %[b], %[ab]\n\t"  // a ^ b, the next round's b ^ c
      "vpaddq %[v1], %[w0], %[w0]\n\t"  // W[t-16] + s0
      "xor %[t0], %[t1]\n\t"
      "rorx $39, %[a], %[t0]\n\t"
      "vpalignr $8, %[w4], %[w5], %[v0]\n\t"  // W[t-7], W[t-6]
      "and %[ab], %[bc]\n\t"
      "xor %[t0], %[t1]\n\t"  // S0(a)
      "vpaddq %[v0], %[w0], %[w0]\n\t"
      "xor %[b], %[bc]\n\t"  // Maj(a, b, c)
      "add %[t1], %[h]\n\t"
      "vpsrlq $19, %[w7], %[v0]\n\t"
      "add %[bc], %[h]\n\t"  // the next a
      // The second round: h, a, ab, bc, c, d, e, f, g; s1 of the step beside it.
      "rorx $14, %[d], %[t0]\n\t"
      "vpsllq $45, %[w7], %[v1]\n\t"
      "rorx $18, %[d], %[t1]\n\t"
      "andn %[f], %[d], %[t2]\n\t"
      "vpor %[v1], %[v0], %[v0]\n\t"  // rotr 19
      "add %[wk1], %[g]\n\t"
      "xor %[t1], %[t0]\n\t"
      "vpsrlq $61, %[w7], %[v1]\n\t"
      "rorx $41, %[d], %[t1]\n\t"
      "add %[t2], %[g]\n\t"
      "vpsllq $3, %[w7], %[v2]\n\t"
      "mov %[e], %[t2]\n\t"
      "and %[d], %[t2]\n\t"
      "vpor %[v2], %[v1], %[v1]\n\t"  // rotr 61
      "xor %[t1], %[t0]\n\t"
      "add %[t2], %[g]\n\t"
      "vpxor %[v1], %[v0], %[v0]\n\t"
      "rorx $28, %[h], %[t1]\n\t"
      "add %[t0], %[g]\n\t"
      "vpsrlq $6, %[w7], %[v1]\n\t"
      "rorx $34, %[h], %[t0]\n\t"
      "add %[g], %[c]\n\t"
      "vpxor %[v1], %[v0], %[v0]\n\t"  // s1
      "mov %[h], %[bc]\n\t"
      "xor %[a], %[bc]\n\t"
      "vpaddq %[v0], %[w0], %[w0]\n\t"  // the new pair
      "xor %[t0], %[t1]\n\t"
      "rorx $39, %[h], %[t0]\n\t"
      "and %[bc], %[ab]\n\t"
      "xor %[t0], %[t1]\n\t"
      "xor %[a], %[ab]\n\t"
      "add %[t1], %[g]\n\t"
      "add %[ab], %[g]\n\t"
      : [h] "+r"(h), [d] "+r"(d), [g] "+r"(g), [c] "+r"(c), [bc] "+r"(bc), [ab] "=&r"(ab), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [w0] "+x"(w0), [v0] "=&x"(v0), [v1] "=&x"(v1), [v2] "=&x"(v2)
      : [a] "r"(a), [b] "r"(b), [e] "r"(e), [f] "r"(f), [wk0] "m"(wk0), [wk1] "m"(wk1), [w1] "x"(w1), [w4] "x"(w4), [w5] "x"(w5),
        [w7] "x"(w7), [rotr8] "x"(rotr8)
      : "cc");
}

// Eight rounds over the schedule row of rounds t.. (its words at offsets 0, 1, 4, 5, ... 13).
FW_AVX2_TARGET __attribute__((always_inline)) inline void EightRounds(UINT64 &a, UINT64 &b, UINT64 &bc, UINT64 &c, UINT64 &d,
                                                                     UINT64 &e, UINT64 &f, UINT64 &g, UINT64 &h,
                                                                     const UINT64 *row) {
  UINT64 ab;
  RoundBmi2(a, b, bc, ab, d, e, f, g, h, row[0]);
  RoundBmi2(h, a, ab, bc, c, d, e, f, g, row[1]);
  RoundBmi2(g, h, bc, ab, b, c, d, e, f, row[4]);
  RoundBmi2(f, g, ab, bc, a, b, c, d, e, row[5]);
  RoundBmi2(e, f, bc, ab, h, a, b, c, d, row[8]);
  RoundBmi2(d, e, ab, bc, g, h, a, b, c, row[9]);
  RoundBmi2(c, d, bc, ab, f, g, h, a, b, row[12]);
  RoundBmi2(b, c, ab, bc, e, f, g, h, a, row[13]);
}

}  // namespace

FW_AVX2_TARGET void Sha512CompressAvx2(UINT64 state[8], const UINT8 *blocks, UINTN count) {
  const __m256i byteSwap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                            7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m256i rotr8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                         1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
  alignas(32) UINT64 wk[160];  // 40 pairs of both blocks, round constants added

  while (count != 0) {
    // A last block without a partner is scheduled in both lanes and hashed once.
    const bool two = count >= 2;
    const UINT8 *second = two ? blocks + 128 : blocks;
    __m256i x0 = LoadPair(blocks, second, 0, byteSwap), x1 = LoadPair(blocks, second, 1, byteSwap);
    __m256i x2 = LoadPair(blocks, second, 2, byteSwap), x3 = LoadPair(blocks, second, 3, byteSwap);
    __m256i x4 = LoadPair(blocks, second, 4, byteSwap), x5 = LoadPair(blocks, second, 5, byteSwap);
    __m256i x6 = LoadPair(blocks, second, 6, byteSwap), x7 = LoadPair(blocks, second, 7, byteSwap);
    StorePair(wk, 0, x0);
    StorePair(wk, 1, x1);
    StorePair(wk, 2, x2);
    StorePair(wk, 3, x3);
    StorePair(wk, 4, x4);
    StorePair(wk, 5, x5);
    StorePair(wk, 6, x6);
    StorePair(wk, 7, x7);

    UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
    UINT64 bc = b ^ c, ab = 0;
    // The first block's rounds 0..63; each sixteen of them beside the eight steps that make the
    // words sixteen rounds ahead. xN always holds the pair whose index is N modulo 8.
    for (int t = 0; t < 64; t += 16) {
      const int next = t / 2 + 8;
      const UINT64 *row = wk + 2 * t;
      TwoRoundsAndStep(a, b, bc, ab, c, d, e, f, g, h, row[0], row[1], x0, x1, x4, x5, x7, rotr8);
      StorePair(wk, next + 0, x0);
      TwoRoundsAndStep(g, h, bc, ab, a, b, c, d, e, f, row[4], row[5], x1, x2, x5, x6, x0, rotr8);
      StorePair(wk, next + 1, x1);
      TwoRoundsAndStep(e, f, bc, ab, g, h, a, b, c, d, row[8], row[9], x2, x3, x6, x7, x1, rotr8);
      StorePair(wk, next + 2, x2);
      TwoRoundsAndStep(c, d, bc, ab, e, f, g, h, a, b, row[12], row[13], x3, x4, x7, x0, x2, rotr8);
      StorePair(wk, next + 3, x3);
      TwoRoundsAndStep(a, b, bc, ab, c, d, e, f, g, h, row[16], row[17], x4, x5, x0, x1, x3, rotr8);
      StorePair(wk, next + 4, x4);
      TwoRoundsAndStep(g, h, bc, ab, a, b, c, d, e, f, row[20], row[21], x5, x6, x1, x2, x4, rotr8);
      StorePair(wk, next + 5, x5);
      TwoRoundsAndStep(e, f, bc, ab, g, h, a, b, c, d, row[24], row[25], x6, x7, x2, x3, x5, rotr8);
      StorePair(wk, next + 6, x6);
      TwoRoundsAndStep(c, d, bc, ab, e, f, g, h, a, b, row[28], row[29], x7, x0, x3, x4, x6, rotr8);
      StorePair(wk, next + 7, x7);
    }
    EightRounds(a, b, bc, c, d, e, f, g, h, wk + 128);
    EightRounds(a, b, bc, c, d, e, f, g, h, wk + 144);
    AddWorkingVariables(state, a, b, c, d, e, f, g, h);

    if (two) {
      a = state[0], b = state[1], c = state[2], d = state[3];
      e = state[4], f = state[5], g = state[6], h = state[7];
      bc = b ^ c;
      for (int t = 0; t < 80; t += 8) EightRounds(a, b, bc, c, d, e, f, g, h, wk + 2 * t + 2);
      AddWorkingVariables(state, a, b, c, d, e, f, g, h);
    }
    blocks += two ? 256 : 128;
    count -= two ? 2 : 1;
  }
}

}  // namespace crypto::detail
