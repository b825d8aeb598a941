// RSA verification against OpenSSL: every signature of the committed vectors, made and judged by
// `openssl pkeyutl`, gets OpenSSL's verdict here too; MGF1 is compared with libcrypto's in the same
// process. The block rules are shown on hand-made encoded messages.
// PKCS1_MGF1 is the independent MGF1 we compare with; OpenSSL 3 marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <random>

#include <map>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "crypto/rsa_key_internal.h"
#include "crypto/x509.h"
#include "test_support.h"

namespace crypto {
namespace {

using test::Bytes;
using test::FromHex;

// A name other than the first three falls through to the SHA-512 length, so an unknown hash in a
// vector line shows up as a digest size mismatch in the caller unless its digest has 64 bytes.
UINTN DigestLength(const std::string &hash) {
  if (hash == "sha1") return kSha1DigestSize;
  if (hash == "sha256") return kSha256DigestSize;
  if (hash == "sha384") return kSha384DigestSize;
  return kSha512DigestSize;
}

// Fixture for tests that need a key from the vector directory. The DER read for a key stays owned
// by the fixture until the test ends, so a key can be used after Key returns whether or not it
// still refers to those bytes.
class RsaTest : public test::HeapTest {
 protected:
  // Returns nullptr when the DER is refused, so callers check before use. The caller owns the key,
  // and a test that counts heap blocks or makes keys in a loop gives it back with RsaKeyFree.
  RsaKey *Key(const std::string &name) {
    keys_.push_back(std::make_unique<Bytes>(test::ReadFile(test::VectorPath("keys/" + name + ".der"))));
    return RsaKeyFromDer(keys_.back()->data(), keys_.back()->size());
  }
  // Recovers the encoded message as signature^e mod n. The length goes in as the capacity (1024,
  // twice what an RSA-4096 key needs) and comes back as the octets written, to which the result is
  // then cut. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  Bytes Em(RsaKey *key, const Bytes &signature) {
    Bytes em(1024);
    UINTN length = em.size();
    EXPECT_EQ(RsaPublicOperation(signature.data(), signature.size(), em.data(), length, key), kCryptoOk);
    em.resize(length);
    return em;
  }

