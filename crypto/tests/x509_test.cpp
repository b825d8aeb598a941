// X.509 parsing and chains against OpenSSL: every committed certificate's fields as `openssl x509`
// prints them, every chain's verdict as `openssl verify` gives it, and the rules OpenSSL cannot
// show (names, times, malformed input) on small hand-made encodings.
#include <map>

#include "crypto/crypto_heap.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"
#include "test_support.h"

namespace crypto {
namespace {

using test::Bytes;
using test::Cat;
using test::FromHex;
using test::Text;
using test::Tlv;

Bytes CertBytes(const std::string &name) { return test::ReadFile(test::VectorPath("certs/" + name + ".der")); }

// The buffer starts full of 'x' and its last byte must come back as NUL, so X509NameToText is held
// to end the whole buffer and not just its text. The string returned stops at the first NUL. The
// size must be at least 1, because back() on an empty vector is undefined; the size 0 case calls
// X509NameToText directly.
std::string NameText(const X509Name &name, size_t size = 512) {
  std::vector<CHAR8> buffer(size, 'x');
  EXPECT_EQ(X509NameToText(&name, buffer.data(), buffer.size()), kCryptoOk);
  EXPECT_EQ(buffer.back(), '\0');
  return buffer.data();
}

// The base fixture attaches and resets a new crypto heap before each test, so block counts start
// at zero and records that a test leaves unfreed do not reach the next one.
class X509Test : public test::HeapTest {
 protected:
  // Certificates stay parsed for the whole test; their DER must outlive the records.
  X509Certificate *Load(const std::string &name) {
    // The buffers live on the ordinary heap and are destroyed with the fixture, after TearDown has
    // detached the crypto heap, so no record is left pointing at freed DER while a test runs.
    ders_.push_back(std::make_unique<Bytes>(CertBytes(name)));
    return ParseX509Certificate(ders_.back()->data(), ders_.back()->size());
  }

