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
  // kMontgomeryMaxDigits digits; montgomery says whether they are there.
  BOOLEAN montgomery;
  mp_digit rho;
  mp_int rr;
};

// n from unsigned big-endian bytes without LibTomMath's byte-at-a-time shifting (quadratic in the
// length). MP_OKAY or LibTomMath's error.
mp_err MpFromBigEndian(mp_int *out, const UINT8 *bytes, UINTN length);

// Sets rho and rr of a key whose n is final when n qualifies (and the heap has room for rr);
// otherwise montgomery stays 0 and the key takes LibTomMath's exponentiation.
void PrepareMontgomery(RsaKey &key);

// The constants of the last few moduli the image met, kept outside the crypto heap (which every
// service call wipes), so a key that verifies again (a db certificate, the platform key, a CA of
// every chain) finds its R^2 mod n instead of dividing again. Only public values live here, each
// entry under the full modulus it was computed from; a generation count, odd while an entry is
// rewritten, keeps a reader from taking a half-written one.
inline constexpr int kMontgomeryCacheEntries = 4;
inline constexpr int kMontgomeryCacheDigits = 69;  // up to 4140-bit moduli
struct MontgomeryCacheEntry {
  UINT32 generation;
  int digits;  // 0: empty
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

// s^e mod n through the key's Montgomery constants, as exactly k big-endian bytes: s < n holds.
// False when the heap ran out.
bool MontgomeryPublicOperation(const RsaKey &key, const mp_int &s, UINT8 *output, UINTN k);

}  // namespace crypto
