// Authenticated writes against efitools' and openssl's payloads: who may sign each key class, the
// time-stamp and append rules, private variables owned by their first signer, and updates of
// existing count-based variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/tests/forgery.h"
#include "crypto/tests/test_keys.h"
#include "variables/auth_time.h"
#include "variables/tests/auth_fixture.h"

namespace {

using namespace variables;
using authtest::AuthRig;
using authtest::Bytes;
using authtest::kAppendAttributes;
using authtest::kAuthAttributes;
using authtest::kPrivateGuid;
using authtest::kRecoveryGuid;
using authtest::Vector;

const EFI_GUID kGlobal = kEfiGlobalVariableGuid;
const EFI_GUID kDb = kEfiImageSecurityDatabaseGuid;

// Epoch seconds of a full hour, the form in which a stamp is stored. The date must be in range,
// because the conversion's status is not looked at.
UINT64 Seconds(UINT16 y, UINT8 mo, UINT8 d, UINT8 h) {
  EFI_TIME t{};
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  UINT64 s = 0;
  EfiTimeToSeconds(t, s);
  return s;
}
const UINT64 kT0 = Seconds(2024, 12, 1, 10), kT1 = Seconds(2025, 1, 1, 10), kT2 = Seconds(2025, 2, 1, 10),
             kT3 = Seconds(2025, 3, 1, 10);

Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An unsigned descriptor (no certificate data) with the given stamp, before a payload: what the
// firmware and the out-of-band enrollment write where nothing is verified.
Bytes Unsigned(const EFI_TIME &stamp, const Bytes &payload = {}) {
  EFI_VARIABLE_AUTHENTICATION_2 h{};
  h.TimeStamp = stamp;
  // Counts the 8-byte header and the 16-byte CertType alone, so the certificate data is empty and
  // the payload begins at byte 16 + 24 = 40.
  h.AuthInfo.Hdr.dwLength = 24;
  h.AuthInfo.Hdr.wRevision = 0x0200;
  h.AuthInfo.Hdr.wCertificateType = 0x0EF1;
  h.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  Bytes out(sizeof(h));
  std::memcpy(out.data(), &h, sizeof(h));
  return Concat(out, payload);
}

// The default hour of 10 matches the Seconds(..., 10) that the tests compare with. Nanoseconds,
// zone, daylight and pads stay zero, which a replacing write must have.
EFI_TIME Stamp(UINT16 y, UINT8 mo, UINT8 d, UINT8 h = 10) {
  EFI_TIME t{};
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  return t;
}

// A board enrolled as an administrator does it: db, KEK, then PK, all at T1, in User mode.
class Enrolled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // PK goes last: storing it switches the board to User mode, and from then on db and KEK writes
    // are verified. A failed step here ends the test before its body runs.
    ASSERT_EQ(rig.SetAuth("db", "db"), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("KEK", "KEK"), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
    ASSERT_EQ(rig.State().mode, kModeUser);
  }
  AuthRig rig;
};

TEST_F(Enrolled, StoredValuesAreThePayloadsWithoutTheirDescriptors) {
  EXPECT_EQ(rig.Get("PK", kGlobal), Vector("esl/pk.esl"));
  EXPECT_EQ(rig.Get("KEK", kGlobal), Vector("esl/kek.esl"));
  EXPECT_EQ(rig.Get("db", kDb), Vector("esl/db.esl"));
  UINT32 attributes = 0;
  rig.Get("db", kDb, &attributes);
  // 0x07 for non-volatile storage with boot and runtime access, plus 0x20 for time-based
  // authenticated writes.
  EXPECT_EQ(attributes, 0x27u);
  // In a time-based variable, count holds the stamp in seconds. In the count-based tests further
  // down the same field holds the monotonic count.
  EXPECT_EQ(rig.Fields("db", kDb)->count, kT1) << "the signed time stamp is stored";
}

// Who may sign what, once PK is there.
struct KeyClassCase {
  const char *variable;
  const char *file;
  UINT32 attributes;
  EFI_STATUS expected;
  const char *storedAfter;  // esl file the variable then holds; null: unchanged
};

// The payload of a row need not be the variable's own list: KEK_update stores db's and PK_replace
// stores KEK's, which makes a replaced value easy to tell from the enrolled one. The status tells
// the refusals apart: a wrong signer is a security violation, a digest that is not taken is
// unsupported, and a write of two lists or an append to PK is an invalid parameter.
const KeyClassCase kKeyClasses[] = {
    {"KEK", "KEK_update", kAuthAttributes, EFI_SUCCESS, "esl/db.esl"},
    {"KEK", "KEK_by_kek", kAuthAttributes, EFI_SECURITY_VIOLATION, nullptr},  // KEK never signs KEK
    {"db", "db_replace", kAuthAttributes, EFI_SUCCESS, "esl/db2.esl"},        // KEK signs db
    {"db", "db_by_pk", kAuthAttributes, EFI_SUCCESS, "esl/db2.esl"},          // so does PK
    {"db", "db_by_kekleaf", kAuthAttributes, EFI_SUCCESS, "esl/db2.esl"},     // a certificate KEK issued
    {"db", "db_rogue", kAuthAttributes, EFI_SECURITY_VIOLATION, nullptr},
    {"db", "db_sha384", kAuthAttributes, EFI_SUCCESS, "esl/db2.esl"},
    {"db", "db_sha512", kAuthAttributes, EFI_SUCCESS, "esl/db2.esl"},
    {"db", "db_sha1", kAuthAttributes, EFI_UNSUPPORTED, nullptr},  // a digest the variables never take
    {"dbx", "dbx", kAuthAttributes, EFI_SUCCESS, "esl/dbx_hash.esl"},
    {"dbr", "dbr", kAuthAttributes, EFI_SUCCESS, "esl/dbr.esl"},
    {"PK", "PK_replace", kAuthAttributes, EFI_SUCCESS, "esl/kek.esl"},
    {"PK", "PK_delete_by_kek", kAuthAttributes, EFI_SECURITY_VIOLATION, nullptr},
    {"PK", "PK_two_lists", kAuthAttributes, EFI_INVALID_PARAMETER, nullptr},
    {"PK", "PK_append", kAppendAttributes, EFI_INVALID_PARAMETER, nullptr},
    {"KEK", "KEK_append", kAppendAttributes, EFI_SUCCESS, nullptr},
};

