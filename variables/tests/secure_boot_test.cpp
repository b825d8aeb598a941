// The Secure Boot modes: the start-up of both drivers, the mode table and its transitions, PK
// moving the platform between modes, physical presence and the SystemAccess rules that keep it
// to the firmware, the pre-hooks of the protected variables and the phase.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/crypto_heap.h"
#include "host/platform.h"
#include "uefi/event_groups.h"
#include "variables/auth_time.h"
#include "variables/tests/auth_fixture.h"

namespace {

using namespace variables;
using authtest::AuthRig;
using authtest::Bytes;
using authtest::kAuthAttributes;
using authtest::kPrivateGuid;
using authtest::Vector;

const EFI_GUID kGlobal = kEfiGlobalVariableGuid;
const EFI_GUID kDb = kEfiImageSecurityDatabaseGuid;

// Fields not set here stay zero and the hour is fixed at 10, so two stamps from this helper differ
// by date alone and a later date is a later time.
EFI_TIME Stamp(UINT16 y, UINT8 mo, UINT8 d) {
  EFI_TIME t{};
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = 10;
  return t;
}

// Builds what SetVariable takes for a time-based authenticated write, but with no signature in it:
// the header, then the payload directly behind it. With the default empty payload the result asks
// for a delete, which is how the tests below request one.
Bytes Unsigned(const EFI_TIME &stamp, const Bytes &payload = {}) {
  EFI_VARIABLE_AUTHENTICATION_2 h{};
  h.TimeStamp = stamp;
  // The length covers the certificate header alone: 4 bytes of length, 2 of revision, 2 of type
  // and the 16-byte GUID make 24. No PKCS#7 data is announced, so the bytes after the header count
  // as payload.
  h.AuthInfo.Hdr.dwLength = 24;
  h.AuthInfo.Hdr.wRevision = 0x0200;
  h.AuthInfo.Hdr.wCertificateType = 0x0EF1;
  h.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  Bytes out(sizeof(h));
  std::memcpy(out.data(), &h, sizeof(h));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// PK as an earlier boot left it: enrolled at T1.
void SeedPk(AuthRig &rig) {
  // The fields go into the store with the record, so the seeded PK carries a time-based count as
  // well as its attributes, like a variable that came in through an authenticated write.
  NvarAuthFields fields;
  fields.kind = kNvarExtTimeBased;
  fields.count = 1735725600;
  ASSERT_EQ(rig.Seed("PK", kGlobal, kAuthAttributes, Vector("esl/pk.esl"), &fields), EFI_SUCCESS);
}

// Stores the byte as given without checking its range, so a test can also plant a value that is
// none of the four modes, such as 7 or 9.
void SeedMode(AuthRig &rig, UINT8 mode) {
  ASSERT_EQ(rig.Seed("DeploymentModeNv", kDeploymentModeNvGuid, 0x07, Bytes{mode}), EFI_SUCCESS);
}

// A board started in `mode`, PK present where the mode has one.
void BootIn(AuthRig &rig, UINT8 mode) {
  // The store has to exist before anything is seeded, and the seeds have to be there before Boot,
  // because the start-up takes the mode from them.
  rig.LoadOnly();
  // User and Deployed without PK would fall back to Setup at the start, and Audit would delete a
  // PK, so PK is seeded for just these two modes.
  if (mode == kModeUser || mode == kModeDeployed) SeedPk(rig);
  // Setup needs no seed: an empty store without PK starts in Setup mode, as the first row of
  // kStarts shows.
  if (mode != kModeSetup) SeedMode(rig, mode);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // A failed ASSERT in a helper returns from that helper and not from the test, so this check also
  // reports a seed above that did not lead to the wanted mode.
  ASSERT_EQ(rig.State().mode, mode);
}

// The members are filled by position in braces and through P(), so their order (audit, deployed,
// setup) must not change without changing the tables.
struct Published {
  UINT8 audit, deployed, setup;
};

// A variable that is missing reads as 0xEE. The tables expect 0 or 1, so an unpublished variable
// fails the comparison instead of passing for a 0.
Published PublishedOf(AuthRig &rig) {
  return {rig.Byte("AuditMode", kGlobal).value_or(0xEE), rig.Byte("DeployedMode", kGlobal).value_or(0xEE),
          rig.Byte("SetupMode", kGlobal).value_or(0xEE)};
}

// EXPECT rather than ASSERT, so one run reports each of the three variables that differs, with the
// caller's label in front.
void ExpectPublished(AuthRig &rig, Published expected, const std::string &where) {
  const Published p = PublishedOf(rig);
  EXPECT_EQ(p.audit, expected.audit) << where << ": AuditMode";
  EXPECT_EQ(p.deployed, expected.deployed) << where << ": DeployedMode";
  EXPECT_EQ(p.setup, expected.setup) << where << ": SetupMode";
}

// ---- Start-up -----------------------------------------------------------------------------------

struct StartCase {
  const char *what;
  int storedMode;  // -1: none
  bool pk;
  // Used three ways: compared with the state, compared with the stored DeploymentModeNv, and as
  // the index of the kModeTable row that gives the published values.
  UINT8 expectedMode;
  bool pkAfter;
};

// The stored mode and PK have to agree after a start. Where they do not, PK decides between User
// and Setup: User without PK becomes Setup, Setup with PK becomes User. Audit is the exception,
// since there the stored mode wins and PK is removed.
const StartCase kStarts[] = {
    {"a new board", -1, false, kModeSetup, false},
    {"PK without a stored mode", -1, true, kModeUser, true},
    {"User without PK", kModeUser, false, kModeSetup, false},
    {"Deployed without PK", kModeDeployed, false, kModeSetup, false},
    {"Setup with PK", kModeSetup, true, kModeUser, true},
    {"Audit without PK", kModeAudit, false, kModeAudit, false},
    {"Audit with PK", kModeAudit, true, kModeAudit, false},  // PK is removed at the start
    {"Deployed with PK", kModeDeployed, true, kModeDeployed, true},
    {"a stored mode outside the four", 7, true, kModeUser, true},
};

// Seeds a store for each row, starts once and checks the state, the stored mode, PK and the
// published variables against one another.
TEST(SecureBootStart, ModeFromTheStoreAndPk) {
  for (const StartCase &c : kStarts) {
    AuthRig rig;
    rig.LoadOnly();
    if (c.pk) SeedPk(rig);
    if (c.storedMode >= 0) SeedMode(rig, UINT8(c.storedMode));
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(rig.State().mode, c.expectedMode) << c.what;
    EXPECT_EQ(rig.State().pendingMode, kNoPendingMode) << c.what;
    // The start writes the corrected mode back. With User stored and no PK, the seeded User byte
    // has become Setup by the time it is read here.
    EXPECT_EQ(rig.Byte("DeploymentModeNv", kDeploymentModeNvGuid), c.expectedMode) << c.what;
    EXPECT_EQ(rig.Get("PK", kGlobal).has_value(), c.pkAfter) << c.what;
    const ModeRow &row = kModeTable[c.expectedMode];
    ExpectPublished(rig, {row.auditMode, row.deployedMode, row.setupMode}, c.what);
    UINT32 attributes = 0;
    rig.Get("SetupMode", kGlobal, &attributes);
    // 0x06 is boot-service plus runtime access without the non-volatile bit, so SetupMode does not
    // outlive a reset and has to be published again by each start.
    EXPECT_EQ(attributes, 0x06u) << c.what;
  }
}

// SecureBoot is 1 when PK is present and the first byte of SecureBootSetup is 1. The cases take
// away one condition at a time: PK with the choice off gives 0, and the choice on without PK gives
// 0.
TEST(SecureBootStart, SecureBootNeedsPkAndTheSetupChoice) {
  const struct {
    bool pk;
    UINT8 enabled;
    UINT8 expected;
  } cases[] = {{true, 1, 1}, {true, 0, 0}, {false, 1, 0}};
  for (const auto &c : cases) {
    AuthRig rig;
    // The first byte is the choice under test; the other six are the same in each case, so a
    // different result comes from PK or from that byte.
    rig.secureBootSetup = Bytes{c.enabled, 1, 0, 1, 4, 4, 4};
    rig.LoadOnly();
    if (c.pk) SeedPk(rig);
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    EXPECT_EQ(rig.Byte("SecureBoot", kGlobal), c.expected) << "pk " << c.pk << " enabled " << +c.enabled;
  }
  AuthRig rig;  // without SecureBootSetup the default leaves Secure Boot off
  rig.LoadOnly();
  SeedPk(rig);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("SecureBoot", kGlobal), 0);
  EXPECT_EQ(std::memcmp(rig.State().setup, kSecureBootSetupDefault, 7), 0);
}

// Checks the variables that a first start creates, then starts the same rig again to see which
// value of VendorKeysNv survives.
TEST(SecureBootStart, PublishesThePhaseSignatureSupportAndVendorKeys) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("AuthVarPreBootPhase", kSecureBootSetupGuid), 1);
  const auto support = rig.Get("SignatureSupport", kGlobal);
  ASSERT_TRUE(support);
  // 144 bytes are nine GUIDs of 16 bytes. The comparison below looks at offset 48, which is the
  // fourth of them.
  EXPECT_EQ(support->size(), 144u);
  EXPECT_TRUE(std::memcmp(support->data() + 3 * 16, &kEfiCertSha256Guid, 16) == 0);
  UINT32 attributes = 0;
  EXPECT_EQ(rig.Get("VendorKeysNv", kVendorKeysNvGuid, &attributes), Bytes{1}) << "created when missing";
  // 0x03 is non-volatile plus boot-service access, so this copy lasts across resets but is hidden
  // at runtime. VendorKeys is the published counterpart.
  EXPECT_EQ(attributes, 0x03u);
  EXPECT_EQ(rig.Byte("VendorKeys", kGlobal), 1);
  // Kept across starts, whatever it says.
  ASSERT_EQ(rig.Seed("VendorKeysNv", kVendorKeysNvGuid, 0x03, Bytes{0}), EFI_SUCCESS);
  // Booting the same rig again stands for a reset: the start finds the seeded 0, keeps it and
  // publishes it, where a missing variable was created as 1.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("VendorKeys", kGlobal), 0);
  EXPECT_EQ(rig.State().vendorKeys, 0);
}

