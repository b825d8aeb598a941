// The PKCS#7 layer on what openssl cms and smime, sbsign, osslsigncode and openssl ts wrote, and on
// those signatures taken apart and put back together with one rule broken.
#include "crypto/pkcs7.h"

#include <cstring>
#include <functional>

#include "crypto/hash.h"
#include "crypto/x509.h"
#include "der_tree.h"
#include "pkcs7_vectors.h"
#include "test_support.h"

namespace crypto {
namespace {

using test::Bytes;
using test::DerNode;

// Arcs as OidEquals takes them against sd->contentType. The two constants tell the kinds of
// signature in these vectors apart: SPC indirect data for Authenticode, plain data for the cms and
// smime ones.
constexpr UINT32 kOidSpcIndirectData[] = {1, 3, 6, 1, 4, 1, 311, 2, 1, 4};
constexpr UINT32 kOidData[] = {1, 2, 840, 113549, 1, 7, 1};

// Where the parts sit in a ContentInfo as the tools write it.
DerNode &SignedDataOf(DerNode &contentInfo) { return contentInfo.At({1, 0}); }
// The SignerInfo set is the last child of SignedData, so back() finds it whether or not optional
// fields stand ahead of it; a CRL set inserted by StructureRules does not shift it. The result
// refers into the caller's tree: writing through it edits the tree, and adding or erasing siblings
// can leave it dangling.
DerNode &SignerOf(DerNode &contentInfo) { return SignedDataOf(contentInfo).children.back().At({0}); }
// The countersignature's token and the TSTInfo inside it, of an osslsigncode -ts signature.
DerNode &TokenOf(DerNode &contentInfo) { return SignerOf(contentInfo).children.back().At({0, 1, 0}); }
// The token is a ContentInfo of its own, so SignedDataOf works on it as on the outer signature.
// The path {2, 1, 0} goes through the encapsulated content and its explicit tag to the OCTET
// STRING. The TSTInfo is held there as plain bytes, so it must be parsed into a second tree before
// it can be edited.
DerNode &TstOctetsOf(DerNode &contentInfo) { return SignedDataOf(TokenOf(contentInfo)).At({2, 1, 0}); }

// Takes the result of a lookup directly: a null certificate compares as different instead of being
// dereferenced. The lengths are compared first, which keeps memcmp inside both buffers.
bool SameDer(const X509Certificate *c, const Bytes &der) {
  return c != nullptr && c->derLength == der.size() && std::memcmp(c->der, der.data(), der.size()) == 0;
}

// Follows next, which links the certificates in stored order, and not chainLink, which
// WalkCertificateChain uses for the chain from the signer upwards.
UINTN CountCertificates(const SignedData &sd) {
  UINTN n = 0;
  for (const X509Certificate *c = sd.certificates; c != nullptr; c = c->next) ++n;
  return n;
}

// Shared fixture for the parsing tests. Records point into the DER they were parsed from, so the
// fixture owns a copy of each input until the test ends. Tests that loop over cases call
// ResetCryptoHeap at the top of a round and parse again afterwards, so no record is carried from
// one round into the next.
class Pkcs7Test : public test::HeapTest {
 protected:
  // Takes the bytes by value so that a temporary is moved into the store. The reference returned
  // is the one to parse from; the argument may be gone by the end of the statement.
  const Bytes &Keep(Bytes bytes) { return store_.Keep(std::move(bytes)); }
  // Copies before parsing because callers pass temporaries such as tree.Encode(), while the
  // certificates in the record keep pointers into the input. Parsing the argument itself would
  // leave those pointers dangling once the call returns.
  SignedData *Parse(const Bytes &bytes) {
    const Bytes &kept = Keep(bytes);
    return ParsePkcs7SignedData(kept.data(), kept.size());
  }
  SignedData *ParseVector(const std::string &name) { return Parse(test::P7(name)); }
  // Parses a certificate that stands alone, mostly for use as a trust anchor. Like a parsed
  // signature it goes after the ResetCryptoHeap of its round, and its DER is kept for the same
  // reason.
  X509Certificate *Certificate(const std::string &name) {
    const Bytes &der = Keep(test::Cert(name));
    return ParseX509Certificate(der.data(), der.size());
  }
  // The signature after `edit` changed its tree.
  SignedData *ParseEdited(const std::string &name, const std::function<void(DerNode &)> &edit) {
    // Editing a tree rather than bytes lets a case insert or remove nodes and still get
    // well-formed DER, since Encode writes the lengths anew. Nothing is signed again: an edit to
    // signed parts still parses but no longer verifies, so this suits parse rules and checks that
    // are meant to fail.
    DerNode tree = test::ParseDerTree(test::P7(name));
    edit(tree);
    return Parse(tree.Encode());
  }
  // The same with the TSTInfo of the countersignature's token changed.
  SignedData *ParseWithTstInfo(const std::function<void(DerNode &)> &edit) {
    // Works on two levels: the outer tree yields the OCTET STRING, its value is parsed as a tree
    // of its own, edited, and written back before the outer tree is encoded. The token's digest
    // and signature no longer fit the changed TSTInfo, but parsing does not check them, as the
    // case with added extensions shows.
    return ParseEdited("oss_ts", [&](DerNode &ci) {
      DerNode &octets = TstOctetsOf(ci);
      DerNode tst = test::ParseDerTree(octets.value);
      edit(tst);
      octets.value = tst.Encode();
    });
  }