TEST(KeyClasses, WhoSignsEachKeyDatabase) {
  for (const KeyClassCase &c : kKeyClasses) {
    // A board per row, so an accepted write cannot change the keys or stamps that the next row
    // relies on.
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("db", "db"), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("KEK", "KEK"), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
    const authtest::Target t = authtest::TargetOf(c.variable);
    const std::optional<Bytes> before = rig.Get(t.name, t.guid);
    EXPECT_EQ(rig.SetAuth(c.variable, c.file, c.attributes), c.expected) << c.file;
    if (c.storedAfter) {
      EXPECT_EQ(rig.Get(t.name, t.guid), Vector(c.storedAfter)) << c.file;
    } else if (EFI_ERROR(c.expected)) {
      // The comparison is for refused writes. KEK_append succeeds without a storedAfter, and its
      // result is checked in the next test.
      EXPECT_EQ(rig.Get(t.name, t.guid), before) << c.file << " left the variable alone";
    }
  }
}

TEST_F(Enrolled, AKekAppendKeepsBothCertificates) {
  ASSERT_EQ(rig.SetAuth("KEK", "KEK_append", kAppendAttributes), EFI_SUCCESS);
  // The new certificate's list is put behind the stored one as a list of its own; the two are not
  // folded into one header.
  EXPECT_EQ(rig.Get("KEK", kGlobal), Concat(Vector("esl/kek.esl"), Vector("esl/db2.esl")));
}

TEST(KeyClasses, AnRsa2048PlatformKeySignsByItsModulus) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // Setup mode takes this list without verifying it. It holds a bare modulus and no certificate,
  // so a signer has to be matched by its key.
  ASSERT_EQ(rig.SetAuth("PK", "PK_rsa2048"), EFI_SUCCESS);
  ASSERT_EQ(rig.State().mode, kModeUser);
  EXPECT_EQ(rig.SetAuth("KEK", "KEK_by_kek"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.SetAuth("KEK", "KEK"), EFI_SUCCESS) << "signed by the key whose modulus PK holds";
}

TEST(KeyClasses, OsRecoveryIsSignedThroughDbr) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  for (const char *v : {"dbr", "KEK", "PK"}) ASSERT_EQ(rig.SetAuth(v, v), EFI_SUCCESS) << v;
  // User mode is on by now, so the rogue signature is refused, where the same file passes in the
  // Setup mode test below.
  EXPECT_EQ(rig.SetAuth("OsRecovery0001", "OsRecovery0001_by_rogue"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.SetAuth("OsRecovery0001", "OsRecovery0001"), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("OsRecovery0001", kRecoveryGuid), nvramtest::Text("recovery option payload"))
      << "an OS recovery payload is stored as it is, not checked as signature lists";
  // 0x26 is the usual 0x27 without the non-volatile bit.
  EXPECT_EQ(rig.SetAuth("OsRecovery0001", "OsRecovery0001", 0x26), EFI_INVALID_PARAMETER)
      << "key databases live in the non-volatile store";
}

TEST(KeyClasses, NothingIsVerifiedBeforePkExists) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.State().mode, kModeSetup);
  EXPECT_EQ(rig.SetAuth("db", "db_rogue"), EFI_SUCCESS);
  EXPECT_EQ(rig.SetAuth("OsRecovery0001", "OsRecovery0001_by_rogue"), EFI_SUCCESS);
  EXPECT_EQ(rig.Set("dbx", kDb, kAuthAttributes, Unsigned(Stamp(2025, 1, 5), Vector("esl/dbx_hash.esl"))), EFI_SUCCESS)
      << "an unsigned descriptor is enough while nothing can be verified";
  EXPECT_EQ(rig.Get("dbx", kDb), Vector("esl/dbx_hash.esl"));
}

TEST(KeyClasses, WithoutASignatureServiceOnlyWhatNeedsNoSignatureIsWritten) {
  AuthRig rig;
  rig.withSignatureService = false;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.SetAuth("db", "db"), EFI_SUCCESS) << "Setup mode verifies nothing";
  // A private variable has its signature checked even in Setup mode, so the missing service shows
  // here, while db above went through.
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_new"), EFI_UNSUPPORTED);
  ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
  // With PK stored, db needs a signature as well, so a variable that could be written before is
  // now refused as unsupported.
  EXPECT_EQ(rig.SetAuth("db", "db_replace"), EFI_UNSUPPORTED);
}