// The start in Audit mode deletes PK without a signature. The test makes sure that the permission
// used for that delete has ended once the start is over, by trying an unsigned delete of somebody
// else's variable.
TEST(SecureBootStart, TheAuditStartDeleteDoesNotLeavePhysicalPresenceBehind) {
  AuthRig rig;
  rig.LoadOnly();
  SeedPk(rig);
  SeedMode(rig, kModeAudit);
  ASSERT_EQ(rig.Seed("QelTestPrivate", kPrivateGuid, kAuthAttributes, nvramtest::Text("owned"),
                     [] {
                       // Static storage keeps the fields alive after the lambda returns, since
                       // Seed is handed a pointer to them.
                       static NvarAuthFields f;
                       f.kind = kNvarExtTimeBased;
                       f.count = 1;
                       return &f;
                     }()),
            EFI_SUCCESS);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("PK", kGlobal)) << "PK goes at the start of Audit mode";
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
  // Without a payload this is a delete request, the one kind of unsigned write that administrator
  // access would let through for a private variable.
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, Unsigned(Stamp(2025, 5, 1))),
            EFI_SECURITY_VIOLATION)
      << "nobody may delete another's private variable unsigned afterwards";
}

// The SMM side starts from stored values alone. A missing or out-of-range mode becomes User and
// missing vendor keys become 1. It does not weigh the mode against PK: in the first case there is
// no PK and Deployed still stands, where the front end would have gone to Setup.
TEST(SecureBootStart, TheSmmInstanceReadsItsStateFromTheStore) {
  const struct {
    int storedMode;
    int vendorKeys;
    UINT8 mode, keys;
  } cases[] = {{kModeDeployed, 0, kModeDeployed, 0}, {-1, -1, kModeUser, 1}, {9, 1, kModeUser, 1}};
  for (const auto &c : cases) {
    AuthRig rig;
    rig.LoadOnly();
    if (c.storedMode >= 0) SeedMode(rig, UINT8(c.storedMode));
    if (c.vendorKeys >= 0) {
      ASSERT_EQ(rig.Seed("VendorKeysNv", kVendorKeysNvGuid, 0x03, Bytes{UINT8(c.vendorKeys)}), EFI_SUCCESS);
    }
    // The first two bytes are 1 and 0, while the default leaves Secure Boot off and allows
    // administrator access. Finding 1 and 0 in the state therefore shows that the stored variable
    // was read.
    ASSERT_EQ(rig.Seed("SecureBootSetup", kSecureBootSetupGuid, 0x03, Bytes{1, 0, 0, 1, 4, 4, 4}), EFI_SUCCESS);
    // A state of its own, separate from the rig's; it shares just the engine, and with it the
    // seeded store.
    SecureBootState smm;
    SecureBootSmmInit init{&rig.Engine(), nullptr, nullptr};
    ASSERT_EQ(SecureBootSmmModeInit(smm, init), EFI_SUCCESS);
    EXPECT_EQ(smm.mode, c.mode);
    EXPECT_EQ(smm.vendorKeys, c.keys);
    EXPECT_EQ(smm.phase, kPhaseStart);
    EXPECT_EQ(smm.setup[0], 1);
    EXPECT_EQ(smm.setup[1], 0);
    EXPECT_TRUE(smm.smm);
  }
}