 private:
  test::VectorStore store_;
};

// ---- Parsing ---------------------------------------------------------------------------------

struct ParseCase {
  const char *name;
  // Picks the set of expectations: an image digest and content for Authenticode, neither of them
  // for data content.
  bool authenticode;
  UINT8 digestIndex;
  // Counts the signature's own certificates. Those of a timestamp token belong to the token's
  // record, so oss_ts stays at 2 although its token carries the TSA's certificate as well.
  UINTN certificates;
  bool attributes;
  bool timestamp;
};
constexpr ParseCase kParseCases[] = {
    {"cms_sha256", false, kDigestSha256, 2, true, false},
    {"cms_sha384", false, kDigestSha384, 2, true, false},
    {"cms_sha512", false, kDigestSha512, 2, true, false},
    {"cms_sha256_embedded", false, kDigestSha256, 2, true, false},
    {"cms_sha256_noattr", false, kDigestSha256, 2, false, false},
    {"cms_direct", false, kDigestSha256, 1, true, false},
    {"cms_pss", false, kDigestSha256, 2, true, false},
    {"smime_sha256", false, kDigestSha256, 2, true, false},
    {"smime_sha1_noattr", false, kDigestSha1, 2, false, false},
    {"smime_reversed", false, kDigestSha256, 3, true, false},
    {"smime_junk_first", false, kDigestSha256, 3, true, false},
    {"smime_three", false, kDigestSha256, 3, true, false},
    {"sbsign64", true, kDigestSha256, 2, true, false},
    {"sbsign32", true, kDigestSha256, 2, true, false},
    {"oss_sha256", true, kDigestSha256, 2, true, false},
    {"oss_sha384", true, kDigestSha384, 2, true, false},
    {"oss_sha512", true, kDigestSha512, 2, true, false},
    {"oss32_sha256", true, kDigestSha256, 2, true, false},
    {"oss_ts", true, kDigestSha256, 2, true, true},
    {"oss_ts384", true, kDigestSha384, 2, true, true},
    // A nonce in the TSTInfo, or a TSTInfo under 256 bytes, is no timestamp for us.
    {"oss_ts_nonce", true, kDigestSha256, 2, true, false},
    {"oss_ts_short", true, kDigestSha256, 2, true, false},
};

TEST_F(Pkcs7Test, ReadsWhatTheToolsWrite) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.name);
    ResetCryptoHeap();
    const SignedData *sd = ParseVector(c.name);
    ASSERT_NE(sd, nullptr);
    // GetDigestIndex can return kCryptoOk without writing an index, as it does for MD5. Starting
    // from 0xFF makes that case fail the comparison below instead of passing by chance as index 0.
    UINT8 index = 0xFF;
    UINTN length = 0;
    ASSERT_EQ(GetDigestIndex(sd->digestAlgorithm, index, length), kCryptoOk);
    EXPECT_EQ(index, c.digestIndex);
    EXPECT_EQ(CountCertificates(*sd), c.certificates);
    ASSERT_NE(sd->signer, nullptr);
    EXPECT_EQ(sd->signer->authenticatedAttributes != nullptr, c.attributes);
    if (c.attributes) {
      // A SignerInfo carries these attributes under an implicit [0] tag, but the signature covers
      // their encoding as a SET OF. The record must therefore begin with the SET tag 0x31, or a
      // hash over it would not be the one that was signed.
      EXPECT_EQ(sd->signer->authenticatedAttributes[0], 0x31);
      // The messageDigest attribute must be as long as the output of the digest algorithm named in
      // the signature, for example 32 bytes for cms_sha256 and 48 for cms_sha384.
      EXPECT_EQ(sd->signer->messageDigestLength, length);
    }
    EXPECT_EQ(sd->timestamp != nullptr, c.timestamp);
    if (c.authenticode) {
      EXPECT_TRUE(OidEquals(sd->contentType, kOidSpcIndirectData));
      ASSERT_NE(sd->imageDigest, nullptr);
      EXPECT_EQ(Bytes(sd->imageDigest, sd->imageDigest + sd->imageDigestLength), test::DigestOf(c.name))
          << "the image digest osslsigncode calculated";
      EXPECT_NE(sd->content, nullptr);
    } else {
      // Data content is always treated as detached, embedded or not.
      EXPECT_TRUE(OidEquals(sd->contentType, kOidData));
      EXPECT_EQ(sd->content, nullptr);
      EXPECT_EQ(sd->imageDigest, nullptr);
    }
  }
}

TEST_F(Pkcs7Test, ReadsPssParameters) {
  const SignedData *sd = ParseVector("cms_pss");
  ASSERT_NE(sd, nullptr);
  const Oid &algorithm = sd->signer->signatureAlgorithm;
  // RSASSA-PSS is 1.2.840.113549.1.1.10: seven arcs, of which the last, at index 6, is 10. The
  // count is asserted first because the arc at index 6 means something only when seven were read.
  ASSERT_EQ(algorithm.count, 7u);
  EXPECT_EQ(algorithm.arcs[6], 10u);
  EXPECT_EQ(sd->signer->saltLength, 32u);
  UINT8 index = 0xFF;
  UINTN length = 0;
  EXPECT_EQ(GetDigestIndex(sd->signer->pssHashAlgorithm, index, length), kCryptoOk);
  EXPECT_EQ(index, kDigestSha256);
}

TEST_F(Pkcs7Test, RefusesWhatOpenSslAccepts) {
  // Certificates must be carried, and RSASSA-PSS parameters that name a mask generation function
  // must give the salt length (OpenSSL leaves out a salt of 20 bytes, the default).
  for (const char *name : {"cms_nocerts", "cms_pss_salt20"}) EXPECT_EQ(ParseVector(name), nullptr) << name;
}

TEST_F(Pkcs7Test, AcceptsSignedDataWithoutItsEnvelope) {
  for (const char *name : {"cms_sha256", "oss_ts", "sbsign64"}) {
    SCOPED_TRACE(name);
    DerNode tree = test::ParseDerTree(test::P7(name));
    // Encoding the inner node alone gives input that starts at the SignedData SEQUENCE, with no
    // content type OID and no explicit tag around it. Both records are compared while alive, so
    // the heap is reset neither between the two parses nor between names.
    const SignedData *bare = Parse(SignedDataOf(tree).Encode());
    const SignedData *wrapped = ParseVector(name);
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(CountCertificates(*bare), CountCertificates(*wrapped));
    EXPECT_EQ(bare->timestamp != nullptr, wrapped->timestamp != nullptr);
    EXPECT_EQ(bare->imageDigestLength, wrapped->imageDigestLength);
  }
}

// The value is the content octets as they should appear, with no sign byte added and no zeros
// stripped, which lets a case write integers of its own choosing.
DerNode Integer(Bytes value) { return DerNode::Primitive(0x02, std::move(value)); }
// Expects the arcs already encoded. For example {0x2A, 0x03} is 1.2.3: the first byte holds the
// first two arcs as 40 * 1 + 2 = 42.
DerNode OidNode(Bytes encoded) { return DerNode::Primitive(0x06, std::move(encoded)); }