 private:
  std::vector<std::unique_ptr<Bytes>> ders_;
};

// Each line holds eleven fields split by '|': name, version, serial, notBefore, notAfter, cA, path
// length, key usage, modulus, subject and issuer. No record is freed between lines, so all listed
// certificates must fit the crypto heap together; adding many could make Load return null.
TEST_F(X509Test, FieldsMatchOpenSsl) {
  const auto lines = test::ReadLines(test::VectorPath("certs.txt"));
  // Without this floor an empty or cut vector file would run the loop few times or not at all, and
  // the test would pass having compared little.
  ASSERT_GE(lines.size(), 25u);
  for (const auto &line : lines) {
    const auto f = test::Split(line, '|');
    ASSERT_EQ(f.size(), 11u) << line;
    const std::string &name = f[0];
    SCOPED_TRACE(name);
    X509Certificate *cert = Load(name);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(std::to_string(cert->version), f[1]);
    std::string serial = test::ToHex(cert->serial, cert->serialLength, true);
    // The record holds the serial without its leading zero octets, so they are taken off the
    // expected text in pairs of digits: "00C3" becomes "C3". The size check keeps the last pair,
    // so a serial of "00" stays "00".
    std::string expectedSerial = f[2];
    while (expectedSerial.size() > 2 && expectedSerial.substr(0, 2) == "00") expectedSerial.erase(0, 2);
    EXPECT_EQ(serial, expectedSerial);
    EXPECT_EQ(std::to_string(cert->notBefore), f[3]);
    EXPECT_EQ(std::to_string(cert->notAfter), f[4]);
    // The flag decides between a value and "-", which keeps an absent basicConstraints apart from
    // one that is present with cA false. Path length and key usage follow the same pattern, since
    // zero alone could not tell absent from present.
    EXPECT_EQ((cert->extensionFlags & kExtBasicConstraints) ? std::to_string(cert->cA) : "-", f[5]);
    EXPECT_EQ((cert->extensionFlags & kExtPathLength) ? std::to_string(cert->pathLengthConstraint) : "-", f[6]);
    char ku[16];
    // Key usage is compared as lower-case hex with no prefix or padding, so 0x60 must stand in the
    // file as "60".
    std::snprintf(ku, sizeof(ku), "%x", cert->keyUsage);
    EXPECT_EQ((cert->extensionFlags & kExtKeyUsage) ? std::string(ku) : "-", f[7]);
    const UINT8 *modulus = nullptr;
    UINTN modulusLength = 0;
    ASSERT_EQ(GetRsaModulus(*cert, modulus, modulusLength), kCryptoOk);
    EXPECT_EQ(test::ToHex(modulus, modulusLength, true), f[8]);
    // OpenSSL lists the e-mail as one more attribute; we keep it apart and print it last.
    auto openssl = [](const std::string &s) {
      // Turns "CN=First, emailAddress=a@b" into "CN=First/emailAddress=a@b": the text up to the
      // comma, a slash, then the rest from two characters on. It replaces one separator and moves
      // nothing, so it suits names whose e-mail is the last attribute.
      const auto at = s.find(", emailAddress=");
      return at == std::string::npos ? s : s.substr(0, at) + "/" + s.substr(at + 2);
    };
    EXPECT_EQ(NameText(cert->subject), openssl(f[9]));
    EXPECT_EQ(NameText(cert->issuer), openssl(f[10]));
    // The record covers the DER exactly and the to-be-signed part sits inside it.
    EXPECT_EQ(cert->derLength, CertBytes(name).size());
    EXPECT_GT(cert->tbsLength, 0u);
    // The comparison is strict because the signature algorithm and the signature still follow the
    // to-be-signed part inside the outer SEQUENCE.
    EXPECT_LT(cert->tbs + cert->tbsLength, cert->der + cert->derLength);
  }
}

// Where our verdict differs from `openssl verify`, and why.
const std::map<std::string, std::string> kLenient = {
    {"md5", "MD5 certificate signatures are refused here; OpenSSL still accepts them"},
    {"v1_intermediate", "a v1 certificate may issue others here; OpenSSL wants a v3 CA"},
    {"expired", "no check here depends on the clock; validity periods are recorded only"},
    {"critical_unknown", "unknown extensions are ignored here, critical or not"},
    {"pathlen0", "the trusted certificate is an anchor here: its own path length is not applied to the chain "
                 "below it (pathlen0_in_chain shows the limit enforced for a certificate of the chain)"},
};

// Each line gives a case name, the trusted certificate, a comma-separated chain and OpenSSL's
// verdict. The case name is also the key into kLenient.
TEST_F(X509Test, ChainVerdictsMatchOpenSsl) {
  const auto lines = test::ReadLines(test::VectorPath("chains.txt"));
  ASSERT_GE(lines.size(), 18u);
  for (const auto &line : lines) {
    const auto f = test::Split(line, '|');
    SCOPED_TRACE(f[0]);
    CryptoHeapSession call;  // each chain is one service call's worth of heap
    X509Certificate *trusted = Load(f[1]);
    ASSERT_NE(trusted, nullptr);
    // tail points at the link to fill next, first the head and then each record's next, so the
    // chain keeps the order of the file without a special case for its first element. Nothing here
    // ends the list: that relies on ParseX509Certificate leaving next null.
    X509Certificate *chain = nullptr, **tail = &chain;
    for (const auto &c : test::Split(f[2], ',')) {
      X509Certificate *cert = Load(c);
      ASSERT_NE(cert, nullptr) << c;
      *tail = cert;
      tail = &cert->next;
    }
    // The reason is set afresh for each chain so that a value from the previous round cannot
    // satisfy the check below, which demands that kCryptoOk and kChainOk come together or not at
    // all.
    INTN reason = -1;
    const bool ours = ValidateX509Chain(trusted, chain, reason) == kCryptoOk;
    EXPECT_EQ(ours, reason == kChainOk);
    const bool openssl = f[3] == "ok";
    // A listed case must differ from OpenSSL, in either direction: md5 is stricter here, the
    // others more lenient. If a change to the validator brings such a case into line with OpenSSL,
    // this fails and its entry has to go.
    if (auto it = kLenient.find(f[0]); it != kLenient.end())
      EXPECT_NE(ours, openssl) << it->second;
    else
      EXPECT_EQ(ours, openssl) << "reason " << reason;
  }
}

// The same few records are relinked through next from step to step, so the steps depend on their
// order: each starts from the links the one before it left behind.
TEST_F(X509Test, ChainReasons) {
  X509Certificate *root = Load("root");
  X509Certificate *leaf = Load("leaf");
  X509Certificate *inter = Load("inter");
  ASSERT_TRUE(root && leaf && inter);
  INTN reason = -1;
  leaf->next = inter;
  EXPECT_EQ(ValidateX509Chain(root, leaf, reason), kCryptoOk);
  EXPECT_EQ(reason, kChainOk);
  EXPECT_EQ(ValidateX509Chain(nullptr, leaf, reason), kCryptoOk) << "without trust only the links are checked";
  X509Certificate *other = Load("other_root");
  EXPECT_EQ(ValidateX509Chain(other, leaf, reason), kCryptoFail);
  EXPECT_EQ(reason, kChainNotTrusted);
  // The leaf was issued by inter, so with root directly after it the issuer does not match the
  // next subject. Having root as the trusted certificate does not make up for the broken link.
  leaf->next = root;
  EXPECT_EQ(ValidateX509Chain(root, leaf, reason), kCryptoFail);
  EXPECT_EQ(reason, kChainIssuerMismatch);
  // This chain has the right names and the right order, so the damaged certificate itself is what
  // must be reported, not a mismatch or missing trust.
  X509Certificate *tampered = Load("leaf_tampered");
  tampered->next = inter;
  EXPECT_EQ(ValidateX509Chain(root, tampered, reason), kCryptoFail);
  EXPECT_EQ(reason, kChainBadCertificate);
  // The trusted list is searched past certificates of other subjects.
  other->next = root;
  // The leaf still points at root from the mismatch step. Without this relink the chain would fail
  // on its own links, and the search of the trusted list would not be tested.
  leaf->next = inter;
  EXPECT_EQ(ValidateX509Chain(other, leaf, reason), kCryptoOk);
}

// The issuer is the first argument and the certificate being checked the second. Root is checked
// against itself because it is self-signed.
TEST_F(X509Test, CertificateSignatures) {
  X509Certificate *root = Load("root");
  X509Certificate *inter = Load("inter");
  X509Certificate *leaf = Load("leaf");
  ASSERT_TRUE(root && inter && leaf);
  EXPECT_EQ(CheckCertificateSignature(*root, *root), kCryptoOk);
  EXPECT_EQ(CheckCertificateSignature(*root, *inter), kCryptoOk);
  EXPECT_EQ(CheckCertificateSignature(*inter, *leaf), kCryptoOk);
  EXPECT_EQ(CheckCertificateSignature(*root, *leaf), kCryptoFail) << "wrong key";
  for (const char *n : {"leaf_sha1", "leaf_sha512", "leaf_3072"}) {
    X509Certificate *c = Load(n);
    ASSERT_NE(c, nullptr) << n;
    // leaf_3072 was signed by root and the other two by inter, so the issuer is picked by name;
    // the wrong one would fail just as the wrong-key check above does.
    EXPECT_EQ(CheckCertificateSignature(std::string(n) == "leaf_3072" ? *root : *inter, *c), kCryptoOk) << n;
  }
  // The MD5 signature is genuine (it decodes to the right MD5 DigestInfo) and still refused.
  X509Certificate *md5 = Load("leaf_md5");
  ASSERT_NE(md5, nullptr);
  // Decrypting the signature by hand with inter's key proves that key and padding are right, so
  // the refusal at the end can be put down to the MD5 algorithm alone.
  RsaKey *key = RsaKeyFromDer(inter->publicKey, inter->publicKeyLength);
  ASSERT_NE(key, nullptr);
  Bytes block(md5->signatureLength);
  UINTN blockLength = block.size();
  ASSERT_EQ(RsaPublicDecryptPkcs1(key, md5->signature, md5->signatureLength, block.data(), blockLength), kCryptoOk);
  // The 18 octets are the DigestInfo up to and including the digest's length octet, 0x10. The 16
  // digest octets after them are not compared.
  EXPECT_EQ(test::ToHex(block.data(), 18), "3020300c06082a864886f70d020505000410");
  RsaKeyFree(key);
  EXPECT_EQ(CheckCertificateSignature(*inter, *md5), kCryptoFail);
}

// IsValidIssuer gets one record and no chain, so the answer rests on the certificate's own fields.
// leaf_v1 may issue although leaf may not, in line with the version 1 rule that ExtensionsAreRead
// shows on hand-made certificates.
TEST_F(X509Test, IssuerRules) {
  const std::pair<const char *, bool> cases[] = {
      {"root", true},            {"inter", true},
      {"inter_bconly", true},    {"root_v1", true},
      {"inter_v1", true},        {"leaf", false},
      {"inter_nobc", false},     {"inter_kunosign", false},
      {"leaf_plain", false},     {"leaf_v1", true},
  };
  for (const auto &[name, canIssue] : cases) {
    X509Certificate *c = Load(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(IsValidIssuer(*c), canIssue) << name;
  }
}

TEST_F(X509Test, ParseAndFreeGiveTheHeapBack) {
  // Parsed directly and not through Load, which would keep another copy of the DER in each round.
  // A block lost per round shows in the final count, or earlier as a null result once the heap is
  // full.
  const Bytes der = CertBytes("leaf");
  for (int i = 0; i < 100; ++i) {
    X509Certificate *c = ParseX509Certificate(der.data(), der.size());
    ASSERT_NE(c, nullptr) << "round " << i;
    FreeX509Certificate(c);
  }
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
}

TEST_F(X509Test, EveryTruncationIsRefused) {
  // Cut anywhere, the outer length no longer fits, and nothing is left allocated.
  const Bytes der = CertBytes("leaf");
  for (size_t n = 0; n < der.size(); ++n)
    ASSERT_EQ(ParseX509Certificate(der.data(), n), nullptr) << n;
  // Counted before the whole certificate is parsed below, because that record stays live.
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
  // The uncut input must parse, which shows that the refusals above came from the cuts and not
  // from the certificate.
  X509Certificate *c = ParseX509Certificate(der.data(), der.size() + 0);
  EXPECT_NE(c, nullptr);
}

TEST_F(X509Test, HeapTooSmallForTheRecordGivesNoCertificate) {
  const Bytes der = CertBytes("leaf");
  // At most two blocks of this size go into 64 KiB, as they take 65280 of its 65536 bytes. The
  // 1024-byte loop then uses up what is left if just one fitted. After both, no request of 1024
  // bytes succeeds, and the test counts on the parse needing more than the remainder. The blocks
  // are given up with the whole heap in TearDown.
  while (CryptoHeapAlloc(32640) != nullptr) {
  }
  while (CryptoHeapAlloc(1024) != nullptr) {
  }
  EXPECT_EQ(ParseX509Certificate(der.data(), der.size()), nullptr);
}

// ---- Hand-made certificates -----------------------------------------------------------------

Bytes Integer(Bytes v) { return Tlv(0x02, v); }
// An empty part adds no octets, so clearing a field of TbsFields leaves that element out
// altogether instead of encoding it as empty.
Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// The parts stay in the order given and are not sorted as DER asks of a SET OF, so a test can
// decide which attribute of a multi-valued RDN comes first.
Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
Bytes OidBytes(const char *hex) { return Tlv(0x06, FromHex(hex)); }
// Builds one RDN holding one attribute. Attr("550406", 0x13, Text("US")) gives 31 0B 30 09 06 03
// 55 04 06 13 02 55 53; the hex argument is the content of the OID, without its tag and length.
Bytes Attr(const char *oidHex, UINT8 stringTag, const Bytes &value) {
  return Set({Seq({OidBytes(oidHex), Tlv(stringTag, value)})});
}
const char *kCnOid = "550403";
Bytes CnName(const std::string &cn) { return Seq({Attr(kCnOid, 0x0C, Text(cn))}); }
Bytes AlgSha256Rsa() { return Seq({OidBytes("2a864886f70d01010b"), Tlv(0x05, {})}); }
Bytes Validity() { return Seq({Tlv(0x17, Text("240101000000Z")), Tlv(0x17, Text("340101000000Z"))}); }
Bytes Spki() {
  // The modulus is C3 01. Its top bit is set, so a 00 octet goes in front to keep the INTEGER
  // positive. A key this small serves for parsing, not for checking signatures.
  const Bytes key = Seq({Integer({0x00, 0xC3, 0x01}), Integer({0x01, 0x00, 0x01})});
  // The 00 ahead of the key is the BIT STRING's count of unused bits.
  return Seq({Seq({OidBytes("2a864886f70d010101"), Tlv(0x05, {})}), Tlv(0x03, Cat({{0x00}, key}))});
}

// The defaults make a certificate that parses, so a test changes just the field it is about.
// Version INTEGER 2 means v3, and an empty tail means nothing follows the public key.
struct TbsFields {
  Bytes version = Tlv(0xA0, Integer({0x02}));
  Bytes serial = Integer({0x01, 0x02});
  Bytes issuer = CnName("Issuer");
  Bytes subject = CnName("Subject");
  Bytes validity = Validity();
  Bytes tail;
};

// The order of the parts is the one X.509 fixes, whatever the order of the struct's members. The
// default signature is a well-formed BIT STRING with made-up content, which is enough because
// parsing does not verify it.
Bytes Certificate(const TbsFields &p, Bytes signature = Tlv(0x03, {0x00, 0xAA, 0xBB})) {
  const Bytes tbs = Seq({p.version, p.serial, AlgSha256Rsa(), p.issuer, p.validity, p.subject, Spki(), p.tail});
  return Seq({tbs, AlgSha256Rsa(), signature});
}

Bytes Extensions(std::initializer_list<Bytes> extensions) { return Tlv(0xA3, Seq(extensions)); }
// When critical is false the BOOLEAN is left out, since DER does not encode a default value. The
// extension's own encoding goes inside an OCTET STRING.
Bytes Extension(const char *oidHex, const Bytes &value, bool critical = false) {
  return critical ? Seq({OidBytes(oidHex), Tlv(0x01, {0xFF}), Tlv(0x04, value)}) : Seq({OidBytes(oidHex), Tlv(0x04, value)});
}

TEST_F(X509Test, HandMadeCertificates) {
  struct Case {
    const char *what;
    TbsFields parts;
    Bytes signature;
    bool ok;
  };
  // Each variant starts from the valid defaults and applies one change, so a wrong verdict points
  // at that change.
  auto with = [](auto change) {
    TbsFields p;
    change(p);
    return p;
  };
  const Bytes goodSig = Tlv(0x03, {0x00, 0xAA, 0xBB});
  // The serial limit of 20 octets applies after a sign octet is dropped: 00 followed by twenty 80s
  // is accepted, twenty-one 7Fs are not. In the oversized extension id the last arc is 90 80 80 80
  // 00, which is 16 shifted left by 28, or 2 to the power 32, one more than 32 bits can hold. Its
  // empty BIT STRING would be refused as a keyUsage value, yet the certificate parses because the
  // extension is skipped.
  const Case cases[] = {
      {"plain v3", TbsFields{}, goodSig, true},
      {"v1: no version", with([](TbsFields &p) { p.version.clear(); }), goodSig, true},
      {"version 3 is unknown", with([](TbsFields &p) { p.version = Tlv(0xA0, Integer({0x03})); }), goodSig, false},
      {"two-byte version", with([](TbsFields &p) { p.version = Tlv(0xA0, Integer({0x00, 0x02})); }), goodSig, false},
      {"20-byte serial", with([](TbsFields &p) { p.serial = Integer(Bytes(20, 0x7F)); }), goodSig, true},
      {"20 bytes after a sign octet", with([](TbsFields &p) { p.serial = Integer(Cat({{0x00}, Bytes(20, 0x80)})); }),
       goodSig, true},
      {"21-byte serial", with([](TbsFields &p) { p.serial = Integer(Bytes(21, 0x7F)); }), goodSig, false},
      {"empty serial", with([](TbsFields &p) { p.serial = Integer({}); }), goodSig, false},
      {"bad time", with([](TbsFields &p) { p.validity = Seq({Tlv(0x17, Text("2401010000Z")), Tlv(0x17, Text("340101000000Z"))}); }),
       goodSig, false},
      {"time of another type", with([](TbsFields &p) { p.validity = Seq({Tlv(0x13, Text("240101000000Z")), Tlv(0x17, Text("340101000000Z"))}); }),
       goodSig, false},
      {"unique identifiers skipped", with([](TbsFields &p) { p.tail = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x00})}); }),
       goodSig, true},
      {"unknown context element ends the parse", with([](TbsFields &p) { p.tail = Tlv(0xA5, {0xFF}); }), goodSig, true},
      {"universal element after the key", with([](TbsFields &p) { p.tail = Integer({1}); }), goodSig, false},
      {"extensions in a v2 certificate",
       with([](TbsFields &p) {
         // INTEGER 1 means v2; extensions belong to v3, which is INTEGER 2.
         p.version = Tlv(0xA0, Integer({0x01}));
         p.tail = Extensions({});
       }),
       goodSig, false},
      {"empty keyUsage BIT STRING", with([](TbsFields &p) { p.tail = Extensions({Extension("551d0f", Tlv(0x03, {}))}); }),
       goodSig, false},
      {"basicConstraints not a SEQUENCE",
       with([](TbsFields &p) { p.tail = Extensions({Extension("551d13", Tlv(0x01, {0xFF}))}); }), goodSig, false},
      {"basicConstraints with a constructed cA",
       with([](TbsFields &p) { p.tail = Extensions({Extension("551d13", Seq({Tlv(0x21, Tlv(0x01, {0xFF}))}))}); }),
       goodSig, false},
      {"critical flag in constructed form",
       with([](TbsFields &p) { p.tail = Extensions({Seq({OidBytes("551d0f"), Tlv(0x21, {}), Tlv(0x04, Tlv(0x03, {0x01, 0x06}))})}); }),
       goodSig, false},
      {"negative pathLen", with([](TbsFields &p) { p.tail = Extensions({Extension("551d13", Seq({Tlv(0x01, {0xFF}), Integer({0x80})}))}); }),
       goodSig, false},
      {"unknown critical extension ignored",
       with([](TbsFields &p) { p.tail = Extensions({Extension("2a0304", Tlv(0x05, {}), true)}); }), goodSig, true},
      {"extension id too large for 32-bit arcs is skipped",
       with([](TbsFields &p) { p.tail = Extensions({Extension("551d9080808000", Tlv(0x03, {}))}); }), goodSig, true},
      {"extension without a value", with([](TbsFields &p) { p.tail = Extensions({Seq({OidBytes("551d0f")})}); }), goodSig,
       false},
      {"signature with unused bits", TbsFields{}, Tlv(0x03, {0x01, 0xAA}), false},
      {"empty signature BIT STRING", TbsFields{}, Tlv(0x03, {}), false},
      {"signature not a BIT STRING", TbsFields{}, Tlv(0x04, {0x00, 0xAA}), false},
  };
  for (const Case &c : cases) {
    const Bytes der = Certificate(c.parts, c.signature);
    X509Certificate *cert = ParseX509Certificate(der.data(), der.size());
    EXPECT_EQ(cert != nullptr, c.ok) << c.what;
    // Refused cases arrive here with a null pointer, so FreeX509Certificate has to accept null.
    // The DER of this round is still alive at this point.
    FreeX509Certificate(cert);
  }
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u) << "failed parses give everything back";
}