// ---- The mode table -----------------------------------------------------------------------------

struct ModeWriteCase {
  UINT8 mode;
  bool audit;  // AuditMode, else DeployedMode
  // Whether the test grants SystemAccess before the write. In the table it changes the outcome in
  // one place: leaving Deployed mode by writing DeployedMode = 0.
  bool present;
  EFI_STATUS expected;
  // The mode in memory right after the write, before any further start.
  UINT8 modeAfter;
  // The mode kept in pendingMode, or kNoPendingMode. User to Deployed records Deployed here
  // although the mode has already changed, so a set value does not by itself mean that a reset is
  // due.
  UINT8 pendingAfter;
};

// Each variable written with the value it does not hold yet.
const ModeWriteCase kModeWrites[] = {
    {kModeUser, true, false, EFI_WARN_RESET_REQUIRED, kModeUser, kModeAudit},
    {kModeUser, true, true, EFI_WARN_RESET_REQUIRED, kModeUser, kModeAudit},
    {kModeUser, false, false, EFI_SUCCESS, kModeDeployed, kModeDeployed},
    {kModeUser, false, true, EFI_SUCCESS, kModeDeployed, kModeDeployed},
    {kModeSetup, true, false, EFI_SUCCESS, kModeAudit, kNoPendingMode},
    {kModeSetup, true, true, EFI_SUCCESS, kModeAudit, kNoPendingMode},
    {kModeSetup, false, false, EFI_WRITE_PROTECTED, kModeSetup, kNoPendingMode},
    {kModeSetup, false, true, EFI_WRITE_PROTECTED, kModeSetup, kNoPendingMode},
    {kModeAudit, true, false, EFI_WRITE_PROTECTED, kModeAudit, kNoPendingMode},
    {kModeAudit, true, true, EFI_WRITE_PROTECTED, kModeAudit, kNoPendingMode},
    {kModeAudit, false, false, EFI_WRITE_PROTECTED, kModeAudit, kNoPendingMode},
    {kModeAudit, false, true, EFI_WRITE_PROTECTED, kModeAudit, kNoPendingMode},
    {kModeDeployed, true, false, EFI_WRITE_PROTECTED, kModeDeployed, kNoPendingMode},
    {kModeDeployed, true, true, EFI_WRITE_PROTECTED, kModeDeployed, kNoPendingMode},
    {kModeDeployed, false, false, EFI_WRITE_PROTECTED, kModeDeployed, kNoPendingMode},
    {kModeDeployed, false, true, EFI_SUCCESS, kModeUser, kNoPendingMode},
};

// Runs each row twice on a fresh rig: before ExitBootServices, where the table applies, and after
// it, where the write must fail and leave the mode alone.
TEST(ModeTable, AuditModeAndDeployedModeWrites) {
  for (const ModeWriteCase &c : kModeWrites) {
    const std::string what = std::string(c.audit ? "AuditMode" : "DeployedMode") + " in mode " +
                             std::to_string(c.mode) + (c.present ? " with" : " without") + " physical presence";
    for (bool afterExit : {false, true}) {
      AuthRig rig;
      BootIn(rig, c.mode);
      if (c.present) {
        ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
      }
      if (afterExit) rig.ExitBootServices();
      const char *name = c.audit ? "AuditMode" : "DeployedMode";
      // Flipping the lowest bit gives the value the variable does not hold. In Deployed mode
      // DeployedMode is 1, so 0 is written and asks for User; in Setup mode it is 0, so 1 is
      // written and is refused.
      const UINT8 value = UINT8(rig.Byte(name, kGlobal).value() ^ 1);
      const EFI_STATUS status = rig.Set(name, kGlobal, 0x06, Bytes{value});
      if (afterExit) {
        // The parameter check already refuses boot-time attributes; the hook refuses any.
        EXPECT_TRUE(EFI_ERROR(status)) << what << " after ExitBootServices";
        const std::u16string wide(name, name + std::strlen(name));
        // Called directly because the refusal of Set above may come from the parameter check,
        // which would hide what the hook itself answers.
        EXPECT_EQ(ModeVariableWriteHook(rig.State(), wide.c_str(), &kGlobal, 0x07, 1, &value), EFI_WRITE_PROTECTED)
            << what << " after ExitBootServices";
        EXPECT_EQ(rig.State().mode, c.mode) << what << " after ExitBootServices";
        // The table describes writes during boot services, so its expectations are not applied to
        // this pass.
        continue;
      }
      EXPECT_EQ(status, c.expected) << what;
      EXPECT_EQ(rig.State().mode, c.modeAfter) << what;
      EXPECT_EQ(rig.State().pendingMode, c.pendingAfter) << what;
      // What the next start finds.
      const UINT8 stored = status == EFI_WRITE_PROTECTED ? c.mode : (c.pendingAfter != kNoPendingMode ? c.pendingAfter : c.modeAfter);
      // A refused write leaves the old mode stored, a pending mode is stored ahead of the reset,
      // and otherwise the store follows the state. For AuditMode = 1 in User mode, the state still
      // says User while the store already says Audit.
      EXPECT_EQ(rig.Byte("DeploymentModeNv", kDeploymentModeNvGuid), stored) << what;
    }
  }
}