// One edit to a vector and whether the result should still give a record. Cases that expect true
// matter as much as the others: they show that a refusal comes from the broken rule and not from
// taking the tree apart and encoding it again.
struct StructureCase {
  const char *what;
  const char *vector;
  std::function<void(DerNode &)> edit;
  bool parses;
};

TEST_F(Pkcs7Test, StructureRules) {
  // Content octets of the MD5 OID, 1.2.840.113549.2.5, the same arcs that IndexOfEachDigestOid
  // uses. GetDigestIndex returns kCryptoOk for them without writing an index, so the parser has to
  // notice the missing index to refuse these cases.
  const Bytes md5 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
  const StructureCase cases[] = {
      {"unchanged", "smime_sha256", [](DerNode &) {}, true},
      {"a CRL set after the certificates", "smime_sha256",
       [](DerNode &ci) {
         // The children of this SignedData are version, digest algorithms, content, certificates
         // and signer infos, at 0 to 4. Inserting at 4 puts the [1] set where the standard places
         // CRLs, so the refusal concerns its presence and not its position.
         auto &sd = SignedDataOf(ci).children;
         sd.insert(sd.begin() + 4, DerNode::Constructed(0xA1, {DerNode::Constructed(0x30, {})}));
       },
       false},
      {"an empty certificate set", "smime_sha256", [](DerNode &ci) { SignedDataOf(ci).At({3}).children.clear(); },
       false},
      {"a certificate that does not parse", "smime_sha256",
       [](DerNode &ci) { SignedDataOf(ci).At({3}).children.push_back(DerNode::Constructed(0x30, {Integer({1})})); },
       false},
      {"MD5 as the first digest algorithm", "smime_sha256",
       [&](DerNode &ci) { SignedDataOf(ci).At({1, 0, 0}).value = md5; }, false},
      {"a digest algorithm with parameters other than NULL", "smime_sha256",
       [](DerNode &ci) { SignedDataOf(ci).At({1, 0, 1}) = Integer({0}); }, false},
      {"no digest algorithm", "smime_sha256", [](DerNode &ci) { SignedDataOf(ci).At({1}).children.clear(); }, false},
      {"version 3 with data content", "smime_sha256", [](DerNode &ci) { SignedDataOf(ci).At({0}).value = {3}; },
       false},
      {"Authenticode content at version 3", "oss_sha256", [](DerNode &ci) { SignedDataOf(ci).At({0}).value = {3}; },
       false},
      {"Authenticode content whose DigestInfo names MD5", "oss_sha256",
       [&](DerNode &ci) { SignedDataOf(ci).At({2, 1, 0, 1, 0, 0}).value = md5; }, false},
      {"no SignerInfo", "smime_sha256", [](DerNode &ci) { SignedDataOf(ci).At({4}).children.clear(); }, false},
      {"SignerInfo version 3", "smime_sha256", [](DerNode &ci) { SignerOf(ci).At({0}).value = {3}; }, false},
      {"a signer serial of 24 significant bytes", "smime_sha256",
       [](DerNode &ci) { SignerOf(ci).At({1, 1}).value = Bytes(24, 0x5A); }, true},
      {"a signer serial of 25 significant bytes", "smime_sha256",
       [](DerNode &ci) { SignerOf(ci).At({1, 1}).value = Bytes(25, 0x5A); }, false},
      {"25 serial bytes of which the first is zero", "smime_sha256",
       [](DerNode &ci) {
         // The limit of 24 applies after leading zeros are dropped. Here 25 bytes are stored and
         // 24 of them count, so this parses, while the case above with 25 nonzero bytes does not.
         Bytes serial(25, 0x5A);
         serial[0] = 0;
         SignerOf(ci).At({1, 1}).value = serial;
       },
       true},
      {"authenticated attributes without messageDigest", "smime_sha256",
       [](DerNode &ci) {
         // Child 3 of the SignerInfo is the attribute set, and child 0 of each attribute is its
         // type. Searching by type keeps the case independent of the order in which the tool wrote
         // the attributes.
         auto &attributes = SignerOf(ci).At({3}).children;
         const Bytes messageDigest = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
         std::erase_if(attributes, [&](const DerNode &a) { return a.children[0].value == messageDigest; });
       },
       false},
      {"a signature algorithm with an INTEGER parameter", "smime_sha256",
       [](DerNode &ci) { SignerOf(ci).At({4, 1}) = Integer({1}); }, false},
      {"an encryptedDigest that is not an OCTET STRING", "smime_sha256",
       [](DerNode &ci) { SignerOf(ci).At({5}).identifier = 0x03; }, false},
  };
  for (const StructureCase &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCryptoHeap();
    EXPECT_EQ(ParseEdited(c.vector, c.edit) != nullptr, c.parses);
  }
  // Trailing bytes: an Authenticode certificate entry pads its PKCS#7 to 8 bytes.
  Bytes padded = test::P7("smime_sha256");
  // Seven bytes are the most that padding to a multiple of 8 can add. The parser must take the end
  // of the structure from the outer DER length and tolerate a larger size from the caller.
  padded.insert(padded.end(), 7, 0);
  EXPECT_NE(Parse(padded), nullptr);
  EXPECT_EQ(Parse(Bytes{0x31, 0x00}), nullptr) << "a SET is no SignedData";
}