// A db write in Setup mode reaches this parse with a certificate cut right after its
// to-be-signed part, whose last element is a constructed BOOLEAN of no content: its value octet
// would be the byte after the buffer. Refused, from memory of exactly its size and from the crypto
// heap, where the sanitizer builds poison what follows a block.
TEST_F(X509Test, AConstructedBooleanAtTheVeryEndIsNotRead) {
  TbsFields p;
  p.tail = Extensions({Extension("551d13", Seq({Tlv(0x21, {})}))});
  // Built by hand because Certificate would append the algorithm and the signature, and the
  // BOOLEAN would no longer be the last element.
  const Bytes tbs = Seq({p.version, p.serial, AlgSha256Rsa(), p.issuer, p.validity, p.subject, Spki(), p.tail});
  // The outer length covers exactly the to-be-signed part, so the length check that stops plain
  // truncations does not stop this input, and parsing goes on to the extensions.
  const Bytes cut = Seq({tbs});
  ASSERT_EQ(Bytes(cut.end() - 2, cut.end()), (Bytes{0x21, 0x00}));
  // A vector may own more memory than its size, which could hide a read past the end. This array
  // ends with the last octet.
  auto exact = std::make_unique<UINT8[]>(cut.size());
  std::memcpy(exact.get(), cut.data(), cut.size());
  EXPECT_EQ(ParseX509Certificate(exact.get(), cut.size()), nullptr);
  auto *inHeap = static_cast<UINT8 *>(CryptoHeapAlloc(cut.size()));
  ASSERT_NE(inHeap, nullptr);
  std::memcpy(inHeap, cut.data(), cut.size());
  EXPECT_EQ(ParseX509Certificate(inHeap, cut.size()), nullptr);
  CryptoHeapFree(inHeap);
}