TEST_F(Enrolled, TimeStampsMustMoveForward) {
  // db is stored at T1. A replacement has to be strictly later, so an equal stamp is enough to
  // refuse it.
  EXPECT_EQ(rig.SetAuth("db", "db_same_time"), EFI_SECURITY_VIOLATION) << "a stamp equal to the stored one";
  EXPECT_EQ(rig.SetAuth("db", "db_old"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.Get("db", kDb), Vector("esl/db.esl"));
  ASSERT_EQ(rig.SetAuth("db", "db_replace"), EFI_SUCCESS);
  EXPECT_EQ(rig.Fields("db", kDb)->count, kT2);
  // The file just accepted is refused the second time, because its own stamp, T2, is now the
  // stored one.
  EXPECT_EQ(rig.SetAuth("db", "db_replace"), EFI_SECURITY_VIOLATION) << "a replayed update";
  // Going back to the earlier list is allowed when the stamp is later than T2: the rule looks at
  // the stamp, not at the contents.
  EXPECT_EQ(rig.SetAuth("db", "db_replace_t3"), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("db", kDb), Vector("esl/db.esl"));
}

TEST_F(Enrolled, AnAppendAddsOnlyWhatIsNewAndKeepsTheLaterTime) {
  ASSERT_EQ(rig.SetAuth("db", "db_append", kAppendAttributes), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("db", kDb), Concat(Vector("esl/db.esl"), Vector("esl/db2_and_hash.esl")));
  EXPECT_EQ(rig.Fields("db", kDb)->count, kT2);
  // An older append still adds, and the stored time stays the later one.
  AuthRig other;
  // A second board, since on the first the stored stamp has already moved to T2 and the older
  // append would be compared with that.
  ASSERT_EQ(other.Boot(), EFI_SUCCESS);
  for (const char *v : {"db", "KEK", "PK"}) ASSERT_EQ(other.SetAuth(v, v), EFI_SUCCESS);
  ASSERT_EQ(other.SetAuth("db", "db_append_old", kAppendAttributes), EFI_SUCCESS);
  EXPECT_EQ(other.Get("db", kDb), Concat(Vector("esl/db.esl"), Vector("esl/db2.esl")));
  // The later of the two stamps is kept. If an old append could set it back, an outdated
  // replacement stamped in between would be accepted again.
  EXPECT_EQ(other.Fields("db", kDb)->count, kT1);
}

TEST_F(Enrolled, AnAppendWithTheStoredStampStillAddsWhatIsNew) {
  // The same stamp stops a replacement but not an append, which goes by what is new in it.
  EXPECT_EQ(rig.SetAuth("db", "db_same_time"), EFI_SECURITY_VIOLATION) << "as a replacement it is refused";
  ASSERT_EQ(rig.SetAuth("db", "db_append_t1", kAppendAttributes), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("db", kDb), Concat(Vector("esl/db.esl"), Vector("esl/db2_and_hash.esl")));
  EXPECT_EQ(rig.Fields("db", kDb)->count, kT1);
}

TEST_F(Enrolled, AppendingWhatIsStoredWritesNothingOrOnlyTheTime) {
  const UINT64 writes = rig.harness.flash.Writes();
  // The merge on its own answers EFI_ALREADY_STARTED when nothing is new; whoever writes the
  // variable sees success.
  EXPECT_EQ(rig.SetAuth("db", "db_append_dup_t1", kAppendAttributes), EFI_SUCCESS);
  EXPECT_EQ(rig.harness.flash.Writes(), writes) << "the same time and nothing new: no write at all";
  EXPECT_EQ(rig.SetAuth("db", "db_append_dup_t2", kAppendAttributes), EFI_SUCCESS);
  EXPECT_GT(rig.harness.flash.Writes(), writes);
  EXPECT_EQ(rig.Get("db", kDb), Vector("esl/db.esl"));
  EXPECT_EQ(rig.Fields("db", kDb)->count, kT2) << "only the time stamp moved on";
}

TEST_F(Enrolled, ASignedEmptyPayloadDeletes) {
  // A delete is a replacement with nothing behind the descriptor. The signer rule holds for it as
  // well: PK_delete_by_kek in the table above is refused.
  ASSERT_EQ(rig.SetAuth("db", "db_delete"), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("db", kDb));
}

// Time rules on unsigned descriptors, where nothing else is checked (Setup mode, db).
struct TimeCase {
  const char *what;
  EFI_TIME stamp;
  UINT32 attributes;
  EFI_STATUS expected;
  UINT64 storedAfter;  // the stamp db carries afterwards
};

// Takes the time by value, so the change is made to a copy. The lambdas passed in capture nothing,
// which lets them convert to a plain function pointer.
EFI_TIME With(EFI_TIME t, void (*change)(EFI_TIME &)) {
  change(t);
  return t;
}

TEST(TimeRules, StampsOfWritesAndAppends) {
  const UINT64 jan5 = Seconds(2025, 1, 5, 10);
  // A replacement needs a later stamp with clear nanoseconds, zone, daylight and pads. An append
  // is looser: month 13 cannot be converted and leaves the stored 5 January in place, while
  // nanoseconds are ignored and 9 January is stored.
  const TimeCase cases[] = {
      {"a later stamp", Stamp(2025, 1, 6), kAuthAttributes, EFI_SUCCESS, Seconds(2025, 1, 6, 10)},
      {"the same stamp", Stamp(2025, 1, 5), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"nanoseconds", With(Stamp(2025, 1, 6), [](EFI_TIME &t) { t.Nanosecond = 1; }), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"a time zone", With(Stamp(2025, 1, 6), [](EFI_TIME &t) { t.TimeZone = 60; }), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"daylight", With(Stamp(2025, 1, 6), [](EFI_TIME &t) { t.Daylight = 1; }), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"pad bytes", With(Stamp(2025, 1, 6), [](EFI_TIME &t) { t.Pad2 = 1; }), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"month 13", Stamp(2025, 13, 6), kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"an all-zero stamp", EFI_TIME{}, kAuthAttributes, EFI_SECURITY_VIOLATION, jan5},
      {"an append with an older stamp", Stamp(2025, 1, 2), kAppendAttributes, EFI_SUCCESS, jan5},
      {"an append with a later stamp", Stamp(2025, 1, 9), kAppendAttributes, EFI_SUCCESS, Seconds(2025, 1, 9, 10)},
      {"an append with month 13", Stamp(2025, 13, 9), kAppendAttributes, EFI_SUCCESS, jan5},
      {"an append with nanoseconds", With(Stamp(2025, 1, 9), [](EFI_TIME &t) { t.Nanosecond = 5; }), kAppendAttributes, EFI_SUCCESS, Seconds(2025, 1, 9, 10)},
  };
  for (const TimeCase &c : cases) {
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // A new board in Setup mode with db at 5 January, so signatures play no part and each row is
    // compared with the same stored stamp.
    ASSERT_EQ(rig.Set("db", kDb, kAuthAttributes, Unsigned(Stamp(2025, 1, 5), Vector("esl/db.esl"))), EFI_SUCCESS);
    // db2's certificate is not in db, so the append rows have something to add.
    EXPECT_EQ(rig.Set("db", kDb, c.attributes, Unsigned(c.stamp, Vector("esl/db2.esl"))), c.expected) << c.what;
    EXPECT_EQ(rig.Fields("db", kDb)->count, c.storedAfter) << c.what;
  }
}

TEST(TimeRules, ANewVariableTakesAnAllZeroStampOnce) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Set("db", kDb, kAuthAttributes, Unsigned(EFI_TIME{}, Vector("esl/db.esl"))), EFI_SUCCESS);
  // The conversion itself refuses month 0, yet creating a variable stores 0 for the all-zero
  // stamp. The next zero stamp is then not later than the stored one.
  EXPECT_EQ(rig.Fields("db", kDb)->count, 0u);
  EXPECT_EQ(rig.Set("db", kDb, kAuthAttributes, Unsigned(EFI_TIME{}, Vector("esl/db2.esl"))), EFI_SECURITY_VIOLATION);
}

