// The public operation in 64-bit words, for processors with MULX (BMI2) and ADCX/ADOX (ADX); the
// choice is made by CPUID (cpu_features.cpp) and the portable digits of rsa_montgomery.cpp give the
// same results everywhere else. The key's modulus is copied out of LibTomMath's 60-bit digits once,
// zero-extended to a multiple of four words so that every row of the hot loop is whole groups of
// four; R = 2^(64 * words) is still above n, which is all Montgomery reduction asks of it.
//
// A product is formed row by row (operand scanning): a row adds one word times a whole operand to
// the accumulator, with MULX giving each partial product without touching the flags, ADCX carrying
// the low halves and ADOX the high halves in two independent chains. A reduction row adds q * n,
// with q chosen to clear the accumulator's lowest live word. A squaring forms each cross product
// once, doubles them in one pass and adds the squares of the words: half the multiplications of a
// product. Every temporary lives in one crypto-heap block per call.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/rsa_key_internal.h"

namespace crypto {
namespace {

using Wide = unsigned __int128;

struct WideModulus {
  const UINT64 *n;
  int words;  // a multiple of four
  UINT64 rho; // -1/n mod 2^64
};

// t[0, 4 * quads) += a * b[0, 4 * quads) + carryIn (added at t[0]). Returns the word that carries
// out of the top: t + a * b + carryIn stays below 2^64 times the base of t's length, so one word
// holds it. The loop counts in RCX and steps with LEA and JRCXZ, which leave CF and OF alone.
UINT64 MulAddQuads(UINT64 *t, const UINT64 *b, UINT64 a, UINTN quads, UINT64 carryIn) {
  if (quads == 0) return carryIn;
  UINT64 lo, hi, prev = carryIn;
  __asm__ volatile(
      "testq %[prev], %[prev]\n\t"  // clears CF and OF
      "1:\n\t"
      "mulxq 0(%[b]), %[lo], %[hi]\n\t"
      "adcxq 0(%[t]), %[lo]\n\t"
      "adoxq %[prev], %[lo]\n\t"
      "movq %[lo], 0(%[t])\n\t"
      "mulxq 8(%[b]), %[lo], %[prev]\n\t"
      "adcxq 8(%[t]), %[lo]\n\t"
      "adoxq %[hi], %[lo]\n\t"
      "movq %[lo], 8(%[t])\n\t"
      "mulxq 16(%[b]), %[lo], %[hi]\n\t"
      "adcxq 16(%[t]), %[lo]\n\t"
      "adoxq %[prev], %[lo]\n\t"
      "movq %[lo], 16(%[t])\n\t"
      "mulxq 24(%[b]), %[lo], %[prev]\n\t"
      "adcxq 24(%[t]), %[lo]\n\t"
      "adoxq %[hi], %[lo]\n\t"
      "movq %[lo], 24(%[t])\n\t"
      "leaq 32(%[b]), %[b]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -1(%[count]), %[count]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movl $0, %k[lo]\n\t"  // MOV keeps the flags
      "adcxq %[lo], %[prev]\n\t"
      "adoxq %[lo], %[prev]\n\t"
      : [t] "+r"(t), [b] "+r"(b), [count] "+c"(quads), [lo] "=&r"(lo), [hi] "=&r"(hi), [prev] "+r"(prev)
      : "d"(a)
      : "cc", "memory");
  return prev;
}

// out = v + top * R, less n when that is at least n; v + top * R is below 2n. out and v differ.
void FinalSubtract(UINT64 *out, const UINT64 *v, UINT64 top, const WideModulus &m) {
  UINT64 borrow = 0;
  for (int i = 0; i < m.words; ++i) {
    const Wide d = Wide(v[i]) - m.n[i] - borrow;
    out[i] = UINT64(d);
    borrow = UINT64(d >> 64) & 1;
  }
  if (borrow > top) std::memcpy(out, v, sizeof(UINT64) * UINTN(m.words));
}

// out = t / R mod n for t (2 * words words) below n * R, which (t + q * n) / R keeps below 2n.
// Each row clears t's lowest live word; the carry past a row's top goes one word up with a bit of
// its own (extra), since t's upper half is already in use there. t is spent.
void WideReduce(UINT64 *out, UINT64 *t, const WideModulus &m) {
  const int w = m.words;
  UINT64 extra = 0;
  for (int i = 0; i < w; ++i) {
    const UINT64 c = MulAddQuads(t + i, m.n, t[i] * m.rho, UINTN(w) / 4, 0);
    const Wide s = Wide(t[i + w]) + c + extra;
    t[i + w] = UINT64(s);
    extra = UINT64(s >> 64);
  }
  FinalSubtract(out, t + w, extra, m);
}

// out = a * b / R mod n for a, b below n; out may be a or b (both are read before out is written).
// t holds 2 * words words.
void WideMultiply(UINT64 *out, const UINT64 *a, const UINT64 *b, UINT64 *t, const WideModulus &m) {
  const int w = m.words;
  std::memset(t, 0, sizeof(UINT64) * UINTN(2 * w));
  // Row i ends at word i + w - 1; its carry is the first value word i + w takes.
  for (int i = 0; i < w; ++i) t[i + w] = MulAddQuads(t + i, b, a[i], UINTN(w) / 4, 0);
  WideReduce(out, t, m);
}

// t (2 * words words, the sum of the cross products) = 2t + the square of each a[i] at word 2i,
// which is a^2 and fits. Adding a word to itself with ADCX doubles it and carries its top bit into
// the next word; ADOX adds the squares beside that, on its own carry.
void DoubleAndAddSquares(UINT64 *t, const UINT64 *a, UINTN words) {
  UINT64 lo, hi, x;
  __asm__ volatile(
      "xorl %k[x], %k[x]\n\t"  // clears CF and OF
      "1:\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 0(%[t]), %[x]\n\t"
      "adcxq %[x], %[x]\n\t"
      "adoxq %[lo], %[x]\n\t"
      "movq %[x], 0(%[t])\n\t"
      "movq 8(%[t]), %[x]\n\t"
      "adcxq %[x], %[x]\n\t"
      "adoxq %[hi], %[x]\n\t"
      "movq %[x], 8(%[t])\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 16(%[t]), %[t]\n\t"
      "leaq -1(%[count]), %[count]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      : [t] "+r"(t), [a] "+r"(a), [count] "+c"(words), [lo] "=&r"(lo), [hi] "=&r"(hi), [x] "=&r"(x)
      :
      : "rdx", "cc", "memory");
}

// The scratch of a squaring: the sum (2 * words words, and four more that a row's zero words may
// carry into) and a copy of a with four zero words above it.
constexpr UINTN SquareScratchWords(int words) { return 3 * UINTN(words) + 12; }

// out = a * a / R mod n for a below n; out may be a. t holds SquareScratchWords(words) words.
void WideSquare(UINT64 *out, const UINT64 *a, UINT64 *t, const WideModulus &m) {
  const int w = m.words;
  const UINTN sumWords = 2 * UINTN(w) + 4;
  UINT64 *padded = t + sumWords;
  std::memcpy(padded, a, sizeof(UINT64) * UINTN(w));
  std::memset(padded + w, 0, sizeof(UINT64) * 4);
  std::memset(t, 0, sizeof(UINT64) * sumWords);
  // The cross products a[i] * a[j], j > i, at word i + j: row i starts at word 2i + 1. Its length
  // is rounded up to whole groups of four with the zero words above a, so every row runs in the
  // four-word loop; what such a row carries out of its top goes up from there.
  for (int i = 0; i + 1 < w; ++i) {
    const UINTN quads = (UINTN(w - 1 - i) + 3) / 4;
    UINT64 carry = MulAddQuads(t + 2 * i + 1, padded + i + 1, a[i], quads, 0);
    for (UINTN at = 2 * UINTN(i) + 1 + 4 * quads; carry != 0 && at < sumWords; ++at) {
      t[at] += carry;
      carry = t[at] < carry ? 1 : 0;
    }
  }
  DoubleAndAddSquares(t, a, UINTN(w));
  WideReduce(out, t, m);
}

// -1/n mod 2^64 for an odd n: n is its own inverse modulo 8, and each Newton step doubles the bits
// that are right (3, 6, 12, 24, 48, 96).
UINT64 NegativeInverse(UINT64 n0) {
  UINT64 inverse = n0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - n0 * inverse;
  return 0 - inverse;
}

// R^2 mod n for n of `bits` bits. With 64 * words = odd * 2^j (odd odd): 2^(bits - 1), below n,
// is doubled modulo n up to 2^(64 * words + odd), which is 2^odd in Montgomery form; each of j
// Montgomery squarings then doubles the power of two, ending at 2^(64 * words) in Montgomery form,
// that is R^2 mod n. Costs about as much as one verification; the cache keeps the result. work
// holds SquareScratchWords(words) words.
void WideBaseSquared(UINT64 *rr, const WideModulus &m, int bits, UINT64 *work) {
  const int w = m.words;
  const UINTN length = 64 * UINTN(w);
  UINTN odd = length;
  int squarings = 0;
  while ((odd & 1) == 0) {
    odd >>= 1;
    ++squarings;
  }
  std::memset(rr, 0, sizeof(UINT64) * UINTN(w));
  rr[(bits - 1) / 64] = UINT64(1) << ((bits - 1) % 64);
  for (UINTN power = UINTN(bits - 1); power < length + odd; ++power) {
    const UINT64 top = rr[w - 1] >> 63;
    for (int i = w - 1; i > 0; --i) work[i] = (rr[i] << 1) | (rr[i - 1] >> 63);
    work[0] = rr[0] << 1;
    FinalSubtract(rr, work, top, m);
  }
  for (int i = 0; i < squarings; ++i) WideSquare(rr, rr, work, m);
}

// LibTomMath's 60-bit digits as `words` 64-bit words; the value fits (it is below n).
void DigitsToWords(const mp_digit *d, int digits, UINT64 *out, int words) {
  std::memset(out, 0, sizeof(UINT64) * UINTN(words));
  for (int i = 0; i < digits; ++i) {
    const UINTN bit = UINTN(i) * MP_DIGIT_BIT;
    const UINTN at = bit / 64, offset = bit % 64;
    if (at >= UINTN(words)) break;
    out[at] |= d[i] << offset;
    if (offset > 64 - MP_DIGIT_BIT && at + 1 < UINTN(words)) out[at + 1] |= d[i] >> (64 - offset);
  }
}

// The big-endian bytes of a value below 2^(8k) held in `words` words.
void WordsToBigEndian(const UINT64 *v, int words, UINT8 *out, UINTN k) {
  for (UINTN i = 0; i < k; ++i) out[k - 1 - i] = i / 8 < UINTN(words) ? UINT8(v[i / 8] >> (8 * (i % 8))) : 0;
}

}  // namespace

bool PrepareWideMontgomery(RsaKey &key) {
  const int bits = mp_count_bits(&key.n);
  const int w = ((bits + 63) / 64 + 3) & ~3;
  auto *block = static_cast<UINT64 *>(CryptoHeapAlloc(sizeof(UINT64) * UINTN(2 * w)));
  if (block == nullptr) return false;
  UINT64 *n = block, *rr = block + w;
  DigitsToWords(key.n.dp, key.n.used, n, w);
  const WideModulus m{n, w, NegativeInverse(n[0])};
  UINT64 cachedRho = 0;
  if (!FindCachedConstants(kMontgomeryWords, n, w, cachedRho, rr)) {
    CryptoHeapBuffer work(sizeof(UINT64) * SquareScratchWords(w));
    if (!work) {
      CryptoHeapFree(block);
      return false;
    }
    WideBaseSquared(rr, m, bits, reinterpret_cast<UINT64 *>(work.get()));
    CacheConstants(kMontgomeryWords, n, w, m.rho, rr);
  }
  key.wide = block;
  key.words = w;
  key.wideRho = m.rho;
  return true;
}

bool WidePublicOperation(const RsaKey &key, const mp_int &s, UINT8 *output, UINTN k) {
  const int w = key.words;
  CryptoHeapBuffer work(sizeof(UINT64) * (3 * UINTN(w) + SquareScratchWords(w)));
  if (!work) return false;
  UINT64 *plain = reinterpret_cast<UINT64 *>(work.get());  // s
  UINT64 *base = plain + w;                                 // s * R mod n
  UINT64 *acc = base + w;
  UINT64 *t = acc + w;  // the products' scratch
  DigitsToWords(s.dp, s.used, plain, w);
  const WideModulus m{key.wide, w, key.wideRho};
  WideMultiply(base, plain, key.wide + w, t, m);
  std::memcpy(acc, base, sizeof(UINT64) * UINTN(w));
  const bool inMontgomeryForm = WalkExponent(
      key.e, [&] { WideSquare(acc, acc, t, m); },
      [&](bool last) { WideMultiply(acc, acc, last ? plain : base, t, m); });
  if (inMontgomeryForm) {
    std::memcpy(t, acc, sizeof(UINT64) * UINTN(w));
    std::memset(t + w, 0, sizeof(UINT64) * UINTN(w));
    WideReduce(acc, t, m);
  }
  WordsToBigEndian(acc, w, output, k);
  return true;
}

}  // namespace crypto