TEST_F(X509Test, ExtensionsAreRead) {
  TbsFields p;
  // In 01 06 the first octet says one bit is unused. 06 is 00000110, which sets bits 5 and 6
  // counted from the top, so keyUsage becomes 0x60.
  p.tail = Extensions({Extension("551d0f", Tlv(0x03, {0x01, 0x06}), true),
                       Extension("551d13", Seq({Tlv(0x01, {0xFF}), Integer({0x00, 0x03})}))});
  const Bytes der = Certificate(p);
  X509Certificate *c = ParseX509Certificate(der.data(), der.size());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->keyUsage, kKeyUsageKeyCertSign | kKeyUsageCrlSign) << "03 02 01 06 is keyCertSign and cRLSign";
  EXPECT_EQ(c->extensionFlags, kExtKeyUsage | kExtBasicConstraints | kExtPathLength);
  EXPECT_TRUE(c->cA);
  // The path length was encoded as 00 03; the leading zero octet does not change the value.
  EXPECT_EQ(c->pathLengthConstraint, 3u);
  EXPECT_TRUE(IsValidIssuer(*c));

  // An empty basicConstraints still counts as present, with cA false.
  p.tail = Extensions({Extension("551d13", Seq({}))});
  const Bytes der2 = Certificate(p);
  X509Certificate *c2 = ParseX509Certificate(der2.data(), der2.size());
  ASSERT_NE(c2, nullptr);
  // The tail was replaced, not extended, so the key usage of the first certificate is gone and
  // basicConstraints must be the one flag set.
  EXPECT_EQ(c2->extensionFlags, kExtBasicConstraints);
  EXPECT_FALSE(IsValidIssuer(*c2));
  // A v3 certificate without basicConstraints cannot issue; the same as v1 can.
  const Bytes v3 = Certificate(TbsFields{});
  TbsFields v1Parts;
  v1Parts.version.clear();
  const Bytes v1 = Certificate(v1Parts);
  EXPECT_FALSE(IsValidIssuer(*ParseX509Certificate(v3.data(), v3.size())));
  EXPECT_TRUE(IsValidIssuer(*ParseX509Certificate(v1.data(), v1.size())));
}