// Descriptors that are not what they claim, on a private variable (no parameter rules of its own).
TEST(Descriptors, MalformedDescriptorsAreRefused) {
  const Bytes good = Vector("auth/private_new.auth");
  // Changes bytes in a copy of the good file. The stamp fills bytes 0 to 15, dwLength starts at
  // 16, wCertificateType at 16 + 4 + 2 = 22 and CertType at 24. Numbers are given low byte first,
  // so F0 0E is 0x0EF0.
  auto patched = [&](UINTN offset, std::initializer_list<UINT8> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
    return b;
  };
  // Two rows sit right at a limit: 39 bytes against the 40 of an empty descriptor, and dwLength 23
  // against 24. 0x37 is 0x27 with the count-based bit 0x10 added.
  struct Case {
    const char *what;
    Bytes data;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"both authenticated-write bits on a new variable", good, 0x37, EFI_UNSUPPORTED},
      {"fewer than 40 bytes", Bytes(good.begin(), good.begin() + 39), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"dwLength below 24", patched(16, {23, 0, 0, 0}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"dwLength past the data", patched(16, {0xFF, 0xFF, 0, 0}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"a PKCS#1 certificate type", patched(22, {0xF0, 0x0E}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"another CertType", patched(24, {0x00}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"a broken signature", patched(200, {0x00, 0x00, 0x00}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"a changed payload", patched(good.size() - 1, {'!'}), kAuthAttributes, EFI_SECURITY_VIOLATION},
      {"a descriptor with no signature", Unsigned(Stamp(2025, 1, 1), nvramtest::Text("x")), kAuthAttributes, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, c.attributes, c.data), c.expected) << c.what;
    EXPECT_FALSE(rig.Get("QelTestPrivate", kPrivateGuid)) << c.what;
  }
}

TEST(Descriptors, AnAuthenticatedVariableOnlyChangesThroughAuthenticatedWrites) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.SetAuth("QelTestPrivate", "private_new"), EFI_SUCCESS);
  // 0x07 has no authenticated-write bit, so this value comes without a descriptor and would
  // replace the protected one unsigned.
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, 0x07, nvramtest::Text("plain")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, 0, Bytes{}), EFI_SECURITY_VIOLATION) << "a plain delete";
  // The same file deletes the variable in AreOwnedByTheirFirstSigner, where it comes with the
  // time-based bit.
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, 0, Vector("auth/private_delete.auth")), EFI_INVALID_PARAMETER)
      << "a delete without the time-based attribute";
  EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), nvramtest::Text("first value of the private variable"));
}