TEST(ModeTable, ValuesAndSizesOfModeVariableWrites) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  // Writing the current value succeeds without starting a transition, which is why the mode is
  // still User at the end of these writes.
  EXPECT_EQ(rig.Set("AuditMode", kGlobal, 0x06, Bytes{0}), EFI_SUCCESS) << "the value it has already";
  EXPECT_EQ(rig.Set("AuditMode", kGlobal, 0x06, Bytes{2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rig.Set("AuditMode", kGlobal, 0x06, Bytes{1, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rig.Set("DeployedMode", kGlobal, 0, Bytes{}), EFI_INVALID_PARAMETER) << "no delete";
  EXPECT_EQ(rig.State().mode, kModeUser);
  AuthRig bare;
  bare.LoadOnly();  // no start-up: the variables were never published
  // Set by hand, since no start-up has chosen a mode. User would take this write, so the status
  // below comes from the variable not being there.
  bare.State().mode = kModeUser;
  EXPECT_EQ(bare.Set("AuditMode", kGlobal, 0x06, Bytes{1}), EFI_NOT_FOUND);
}

// Unlike ModeWriteCase, these rows call SecureBootModeTransition itself, so they also reach pairs
// that no write of AuditMode or DeployedMode asks for.
struct TransitionCase {
  UINT8 from, to;
  EFI_STATUS expected;
  UINT8 modeAfter, pendingAfter;
  Published published;  // after the transition
};

constexpr Published P(UINT8 a, UINT8 d, UINT8 s) { return {a, d, s}; }

// Three pairs wait for a reset: User to Setup, User to Audit and Deployed to Setup. The published
// values do not follow the mode in each pair: Setup to Deployed, Audit to User, Audit to Setup and
// Deployed to Audit change the mode but leave the three variables as they were. The next start
// publishes them afresh from the mode table.
const TransitionCase kTransitions[] = {
    {kModeUser, kModeUser, EFI_SUCCESS, kModeUser, kNoPendingMode, P(0, 0, 0)},
    {kModeUser, kModeSetup, EFI_WARN_RESET_REQUIRED, kModeUser, kModeSetup, P(0, 0, 0)},
    {kModeUser, kModeAudit, EFI_WARN_RESET_REQUIRED, kModeUser, kModeAudit, P(0, 0, 0)},
    {kModeUser, kModeDeployed, EFI_SUCCESS, kModeDeployed, kModeDeployed, P(0, 1, 0)},
    {kModeSetup, kModeUser, EFI_SUCCESS, kModeUser, kNoPendingMode, P(0, 0, 0)},
    {kModeSetup, kModeSetup, EFI_SUCCESS, kModeSetup, kNoPendingMode, P(0, 0, 1)},
    {kModeSetup, kModeAudit, EFI_SUCCESS, kModeAudit, kNoPendingMode, P(1, 0, 1)},
    {kModeSetup, kModeDeployed, EFI_SUCCESS, kModeDeployed, kNoPendingMode, P(0, 0, 1)},
    {kModeAudit, kModeUser, EFI_SUCCESS, kModeUser, kNoPendingMode, P(1, 0, 1)},
    {kModeAudit, kModeSetup, EFI_SUCCESS, kModeSetup, kNoPendingMode, P(1, 0, 1)},
    {kModeAudit, kModeAudit, EFI_SUCCESS, kModeAudit, kNoPendingMode, P(1, 0, 1)},
    {kModeAudit, kModeDeployed, EFI_SUCCESS, kModeDeployed, kNoPendingMode, P(0, 1, 0)},
    {kModeDeployed, kModeUser, EFI_SUCCESS, kModeUser, kNoPendingMode, P(0, 0, 0)},
    {kModeDeployed, kModeSetup, EFI_WARN_RESET_REQUIRED, kModeDeployed, kModeSetup, P(0, 1, 0)},
    {kModeDeployed, kModeAudit, EFI_SUCCESS, kModeAudit, kNoPendingMode, P(0, 1, 0)},
    {kModeDeployed, kModeDeployed, EFI_SUCCESS, kModeDeployed, kNoPendingMode, P(0, 1, 0)},
};

// Covers the sixteen combinations of the four modes, each on a new rig, so that no pending mode
// from one row reaches the next.
TEST(ModeTransitions, EveryPair) {
  for (const TransitionCase &c : kTransitions) {
    const std::string what = std::to_string(c.from) + " -> " + std::to_string(c.to);
    AuthRig rig;
    BootIn(rig, c.from);
    // The end of the volatile store before the transition. A variable rewritten as a new record
    // would move it, so an equal offset afterwards shows that the bytes were changed where they
    // lie.
    const UINT64 volatileEnd = rig.Engine().stores[rig.Engine().volatileIndex].EndOffset();
    EXPECT_EQ(SecureBootModeTransition(rig.State(), c.to), c.expected) << what;
    EXPECT_EQ(rig.State().mode, c.modeAfter) << what;
    EXPECT_EQ(rig.State().pendingMode, c.pendingAfter) << what;
    // The target is stored even when the state stays behind: for User to Setup the state still
    // says User here, and the store says Setup for the next start.
    EXPECT_EQ(rig.Byte("DeploymentModeNv", kDeploymentModeNvGuid), c.to) << what << ": written first, always";
    ExpectPublished(rig, c.published, what);
    EXPECT_EQ(rig.Engine().stores[rig.Engine().volatileIndex].EndOffset(), volatileEnd)
        << what << ": mode variables change in place";
    if (c.expected == EFI_WARN_RESET_REQUIRED) {
      // A transition already waiting for its reset is told apart from a new one, so a repeated
      // request does not return the reset warning a second time.
      EXPECT_EQ(SecureBootModeTransition(rig.State(), c.to), EFI_ALREADY_STARTED) << what << " again";
    }
  }
  AuthRig rig;
  BootIn(rig, kModeUser);
  // No row exists for a current mode of 5, so the transition must be refused before anything is
  // looked up by it.
  rig.State().mode = 5;
  EXPECT_EQ(SecureBootModeTransition(rig.State(), kModeSetup), EFI_INVALID_PARAMETER);
}

// Follows one pending mode across a reset. Until then the published values stay those of User
// mode; the next start takes Audit from the store, removes PK and publishes 1, 0, 1.
TEST(ModeTransitions, APendingModeTakesEffectAtTheNextStart) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  ASSERT_EQ(rig.Set("AuditMode", kGlobal, 0x06, Bytes{1}), EFI_WARN_RESET_REQUIRED);
  ExpectPublished(rig, P(0, 0, 0), "before the reset");
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeAudit);
  EXPECT_FALSE(rig.Get("PK", kGlobal));
  ExpectPublished(rig, P(1, 0, 1), "after the reset");
}

// ---- PK and the modes ---------------------------------------------------------------------------

TEST(PkModes, EnrollingPkLeavesSetupModeAtOnce) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // Setup mode takes KEK before PK exists. The order shows that an enrolled key other than PK
  // leaves the mode where it was.
  ASSERT_EQ(rig.SetAuth("KEK", "KEK"), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeSetup) << "only PK moves the mode";
  ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeUser);
  ExpectPublished(rig, P(0, 0, 0), "after PK");
  EXPECT_EQ(rig.Byte("DeploymentModeNv", kDeploymentModeNvGuid), kModeUser);
}

// Walks through a platform's life on one rig: enroll in Setup mode, restart with Secure Boot on,
// delete PK, restart in Setup mode.
TEST(PkModes, ASignedPkDeleteInUserModeAsksForAReset) {
  AuthRig rig;
  // The first byte is 1, without which Secure Boot would stay off after enrollment and the check
  // of SecureBoot further down could not hold.
  rig.secureBootSetup = Bytes{1, 1, 0, 1, 4, 4, 4};
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // PK comes last because enrolling it ends Setup mode at once. The name of each variable is also
  // the name of its vector file.
  for (const char *v : {"db", "KEK", "PK"}) ASSERT_EQ(rig.SetAuth(v, v), EFI_SUCCESS);
  // SecureBoot gets its value at a start, so enrollment needs this second one before the variable
  // reads 1.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.Byte("SecureBoot", kGlobal), 1);
  // PK is gone from the store straight away; the warning concerns the mode, which moves to Setup
  // at the next start.
  EXPECT_EQ(rig.SetAuth("PK", "PK_delete"), EFI_WARN_RESET_REQUIRED);
  EXPECT_FALSE(rig.Get("PK", kGlobal));
  EXPECT_EQ(rig.State().mode, kModeUser) << "until the reset";
  EXPECT_EQ(rig.SetAuth("PK", "PK_delete"), EFI_ALREADY_STARTED) << "the same delete again";
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeSetup);
  ExpectPublished(rig, P(0, 0, 1), "after the reset");
  EXPECT_EQ(rig.Byte("SecureBoot", kGlobal), 0);
}

