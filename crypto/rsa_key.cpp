// RSA public keys and the public operation over LibTomMath.
#include <tommath.h>

#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/rsa.h"
#include "crypto/rsa_key_internal.h"

namespace crypto {
namespace {

RsaKey *NewKey() {
  auto *key = static_cast<RsaKey *>(CryptoHeapAlloc(sizeof(RsaKey)));
  if (key == nullptr) return nullptr;
  std::memset(key, 0, sizeof(*key));
  if (mp_init(&key->n) != MP_OKAY) {
    CryptoHeapFree(key);
    return nullptr;
  }
  if (mp_init(&key->e) != MP_OKAY) {
    mp_clear(&key->n);
    CryptoHeapFree(key);
    return nullptr;
  }
  if (mp_init(&key->rr) != MP_OKAY) {
    mp_clear(&key->e);
    mp_clear(&key->n);
    CryptoHeapFree(key);
    return nullptr;
  }
  return key;
}

// A DER INTEGER's content as a LibTomMath integer, two's complement sign kept, so a negative
// modulus or exponent is seen and refused.
bool ReadDerInteger(const DerElement &element, mp_int &out) {
  if (element.length == 0) return false;
  if (MpFromBigEndian(&out, element.content, element.length) != MP_OKAY) return false;
  if ((element.content[0] & 0x80) != 0) {
    // Value minus 2^(8 * length); only its sign matters to the callers.
    mp_int bias;
    if (mp_init(&bias) != MP_OKAY) return false;
    bool ok = mp_2expt(&bias, int(element.length) * 8) == MP_OKAY && mp_sub(&out, &bias, &out) == MP_OKAY;
    mp_clear(&bias);
    return ok;
  }
  return true;
}

class MpInt {
 public:
  MpInt() : ok_(mp_init(&v_) == MP_OKAY) {}
  ~MpInt() {
    if (ok_) mp_clear(&v_);
  }
  MpInt(const MpInt &) = delete;
  MpInt &operator=(const MpInt &) = delete;
  bool ok() const { return ok_; }
  mp_int *get() { return &v_; }