// The SHA-256 of the modulus of a DER certificate's key, as the signer identity is kept.
Bytes ModulusDigest(const std::string &cert);

Bytes OwnerOf(AuthRig &rig) {
  const auto fields = rig.Fields("QelTestPrivate", kPrivateGuid);
  return fields ? Bytes(fields->digest, fields->digest + 32) : Bytes{};
}

TEST(PrivateVariables, AreOwnedByTheirFirstSigner) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // On the first write nothing is stored to compare the signer with, so a valid signature is
  // enough, and the digest of the signer's key is kept as the owner.
  ASSERT_EQ(rig.SetAuth("QelTestPrivate", "private_new"), EFI_SUCCESS);
  EXPECT_EQ(OwnerOf(rig), ModulusDigest("owner"));
  EXPECT_EQ(rig.Fields("QelTestPrivate", kPrivateGuid)->count, kT1);
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_other"), EFI_SECURITY_VIOLATION) << "another signer";
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_update"), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), nvramtest::Text("second value of the private variable"));
  EXPECT_EQ(OwnerOf(rig), ModulusDigest("owner")) << "the owner carries over";
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_delete"), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("QelTestPrivate", kPrivateGuid));
  // Gone, the name is free again: whoever signs next owns it.
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_other"), EFI_SUCCESS);
  EXPECT_EQ(OwnerOf(rig), ModulusDigest("other"));
}

TEST(PrivateVariables, AreVerifiedInSetupModeToo) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.State().mode, kModeSetup);
  // Setup mode frees the key databases, not private variables: the same kind of unsigned
  // descriptor is enough for dbx in NothingIsVerifiedBeforePkExists.
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, Unsigned(Stamp(2025, 1, 1), nvramtest::Text("x"))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.SetAuth("QelTestPrivate", "private_append", kAppendAttributes), EFI_SUCCESS)
      << "an append to a name nobody owns yet creates it";
  EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), nvramtest::Text("second value of the private variable"));
}

Bytes ModulusDigest(const std::string &cert) {
  const Bytes der = Vector("certs/" + cert + ".der");
  // The modulus INTEGER of an RSA-2048 key: 02 82 01 01 00 and 256 bytes, found in the DER.
  const UINT8 marker[] = {0x02, 0x82, 0x01, 0x01, 0x00};
  auto at = std::search(der.begin(), der.end(), std::begin(marker), std::end(marker));
  // Without the marker the result is empty and cannot equal the 32 bytes of a stored owner, so the
  // comparison fails instead of passing by chance.
  if (at == der.end()) return {};
  // The INTEGER's length, 0x0101 = 257, counts the zero byte in front that keeps the number
  // positive. The marker takes in that byte, so the hash covers the 256 bytes of the modulus
  // itself.
  const UINT8 *modulus = &*(at + sizeof(marker));
  Bytes digest(32);
  crypto::Sha256Context context;
  crypto::Sha256Init(context);
  crypto::Sha256Update(context, modulus, 256);
  crypto::Sha256Final(context, digest.data());
  return digest;
}

// ---- Forged and borrowed signers ---------------------------------------------------------------

namespace forged {

using namespace crypto::test;

// A year past the T1 of the enrolled keys, so a forged write is not refused as stale and the
// signer decides.
const EFI_TIME kLater = Stamp(2026, 1, 1);

// Widens character by character, which is right for ASCII names. The digest is taken over the name
// in UTF-16.
std::u16string Utf16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A write of `payload` to the variable signed by whoever `pkcs7For` makes of its digest.
template <typename MakePkcs7>
Bytes SignedWrite(const std::string &variable, const Bytes &payload, const EFI_TIME &stamp, MakePkcs7 pkcs7For) {
  // The digest covers the name, vendor, attributes, stamp and payload, and pkcs7For turns it into
  // the signature. The same stamp has to go into the descriptor, and the caller has to write with
  // kAuthAttributes, or the signature no longer matches what is written.
  const authtest::Target t = authtest::TargetOf(variable);
  const Bytes digest = TimeBasedDigest(Utf16(t.name), t.guid, kAuthAttributes, stamp, payload);
  return TimeBasedWrite(stamp, pkcs7For(digest), payload);
}

// The exponent-1 forgery by `certificate`: its "signature" is the PKCS#1 v1.5 block itself.
Bytes ForgedWrite(const std::string &variable, const Bytes &certificate, const Bytes &payload) {
  // RSA verification raises the signature to the public exponent, and with exponent 1 that gives
  // back the signature itself. A block built from the digest therefore checks out under such a key
  // without any private key.
  return SignedWrite(variable, payload, kLater, [&](const Bytes &digest) { return ForgedDetachedSignature(certificate, digest); });
}

// A real signature by a key of the tests' own, under a certificate of that key.
Bytes RealWrite(const std::string &variable, const TestRsaKey &key, const Bytes &payload, const EFI_TIME &stamp = kLater) {
  const Bytes name = Sequence({Tlv(0x31, Sequence({OidOf("550403"), Tlv(0x0C, Text("Test key signer"))}))});
  const Bytes certificate = CertificateFor(RsaPublicKeyDer(key.modulus, key.exponent), name, name);
  return SignedWrite(variable, payload, stamp, [&](const Bytes &digest) {
    return DetachedSignedData(certificate, RawSign(key, Pkcs1Block(key.modulus.size(), digest)));
  });
}

Bytes ModulusOfCertificate(const std::string &cert) { return ModulusOfKey(PartsOf(Vector("certs/" + cert + ".der")).publicKey); }

// An EFI_CERT_RSA2048 list of one modulus.
Bytes Rsa2048List(const Bytes &modulus) {
  // Room for the 28-byte list header and a 16-byte owner that stays zero. For a 256-byte modulus
  // the sizes are 28 + 16 + 256 = 300 for the list, 0 for the header and 16 + 256 = 272 for the
  // entry.
  Bytes list(28 + 16, 0);
  const EFI_GUID type = kEfiCertRsa2048Guid;
  std::memcpy(list.data(), &type, sizeof(type));
  const UINT32 sizes[3] = {UINT32(28 + 16 + modulus.size()), 0, UINT32(16 + modulus.size())};
  std::memcpy(list.data() + 16, sizes, sizeof(sizes));
  list.insert(list.end(), modulus.begin(), modulus.end());
  return list;
}

struct ForgeryCase {
  const char *what;
  const char *variable;
  std::function<Bytes()> signer;  // the forged certificate
};

}  // namespace forged