// From Audit mode a new PK leads to Deployed and not to User, and it does so without a reset. The
// way back does need one, as Deployed to Setup does in kTransitions.
TEST(PkModes, PkInAuditModeDeploysAndItsDeleteReturnsToSetup) {
  AuthRig rig;
  BootIn(rig, kModeAudit);
  ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeDeployed);
  ExpectPublished(rig, P(0, 1, 0), "Audit -> Deployed");
  EXPECT_EQ(rig.SetAuth("PK", "PK_delete"), EFI_WARN_RESET_REQUIRED);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.State().mode, kModeSetup);
}

TEST(PkModes, ADeleteOfAMissingPkOutsideAResetIsNotFound) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // The same request returned EFI_ALREADY_STARTED in the test above, where a change to Setup was
  // pending. With nothing pending, the missing variable decides the status.
  EXPECT_EQ(rig.SetAuth("PK", "PK_delete"), EFI_NOT_FOUND);
  EXPECT_EQ(rig.State().mode, kModeSetup);
}

// VendorKeys tells whether the keys are still the vendor's. A signed change leaves it at 1, while
// one accepted on administrator access alone turns it to 0 for good.
TEST(PkModes, VendorKeysGoOnceAnAdministratorChangesKeys) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  ASSERT_EQ(rig.SetAuth("db", "db_by_pk"), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("VendorKeys", kGlobal), 1) << "a signed update keeps the vendor's keys";
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  // Carries no signature, so it is administrator access that lets it through, and that is what
  // clears VendorKeys.
  ASSERT_EQ(rig.Set("db", kDb, kAuthAttributes, Unsigned(Stamp(2025, 6, 1), Vector("esl/db.esl"))), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("VendorKeys", kGlobal), 0);
  // The non-volatile copy has to change too, since the next start publishes VendorKeys from it and
  // would otherwise bring back the 1.
  EXPECT_EQ(rig.Byte("VendorKeysNv", kVendorKeysNvGuid), 0);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("VendorKeys", kGlobal), 0) << "and stay gone";
}

// ---- Physical presence --------------------------------------------------------------------------

TEST(PhysicalPresence, SystemAccessLetsPkChangeUnsignedOnlyBeforeBoot) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  // Any well-formed signature list other than the present PK serves here; the KEK list makes it
  // visible afterwards which one is stored.
  const Bytes newPk = Unsigned(Stamp(2025, 6, 1), Vector("esl/kek.esl"));
  EXPECT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, newPk), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  EXPECT_TRUE(IsPhysicalPresenceAsserted(rig.State()));
  // The very bytes refused before the grant are accepted now, so the difference is physical
  // presence and not the request.
  EXPECT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, newPk), EFI_SUCCESS);
  // What is stored is the signature list alone; the authentication header in front of it has been
  // taken off.
  EXPECT_EQ(rig.Get("PK", kGlobal), Vector("esl/kek.esl"));
  SecureBootOnReadyToBoot(rig.State());
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
  // The stamp moves on from June to July, so the refusal cannot be put down to a time that is not
  // later than the stored one.
  EXPECT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, Unsigned(Stamp(2025, 7, 1), Vector("esl/pk.esl"))),
            EFI_SECURITY_VIOLATION);
}

// Access counts when SystemAccess is a single byte of 0 with attributes of exactly 0x02 and the
// second byte of SecureBootSetup is not 0. Without SecureBootSetup the default applies. The values
// are seeded after the start, so the check has to read the store when it is called.
TEST(PhysicalPresence, WhatCountsAsAdministratorAccess) {
  struct Case {
    const char *what;
    UINT32 accessAttributes;
    Bytes access;
    // Empty means that SecureBootSetup is not seeded, and setupAttributes is then unused.
    std::optional<Bytes> setup;
    UINT32 setupAttributes;
    bool expected;
  } cases[] = {
      {"SystemAccess 0, no SecureBootSetup (the default allows it)", 0x02, {0}, std::nullopt, 0, true},
      {"SystemAccess 1", 0x02, {1}, std::nullopt, 0, false},
      {"SystemAccess non-volatile", 0x03, {0}, std::nullopt, 0, false},
      {"SystemAccess of two bytes", 0x02, {0, 0}, std::nullopt, 0, false},
      {"SecureBootSetup forbids it", 0x02, {0}, Bytes{1, 0, 0, 1, 4, 4, 4}, 0x03, false},
      {"SecureBootSetup allows it", 0x02, {0}, Bytes{1, 1, 0, 1, 4, 4, 4}, 0x03, true},
      {"boot-service SecureBootSetup allows it", 0x02, {0}, Bytes{1, 1, 0, 1, 4, 4, 4}, 0x02, true},
  };
  for (const Case &c : cases) {
    AuthRig rig;
    BootIn(rig, kModeUser);
    // Seeded rather than written through the rig's grant, so that the store holds exactly the
    // attributes and size of the row, including forms that must not count.
    ASSERT_EQ(rig.Seed("SystemAccess", kSystemAccessGuid, c.accessAttributes, c.access), EFI_SUCCESS) << c.what;
    if (c.setup) {
      ASSERT_EQ(rig.Seed("SecureBootSetup", kSecureBootSetupGuid, c.setupAttributes, *c.setup), EFI_SUCCESS);
    }
    EXPECT_EQ(IsPhysicalPresenceAsserted(rig.State()), c.expected) << c.what;
  }
}

TEST(PhysicalPresence, EndsWithBootServicesWhateverThePhase) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  ASSERT_TRUE(IsPhysicalPresenceAsserted(rig.State()));
  // The ready-to-boot notification has not run here, so it is the end of boot services alone that
  // takes presence away.
  rig.ExitBootServices();
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
}

TEST(PhysicalPresence, AnAdministratorDeletesAPrivateVariableWithoutItsSigner) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.SetAuth("QelTestPrivate", "private_new"), EFI_SUCCESS);
  // One request used twice: refused without administrator access and accepted with it.
  const Bytes deleteIt = Unsigned(Stamp(2025, 1, 2));
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, deleteIt), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  // Has the same stamp as the delete and differs by its payload alone, so the payload is the
  // reason for this refusal.
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, Unsigned(Stamp(2025, 1, 2), nvramtest::Text("x"))),
            EFI_SECURITY_VIOLATION)
      << "only a delete: a new value still needs its signer";
  EXPECT_EQ(rig.Set("QelTestPrivate", kPrivateGuid, kAuthAttributes, deleteIt), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("QelTestPrivate", kPrivateGuid));
}