TEST_F(Pkcs7Test, SurvivesAnyHeapSize) {
  // From a heap too small for anything to the full one: the parse gives a record or none, and
  // never touches memory outside the heap. A heap that runs out inside the countersignature's
  // token leaves the signature without a timestamp, as any failing token does.
  const Bytes &p7 = Keep(test::P7("oss_ts"));
  // Remembers whether the last successful parse gave a timestamp. Once one did, a larger heap must
  // not fail altogether, and after the loop the flag shows that the largest size parsed brought
  // the timestamp too.
  bool withTimestamp = false;
  for (UINTN size = kCryptoHeapMinimumSize; size <= kCryptoHeapSize; size += 512) {
    // Each size gets an allocation of its own, made of 64-bit words so that the heap starts 8-byte
    // aligned. size / 8 + 1 covers sizes that are not a multiple of 8; 1024 bytes, for example,
    // take 129 words.
    auto block = std::make_unique<UINT64[]>(size / 8 + 1);
    CryptoHeapAttach(block.get(), size);
    ResetCryptoHeap();
    const SignedData *sd = ParsePkcs7SignedData(p7.data(), p7.size());
    if (sd != nullptr) {
      EXPECT_NE(sd->signer, nullptr) << size;
      EXPECT_EQ(CountCertificates(*sd), 2u) << size;
      withTimestamp = sd->timestamp != nullptr;
    } else {
      EXPECT_FALSE(withTimestamp) << "a larger heap parsed less at " << size;
    }
    // Must run before block goes out of scope at the end of the round, or the crypto heap would
    // still refer to freed memory. The record in sd is not used after this point either.
    CryptoHeapDetach();
  }
  EXPECT_TRUE(withTimestamp);
}

// ---- Timestamps ------------------------------------------------------------------------------

TEST_F(Pkcs7Test, ReadsTheTimestampToken) {
  const SignedData *sd = ParseVector("oss_ts");
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->timestamp, nullptr);
  ASSERT_NE(sd->timestamp->tstInfo, nullptr);
  const TstInfo &tst = *sd->timestamp->tstInfo;
  EXPECT_EQ(std::to_string(tst.genTime), test::Fact("gentime:oss_ts"));
  EXPECT_EQ(tst.hashedMessageLength, kSha256DigestSize);
  CHAR8 name[256];
  ASSERT_EQ(X509NameToText(&tst.tsaName, name, sizeof name), kCryptoOk);
  EXPECT_NE(std::string(name).find("CN=PKCS7 Test Time Stamping Authority"), std::string::npos) << name;
  // The token's signer is named by its signingCertificate attribute.
  EXPECT_NE(sd->timestamp->signer->signingCertificateHash, nullptr);
  // A token is a SignedData record like the outer one, so the same lookup finds its signer, here
  // among the token's own certificates.
  EXPECT_TRUE(SameDer(FindSignerCertificate(*sd->timestamp), test::Cert("tsa")));
}

TEST_F(Pkcs7Test, TstInfoRules) {
  const Bytes otherPolicy = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x84, 0x59, 0x0A, 0x03, 0x02};
  // In the TSTInfo edited here the policy is child 1, the imprint 2, the accuracy 5 and the TSA
  // name 6. Inserting at 6 therefore places ordering or a nonce between accuracy and name, where
  // the standard has them, so those cases test the field itself and not a wrong order.
  struct Case {
    const char *what;
    std::function<void(DerNode &)> edit;
    bool timestamp;
  } cases[] = {
      {"unchanged", [](DerNode &) {}, true},
      {"a nonce", [](DerNode &t) { t.children.insert(t.children.begin() + 6, Integer({0x12, 0x34})); }, false},
      {"ordering", [](DerNode &t) { t.children.insert(t.children.begin() + 6, DerNode::Primitive(0x01, {0xFF})); },
       false},
      {"no accuracy", [](DerNode &t) { t.children.erase(t.children.begin() + 5); }, false},
      {"no TSA name", [](DerNode &t) { t.children.erase(t.children.begin() + 6); }, false},
      {"another policy", [&](DerNode &t) { t.At({1}).value = otherPolicy; }, false},
      {"version 2", [](DerNode &t) { t.At({0}).value = {2}; }, false},
      {"an imprint made with MD5",
       [](DerNode &t) { t.At({2, 0, 0}).value = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}; }, false},
      {"extensions after the TSA name",
       [](DerNode &t) { t.children.push_back(DerNode::Constructed(0xA1, {DerNode::Constructed(0x30, {})})); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCryptoHeap();
    const SignedData *sd = ParseWithTstInfo(c.edit);
    ASSERT_NE(sd, nullptr) << "a bad timestamp only means there is none";
    EXPECT_EQ(sd->timestamp != nullptr, c.timestamp);
  }
}

TEST_F(Pkcs7Test, CountersignatureRules) {
  struct Case {
    const char *what;
    std::function<void(DerNode &)> edit;
    bool timestamp;
  } cases[] = {
      {"the legacy countersignature attribute",
       [](DerNode &ci) { SignerOf(ci).children.back().At({0, 0}).value = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06}; },
       false},
      {"another attribute ahead of the timestamp",
       [](DerNode &ci) {
         // The timestamp attribute moves from index 0 to index 1 and is otherwise unchanged.
         // Losing the timestamp shows that the parser looks at the first unauthenticated attribute
         // and does not search the set.
         auto &attributes = SignerOf(ci).children.back().children;
         attributes.insert(attributes.begin(), DerNode::Constructed(0x30, {OidNode({0x2A, 0x03}), DerNode::Constructed(0x31, {})}));
       },
       false},
      {"a token that does not parse",
       [](DerNode &ci) { SignedDataOf(TokenOf(ci)).At({0}).value = {9, 9, 9, 9, 9}; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCryptoHeap();
    const SignedData *sd = ParseEdited("oss_ts", c.edit);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->timestamp != nullptr, c.timestamp);
  }
}

TEST_F(Pkcs7Test, ReadsTheCountersignatureOneLevelDeep) {
  // Tokens that carry a countersignature of their own, nested ten deep: only the first token is
  // read, so the depth of the input never becomes depth of the stack.
  DerNode tree = test::ParseDerTree(test::P7("oss_ts"));
  // Both this and the token below are copies, not references. The loop builds from them repeatedly
  // and TokenOf(tree) is overwritten at the end, so references into the tree would change under
  // it.
  const DerNode unauthenticated = SignerOf(tree).children.back();
  const DerNode original = TokenOf(tree);
  DerNode token = original;
  for (int level = 0; level < 10; ++level) {
    // Each round puts the token built so far into a fresh copy of the unauthenticated attributes
    // and hangs that on a fresh copy of the original token. After the first round there is one
    // token inside another; after the tenth, ten lie below the outermost. The attributes go at the
    // end of the SignerInfo, where SignerOf(...).children.back() and the parser expect them.
    DerNode attribute = unauthenticated;
    attribute.At({0, 1, 0}) = token;
    token = original;
    SignerOf(token).children.push_back(attribute);
  }
  TokenOf(tree) = token;
  const SignedData *sd = Parse(tree.Encode());
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->timestamp, nullptr);
  EXPECT_NE(sd->timestamp->tstInfo, nullptr);
  EXPECT_EQ(sd->timestamp->timestamp, nullptr);
}

