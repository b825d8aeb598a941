// RSA keys of the tests' own, made by OpenSSL: one RSA-2048 key, and the same modulus under the
// public exponent 3 with its own private exponent (a second, real key, as only the modulus's
// owner can make one). Signatures are raw private operations on a block the test built.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "test_support.h"

namespace crypto::test {

struct TestRsaKey {
  Bytes modulus;   // unsigned, 256 octets
  Bytes exponent;  // the public exponent
  Bytes privateExponent;
};

struct TestKeyPair {
  TestRsaKey standard;  // e = 65537
  TestRsaKey three;     // the same modulus, e = 3
};

namespace keys_detail {

inline Bytes Unsigned(const BIGNUM *v, int length) {
  Bytes out(static_cast<size_t>(length));
  if (BN_bn2binpad(v, out.data(), length) != length) throw std::runtime_error("BN_bn2binpad");
  return out;
}

inline BIGNUM *Param(EVP_PKEY *key, const char *name) {
  BIGNUM *v = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &v) != 1) throw std::runtime_error(name);
  return v;
}

}  // namespace keys_detail

// Made once per test program: generation takes a moment under the sanitizers.
inline const TestKeyPair &SharedTestKeys() {
  static const TestKeyPair pair = [] {
    using namespace keys_detail;
    for (;;) {
      EVP_PKEY *key = EVP_RSA_gen(2048);
      if (key == nullptr) throw std::runtime_error("EVP_RSA_gen");
      BIGNUM *n = Param(key, OSSL_PKEY_PARAM_RSA_N), *d = Param(key, OSSL_PKEY_PARAM_RSA_D),
             *p = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1), *q = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
      BN_CTX *ctx = BN_CTX_new();
      BIGNUM *phi = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q), *three = BN_new(), *gcd = BN_new();
      BN_sub_word(p1, 1);
      BN_sub_word(q1, 1);
      BN_mul(phi, p1, q1, ctx);
      BN_set_word(three, 3);
      BN_gcd(gcd, three, phi, ctx);
      BIGNUM *d3 = BN_is_one(gcd) ? BN_mod_inverse(nullptr, three, phi, ctx) : nullptr;
      TestKeyPair out;
      if (d3 != nullptr) {
        out.standard = {Unsigned(n, 256), {0x01, 0x00, 0x01}, Unsigned(d, 256)};
        out.three = {out.standard.modulus, {0x03}, Unsigned(d3, 256)};
      }
      BN_free(d3);
      for (BIGNUM *v : {n, d, p, q, phi, p1, q1, three, gcd}) BN_free(v);
      BN_CTX_free(ctx);
      EVP_PKEY_free(key);
      if (!out.standard.modulus.empty()) return out;
      // 3 divides (p-1)(q-1): this modulus has no exponent-3 key; another one does.
    }
  }();
  return pair;
}

// block^d mod n, as long as the modulus: the signature of a block built by the test.
inline Bytes RawSign(const TestRsaKey &key, const Bytes &block) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *m = BN_bin2bn(block.data(), int(block.size()), nullptr);
  BIGNUM *d = BN_bin2bn(key.privateExponent.data(), int(key.privateExponent.size()), nullptr);
  BIGNUM *n = BN_bin2bn(key.modulus.data(), int(key.modulus.size()), nullptr);
  BIGNUM *s = BN_new();
  BN_mod_exp(s, m, d, n, ctx);
  const Bytes out = keys_detail::Unsigned(s, int(key.modulus.size()));
  for (BIGNUM *v : {m, d, n, s}) BN_free(v);
  BN_CTX_free(ctx);
  return out;
}

}  // namespace crypto::test