// SetVariable grants administrator access only until the end of DXE; afterwards the firmware's
// drivers use the interface they located before it.
TEST(SystemAccessRules, SetVariableStopsAtTheEndOfDxe) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  // From here on a SystemAccess write without the key is refused, whether it would open, close or
  // delete the variable.
  SecureBootOnEndOfDxe(rig.State(), true);
  EXPECT_EQ(rig.GrantSystemAccess(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(rig.Set("SystemAccess", kSystemAccessGuid, 0, Bytes{}), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
  EXPECT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, Unsigned(Stamp(2025, 6, 1), Vector("esl/kek.esl"))),
            EFI_SECURITY_VIOLATION)
      << "what an option ROM tries";
  // The key the front end started with went to SMM through SetVariable; its own copy refuses it.
  ASSERT_FALSE(rig.phaseWrites.empty());
  // Each entry is a variable name and the bytes sent with it. The last one is the handover of the
  // 16-byte key.
  EXPECT_EQ(rig.phaseWrites.back().first, u"SystemAccessKey");
  EXPECT_EQ(rig.phaseWrites.back().second, Bytes(rig.accessKey, rig.accessKey + 16));
}

TEST(SystemAccessRules, ThePrivateInterfaceStillWorks) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  // Taken before the end of DXE, like a driver that located the interface in time and goes on
  // using its pointer.
  QelSystemAccess *access = &rig.State().accessInterface;
  // The test sets the function itself, so the calls below do not depend on a start that published
  // the interface.
  rig.State().accessInterface.SetSystemAccess = SetSystemAccess;
  SecureBootOnEndOfDxe(rig.State(), true);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 0), EFI_SUCCESS);
  EXPECT_EQ(rig.Byte("SystemAccess", kSystemAccessGuid), 0) << "one byte stored, never the key";
  EXPECT_TRUE(IsPhysicalPresenceAsserted(rig.State()));
  EXPECT_EQ(rig.Set("PK", kGlobal, kAuthAttributes, Unsigned(Stamp(2025, 6, 1), Vector("esl/kek.esl"))), EFI_SUCCESS);
  // Value 1 closes access while leaving the variable in place; attributes of 0 further down remove
  // it.
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 1), EFI_SUCCESS);
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
  ASSERT_EQ(access->SetSystemAccess(access, 0, 0), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("SystemAccess", kSystemAccessGuid)) << "attributes 0 delete it";
}

// A keyed write is one value byte followed by 16 key bytes. A wrong key is answered with a
// security violation, where an unkeyed write after the end of DXE gets a write-protected status.
TEST(SystemAccessRules, AKeyedWriteNeedsTheKey) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  SystemAccessKeyedWrite guess{0, {}};
  EXPECT_EQ(rig.Set("SystemAccess", kSystemAccessGuid, 0x02, &guess, sizeof(guess)), EFI_SECURITY_VIOLATION);
  std::memcpy(guess.key, rig.accessKey, 16);
  // A single changed bit in the last byte must be enough, so a comparison that stops short of 16
  // bytes would fail here.
  guess.key[15] ^= 1;
  EXPECT_EQ(rig.Set("SystemAccess", kSystemAccessGuid, 0x02, &guess, sizeof(guess)), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(rig.Get("SystemAccess", kSystemAccessGuid));
}

// The SMM side learns the key through one SetVariable of SystemAccessKey. The test goes through
// the states in order: no key, a key of the wrong size, the key taken, a second key refused, and
// at last a keyed write after the end of DXE.
TEST(SystemAccessRules, SmmTakesTheKeyOnceAndOnlyBeforeItsLock) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  SecureBootState &smm = rig.State();  // the rig's state plays the SMM instance here
  smm.smm = true;
  // Undoes the binding made by the rig's start, so that the handover can be played again from its
  // beginning.
  smm.accessKeyBound = false;
  smm.keyBindingClosed = false;
  SystemAccessKeyedWrite keyed{0, {}};
  std::memcpy(keyed.key, rig.accessKey, 16);
  EXPECT_EQ(rig.Set("SystemAccess", kSystemAccessGuid, 0x02, &keyed, sizeof(keyed)), EFI_SECURITY_VIOLATION)
      << "no key handed over yet";
  // Eight bytes are refused without using up the one chance, as the 16-byte key on the next line
  // is still taken.
  EXPECT_EQ(rig.Set("SystemAccessKey", kSystemAccessGuid, 0x02, Bytes(8, 1)), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rig.Set("SystemAccessKey", kSystemAccessGuid, 0x02, keyed.key, 16), EFI_SUCCESS);
  EXPECT_FALSE(rig.Get("SystemAccessKey", kSystemAccessGuid)) << "the key is never stored";
  EXPECT_EQ(rig.Set("SystemAccessKey", kSystemAccessGuid, 0x02, Bytes(16, 7)), EFI_WRITE_PROTECTED)
      << "nobody replaces it";
  SecureBootOnEndOfDxe(smm, false);
  EXPECT_EQ(rig.GrantSystemAccess(), EFI_WRITE_PROTECTED);
  // The end of DXE has closed the unkeyed way just above, while the write with the bound key still
  // opens access.
  EXPECT_EQ(rig.Set("SystemAccess", kSystemAccessGuid, 0x02, &keyed, sizeof(keyed)), EFI_SUCCESS);
  EXPECT_TRUE(IsPhysicalPresenceAsserted(smm));

  AuthRig late;
  BootIn(late, kModeUser);
  late.State().smm = true;
  late.State().accessKeyBound = false;
  late.State().keyBindingClosed = false;
  // No key has been bound on this rig, yet the lock ends the handover: the first key offered
  // afterwards gets the same answer as a replacement.
  SecureBootOnSmmReadyToLock(late.State());
  EXPECT_EQ(late.Set("SystemAccessKey", kSystemAccessGuid, 0x02, Bytes(16, 7)), EFI_WRITE_PROTECTED)
      << "a key offered after the SMM lock";
}

// ---- Pre-hooks of protected variables -----------------------------------------------------------