// Wherever a signer is matched, a certificate holding the rightful key's modulus with exponent 1,
// whose "signature" is the PKCS#1 v1.5 block itself, signs nothing: PK held as an RSA-2048 key
// (PK, KEK, and the PK fall-back of db, dbr and OsRecovery), and the X.509 entries of PK, KEK and
// dbr. Before, the RSA-2048 PK took the forgery for a KEK write: KEK replaced from the OS side.
TEST(ForgedSigners, AnExponentOfOneSignsNothingAgainstAnRsa2048PlatformKey) {
  using forged::ForgedWrite;
  const Bytes pkModulus = forged::ModulusOfCertificate("pk");
  const Bytes forgedPk = crypto::test::ExponentOneCertificate(pkModulus);
  // A well-formed list, so the payload gives no reason of its own to refuse the write.
  const Bytes payload = Vector("esl/db2.esl");
  // PK alone is enrolled. The other four variables are absent before the write, and equal
  // optionals afterwards mean that it created nothing.
  for (const char *variable : {"KEK", "PK", "db", "dbr", "OsRecovery0001"}) {
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    ASSERT_EQ(rig.SetAuth("PK", "PK_rsa2048"), EFI_SUCCESS);
    ASSERT_EQ(rig.State().mode, kModeUser);
    const authtest::Target t = authtest::TargetOf(variable);
    const auto before = rig.Get(t.name, t.guid);
    EXPECT_EQ(rig.Set(t.name, t.guid, kAuthAttributes, ForgedWrite(variable, forgedPk, payload)), EFI_SECURITY_VIOLATION)
        << variable;
    EXPECT_EQ(rig.Get(t.name, t.guid), before) << variable;
    EXPECT_EQ(rig.State().mode, kModeUser);
  }
}

TEST(ForgedSigners, AnExponentOfOneSignsNothingAgainstCertificates) {
  using crypto::test::WithExponent;
  const Bytes payload = Vector("esl/db2.esl");
  // There are two shapes of forgery: a stored certificate with its exponent changed, and a fresh
  // certificate around the same modulus. A comparison of the modulus alone would let both through.
  const forged::ForgeryCase cases[] = {
      {"PK's certificate for KEK", "KEK", [] { return WithExponent(Vector("certs/pk.der"), {0x01}); }},
      {"PK's certificate for PK", "PK", [] { return WithExponent(Vector("certs/pk.der"), {0x01}); }},
      {"KEK's certificate for db", "db", [] { return WithExponent(Vector("certs/kek.der"), {0x01}); }},
      {"KEK's certificate for dbx", "dbx", [] { return WithExponent(Vector("certs/kek.der"), {0x01}); }},
      {"KEK's modulus under a name of its own for db", "db",
       [] { return crypto::test::ExponentOneCertificate(forged::ModulusOfCertificate("kek")); }},
      {"dbr's certificate for OsRecovery0001", "OsRecovery0001", [] { return WithExponent(Vector("certs/dbr.der"), {0x01}); }},
  };
  for (const auto &c : cases) {
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // PK comes last, so the other three go in during Setup mode. dbx is not enrolled, so in its
    // row the variable must still be absent afterwards.
    for (const char *v : {"db", "dbr", "KEK", "PK"}) ASSERT_EQ(rig.SetAuth(v, v), EFI_SUCCESS) << v;
    const authtest::Target t = authtest::TargetOf(c.variable);
    const auto before = rig.Get(t.name, t.guid);
    EXPECT_EQ(rig.Set(t.name, t.guid, kAuthAttributes, forged::ForgedWrite(c.variable, c.signer(), payload)),
              EFI_SECURITY_VIOLATION)
        << c.what;
    EXPECT_EQ(rig.Get(t.name, t.guid), before) << c.what;
  }
}

