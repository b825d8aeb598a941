// The key record and the Montgomery arithmetic of the public operation, for the RSA sources only;
// callers see RsaKey as opaque.
#pragma once

#include <tommath.h>

#include "uefi/base.h"

namespace crypto {

// The Montgomery path sums whole columns of digit products in 128 bits: a column of a product and
// its reduction holds at most 2 * digits products below 2^(2 * MP_DIGIT_BIT), which stays below
// 2^128 up to 127 digits (7620 bits with LibTomMath's 60-bit digits). Longer or even moduli take
// LibTomMath's own exponentiation.
inline constexpr int kMontgomeryMaxDigits = 127;
static_assert(sizeof(mp_digit) == 8 && MP_DIGIT_BIT == 60, "the Montgomery path is written for 60-bit digits");

struct RsaKey {
  BOOLEAN isPrivate;  // always 0: only public keys are built
  mp_int n;
  mp_int e;
  // Made with the key, so a verification neither divides nor sets anything up: -1/n modulo the
  // digit base, and R^2 mod n for R = base^digits (n.used digits). Only for an odd n of 2 up to
  // kMontgomeryMaxDigits digits; montgomery says whether they are there, and for which engine:
  // kMontgomeryDigits (LibTomMath's digits, rho and rr) or kMontgomeryWords (64-bit words, the
  // wide fields below).
  UINT8 montgomery;
  mp_digit rho;
  mp_int rr;
  // The wide engine's copy of n and its R^2 mod n for R = 2^(64 * words), in one crypto-heap block
  // of 2 * words words (n first); words is a multiple of four, n zero above its own length.
  UINT64 *wide;
  int words;
  UINT64 wideRho;
};

inline constexpr UINT8 kMontgomeryNone = 0;
inline constexpr UINT8 kMontgomeryDigits = 1;
inline constexpr UINT8 kMontgomeryWords = 2;

// n from unsigned big-endian bytes without LibTomMath's byte-at-a-time shifting (quadratic in the
// length). MP_OKAY or LibTomMath's error.
mp_err MpFromBigEndian(mp_int *out, const UINT8 *bytes, UINTN length);

// Sets the Montgomery constants of a key whose n is final when n qualifies (and the heap has room
// for them), for the engine active now (ActiveRsaEngine); otherwise montgomery stays
// kMontgomeryNone and the key takes LibTomMath's exponentiation.
void PrepareMontgomery(RsaKey &key);

// The constants of the last few moduli the image met, kept outside the crypto heap (which every
// service call wipes), so a key that verifies again (a db certificate, the platform key, a CA of
// every chain) finds its R^2 mod n instead of dividing again. Only public values live here, each
// entry under the full modulus it was computed from and the form (kMontgomeryDigits or
// kMontgomeryWords) both are held in; a generation count, odd while an entry is rewritten, keeps a
// reader from taking a half-written one.
inline constexpr int kMontgomeryCacheEntries = 4;
inline constexpr int kMontgomeryCacheDigits = 69;  // up to 4140-bit moduli (4352 bits as words)
struct MontgomeryCacheEntry {
  UINT32 generation;
  UINT8 form;
  int digits;  // 0: empty; words for the wide form
  mp_digit rho;
  mp_digit n[kMontgomeryCacheDigits];
  mp_digit rr[kMontgomeryCacheDigits];
};
struct MontgomeryCache {
  MontgomeryCacheEntry entries[kMontgomeryCacheEntries];
  UINT32 next;
};
MontgomeryCache &ImageMontgomeryCache();
void ClearMontgomeryCache();
// rho and rr (count words or digits of the form) of a modulus met before: false when none is kept.
bool FindCachedConstants(UINT8 form, const UINT64 *n, int count, UINT64 &rho, UINT64 *rr);
void CacheConstants(UINT8 form, const UINT64 *n, int count, UINT64 rho, const UINT64 *rr);

// The wide engine (rsa_montgomery_adx.cpp), reached only where CpuHasAdx: its constants for the
// key (false when the heap has no room; the key keeps none then), and the public operation as
// MontgomeryPublicOperation gives it.
bool PrepareWideMontgomery(RsaKey &key);
bool WidePublicOperation(const RsaKey &key, const mp_int &s, UINT8 *output, UINTN k);

// The exponent walk both engines share: left to right over e below its top bit (16 squarings and
// one multiplication for 65537), square() for every bit and multiply(last) for every set one, last
// on bit 0, whose multiplication takes the plain s and so leaves Montgomery form on the way.
// Returns whether the result is still in Montgomery form (an even exponent, none of a usable key,
// ends on a squaring; e = 1 never multiplies) and wants one more reduction.
template <class Square, class Multiply>
bool WalkExponent(const mp_int &e, Square square, Multiply multiply) {
  const int top = mp_count_bits(&e) - 1;
  for (int bit = top - 1; bit >= 0; --bit) {
    square();
    if (((e.dp[bit / MP_DIGIT_BIT] >> (bit % MP_DIGIT_BIT)) & 1) != 0) multiply(bit == 0);
  }
  return (e.dp[0] & 1) == 0 || top == 0;
}

// s^e mod n through the key's Montgomery constants, as exactly k big-endian bytes: s < n holds.
// False when the heap ran out.
bool MontgomeryPublicOperation(const RsaKey &key, const mp_int &s, UINT8 *output, UINTN k);

}  // namespace crypto
