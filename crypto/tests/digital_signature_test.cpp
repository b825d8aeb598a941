// The signature service's members on the real tools' signatures: every verdict beside what openssl,
// osslsigncode and sbverify said of the same check, the outputs of each numbered operation beside
// what openssl prints of the certificates, and the argument and size rules of every member.
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "crypto/digital_signature.h"
#include "crypto/hash.h"
#include "der_tree.h"
#include "forgery.h"
#include "signature_service_test.h"
#include "test_keys.h"

namespace crypto {
namespace {

using test::Bytes;
using test::SignatureServiceTest;
using test::TestPool;

// ---- Verdicts beside the real tools' ---------------------------------------------------------

enum class Reading : UINT8 { Verified, Revoked };

// Runs the signature service on stored signatures, certificates and images and holds the results
// against what other tools recorded for the same checks. PKCS#7 tests go through the fixture's
// Process and ProcessContent or call ProcessPkcs7 directly; data and size travel by reference
// because they carry the content in and, depending on the operation, a pointer, a list, a hash or
// a time out. Later tests cover RSA signatures, hashing and the platform key, which is taken from
// a HOB list when the service starts. Tables drive many tests, and SCOPED_TRACE names the failing
// row.
struct PeerCase {
  std::string id;      // the check in verdicts.txt
  std::string tool;
  std::string p7;      // p7/<name>.der
  std::string digest;  // digests.txt entry given as the caller's content; empty for none
  std::string anchor;  // certs/<name>.der as TrustCert; empty for none
  UINT8 operation;
  const char *differs;  // why our verdict is not the tool's; null when it must be the same
};

// Which of our verdicts a tool's word stands for.
std::string OurWord(EFI_STATUS status, UINT8 operation) {
  // For this operation success means that the given certificate was found in the signature. With a
  // revoked certificate as the anchor, a find is bad news, so EFI_SUCCESS reads as "revoked" and a
  // failure as "clean".
  if (operation == kPkcs7AnyCertificateOrContent) return status == EFI_SUCCESS ? "revoked" : "clean";
  return status == EFI_SUCCESS ? "ok" : "fail";
}

// Builds the table in groups: signatures crossed with anchors, single cases, revocation checks,
// signed images and timestamps. The id has to match a line in the recorded verdicts, so a new row
// needs a recorded verdict under the same name. The reasons in differs are string literals, which
// is why keeping bare pointers in the returned vector works.
std::vector<PeerCase> PeerCases() {
  std::vector<PeerCase> cases;
  const char *kOrder = "openssl smime stores the extra certificates ahead of the signer, and the chain walk looks "
                       "for an issuer only after its subject";
  const char *kSalt20 = "OpenSSL leaves out a PSS salt length of 20 (the default); we need the salt length given";
  const char *kNoCerts = "the signature carries no certificates; we find the signer only inside the signature";
  const char *kFakeIssuer = "a look-alike issuer stored ahead of the real one is taken for the signer's issuer and "
                            "fails the chain; OpenSSL tries the other";
  for (const char *p7 : {"cms_sha256", "cms_sha384", "cms_sha512", "cms_sha256_embedded", "cms_sha256_noattr",
                         "cms_pss", "cms_pss_salt20", "smime_sha256", "smime_reversed", "smime_junk_first",
                         "smime_fake_issuer", "smime_three"}) {
    // The anchors walk the chain from the top down, and other_root is one that did not issue it.
    // Giving the intermediate or the signer itself as the anchor tests that trust may start below
    // the root.
    for (const char *anchor : {"root", "inter", "signer", "other_root"}) {
      const std::string name = p7, who = anchor;
      const char *differs = nullptr;
      // The other_root rows get no exception: there the answer is a failure on both sides, for
      // whatever reason each has, so the verdicts agree even where the two differ on the true
      // chain.
      if (name == "cms_pss_salt20" && who != "other_root") differs = kSalt20;
      // Just the root rows differ. With the intermediate or the signer as the anchor the walk need
      // not find an issuer stored ahead of its subject, so the storage order does not change the
      // verdict.
      if ((name == "smime_sha256" || name == "smime_three" || name == "smime_reversed") && who == "root") differs = kOrder;
      if (name == "smime_fake_issuer" && who == "root") differs = kFakeIssuer;
      cases.push_back({name + ":" + who, "openssl", name, name, who, kPkcs7Verify, differs});
    }
  }
  cases.push_back({"smime_sha1_noattr:root", "openssl", "smime_sha1_noattr", "smime_sha1_noattr", "root", kPkcs7Verify, kOrder});
  cases.push_back({"cms_direct:root", "openssl", "cms_direct", "cms_direct", "root", kPkcs7Verify, nullptr});
  cases.push_back({"cms_direct:inter", "openssl", "cms_direct", "cms_direct", "inter", kPkcs7Verify, nullptr});
  cases.push_back({"cms_nocerts:root", "openssl", "cms_nocerts", "cms_nocerts", "root", kPkcs7Verify, kNoCerts});
  // The signature is the genuine cms_sha256 one; what changes is the digest handed in as the
  // caller's content. The row therefore fails on the content check and not on the chain.
  cases.push_back({"tampered:root", "openssl", "cms_sha256", "tampered", "root", kPkcs7Verify, nullptr});
  // dbx: a revoked certificate anywhere in the signature. openssl checks the chain against lists
  // that revoke the intermediate or the signer.
  for (const char *p7 : {"smime_sha256", "smime_junk_first", "cms_sha256"})
    for (const char *who : {"inter", "signer"})
      cases.push_back({std::string(p7) + ":revoked_" + who, "openssl", p7, p7, who, kPkcs7AnyCertificateOrContent, nullptr});

  const char *kSha256Only = "sbverify hashes images with SHA-256 only";
  const char *kNonce = "the TSA put a nonce in the TSTInfo, which we do not accept";
  const char *kShortTst = "the TSTInfo is under 256 bytes, which we do not accept";
  for (const char *image : {"sbsign64", "sbsign32", "oss_sha256", "oss_sha384", "oss_sha512", "oss32_sha256", "oss_ts",
                            "oss_ts384", "oss_ts_short", "oss_ts_nonce"}) {
    const std::string name = image;
    // Four rows per image: the right root, a foreign root, the signer as a revoked certificate,
    // and no anchor. An empty anchor reaches the service as a null TrustCert, which leaves the
    // content check alone to decide.
    cases.push_back({name + ":root", "osslsigncode", name, name, "root", kPkcs7Verify, nullptr});
    cases.push_back({name + ":other_root", "osslsigncode", name, name, "other_root", kPkcs7Verify, nullptr});
    cases.push_back({name + ":revoked_signer", "osslsigncode", name, name, "signer", kPkcs7AnyCertificateOrContent, nullptr});
    // The digest algorithm is read off the image name. oss_ts384 counts as SHA-384 through its
    // "384", while names without a number such as oss_ts count as SHA-256, so a new image has to
    // follow the same naming.
    const bool sha256 = name.find("384") == std::string::npos && name.find("512") == std::string::npos;
    cases.push_back({name + ":content", "sbverify", name, name, "", kPkcs7TrustOrContent, sha256 ? nullptr : kSha256Only});
  }
  cases.push_back({"oss_tampered:root", "osslsigncode", "oss_sha256", "oss_tampered", "root", kPkcs7Verify, nullptr});
  cases.push_back({"oss_tampered:content", "sbverify", "oss_sha256", "oss_tampered", "", kPkcs7TrustOrContent, nullptr});
  for (const char *image : {"oss_ts", "oss_ts384", "oss_ts_short", "oss_ts_nonce"}) {
    const std::string name = image;
    // The exceptions apply to the right timestamp root alone. Against other_root both sides refuse
    // the token, so those rows expect agreement even for the nonce and short-token images.
    const char *differs = name == "oss_ts_nonce" ? kNonce : name == "oss_ts_short" ? kShortTst : nullptr;
    cases.push_back({name + ":tsa_root", "osslsigncode", name, name, "tsa_root", kPkcs7VerifyTimestamp, differs});
    cases.push_back({name + ":other_root_tsa", "osslsigncode", name, name, "other_root", kPkcs7VerifyTimestamp, nullptr});
  }
  return cases;
}

TEST_F(SignatureServiceTest, VerdictsBesideTheRealTools) {
  int compared = 0;
  for (const PeerCase &c : PeerCases()) {
    SCOPED_TRACE(c.id + " (" + c.tool + ")");
    const Bytes anchor = c.anchor.empty() ? Bytes{} : test::Cert(c.anchor);
    const EFI_STATUS status =
        ProcessContent(test::P7(c.p7), c.anchor.empty() ? nullptr : &anchor, test::DigestOf(c.digest), c.operation);
    // OurWord folds every status but success into one word, so an argument error or a busy heap
    // would pass for an honest "fail". This check admits just the two statuses that are verdicts.
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION) << status;
    const std::string peer = test::PeerVerdict(c.id, c.tool);
    ++compared;
    if (c.differs == nullptr) {
      EXPECT_EQ(OurWord(status, c.operation), peer);
    } else {
      // A known difference is asserted, not skipped. If the service or the recorded tool output
      // changes so that the two agree, the test fails and the reason in the table has to be
      // revisited.
      EXPECT_NE(OurWord(status, c.operation), peer) << c.differs;
    }
  }
  // The table holds 48 + 5 + 6 + 40 + 2 + 8 = 109 rows. The lower bound catches a table that has
  // lost a group, which would otherwise pass without comparing much.
  EXPECT_GE(compared, 100);
}

TEST_F(SignatureServiceTest, ChainValidationBesideOpenSslVerify) {
  // Each pair is subject:anchor. In this operation the subject certificate goes in where a
  // signature otherwise would and the anchor goes in as TrustCert. signer:inter and inter:root are
  // direct links, signer:root has a missing step between, and signer:other_root is unrelated; the
  // recorded verdict decides which of them count as valid.
  for (const char *pair : {"signer:inter", "signer:root", "inter:root", "direct:root", "signer:other_root"}) {
    const std::string p = pair;
    const std::string subject = p.substr(0, p.find(':')), anchor = p.substr(p.find(':') + 1);
    const Bytes trust = test::Cert(anchor);
    void *data = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = Process(test::Cert(subject), &trust, data, size, kPkcs7ValidateCertificate);
    EXPECT_EQ(OurWord(status, kPkcs7ValidateCertificate), test::PeerVerdict("cert_" + p, "openssl")) << pair;
  }
  void *data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(Process(test::Cert("signer"), nullptr, data, size, kPkcs7ValidateCertificate), EFI_SECURITY_VIOLATION)
      << "both certificates must be given";
}

// The digest goes in as the content, and on success size no longer holds a length: it returns the
// token's time as a number. The recorded fact is decimal text, so the number is turned into text
// for the comparison.
TEST_F(SignatureServiceTest, TimestampTimeIsTheTokensGenTime) {
  for (const char *image : {"oss_ts", "oss_ts384"}) {
    const Bytes anchor = test::Cert("tsa_root");
    Bytes digest = test::DigestOf(image);
    void *data = digest.data();
    UINTN size = digest.size();
    ASSERT_EQ(Process(test::P7(image), &anchor, data, size, kPkcs7VerifyTimestamp), EFI_SUCCESS) << image;
    EXPECT_EQ(std::to_string(size), test::Fact(std::string("gentime:") + image));
  }
}

// ---- What each operation hands back ----------------------------------------------------------

TEST_F(SignatureServiceTest, OperationOutputs) {
  const Bytes signer = test::Cert("signer"), inter = test::Cert("inter"), root = test::Cert("root");
  const Bytes signerModulus = test::FromHex(test::Fact("modulus:signer"));
  const Bytes interModulus = test::FromHex(test::Fact("modulus:inter"));
  // The two flags choose what the call receives. Get operations run with neither anchor nor
  // content, which shows that they read the signature without verifying it; the Verify variants
  // get the content and, in all rows but the signer modulus, the root as well.
  struct Case {
    UINT8 operation;
    const char *p7;
    bool trust;        // the root as anchor
    bool content;      // the signer's digest as content
    const Bytes *expected;  // null: null and 0
  } cases[] = {
      {kPkcs7GetSigner, "cms_sha256", false, false, &signer},
      {kPkcs7GetTopCertificate, "cms_sha256", false, false, &inter},
      {kPkcs7GetTopCertificate, "smime_sha256", false, false, nullptr},
      {kPkcs7VerifyGetTopCertificate, "cms_sha256", true, true, &inter},
      {kPkcs7VerifyGetSigner, "cms_sha256", true, true, &signer},
      {kPkcs7VerifyGetSigner, "oss_sha384", true, true, &signer},
      {kPkcs7VerifyGetSignerModulus, "cms_sha256", false, true, &signerModulus},
      {kPkcs7VerifyGetTopModulus, "cms_sha256", true, true, &interModulus},
      {kPkcs7GetTopModulus, "sbsign64", false, false, &interModulus},
      {kPkcs7GetSignerModulus, "smime_sha256", false, false, &signerModulus},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.p7) + " operation " + std::to_string(c.operation));
    Bytes digest = c.content ? test::DigestOf(c.p7) : Bytes{};
    void *data = c.content ? digest.data() : nullptr;
    UINTN size = digest.size();
    ASSERT_EQ(Process(test::P7(c.p7), c.trust ? &root : nullptr, data, size, c.operation), EFI_SUCCESS);
    // A signature without an issuer for its signer is no error for this operation: it succeeds and
    // sets the pointer to null and the size to 0. A caller therefore has to test the pointer, not
    // just the status.
    if (c.expected == nullptr) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
      continue;
    }
    ASSERT_NE(data, nullptr);
    const auto *p = static_cast<const UINT8 *>(data);
    // The output is compared by content here and by position below: it must lie inside the
    // signature buffer of this call, so it lives as long as that buffer does.
    EXPECT_EQ(Bytes(p, p + size), *c.expected);
    // Pointers into the caller's signature stay valid after the heap is reset.
    EXPECT_GE(p, LastP7().data());
    EXPECT_LE(p + size, LastP7().data() + LastP7().size());
  }
  // The top certificate's modulus is needed when there is no issuer in the signature.
  void *data = nullptr;
  UINTN size = 0;
  // Same signature as the row that returned null, but a modulus cannot be taken from a certificate
  // that is not there, so here the missing issuer is a failure.
  EXPECT_EQ(Process(test::P7("smime_sha256"), nullptr, data, size, kPkcs7GetTopModulus), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, SignerModulusHash) {
  Bytes buffer = test::DigestOf("cms_sha512");  // 64 bytes: the content, then room for the result
  void *data = buffer.data();
  UINTN size = buffer.size();
  // One buffer serves as input and output. The 64-byte digest is needed for verification before
  // its first 32 bytes are overwritten with the SHA-256 of the modulus, and size shrinks from 64
  // to 32 while the pointer stays put.
  ASSERT_EQ(Process(test::P7("cms_sha512"), nullptr, data, size, kPkcs7VerifyGetSignerModulusHash), EFI_SUCCESS);
  EXPECT_EQ(data, buffer.data());
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), test::FromHex(test::Fact("modulus_sha256:signer")));
  // A SHA-1 digest as content leaves 20 bytes, too few for the result: nothing is written.
  Bytes sha1 = test::DigestOf("smime_sha1_noattr");
  const Bytes before = sha1;
  data = sha1.data();
  size = sha1.size();
  // The failure must come before the write: the buffer and the size of 20 have to be as they were,
  // so the caller is not left with half a result.
  EXPECT_EQ(Process(test::P7("smime_sha1_noattr"), nullptr, data, size, kPkcs7VerifyGetSignerModulusHash),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(sha1, before);
  EXPECT_EQ(size, 20u);
}