// A private variable's owner is known to anyone who saw a write of it; its modulus with exponent 1
// rewrote it before.
TEST(ForgedSigners, AnExponentOfOneDoesNotTakeOverAPrivateVariable) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.SetAuth("QelTestPrivate", "private_new"), EFI_SUCCESS);
  const Bytes stolen = nvramtest::Text("the forger's value");
  // The stored owner is a digest of the modulus, and both certificates carry that modulus, so the
  // exponent is what must give them away.
  for (const Bytes &certificate : {crypto::test::ExponentOneCertificate(forged::ModulusOfCertificate("owner")),
                                   crypto::test::WithExponent(Vector("certs/owner.der"), {0x01})}) {
    EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, forged::ForgedWrite("QelTestPrivate", certificate, stolen)),
              EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), nvramtest::Text("first value of the private variable"));
}

// Two real keys with one modulus (exponents 65537 and 3): an RSA-2048 PK entry names the first
// only, and a private variable belongs to the whole key of its first signer. Variables stored
// with the modulus digest keep their owner.
TEST(ForgedSigners, TheSameModulusUnderAnotherExponentIsAnotherKey) {
  const crypto::test::TestKeyPair &keys = crypto::test::SharedTestKeys();
  const Bytes payload = Vector("esl/db2.esl");
  {
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // Written in Setup mode, where an unsigned descriptor will do, so PK can hold the modulus of a
    // key made for the tests.
    ASSERT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, Unsigned(Stamp(2025, 1, 1), forged::Rsa2048List(keys.standard.modulus))),
              EFI_SUCCESS);
    ASSERT_EQ(rig.State().mode, kModeUser);
    // This signature is genuine and holds under its own certificate. The list entry has room for a
    // modulus but not for an exponent, so the check has to supply the exponent it stands for.
    EXPECT_EQ(rig.Set("KEK", kGlobal, kAuthAttributes, forged::RealWrite("KEK", keys.three, payload)), EFI_SECURITY_VIOLATION)
        << "exponent 3 over PK's modulus";
    EXPECT_FALSE(rig.Get("KEK", kGlobal));
    EXPECT_EQ(rig.Set("KEK", kGlobal, kAuthAttributes, forged::RealWrite("KEK", keys.standard, payload, Stamp(2026, 2, 1))),
              EFI_SUCCESS)
        << "PK's own key";
    EXPECT_EQ(rig.Get("KEK", kGlobal), payload);
  }
  const Bytes first = nvramtest::Text("first"), second = nvramtest::Text("second");
  for (const auto *owner : {&keys.standard, &keys.three}) {
    const auto *other = owner == &keys.standard ? &keys.three : &keys.standard;
    AuthRig rig;
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // RealWrite's default stamp is 1 January 2026. The writes after it use February and March, so
    // neither is stale and the key alone decides.
    ASSERT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, forged::RealWrite("QelTestPrivate", *owner, first)),
              EFI_SUCCESS);
    // The stored form: the modulus digest for exponent 65537, the whole key's for any other.
    const Bytes identity = owner == &keys.standard
                               ? owner->modulus
                               : crypto::test::RsaPublicKeyDer(owner->modulus, owner->exponent);
    EXPECT_EQ(OwnerOf(rig), crypto::test::Sha256(identity));
    EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes,
                      forged::RealWrite("QelTestPrivate", *other, second, Stamp(2026, 2, 1))),
              EFI_SECURITY_VIOLATION);
    EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), first);
    EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes,
                      forged::RealWrite("QelTestPrivate", *owner, second, Stamp(2026, 3, 1))),
              EFI_SUCCESS)
        << "its owner still writes it";
    EXPECT_EQ(rig.Get("QelTestPrivate", kPrivateGuid), second);
  }
}

// ---- Count-based variables ---------------------------------------------------------------------

class CountBased : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    // A count-based variable an earlier firmware created: count 4, owned by the key of the
    // cb_count* vectors.
    const Bytes v5 = Vector("count/cb_count5.bin");
    NvarAuthFields fields;
    fields.kind = kNvarExtCountBased;
    fields.count = 4;
    crypto::Sha256Context c;
    crypto::Sha256Init(c);
    // The key starts after the 8-byte count, the 24-byte certificate header with its CertType and
    // the 16-byte hash type: 8 + 24 + 16 = 48. With 256 bytes of key and 256 of signature the
    // fixed part is 560 bytes long.
    crypto::Sha256Update(c, v5.data() + 48, 256);
    crypto::Sha256Final(c, fields.digest);
    // Planted without going through a normal write, which refuses to create a count-based variable
    // (NoNewCountBasedVariableIsCreated).
    ASSERT_EQ(rig.Seed("QelCounter", kPrivateGuid, authtest::kCountAttributes, nvramtest::Text("old"), &fields),
              EFI_SUCCESS);
  }
  EFI_STATUS Write(const char *file, UINT32 attributes = authtest::kCountAttributes) {
    return rig.Set("QelCounter", kPrivateGuid, attributes, Vector(std::string("count/") + file + ".bin"));
  }
  AuthRig rig;
};

TEST_F(CountBased, AnUpdateWithAHigherCountAndTheOwnersSignatureIsWritten) {
  // The seeded count is 4, so 5 and then 6 are each higher than what is stored. The count in the
  // write takes the place of the stored one.
  ASSERT_EQ(Write("cb_count5"), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("QelCounter", kPrivateGuid), nvramtest::Text("count-based value five"));
  EXPECT_EQ(rig.Fields("QelCounter", kPrivateGuid)->count, 5u);
  EXPECT_EQ(Write("cb_count6"), EFI_SUCCESS);
  EXPECT_EQ(rig.Fields("QelCounter", kPrivateGuid)->count, 6u);
}

