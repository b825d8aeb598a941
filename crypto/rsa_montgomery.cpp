// Montgomery arithmetic for the RSA public operation, on LibTomMath's own digits. LibTomMath keeps
// the key (n, e and R^2 mod n are its integers); what it lacks for a fast verification is a fused
// multiply-and-reduce, so the hot loop is here: a product and its reduction are summed column by
// column into one 128-bit accumulator (product scanning), which the 60-bit digits leave room for
// without carry handling inside a column. A squaring sums each cross product once and doubles it.
// Every temporary lives in one crypto-heap block per call.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/rsa.h"
#include "crypto/rsa_key_internal.h"

namespace crypto {
namespace {

using Wide = unsigned __int128;
constexpr mp_digit kMask = MP_MASK;
constexpr int kBits = MP_DIGIT_BIT;

// The modulus as the loops see it: `digits` digits, with -1/n mod base.
struct Modulus {
  const mp_digit *n;
  int digits;
  mp_digit rho;
};

// The sum over j in [lo, hi) of x[j] * y[k - j]: one column of a product. Two sums in flight keep
// the additions of one product off the carry chain of the next.
__attribute__((always_inline)) inline Wide Column(const mp_digit *x, const mp_digit *y, int k, int lo, int hi) {
  Wide even = 0, odd = 0;
  const mp_digit *px = x + lo, *end = x + hi;
  const mp_digit *py = y + k - lo;
  for (; px + 1 < end; px += 2, py -= 2) {
    even += Wide(px[0]) * py[0];
    odd += Wide(px[1]) * py[-1];
  }
  if (px < end) even += Wide(px[0]) * py[0];
  return even + odd;
}

// t (digits digits) plus `top` times base^digits, less n when that is at least n: the result of a
// Montgomery product is below 2n, so one subtraction brings it below n.
void FinalSubtract(mp_digit *t, mp_digit top, const Modulus &m) {
  bool atLeast = top != 0;
  if (!atLeast) {
    atLeast = true;  // equal counts as at least
    for (int i = m.digits - 1; i >= 0; --i) {
      if (t[i] != m.n[i]) {
        atLeast = t[i] > m.n[i];
        break;
      }
    }
  }
  if (!atLeast) return;
  mp_digit borrow = 0;
  for (int i = 0; i < m.digits; ++i) {
    const mp_digit d = t[i] - m.n[i] - borrow;  // wraps below zero: bit 63 set
    t[i] = d & kMask;
    borrow = d >> 63;
  }
}

// out = a * b / R mod n for a, b below n. out may be a or b: a digit of the result is written only
// once no later column reads the digits of a and b at its place.
void MontgomeryMultiply(mp_digit *out, const mp_digit *a, const mp_digit *b, mp_digit *q, const Modulus &m) {
  const int digits = m.digits;
  const mp_digit *n = m.n;
  Wide acc = 0;
  for (int k = 0; k < digits; ++k) {
    acc += Column(a, b, k, 0, k + 1) + Column(q, n, k, 0, k);
    q[k] = (mp_digit(acc) * m.rho) & kMask;
    acc += Wide(q[k]) * n[0];  // clears the column's low digit
    acc >>= kBits;
  }
  for (int k = digits; k < 2 * digits - 1; ++k) {
    acc += Column(a, b, k, k - digits + 1, digits) + Column(q, n, k, k - digits + 1, digits);
    out[k - digits] = mp_digit(acc) & kMask;
    acc >>= kBits;
  }
  out[digits - 1] = mp_digit(acc) & kMask;
  FinalSubtract(out, mp_digit(acc >> kBits), m);
}

// out = a * a / R mod n; out may be a.
void MontgomerySquare(mp_digit *out, const mp_digit *a, mp_digit *q, const Modulus &m) {
  const int digits = m.digits;
  const mp_digit *n = m.n;
  Wide acc = 0;
  for (int k = 0; k < digits; ++k) {
    acc += (Column(a, a, k, 0, (k + 1) / 2) << 1) + Column(q, n, k, 0, k);
    if ((k & 1) == 0) acc += Wide(a[k / 2]) * a[k / 2];
    q[k] = (mp_digit(acc) * m.rho) & kMask;
    acc += Wide(q[k]) * n[0];
    acc >>= kBits;
  }
  for (int k = digits; k < 2 * digits - 1; ++k) {
    acc += (Column(a, a, k, k - digits + 1, (k + 1) / 2) << 1) + Column(q, n, k, k - digits + 1, digits);
    if ((k & 1) == 0) acc += Wide(a[k / 2]) * a[k / 2];
    out[k - digits] = mp_digit(acc) & kMask;
    acc >>= kBits;
  }
  out[digits - 1] = mp_digit(acc) & kMask;
  FinalSubtract(out, mp_digit(acc >> kBits), m);
}

// out = a / R mod n for a below n: the way out of Montgomery form.
void MontgomeryReduce(mp_digit *out, const mp_digit *a, mp_digit *q, const Modulus &m) {
  const int digits = m.digits;
  const mp_digit *n = m.n;
  Wide acc = 0;
  for (int k = 0; k < digits; ++k) {
    acc += a[k] + Column(q, n, k, 0, k);
    q[k] = (mp_digit(acc) * m.rho) & kMask;
    acc += Wide(q[k]) * n[0];
    acc >>= kBits;
  }
  for (int k = digits; k < 2 * digits - 1; ++k) {
    acc += Column(q, n, k, k - digits + 1, digits);
    out[k - digits] = mp_digit(acc) & kMask;
    acc >>= kBits;
  }
  out[digits - 1] = mp_digit(acc) & kMask;
  FinalSubtract(out, mp_digit(acc >> kBits), m);
}

int BitLength(mp_digit d) { return d == 0 ? 0 : 64 - __builtin_clzll(d); }

// base^(2 * digits) mod n, as digits digits, by schoolbook division steps: a remainder below n is
// shifted up one digit and reduced again, digits + 1 times from base^(digits - 1). Against a
// divisor whose top digit has its top bit set (n shifted up, and the remainder with it) the
// quotient digit guessed from the top two digits is at most two too large (Knuth's Theorem B); the
// step adds n back while the remainder is negative. work holds 2 * digits + 1 digits.
void BaseSquaredModulo(mp_digit *out, const Modulus &m, mp_digit *work) {
  const int digits = m.digits;
  mp_digit *v = work;            // n << shift
  mp_digit *u = work + digits;   // the remainder, digits + 1 digits
  const int shift = kBits - BitLength(m.n[digits - 1]);
  for (int i = 0; i < digits; ++i) {
    const mp_digit below = (shift != 0 && i > 0) ? m.n[i - 1] >> (kBits - shift) : 0;
    v[i] = ((m.n[i] << shift) & kMask) | below;
  }
  // base^(digits - 1) << shift is below v: n > base^(digits - 1), since n is odd and of this length.
  std::memset(u, 0, sizeof(mp_digit) * (digits + 1));
  u[digits - 1] = mp_digit(1) << shift;
  for (int step = 0; step <= digits; ++step) {
    std::memmove(u + 1, u, sizeof(mp_digit) * digits);
    u[0] = 0;
    const Wide top = (Wide(u[digits]) << kBits) | u[digits - 1];
    Wide guess = top / v[digits - 1];
    if (guess > kMask) guess = kMask;
    const mp_digit qhat = mp_digit(guess);
    // u -= qhat * v, digit by digit with a signed borrow; the top digit may go negative.
    mp_digit carry = 0;
    INT64 borrow = 0;
    for (int i = 0; i < digits; ++i) {
      const Wide p = Wide(qhat) * v[i] + carry;
      carry = mp_digit(p >> kBits);
      const INT64 d = INT64(u[i]) - INT64(mp_digit(p) & kMask) + borrow;
      u[i] = mp_digit(d) & kMask;
      borrow = d >> kBits;
    }
    INT64 high = INT64(u[digits]) - INT64(carry) + borrow;
    while (high < 0) {
      mp_digit c = 0;
      for (int i = 0; i < digits; ++i) {
        const mp_digit s = u[i] + v[i] + c;
        u[i] = s & kMask;
        c = s >> kBits;
      }
      high += INT64(c);
    }
    u[digits] = mp_digit(high);  // zero: the remainder is below v again
  }
  for (int i = 0; i < digits; ++i) {
    const mp_digit above = (shift != 0 && i + 1 < digits) ? u[i + 1] << (kBits - shift) : 0;
    out[i] = ((u[i] >> shift) | above) & kMask;
  }
}

// Fifteen bytes are exactly two 60-bit digits: the conversions go fifteen bytes at a time from the
// low end, and byte by byte over what is left at the top.
constexpr UINTN kPairBytes = 15;
static_assert(8 * kPairBytes == 2 * kBits);

// The big-endian bytes of a value below 2^(8k) held in `digits` digits.
void DigitsToBigEndian(const mp_digit *d, int digits, UINT8 *out, UINTN k) {
  UINTN done = 0;
  int at = 0;
  for (; done + kPairBytes <= k && at + 1 < digits; done += kPairBytes, at += 2) {
    Wide pair = (Wide(d[at + 1]) << kBits) | d[at];
    for (UINTN i = 0; i < kPairBytes; ++i, pair >>= 8) out[k - 1 - done - i] = UINT8(pair);
  }
  for (UINTN i = done; i < k; ++i) {
    const UINTN bit = 8 * i;
    const UINTN digit = bit / kBits, offset = bit % kBits;
    mp_digit v = digit < UINTN(digits) ? d[digit] >> offset : 0;
    if (offset > UINTN(kBits - 8) && digit + 1 < UINTN(digits)) v |= d[digit + 1] << (kBits - offset);
    out[k - 1 - i] = UINT8(v);
  }
}

}  // namespace

mp_err MpFromBigEndian(mp_int *out, const UINT8 *bytes, UINTN length) {
  while (length != 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  mp_zero(out);
  if (length == 0) return MP_OKAY;
  if (length > UINTN(INT32_MAX / 8)) return MP_VAL;
  const int digits = int((8 * length + kBits - 1) / kBits);
  const mp_err status = mp_grow(out, digits);
  if (status != MP_OKAY) return status;
  std::memset(out->dp, 0, sizeof(mp_digit) * UINTN(digits));
  UINTN done = 0;
  for (int at = 0; done + kPairBytes <= length; done += kPairBytes, at += 2) {
    Wide pair = 0;
    for (UINTN i = 0; i < kPairBytes; ++i) pair = (pair << 8) | bytes[length - done - kPairBytes + i];
    out->dp[at] = mp_digit(pair) & kMask;
    out->dp[at + 1] = mp_digit(pair >> kBits);
  }
  for (UINTN i = done; i < length; ++i) {
    const mp_digit byte = bytes[length - 1 - i];
    const UINTN bit = 8 * i;
    const UINTN at = bit / kBits, offset = bit % kBits;
    out->dp[at] |= (byte << offset) & kMask;
    if (offset > UINTN(kBits - 8)) out->dp[at + 1] |= byte >> (kBits - offset);
  }
  out->used = digits;
  out->sign = MP_ZPOS;
  mp_clamp(out);
  return MP_OKAY;
}

MontgomeryCache &ImageMontgomeryCache() {
  static MontgomeryCache cache;
  return cache;
}

void ClearMontgomeryCache() {
  MontgomeryCache &cache = ImageMontgomeryCache();
  for (MontgomeryCacheEntry &entry : cache.entries) {
    __atomic_store_n(&entry.generation, entry.generation + 1, __ATOMIC_RELEASE);
    entry.digits = 0;
    __atomic_store_n(&entry.generation, entry.generation + 1, __ATOMIC_RELEASE);
  }
}

// Copies the constants of a modulus met before. An entry being rewritten (odd generation), or
// rewritten while it was read (a notification that verified with another key in between), is no
// hit: the reader computes the constants itself.
bool FindCachedConstants(UINT8 form, const UINT64 *n, int count, UINT64 &rho, UINT64 *rr) {
  if (count > kMontgomeryCacheDigits) return false;
  for (const MontgomeryCacheEntry &entry : ImageMontgomeryCache().entries) {
    const UINT32 before = __atomic_load_n(&entry.generation, __ATOMIC_ACQUIRE);
    if ((before & 1) != 0 || entry.form != form || entry.digits != count ||
        std::memcmp(entry.n, n, sizeof(UINT64) * UINTN(count)) != 0)
      continue;
    rho = entry.rho;
    std::memcpy(rr, entry.rr, sizeof(UINT64) * UINTN(count));
    if (__atomic_load_n(&entry.generation, __ATOMIC_ACQUIRE) == before) return true;
  }
  return false;
}

void CacheConstants(UINT8 form, const UINT64 *n, int count, UINT64 rho, const UINT64 *rr) {
  if (count > kMontgomeryCacheDigits) return;
  MontgomeryCache &cache = ImageMontgomeryCache();
  MontgomeryCacheEntry &entry = cache.entries[cache.next % kMontgomeryCacheEntries];
  cache.next = (cache.next + 1) % kMontgomeryCacheEntries;
  const UINT32 generation = entry.generation | 1;
  __atomic_store_n(&entry.generation, generation, __ATOMIC_RELEASE);
  entry.form = form;
  entry.digits = count;
  entry.rho = rho;
  std::memcpy(entry.n, n, sizeof(UINT64) * UINTN(count));
  std::memcpy(entry.rr, rr, sizeof(UINT64) * UINTN(count));
  __atomic_store_n(&entry.generation, generation + 1, __ATOMIC_RELEASE);
}

void PrepareMontgomery(RsaKey &key) {
  key.montgomery = kMontgomeryNone;
  const int digits = key.n.used;
  if (key.n.sign == MP_NEG || !mp_isodd(&key.n) || digits < 2 || digits > kMontgomeryMaxDigits) return;
  if (ActiveRsaEngine() == RsaEngine::Adx) {
    if (PrepareWideMontgomery(key)) key.montgomery = kMontgomeryWords;
    return;
  }
  // Without the memory the key takes LibTomMath's exponentiation, which would not find it either.
  if (mp_grow(&key.rr, digits) != MP_OKAY) return;
  if (!FindCachedConstants(kMontgomeryDigits, key.n.dp, digits, key.rho, key.rr.dp)) {
    CryptoHeapBuffer work(sizeof(mp_digit) * UINTN(2 * digits + 1));
    if (!work || mp_montgomery_setup(&key.n, &key.rho) != MP_OKAY) return;
    const Modulus m{key.n.dp, digits, key.rho};
    BaseSquaredModulo(key.rr.dp, m, reinterpret_cast<mp_digit *>(work.get()));
    CacheConstants(kMontgomeryDigits, key.n.dp, digits, key.rho, key.rr.dp);
  }
  key.rr.used = digits;
  key.rr.sign = MP_ZPOS;
  mp_clamp(&key.rr);
  key.montgomery = kMontgomeryDigits;
}

bool MontgomeryPublicOperation(const RsaKey &key, const mp_int &s, UINT8 *output, UINTN k) {
  if (key.montgomery == kMontgomeryWords) return WidePublicOperation(key, s, output, k);
  const int digits = key.n.used;
  CryptoHeapBuffer work(sizeof(mp_digit) * UINTN(4 * digits));
  if (!work) return false;
  mp_digit *plain = reinterpret_cast<mp_digit *>(work.get());  // s
  mp_digit *base = plain + digits;                               // s * R mod n
  mp_digit *acc = base + digits;
  mp_digit *q = acc + digits;
  // Every operand as exactly `digits` digits, zero above its own.
  std::memset(plain, 0, sizeof(mp_digit) * UINTN(3 * digits));
  std::memcpy(plain, s.dp, sizeof(mp_digit) * UINTN(s.used));
  std::memcpy(acc, key.rr.dp, sizeof(mp_digit) * UINTN(key.rr.used));
  const Modulus m{key.n.dp, digits, key.rho};

  MontgomeryMultiply(base, plain, acc, q, m);
  std::memcpy(acc, base, sizeof(mp_digit) * UINTN(digits));
  const bool inMontgomeryForm = WalkExponent(
      key.e, [&] { MontgomerySquare(acc, acc, q, m); },
      [&](bool last) { MontgomeryMultiply(acc, acc, last ? plain : base, q, m); });
  if (inMontgomeryForm) MontgomeryReduce(acc, acc, q, m);
  DigitsToBigEndian(acc, digits, output, k);
  return true;
}

}  // namespace crypto