TEST_F(Pkcs7Test, ChecksTheTimestamp) {
  struct Case {
    const char *vector;
    bool ok;
  } cases[] = {{"oss_ts", true}, {"oss_ts384", true}, {"oss_ts_nonce", false}, {"oss_ts_short", false}, {"oss_sha256", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vector);
    ResetCryptoHeap();
    SignedData *sd = ParseVector(c.vector);
    ASSERT_NE(sd, nullptr);
    UINT32 time = 0;
    // The vectors with a nonce or a short TSTInfo parse without a timestamp record, as does the
    // signature that never had one. CheckTimestamp must report all three as failures rather than
    // treat a missing timestamp as nothing to check.
    EXPECT_EQ(CheckTimestamp(*sd, time) == kCryptoOk, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::to_string(time), test::Fact(std::string("gentime:") + c.vector));
    }
  }
  // The imprint is the digest of the outer signature: another signature value breaks it.
  SignedData *sd = ParseEdited("oss_ts", [](DerNode &ci) { SignerOf(ci).At({5}).value[7] ^= 1; });
  ASSERT_NE(sd, nullptr);
  UINT32 time = 0;
  EXPECT_NE(CheckTimestamp(*sd, time), kCryptoOk);
}

// ---- The signer and its chain ----------------------------------------------------------------

TEST_F(Pkcs7Test, FindsTheSignerByItsWholeSerial) {
  const Bytes signer = test::Cert("signer");
  const SignedData *sd = ParseVector("smime_sha256");
  ASSERT_NE(sd, nullptr);
  EXPECT_TRUE(SameDer(FindSignerCertificate(*sd), signer));
  for (int change : {-1, +1}) {
    SCOPED_TRACE(change < 0 ? "serial cut by a byte" : "serial grown by a byte");
    // The certificates stay as they are and the SignerInfo's serial alone changes, so the signer's
    // certificate agrees with it in all but one byte at the end. The lookup must compare lengths
    // too and return null rather than the closest match.
    const SignedData *edited = ParseEdited("smime_sha256", [&](DerNode &ci) {
      Bytes &serial = SignerOf(ci).At({1, 1}).value;
      if (change < 0) {
        serial.pop_back();
      } else {
        serial.push_back(0x77);
      }
    });
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(FindSignerCertificate(*edited), nullptr);
  }
}

TEST_F(Pkcs7Test, PrefixOfASerialIsNotTheSigner) {
  // The junk certificate is put first, with the signer's issuer and a serial that is the signer's
  // plus one byte; the SignerInfo names the signer's serial without its last byte. Matching by
  // prefix would take the junk certificate for the signer.
  const Bytes signerDer = test::Cert("signer");
  DerNode signerCert = test::ParseDerTree(signerDer);
  DerNode junk = test::ParseDerTree(test::Cert("junk"));
  junk.At({0, 2}) = signerCert.At({0, 2});            // serial
  junk.At({0, 3}) = signerCert.At({0, 3});            // issuer
  junk.At({0, 2}).value.push_back(0x01);
  const SignedData *sd = ParseEdited("smime_sha256", [&](DerNode &ci) {
    auto &certificates = SignedDataOf(ci).At({3}).children;
    certificates.insert(certificates.begin(), junk);
  });
  ASSERT_NE(sd, nullptr);
  EXPECT_TRUE(SameDer(FindSignerCertificate(*sd), signerDer));
  const SignedData *cut = ParseEdited("smime_sha256", [&](DerNode &ci) {
    auto &certificates = SignedDataOf(ci).At({3}).children;
    certificates.insert(certificates.begin(), junk);
    SignerOf(ci).At({1, 1}).value.pop_back();
  });
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(FindSignerCertificate(*cut), nullptr);
}