TEST_F(CountBased, StaleCountsOtherKeysAndBadSignaturesAreRefused) {
  // Moves the stored count to 5 first, so that the file with 5 is a repeat and the one with 4 is
  // below it.
  ASSERT_EQ(Write("cb_count5"), EFI_SUCCESS);
  const struct {
    const char *file;
    const char *why;
  } refused[] = {{"cb_count5", "the same count again"},
                 {"cb_count4", "a lower count"},
                 {"cb_other_key", "another key, though signed and counted right"},
                 {"cb_tampered", "data changed after signing"}};
  for (const auto &r : refused) EXPECT_EQ(Write(r.file), EFI_SECURITY_VIOLATION) << r.why;
  EXPECT_EQ(rig.Get("QelCounter", kPrivateGuid), nvramtest::Text("count-based value five"));
  Bytes shortData = Vector("count/cb_count6.bin");
  // One byte less than the 560 of the fixed part, so the signature is cut short.
  shortData.resize(559);
  EXPECT_EQ(rig.Set("QelCounter", kPrivateGuid, authtest::kCountAttributes, shortData), EFI_SECURITY_VIOLATION);
}

TEST_F(CountBased, AnAppendKeepsTheHigherCount) {
  ASSERT_EQ(Write("cb_count6"), EFI_SUCCESS);
  // 0x40 is the append bit. Count 4 is below the stored 6, which would refuse a replacement, yet
  // the append is taken. Its data is joined byte for byte behind the old value and not merged as
  // lists.
  ASSERT_EQ(Write("cb_count4", authtest::kCountAttributes | 0x40), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("QelCounter", kPrivateGuid), nvramtest::Text("count-based value sixcount-based value four"));
  EXPECT_EQ(rig.Fields("QelCounter", kPrivateGuid)->count, 6u);
}

TEST_F(CountBased, NoNewCountBasedVariableIsCreated) {
  EXPECT_EQ(rig.Set("QelNewCounter", kPrivateGuid, authtest::kCountAttributes, Vector("count/cb_count5.bin")),
            EFI_UNSUPPORTED);
  EXPECT_FALSE(rig.Get("QelNewCounter", kPrivateGuid));
}

TEST_F(CountBased, KeyDatabasesAreNeverCountBased) {
  NvarAuthFields fields;
  fields.kind = kNvarExtCountBased;
  // Planted directly, so that the variable exists already and the refusal cannot be the one for
  // new count-based variables.
  ASSERT_EQ(rig.Seed("OsRecovery0002", kRecoveryGuid, authtest::kCountAttributes, nvramtest::Text("x"), &fields),
            EFI_SUCCESS);
  EXPECT_EQ(rig.Set("OsRecovery0002", kRecoveryGuid, authtest::kCountAttributes, Vector("count/cb_count5.bin")),
            EFI_INVALID_PARAMETER);
}

TEST_F(CountBased, BothAuthenticatedWriteBitsAreInvalid) {
  // 0x37 sets both bits, 0x10 and 0x20. On this existing variable the answer is an invalid
  // parameter, while MalformedDescriptorsAreRefused gets unsupported for a new one.
  EXPECT_EQ(Write("cb_count5", 0x37), EFI_INVALID_PARAMETER);
}

TEST_F(CountBased, ATimeBasedWriteCannotTakeOverACountBasedVariable) {
  EXPECT_EQ(rig.Set("QelCounter", kPrivateGuid, kAuthAttributes, Vector("auth/private_new.auth")),
            EFI_SECURITY_VIOLATION);
}

TEST(KeyClassOf, NamesAndVendors) {
  // Name and vendor decide together: PK and KEK need the global vendor, while under the database
  // vendor even an unknown name is a security database. OsRecovery with four upper-case hex digits
  // is recognised under both vendors tried here, OsRecoveryOrder under the global one alone; the
  // remaining rows are private.
  const struct {
    const CHAR16 *name;
    EFI_GUID guid;
    KeyClass expected;
  } cases[] = {
      {u"PK", kGlobal, KeyClass::Pk},
      {u"KEK", kGlobal, KeyClass::Kek},
      {u"PK", kPrivateGuid, KeyClass::Private},
      {u"db", kDb, KeyClass::SecurityDatabase},
      {u"anything", kDb, KeyClass::SecurityDatabase},
      {u"OsRecoveryOrder", kGlobal, KeyClass::OsRecovery},
      {u"OsRecoveryOrder", kPrivateGuid, KeyClass::Private},
      {u"OsRecovery0000", kPrivateGuid, KeyClass::OsRecovery},
      {u"OsRecoveryFFFF", kGlobal, KeyClass::OsRecovery},
      {u"OsRecoveryffff", kPrivateGuid, KeyClass::Private},  // upper-case digits only
      {u"OsRecovery123", kPrivateGuid, KeyClass::Private},
      {u"OsRecovery12345", kPrivateGuid, KeyClass::Private},
      {u"OsRecovery", kPrivateGuid, KeyClass::Private},
      {u"", kPrivateGuid, KeyClass::Private},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KeyClassOf(c.name, c.guid), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
}

}  // namespace