// The index follows the signer's digest: 0 for SHA-1, 1 for SHA-256, 2 for SHA-384 and 3 for
// SHA-512. It is written through the pointer the caller supplies, unlike the operations that
// replace the pointer itself.
TEST_F(SignatureServiceTest, DigestIndex) {
  struct Case {
    const char *p7;
    UINT8 index;
  } cases[] = {{"smime_sha1_noattr", 0}, {"cms_sha256", 1}, {"cms_sha384", 2}, {"cms_sha512", 3}, {"oss_sha384", 2}};
  for (const Case &c : cases) {
    // 0xEE is no valid index, so a call that succeeds without writing shows up in the comparison.
    // size goes in as 0 and has to come back as 1, which means that the incoming size is not
    // treated as room.
    UINT8 index = 0xEE;
    void *data = &index;
    UINTN size = 0;
    ASSERT_EQ(Process(test::P7(c.p7), nullptr, data, size, kPkcs7GetDigestIndex), EFI_SUCCESS) << c.p7;
    EXPECT_EQ(index, c.index) << c.p7;
    EXPECT_EQ(size, 1u);
  }
  // The byte must be given; an MD-family signer digest succeeds and leaves it alone.
  void *data = nullptr;
  UINTN size = 1;
  EXPECT_EQ(Process(test::P7("cms_sha256"), nullptr, data, size, kPkcs7GetDigestIndex), EFI_SECURITY_VIOLATION);
  test::DerNode tree = test::ParseDerTree(test::P7("cms_sha256"));
  // The path follows the CMS structure: child 1 of ContentInfo is the [0] wrapper and its child 0
  // is SignedData, whose last child is the set of signers. In the first SignerInfo, child 2 is the
  // digest algorithm, after version and issuer, and its child 0 is the OID being replaced. Encode
  // then recomputes the lengths around it.
  tree.At({1, 0}).children.back().At({0, 2, 0}).value = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
  UINT8 index = 0xEE;
  data = &index;
  EXPECT_EQ(Process(tree.Encode(), nullptr, data, size, kPkcs7GetDigestIndex), EFI_SUCCESS);
  // The call succeeds, but the sentinel is still there. A caller that wants to notice an unlisted
  // digest has to preset the byte to a value outside 0 to 3.
  EXPECT_EQ(index, 0xEE);
  EXPECT_EQ(size, 1u);
}