TEST_F(Pkcs7Test, WalksTheChainInStoredOrder) {
  // top names the last certificate linked above the signer. unlinked names one that is in the
  // signature but must stay out of the chain, or is null where there is nothing to check.
  struct Case {
    const char *vector;
    const char *top;  // null: no issuer found
    const char *unlinked;
  } cases[] = {
      {"cms_sha256", "inter", nullptr},
      {"sbsign64", "inter", nullptr},
      {"cms_direct", nullptr, nullptr},
      // openssl smime stores the extra certificates ahead of the signer, and an issuer is only
      // looked for after its subject.
      {"smime_sha256", nullptr, "inter"},
      {"smime_three", nullptr, "inter"},
      // Root, intermediate, signer.
      {"smime_reversed", nullptr, "inter"},
      {"smime_junk_first", "inter", "junk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vector);
    ResetCryptoHeap();
    SignedData *sd = ParseVector(c.vector);
    ASSERT_NE(sd, nullptr);
    INTN reason = kWalkOk;
    // With neither anchor nor hash there is nothing to match, so the call just links the chain. It
    // has to come before the reads of chainLink below. A chain that stops short of a root is no
    // error: cms_direct has no issuer to link and still gives kCryptoOk.
    ASSERT_EQ(WalkCertificateChain(*sd, false, nullptr, nullptr, reason), kCryptoOk);
    EXPECT_EQ(reason, kWalkOk);
    X509Certificate *signer = nullptr, *top = nullptr;
    ASSERT_EQ(GetChainCertificates(*sd, signer, top), kCryptoOk);
    // cms_direct was signed with a certificate of its own; the other vectors share the one named
    // signer.
    EXPECT_TRUE(SameDer(signer, test::Cert("signer")) || SameDer(signer, test::Cert("direct")));
    if (c.top == nullptr) {
      EXPECT_EQ(top, nullptr);
    } else {
      EXPECT_TRUE(SameDer(top, test::Cert(c.top)));
    }
    for (const X509Certificate *cert = sd->certificates; cert != nullptr; cert = cert->next) {
      if (c.unlinked != nullptr && SameDer(cert, test::Cert(c.unlinked))) {
        EXPECT_EQ(cert->chainLink, nullptr);
      }
    }
  }
}

TEST_F(Pkcs7Test, TrustCheck) {
  auto hashOf = [](const std::string &fact) { return test::FromHex(test::Fact(fact)); };
  // Each case sets either anchor or hash. The trace message prints hash when anchor is null, so a
  // case with both null would build a string from a null pointer.
  struct Case {
    const char *vector;
    const char *anchor;  // a certificate, or
    const char *hash;    // a fact naming a to-be-signed hash
    bool anyCertificate;
    bool timestamp;
    INTN reason;
  } cases[] = {
      {"cms_sha256", "root", nullptr, false, false, kWalkOk},
      {"cms_sha256", "inter", nullptr, false, false, kWalkOk},
      {"cms_sha256", "signer", nullptr, false, false, kWalkOk},
      {"cms_sha256", "other_root", nullptr, false, false, kWalkNoTrustMatch},
      {"cms_sha256", nullptr, "tbs_sha256:inter", false, false, kWalkOk},
      {"cms_sha256", nullptr, "tbs_sha384:signer", false, false, kWalkOk},
      {"cms_sha256", nullptr, "tbs_sha512:inter", false, false, kWalkOk},
      // The root is not in the signature, so its hash matches nothing there.
      {"cms_sha256", nullptr, "tbs_sha256:root", false, false, kWalkNoTrustMatch},
      // The intermediate is stored ahead of the signer: the root is not reached, but the
      // intermediate itself issued the signer.
      {"smime_sha256", "root", nullptr, false, false, kWalkNoTrustMatch},
      {"smime_sha256", "inter", nullptr, false, false, kWalkOk},
      {"smime_sha256", nullptr, "tbs_sha256:inter", false, false, kWalkNoTrustMatch},
      {"smime_sha256", nullptr, "tbs_sha256:inter", true, false, kWalkOk},
      {"smime_reversed", "root", nullptr, false, false, kWalkNoTrustMatch},
      {"smime_reversed", "inter", nullptr, false, false, kWalkOk},
      // A look-alike issuer stored ahead of the real one is taken for it, and refused.
      {"smime_fake_issuer", "root", nullptr, false, false, kWalkBadCertificate},
      {"cms_direct", "root", nullptr, false, false, kWalkOk},
      {"cms_direct", "inter", nullptr, false, false, kWalkNoTrustMatch},
      {"smime_sha256", "inter", nullptr, true, false, kWalkOk},
      {"smime_sha256", "root", nullptr, true, false, kWalkOk},
      {"smime_sha256", "other_root", nullptr, true, false, kWalkNoTrustMatch},
      {"smime_reversed", nullptr, "tbs_sha256:root", true, false, kWalkOk},
      {"smime_fake_issuer", "inter", nullptr, true, false, kWalkOk},
      {"oss_ts", "tsa_root", nullptr, false, true, kWalkOk},
      {"oss_ts", "root", nullptr, false, true, kWalkNoTrustMatch},
      {"oss_ts", "root", nullptr, false, false, kWalkOk},
      // Any-certificate mode goes on to the timestamp token's certificates.
      {"oss_ts", nullptr, "tbs_sha384:tsa", true, false, kWalkOk},
      {"oss_ts", "tsa_root", nullptr, true, false, kWalkOk},
      {"oss_ts", nullptr, "tbs_sha384:tsa", false, false, kWalkNoTrustMatch},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.vector) + " against " + (c.anchor ? c.anchor : c.hash) +
                 (c.anyCertificate ? " (any certificate)" : "") + (c.timestamp ? " (timestamp)" : ""));
    ResetCryptoHeap();
    SignedData *sd = ParseVector(c.vector);
    ASSERT_NE(sd, nullptr);
    // Parsed after the reset, like the signature, so that both records are valid together during
    // the walk.
    const X509Certificate *anchor = c.anchor ? Certificate(c.anchor) : nullptr;
    const Bytes &hash = Keep(c.hash ? hashOf(c.hash) : Bytes{});
    const TrustHash trustHash{hash.data(), hash.size()};
    // reason goes both ways: on entry kWalkAnyCertificate asks for every stored certificate to be
    // tried instead of the signer's chain alone, and on return it holds the outcome. For
    // smime_sha256 the hash of the intermediate is found in that mode and not in the other,
    // because the intermediate is not linked to the signer.
    INTN reason = c.anyCertificate ? kWalkAnyCertificate : kWalkOk;
    const INTN result = WalkCertificateChain(*sd, c.timestamp, anchor, c.hash ? &trustHash : nullptr, reason);
    // The return value and reason must agree: a walk that ends without a match is a failure for
    // the caller, not a success with a note attached.
    EXPECT_EQ(result == kCryptoOk, c.reason == kWalkOk);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(Pkcs7Test, JunkAheadOfTheRevokedCertificateCannotHideIt) {
  // The junk certificate names the intermediate as its issuer but was signed by a look-alike. It
  // is the first certificate the walk meets that names the anchor, and it does not verify with
  // the anchor's key; stopping there would call the signature clean.
  SignedData *sd = ParseVector("smime_junk_first");
  const X509Certificate *inter = Certificate("inter");
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(inter, nullptr);
  const X509Certificate *junk = sd->certificates;
  ASSERT_TRUE(SameDer(junk, test::Cert("junk")));
  EXPECT_EQ(CompareX509Names(&junk->issuer, &inter->subject), 0);
  EXPECT_NE(CheckCertificateSignature(*inter, *junk), kCryptoOk);
  INTN reason = kWalkAnyCertificate;
  // Success has to come from a certificate stored after the junk one, such as the signer, which
  // the intermediate issued. A failed signature check therefore means going on to the next
  // certificate, not ending the walk.
  EXPECT_EQ(WalkCertificateChain(*sd, false, inter, nullptr, reason), kCryptoOk);
  EXPECT_EQ(reason, kWalkOk);
}

TEST_F(Pkcs7Test, TrustCheckArguments) {
  SignedData *sd = ParseVector("smime_sha256");
  ASSERT_NE(sd, nullptr);
  const X509Certificate *root = Certificate("root");
  const Bytes &hash = Keep(test::FromHex(test::Fact("tbs_sha256:inter")));
  const TrustHash good{hash.data(), hash.size()};
  const TrustHash shortHash{hash.data(), 20};
  // The length is right for SHA-256, so this exercises the pointer check and not the length check.
  const TrustHash nullHash{nullptr, 32};
  INTN reason = kWalkOk;
  EXPECT_NE(WalkCertificateChain(*sd, false, root, &good, reason), kCryptoOk) << "anchor and hash together";
  // reason is read on entry as a mode, so it is set again before each call; otherwise the outcome
  // of one walk would be the mode of the next.
  reason = kWalkOk;
  EXPECT_NE(WalkCertificateChain(*sd, false, nullptr, &shortHash, reason), kCryptoOk);
  reason = kWalkOk;
  EXPECT_NE(WalkCertificateChain(*sd, false, nullptr, &nullHash, reason), kCryptoOk);
  reason = kWalkOk;
  EXPECT_NE(WalkCertificateChain(*sd, true, root, nullptr, reason), kCryptoOk) << "no timestamp to walk";
  // Flipping a bit in the first serial byte leaves a SignerInfo that parses but names no stored
  // certificate. The walk must say so through kWalkSignerNotFound instead of reporting a missing
  // trust match.
  SignedData *unknown = ParseEdited("smime_sha256", [](DerNode &ci) { SignerOf(ci).At({1, 1}).value[0] ^= 0x40; });
  ASSERT_NE(unknown, nullptr);
  reason = kWalkOk;
  EXPECT_NE(WalkCertificateChain(*unknown, false, root, nullptr, reason), kCryptoOk);
  EXPECT_EQ(reason, kWalkSignerNotFound);
}

// ---- The signer's signature ------------------------------------------------------------------

TEST_F(Pkcs7Test, VerifiesTheSignerOverTheContent) {
  const Bytes content = test::Content();
  const Bytes digest = test::DigestOf("cms_sha256");
  const Bytes sha1 = test::DigestOf("smime_sha1_noattr");
  const Bytes other = test::DigestOf("tampered");
  const Bytes image = test::DigestOf("oss_sha256");
  // 31 bytes that all agree with the real digest: a comparison over the length the caller gave
  // would accept them, so the length itself must be checked.
  Bytes shortDigest = digest;
  shortDigest.pop_back();
  struct Case {
    const char *vector;
    const Bytes *content;  // null: none given
    bool ok;
  } cases[] = {
      {"cms_sha256", &digest, true},
      {"cms_sha256", &other, false},
      {"cms_sha256", &shortDigest, false},
      {"cms_sha256", &content, false},  // detached content is checked by its digest
      {"cms_sha256", nullptr, false},
      {"cms_sha256_embedded", &digest, true},
      {"cms_sha256_noattr", &digest, true},
      {"cms_sha256_noattr", &other, false},
      {"cms_sha256_noattr", nullptr, false},
      {"cms_pss", &digest, true},
      {"cms_pss", &other, false},
      {"smime_sha1_noattr", &sha1, true},
      {"cms_sha384", &digest, false},
      {"oss_sha256", &image, true},
      {"oss_sha256", &other, false},
      // Signed content embedded in the signature still needs the caller to name it.
      {"oss_sha256", nullptr, false},
      {"sbsign32", &image, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.vector) + (c.content ? "" : " without content"));
    ResetCryptoHeap();
    SignedData *sd = ParseVector(c.vector);
    ASSERT_NE(sd, nullptr);
    const UINT8 *bytes = c.content ? c.content->data() : nullptr;
    const UINTN length = c.content ? c.content->size() : 0;
    // What the caller passes is a digest for data content and the image digest for Authenticode.
    // With authenticated attributes it is matched against the signed messageDigest; without them
    // the signature covers the content directly, so the digest goes into the RSA check. cms_sha384
    // fails here because it is given 32 bytes where 48 are needed.
    EXPECT_EQ(VerifySignerInfo(*sd, bytes, length) == kCryptoOk, c.ok);
  }
  // Authenticode content may also be given whole.
  SignedData *sd = ParseVector("oss_sha256");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(VerifySignerInfo(*sd, sd->content, sd->contentLength), kCryptoOk);
}