// The first octet is the count of unused bits and adds no flags. Each later octet is reversed and
// placed eight bits above the one before: 80 80 gives 0x01 and 0x100, together 0x101. Octets past
// the fourth have no room in 32 bits and are ignored, as the five FFs show.
TEST(BitStringToFlags, ReversesEachOctet) {
  const std::pair<Bytes, UINT32> cases[] = {
      {{0x01, 0x06}, 0x60},       {{0x07, 0x80}, 0x01},         {{0x00, 0x80, 0x80}, 0x101},
      {{0x00}, 0},                {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
  };
  for (const auto &[bits, flags] : cases) EXPECT_EQ(BitStringToFlags(bits.data(), bits.size()), flags);
}

// ---- Names ----------------------------------------------------------------------------------

class X509NameTest : public test::HeapTest {
 protected:
  // Several callers pass a temporary encoding and use the name after it is gone, so the parsed
  // text must not point into der. Names from failed parses are not freed by the tests;
  // ParseX509Name has to release what it had taken.
  bool Parse(const Bytes &der, X509Name &name) {
    DerElement e{};
    if (ReadDerElement(der.data(), der.size(), e) != kCryptoOk) return false;
    return ParseX509Name(e, name) == kCryptoOk;
  }
};

TEST_F(X509NameTest, AttributeLimits) {
  Bytes many;
  for (int i = 0; i < 20; ++i) many = Cat({many, Attr(kCnOid, 0x0C, Text(std::to_string(i) + "n"))});
  X509Name name{};
  ASSERT_TRUE(Parse(Tlv(0x30, many), name)) << "twenty attributes fit";
  EXPECT_EQ(name.count, 20u);
  // The name is parsed into again below, so its blocks are released first; otherwise the zero
  // count expected after the failed parse could not hold.
  FreeX509Name(name);
  many = Cat({many, Attr(kCnOid, 0x0C, Text("one too many"))});
  EXPECT_FALSE(Parse(Tlv(0x30, many), name)) << "a 21st recorded attribute fails";
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);

  Bytes unknown;
  // Twenty-five attributes exceed the limit of twenty, but the limit counts recorded ones and
  // these are skipped.
  for (int i = 0; i < 25; ++i) unknown = Cat({unknown, Attr("550405", 0x13, Text("serial"))});
  ASSERT_TRUE(Parse(Tlv(0x30, unknown), name)) << "unrecognised types are skipped";
  EXPECT_EQ(name.count, 0u);
  EXPECT_EQ(name.email, nullptr);
}

