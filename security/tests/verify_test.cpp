// Secure Boot verification of real signed images against db, dbx and dbt made by efitools: the
// verdicts, what the execution information table records, DbMatchRecord and audit mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/digital_signature.h"
#include "crypto/tests/forgery.h"
#include "crypto/tests/test_keys.h"
#include "lib/uefi_lib.h"
#include "host/pe/pe_writer.h"
#include "security/image_auth.h"
#include "security/signature_list.h"
#include "security/tests/fixture.h"
#include "uefi/variable.h"

namespace security::testing {
namespace {

// Drives VerifyImageHandler from end to end: a test writes db, dbx and dbt as EFI signature lists,
// hands over an image with a network device path, and compares the returned status with what
// ExecutionInfo and DbMatch read back. The fixtures stack: VerifyTest switches Secure Boot on,
// AuditTest adds audit mode, and LearnTest stores db through authenticated writes. Databases and
// the execution table outlive a Verify call, so loops rewrite the databases they vary, and those
// that inspect the table clear it first. A test that changes the SecureBoot flag or the setup
// variable calls InitSecureBootPolicy before its next Verify.
constexpr EFI_GUID kOwner = {0x5C1E0A7B, 0x3D42, 0x4E89, {0x9F, 0x61, 0x2B, 0x8D, 0x7C, 0x04, 0xA3, 0xE5}};

// Keeps the order given, which matters to the tests: match offsets and the reach of a broken list
// both follow from where a list stands.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One list of one entry, owned by the test's owner GUID or, as the firmware builds them, by none.
Bytes OneEntryList(const EFI_GUID &type, const Bytes &item, const EFI_GUID &owner = kOwner) {
  // The header takes 28 bytes and the owner 16, so a 32-byte hash makes a list of 76 bytes with an
  // entry size of 48. The header size at offset 20 stays zero from the fill, so the entry starts
  // right at offset 28.
  Bytes out(28 + 16 + item.size(), 0);
  const UINT32 listSize = UINT32(out.size()), entrySize = UINT32(16 + item.size());
  std::memcpy(&out[0], &type, 16);
  std::memcpy(&out[16], &listSize, 4);
  std::memcpy(&out[24], &entrySize, 4);
  std::memcpy(&out[28], &owner, 16);
  std::memcpy(&out[44], item.data(), item.size());
  return out;
}
// Gives the expected bytes where the firmware wrote the list itself, in the execution table and in
// a learned db.
Bytes FirmwareList(const EFI_GUID &type, const Bytes &item) { return OneEntryList(type, item, EFI_GUID{}); }

Bytes DigestOf(const std::string &image, const std::string &algorithm) {
  for (const auto &peer : PeerDigests())
    if (peer.image == image && peer.algorithm == algorithm) return peer.digest;
  // ASSERT macros cannot be used in a function that returns a value, so a missing vector is
  // reported here and the test goes on with an empty digest.
  ADD_FAILURE() << "no " << algorithm << " digest of " << image;
  return {};
}

// An image from a network boot: origin 3, verified.
const Bytes kNetworkPath = PathOf({PciRootNode(0), PciNode(2, 0), MacNode()});

class VerifyTest : public ImageAuthTest {
 protected:
  void SetUp() override {
    ImageAuthTest::SetUp();
    SetSecureBoot(1);
    StartVerification();
  }
  // The handler takes a non-const pointer, hence the cast. Some images here are const objects that
  // are verified repeatedly, so the handler must not write through it. ExpectRefusal compares the
  // recorded path with the default one.
  EFI_STATUS Verify(const Bytes &image, const Bytes &path = kNetworkPath) {
    return VerifyImageHandler(0, AsPath(path), const_cast<UINT8 *>(image.data()), image.size(), FALSE);
  }
  EFI_STATUS Verify(const std::string &name) { return Verify(Image(name)); }
  // The one refusal recorded for the last image, and its signature list's type.
  void ExpectRefusal(EFI_IMAGE_EXECUTION_ACTION action, const EFI_GUID *listType, const std::string &what) {
    // A failed ASSERT leaves only this helper, and the calling test runs on. Exactly one entry is
    // required, so a caller that has had another image refused must call ClearExecutionInfo first.
    const auto entries = ExecutionInfo();
    ASSERT_EQ(entries.size(), 1u) << what;
    EXPECT_EQ(entries[0].action, action) << what;
    EXPECT_EQ(entries[0].path, kNetworkPath) << what;
    EXPECT_EQ(entries[0].name, u"PciRoot(0x0)/Pci(0x2,0x0)/MAC(020000000042,0x1)") << what;
    // A null list type stands for a refusal recorded without a digest, as for headers that do not
    // fit or a missing buffer.
    if (listType == nullptr) {
      EXPECT_TRUE(entries[0].signature.empty()) << what;
    } else {
      // 28 bytes is a signature list header; the check keeps the GUID comparison below inside the
      // vector.
      ASSERT_GE(entries[0].signature.size(), 28u) << what;
      EXPECT_TRUE(GuidEqual(entries[0].signature.data(), *listType)) << what;
    }
  }
};

// A null dbx or dbt writes an empty database, but db must be named, because the loop uses it
// without a null test. The action is compared only for refusals, so rows that succeed carry 0.
struct MatrixCase {
  const char *image;
  const char *db;
  const char *dbx;
  const char *dbt;
  EFI_STATUS expected;
  EFI_IMAGE_EXECUTION_ACTION action;  // of the refusal
};

// The verdicts for signed and unsigned images; a refusal's list is the last digest computed.
TEST_F(VerifyTest, VerdictsOfTheMatrix) {
  // Images that differ only in their signature share one Authenticode digest, because that hash
  // leaves out the checksum, the certificate directory entry and the certificate table. This is
  // why hash_unsigned64 decides for sbsign64 and oss_md5 as well as for unsigned64. The root, the
  // intermediate and the signer are each tried in db, and any one of them is enough to allow
  // oss_sha256.
  const MatrixCase kCases[] = {
      {"sbsign64", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"sbsign32", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha1", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha256", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha384", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha512", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss32_sha256", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_trailing", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_ts", "db_root", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha256", "db_inter", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha256", "db_signer", nullptr, nullptr, EFI_SUCCESS, 0},
      {"oss_sha256", "db_other_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"oss_other", "db_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"oss_tampered", "db_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"oss_appended", "db_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"unsigned64", "db_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
      // An MD5 signature is passed over: the image counts as signed by nobody db knows.
      {"oss_md5", "db_root", nullptr, nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"oss_md5", "hash_unsigned64", nullptr, nullptr, EFI_SUCCESS, 0},
      {"unsigned64", "hash_unsigned64", nullptr, nullptr, EFI_SUCCESS, 0},
      {"sbsign64", "hash_unsigned64", nullptr, nullptr, EFI_SUCCESS, 0},
      // dbx: the image's hash, a chain certificate, the signer's to-be-signed hash.
      {"sbsign64", "db_root", "hash_unsigned64", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"unsigned64", "hash_unsigned64", "hash_unsigned64", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_sha256", "db_root", "dbx_inter", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_sha256", "db_signer", "dbx_signer_tbs", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_ts", "db_root", "dbx_signer_tbs", "dbt_tsa_root", EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      // A revocation time after the timestamp leaves the signature good, when dbt vouches for the
      // timestamp; before it, or without dbt or a timestamp, the certificate is revoked.
      {"oss_ts", "db_root", "dbx_signer_tbs_later", "dbt_tsa_root", EFI_SUCCESS, 0},
      {"oss_ts", "db_root", "dbx_signer_tbs384_later", "dbt_tsa_root", EFI_SUCCESS, 0},
      {"oss_ts", "db_root", "dbx_signer_tbs_later", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_ts", "db_root", "dbx_signer_tbs_later", "db_other_root", EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_ts", "db_root", "dbx_signer_tbs_earlier", "dbt_tsa_root", EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_sha256", "db_root", "dbx_signer_tbs_later", "dbt_tsa_root", EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      // A time-stamping authority that writes milliseconds: its token is a timestamp all the same.
      {"oss_ts_fraction", "db_root", "dbx_signer_tbs_later", "dbt_tsa_root", EFI_SUCCESS, 0},
      {"oss_ts_fraction", "db_root", "dbx_signer_tbs_earlier", "dbt_tsa_root", EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"oss_ts_fraction", "db_root", "dbx_signer_tbs_later", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      // An unsigned image of a length that is no multiple of 8: the tools' hash is its hash too.
      {"unsigned_trailing", "hash_trailing", nullptr, nullptr, EFI_SUCCESS, 0},
      {"unsigned_trailing", "db_root", "hash_trailing", nullptr, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
  };
  for (const auto &c : kCases) {
    const std::string what = std::string(c.image) + " db=" + c.db + " dbx=" + (c.dbx ? c.dbx : "-") + " dbt=" + (c.dbt ? c.dbt : "-");
    // All three databases are rewritten for each row, the empty ones too, so that a dbx or dbt of
    // the row before cannot decide this one.
    SetDatabase(u"db", Esl(c.db));
    SetDatabase(u"dbx", c.dbx ? Esl(c.dbx) : Bytes{});
    SetDatabase(u"dbt", c.dbt ? Esl(c.dbt) : Bytes{});
    ClearExecutionInfo();
    EXPECT_EQ(Verify(c.image), c.expected) << what;
    const auto entries = ExecutionInfo();
    if (c.expected == EFI_SUCCESS) {
      EXPECT_TRUE(entries.empty()) << what << ": an allowed image is not recorded";
    } else {
      // Ends the whole table at the first refusal with a wrong count, and protects the back()
      // calls, which need a non-empty vector.
      ASSERT_EQ(entries.size(), 1u) << what;
      EXPECT_EQ(entries.back().action, c.action) << what;
      EXPECT_GE(entries.back().signature.size(), 28u) << what << ": the last digest goes with the refusal";
    }
  }
}

// Agreement means the same yes or no, not the same reason: an image that both sides refuse counts
// as agreeing.
TEST_F(VerifyTest, AgreesWithOsslsigncodeAgainstTheSameRoot) {
  SetDatabase(u"db", Esl("db_root"));
  // The firmware reads the primary signature only; osslsigncode also accepts the nested one.
  for (const char *image : {"sbsign64", "sbsign32", "oss_sha256", "oss_sha384", "oss_sha512", "oss32_sha256", "oss_other", "oss_tampered",
                            "oss_trailing", "oss_appended", "oss_ts"})
    EXPECT_EQ(Verify(image) == EFI_SUCCESS, PeerVerdict(image, "osslsigncode") == "ok") << image;
  EXPECT_EQ(PeerVerdict("oss_nested", "osslsigncode"), "ok");
  EXPECT_EQ(Verify("oss_nested"), EFI_ACCESS_DENIED) << "a nested signature does not stand in for the primary one";
}

TEST_F(VerifyTest, ARefusalRecordsTheImageOnceWithItsLastDigest) {
  SetDatabase(u"db", Esl("db_other_root"));
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  // The image is signed over SHA-256, yet the record holds a SHA-512 list: with no match in db the
  // other digests are computed too, and the last one goes into the record.
  ExpectRefusal(EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, &kEfiCertSha512Guid, "signer not in db");
  // The digest is looked up under oss_sha512 because both files carry the same PE content, and the
  // signature is not part of the hash.
  EXPECT_EQ(ExecutionInfo()[0].signature, FirmwareList(kEfiCertSha512Guid, DigestOf("oss_sha512", "sha512")));
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionInfo().size(), 1u) << "the same image with the same finding is listed once";
}

// db names the signer and dbx the intermediate above it, so a direct hit in db must not end the
// search. The SHA-256 list in the record, where the test before had SHA-512, shows that no further
// digest replaced it after the revocation.
TEST_F(VerifyTest, AChainCertificateInDbxRefusesAnImageDbAllows) {
  SetDatabase(u"db", Esl("db_signer"));
  SetDatabase(u"dbx", Esl("dbx_inter"));
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  ExpectRefusal(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, &kEfiCertSha256Guid, "the revoked signature ends every check");
  EXPECT_FALSE(DbMatch().has_value());
}

TEST_F(VerifyTest, DbMatchRecordNamesTheEntryThatAllowedTheImage) {
  const Bytes hashes = Esl("hash_unsigned64"), roots = Esl("db_root");
  SetDatabase(u"db", Join({OneEntryList(kEfiCertSha384Guid, Bytes(48, 0x11)), hashes, roots}));
  // A hash match allows an unsigned image and leaves the record alone.
  EXPECT_EQ(Verify("unsigned64"), EFI_SUCCESS);
  EXPECT_FALSE(DbMatch().has_value());
  // The SHA-384 list in front matches nothing; it moves the root's entry away from the start, so
  // that an offset counted from its own list would show up as wrong.
  SetDatabase(u"db", Join({OneEntryList(kEfiCertSha384Guid, Bytes(48, 0x11)), roots}));
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  ASSERT_TRUE(DbMatch().has_value());
  // The offset runs from the start of db to the entry's owner GUID: the first list takes 28 + 16 +
  // 48 = 92 bytes and the second header 28 more, which gives 120. The size covers the owner and
  // the certificate, hence the 16 added below.
  EXPECT_EQ(DbMatch()->offset, 28u + 16 + 48 + 28);
  EXPECT_EQ(DbMatch()->signatureSize, UINT32(16 + Cert("root").size()));
  // The last image allowed by a certificate is what the record describes.
  SetDatabase(u"db", Join({Esl("db_inter"), roots}));
  // Both lists hold a certificate of this chain; the record must show the intermediate's entry,
  // directly behind the first list header.
  EXPECT_EQ(Verify("oss_sha384"), EFI_SUCCESS);
  EXPECT_EQ(DbMatch()->offset, 28u);
  EXPECT_EQ(DbMatch()->signatureSize, UINT32(16 + Cert("inter").size()));
  SetDatabase(u"db", Join({OneEntryList(kEfiCertSha384Guid, DigestOf("oss_sha384", "sha384")), roots}));
  EXPECT_EQ(Verify("unsigned64"), EFI_SUCCESS) << "an unsigned image whose SHA-384 hash db lists";
  EXPECT_EQ(DbMatch()->offset, 28u) << "and the record is not changed";
}

// A signature that db accepts does not end the work, since the image's other hashes still have to
// be looked up in dbx.
TEST_F(VerifyTest, AnAllowedImageIsLookedUpInDbxByEveryHashDbxCanHold) {
  SetDatabase(u"db", Esl("db_root"));
  struct Case {
    const char *what;
    Bytes dbx;
    EFI_STATUS expected;
    const EFI_GUID *listType;
  };
  // The digests come from oss_sha384 and oss_sha512 but apply to sbsign64, which has the same PE
  // content under another signature. The filler entries match no image: one shows that the search
  // goes on past a list without a hit, another that a list of the right type alone does not
  // refuse.
  const Case kCases[] = {
      {"its SHA-384 hash", OneEntryList(kEfiCertSha384Guid, DigestOf("oss_sha384", "sha384")), EFI_ACCESS_DENIED, &kEfiCertSha384Guid},
      {"its SHA-512 hash behind another list",
       Join({OneEntryList(kEfiCertSha256Guid, Bytes(32, 0x33)), OneEntryList(kEfiCertSha512Guid, DigestOf("oss_sha512", "sha512"))}), EFI_ACCESS_DENIED,
       &kEfiCertSha512Guid},
      {"another image's SHA-384 hash", OneEntryList(kEfiCertSha384Guid, Bytes(48, 0x44)), EFI_SUCCESS, nullptr},
      {"only lists of other kinds", Join({Esl("db_other_root"), OneEntryList(kEfiCertSha1Guid, Bytes(20, 1))}), EFI_SUCCESS, nullptr},
  };
  for (const auto &c : kCases) {
    ClearExecutionInfo();
    SetDatabase(u"dbx", c.dbx);
    EXPECT_EQ(Verify("sbsign64"), c.expected) << c.what;
    // The record names the type of the list that matched, SHA-384 in the first row, and not the
    // last digest that could be computed.
    if (c.listType != nullptr) ExpectRefusal(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, c.listType, c.what);
  }
}

// An RSA-2048 entry is a bare modulus of 256 bytes. This one belongs to no key of the chain, so
// the search has to step over it to reach the X.509 list.
TEST_F(VerifyTest, ListsOfOtherTypesAheadDoNotHideTheCertificate) {
  SetDatabase(u"db", Join({OneEntryList(kEfiCertRsa2048Guid, Bytes(256, 0x5A)), Esl("db_root")}));
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
}

// A PKCS signed-data WIN_CERTIFICATE around a signature, padded to 8 bytes.
Bytes SignedData(const Bytes &p7) {
  // These eight bytes become the header: length, revision 0x0200 and type 2, all little-endian.
  // Byte 7 stays zero as the high byte of the type.
  Bytes out(8, 0);
  // The length counts header and signature but not the padding: 13 bytes of signature give a
  // length of 21 in 24 bytes of table.
  const UINT32 length = UINT32(8 + p7.size());
  std::memcpy(&out[0], &length, 4);
  out[4] = 0x00;
  out[5] = 0x02;
  out[6] = 0x02;
  out.insert(out.end(), p7.begin(), p7.end());
  out.resize((out.size() + 7) / 8 * 8, 0);
  return out;
}

// Two WIN_CERTIFICATE entries: a foreign signature and one db allows, in either order.
Bytes TwoSignatures(size_t spare, bool oursFirst = false) {
  const Bytes image = Image("unsigned64");
  // The signature of oss_sha256 covers the digest of unsigned64, so it still verifies after being
  // moved onto that file.
  const Bytes other = SignedData(P7("oss_other")), ours = SignedData(P7("oss_sha256"));
  Bytes table = oursFirst ? Join({ours, other}) : Join({other, ours});
  // Spare zeros belong to no certificate, so the entries no longer add up to the size of the
  // table.
  table.resize(table.size() + spare, 0);
  return host::pe::WithCertificateTable(image, table);
}

// With the foreign signature first, success shows that a signer db does not know is passed over
// and not taken as the verdict. With ours first, the foreign one must not undo the approval.
TEST_F(VerifyTest, EverySignatureOfTheTableIsTried) {
  SetDatabase(u"db", Esl("db_root"));
  EXPECT_EQ(Verify(TwoSignatures(0)), EFI_SUCCESS);
  EXPECT_TRUE(DbMatch().has_value());
  EXPECT_EQ(Verify(TwoSignatures(0, true)), EFI_SUCCESS);
}

// The certificates must use up the table exactly. If they do not, an approval already found
// through a certificate is dropped together with its match record.
TEST_F(VerifyTest, LengthsThatDoNotAddUpWithdrawTheApprovalOfDb) {
  SetDatabase(u"db", Esl("db_root"));
  EXPECT_EQ(Verify(TwoSignatures(8)), EFI_ACCESS_DENIED);
  EXPECT_FALSE(DbMatch().has_value());
  EXPECT_EQ(Verify(TwoSignatures(16)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(TwoSignatures(8, true)), EFI_ACCESS_DENIED) << "even when the first signature is the one db allows";
  // Only a hash can still allow it, and no certificate entry is remembered for it.
  SetDatabase(u"db", Join({Esl("db_root"), Esl("hash_unsigned64")}));
  // The hash still matches because the certificate table, spare bytes included, lies outside the
  // Authenticode digest.
  EXPECT_EQ(Verify(TwoSignatures(8)), EFI_SUCCESS);
  EXPECT_FALSE(DbMatch().has_value());
}

TEST_F(VerifyTest, HeadersThatDoNotFitAreRefusedUntested) {
  const Bytes good = Image("oss_sha256");
  host::pe::PeLayout layout;
  ASSERT_TRUE(host::pe::ReadPeLayout(good, layout));
  SetDatabase(u"db", Esl("db_root"));
  struct Case {
    const char *what;
    Bytes image;
    EFI_IMAGE_EXECUTION_ACTION action;
  };
  // 60 bytes stop just before offset 0x3C, where the DOS header keeps the position of the PE
  // header.
  Bytes shortFile(good.begin(), good.begin() + 60);
  Bytes farHeader = good;
  // The PE header fits for reading, but not the 248 bytes of a whole PE32 header.
  farHeader.resize(layout.peOffset + 244);
  Bytes wrapped = good;
  // 0xFFFFFFF8 + 16 is 0x100000008, which becomes 8 in 32 bits: a range check done in UINT32 would
  // take this table for one that ends inside the file.
  const UINT32 huge = 0xFFFFFFF8, sixteen = 16;
  // The certificate table is data directory 4 and an entry has 8 bytes, so its offset field lies
  // at 32 and its size field at 36.
  std::memcpy(&wrapped[layout.dataDirectoryOffset + 32], &huge, 4);
  std::memcpy(&wrapped[layout.dataDirectoryOffset + 36], &sixteen, 4);
  Bytes outside = good;
  // The table's start is left as it was, behind the headers, so a size equal to the whole file
  // must end past it.
  const UINT32 big = UINT32(good.size());
  std::memcpy(&outside[layout.dataDirectoryOffset + 36], &big, 4);
  const Case kCases[] = {
      {"a file under 64 bytes", shortFile, EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
      {"a PE header cut short", farHeader, EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
      {"a certificate table whose end wraps 32 bits", wrapped, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"a certificate table past the file", outside, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
  };
  for (const auto &c : kCases) {
    ClearExecutionInfo();
    EXPECT_EQ(Verify(c.image), EFI_ACCESS_DENIED) << c.what;
    // None of these records a digest. The action tells the two groups apart: headers that do not
    // fit are untested, while a certificate table out of range counts as a failed signature.
    ExpectRefusal(c.action, nullptr, c.what);
  }
}

TEST_F(VerifyTest, WithoutABufferOrAServiceThePolicyRefuses) {
  SetDatabase(u"db", Esl("db_root"));
  EXPECT_EQ(VerifyImageHandler(0, AsPath(kNetworkPath), nullptr, 0, FALSE), EFI_ACCESS_DENIED);
  ExpectRefusal(EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED, nullptr, "no buffer");
  // Without the service nothing can be hashed or verified, and the handler has to refuse rather
  // than let the image run unchecked.
  State().signatureService = nullptr;
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
}

TEST_F(VerifyTest, AnUnreadableDbxRevokesAndAnUnreadableDbAllowsNothing) {
  SetDatabase(u"db", Esl("db_root"));
  using GetVariable = decltype(gRT->GetVariable);
  // Only a lambda without captures converts to the function pointer in gRT, so what it uses needs
  // static storage. The pointer is assigned below and not initialised here, so that a repeated run
  // saves it afresh.
  static GetVariable original;
  static const char16_t *failing;
  original = gRT->GetVariable;
  gRT->GetVariable = [](const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) -> EFI_STATUS {
    // Compares the text, not the pointer. Only the named variable fails and other reads go
    // through, so each step below tests the loss of one database.
    if (std::u16string(name) == failing) return EFI_DEVICE_ERROR;
    return original(name, guid, attributes, size, data);
  };
  failing = u"dbx";
  // db alone would allow this image; it is refused because a dbx that cannot be read cannot rule
  // out a revocation.
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  failing = u"db";
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  failing = u"dbt";
  SetDatabase(u"dbx", Esl("dbx_signer_tbs_later"));
  EXPECT_EQ(Verify("oss_ts"), EFI_ACCESS_DENIED) << "no dbt, no timestamp that outdates the revocation";
  // The hook still fails dbt, so it has to go before the last check. The dbx entry stays the same,
  // which leaves the readable dbt as the reason why oss_ts now passes.
  gRT->GetVariable = original;
  SetDatabase(u"dbt", Esl("dbt_tsa_root"));
  EXPECT_EQ(Verify("oss_ts"), EFI_SUCCESS);
}

TEST_F(VerifyTest, AMalformedDbxRevokesLikeAnUnreadableOne) {
  SetDatabase(u"db", Esl("db_root"));
  Bytes broken = Esl("dbx_inter");
  broken[24] = 4;  // a list header, which no list in a database may have
  SetDatabase(u"dbx", broken);
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
  // In db, lists up to the broken one still count.
  SetDatabase(u"dbx", {});
  // The same two lists are tried in both orders: the walk stops at the first malformed list, so
  // db_root counts in front of it and is not reached behind it.
  SetDatabase(u"db", Join({Esl("db_root"), broken}));
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  SetDatabase(u"db", Join({broken, Esl("db_root")}));
  EXPECT_EQ(Verify("oss_sha256"), EFI_ACCESS_DENIED);
}

TEST_F(VerifyTest, SecureBootOffRunsEverythingUnlessAuditing) {
  SetSecureBoot(0);
  SetDatabase(u"db", Esl("db_other_root"));
  // SetUp has already started verification with the flag at 1, so the policy has to be read again.
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(Verify("unsigned64"), EFI_SUCCESS);
  EXPECT_EQ(Verify("oss_tampered"), EFI_SUCCESS);
  EXPECT_TRUE(ExecutionInfo().empty());
}

TEST_F(VerifyTest, ASecureBootFlagWithOtherAttributesCountsAsOn) {
  const UINT8 off = 0;
  // Attributes 0 and size 0 delete the variable. That has to come first, because SetVariable does
  // not change the attributes of an existing one.
  ASSERT_EQ(gRT->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gRT->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &off),
            EFI_SUCCESS);
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  // The stored byte is 0, but the added non-volatile attribute disqualifies the variable, and the
  // flag falls back to on.
  EXPECT_EQ(State().secureBootFlag, 1);
  EXPECT_EQ(Verify("unsigned64"), EFI_ACCESS_DENIED);
  ASSERT_EQ(gRT->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(State().secureBootFlag, 1) << "a missing flag counts as on";
}

TEST_F(VerifyTest, SetupCannotTurnVerificationOff) {
  // Policies 0 (run without checks) and 3 asked for in setup are overridden: every origin but a
  // trusted volume is verified and refused with EFI_ACCESS_DENIED.
  SetSecureBootSetup({0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00});
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  // Bytes 4 to 6 were written as 0, 3 and 0 and must read back as 4, while byte 1 is kept as
  // given.
  EXPECT_EQ(State().secureBootSetup[4], 4);
  EXPECT_EQ(State().secureBootSetup[5], 4);
  EXPECT_EQ(State().secureBootSetup[6], 4);
  EXPECT_EQ(State().secureBootSetup[1], 1);
  EXPECT_EQ(Verify("unsigned64"), EFI_ACCESS_DENIED);
  // Three bytes in place of seven are ignored as a whole and not read as far as they go: byte 1 is
  // 0 here but 1 in the expected default.
  SetSecureBootSetup({0x00, 0x00, 0x00});
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(State().secureBootSetup, State().secureBootSetup + 7), (Bytes{0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04}))
      << "a setup variable of another size leaves the default";
}

// An image without a certificate table whose length is no multiple of 8 has two hashes, its own
// and the one the signing tools compute over it padded with zeros (hash-to-efi-sig-list's): dbx
// revokes it by either, db and dbt allow it by either. Before, the tools' hash in dbx left it
// running on its own hash in db.
TEST_F(VerifyTest, EitherHashOfAnUnalignedImageCounts) {
  const Bytes image = Image("unsigned_trailing");
  const QelDigitalSignature service = {nullptr, nullptr, crypto::ComputeHash, nullptr, nullptr};
  ImageHashContext context;
  // The image's own hash is computed here with the firmware's routine, because the tools' list
  // holds only the hash of the padded file. The service above needs no more than its hash function
  // for this.
  ASSERT_EQ(HashPeImage(&service, image, kHashSha256, context), EFI_SUCCESS);
  const Bytes own = OneEntryList(kEfiCertSha256Guid, Bytes(context.digest, context.digest + 32));
  const Bytes tools = Esl("hash_trailing");
  ASSERT_NE(own, tools);
  struct Case {
    const char *what;
    Bytes db, dbx;
    EFI_STATUS expected;
  } cases[] = {
      {"its own hash in db", own, {}, EFI_SUCCESS},
      {"the tools' hash in db", tools, {}, EFI_SUCCESS},
      {"its own hash in db, the tools' in dbx", own, tools, EFI_ACCESS_DENIED},
      {"the tools' hash in db, its own in dbx", tools, own, EFI_ACCESS_DENIED},
      {"the tools' hash in db and dbx", tools, tools, EFI_ACCESS_DENIED},
      {"db and dbx with neither", OneEntryList(kEfiCertSha256Guid, Bytes(32, 0x42)), {}, EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SetDatabase(u"db", c.db);
    SetDatabase(u"dbx", c.dbx);
    ClearExecutionInfo();
    EXPECT_EQ(Verify(image), c.expected) << c.what;
    // The last row is refused with an empty dbx because db has no match, which is a different
    // finding, so the record is checked only where dbx caused the refusal.
    if (c.expected != EFI_SUCCESS && !c.dbx.empty()) {
      ASSERT_EQ(ExecutionInfo().size(), 1u) << c.what;
      EXPECT_EQ(ExecutionInfo()[0].action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED) << c.what << ": found in dbx";
    }
  }
}

// The countersignature of a TSA that writes genTime with milliseconds ("...SS.fffZ") is read as a
// timestamp: its time in whole seconds, verified against dbt.
TEST_F(VerifyTest, AGenTimeWithFractionsIsATimestamp) {
  const Bytes p7 = P7("oss_ts_fraction");
  // DER stores a GeneralizedTime as plain ASCII, so its text can be searched for in the signature.
  // The two checks guard the vector: one without a fraction would stop the test here instead of
  // letting it pass without testing anything.
  const std::string text = FactText("gentime_text:oss_ts_fraction");
  ASSERT_NE(text.find('.'), std::string::npos) << text;
  ASSERT_NE(std::search(p7.begin(), p7.end(), text.begin(), text.end()), p7.end()) << "the token carries " << text;
  void *service = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service), EFI_SUCCESS);
  auto *signature = static_cast<const QelDigitalSignature *>(service);
  Bytes digest = DigestOf("oss_ts_fraction", "sha256");
  Bytes anchor = Cert("tsa_root");
  // Both are passed by address and work in two directions: the image digest goes in, and after a
  // successful call the low 32 bits of size hold the time of the timestamp.
  void *data = digest.data();
  UINTN size = digest.size();
  ASSERT_EQ(signature->ProcessPkcs7(signature, const_cast<UINT8 *>(p7.data()), p7.size(), anchor.data(), anchor.size(), &data, &size,
                                    kPkcs7VerifyTimestamp, 3),
            EFI_SUCCESS);
  EXPECT_EQ(size & 0xFFFFFFFF, Fact("gentime:oss_ts_fraction"));
}

// ---- Forged signers ---------------------------------------------------------------------------

// unsigned64 signed again over the image digest of its real signature, by `certificate` with
// `sign` (a function of the content's digest).
template <typename Sign>
Bytes SignedCopy(const Bytes &certificate, Sign sign) {
  // The real signature supplies the signed content with the image digest in it, so the result
  // still fits unsigned64 and only the certificate and the signature bytes are new.
  const Bytes pkcs7 = crypto::test::AuthenticodeSignedData(P7("oss_sha256"), certificate, sign);
  return host::pe::WithCertificateTable(Image("unsigned64"), host::pe::WinCertificatePkcs7(pkcs7));
}

// An image "signed" by a certificate holding the modulus of a key db trusts with the exponent 1,
// its signature the PKCS#1 v1.5 block itself, is refused whatever db holds of that key: the
// certificate itself, its to-be-signed hash, its modulus as an RSA-2048 entry. The same image
// signed by the real key under the same certificate runs, so the refusal is the forgery's.
TEST_F(VerifyTest, AnExponentOneSignerIsTrustedByNoDbEntry) {
  using namespace crypto::test;
  const TestKeyPair &keys = SharedTestKeys();
  const Bytes name = Sequence({Tlv(0x31, Sequence({OidOf("550403"), Tlv(0x0C, Text("Image signing key"))}))});
  const Bytes trusted = CertificateFor(RsaPublicKeyDer(keys.standard.modulus, keys.standard.exponent), name, name);
  // RSA verification raises the signature to the exponent modulo the modulus. With exponent 1 the
  // result is the input, so this block is its own signature and no private key is needed. 256 is
  // the length of an RSA-2048 modulus in bytes.
  const auto block = [](const Bytes &digest) { return Pkcs1Block(256, digest); };
  const Bytes genuine = SignedCopy(trusted, [&](const Bytes &digest) { return RawSign(keys.standard, block(digest)); });
  const Bytes forged = SignedCopy(WithExponent(trusted, {0x01}), block);
  // The same forgery with the signer certificate of the vectors; the block length comes from that
  // certificate's modulus, because the padding must fill the key size.
  const Bytes forgedVendor = SignedCopy(WithExponent(Cert("signer"), {0x01}), [&](const Bytes &digest) {
    return Pkcs1Block(ModulusOfKey(PartsOf(Cert("signer")).publicKey).size(), digest);
  });
  // The to-be-signed part is the first element of the certificate sequence. An X509_SHA256 entry
  // holds its 32-byte hash and a 16-byte revocation time, zero here, which makes 64 bytes with the
  // owner.
  const Bytes tbsHash = Sha256(ParseDerTree(trusted).At({0}).Encode());
  struct Case {
    const char *what;
    const Bytes *image;
    Bytes db;
    EFI_STATUS expected;
  } cases[] = {
      {"the real key", &genuine, OneEntryList(kEfiCertX509Guid, trusted), EFI_SUCCESS},
      {"the forgery against the certificate", &forged, OneEntryList(kEfiCertX509Guid, trusted), EFI_ACCESS_DENIED},
      {"the forgery against the to-be-signed hash", &forged, OneEntryList(kEfiCertX509Sha256Guid, Join({tbsHash, Bytes(16, 0)})),
       EFI_ACCESS_DENIED},
      {"the real key against the to-be-signed hash", &genuine,
       OneEntryList(kEfiCertX509Sha256Guid, Join({tbsHash, Bytes(16, 0)})), EFI_SUCCESS},
      {"the forgery against the modulus", &forged, OneEntryList(kEfiCertRsa2048Guid, keys.standard.modulus), EFI_ACCESS_DENIED},
      {"the signer of the vectors, forged, against its root", &forgedVendor, Esl("db_root"), EFI_ACCESS_DENIED},
      {"the signer of the vectors, forged, against itself", &forgedVendor, Esl("db_signer"), EFI_ACCESS_DENIED},
  };
  // WithExponent keeps the modulus, so the forged key equals the RSA-2048 entry in everything that
  // entry stores; the refusal there has to come from the exponent.
  for (const Case &c : cases) {
    SetDatabase(u"db", c.db);
    EXPECT_EQ(Verify(*c.image), c.expected) << c.what;
  }
}

class AuditTest : public VerifyTest {
 protected:
  // In audit mode the handler returns EFI_SUCCESS for images it would refuse, so the tests below
  // read the verdict from the execution table.
  void SetUp() override {
    VerifyTest::SetUp();
    SetAuditMode(1);
  }
};

TEST_F(AuditTest, AnUnsignedImageRunsAndIsRecordedPerHashAndOnceMore) {
  SetDatabase(u"db", Esl("db_root"));
  EXPECT_EQ(Verify("unsigned64"), EFI_SUCCESS);
  const auto entries = ExecutionInfo();
  // Three digests and the final finding make four. The count is asserted because the code below
  // indexes the entries without a check.
  ASSERT_EQ(entries.size(), 4u);
  const EFI_GUID *types[] = {&kEfiCertSha256Guid, &kEfiCertSha384Guid, &kEfiCertSha512Guid};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].action, EFI_IMAGE_EXECUTION_INITIALIZED);
    EXPECT_TRUE(GuidEqual(entries[i].signature.data(), *types[i]));
  }
  // The list is 28 + 16 + 32 = 76 bytes long, so its last 32 bytes are the digest without header
  // and owner.
  EXPECT_EQ(Bytes(entries[0].signature.end() - 32, entries[0].signature.end()), EslSha256(Esl("hash_unsigned64")));
  EXPECT_EQ(entries[3].action, EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
  EXPECT_TRUE(GuidEqual(entries[3].signature.data(), kEfiCertSha512Guid));
}

TEST_F(AuditTest, EvenASecureBootFlagOfZeroDoesNotSkipTheAudit) {
  // Outside audit mode a flag of 0 leaves the table empty; here the same four entries as for a
  // flag of 1 must appear.
  SetSecureBoot(0);
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(Verify("unsigned64"), EFI_SUCCESS);
  EXPECT_EQ(ExecutionInfo().size(), 4u);
}

TEST_F(AuditTest, ARevokedImageRunsButIsRecordedAsFailed) {
  SetDatabase(u"db", Esl("db_root"));
  // This is also the hash of oss_sha256, so db_root approves the image while dbx revokes it.
  SetDatabase(u"dbx", Esl("hash_unsigned64"));
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  const auto entries = ExecutionInfo();
  ASSERT_FALSE(entries.empty());
  // The chain is recorded as passed; the SHA-256 hash found in dbx, then the rest; the refusal last.
  EXPECT_EQ(entries.back().action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  // Only the presence of the dbx hit is tested, not its place among the entries.
  bool dbxHash = false;
  for (const auto &e : entries)
    if (e.action == (EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | EFI_IMAGE_EXECUTION_INITIALIZED) && GuidEqual(e.signature.data(), kEfiCertSha256Guid)) dbxHash = true;
  EXPECT_TRUE(dbxHash);
  EXPECT_FALSE(DbMatch().has_value());
}

// db written as the variable services keep it: time-based authenticated, so appends are checked.
class LearnTest : public AuditTest {
 protected:
  void SetUp() override {
    AuditTest::SetUp();
    // Switched on before db is written, so that the write below already goes through the
    // authenticated path.
    Variables().SetAuthenticatedWrites(true);
    EFI_VARIABLE_AUTHENTICATION_2 header{};
    header.TimeStamp = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The length covers the structure alone, as no PKCS#7 data follows it; the write below is
    // still expected to succeed.
    header.AuthInfo.Hdr = {sizeof(WIN_CERTIFICATE_UEFI_GUID), WIN_CERT_REVISION, WIN_CERT_TYPE_EFI_GUID};
    header.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
    const Bytes esl = Esl("db_other_root");
    // The payload is the header followed by the list. The variable keeps only the list, which is
    // why Db() can be compared with Esl() directly.
    Bytes payload(sizeof(header));
    std::memcpy(payload.data(), &header, sizeof(header));
    payload.insert(payload.end(), esl.begin(), esl.end());
    ASSERT_EQ(gRT->SetVariable(u"db", &kEfiImageSecurityDatabaseGuid, 0x27, payload.size(), payload.data()), EFI_SUCCESS);
  }
  Bytes Db() {
    // Goes in as the capacity of 16 KiB and comes back as the length of the variable; a larger db
    // would fail the EXPECT.
    UINTN size = 0x4000;
    Bytes db(size);
    EXPECT_EQ(gRT->GetVariable(u"db", &kEfiImageSecurityDatabaseGuid, nullptr, &size, db.data()), EFI_SUCCESS);
    db.resize(size);
    return db;
  }
};

TEST_F(LearnTest, TheChainOfARefusedImageIsLearnedIntoDbAndRecorded) {
  // Byte 1 is what permits learning: the next test differs in this byte alone.
  SetSecureBootSetup({0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04});
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  // The old list stays in front, followed by the signer and the intermediate, each in a list of
  // its own with a zero owner. No root is added.
  EXPECT_EQ(Db(), Join({Esl("db_other_root"), FirmwareList(kEfiCertX509Guid, Cert("signer")), FirmwareList(kEfiCertX509Guid, Cert("inter"))}));
  int chain = 0;
  for (const auto &e : ExecutionInfo())
    if (e.action == (EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED) && GuidEqual(e.signature.data(), kEfiCertX509Guid)) ++chain;
  EXPECT_EQ(chain, 2) << "signer and intermediate";
  // Learned, the image now passes.
  SetAuditMode(0);
  // With audit mode off a refusal would be returned, so success shows that the learned
  // certificates are enough for normal verification.
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  EXPECT_TRUE(DbMatch().has_value());
}

TEST_F(LearnTest, NothingIsLearnedWhenSetupSaysNot) {
  SetSecureBootSetup({0x00, 0x00, 0x00, 0x01, 0x04, 0x04, 0x04});
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS);
  EXPECT_EQ(Db(), Esl("db_other_root"));
}

TEST_F(LearnTest, ARefusedWriteStopsTheLearning) {
  SetSecureBootSetup({0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04});
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
  // Installed after SetUp, whose own write to db had to get through; from here on authenticated
  // writes are refused.
  Variables().SetAuthenticationCheck([](const host::AuthenticatedWrite &) { return false; });
  EXPECT_EQ(Verify("oss_sha256"), EFI_SUCCESS) << "audit mode runs the image whatever db says";
  EXPECT_EQ(Db(), Esl("db_other_root"));
}

}  // namespace
}  // namespace security::testing