TEST_F(Pkcs7Test, SignatureValueAndAlgorithm) {
  const Bytes digest = test::DigestOf("cms_sha256");
  struct Case {
    const char *what;
    std::function<void(DerNode &)> edit;
  } cases[] = {
      {"a changed signature value", [](DerNode &ci) { SignerOf(ci).At({5}).value[40] ^= 1; }},
      {"a changed attribute", [](DerNode &ci) { SignerOf(ci).At({3}).children[0].At({1, 0}).value[0] ^= 1; }},
      {"sha1WithRSAEncryption as the signature algorithm", [](DerNode &ci) { SignerOf(ci).At({4, 0}).value.back() = 5; }},
      {"an algorithm outside PKCS#1", [](DerNode &ci) { SignerOf(ci).At({4, 0}).value = {0x2A, 0x03, 0x04}; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCryptoHeap();
    SignedData *sd = ParseEdited("smime_sha256", c.edit);
    // The edited signature must still parse, which shows that the failure expected below comes
    // from VerifySignerInfo and not from the parser.
    ASSERT_NE(sd, nullptr);
    EXPECT_NE(VerifySignerInfo(*sd, digest.data(), digest.size()), kCryptoOk);
  }
}

// ---- Certificate lists and digests -----------------------------------------------------------

EFI_STATUS EFIAPI TestPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size);
  // Turns a null from malloc into the status of an exhausted pool. A list built with this
  // allocator belongs to the test, which releases it with std::free.
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
// Leaves the output pointer unwritten, so BuildCertificateList has to go by the status and not by
// what the pointer holds.
EFI_STATUS EFIAPI NoPool(EFI_MEMORY_TYPE, UINTN, void **) { return EFI_OUT_OF_RESOURCES; }

TEST_F(Pkcs7Test, BuildsCertificateLists) {
  // Three certificates, of which the signer and the intermediate after it form the chain.
  const Bytes &p7 = Keep(test::P7("smime_junk_first"));
  // Parsed straight from p7 rather than through ParseVector, so that the test knows the buffer the
  // list's addresses must fall in. No walk is made first: BuildCertificateList has to work out the
  // chain itself.
  SignedData *sd = ParsePkcs7SignedData(p7.data(), p7.size());
  ASSERT_NE(sd, nullptr);
  struct Case {
    CertificateListKind kind;
    std::vector<const char *> certificates;
  } cases[] = {{CertificateListKind::Chain, {"signer", "inter"}}, {CertificateListKind::Others, {"junk"}}};
  for (const Case &c : cases) {
    UINT8 *list = nullptr;
    UINTN size = 0;
    ASSERT_EQ(BuildCertificateList(*sd, c.kind, TestPool, list, size), kCryptoOk);
    // The list is one count byte followed by 12 bytes per certificate, a 4-byte length and an
    // 8-byte address. Two certificates make 1 + 24 = 25 bytes, one makes 13.
    ASSERT_EQ(size, 1 + 12 * c.certificates.size());
    EXPECT_EQ(list[0], c.certificates.size());
    for (size_t i = 0; i < c.certificates.size(); ++i) {
      UINT32 length;
      UINT64 address;
      // The count byte leaves the entries unaligned: the first length is at offset 1 and the first
      // address at offset 5. memcpy reads them without an unaligned access. The DER itself is not
      // in the list, so the signature must outlive it.
      std::memcpy(&length, list + 1 + 12 * i, 4);
      std::memcpy(&address, list + 1 + 12 * i + 4, 8);
      const auto *der = reinterpret_cast<const UINT8 *>(address);
      EXPECT_GE(der, p7.data()) << "points into the signature";
      EXPECT_LE(der + length, p7.data() + p7.size());
      EXPECT_EQ(Bytes(der, der + length), test::Cert(c.certificates[i])) << c.certificates[i];
    }
    std::free(list);
  }
  // Both certificates of this vector are in the signer's chain, so none is left for Others. That
  // is reported as a failure and not as a list with a count of zero.
  SignedData *two = ParseVector("cms_sha256");
  UINT8 *list = nullptr;
  UINTN size = 0;
  EXPECT_NE(BuildCertificateList(*two, CertificateListKind::Others, TestPool, list, size), kCryptoOk) << "none qualifies";
  EXPECT_NE(BuildCertificateList(*two, CertificateListKind::Chain, NoPool, list, size), kCryptoOk);
}

TEST(Pkcs7Digest, IndexOfEachDigestOid) {
  // Success does not mean that an index was written. Arcs that begin with 1.2.840.113549.2 give
  // kCryptoOk and leave index and length alone, even with nothing after the 2. One arc fewer, or a
  // different fifth arc as in 1.2.840.113549.1.1.11, fails.
  struct Case {
    std::vector<UINT32> arcs;
    INTN result;
    UINT8 index;  // 0xFF: nothing written
    UINTN length;
  } cases[] = {
      {{1, 3, 14, 3, 2, 26}, kCryptoOk, kDigestSha1, 20},
      {{2, 16, 840, 1, 101, 3, 4, 2, 1}, kCryptoOk, kDigestSha256, 32},
      {{2, 16, 840, 1, 101, 3, 4, 2, 2}, kCryptoOk, kDigestSha384, 48},
      {{2, 16, 840, 1, 101, 3, 4, 2, 3}, kCryptoOk, kDigestSha512, 64},
      {{1, 2, 840, 113549, 2, 5}, kCryptoOk, 0xFF, 0},  // MD5
      {{1, 2, 840, 113549, 2, 2}, kCryptoOk, 0xFF, 0},  // MD2
      {{1, 2, 840, 113549, 2}, kCryptoOk, 0xFF, 0},
      {{1, 2, 840, 113549}, kCryptoFail, 0xFF, 0},
      {{2, 16, 840, 1, 101, 3, 4, 2, 4}, kCryptoFail, 0xFF, 0},  // SHA-224
      {{1, 2, 840, 113549, 1, 1, 11}, kCryptoFail, 0xFF, 0},
  };
  for (const Case &c : cases) {
    Oid oid{};
    // Oid{} starts with a count of zero, so each arc goes into the next free place and count ends
    // as the number of arcs.
    for (UINT32 arc : c.arcs) oid.arcs[oid.count++] = arc;
    UINT8 index = 0xFF;
    UINTN length = 0;
    EXPECT_EQ(GetDigestIndex(oid, index, length), c.result) << oid.count;
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Pkcs7Digest, DigestByIndexNeedsTheRightLength) {
  const UINT8 data[] = {'a', 'b', 'c'};
  const UINT8 *address = data;
  const UINTN length = sizeof data;
  UINT8 digest[64];
  // Runs through the indices up to kDigestMd5. The size must be exactly the digest's length: one
  // byte more is refused even though the buffer of 64 bytes could hold it for the shorter digests.
  for (UINT8 index = 0; index <= kDigestMd5; ++index) {
    UINTN size = 0;
    ASSERT_EQ(DigestLengthOfIndex(index, size), kCryptoOk);
    EXPECT_EQ(DigestByIndex(index, 1, &address, &length, digest, size), kCryptoOk) << int(index);
    EXPECT_NE(DigestByIndex(index, 1, &address, &length, digest, size + 1), kCryptoOk) << int(index);
  }
  // Both chunks are valid in themselves, 1 and 2 bytes of data, and the digest size is right, so
  // the refusal below is due to the number of chunks.
  const UINT8 *two[] = {data, data};
  const UINTN lengths[] = {1, 2};
  EXPECT_NE(DigestByIndex(kDigestMd5, 2, two, lengths, digest, kMd5DigestSize), kCryptoOk) << "MD5 takes one chunk";
  EXPECT_NE(DigestByIndex(5, 1, &address, &length, digest, 32), kCryptoOk);
  UINT8 expected[32];
  ASSERT_EQ(Sha256HashVector(1, &address, &length, expected), EFI_SUCCESS);
  // Compared with a direct call of Sha256HashVector, so that an index mapped to a different
  // algorithm of the same length would show.
  ASSERT_EQ(DigestByIndex(kDigestSha256, 1, &address, &length, digest, 32), kCryptoOk);
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
}

}  // namespace
}  // namespace crypto