TEST_F(X509NameTest, ValuesAndTypes) {
  const Bytes der = Seq({Attr("0992268993f22c640119", 0x16, Text("example")),
                         Attr("550406", 0x13, Text("US")),
                         Attr("55040a", 0x1E, {0x00, 'Q', 0x00, 'e', 0x00, 'l'}),  // BMPString
                         Attr("2a864886f70d010901", 0x16, Text("a@b.example")),
                         Attr("2a864886f70d010901", 0x16, Text("second@b.example")),
                         Set({Seq({OidBytes(kCnOid), Tlv(0x0C, Text("First"))}), Seq({OidBytes(kCnOid), Tlv(0x0C, Text("Ignored"))})})});
  X509Name name{};
  ASSERT_TRUE(Parse(der, name));
  // Six RDNs give four attributes: DC, C, O and CN. The e-mail is kept in its own field, where the
  // first address wins and the second is dropped.
  ASSERT_EQ(name.count, 4u);
  EXPECT_EQ(name.attributes[0].type, kX509AttrDc);
  EXPECT_STREQ(name.attributes[2].text, "Qel") << "zero bytes of a BMPString are dropped";
  EXPECT_STREQ(name.attributes[3].text, "First") << "only the first value of a multi-valued RDN";
  EXPECT_STREQ(name.email, "a@b.example");
  EXPECT_EQ(NameText(name), "DC=example, C=US, O=Qel, CN=First/emailAddress=a@b.example");

  X509Name bad{};
  EXPECT_FALSE(Parse(Seq({Set({Seq({OidBytes(kCnOid), Tlv(0x80, Text("x"))})})}), bad)) << "context-class value";
  EXPECT_FALSE(Parse(Seq({Seq({OidBytes(kCnOid), Tlv(0x0C, Text("x"))})}), bad)) << "RDN not a SET";
  EXPECT_FALSE(Parse(Seq({Set({})}), bad)) << "empty RDN";
  EXPECT_FALSE(Parse(Set({}), bad)) << "name not a SEQUENCE";
  // A name with no RDNs is valid, unlike the RDN with no attributes refused above.
  X509Name empty{};
  EXPECT_TRUE(Parse(Seq({}), empty));
}