 private:
  std::vector<std::unique_ptr<Bytes>> keys_;
};

// The tests of the arithmetic run once per engine the processor can run: the portable digits and
// MULX/ADCX/ADOX. A key keeps the engine it was made under, so the engine is chosen first.
class RsaEngines : public RsaTest, public ::testing::WithParamInterface<RsaEngine> {
 protected:
  // The base comes first so that the heap exists before anything else runs. The processor check
  // must precede the selection: a skip returns from here, the test body is not run, and the last
  // assertion proves that the requested engine is really the active one.
  void SetUp() override {
    RsaTest::SetUp();
    if (GetParam() == RsaEngine::Adx && !CpuHasAdx()) GTEST_SKIP() << "no BMI2 and ADX";
    SelectRsaEngine(GetParam());
    ASSERT_EQ(ActiveRsaEngine(), GetParam());
  }
  // The selection is process-wide, so it goes back to Auto for the tests that follow. This also
  // runs after a skipped SetUp.
  void TearDown() override {
    SelectRsaEngine(RsaEngine::Auto);
    RsaTest::TearDown();
  }
};

// Where our verdict differs from OpenSSL's, and why.
const std::map<std::string, std::string> kLenient = {
    {"raw_no_null.bin", "a DigestInfo whose AlgorithmIdentifier has no NULL parameters is accepted here"},
    {"raw_nonminimal_len.bin", "DER lengths in long form are read without asking for the shortest form"},
};

// Each line has seven fields: scheme, key name, hash, salt length, digest in hex, signature file
// and OpenSSL's verdict. The signature is opened with the public key once, then the encoded
// message is judged by the PSS or the PKCS#1 v1.5 rules.
TEST_P(RsaEngines, VerdictsMatchOpenSsl) {
  const auto lines = test::ReadLines(test::VectorPath("sigs.txt"));
  // A floor on the count keeps an empty or truncated list from passing by having nothing to
  // compare.
  ASSERT_GE(lines.size(), 40u);
  for (const auto &line : lines) {
    const auto f = test::Split(line, '|');
    ASSERT_EQ(f.size(), 7u) << line;
    const std::string &scheme = f[0], &file = f[5];
    SCOPED_TRACE(scheme + " " + f[1] + " " + f[2] + " salt " + f[3] + " " + file);
    CryptoHeapSession call;
    RsaKey *key = Key(f[1]);
    ASSERT_NE(key, nullptr);
    const Bytes signature = test::ReadFile(test::VectorPath("sigs/" + file));
    const Bytes digest = FromHex(f[4]);
    ASSERT_EQ(digest.size(), DigestLength(f[2]));
    bool ours;
    if (scheme == "pss") {
      const Bytes em = Em(key, signature);
      // The modulus size in bits is derived from the signature, which has as many octets as the
      // modulus: 256 octets give 2048 bits.
      const INTN r = VerifyRsaPss(digest.data(), digest.size(), em.data(), em.size(), std::stoul(f[3]), 8 * signature.size());
      ours = r == kPssValid;
    } else {
      const Bytes em = Em(key, signature);
      ours = VerifyPkcs1v15DigestInfo(digest.data(), digest.size(), em.data(), em.size()) == kCryptoOk;
      // The certificate path (unpadding, then the DigestInfo) must come to the same verdict.
      Bytes block(signature.size());
      // In: the capacity of the block. Out: the length of the unpadded DigestInfo, which
      // ParseDigestInfo then takes as its input length.
      UINTN blockLength = block.size();
      Oid algorithm;
      const UINT8 *carried = nullptr;
      UINTN carriedLength = 0;
      const bool viaUnpadding =
          RsaPublicDecryptPkcs1(key, signature.data(), signature.size(), block.data(), blockLength) == kCryptoOk &&
          ParseDigestInfo(block.data(), blockLength, algorithm, carried, carriedLength) == kCryptoOk &&
          DigestOidMatchesLength(algorithm, digest.size()) && carriedLength == digest.size() &&
          std::memcmp(carried, digest.data(), digest.size()) == 0;
      // Compared before OpenSSL's verdict is consulted, so the two paths must also agree on the
      // files listed in kLenient.
      EXPECT_EQ(viaUnpadding, ours);
    }
    const bool openssl = f[6] == "ok";
    // A listed file must differ from OpenSSL. If the parser becomes stricter, its entry fails here
    // and has to be removed, so the list cannot go stale.
    if (auto it = kLenient.find(file); it != kLenient.end())
      EXPECT_NE(ours, openssl) << it->second;
    else
      EXPECT_EQ(ours, openssl);
    RsaKeyFree(key);
  }
}

// The certificate and the key file hold the same RSA-2048 modulus. RsaKeyFromModulus is given no
// exponent, so equal results for one signature show that it supplies the one the DER key carries.
TEST_F(RsaTest, KeyFromModulusMatchesKeyFromCertificate) {
  const Bytes der = test::ReadFile(test::VectorPath("certs/leaf.der"));
  X509Certificate *leaf = ParseX509Certificate(der.data(), der.size());
  ASSERT_NE(leaf, nullptr);
  const UINT8 *modulus;
  UINTN length;
  ASSERT_EQ(GetRsaModulus(*leaf, modulus, length), kCryptoOk);
  ASSERT_EQ(length, 256u);
  RsaKey *fromModulus = RsaKeyFromModulus(modulus, length);
  RsaKey *fromDer = Key("rsa2048");
  ASSERT_TRUE(fromModulus && fromDer);
  EXPECT_EQ(RsaModulusBits(fromModulus), 2048u);
  const Bytes signature = test::ReadFile(test::VectorPath("sigs/pkcs1_2048_sha256.bin"));
  EXPECT_EQ(Em(fromModulus, signature), Em(fromDer, signature));
  EXPECT_EQ(RsaKeyFromModulus(nullptr, 256), nullptr);
}

// Covers the edges of the input range and of the output length: a signature must be below the
// modulus and not empty, and the buffer must hold a full modulus.
TEST_P(RsaEngines, PublicOperationLimits) {
  RsaKey *key = Key("rsa2048");
  ASSERT_NE(key, nullptr);
  const Bytes der = test::ReadFile(test::VectorPath("keys/rsa2048.der"));
  // The modulus itself (taken from the key) is not below the modulus.
  DerElement seq, n;
  ASSERT_EQ(ReadDerElement(der.data(), der.size(), seq), kCryptoOk);
  DerCursor in(seq);
  ASSERT_TRUE(in.NextUniversal(n, kDerInteger));
  // The modulus has its top bit set, so its INTEGER starts with a 0x00 sign octet. Skipping it
  // turns 257 content octets into the 256 of the number.
  const Bytes modulus(n.content + 1, n.content + n.length);
  Bytes out(256);
  UINTN outLength = out.size();
  // Taken after the key is made, so that the memory used for parsing is not charged to the two
  // refused operations below.
  const UINT64 highWater = GetCryptoHeapStats().highWater;
  EXPECT_EQ(RsaPublicOperation(modulus.data(), modulus.size(), out.data(), outLength, key), kCryptoFail);
  Bytes above = modulus;
  // Puts 0x01 before the modulus, which gives a 257-octet number larger than n.
  above.insert(above.begin(), 0x01);
  EXPECT_EQ(RsaPublicOperation(above.data(), above.size(), out.data(), outLength, key), kCryptoFail);
  EXPECT_LE(GetCryptoHeapStats().highWater, highWater + 2 * 512) << "no exponentiation was started";

  Bytes one(256, 0);
  one.back() = 1;
  // One octet less than the modulus needs. The call must fail and still replace 255 by 256, so
  // that a caller can learn the size and try again.
  UINTN shortLength = 255;
  EXPECT_EQ(RsaPublicOperation(one.data(), one.size(), out.data(), shortLength, key), kCryptoFail);
  EXPECT_EQ(shortLength, 256u) << "the needed length is reported";
  // The length is both input and output, so it is set to the capacity again before a call that has
  // to succeed.
  outLength = out.size();
  ASSERT_EQ(RsaPublicOperation(one.data(), one.size(), out.data(), outLength, key), kCryptoOk);
  EXPECT_EQ(outLength, 256u);
  EXPECT_EQ(out, one) << "1^e is 1, left-padded with zeros to the modulus length";
  // A short signature is read as a number like any other.
  outLength = out.size();
  ASSERT_EQ(RsaPublicOperation(one.data() + 255, 1, out.data(), outLength, key), kCryptoOk);
  EXPECT_EQ(out, one);
  // No octets at all is an error and is not read as the number 0.
  EXPECT_EQ(RsaPublicOperation(one.data(), 0, out.data(), outLength, key), kCryptoFail);
  EXPECT_EQ(RsaPublicOperation(one.data(), 256, out.data(), outLength, nullptr), kCryptoFail);
}

TEST_P(RsaEngines, ExponentiationMatchesLibcrypto) {
  // Both exponentiation paths (the short-exponent Montgomery one for odd moduli, LibTomMath's for
  // even moduli and long exponents) against BN_mod_exp on random numbers.
  std::mt19937 rng(77);
  // The top bit is set so that the number really fills n octets, and the lowest bit fixes the
  // parity, which for a modulus decides the exponentiation path.
  auto random = [&](size_t n, bool odd) {
    Bytes b(n);
    for (auto &x : b) x = UINT8(rng());
    b[0] |= 0x80;
    b.back() = odd ? UINT8(b.back() | 1) : UINT8(b.back() & 0xFE);
    return b;
  };
  // The 0x00 in front keeps a number with its top bit set from being read as negative. For
  // exponents such as 01 00 01 it is redundant, and the key parser has to accept it.
  auto integer = [](const Bytes &v) { return test::Tlv(0x02, test::Cat({{0x00}, v})); };
  BN_CTX *ctx = BN_CTX_new();
  // The length repeats every 5 rounds, the parity choice every 3 and the exponent choice every 4.
  // These have no common factor, so 60 rounds meet each combination exactly once. Round 0, for
  // example, is 27 octets, even, and short exponent, because a 40-octet exponent would exceed a
  // 27-octet modulus.
  for (int round = 0; round < 60; ++round) {
    const size_t nLength = std::vector<size_t>{27, 64, 128, 256, 384}[round % 5];
    const bool odd = round % 3 != 0;
    const Bytes n = random(nLength, odd);
    // Long exponents stay below the modulus, as a key's must.
    const Bytes e = round % 4 == 0 && nLength > 40 ? random(40, true) : Bytes{UINT8(round % 2 ? 0x03 : 0x01), 0x00, 0x01};
    Bytes sig = random(nLength, false);
    // The modulus has its top bit set and this number does not, so it is smaller at the same
    // length. A value at or above n would be refused.
    sig[0] &= 0x7F;  // below n
    const Bytes der = test::Tlv(0x30, test::Cat({integer(n), integer(e)}));
    CryptoHeapSession call;
    RsaKey *key = RsaKeyFromDer(der.data(), der.size());
    ASSERT_NE(key, nullptr);
    Bytes ours(nLength);
    UINTN length = ours.size();
    ASSERT_EQ(RsaPublicOperation(sig.data(), sig.size(), ours.data(), length, key), kCryptoOk) << round;
    RsaKeyFree(key);
    BIGNUM *bs = BN_bin2bn(sig.data(), int(sig.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
           *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *br = BN_new();
    ASSERT_EQ(BN_mod_exp(br, bs, be, bn, ctx), 1);
    Bytes theirs(nLength);
    // Pads on the left to the modulus length, as RsaPublicOperation does, so that results with
    // leading zero octets still compare equal byte for byte.
    ASSERT_EQ(BN_bn2binpad(br, theirs.data(), int(theirs.size())), int(nLength));
    EXPECT_EQ(ours, theirs) << "round " << round << ", " << nLength << " bytes, " << (odd ? "odd" : "even");
    BN_free(bs);
    BN_free(be);
    BN_free(bn);
    BN_free(br);
  }
  BN_CTX_free(ctx);
}

// The fused Montgomery path works on LibTomMath's 60-bit digits and keeps R^2 mod n of recent
// moduli outside the heap. Its edges: a top digit with all 60 bits used (no normalising shift) or
// only one, the most digits it takes (127) and the first length it leaves to LibTomMath (128),
// moduli past what the cache keeps, and moduli that differ from a cached one in a single octet.
// Each key verifies twice, once computing its constants and once finding them, beside BN_mod_exp.
TEST_P(RsaEngines, MontgomeryPathMatchesLibcryptoAtItsEdges) {
  // The length and the top octet together fix the exact bit count of the modulus, and with it the
  // number of digits or words.
  struct Case {
    size_t octets;
    UINT8 top;
    const char *what;
  };
  // The counts follow from the bits. 255 octets with top 0xFF are 2040 bits, exactly 34 digits of
  // 60, while 256 octets with top 0x01 are 2041 bits and need a 35th digit holding one bit. 952
  // octets are 7616 bits, 127 digits, and one octet more makes 128. In 64-bit words, 260 octets
  // are 2080 bits and take 33, the last half full, and 264 octets fill 33.
  const Case cases[] = {
      {27, 0x80, "the shortest modulus"},       {255, 0xFF, "34 full digits"},
      {256, 0x01, "a top digit of one bit"},    {256, 0xC3, "RSA-2048"},
      {384, 0x9D, "RSA-3072"},                  {512, 0xB1, "RSA-4096"},
      {517, 0x01, "69 digits, the most kept"},  {525, 0x80, "70 full digits, past the cache"},
      {952, 0xE7, "127 digits, the most taken"}, {953, 0x80, "128 digits, LibTomMath's"},
      {260, 0x9B, "33 words, widened to 36"},   {264, 0xFF, "33 full words"},
  };
  std::mt19937 rng(2024);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = UINT8(rng());
    return b;
  };
  auto integer = [](const Bytes &v) { return test::Tlv(0x02, test::Cat({{0x00}, v})); };
  // Exponents of 17, 2 and 64 bits. They are odd because a key with an even one is refused, and
  // the last has its top bit set so that it uses a whole 64-bit word.
  const Bytes exponents[] = {{0x01, 0x00, 0x01}, {0x03}, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
  BN_CTX *ctx = BN_CTX_new();
  // Computes the reference once with BN_mod_exp and compares both passes with it. The assertions
  // return from this lambda only, so after a failure the remaining cases still run.
  auto expect = [&](const Bytes &n, const Bytes &e, const Bytes &s, const std::string &what) {
    const Bytes der = test::Tlv(0x30, test::Cat({integer(n), integer(e)}));
    BIGNUM *bs = BN_bin2bn(s.data(), int(s.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
           *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *br = BN_new();
    ASSERT_EQ(BN_mod_exp(br, bs, be, bn, ctx), 1);
    Bytes theirs(n.size());
    ASSERT_EQ(BN_bn2binpad(br, theirs.data(), int(theirs.size())), int(n.size()));
    BN_free(bs);
    BN_free(be);
    BN_free(bn);
    BN_free(br);
    // A new key is made in each pass, so the second has to fetch its constants again. The cache is
    // emptied only once, before the first case, so with the later exponents of a modulus the first
    // pass can find them too.
    for (const char *pass : {"constants computed", "constants found"}) {
      CryptoHeapSession call;
      RsaKey *key = RsaKeyFromDer(der.data(), der.size());
      ASSERT_NE(key, nullptr) << what;
      Bytes ours(n.size());
      UINTN length = ours.size();
      ASSERT_EQ(RsaPublicOperation(s.data(), s.size(), ours.data(), length, key), kCryptoOk) << what << ", " << pass;
      EXPECT_EQ(ours, theirs) << what << ", " << pass;
      RsaKeyFree(key);
    }
  };
  ClearMontgomeryCache();
  for (const Case &c : cases) {
    Bytes n = random(c.octets);
    n[0] = c.top;
    // An odd modulus is required for Montgomery reduction, and it also lets n - 1 be formed below
    // by clearing the lowest bit.
    n.back() |= 1;
    for (const Bytes &e : exponents) {
      Bytes s = random(c.octets);
      // Halving the top octet keeps s below n whatever follows: 0x80 gives 0x40, and 0x01 gives
      // 0x00, a leading zero octet that is still passed in.
      s[0] = UINT8(c.top >> 1);  // below n
      expect(n, e, s, std::string(c.what) + ", e of " + std::to_string(e.size()) + " octets");
      // s = n - 1, the largest there is, and s = 1.
      Bytes largest = n;
      // With an odd exponent the result must be n - 1 again, since (-1)^e is -1 modulo n. It
      // exercises the largest operand the range check lets through.
      largest.back() &= 0xFE;
      expect(n, e, largest, std::string(c.what) + ", s = n - 1");
      expect(n, e, Bytes{0x01}, std::string(c.what) + ", s = 1");
    }
  }
  // Moduli one octet apart take turns: none may be given the other's constants.
  Bytes first = random(256);
  first[0] = 0xD1;
  first.back() |= 1;
  Bytes second = first;
  // The changed octet is in the middle, so the two moduli agree in length, in their first and last
  // octets and in most digits. A cache lookup that compares less than the whole modulus would
  // confuse them.
  second[128] ^= 0x10;
  // 200 octets are below both 256-octet moduli, so one operand serves for each turn.
  const Bytes s = random(200);
  for (int turn = 0; turn < 6; ++turn) expect(turn % 2 ? second : first, exponents[0], s, "moduli one octet apart, turn " + std::to_string(turn));
  // All-ones moduli and operands carry through every word of every row.
  for (size_t octets : {27, 256, 264, 384}) {
    const Bytes n(octets, 0xFF);
    Bytes largest = n;
    largest.back() = 0xFE;
    Bytes ones = n;
    // Clearing the top bit gives 2^(8 * octets - 1) - 1, the largest all-ones number below the
    // modulus.
    ones[0] = 0x7F;
    for (const Bytes &e : exponents) {
      expect(n, e, largest, "all-ones modulus of " + std::to_string(octets) + " octets, s = n - 1");
      expect(n, e, ones, "all-ones modulus of " + std::to_string(octets) + " octets, s all ones below it");
    }
  }
  BN_CTX_free(ctx);
}

// A key keeps the engine it was made under when the choice changes afterwards, and the constants
// cache keeps the two engines' forms of one modulus apart: each turn finds what the other engine's
// turn left there.
TEST_F(RsaTest, EnginesShareTheConstantsCacheWithoutMixingForms) {
  if (!CpuHasAdx()) GTEST_SKIP() << "no BMI2 and ADX";
  const Bytes signature = test::ReadFile(test::VectorPath("sigs/pkcs1_3072_sha256.bin"));
  ClearMontgomeryCache();
  Bytes reference;
  for (int turn = 0; turn < 6; ++turn) {
    const bool adx = turn % 2 != 0;
    // The key is made under one engine and used while the other is selected. If the operation
    // followed the current selection instead of the key, it would read the key's constants in the
    // wrong form.
    SelectRsaEngine(adx ? RsaEngine::Adx : RsaEngine::Portable);
    RsaKey *key = Key("rsa3072");
    ASSERT_NE(key, nullptr);
    SelectRsaEngine(adx ? RsaEngine::Portable : RsaEngine::Adx);
    const Bytes em = Em(key, signature);
    RsaKeyFree(key);
    // Turn 0 runs with the portable engine on an empty cache, so its result depends on nothing the
    // other engine left.
    if (turn == 0) reference = em;
    EXPECT_EQ(em, reference) << "turn " << turn;
  }
  SelectRsaEngine(RsaEngine::Auto);
  ASSERT_EQ(reference.size(), 384u);
  // Equal turns could all be equally wrong. The opening 00 01 of a PKCS#1 v1.5 block shows that
  // the common result is the real encoded message.
  EXPECT_EQ(reference[0], 0x00);
  EXPECT_EQ(reference[1], 0x01);
}

TEST_F(RsaTest, KeyFromDerShape) {
  using test::Tlv;
  using test::Cat;
  // A 27-octet modulus, the shortest a key may have, and an exponent of 65537.
  Bytes modulusBytes(27, 0x5B);
  // A top octet of 0xC5 sets the highest bit, so the modulus has the full 216 bits and, without a
  // leading 0x00, would be a negative INTEGER.
  modulusBytes[0] = 0xC5;
  const Bytes n = Tlv(0x02, Cat({{0x00}, modulusBytes}));
  const Bytes e = Tlv(0x02, {0x01, 0x00, 0x01});
  auto key = [](const Bytes &nField, const Bytes &eField) { return Tlv(0x30, Cat({nField, eField})); };
  // Dropping the first octet leaves 26, one below the minimum.
  Bytes shortModulus(modulusBytes.begin() + 1, modulusBytes.end());
  struct Case {
    const char *what;
    Bytes der;
    bool ok;
  };
  // Each refused case departs from the good key in one respect. The size rule applies to the
  // number and not to the content length: three zero octets before 26 make 29 octets of content,
  // yet the key is refused. The odd exponent just below the modulus ends in 0x59 where the modulus
  // ends in 0x5B, so it is smaller by 2.
  const Case cases[] = {
      {"n and e", key(n, e), true},
      {"only n", Tlv(0x30, n), false},
      {"three integers", Tlv(0x30, Cat({n, e, e})), false},
      {"trailing NULL", Tlv(0x30, Cat({n, e, Tlv(0x05, {})})), false},
      {"not a SEQUENCE", Tlv(0x31, Cat({n, e})), false},
      {"empty INTEGER", key(Tlv(0x02, {}), e), false},
      {"OCTET STRING for e", key(n, Tlv(0x04, {0x03})), false},
      // Keys that would verify a signature nobody made.
      {"exponent 1: every block is its own signature", key(n, Tlv(0x02, {0x01})), false},
      {"exponent 0", key(n, Tlv(0x02, {0x00})), false},
      {"even exponent", key(n, Tlv(0x02, {0x01, 0x00, 0x00})), false},
      {"exponent 3", key(n, Tlv(0x02, {0x03})), true},
      {"exponent of the modulus itself", key(n, n), false},
      {"an odd exponent just below the modulus", key(n, Tlv(0x02, Cat({{0x00}, Bytes(modulusBytes.begin(), modulusBytes.end() - 1), {0x59}}))), true},
      {"negative exponent", key(n, Tlv(0x02, {0x81})), false},
      {"negative modulus", key(Tlv(0x02, modulusBytes), e), false},
      {"a 26-octet modulus", key(Tlv(0x02, Cat({{0x00}, Bytes(26, 0xC5)})), e), false},
      {"a 26-octet modulus behind extra zero octets", key(Tlv(0x02, Cat({{0x00, 0x00, 0x00}, Bytes(26, 0x45)})), e), false},
  };
  for (const Case &c : cases) {
    RsaKey *rsa = RsaKeyFromDer(c.der.data(), c.der.size());
    EXPECT_EQ(rsa != nullptr, c.ok) << c.what;
    // Refused cases pass nullptr here, which RsaKeyFree has to accept.
    RsaKeyFree(rsa);
  }
  // A raw modulus stands for exponent 65537 and is held to the same size.
  RsaKey *raw = RsaKeyFromModulus(modulusBytes.data(), modulusBytes.size());
  EXPECT_NE(raw, nullptr);
  RsaKeyFree(raw);
  EXPECT_EQ(RsaKeyFromModulus(shortModulus.data(), shortModulus.size()), nullptr) << "26 octets";
  const Bytes zeros(256, 0);
  EXPECT_EQ(RsaKeyFromModulus(zeros.data(), zeros.size()), nullptr) << "a modulus of 0";
  // Counts the refused keys as well: a parse that fails halfway must give back what it had taken.
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
}

// The forgery an exponent of 1 allows: a "signature" that is the PKCS#1 v1.5 block itself, under
// the victim's modulus. The key is refused, so neither the certificate path nor the signer path
// can be led to accept it.
TEST_F(RsaTest, AnExponentOfOneForgesNothing) {
  const Bytes der = test::ReadFile(test::VectorPath("keys/rsa2048.der"));
  DerElement seq, n;
  ASSERT_EQ(ReadDerElement(der.data(), der.size(), seq), kCryptoOk);
  DerCursor in(seq);
  ASSERT_TRUE(in.NextUniversal(n, kDerInteger));
  // The modulus content is copied with its sign octet, so the INTEGER is valid and the exponent is
  // the only ground for refusal.
  const Bytes forgedKey = test::Tlv(0x30, test::Cat({test::Tlv(0x02, Bytes(n.content, n.content + n.length)), test::Tlv(0x02, {0x01})}));
  EXPECT_EQ(RsaKeyFromDer(forgedKey.data(), forgedKey.size()), nullptr);
}

TEST_P(RsaEngines, VerificationLeavesTheHeapAsItFoundIt) {
  // Something of an earlier step is live in the heap; a whole verification must leave it alone
  // and give back every byte it took, LibTomMath's integers included.
  auto *sentinel = static_cast<UINT8 *>(CryptoHeapAlloc(300));
  for (int i = 0; i < 300; ++i) sentinel[i] = UINT8(i);
  const CryptoHeapStats before = GetCryptoHeapStats();
  for (const char *bits : {"2048", "3072", "4096"}) {
    RsaKey *key = Key(std::string("rsa") + bits);
    const Bytes signature = test::ReadFile(test::VectorPath(std::string("sigs/pkcs1_") + bits + "_sha256.bin"));
    const Bytes em = Em(key, signature);
    const Bytes digest(32, 0);  // any digest: the point is the memory, not the verdict
    EXPECT_EQ(VerifyPkcs1v15DigestInfo(digest.data(), digest.size(), em.data(), em.size()), kCryptoFail);
    RsaKeyFree(key);
    // Without this the checks after the loop would prove little, since a verification that never
    // touched this heap would also leave it unchanged.
    EXPECT_GT(GetCryptoHeapStats().highWater, before.highWater) << "LibTomMath allocated from the heap";
  }
  const CryptoHeapStats after = GetCryptoHeapStats();
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBytes, before.liveBytes);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(sentinel[i], UINT8(i)) << i;
  // Every byte of data outside the live block is zero again: nothing of the integers stays behind.
  const auto &h = *reinterpret_cast<const CryptoHeapHeader *>(Block());
  for (UINT64 a = h.dataStart; a < h.topDescriptor; ++a) {
    // Skips 384 bytes from the sentinel although only 300 were asked for, so the bytes behind the
    // request, up to that bound, are not examined.
    if (a >= reinterpret_cast<UINT64>(sentinel) && a < reinterpret_cast<UINT64>(sentinel) + 384) continue;
    ASSERT_EQ(test::RawByte(a), 0) << "offset " << a - h.dataStart;
  }
}

TEST_P(RsaEngines, ExhaustedHeapFailsInsteadOfUsingOtherMemory) {
  // The key is made first, because parsing it needs memory that the loops below use up.
  RsaKey *key = Key("rsa4096");
  ASSERT_NE(key, nullptr);
  // Large blocks go first, then requests of size 0 take up the remainder. A request for 0 bytes
  // uses up room too, which is why the second loop ends.
  while (CryptoHeapAlloc(1024) != nullptr) {
  }
  while (CryptoHeapAlloc(0) != nullptr) {
  }
  const Bytes signature = test::ReadFile(test::VectorPath("sigs/pkcs1_4096_sha256.bin"));
  Bytes out(512);
  UINTN outLength = out.size();
  EXPECT_EQ(RsaPublicOperation(signature.data(), signature.size(), out.data(), outLength, key), kCryptoFail);
  EXPECT_EQ(RsaKeyFromDer(nullptr, 0), nullptr);
  const Bytes der = test::ReadFile(test::VectorPath("keys/rsa2048.der"));
  EXPECT_EQ(RsaKeyFromDer(der.data(), der.size()), nullptr);
}

// Both engines are instantiated on any machine. Where the processor lacks the instructions, SetUp
// reports the Adx tests as skipped, so the gap stays visible in the results.
INSTANTIATE_TEST_SUITE_P(Crypto, RsaEngines, ::testing::Values(RsaEngine::Portable, RsaEngine::Adx),
                         [](const ::testing::TestParamInfo<RsaEngine> &info) {
                           return info.param == RsaEngine::Adx ? "Adx" : "Portable";
                         });

// ---- PKCS#1 v1.5 blocks ---------------------------------------------------------------------

Bytes Sha256Info(const Bytes &digest) { return test::Cat({FromHex("3031300d060960864801650304020105000420"), digest}); }

// Builds 00, type, fill, 00, t in k octets, which needs k to be at least t.size() + 3. The fill
// gets what is left, k - 3 - t.size(). The octets are first set to the fill and then overwritten,
// so the separator lands directly before t.
Bytes Type1(const Bytes &t, UINTN k, UINT8 type = 1, UINT8 fill = 0xFF) {
  Bytes em(k, fill);
  em[0] = 0x00;
  em[1] = type;
  em[k - 1 - t.size()] = 0x00;
  std::copy(t.begin(), t.end(), em.end() - std::ptrdiff_t(t.size()));
  return em;
}

TEST(Pkcs1v15, DigestInfoBlocks) {
  const Bytes digest(32, 0x3D);
  const Bytes sha1Info = FromHex("3021300906052b0e03021a05000414");
  struct Case {
    const char *what;
    Bytes em;
    bool ok;
  };
  Bytes badFirst = Type1(Sha256Info(digest), 256);
  badFirst[0] = 0x01;
  // A SHA-256 DigestInfo is 19 + 32 = 51 octets, so 62 leaves 62 - 3 - 51 = 8 octets of padding,
  // the least PKCS#1 v1.5 allows, and 61 leaves 7.
  Bytes eightFf = Type1(Sha256Info(digest), 62);
  Bytes sevenFf = Type1(Sha256Info(digest), 61);
  // The prefixes have their DER lengths adjusted to what they carry, so a refusal comes from the
  // rule named and not from broken nesting. For example, 30 2d covers 11 octets of algorithm and
  // 34 of digest, 45 in all.
  const Case cases[] = {
      {"good", Type1(Sha256Info(digest), 256), true},
      {"eight bytes of padding", eightFf, true},
      {"seven bytes of padding", sevenFf, false},
      {"block type 2", Type1(Sha256Info(digest), 256, 2), false},
      {"block type 0", Type1(Sha256Info(digest), 256, 0, 0x00), false},
      {"first byte not zero", badFirst, false},
      {"SHA-1 named, SHA-256 digest carried", Type1(test::Cat({FromHex("302d300906052b0e03021a05000420"), digest}), 256), false},
      {"SHA-1 named and carried for a SHA-256 check", Type1(test::Cat({sha1Info, Bytes(20, 0x3D)}), 256), false},
      {"no NULL parameters", Type1(test::Cat({FromHex("302f300b0609608648016503040201" "0420"), digest}), 256), true},
      {"parameters other than NULL", Type1(test::Cat({FromHex("3033300f0609608648016503040201" "04000420"), digest}), 256), false},
      {"digest too short", Type1(Sha256Info(Bytes(31, 0x3D)), 256), false},
      {"bytes after the DigestInfo", Type1(test::Cat({Sha256Info(digest), {0x00}}), 256), false},
      {"digest differs", Type1(Sha256Info(Bytes(32, 0x3E)), 256), false},
      {"no separator", Bytes(256, 0xFF), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(VerifyPkcs1v15DigestInfo(digest.data(), digest.size(), c.em.data(), c.em.size()) == kCryptoOk, c.ok)
        << c.what;
  // A SHA-1 check with a genuine SHA-1 DigestInfo passes.
  const Bytes sha1Digest(20, 0x3D);
  const Bytes sha1Em = Type1(test::Cat({sha1Info, sha1Digest}), 128);
  EXPECT_EQ(VerifyPkcs1v15DigestInfo(sha1Digest.data(), 20, sha1Em.data(), sha1Em.size()), kCryptoOk);
}

TEST(Pkcs1v15, DigestOidsByLength) {
  const std::pair<const char *, UINTN> good[] = {
      {"06052b0e03021a", 20}, {"0609608648016503040201", 32}, {"0609608648016503040202", 48}, {"0609608648016503040203", 64}};
  for (const auto &[hex, length] : good) {
    const Bytes b = FromHex(hex);
    DerElement e{};
    Oid oid{};
    ASSERT_EQ(ReadDerElement(b.data(), b.size(), e), kCryptoOk);
    ASSERT_EQ(DecodeOid(e, oid, nullptr), kCryptoOk);
    // 16 and 28 belong to none of the four identifiers and must never match. Each of the others
    // may match only its own.
    for (UINTN l : {16, 20, 28, 32, 48, 64}) EXPECT_EQ(DigestOidMatchesLength(oid, l), l == length) << hex << " " << l;
  }
}

// ---- PSS ------------------------------------------------------------------------------------

TEST(Mgf1, MatchesLibcrypto) {
  const std::pair<UINTN, const EVP_MD *(*)()> hashes[] = {
      {20, EVP_sha1}, {32, EVP_sha256}, {48, EVP_sha384}, {64, EVP_sha512}};
  // An array of UINT64 gives the heap 8-byte alignment. It lives on the stack, so it has to be
  // detached before the function ends.
  UINT64 block[kCryptoHeapSize / 8];
  CryptoHeapAttach(block, sizeof(block));
  for (const auto &[length, md] : hashes) {
    Bytes seed(length);
    for (size_t i = 0; i < length; ++i) seed[i] = UINT8(i * 13 + 1);
    // The lengths lie around the 20-byte SHA-1 output (19, 20, 21), where the last block is cut,
    // just filled or followed by another, and include 0, which must write nothing.
    for (UINTN outLength : {0, 1, 19, 20, 21, 64, 200, 511}) {
      // One spare byte of 0xCC follows each output. It is part of the comparison, so a mask
      // written one byte too far fails the test.
      Bytes ours(outLength + 1, 0xCC), theirs(outLength + 1, 0xCC);
      ASSERT_EQ(Mgf1(seed.data(), seed.size(), ours.data(), outLength), kPssValid);
      ASSERT_EQ(PKCS1_MGF1(theirs.data(), long(outLength), seed.data(), long(seed.size()), md()), 0);
      EXPECT_EQ(ours, theirs) << length << "/" << outLength;
    }
  }
  Bytes out(16);
  // The hash is chosen by the seed length, and 16 is the length of no supported digest.
  EXPECT_EQ(Mgf1(out.data(), 16, out.data(), out.size()), kPssHashUnsupported);
  CryptoHeapDetach();
  Bytes seed(32);
  EXPECT_EQ(Mgf1(seed.data(), seed.size(), out.data(), out.size()), kPssOutOfHeap);
}

class PssTest : public RsaTest {
 protected:
  // The digest comes from the line of sigs.txt in which this file name is directly followed by the
  // verdict ok. The size check catches a missing line, which would leave the digest empty.
  void SetUp() override {
    RsaTest::SetUp();
    key_ = Key("rsa2048");
    signature_ = test::ReadFile(test::VectorPath("sigs/pss_2048_sha256_s8.bin"));
    em_ = Em(key_, signature_);
    const auto lines = test::ReadLines(test::VectorPath("sigs.txt"));
    for (const auto &line : lines)
      if (line.find("pss_2048_sha256_s8.bin|ok") != std::string::npos) digest_ = FromHex(test::Split(line, '|')[4]);
    ASSERT_EQ(digest_.size(), 32u);
  }
  // The defaults describe the good vector, so each call in the tests names only what it changes.
  INTN Verify(const Bytes &em, UINTN salt = 8, UINTN bits = 2048, UINTN digestLength = 32) {
    return VerifyRsaPss(digest_.data(), digestLength, em.data(), em.size(), salt, bits);
  }
  RsaKey *key_ = nullptr;
  Bytes signature_, em_, digest_;
};

TEST_F(PssTest, ResultCodes) {
  EXPECT_EQ(Verify(em_), kPssValid);
  Bytes bad = em_;
  bad.back() = 0xBB;
  EXPECT_EQ(Verify(bad), kPssInconsistent) << "final byte other than 0xBC";
  bad = em_;
  // The encoded message for a 2048-bit modulus has 2047 bits, so the top bit of its 256 octets
  // must be zero.
  bad[0] |= 0x80;
  EXPECT_EQ(Verify(bad), kPssInconsistent) << "leftmost bit set";
  bad = em_;
  // The masked DB takes 256 - 32 - 1 = 223 octets, offsets 0 to 222, and H follows at 223 to 254.
  // Offset 100 is therefore in DB, and offset 246, used next, is in H. Damage to either unmasks to
  // different data, so the exact error code is left open.
  bad[100] ^= 0x01;
  EXPECT_NE(Verify(bad), kPssValid) << "masked DB damaged";
  bad = em_;
  bad[em_.size() - 10] ^= 0x01;
  EXPECT_NE(Verify(bad), kPssValid) << "H damaged";
  // The 0x01 before the salt is at offset 223 - 1 - 8 = 214 of DB. A 32-byte salt would put it at
  // 190, where the padding zeros are.
  EXPECT_EQ(Verify(em_, 32), kPssInconsistent) << "salt 8 verified as salt 32";
  EXPECT_EQ(Verify(em_, 0), kPssInconsistent) << "salt 8 verified as salt 0";
  Bytes otherDigest = digest_;
  otherDigest[0] ^= 1;
  // The encoding itself is well formed here, so the failure must come from the final hash
  // comparison and have its own code.
  EXPECT_EQ(VerifyRsaPss(otherDigest.data(), 32, em_.data(), em_.size(), 8, 2048), kPssHashMismatch);
  EXPECT_EQ(Verify(em_, 8, 2056), kPssBadLengths) << "EM length is not the modulus length";
  // 223 + 32 + 2 is 257, one more than the 256 octets available, while 222 fits exactly and so
  // gets as far as the content checks.
  EXPECT_EQ(Verify(em_, 223), kPssBadLengths) << "salt + hash + 2 beyond EM";
  EXPECT_EQ(Verify(em_, 222), kPssInconsistent) << "salt + hash + 2 exactly EM";
  // Added in 64 bits, SIZE_MAX + 32 + 2 wraps round to 33 and would look as if it fitted.
  EXPECT_EQ(Verify(em_, SIZE_MAX), kPssBadLengths) << "lengths must not wrap";
  EXPECT_EQ(Verify(em_, 8, 2048, 28), kPssHashUnsupported);
  EXPECT_EQ(Verify(em_, 8, 0), kPssBadLengths);
  EXPECT_EQ(VerifyRsaPss(nullptr, 32, em_.data(), em_.size(), 8, 2048), kPssBadLengths);
}

TEST_F(PssTest, EncodedWithA32ByteSaltFailsWithSalt8) {
  // As the signature service checks: 2048-bit key, SHA-256, salt 8 expected.
  const Bytes signature = test::ReadFile(test::VectorPath("sigs/pss_2048_sha256_s32.bin"));
  const Bytes em = Em(key_, signature);
  EXPECT_EQ(Verify(em, 8), kPssInconsistent);
  EXPECT_EQ(Verify(em, 32), kPssValid);
}

// The encoded message was recovered in SetUp, so the filled heap affects only the PSS check. Lack
// of memory must be told apart from a bad signature.
TEST_F(PssTest, OutOfHeap) {
  while (CryptoHeapAlloc(1024) != nullptr) {
  }
  while (CryptoHeapAlloc(0) != nullptr) {
  }
  EXPECT_EQ(Verify(em_), kPssOutOfHeap);
}

}  // namespace
}  // namespace crypto