TEST(ProtectedVariables, SecureBootSetupChangesOnlyWithAdministratorAccess) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  const Bytes choice{1, 0, 0, 1, 4, 4, 4};
  EXPECT_EQ(rig.Set("SecureBootSetup", kSecureBootSetupGuid, 0x03, choice), EFI_WRITE_PROTECTED);
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  // Tried while access still stands, so the length is the reason for the refusal.
  EXPECT_EQ(rig.Set("SecureBootSetup", kSecureBootSetupGuid, 0x03, Bytes{1, 0, 0}), EFI_WRITE_PROTECTED)
      << "only seven bytes";
  // The second byte of this choice is 0, so once it is stored it withdraws administrator access by
  // itself, even before the boot phase begins.
  EXPECT_EQ(rig.Set("SecureBootSetup", kSecureBootSetupGuid, 0x03, choice), EFI_SUCCESS);
  EXPECT_EQ(rig.Get("SecureBootSetup", kSecureBootSetupGuid), choice);
  SecureBootOnReadyToBoot(rig.State());
  EXPECT_EQ(rig.Set("SecureBootSetup", kSecureBootSetupGuid, 0x03, Bytes{0, 0, 0, 1, 4, 4, 4}), EFI_WRITE_PROTECTED);
}

// The out-of-band enrollment's copy of a key it deleted: the next start writes it into that key
// under administrator access, so nobody without that access makes, changes or deletes it.
TEST(ProtectedVariables, ThePendingKeyCopyChangesOnlyWithAdministratorAccess) {
  // Builds the variable as the enrollment leaves it: one index byte, then the signature lists of
  // the named vector.
  const auto copy = [](const std::string &esl) {
    Bytes out{1};  // the enrollment's index of dbt
    const Bytes lists = Vector("esl/" + esl + ".esl");
    out.insert(out.end(), lists.begin(), lists.end());
    return out;
  };
  // The two contents differ, so reading the variable back tells whether the seeded copy survived
  // or the written one took its place.
  const Bytes kept = copy("db"), planted = copy("kek");
  const struct {
    const char *what;
    std::optional<UINT32> accessAttributes;  // SystemAccess stored with these and accessValue
    UINT8 accessValue;
    bool bootBegun;
    bool allowed;
  } cases[] = {
      {"no SystemAccess", std::nullopt, 0, false, false},
      {"SystemAccess closed", 0x02, 1, false, false},
      {"SystemAccess 0 with other attributes", 0x03, 0, false, false},
      {"administrator access", 0x02, 0, false, true},
      {"administrator access once boot has begun", 0x02, 0, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    AuthRig rig;
    BootIn(rig, kModeUser);
    if (c.accessAttributes) {
      ASSERT_EQ(rig.Seed("SystemAccess", kSystemAccessGuid, *c.accessAttributes, Bytes{c.accessValue}), EFI_SUCCESS);
    }
    // Comes after the seed, so that access was valid until this moment and the change of phase
    // alone takes it away.
    if (c.bootBegun) SecureBootOnReadyToBoot(rig.State());
    const EFI_STATUS expected = c.allowed ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
    EXPECT_EQ(rig.Set("HvxOobKeyPending", kHvxOobKeyOwnerGuid, kAttrNvBs, planted), expected) << "created";
    EXPECT_EQ(rig.Get("HvxOobKeyPending", kHvxOobKeyOwnerGuid), c.allowed ? std::optional(planted) : std::nullopt);
    // Seeded past the hook, so the overwrite and the delete below start from the same existing
    // variable whether or not the creation was allowed.
    ASSERT_EQ(rig.Seed("HvxOobKeyPending", kHvxOobKeyOwnerGuid, kAttrNvBs, kept), EFI_SUCCESS);
    EXPECT_EQ(rig.Set("HvxOobKeyPending", kHvxOobKeyOwnerGuid, kAttrNvBs, planted), expected) << "written over";
    EXPECT_EQ(rig.Get("HvxOobKeyPending", kHvxOobKeyOwnerGuid), c.allowed ? planted : kept);
    EXPECT_EQ(rig.Set("HvxOobKeyPending", kHvxOobKeyOwnerGuid, 0, Bytes{}), expected) << "deleted";
    // A refused delete follows a refused overwrite, so the seeded copy must still be there byte
    // for byte.
    EXPECT_EQ(rig.Get("HvxOobKeyPending", kHvxOobKeyOwnerGuid), c.allowed ? std::nullopt : std::optional(kept));
  }
}

// The rig even starts in User mode with PK enrolled, and still neither a write nor a delete from
// outside may touch what the firmware published.
TEST(ProtectedVariables, ReadOnlyVariablesAreTheFirmwaresAlone) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  const struct {
    const char *name;
    EFI_GUID guid;
    UINT32 attributes;
  } published[] = {{"SetupMode", kGlobal, 0x06},
                   {"SecureBoot", kGlobal, 0x06},
                   {"VendorKeys", kGlobal, 0x06},
                   {"SignatureSupport", kGlobal, 0x06},
                   {"DeploymentModeNv", kDeploymentModeNvGuid, 0x07},
                   {"VendorKeysNv", kVendorKeysNvGuid, 0x03}};
  for (const auto &p : published) {
    const auto before = rig.Get(p.name, p.guid);
    // Uses the attributes that the variable really has, so the refusal is not caused by a mismatch
    // of attributes.
    EXPECT_EQ(rig.Set(p.name, p.guid, p.attributes, Bytes{1}), EFI_WRITE_PROTECTED) << p.name;
    EXPECT_EQ(rig.Set(p.name, p.guid, 0, Bytes{}), EFI_WRITE_PROTECTED) << p.name << " delete";
    EXPECT_EQ(rig.Get(p.name, p.guid), before) << p.name;
  }
  // The defaults may be created once before boot (the firmware does), never changed.
  EXPECT_EQ(rig.Set("PKDefault", kGlobal, 0x06, Vector("esl/pk.esl")), EFI_SUCCESS);
  // Boot has not begun yet, so it is the existing PKDefault that makes this write fail.
  EXPECT_EQ(rig.Set("PKDefault", kGlobal, 0x06, Vector("esl/kek.esl")), EFI_WRITE_PROTECTED);
  SecureBootOnReadyToBoot(rig.State());
  // dbDefault was never created, so this refusal is due to the phase: once boot has begun,
  // creating a default is closed as well.
  EXPECT_EQ(rig.Set("dbDefault", kGlobal, 0x06, Vector("esl/db.esl")), EFI_WRITE_PROTECTED);
}

// AuthVarPreBootPhase goes from 1 at the start to 2 when drivers are connected and to 0 when boot
// begins. The state keeps its own phase, and that is what the checks rely on.
TEST(Phase, MovesThroughTheDriversSetVariable) {
  AuthRig rig;
  BootIn(rig, kModeUser);
  // Drops the writes recorded during the start, so the count of two below stands for the two
  // notifications of this test.
  rig.phaseWrites.clear();
  SecureBootOnConnectDrivers(rig.State());
  EXPECT_EQ(rig.State().phase, kPhaseConnect);
  EXPECT_EQ(rig.Byte("AuthVarPreBootPhase", kSecureBootSetupGuid), 2);
  ASSERT_EQ(rig.GrantSystemAccess(), EFI_SUCCESS);
  EXPECT_TRUE(IsPhysicalPresenceAsserted(rig.State())) << "still before boot";
  SecureBootOnReadyToBoot(rig.State());
  EXPECT_EQ(rig.State().phase, kPhaseBoot);
  EXPECT_EQ(rig.Byte("AuthVarPreBootPhase", kSecureBootSetupGuid), 0);
  ASSERT_EQ(rig.phaseWrites.size(), 2u);
  EXPECT_EQ(rig.phaseWrites[0].first, u"AuthVarPreBootPhase");
  // The variable is information for others; writing it back does not reopen anything.
  ASSERT_EQ(rig.Set("AuthVarPreBootPhase", kSecureBootSetupGuid, 0x06, Bytes{1}), EFI_SUCCESS);
  // SystemAccess was granted earlier and the variable says 1 again, yet presence stays off because
  // the phase in the state has not gone back.
  EXPECT_FALSE(IsPhysicalPresenceAsserted(rig.State()));
}