TEST_F(X509NameTest, ComparisonNormalisesBlanksAndCase) {
  auto name = [&](std::initializer_list<std::pair<const char *, std::string>> attrs, const char *email = nullptr) {
    Bytes rdns;
    for (const auto &[oid, text] : attrs) rdns = Cat({rdns, Attr(oid, 0x0C, Text(text))});
    if (email != nullptr) rdns = Cat({rdns, Attr("2a864886f70d010901", 0x16, Text(email))});
    auto *n = new X509Name{};
    EXPECT_TRUE(Parse(Tlv(0x30, rdns), *n));
    // The pointer deletes the struct alone. Heap blocks taken by the parse stay until the fixture
    // detaches, so cases added here share the one 64 KiB block.
    return std::unique_ptr<X509Name>(n);
  };
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Blanks at either end are dropped and a run of blanks shrinks to one. A tab does not become a
  // space: tab and space together equal a lone tab, while a lone tab differs from a lone space.
  // Text made of blanks alone equals empty text.
  const Case cases[] = {
      {"Test  Root", "test root", true}, {"  Test Root", "Test Root", true}, {"Test Root ", "Test Root", true},
      {"Test\tRoot", "Test Root", false}, {"Test\t Root", "Test\tRoot", true}, {"Test Root", "Test Roots", false},
      {"Test Root", "TestRoot", false},  {"", " ", true},                    {"A", "B", false},
  };
  for (const Case &c : cases) {
    auto a = name({{kCnOid, c.a}}), b = name({{kCnOid, c.b}});
    EXPECT_EQ(CompareX509Names(a.get(), b.get()) == 0, c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    // The result orders names as well as matching them, so equality must hold with the arguments
    // swapped.
    EXPECT_EQ(CompareX509Names(b.get(), a.get()) == 0, c.equal);
  }
  auto cn = name({{kCnOid, "x"}});
  auto o = name({{"55040a", "x"}});
  auto two = name({{kCnOid, "x"}, {kCnOid, "x"}});
  auto mailed = name({{kCnOid, "x"}}, "m@x");
  auto mailedOther = name({{kCnOid, "x"}}, "M@X");
  EXPECT_NE(CompareX509Names(cn.get(), o.get()), 0) << "same text, other type";
  EXPECT_NE(CompareX509Names(cn.get(), two.get()), 0) << "attribute counts";
  EXPECT_LT(CompareX509Names(cn.get(), mailed.get()), 0) << "no e-mail is below an e-mail";
  EXPECT_EQ(CompareX509Names(mailed.get(), mailedOther.get()), 0);
  EXPECT_EQ(CompareX509Names(nullptr, nullptr), 0);
  EXPECT_LT(CompareX509Names(nullptr, cn.get()), 0);
  EXPECT_GT(CompareX509Names(cn.get(), nullptr), 0);
}

TEST_F(X509NameTest, TextStopsAtTheItemThatNoLongerFits) {
  X509Name name{};
  ASSERT_TRUE(Parse(Seq({Attr("550406", 0x13, Text("US")), Attr("55040a", 0x0C, Text("Org")),
                         Attr(kCnOid, 0x0C, Text("Name")), Attr("2a864886f70d010901", 0x16, Text("e@x"))}),
                    name));
  // An attribute is written with its trailing ", " and must fit together with a NUL. "C=US, O=Org,
  // CN=Name, " has 22 characters, so size 23 takes it; the last separator is then removed, leaving
  // 20, and two characters of the e-mail part fill the rest. At size 22 the CN is left out whole,
  // and the 11 characters before it leave room for ten: "/emailAddr".
  const std::pair<size_t, std::string> cases[] = {
      {100, "C=US, O=Org, CN=Name/emailAddress=e@x"},
      {35, "C=US, O=Org, CN=Name/emailAddress="},  // the e-mail part is cut to fit
      {23, "C=US, O=Org, CN=Name/e"},              // "C=US, O=Org, CN=Name, " just fits with its NUL
      {22, "C=US, O=Org/emailAddr"},               // and here it no longer does
      {21, "C=US, O=Org/emailAdd"},
      {7, "C=US/e"},
      {6, "/emai"},
      {1, ""},
  };
  for (const auto &[size, text] : cases) EXPECT_EQ(NameText(name, size), text) << size;
  CHAR8 c = 'x';
  EXPECT_EQ(X509NameToText(&name, &c, 0), kCryptoFail);
  EXPECT_EQ(X509NameToText(&name, nullptr, 10), kCryptoFail);
}

// ---- Times ----------------------------------------------------------------------------------

struct TimeCase {
  const char *text;
  UINT32 tag;
  bool ok;
  // Compared just for accepted times; in refused rows the value has no meaning.
  UINT32 seconds;
};
// Results are seconds since 1970 held in 32 bits: earlier times give 0 and later ones than
// 2106-02-07 06:28:15 give 0xFFFFFFFF. Second 60 is counted as the start of the next minute, so
// 240101000060Z is 1704067200 plus 60. The last row has a valid text and fails on its tag alone.
const TimeCase kTimes[] = {
    {"700101000000Z", kDerUtcTime, true, 0},
    {"000229120000Z", kDerUtcTime, true, 951825600},
    {"491231235959Z", kDerUtcTime, true, 2524607999},  // 49 is 2049
    {"500101000000Z", kDerUtcTime, true, 0},           // 50 is 1950, before 1970
    {"991231235959Z", kDerUtcTime, true, 946684799},
    {"19700101000001Z", kDerGeneralizedTime, true, 1},
    {"20380119031408Z", kDerGeneralizedTime, true, 2147483648u},
    {"21060207062815Z", kDerGeneralizedTime, true, 0xFFFFFFFFu},
    {"21060207062816Z", kDerGeneralizedTime, true, 0xFFFFFFFFu},  // saturates, never wraps to 1970
    {"99991231235959Z", kDerGeneralizedTime, true, 0xFFFFFFFFu},
    {"19690101000000Z", kDerGeneralizedTime, true, 0},
    {"240101000060Z", kDerUtcTime, true, 1704067260},  // a leap second
    {"240101000061Z", kDerUtcTime, false, 0},
    {"241301000000Z", kDerUtcTime, false, 0},
    {"240001000000Z", kDerUtcTime, false, 0},
    {"240132000000Z", kDerUtcTime, false, 0},
    {"240101240000Z", kDerUtcTime, false, 0},
    {"240101006000Z", kDerUtcTime, false, 0},
    {"2401010000Z", kDerUtcTime, false, 0},
    {"240101000000+0000", kDerUtcTime, false, 0},
    {"2401010000001", kDerUtcTime, false, 0},
    {"24010100000AZ", kDerUtcTime, false, 0},
    // Fractions of a second, as time-stamping authorities write genTime: dropped.
    {"20240101000000.5Z", kDerGeneralizedTime, true, 1704067200},
    {"20240101000059.999Z", kDerGeneralizedTime, true, 1704067259},
    {"20240101000000.123456789Z", kDerGeneralizedTime, true, 1704067200},
    {"20240101000000.Z", kDerGeneralizedTime, false, 0},
    {"20240101000000,5Z", kDerGeneralizedTime, false, 0},
    {"20240101000000.5aZ", kDerGeneralizedTime, false, 0},
    {"20240101000000.5", kDerGeneralizedTime, false, 0},
    {"20240101000000.5+0100", kDerGeneralizedTime, false, 0},
    {"240101000000.5Z", kDerGeneralizedTime, false, 0},
    {"240101000000.5Z", kDerUtcTime, false, 0},
    {"20240101000000", kDerGeneralizedTime, false, 0},
    {"240101000000Z", kDerGeneralizedTime, false, 0},
    {"240101000000Z", 19, false, 0},
};

TEST(ParseX509Time, Rules) {
  for (const TimeCase &c : kTimes) {
    // No row expects 12345, so a parse that reports success without storing a result is noticed.
    UINT32 seconds = 12345;
    const INTN r = ParseX509Time(reinterpret_cast<const UINT8 *>(c.text), std::strlen(c.text), c.tag, seconds);
    EXPECT_EQ(r == kCryptoOk, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  UINT32 seconds;
  // 13 is the right length for a UTCTime, so the null pointer has to be what causes the refusal.
  EXPECT_EQ(ParseX509Time(nullptr, 13, kDerUtcTime, seconds), kCryptoFail);
}

// ---- Moduli ---------------------------------------------------------------------------------

TEST_F(X509Test, ModulusSignOctet) {
  struct Case {
    Bytes n;
    bool ok;
    size_t length;
  };
  // A leading zero octet is dropped when the content length is odd: 257 octets give a modulus of
  // 256. With an even length the zero is refused, as 00 plus 255 octets shows. Without a leading
  // zero the length stands, even an odd one such as 255.
  const Case cases[] = {
      {Cat({{0x00}, Bytes(256, 0xC1)}), true, 256},
      {Bytes(256, 0x41), true, 256},
      {Cat({{0x00}, Bytes(255, 0x41)}), false, 0},  // a zero octet with an even length
      {Bytes(255, 0x41), true, 255},
      {{}, false, 0},
  };
  for (const Case &c : cases) {
    // Just the public key fields are filled in, which is all that GetRsaModulus needs here. key
    // stays in scope while the modulus is looked up.
    X509Certificate cert{};
    const Bytes key = Seq({Integer(c.n), Integer({1, 0, 1})});
    cert.publicKey = key.data();
    cert.publicKeyLength = UINT32(key.size());
    const UINT8 *modulus = nullptr;
    UINTN length = 0;
    EXPECT_EQ(GetRsaModulus(cert, modulus, length) == kCryptoOk, c.ok) << c.n.size();
    if (c.ok) {
      EXPECT_EQ(length, c.length);
    }
  }
  // An empty record has neither key pointer nor length and must give a failure.
  X509Certificate none{};
  const UINT8 *modulus;
  UINTN length;
  EXPECT_EQ(GetRsaModulus(none, modulus, length), kCryptoFail);
}

}  // namespace
}  // namespace crypto