 private:
  mp_int v_;
  bool ok_;
};

// s^e mod n for an odd n beyond the Montgomery path's length and a short exponent: square-and-
// multiply in LibTomMath's Montgomery form, 16 squarings and one multiplication for 65537.
// LibTomMath's general exponentiation spends a third more on a window table that a 17-bit exponent
// cannot use.
bool ShortExponentMontgomery(mp_int *s, const mp_int *e, const mp_int *n, mp_int *r) {
  mp_digit rho;
  if (mp_montgomery_setup(n, &rho) != MP_OKAY) return false;
  MpInt base, acc;
  if (!base.ok() || !acc.ok()) return false;
  // base = s * R mod n, the Montgomery form of s.
  if (mp_montgomery_calc_normalization(base.get(), n) != MP_OKAY || mp_mulmod(s, base.get(), n, base.get()) != MP_OKAY)
    return false;
  if (mp_copy(base.get(), acc.get()) != MP_OKAY) return false;
  for (int bit = mp_count_bits(e) - 2; bit >= 0; --bit) {
    if (mp_sqr(acc.get(), acc.get()) != MP_OKAY || mp_montgomery_reduce(acc.get(), n, rho) != MP_OKAY) return false;
    const bool set = ((e->dp[bit / MP_DIGIT_BIT] >> (bit % MP_DIGIT_BIT)) & 1) != 0;
    if (set && (mp_mul(acc.get(), base.get(), acc.get()) != MP_OKAY ||
                mp_montgomery_reduce(acc.get(), n, rho) != MP_OKAY))
      return false;
  }
  // Out of Montgomery form.
  if (mp_montgomery_reduce(acc.get(), n, rho) != MP_OKAY) return false;
  return mp_copy(acc.get(), r) == MP_OKAY;
}

// A key that can verify nothing falsely: s^1 is s itself, so an exponent of 1 (or any even or
// larger one, which no RSA key has) would let a "signature" that is the block itself verify; a
// modulus shorter than the shortest block the PKCS#1 v1.5 checks accept can hold no signature.
bool UsablePublicKey(const RsaKey &key) {
  if (key.n.sign == MP_NEG || key.e.sign == MP_NEG) return false;
  if (UINTN(mp_count_bits(&key.n)) <= 8 * (kMinRsaModulusBytes - 1)) return false;
  if (!mp_isodd(&key.e) || mp_cmp_d(&key.e, 3) == MP_LT) return false;
  return mp_cmp_mag(&key.e, &key.n) == MP_LT;
}

bool ModularExponent(mp_int *s, const mp_int *e, const mp_int *n, mp_int *r) {
  if (mp_isodd(n) && mp_count_bits(e) >= 1 && mp_count_bits(e) <= 64 && mp_count_bits(n) > MP_DIGIT_BIT)
    return ShortExponentMontgomery(s, e, n, r);
  return mp_exptmod(s, e, n, r) == MP_OKAY;
}

}  // namespace

RsaKey *RsaKeyFromModulus(const UINT8 *modulus, UINTN length) {
  if (modulus == nullptr || length == 0) return nullptr;
  static constexpr UINT8 kExponent[] = {0x01, 0x00, 0x01};
  RsaKey *key = NewKey();
  if (key == nullptr) return nullptr;
  if (MpFromBigEndian(&key->n, modulus, length) != MP_OKAY ||
      MpFromBigEndian(&key->e, kExponent, sizeof(kExponent)) != MP_OKAY || !UsablePublicKey(*key)) {
    RsaKeyFree(key);
    return nullptr;
  }
  PrepareMontgomery(*key);
  return key;
}

RsaKey *RsaKeyFromDer(const UINT8 *der, UINTN length) {
  if (der == nullptr) return nullptr;
  DerElement sequence, n, e;
  if (ReadDerElement(der, length, sequence) != kCryptoOk || sequence.cls != kDerUniversal ||
      sequence.tag != kDerSequence)
    return nullptr;
  DerCursor inner(sequence);
  if (!inner.NextUniversal(n, kDerInteger) || !inner.NextUniversal(e, kDerInteger) || !inner.AtEnd()) return nullptr;
  RsaKey *key = NewKey();
  if (key == nullptr) return nullptr;
  if (!ReadDerInteger(n, key->n) || !ReadDerInteger(e, key->e) || !UsablePublicKey(*key)) {
    RsaKeyFree(key);
    return nullptr;
  }
  PrepareMontgomery(*key);
  return key;
}

void RsaKeyFree(RsaKey *key) {
  if (key == nullptr) return;
  mp_clear(&key->n);
  mp_clear(&key->e);
  mp_clear(&key->rr);
  CryptoHeapFree(key->wide);
  CryptoHeapFree(key);
}

UINTN RsaModulusBits(const RsaKey *key) {
  if (key == nullptr || key->n.sign == MP_NEG) return 0;
  return UINTN(mp_count_bits(&key->n));
}

INTN RsaPublicOperation(const UINT8 *signature, UINTN signatureLength, UINT8 *output, UINTN &outputLength,
                        const RsaKey *key) {
  if (key == nullptr || signature == nullptr || output == nullptr || signatureLength == 0) return kCryptoFail;
  if (key->n.sign == MP_NEG || key->e.sign == MP_NEG) return kCryptoFail;
  MpInt s;
  if (!s.ok() || MpFromBigEndian(s.get(), signature, signatureLength) != MP_OKAY) return kCryptoFail;
  if (mp_cmp_mag(s.get(), &key->n) != MP_LT) return kCryptoFail;
  const UINTN k = (UINTN(mp_count_bits(&key->n)) + 7) / 8;
  if (outputLength < k) {
    outputLength = k;
    return kCryptoFail;
  }
  if (key->montgomery && mp_count_bits(&key->e) <= 64) {
    if (!MontgomeryPublicOperation(*key, *s.get(), output, k)) return kCryptoFail;
    outputLength = k;
    return kCryptoOk;
  }
  MpInt r;
  if (!r.ok() || !ModularExponent(s.get(), &key->e, &key->n, r.get())) return kCryptoFail;
  const UINTN size = mp_ubin_size(r.get());
  if (size > k) return kCryptoFail;
  std::memset(output, 0, k - size);
  size_t written = 0;
  if (mp_to_ubin(r.get(), output + (k - size), size, &written) != MP_OKAY || written != size) return kCryptoFail;
  outputLength = k;
  return kCryptoOk;
}

}  // namespace crypto