// ---- The front end after the virtual-address change --------------------------------------------

std::vector<UINT8> gMovedHeap;
// The heap's place and size before the move, kept for MoveHeap to compare with and for restoring
// the heap at the end of the test.
crypto::CryptoHeap gOriginalHeap;
// Plays the firmware's pointer conversion. Just the heap block gets a new address; other pointers
// come back unchanged, so they stay valid in this process.
EFI_STATUS EFIAPI MoveHeap(UINTN, void **address) {
  if (*address == gOriginalHeap.block) *address = gMovedHeap.data();
  return EFI_SUCCESS;
}

// The conversion may note the new address but must not rebuild the heap yet. The test checks the
// old block first, then makes one authenticated write and looks for a fresh header in the moved
// block.
TEST(VirtualAddressChange, TheHeapIsRebuiltWhereItNowLiesAtItsNextUse) {
  AuthRig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  gOriginalHeap = crypto::ImageCryptoHeap();
  ASSERT_NE(gOriginalHeap.block, nullptr);
  // Filled with a pattern rather than a copy of the old heap, so the header found later must have
  // been written by the rebuild.
  gMovedHeap.assign(gOriginalHeap.size, 0xAF);
  SecureBootVirtualAddressChange(rig.State(), MoveHeap);
  EXPECT_EQ(crypto::ImageCryptoHeap().block, gOriginalHeap.block) << "nothing happens before the next use";
  EXPECT_EQ(rig.State().signature, &rig.State().signatureCopy);
  ASSERT_EQ(rig.SetAuth("db", "db"), EFI_SUCCESS) << "an X.509 list parsed in the moved heap";
  EXPECT_EQ(crypto::ImageCryptoHeap().block, gMovedHeap.data());
  crypto::CryptoHeapHeader header;
  std::memcpy(&header, gMovedHeap.data(), sizeof(header));
  const UINT64 base = reinterpret_cast<UINT64>(gMovedHeap.data());
  EXPECT_EQ(header.dataStart, base + 40);
  // The data begins behind 40 bytes of header and runs to the end of the block, so its size is the
  // whole less 40. The end descriptor, 16 bytes before the end, lies inside that range.
  EXPECT_EQ(header.dataSize, gOriginalHeap.size - 40);
  EXPECT_EQ(header.endDescriptor, base + gOriginalHeap.size - 16);
  // Signed updates still reach the service through the converted members.
  ASSERT_EQ(rig.SetAuth("KEK", "KEK"), EFI_SUCCESS);
  ASSERT_EQ(rig.SetAuth("PK", "PK"), EFI_SUCCESS);
  // With PK enrolled the platform has left Setup mode, so this update relies on its signature
  // being checked through the converted pointers.
  EXPECT_EQ(rig.SetAuth("db", "db_replace"), EFI_SUCCESS);
  // The heap belongs to the whole process, so it is attached to its original block again for the
  // tests that run after this one.
  crypto::CryptoHeapAttach(gOriginalHeap.block, gOriginalHeap.size);
}

}  // namespace

// ---- The start-up's notifications on a platform ------------------------------------------------

namespace events {

// Runs the start twice against one platform: first to its normal end through the event groups,
// then stopped right away, after which a signalled event must have no effect.
TEST(SecureBootEvents, TheStartRegistersItsNotificationsAndStopTakesThemBack) {
  host::HostPlatform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  for (bool stop : {false, true}) {
    AuthRig rig;
    // Leaves the signature service out of the rig, so that the state can get it from the
    // platform's protocol alone.
    rig.withSignatureService = false;
    rig.LoadOnly();
    // Filled in by hand because this start needs real boot services to register its notifications
    // and install the interface.
    SecureBootFrontEndInit init{};
    init.engine = &rig.Engine();
    init.bootServices = bs;
    init.setVariable = rig.State().setVariable;
    init.accessKey = rig.accessKey;
    ASSERT_EQ(SecureBootModeInit(rig.State(), init), EFI_SUCCESS);
    void *found = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &rig.State().accessInterface);
    EXPECT_EQ(rig.State().signature, nullptr) << "no service yet on this platform";
    if (stop) {
      SecureBootStop(rig.State());
      EXPECT_EQ(bs->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_NOT_FOUND);
      // Signalled after the stop on purpose: a notification left registered would move the phase
      // to boot.
      platform.Events().SignalGroup(kEfiEventReadyToBootGuid);
      EXPECT_EQ(rig.State().phase, kPhaseStart) << "a stopped start hears nothing";
      continue;
    }
    // The service arriving later is picked up by its notification.
    EFI_HANDLE handle = nullptr;
    // Installing the protocol sets off the notification registered by the start. The const_cast is
    // there because the call takes a plain void pointer.
    ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kQelDigitalSignatureGuid, EFI_NATIVE_INTERFACE,
                                           const_cast<QelDigitalSignature *>(authtest::SignatureService())),
              EFI_SUCCESS);
    // The state points at a copy inside itself and not at the installed protocol; the next check
    // shows that the copy has the service's function.
    EXPECT_EQ(rig.State().signature, &rig.State().signatureCopy);
    EXPECT_EQ(rig.State().signatureCopy.ProcessPkcs7, authtest::SignatureService()->ProcessPkcs7);
    platform.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
    EXPECT_TRUE(rig.State().endOfDxe);
    EXPECT_EQ(bs->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_NOT_FOUND) << "withdrawn";
    platform.Events().SignalGroup(kEfiEventReadyToBootGuid);
    EXPECT_EQ(rig.State().phase, kPhaseBoot);
    EXPECT_EQ(rig.Byte("AuthVarPreBootPhase", kSecureBootSetupGuid), 0);
    // Takes the service off the shared platform, so that the second pass again starts without one,
    // as its check for a null signature expects.
    bs->UninstallProtocolInterface(handle, &kQelDigitalSignatureGuid, const_cast<QelDigitalSignature *>(authtest::SignatureService()));
  }
}

}  // namespace events