// smime_junk_first carries a certificate outside the chain besides the signer and the
// intermediate. One operation lists the chain, signer first, and the other lists what remains, so
// together they cover the three certificates.
TEST_F(SignatureServiceTest, CertificateLists) {
  struct Case {
    UINT8 operation;
    std::vector<const char *> certificates;
  } cases[] = {{kPkcs7GetChainList, {"signer", "inter"}}, {kPkcs7GetOthersList, {"junk"}}};
  for (const Case &c : cases) {
    void *data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(Process(test::P7("smime_junk_first"), nullptr, data, size, c.operation), EFI_SUCCESS);
    // The list is one count byte followed by 12 bytes per certificate, a 4-byte length and an
    // 8-byte address. Two certificates make 1 + 24 = 25 bytes.
    ASSERT_EQ(size, 1 + 12 * c.certificates.size());
    ASSERT_EQ(TestPool::Live().count(data), 1u) << "a pool buffer the caller frees";
    EXPECT_EQ(TestPool::Live()[data].type, EfiRuntimeServicesData);
    const auto *list = static_cast<const UINT8 *>(data);
    EXPECT_EQ(list[0], c.certificates.size());
    for (size_t i = 0; i < c.certificates.size(); ++i) {
      UINT32 length;
      UINT64 address;
      // The single count byte puts the lengths at offsets 1, 13 and so on, which are not aligned.
      // The fields are copied out with memcpy instead of being read through a cast pointer.
      std::memcpy(&length, list + 1 + 12 * i, 4);
      std::memcpy(&address, list + 5 + 12 * i, 8);
      const auto *der = reinterpret_cast<const UINT8 *>(address);
      EXPECT_EQ(Bytes(der, der + length), test::Cert(c.certificates[i]));
    }
    // Just the list is freed. The addresses in it are not pool buffers of their own and must not
    // be passed to a free.
    TestPool::Free(data);
  }
  void *data = nullptr;
  UINTN size = 0;
  // An empty list is reported as a failure, not as a list with the count 0: this signature has no
  // certificate outside the chain.
  EXPECT_EQ(Process(test::P7("cms_sha256"), nullptr, data, size, kPkcs7GetOthersList), EFI_SECURITY_VIOLATION);
  // The next pool allocation fails. The operation then reports a security violation, the same
  // status as for a bad signature, so a caller cannot tell the two apart.
  TestPool::FailNext(1);
  EXPECT_EQ(Process(test::P7("cms_sha256"), nullptr, data, size, kPkcs7GetChainList), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, CommonNameText) {
  // The common name has 20 characters, so with its terminator it needs 21 bytes: 21 works and 20
  // fails instead of cutting the name. The fallback for a certificate without one behaves
  // differently. "C=US, ST=California" is 19 characters, and the next part with its separator
  // would bring it to 36, over the 30 available, so the text ends at a whole part and not in the
  // middle of a word.
  struct Case {
    const char *certificate;
    UINTN size;
    EFI_STATUS status;
    const char *text;
  } cases[] = {
      {"signer", 64, EFI_SUCCESS, "Qelvarin Test Signer"},
      {"signer", 21, EFI_SUCCESS, "Qelvarin Test Signer"},
      {"signer", 20, EFI_SECURITY_VIOLATION, nullptr},  // the CN does not fit
      {"nocn", 128, EFI_SUCCESS, "C=US, ST=California, O=Qelvarin Test, OU=No Common Name Unit"},
      {"nocn", 30, EFI_SUCCESS, "C=US, ST=California"},  // the whole name is cut to fit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " into " + std::to_string(c.size));
    // The buffer starts full of 'x', so the text compares equal only if the call writes the
    // terminator itself.
    std::vector<CHAR8> text(c.size, 'x');
    void *data = text.data();
    UINTN size = c.size;
    ASSERT_EQ(Process(test::Cert(c.certificate), nullptr, data, size, kPkcs7GetCommonName), c.status);
    if (c.text != nullptr) {
      EXPECT_STREQ(text.data(), c.text);
    }
  }
  void *data = nullptr;
  UINTN size = 64;
  EXPECT_EQ(Process(test::Cert("signer"), nullptr, data, size, kPkcs7GetCommonName), EFI_SECURITY_VIOLATION);
  // A pointer to a real byte with a size of 0 leaves no room even for the terminator and has to be
  // refused, like the null pointer before it.
  CHAR8 one = 'x';
  data = &one;
  size = 0;
  EXPECT_EQ(Process(test::Cert("signer"), nullptr, data, size, kPkcs7GetCommonName), EFI_SECURITY_VIOLATION);
}

// ---- The verification sequence ---------------------------------------------------------------

TEST_F(SignatureServiceTest, TrustCertificateOrCertificateHash) {
  // Builds a revocation-style entry, a certificate hash followed by 16 bytes. The results have
  // sizes of 32 + 16 = 48, 48 + 16 = 64 and 64 + 16 = 80 bytes, one size per hash algorithm.
  // TrustCert has no type field, so the 50-byte row, which matches none of them, has to be
  // refused.
  auto entry = [](const std::string &fact) {
    Bytes body = test::FromHex(test::Fact(fact));
    body.resize(body.size() + 16, 0);  // the revocation time after the hash
    return body;
  };
  struct Case {
    const char *what;
    Bytes trust;
    const char *p7;
    UINT8 operation;
    EFI_STATUS status;
  } cases[] = {
      {"the intermediate's certificate", test::Cert("inter"), "cms_sha256", kPkcs7Verify, EFI_SUCCESS},
      {"an X509_SHA256 entry of the intermediate", entry("tbs_sha256:inter"), "cms_sha256", kPkcs7Verify, EFI_SUCCESS},
      {"an X509_SHA384 entry of the signer", entry("tbs_sha384:signer"), "cms_sha256", kPkcs7Verify, EFI_SUCCESS},
      {"an X509_SHA512 entry of the intermediate", entry("tbs_sha512:inter"), "cms_sha256", kPkcs7Verify, EFI_SUCCESS},
      {"an X509_SHA256 entry of the root, which is not in the signature", entry("tbs_sha256:root"), "cms_sha256",
       kPkcs7Verify, EFI_SECURITY_VIOLATION},
      {"an X509_SHA384 entry of the TSA, in the timestamp's certificates", entry("tbs_sha384:tsa"), "oss_ts",
       kPkcs7AnyCertificateOrContent, EFI_SUCCESS},
      {"an X509_SHA384 entry of the TSA, in chain mode", entry("tbs_sha384:tsa"), "oss_ts", kPkcs7Verify,
       EFI_SECURITY_VIOLATION},
      {"a hash entry of another size", Bytes(50, 0x11), "cms_sha256", kPkcs7Verify, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The two rows for the timestamp authority use the same entry and signature and differ in the
    // operation alone. The any-certificate operation searches the timestamp's certificates too,
    // while chain mode considers the signer's own chain, so the entry is found in the first and
    // not in the second.
    EXPECT_EQ(ProcessContent(test::P7(c.p7), &c.trust, test::DigestOf(c.p7), c.operation), c.status);
  }
}

TEST_F(SignatureServiceTest, ContentIsAlwaysTheCallers) {
  // Each operation that checks content, on a signature whose signed content is embedded in it
  // (Authenticode), with the content left out or empty: without the caller's content there would
  // be nothing to tie the signature to the caller's image.
  const Bytes root = test::Cert("root");
  const Bytes image = test::DigestOf("oss_sha256");
  for (UINT8 operation : {kPkcs7Verify, kPkcs7VerifyGetTopCertificate, kPkcs7VerifyGetSigner,
                          kPkcs7VerifyGetSignerModulusHash, kPkcs7VerifyAnyCertificate, kPkcs7VerifyGetSignerModulus,
                          kPkcs7VerifyGetTopModulus}) {
    SCOPED_TRACE(int(operation));
    void *data = nullptr;
    // The size is plausible while the pointer is null, so a check of the size alone would let this
    // through. The second call reverses it with a good pointer and a size of 0.
    UINTN size = image.size();
    EXPECT_EQ(Process(test::P7("oss_sha256"), &root, data, size, operation), EFI_SECURITY_VIOLATION);
    Bytes copy = image;
    data = copy.data();
    size = 0;
    EXPECT_EQ(Process(test::P7("oss_sha256"), &root, data, size, operation), EFI_SECURITY_VIOLATION);
    size = copy.size();
    // The control for the refusals around it: the same signature, root and operation succeed once
    // both pointer and size are given, so the failures come from the absent content and nothing
    // else. The copy is made anew for each operation because one of them writes its result into
    // the buffer.
    EXPECT_EQ(Process(test::P7("oss_sha256"), &root, data, size, operation), EFI_SUCCESS);
    // Here the two out parameters themselves are null. The Process helper takes references and
    // cannot express that, so the member is called directly, with casts because it takes its
    // inputs as non-const pointers.
    EXPECT_EQ(Service()->ProcessPkcs7(Service(), const_cast<UINT8 *>(LastP7().data()), LastP7().size(),
                                      const_cast<UINT8 *>(root.data()), root.size(), nullptr, nullptr, operation, 0),
              EFI_SECURITY_VIOLATION);
  }
}

TEST_F(SignatureServiceTest, TrustCheckAloneForOperations4And12) {
  const Bytes root = test::Cert("root"), signer = test::Cert("signer"), other = test::Cert("other_root");
  const Bytes digest = test::DigestOf("cms_sha256"), wrong = test::DigestOf("tampered");
  // The rows are chosen so that anchor and content disagree: a good anchor with a wrong digest,
  // and a foreign anchor with the right one. The status then shows which of the two the operation
  // looked at. For operation 1 the wrong digest fails in spite of the good root, while a missing
  // anchor is accepted.
  struct Case {
    UINT8 operation;
    const Bytes *trust;
    const Bytes *content;
    EFI_STATUS status;
  } cases[] = {
      // With an anchor the content is not looked at.
      {kPkcs7TrustOrContent, &root, &wrong, EFI_SUCCESS},
      {kPkcs7TrustOrContent, &other, &digest, EFI_SECURITY_VIOLATION},
      {kPkcs7AnyCertificateOrContent, &signer, &wrong, EFI_SUCCESS},
      {kPkcs7AnyCertificateOrContent, &other, &digest, EFI_SECURITY_VIOLATION},
      // Without one, only the content check runs.
      {kPkcs7TrustOrContent, nullptr, &digest, EFI_SUCCESS},
      {kPkcs7TrustOrContent, nullptr, &wrong, EFI_SECURITY_VIOLATION},
      {kPkcs7AnyCertificateOrContent, nullptr, &digest, EFI_SUCCESS},
      // Operation 1 runs every step.
      {kPkcs7Verify, &root, &wrong, EFI_SECURITY_VIOLATION},
      {kPkcs7Verify, nullptr, &digest, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.operation));
    EXPECT_EQ(ProcessContent(test::P7("cms_sha256"), c.trust, *c.content, c.operation), c.status);
  }
  void *data = nullptr;
  UINTN size = 0;
  // With an anchor given, operation 4 succeeds even with null content of size 0. Success here says
  // that the chain reaches the anchor and nothing about what was signed.
  EXPECT_EQ(Process(test::P7("cms_sha256"), &root, data, size, kPkcs7TrustOrContent), EFI_SUCCESS);
}

TEST_F(SignatureServiceTest, ArgumentsAndUnknownOperations) {
  const Bytes p7 = test::P7("cms_sha256");
  Bytes p7Copy = p7;
  void *data = nullptr;
  UINTN size = 0;
  // The counter is an int because a UINT8 could not exceed 255 and the loop would not end. The
  // whole range runs, so that the argument checks are shown to come before the choice of
  // operation: even unknown operations, and operation 0, report an invalid parameter for a null or
  // empty signature.
  for (int operation = 0; operation <= 255; ++operation) {
    EXPECT_EQ(Service()->ProcessPkcs7(Service(), p7Copy.data(), 0, nullptr, 0, &data, &size, UINT8(operation), 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Service()->ProcessPkcs7(Service(), nullptr, 10, nullptr, 0, &data, &size, UINT8(operation), 0),
              EFI_INVALID_PARAMETER);
    // Operations stop at 19. From 20 on, a valid signature with its right digest is still refused
    // with a security violation, so an unknown number cannot be mistaken for a successful check.
    if (operation >= 20) {
      EXPECT_EQ(ProcessContent(p7, nullptr, test::DigestOf("cms_sha256"), UINT8(operation)), EFI_SECURITY_VIOLATION);
    }
  }
  // Operation 0 does not even parse.
  Bytes junk(100, 0xA5);
  EXPECT_EQ(Process(junk, nullptr, data, size, kPkcs7Nothing), EFI_SUCCESS);
  for (UINT8 operation : {kPkcs7GetSigner, kPkcs7GetTopCertificate, kPkcs7GetTopModulus, kPkcs7GetSignerModulus,
                          kPkcs7GetChainList, kPkcs7GetOthersList}) {
    // These operations hand back a pointer and a size, so both places to store them have to exist.
    // One is left out at a time; the status is a security violation, where a missing signature
    // gives an invalid parameter.
    EXPECT_EQ(Service()->ProcessPkcs7(Service(), p7Copy.data(), p7Copy.size(), nullptr, 0, nullptr, &size, operation, 0),
              EFI_SECURITY_VIOLATION)
        << int(operation);
    EXPECT_EQ(Service()->ProcessPkcs7(Service(), p7Copy.data(), p7Copy.size(), nullptr, 0, &data, nullptr, operation, 0),
              EFI_SECURITY_VIOLATION)
        << int(operation);
  }
}

TEST_F(SignatureServiceTest, EveryCallLeavesTheHeapEmpty) {
  const Bytes root = test::Cert("root");
  for (UINT8 operation = 0; operation < 20; ++operation) {
    // The status is ignored on purpose: across the 20 operations some calls succeed and some fail,
    // and the cleanup has to be the same on either path.
    ProcessContent(test::P7("oss_ts"), &root, test::DigestOf("oss_ts"), operation);
    const CryptoHeapStats stats = GetCryptoHeapStats();
    EXPECT_EQ(stats.liveBlocks, 0u) << int(operation);
    // highWater back at the start of the data shows a full reset, not just blocks marked free.
    // After that, current must be null, so that no pointer to the finished call's state stays
    // behind in the service.
    EXPECT_EQ(stats.highWater, reinterpret_cast<UINT64>(ImageCryptoHeap().block) + kCryptoHeapHeaderSize) << int(operation);
    EXPECT_EQ(SignatureService().current, nullptr);
  }
}

TEST_F(SignatureServiceTest, RefusesACallWhileTheHeapIsInUse) {
  // A notification that interrupts a call of the DXE twin finds the heap taken.
  ImageCryptoHeap().inSession = true;
  // The flag set by hand plays the part of the interrupted call. The refusal has a status of its
  // own, different from a failed verification, and the same call succeeds once the flag is
  // cleared, so the flag alone caused it.
  EXPECT_EQ(ProcessContent(test::P7("cms_sha256"), nullptr, test::DigestOf("cms_sha256"), kPkcs7Verify), EFI_ACCESS_DENIED);
  ImageCryptoHeap().inSession = false;
  EXPECT_EQ(ProcessContent(test::P7("cms_sha256"), nullptr, test::DigestOf("cms_sha256"), kPkcs7Verify), EFI_SUCCESS);
}

TEST_F(SignatureServiceTest, WithoutAHeapEverythingFails) {
  // The fixture has already given the service a heap, so that one is released and detached first.
  // The single refused allocation is then the one for the new heap, and the service starts without
  // it.
  TestPool::FreeAll();
  CryptoHeapDetach();
  TestPool::FailNext(1);
  StartDigitalSignatureService(TestPool::Allocate, nullptr);
  EXPECT_EQ(ProcessContent(test::P7("cms_sha256"), nullptr, test::DigestOf("cms_sha256"), kPkcs7Verify),
            EFI_SECURITY_VIOLATION);
  // Operation 0 has nothing to allocate and so succeeds even here. Its success is therefore no
  // sign that the service can verify anything.
  EXPECT_EQ(ProcessContent(test::P7("cms_sha256"), nullptr, test::DigestOf("cms_sha256"), kPkcs7Nothing), EFI_SUCCESS);
}

// ---- VerifyRsaSignature ----------------------------------------------------------------------

Bytes ModulusOf(const Bytes &rsaPublicKey) {
  // An RSAPublicKey is a sequence of modulus and exponent, so child 0 is the modulus. A DER
  // INTEGER whose top bit is set has a zero octet in front to keep it positive, which makes a
  // 2048-bit modulus 257 bytes. The service wants exactly 256, so that octet is dropped, but just
  // when the value is longer than 256 bytes.
  test::DerNode key = test::ParseDerTree(rsaPublicKey);
  Bytes n = key.At({0}).value;
  if (n.size() > 256 && n[0] == 0) n.erase(n.begin());
  return n;
}

TEST_F(SignatureServiceTest, RsaSignaturesBesideOpenSsl) {
  Bytes modulus = ModulusOf(test::ReadFile(test::VectorPath("keys/rsa2048.der")));
  ASSERT_EQ(modulus.size(), 256u);
  int checked = 0;
  for (const std::string &line : test::ReadLines(test::VectorPath("sigs.txt"))) {
    // Each line holds scheme, key, hash, salt length, digest in hex, signature file and openssl's
    // verdict, separated by '|'. The filter keeps what the member can be asked: RSA-2048 keys with
    // SHA-1 or SHA-256.
    const auto f = test::Split(line, '|');
    const std::string &scheme = f[0], &key = f[1], &hash = f[2], &file = f[5], &openssl = f[6];
    if (key != "rsa2048" || (hash != "sha1" && hash != "sha256")) continue;
    // The member's PSS salt is always 8 bytes; raw blocks are judged by their DigestInfo alone,
    // and those two leniencies are the crypto library's own.
    if (scheme == "pss" && f[3] != "8") continue;
    if (file == "raw_no_null.bin" || file == "raw_nonminimal_len.bin") continue;
    SCOPED_TRACE(line);
    Bytes digest = test::FromHex(f[4]);
    Bytes signature = test::ReadFile(test::VectorPath("sigs/" + file));
    // The key blob is the bare 256-byte modulus. It has no room for an exponent, which the key
    // type stands for.
    KeyBlobHandle publicKey{kEfiCertRsa2048Guid, 256, modulus.data()};
    KeyBlobHandle hashBlob{hash == "sha1" ? kEfiHashAlgorithmSha1Guid : kEfiHashAlgorithmSha256Guid,
                           UINT32(digest.size()), digest.data()};
    const UINT32 flags = scheme == "pss" ? kQelRsaPss : kQelRsaPkcs1v15;
    const EFI_STATUS status =
        Service()->VerifyRsaSignature(Service(), &publicKey, &hashBlob, signature.data(), signature.size(), flags);
    // Every status other than success counts as "fail", so the row compares the yes-or-no answer
    // and not the reason for a refusal.
    EXPECT_EQ(status == EFI_SUCCESS ? "ok" : "fail", openssl);
    EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
    ++checked;
  }
  // Several filters skip lines. Without a lower bound, a renamed key or a changed file format
  // would leave nothing to check and the test would still pass.
  EXPECT_GE(checked, 10);
}

TEST_F(SignatureServiceTest, RsaSignatureArguments) {
  Bytes modulus = ModulusOf(test::ReadFile(test::VectorPath("keys/rsa2048.der")));
  Bytes pkcs1 = test::ReadFile(test::VectorPath("sigs/pkcs1_2048_sha256.bin"));
  Bytes pss = test::ReadFile(test::VectorPath("sigs/pss_2048_sha256_s8.bin"));
  // The digest is the one both signature files were made over. It is 32 bytes long, which also
  // matters for the rows whose blob states another size: the service reads as many bytes as the
  // algorithm calls for, here 20 or 32, so this buffer covers them.
  Bytes digest = test::FromHex("5a7faed8fe1f2af7d237fd8cf9b3808cc44a8d43b08005f881ce756639e6e117");
  Bytes longModulus = modulus;
  // One zero octet in front gives the 257-byte form in which DER stores such a modulus. The
  // numeric value is unchanged, yet it is refused for its length.
  longModulus.insert(longModulus.begin(), 0);
  // The same key with its top octet cleared: 256 bytes, but not an RSA-2048 modulus, and a
  // "signature" below it.
  Bytes shortModulus = modulus;
  shortModulus[0] = 0;
  Bytes shortSignature(256, 0x01);
  shortSignature[0] = 0;
  struct Case {
    const char *what;
    EFI_GUID keyType;
    UINT32 keySize;
    UINT8 *key;
    EFI_GUID hashType;
    UINT32 hashSize;
    // The signature is held by pointer so that many rows can share the few buffers above. Key and
    // digest pointers likewise refer to local vectors, which have to stay unmodified while the
    // table is in use.
    Bytes *signature;
    UINT32 flags;
    EFI_STATUS status;
  } cases[] = {
      {"PKCS#1 v1.5", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pkcs1, 1, EFI_SUCCESS},
      {"PSS", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pss, 2, EFI_SUCCESS},
      {"both flags: PKCS#1 v1.5 wins", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32,
       &pkcs1, 3, EFI_SUCCESS},
      {"both flags on a PSS signature", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pss,
       3, EFI_SECURITY_VIOLATION},
      {"no flag", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pkcs1, 4,
       EFI_INVALID_PARAMETER},
      {"a key type other than RSA-2048", kEfiCertX509Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pkcs1,
       1, EFI_INVALID_PARAMETER},
      {"a 255-byte key", kEfiCertRsa2048Guid, 255, modulus.data() + 1, kEfiHashAlgorithmSha256Guid, 32, &pkcs1, 1,
       EFI_INVALID_PARAMETER},
      {"a 257-byte key", kEfiCertRsa2048Guid, 257, longModulus.data(), kEfiHashAlgorithmSha256Guid, 32, &pkcs1, 1,
       EFI_INVALID_PARAMETER},
      // The hash blob's size is not read: its algorithm gives the length.
      {"a SHA-256 hash blob that says 31 bytes", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid,
       31, &pkcs1, 1, EFI_SUCCESS},
      {"a SHA-256 hash blob that says 0 bytes", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid, 0,
       &pkcs1, 1, EFI_SUCCESS},
      {"a SHA-256 hash blob that says 64 bytes", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256Guid,
       64, &pss, 2, EFI_SUCCESS},
      {"a SHA-1 hash blob of 32 bytes is read as 20", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha1Guid,
       32, &pkcs1, 1, EFI_SECURITY_VIOLATION},
      {"256 bytes holding a 2040-bit modulus", kEfiCertRsa2048Guid, 256, shortModulus.data(), kEfiHashAlgorithmSha256Guid,
       32, &shortSignature, 1, EFI_SECURITY_VIOLATION},
      {"SHA-256 without padding", kEfiCertRsa2048Guid, 256, modulus.data(), kEfiHashAlgorithmSha256NoPadGuid, 32,
       &pkcs1, 1, EFI_SUCCESS},
      {"a signature under the wrong key", kEfiCertRsa2048Guid, 256, longModulus.data() + 1, kEfiHashAlgorithmSha256Guid,
       32, &pss, 1, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KeyBlobHandle key{c.keyType, c.keySize, c.key};
    // The digest pointer is the same for each row and just the stated size and algorithm vary. A
    // stated size of 0 or 64 therefore passes with SHA-256, while the SHA-1 row takes the first 20
    // bytes and fails against a SHA-256 signature.
    KeyBlobHandle hash{c.hashType, c.hashSize, digest.data()};
    EXPECT_EQ(Service()->VerifyRsaSignature(Service(), &key, &hash, c.signature->data(), c.signature->size(), c.flags),
              c.status);
  }
  KeyBlobHandle key{kEfiCertRsa2048Guid, 256, modulus.data()};
  KeyBlobHandle hash{kEfiHashAlgorithmSha256Guid, 32, digest.data()};
  KeyBlobHandle noBlob{kEfiCertRsa2048Guid, 256, nullptr};
  // Each call leaves out one argument and keeps the rest valid, so a missing check cannot be
  // hidden by another. A key handle whose Blob is null counts as a missing argument too, although
  // its type and size are right.
  EXPECT_EQ(Service()->VerifyRsaSignature(Service(), nullptr, &hash, pkcs1.data(), pkcs1.size(), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->VerifyRsaSignature(Service(), &key, nullptr, pkcs1.data(), pkcs1.size(), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->VerifyRsaSignature(Service(), &key, &hash, nullptr, pkcs1.size(), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->VerifyRsaSignature(Service(), &noBlob, &hash, pkcs1.data(), pkcs1.size(), 1), EFI_INVALID_PARAMETER);
}

// ---- Signers made by hand -------------------------------------------------------------------

// Every operation that verifies a signer, given the signature of a signer whose certificate holds
// the victim's modulus with the exponent 1 and whose "signature" is the PKCS#1 v1.5 block itself:
// none succeeds. The same construction with real keys (exponent 65537, and 3 over the same modulus)
// verifies, so what is refused is the exponent.
TEST_F(SignatureServiceTest, AnExponentOneSignerVerifiesNowhere) {
  // RSA verification computes s^e mod n. With e = 1 that is s itself, so the padded block passes
  // as its own signature and no private key is needed. The test therefore builds three signers
  // over the same block and lets just the exponent decide.
  const test::TestKeyPair &keys = test::SharedTestKeys();
  const Bytes digest = test::Sha256(test::Text("what the write or the image says"));
  const Bytes block = test::Pkcs1Block(256, digest);
  // A distinguished name with one attribute: a sequence holding a set, which holds a sequence of
  // the common-name OID and a UTF8String. The two real certificates use it as both subject and
  // issuer.
  const Bytes name = test::Sequence({test::Tlv(0x31, test::Sequence({test::OidOf("550403"), test::Tlv(0x0C, test::Text("Victim"))}))});
  const Bytes forgedCert = test::ExponentOneCertificate(keys.standard.modulus);
  const Bytes realCert = test::CertificateFor(test::RsaPublicKeyDer(keys.standard.modulus, keys.standard.exponent), name, name);
  const Bytes threeCert = test::CertificateFor(test::RsaPublicKeyDer(keys.three.modulus, keys.three.exponent), name, name);
  struct Signer {
    const char *what;
    Bytes pkcs7;
    EFI_STATUS status;
  } signers[] = {
      {"exponent 1, the block as its signature", test::DetachedSignedData(forgedCert, block), EFI_SECURITY_VIOLATION},
      {"exponent 65537, signed", test::DetachedSignedData(realCert, test::RawSign(keys.standard, block)), EFI_SUCCESS},
      {"exponent 3 over the same modulus, signed", test::DetachedSignedData(threeCert, test::RawSign(keys.three, block)),
       EFI_SUCCESS},
  };
  // The list covers operations that return different things, a plain verdict, a certificate, a
  // modulus or a hash. A check of the exponent in one of them would not be enough, since each
  // reaches the signer's key.
  for (const UINT8 operation : {kPkcs7Verify, kPkcs7VerifyGetSigner, kPkcs7VerifyGetSignerModulusHash,
                                kPkcs7VerifyGetSignerModulus, kPkcs7VerifyGetTopCertificate, kPkcs7VerifyAnyCertificate}) {
    for (Signer &signer : signers) {
      SCOPED_TRACE(std::string(signer.what) + ", operation " + std::to_string(operation));
      // A fresh copy per call: the modulus-hash operation overwrites its content buffer, and
      // others redirect data and size. Reusing them would hand the next signer the wrong digest
      // and make its refusal meaningless.
      Bytes content = digest;
      void *data = content.data();
      UINTN size = content.size();
      EXPECT_EQ(Service()->ProcessPkcs7(Service(), signer.pkcs7.data(), signer.pkcs7.size(), nullptr, 0, &data, &size,
                                        operation, 2),
                signer.status);
    }
  }
  // As a trust anchor the forged certificate anchors nothing either: the signer it "signs" must
  // still verify with its key.
  Bytes content = digest;
  void *data = content.data();
  UINTN size = content.size();
  Bytes forged = signers[0].pkcs7;
  // Trust and signature are separate conditions. The anchor here equals the signer's certificate,
  // so the chain part is met, and the call still has to fail on the exponent.
  EXPECT_EQ(Service()->ProcessPkcs7(Service(), forged.data(), forged.size(), const_cast<UINT8 *>(forgedCert.data()),
                                    forgedCert.size(), &data, &size, kPkcs7Verify, 2),
            EFI_SECURITY_VIOLATION);
}

// ---- ComputeHash -----------------------------------------------------------------------------

TEST_F(SignatureServiceTest, ComputeHashBesideLibcrypto) {
  // Each service GUID is paired with the libcrypto function for the same algorithm. The NoPad
  // GUIDs are expected to give the same digest as the plain ones, so they share the function.
  struct Case {
    const EFI_GUID *guid;
    const EVP_MD *(*md)();
  } cases[] = {
      {&kEfiHashAlgorithmSha1Guid, EVP_sha1},     {&kEfiHashAlgorithmSha1NoPadGuid, EVP_sha1},
      {&kEfiHashAlgorithmSha256Guid, EVP_sha256}, {&kEfiHashAlgorithmSha256NoPadGuid, EVP_sha256},
      {&kEfiHashAlgorithmSha384Guid, EVP_sha384}, {&kEfiHashAlgorithmSha512Guid, EVP_sha512},
  };
  Bytes content = test::Content();
  // The content is cut into four pieces: bytes 0 to 99, an empty one, 100 to 999, and the rest.
  // Their digest has to equal that of the unbroken content, so the state must carry over between
  // pieces and the empty one must add nothing.
  UINT8 *pieces[] = {content.data(), content.data() + 100, content.data() + 100, content.data() + 1000};
  UINTN lengths[] = {100, 0, 900, content.size() - 1000};
  for (const Case &c : cases) {
    // 64 bytes hold the longest result, SHA-512. The number of bytes to compare comes from
    // libcrypto, so a SHA-1 row looks at 20 of them.
    UINT8 ours[64] = {}, theirs[64] = {};
    unsigned int length = 0;
    ASSERT_EQ(Service()->ComputeHash(Service(), c.guid, 4, pieces, lengths, ours), EFI_SUCCESS);
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), theirs, &length, c.md(), nullptr), 1);
    EXPECT_EQ(Bytes(ours, ours + length), Bytes(theirs, theirs + length)) << EVP_MD_get0_name(c.md());
    // A copy of the GUID does as well as ours.
    const EFI_GUID copy = *c.guid;
    // The GUID is compared by value: a local copy at another address has to select the same
    // algorithm.
    EXPECT_EQ(Service()->ComputeHash(Service(), &copy, 4, pieces, lengths, ours), EFI_SUCCESS);
  }
  UINT8 digest[64];
  // A GUID that names no hash is reported as unsupported, while a null GUID or output pointer is
  // an invalid parameter. Callers can use the first to ask what the service offers.
  EXPECT_EQ(Service()->ComputeHash(Service(), &kEfiCertX509Guid, 4, pieces, lengths, digest), EFI_UNSUPPORTED);
  EXPECT_EQ(Service()->ComputeHash(Service(), nullptr, 4, pieces, lengths, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->ComputeHash(Service(), &kEfiHashAlgorithmSha256Guid, 4, pieces, lengths, nullptr),
            EFI_INVALID_PARAMETER);
}

// ---- The platform key ------------------------------------------------------------------------

class PlatformKeyTest : public SignatureServiceTest {
 protected:
  void StartWith(test::HobList &list) { Start(list.Build()); }
  // The handle points into the vector that is passed in, so that vector has to outlive the handle
  // and must not be resized while it is in use. The parameter is a non-const reference, which
  // keeps temporaries out.
  KeyBlobHandle Modulus(Bytes &modulus) { return KeyBlobHandle{kEfiCertRsa2048Guid, UINT32(modulus.size()), modulus.data()}; }
  // Taking the handle by value gives the member a local object to point at, so table rows and
  // temporaries can be passed directly.
  EFI_STATUS Match(KeyBlobHandle key) { return Service()->MatchPlatformKey(Service(), &kPlatformKeyHobGuid, &key); }
};

TEST_F(PlatformKeyTest, HandsOutTheKeyFromItsHob) {
  const Bytes certificate = test::Cert("signer");
  test::HobList list;
  // An unrelated HOB comes first, so the search has to step over it by its length before it
  // reaches the key.
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Bytes(40, 0)).AddPlatformKey(kEfiCertX509Guid, certificate);
  StartWith(list);
  // A handle with a null Blob asks for the service's own copy: Blob, size and type are filled in
  // and the capacity argument of 0 plays no part. The memory stays in the live pool and belongs to
  // the service, not to the caller.
  KeyBlobHandle key{};
  ASSERT_EQ(Service()->GetPlatformKey(Service(), &key, &kPlatformKeyHobGuid, 0), EFI_SUCCESS);
  EXPECT_EQ(key.AlgGuid, kEfiCertX509Guid);
  ASSERT_EQ(key.BlobSize, certificate.size());
  const auto *held = static_cast<const UINT8 *>(key.Blob);
  EXPECT_EQ(Bytes(held, held + key.BlobSize), certificate);
  EXPECT_EQ(TestPool::Live().count(key.Blob), 1u) << "a pool copy, not the HOB";
  EXPECT_EQ(TestPool::Live()[key.Blob].type, EfiRuntimeServicesData);

  Bytes buffer(certificate.size() - 1, 0);
  // With a Blob of its own the caller asks for a copy into it, and the last argument is the room
  // available. One byte too few gives EFI_BUFFER_TOO_SMALL, but type and needed size are still
  // filled in, so the caller can allocate that much and call again. The buffer itself stays
  // untouched.
  KeyBlobHandle small{{}, 0, buffer.data()};
  EXPECT_EQ(Service()->GetPlatformKey(Service(), &small, &kPlatformKeyHobGuid, buffer.size()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.AlgGuid, kEfiCertX509Guid);
  EXPECT_EQ(small.BlobSize, certificate.size());
  EXPECT_EQ(buffer, Bytes(buffer.size(), 0));
  buffer.resize(certificate.size());
  KeyBlobHandle exact{{}, 0, buffer.data()};
  ASSERT_EQ(Service()->GetPlatformKey(Service(), &exact, &kPlatformKeyHobGuid, buffer.size()), EFI_SUCCESS);
  EXPECT_EQ(buffer, certificate);

  EXPECT_EQ(Service()->GetPlatformKey(Service(), nullptr, &kPlatformKeyHobGuid, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->GetPlatformKey(Service(), &key, nullptr, 0), EFI_INVALID_PARAMETER);
  // A GUID other than the platform key's is unsupported, which is kept apart from a missing key,
  // reported as not found in the next test.
  EXPECT_EQ(Service()->GetPlatformKey(Service(), &key, &kEfiCertX509Guid, 0), EFI_UNSUPPORTED);
}

TEST_F(PlatformKeyTest, HobsThatGiveNoKey) {
  const Bytes key = test::Cert("signer");
  // Each row builds its own HOB list. By the arithmetic of the rows, the key bytes start 52 bytes
  // into the HOB: a length of 52 + size - 1 loses the last key byte, and 48 ends before the size
  // field. A length of 0 would keep the walk in place for good, so it has to end the search, and
  // the valid key behind it is not found.
  struct Case {
    const char *what;
    std::function<void(test::HobList &)> build;
    bool found;
  } cases[] = {
      {"no HOB", [](test::HobList &) {}, false},
      {"the key HOB", [&](test::HobList &l) { l.AddPlatformKey(kEfiCertX509Guid, key); }, true},
      {"a key size beyond its HOB",
       [&](test::HobList &l) { l.AddPlatformKey(kEfiCertX509Guid, key, UINT32(key.size() + 8)); }, false},
      {"a HOB length that cuts the key",
       [&](test::HobList &l) { l.AddPlatformKey(kEfiCertX509Guid, key, std::nullopt, UINT16(52 + key.size() - 1)); },
       false},
      {"a HOB too short for the size field", [&](test::HobList &l) { l.AddPlatformKey(kEfiCertX509Guid, {}, 0, 48); },
       false},
      {"a key of size 0", [&](test::HobList &l) { l.AddPlatformKey(kEfiCertX509Guid, {}); }, false},
      {"a HOB of length 0 ahead of it",
       [&](test::HobList &l) { l.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Bytes(40, 0), 0).AddPlatformKey(kEfiCertX509Guid, key); },
       false},
      {"a HOB that runs past the list's end",
       [&](test::HobList &l) { l.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Bytes(40, 0), 0xFFF8); }, false},
      {"only the first key HOB counts",
       [&](test::HobList &l) {
         // The first key HOB claims 8 bytes more than it has, and the second is valid. The search
         // stops at the first match and does not fall back, so the result is no key.
         l.AddPlatformKey(kEfiCertX509Guid, key, UINT32(key.size() + 8)).AddPlatformKey(kEfiCertX509Guid, key);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    test::HobList list;
    c.build(list);
    StartWith(list);
    KeyBlobHandle blob{};
    EXPECT_EQ(Service()->GetPlatformKey(Service(), &blob, &kPlatformKeyHobGuid, 0), c.found ? EFI_SUCCESS : EFI_NOT_FOUND);
    Bytes modulus(256, 1);
    // The modulus of 256 ones does not belong to the certificate, so a stored key answers with
    // some other status. EFI_NOT_FOUND must appear exactly when there is no key to compare with.
    EXPECT_EQ(Match(Modulus(modulus)) == EFI_NOT_FOUND, !c.found);
  }
  // No pool for the copy: no key, and the service is still there.
  test::HobList list;
  list.AddPlatformKey(kEfiCertX509Guid, key);
  void *hobs = list.Build();
  // The heap's block comes from the pool, so the heap lets go of it before the pool is emptied.
  CryptoHeapDetach();
  TestPool::FreeAll();
  // The service finds the HOB list through the system table: one configuration entry with the
  // HOB-list GUID and the address. The table is built by hand here because the pool has to be set
  // to fail before the start.
  EFI_CONFIGURATION_TABLE table{kEfiHobListGuid, hobs};
  EFI_SYSTEM_TABLE st{};
  st.NumberOfTableEntries = 1;
  st.ConfigurationTable = &table;
  TestPool::FailNext(2);  // the heap, then the copy
  StartDigitalSignatureService(TestPool::Allocate, &st);
  KeyBlobHandle blob{};
  // The key's HOB is valid, but its copy could not be made at start-up. The service keeps no
  // pointer to the HOB as a substitute; it answers that there is no key.
  EXPECT_EQ(Service()->GetPlatformKey(Service(), &blob, &kPlatformKeyHobGuid, 0), EFI_NOT_FOUND);
}

TEST_F(PlatformKeyTest, MatchesAModulusAgainstEachStoredForm) {
  Bytes modulus = test::FromHex(test::Fact("modulus:signer"));
  const Bytes modulusHash = test::FromHex(test::Fact("modulus_sha256:signer"));
  Bytes other = modulus;
  // One flipped bit in the middle keeps the length and both ends right, so the comparison has to
  // cover the whole modulus. The shorter and longer variants agree in all common bytes and differ
  // in length alone.
  other[100] ^= 1;
  Bytes shorter(modulus.begin(), modulus.end() - 1);
  Bytes longer = modulus;
  longer.push_back(0);
  Bytes hashShort(modulusHash.begin(), modulusHash.end() - 1);
  // The stored type decides how the key is compared: with the modulus inside a certificate, with
  // the SHA-256 of the modulus, or byte for byte. A stored hash of 31 bytes must be refused even
  // though those bytes agree with the true hash.
  struct Case {
    const char *what;
    EFI_GUID storedType;
    Bytes stored;
    KeyBlobHandle key;
    EFI_STATUS status;
  } cases[] = {
      {"a certificate, its own modulus", kEfiCertX509Guid, test::Cert("signer"), Modulus(modulus), EFI_SUCCESS},
      {"a certificate, another modulus", kEfiCertX509Guid, test::Cert("signer"), Modulus(other), EFI_SECURITY_VIOLATION},
      {"a certificate, its modulus cut short", kEfiCertX509Guid, test::Cert("signer"), Modulus(shorter),
       EFI_SECURITY_VIOLATION},
      {"a certificate, its modulus and a byte more", kEfiCertX509Guid, test::Cert("signer"), Modulus(longer),
       EFI_SECURITY_VIOLATION},
      {"a certificate, an empty key", kEfiCertX509Guid, test::Cert("signer"), {kEfiCertRsa2048Guid, 0, modulus.data()},
       EFI_SECURITY_VIOLATION},
      // An RSA-2048 key stands for the exponent 65537: the same modulus under exponent 1 is no match.
      {"a certificate of the modulus with exponent 1", kEfiCertX509Guid, test::WithExponent(test::Cert("signer"), {0x01}),
       Modulus(modulus), EFI_SECURITY_VIOLATION},
      {"a certificate of the modulus with exponent 3", kEfiCertX509Guid, test::WithExponent(test::Cert("signer"), {0x03}),
       Modulus(modulus), EFI_SECURITY_VIOLATION},
      {"bytes that are no certificate", kEfiCertX509Guid, Bytes(300, 0x30), Modulus(modulus), EFI_SECURITY_VIOLATION},
      {"the modulus hash", kEfiCertSha256Guid, modulusHash, Modulus(modulus), EFI_SUCCESS},
      {"the modulus hash, another modulus", kEfiCertSha256Guid, modulusHash, Modulus(other), EFI_SECURITY_VIOLATION},
      {"a stored hash of 31 bytes", kEfiCertSha256Guid, hashShort, Modulus(modulus), EFI_SECURITY_VIOLATION},
      {"a raw modulus", kEfiCertRsa2048Guid, modulus, Modulus(modulus), EFI_SUCCESS},
      {"a raw modulus against a shorter key", kEfiCertRsa2048Guid, modulus, Modulus(shorter), EFI_SECURITY_VIOLATION},
      {"a raw modulus against a longer key", kEfiCertRsa2048Guid, modulus, Modulus(longer), EFI_SECURITY_VIOLATION},
      {"any other key type, by bytes", kEfiCertX509Guid, test::Cert("signer"),
       {kEfiCertX509Guid, 0, nullptr}, EFI_SUCCESS},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    test::HobList list;
    list.AddPlatformKey(c.storedType, c.stored);
    StartWith(list);
    Bytes certificateKey = c.stored;
    // A null Blob in the table marks the row whose key is the stored certificate itself. The table
    // cannot point at its own field while it is being built, so the handle is filled in here from
    // a copy. Both sides then have the same type and bytes, and the match takes the plain
    // comparison.
    if (c.key.Blob == nullptr) c.key = {kEfiCertX509Guid, UINT32(certificateKey.size()), certificateKey.data()};
    EXPECT_EQ(Match(c.key), c.status);
    // Reading a certificate takes crypto heap memory, so matches and refusals alike have to leave
    // the heap empty.
    EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
  }
  KeyBlobHandle key = Modulus(modulus);
  KeyBlobHandle noBlob{kEfiCertRsa2048Guid, 256, nullptr};
  EXPECT_EQ(Service()->MatchPlatformKey(Service(), nullptr, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->MatchPlatformKey(Service(), &kPlatformKeyHobGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service()->MatchPlatformKey(Service(), &kPlatformKeyHobGuid, &noBlob), EFI_INVALID_PARAMETER);
  // The GUID names which key is meant, not the form it is stored in, so a valid key-type GUID in
  // its place is unsupported.
  EXPECT_EQ(Service()->MatchPlatformKey(Service(), &kEfiCertSha256Guid, &key), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace crypto
