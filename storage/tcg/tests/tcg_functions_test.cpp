// The drive-password functions against the TPer model, over the NVMe controller and over the
// direct transport: one table of function x SSC x drive state giving status, console line and the
// drive's end state; the PSID paths; the NVMe commands.
#include <algorithm>

#include "host/disk/device_paths.h"
#include "storage/tcg/tests/fixture.h"

namespace storage::testing {
namespace {

using host::SscKind;

// Erase and EraseEmpty lead to the same call in the table test. They differ in the row's password,
// which is "" in each EraseEmpty row of kCases.
enum class Fn { Set, Change, Clear, Erase, EraseEmpty };
// The drive's state before the function runs. Prepare brings about Owned, SidBlocked and TriesUsed
// on the TPer before it probes. AtaPassword is a field set on the record after the probe.
enum class Start { Factory, Owned, SidBlocked, TriesUsed, AtaPassword };
// What became of the media, which start with every byte 1. Changed covers anything that is neither
// all ones nor all zeros, such as data left unreadable by a new key.
enum class Data { Intact, Changed, Zero };

// One row of the table, run once over each transport. The fields from status on are the expected
// outcome, and failing rows fill them in too, so a refused call must also leave PINs, locks and
// data as the row says.
struct FunctionCase {
  const char *what;
  SscKind kind;
  Start start;
  Fn fn;
  // old is handed to TcgChangePassword alone, so rows for the other functions leave it nullptr.
  const char *password, *old;
  EFI_STATUS status;
  // Text that must appear somewhere on the console. An empty string checks just that "Failed" was
  // not printed, so other output, such as an estimated time, does not fail the row.
  const char *line;
  // The same value is expected of BandMaster0 on Enterprise drives, and, when it is not nullptr,
  // of Admin1 on the others.
  const char *sid;  // nullptr: the MSID (no owner)
  // Expected of the read lock and the write lock alike.
  bool rangeLockEnabled;
  Data data;
};

// These are searched for in the console byte for byte, odd wording and newline included, so a
// message changed in the functions has to be changed here as well.
constexpr const char *kBlocked = "TCG Device SID Authentication already be blocked!\n";
constexpr const char *kTries = "Failed! Already reach max re-try times\n";
constexpr const char *kAta = "Tcg device already set ATA User Pwd by ATA Security, Please disable ATA User Pwd first!\n";
constexpr const char *kNobody = "TCG Device ownership is nobody! Doesn't be set password before!\n";
constexpr const char *kEraseFailed = "Erase Failed, you may input wrong password!\n";

// Rows worth knowing before a change: "change, no owner" succeeds although the old password
// "typed" was never set, so an unowned drive takes the new password without checking the old one.
// A wrong password gives EFI_UNSUPPORTED from change and clear but EFI_DEVICE_ERROR from erase.
const FunctionCase kCases[] = {
    {"set, no owner", SscKind::Opal2, Start::Factory, Fn::Set, "pw1", nullptr, EFI_SUCCESS, "", "pw1", true, Data::Intact},
    {"set, owned", SscKind::Opal2, Start::Owned, Fn::Set, "pw2", nullptr, EFI_UNSUPPORTED, "", "pw1", true, Data::Intact},
    {"set, SID blocked", SscKind::Opal2, Start::SidBlocked, Fn::Set, "pw1", nullptr, EFI_UNSUPPORTED, kBlocked, nullptr, false, Data::Intact},
    {"set, tries used up", SscKind::Opal2, Start::TriesUsed, Fn::Set, "pw1", nullptr, EFI_UNSUPPORTED, kTries, nullptr, false, Data::Intact},
    {"set, ATA password on", SscKind::Opal2, Start::AtaPassword, Fn::Set, "pw1", nullptr, EFI_UNSUPPORTED, kAta, nullptr, false, Data::Intact},
    {"change", SscKind::Opal2, Start::Owned, Fn::Change, "pw2", "pw1", EFI_SUCCESS, "", "pw2", true, Data::Intact},
    {"change, wrong old", SscKind::Opal2, Start::Owned, Fn::Change, "pw2", "bad", EFI_UNSUPPORTED, "", "pw1", true, Data::Intact},
    {"change, no owner", SscKind::Opal2, Start::Factory, Fn::Change, "pw2", "typed", EFI_SUCCESS, "", "pw2", true, Data::Intact},
    {"clear", SscKind::Opal2, Start::Owned, Fn::Clear, "pw1", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Intact},
    {"clear, wrong password", SscKind::Opal2, Start::Owned, Fn::Clear, "bad", nullptr, EFI_UNSUPPORTED, "", "pw1", true, Data::Intact},
    {"clear, no owner", SscKind::Opal2, Start::Factory, Fn::Clear, "pw1", nullptr, EFI_UNSUPPORTED, kNobody, nullptr, false, Data::Intact},
    {"erase", SscKind::Opal2, Start::Owned, Fn::Erase, "pw1", nullptr, EFI_SUCCESS, "Estimated Time:      2 Seconds\n", nullptr, false, Data::Changed},
    {"erase, wrong password", SscKind::Opal2, Start::Owned, Fn::Erase, "bad", nullptr, EFI_DEVICE_ERROR, kEraseFailed, "pw1", true, Data::Intact},
    {"erase, SID blocked", SscKind::Opal2, Start::SidBlocked, Fn::EraseEmpty, "", nullptr, EFI_UNSUPPORTED, kBlocked, nullptr, false, Data::Intact},
    {"erase, tries used up", SscKind::Opal2, Start::TriesUsed, Fn::Erase, "pw1", nullptr, EFI_UNSUPPORTED, kTries, nullptr, false, Data::Intact},
    {"erase without password, no owner", SscKind::Opal2, Start::Factory, Fn::EraseEmpty, "", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Changed},
    {"erase without password, owned", SscKind::Opal2, Start::Owned, Fn::EraseEmpty, "", nullptr, EFI_DEVICE_ERROR, kEraseFailed, "pw1", true, Data::Intact},
    {"Opalite set", SscKind::Opalite, Start::Factory, Fn::Set, "pw1", nullptr, EFI_SUCCESS, "", "pw1", true, Data::Intact},
    {"Opalite erase", SscKind::Opalite, Start::Owned, Fn::Erase, "pw1", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Changed},
    {"Ruby erase", SscKind::Ruby, Start::Owned, Fn::Erase, "pw1", nullptr, EFI_SUCCESS, "Estimated Time:      2 Seconds\n", nullptr, false, Data::Changed},
    {"Ruby clear", SscKind::Ruby, Start::Owned, Fn::Clear, "pw1", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Intact},
    {"Pyrite 2 erase keeps nothing", SscKind::Pyrite2, Start::Factory, Fn::EraseEmpty, "", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Zero},
    {"Pyrite 2 set", SscKind::Pyrite2, Start::Factory, Fn::Set, "pw1", nullptr, EFI_SUCCESS, "", "pw1", true, Data::Intact},
    {"Enterprise set", SscKind::Enterprise, Start::Factory, Fn::Set, "pw1", nullptr, EFI_SUCCESS, "", "pw1", true, Data::Intact},
    {"Enterprise change", SscKind::Enterprise, Start::Owned, Fn::Change, "pw2", "pw1", EFI_SUCCESS, "", "pw2", true, Data::Intact},
    {"Enterprise clear", SscKind::Enterprise, Start::Owned, Fn::Clear, "pw1", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Intact},
    {"Enterprise erase", SscKind::Enterprise, Start::Owned, Fn::Erase, "pw1", nullptr, EFI_SUCCESS, "", nullptr, false, Data::Changed},
    {"Enterprise erase, wrong password", SscKind::Enterprise, Start::Owned, Fn::Erase, "bad", nullptr, EFI_DEVICE_ERROR, kEraseFailed, "pw1", true, Data::Intact},
    {"Enterprise clear, no owner", SscKind::Enterprise, Start::Factory, Fn::Clear, "pw1", nullptr, EFI_UNSUPPORTED, kNobody, nullptr, false, Data::Intact},
};

// Adds to the common fixture a way to put a drive into a start state over either transport, and a
// way to judge its media afterwards.
class TcgFunctionsTest : public TcgTest {
 protected:
  // The media behind the TPer on the direct path. The TPer is given a pointer to it, and the
  // functions under test run after Prepare has returned, so it has to be a member and not a local
  // of Prepare.
  std::vector<UINT8> directMedia;

  // A drive of the kind in the start state, reached one way or the other.
  SecurityDeviceRecord &Prepare(SscKind kind, Start start, bool overNvme) {
    host::TperConfig config;
    config.kind = kind;
    UseTper(config);
    if (overNvme) {
      InstallNvme();
    } else {
      // Same size and fill as namespace 1 of the NVMe controller, so DataOf judges both paths by
      // one rule.
      directMedia.assign(65536, 1);
      tper->AttachMedia(&directMedia);
    }
    // The set-up commands take the direct transport even when the function will run over NVMe.
    // Both lead to the same TPer, so the ownership made here is what the NVMe path then finds.
    TcgSession session = Session();
    const std::string msid = tper->Config().msid;
    // Ownership is taken with the MSID as the current password and "pw1" as the new one, then read
    // and write locking are enabled. That is why refused calls on an owned drive still expect
    // "pw1" and rangeLockEnabled true.
    if (start == Start::Owned) {
      if (kind == SscKind::Enterprise) {
        EXPECT_EQ(TcgEnterpriseChangePasswords(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
        EXPECT_EQ(TcgEnterpriseSetBandLock(&session, "pw1", 3, TRUE, TRUE), kTcgOk);
      } else {
        EXPECT_EQ(TcgOpalTakeOwnership(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
        EXPECT_EQ(TcgOpalSetGlobalLock(&session, "pw1", 3, TRUE, TRUE), kTcgOk);
      }
    }
    // The block and the used-up tries must be in place before the probe, because the record learns
    // of them there. Set later, the record would still describe a drive without them.
    if (start == Start::SidBlocked) tper->Faults().sidBlocked = true;
    // SID's tries on Opal drives, BandMaster0's on Enterprise ones.
    if (start == Start::TriesUsed) tper->SetTries(kind == SscKind::Enterprise ? 0 : 5, 5);
    SecurityDeviceRecord &record = Probe(overNvme);
    // This lives in the record and not in the TPer, so it is set after the probe has filled the
    // record in.
    if (start == Start::AtaPassword) record.AtaPasswordEnabled = 1;
    // Drops what the set-up and the probe printed and logged, so that a test sees the output and
    // methods of the function it calls and can compare the log as a whole.
    ClearConsole();
    tper->ClearLog();
    return record;
  }

  std::vector<UINT8> &Media(bool overNvme) { return overNvme ? nvme->Disk(0).Bytes() : directMedia; }

  // Relies on the fill value 1, so it fits namespace 1 and directMedia. Namespace 2 starts as all
  // twos and would read as Changed before anything touched it. An empty vector counts as Intact,
  // since all_of holds for no elements.
  static Data DataOf(const std::vector<UINT8> &media) {
    if (std::all_of(media.begin(), media.end(), [](UINT8 b) { return b == 1; })) return Data::Intact;
    if (std::all_of(media.begin(), media.end(), [](UINT8 b) { return b == 0; })) return Data::Zero;
    return Data::Changed;
  }
};

int gResets = 0;
// Returns to its caller, as a real reset would not, so the tests can see what the functions give
// when the hook comes back.
void CountReset(void *, const SecurityDeviceRecord *) { ++gResets; }

// Each row gets a newly prepared drive, so no row depends on what an earlier one left behind.
TEST_F(TcgFunctionsTest, EachFunctionOnEachDriveState) {
  for (bool overNvme : {true, false}) {
    for (const FunctionCase &c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (overNvme ? " over NVMe" : " over the direct transport"));
      SecurityDeviceRecord &record = Prepare(c.kind, c.start, overNvme);
      EFI_STATUS status = EFI_SUCCESS;
      switch (c.fn) {
        case Fn::Set: status = TcgSetPassword(&record, c.password); break;
        case Fn::Change: status = TcgChangePassword(&record, c.password, c.old); break;
        // Clear takes the password's length explicitly, while the other functions take a
        // terminated string.
        case Fn::Clear: status = TcgClearPassword(&record, c.password, AsciiStrLen(c.password)); break;
        case Fn::Erase:
        case Fn::EraseEmpty: status = TcgEraseWithPassword(&record, c.password); break;
      }
      EXPECT_EQ(status, c.status);
      // Some refusals print nothing that is checked: "set, owned" gives EFI_UNSUPPORTED with an
      // empty line, and the console must then not contain "Failed".
      if (*c.line != 0) {
        EXPECT_NE(Console().find(c.line), std::string::npos) << Console();
      } else {
        EXPECT_EQ(Console().find("Failed"), std::string::npos) << Console();
      }
      EXPECT_EQ(tper->SidPin(), c.sid != nullptr ? c.sid : tper->Config().msid);
      // Setting a password changes more than SID. On Enterprise drives BandMaster0 must carry the
      // same PIN, or the MSID when there is no owner. On the others the Locking SP must be active,
      // with Admin1 holding SID's password. For those an unowned end state leaves life cycle and
      // Admin1 unchecked.
      if (c.kind == SscKind::Enterprise) {
        EXPECT_EQ(tper->BandMaster0Pin(), c.sid != nullptr ? c.sid : tper->Config().msid);
      } else if (c.sid != nullptr) {
        EXPECT_EQ(tper->LockingLifeCycle(), 9);
        EXPECT_EQ(tper->Admin1Pin(), c.sid);
      }
      EXPECT_EQ(tper->GlobalRange().readLockEnabled, c.rangeLockEnabled);
      EXPECT_EQ(tper->GlobalRange().writeLockEnabled, c.rangeLockEnabled);
      EXPECT_FALSE(tper->GlobalRange().readLocked) << "a function leaves the range open for this boot";
      EXPECT_EQ(DataOf(Media(overNvme)), c.data);
      // Holds for failed rows too: a wrong password or a refused method must not leave a session
      // open on the drive.
      EXPECT_FALSE(tper->SessionOpen());
      // These refusals are decided from the record alone. Used-up tries are left out of the
      // condition, so for them the table does not pin whether anything was sent.
      if ((c.start == Start::Factory && c.fn == Fn::Clear) || c.start == Start::SidBlocked || c.start == Start::AtaPassword) {
        EXPECT_TRUE(tper->Log().empty()) << "nothing sent after discovery";
      }
    }
  }
}

TEST_F(TcgFunctionsTest, EraseWithoutPasswordOnAnUnownedDriveRevertsWithTheMsid) {
  SecurityDeviceRecord &record = Prepare(SscKind::Opal2, Start::Factory, true);
  ASSERT_EQ(TcgEraseWithPassword(&record, ""), EFI_SUCCESS);
  // The order matters: the Locking SP has to be activated before a session as Admin1 can open on
  // it, and it is reverted before the Admin SP. No EndSession follows RevertSP or Revert, because
  // the drive ends those sessions itself.
  const std::vector<std::string> expected = {"StartSession AdminSP Anybody", "Get DataRemovalMechanism", "EndSession",
                                             "StartSession AdminSP Anybody", "Get C_PIN_SID", "EndSession",
                                             "StartSession AdminSP SID", "Activate LockingSP", "EndSession",
                                             "StartSession LockingSP Admin1", "RevertSP LockingSP",
                                             "StartSession AdminSP SID", "Revert AdminSP"};
  EXPECT_EQ(tper->Log(), expected);
  EXPECT_EQ(TcgEraseWithPassword(&record, nullptr), EFI_INVALID_PARAMETER) << "a missing password is not an empty one";
  SecurityDeviceRecord &owned = Prepare(SscKind::Opal2, Start::Owned, true);
  // 33 characters. Too long a password has its own status, distinct from the EFI_DEVICE_ERROR that
  // a wrong one gives.
  EXPECT_EQ(TcgEraseWithPassword(&owned, "123456789012345678901234567890123"), EFI_BUFFER_TOO_SMALL);
}

TEST_F(TcgFunctionsTest, EnterpriseTriesUsedUpEndTheBootThroughTheHook) {
  // EraseEmpty merely picks the erase branch here; the password passed below is "pw1", not an
  // empty one.
  for (Fn fn : {Fn::Set, Fn::EraseEmpty}) {
    SecurityDeviceRecord &record = Prepare(SscKind::Enterprise, Start::TriesUsed, true);
    ASSERT_EQ(record.TryLimitReached, 1);
    TcgFunctions().coldReset = CountReset;
    // Set back on each pass, so that the count of 1 below belongs to this call alone.
    gResets = 0;
    const EFI_STATUS status = fn == Fn::Set ? TcgSetPassword(&record, "pw1") : TcgEraseWithPassword(&record, "pw1");
    EXPECT_EQ(status, EFI_ABORTED) << "the hook returned";
    EXPECT_EQ(gResets, 1);
    if (fn == Fn::EraseEmpty) {
      EXPECT_NE(Console().find("Tries column value equal to its TryLimit column value. Global reset the system for setting Tries to zero.\n"), std::string::npos);
    }
    // The power cycle clears the counter: the next boot's probe finds no limit reached.
    tper->PowerOn();
    SecurityDeviceRecord &again = Probe(true);
    EXPECT_EQ(again.TryLimitReached, 0);
  }
}

TEST_F(TcgFunctionsTest, ActivateOnlyAnInactiveLockingSpOfAnUnownedDrive) {
  SecurityDeviceRecord &record = Prepare(SscKind::Opal2, Start::Factory, true);
  EXPECT_EQ(TcgActivateLockingSp(&record), kTcgOk);
  EXPECT_EQ(tper->LockingLifeCycle(), 9);
  // The function goes by the record's life cycle. With 9 there it reports success and sends
  // nothing, as the empty log shows.
  record.LockingSpLifeCycle = 9;
  tper->ClearLog();
  EXPECT_EQ(TcgActivateLockingSp(&record), kTcgOk);
  EXPECT_TRUE(tper->Log().empty());
  // The record now says inactive although the drive is already active. That makes the function
  // send its commands again, so the busy fault has something to fail.
  record.LockingSpLifeCycle = 8;
  tper->Faults().spBusy = 1;
  EXPECT_EQ(TcgActivateLockingSp(&record), kTcgFail);
  EXPECT_NE(Console().find("Activate Locking SP failed!\n"), std::string::npos);
}

TEST_F(TcgFunctionsTest, PyriteOneKeepsDataThroughARevertSoTheBusErasesIt) {
  // NVMe: Format NVM with secure erase setting 1 after the revert.
  SecurityDeviceRecord &record = Prepare(SscKind::Pyrite1, Start::Factory, true);
  ASSERT_EQ(TcgEraseWithPassword(&record, ""), EFI_SUCCESS);
  EXPECT_EQ(DataOf(Media(true)), Data::Zero);
  // Exactly one Format: a second would erase the namespace again for nothing.
  EXPECT_EQ(std::count(nvme->AdminCommands().begin(), nvme->AdminCommands().end(), 0x80), 1);
  EXPECT_NE(Console().find("Starting do Nvme Format command! Please Waiting!\n"), std::string::npos);
  // Pyrite 2 removes the data itself: no Format.
  SecurityDeviceRecord &v2 = Prepare(SscKind::Pyrite2, Start::Factory, true);
  ASSERT_EQ(TcgEraseWithPassword(&v2, ""), EFI_SUCCESS);
  // The count is 0 and not 1 because Prepare installed a new controller, whose list does not hold
  // the Format from the first part.
  EXPECT_EQ(std::count(nvme->AdminCommands().begin(), nvme->AdminCommands().end(), 0x80), 0);
  // SATA: the ATA erase the security erase driver hands in, with the password used.
  static std::string erasedWith;
  // The hook has no captures, so it reports through a static. It stays set across the Prepare call
  // that follows, and it leaves the media alone, which is why they are still intact afterwards.
  TcgFunctions().ataSecurityErase = [](SecurityDeviceRecord *, const CHAR8 *password) {
    erasedWith = password;
    return EFI_SUCCESS;
  };
  SecurityDeviceRecord &sata = Prepare(SscKind::Pyrite1, Start::Factory, false);
  ASSERT_EQ(TcgEraseWithPassword(&sata, ""), EFI_SUCCESS);
  // The caller passed an empty password, but the hook receives the MSID, which is the password the
  // revert really used on this unowned drive.
  EXPECT_EQ(erasedWith, tper->Config().msid);
  EXPECT_EQ(DataOf(directMedia), Data::Intact) << "the model keeps it; the ATA erase would not";
  // The hook table outlives Prepare, so the hook has to be removed by hand before the case without
  // one.
  TcgFunctions().ataSecurityErase = nullptr;
  SecurityDeviceRecord &bare = Prepare(SscKind::Pyrite1, Start::Factory, false);
  EXPECT_EQ(TcgEraseWithPassword(&bare, ""), EFI_DEVICE_ERROR) << "without the ATA erase the data would stay";
}

TEST_F(TcgFunctionsTest, AClearOnAnAtaLockedDriveGoesToAta) {
  SecurityDeviceRecord &record = Prepare(SscKind::Opal2, Start::AtaPassword, false);
  EXPECT_EQ(TcgClearPassword(&record, "pw", 2), EFI_UNSUPPORTED) << "no ATA side handed in";
  static UINTN clearedLength = 0;
  // The length is recorded to show that the caller's value reaches the ATA side unchanged.
  TcgFunctions().ataClearPassword = [](SecurityDeviceRecord *, const CHAR8 *, UINTN length) {
    clearedLength = length;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(TcgClearPassword(&record, "pw", 2), EFI_SUCCESS);
  EXPECT_EQ(clearedLength, 2u);
}

// ---- PSID ----------------------------------------------------------------------------------

TEST_F(TcgFunctionsTest, PsidRevertByItsThreePaths) {
  constexpr const char *kWrongPsid = "Erase Failed! You may input wrong PSID!\n";
  // No owner: an erase with the MSID.
  SecurityDeviceRecord &unowned = Prepare(SscKind::Opal2, Start::Factory, true);
  // A copy, because each later Prepare replaces the TPer this string comes from. The new ones have
  // the same default PSID, so it stays valid for them.
  const std::string psid = tper->Config().psid;
  EXPECT_EQ(TcgPsidRevert(&unowned, psid.c_str()), EFI_SUCCESS);
  EXPECT_NE(std::find(tper->Log().begin(), tper->Log().end(), "StartSession AdminSP SID"), tper->Log().end()) << "reverted as SID with the MSID";
  EXPECT_EQ(DataOf(Media(true)), Data::Changed);

  // Owned: a session as PSID and Revert.
  SecurityDeviceRecord &owned = Prepare(SscKind::Opal2, Start::Owned, true);
  EXPECT_EQ(TcgPsidRevert(&owned, "WRONGPSID"), EFI_DEVICE_ERROR);
  EXPECT_NE(Console().find(kWrongPsid), std::string::npos);
  EXPECT_TRUE(tper->Owned());
  // The same record is used again after the wrong PSID, so a failed attempt must leave both the
  // record and the drive fit for another try.
  EXPECT_EQ(TcgPsidRevert(&owned, psid.c_str()), EFI_SUCCESS);
  EXPECT_FALSE(tper->Owned());
  // The log ends with the revert, as the drive closes the session itself and no EndSession may
  // follow.
  EXPECT_EQ(tper->Log().back(), "Revert AdminSP");
  EXPECT_EQ(DataOf(Media(true)), Data::Changed);

  // SID blocked: the PSID revert, a new probe and an erase; Block SID stays until power-on, so
  // the erase is refused and its status is what the function gives, though the PSID revert
  // already took the drive back.
  SecurityDeviceRecord &blocked = Prepare(SscKind::Opal2, Start::Owned, true);
  // Start names one state at a time, so the block is added here to an owned drive. The record was
  // probed before it, hence the new probe on the next line.
  tper->Faults().sidBlocked = true;
  TcgProbeRecord(&blocked);
  EXPECT_EQ(TcgPsidRevert(&blocked, psid.c_str()), EFI_UNSUPPORTED);
  EXPECT_FALSE(tper->Owned());
  EXPECT_NE(Console().find(kBlocked), std::string::npos);
  EXPECT_EQ(std::count(tper->Log().begin(), tper->Log().end(), "Revert AdminSP"), 2) << "reverted once more after the failed erase";

  // Enterprise: authenticate PSID in an Admin SP session, RevertSP.
  SecurityDeviceRecord &enterprise = Prepare(SscKind::Enterprise, Start::Owned, true);
  EXPECT_EQ(TcgPsidRevert(&enterprise, psid.c_str()), EFI_SUCCESS);
  EXPECT_FALSE(tper->Owned());
  EXPECT_EQ(tper->Log().back(), "RevertSP AdminSP");
}

TEST_F(TcgFunctionsTest, APsidThatCannotBeSentFailsBeforeAnyCommand) {
  SecurityDeviceRecord &record = Prepare(SscKind::Opal2, Start::Owned, true);
  // Prepare has already sent commands, so the test compares with this count and does not expect
  // zero.
  const UINTN sent = tper->Sent().size();
  // 41 characters, too long to be sent as a PSID. It is refused as a bad parameter, unlike a wrong
  // PSID, which gives EFI_DEVICE_ERROR.
  EXPECT_EQ(TcgPsidRevert(&record, std::string(41, 'P').c_str()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TcgPsidRevert(&record, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TcgPsidRevert(nullptr, "x"), EFI_INVALID_PARAMETER);
  // A copy, so that the fixture's own record keeps its ComID. The pointer and the PSID are
  // acceptable in the call below, which leaves the zero ComID as the reason for refusal.
  SecurityDeviceRecord noComId = record;
  noComId.BaseComId = 0;
  EXPECT_EQ(TcgPsidRevert(&noComId, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tper->Sent().size(), sent);
  EXPECT_TRUE(tper->Owned());
}

// ---- NVMe ----------------------------------------------------------------------------------

// Format NVM keeps the namespace's format and protection and asks for a user-data erase.
struct Cdw10Case {
  // The namespace's format and protection bytes as Identify Namespace gives them. Their upper bits
  // may be set and must not reach the command.
  UINT8 flbas, dps;
  UINT32 cdw10;
};
// cdw10 is 0x200 (secure erase setting 1 at bit 9), plus the low five bits of flbas, plus the low
// four bits of dps shifted left by 5. For 0x01 and 0x09: 0x200 + 0x01 + 0x120 = 0x321. For 0xE0
// and 0xF0 the bits kept are all zero, which leaves 0x200.
constexpr Cdw10Case kCdw10[] = {{0x00, 0x00, 0x200}, {0x10, 0x00, 0x210}, {0x01, 0x09, 0x321}, {0x1F, 0x0F, 0x3FF}, {0xE0, 0xF0, 0x200}};

TEST_F(TcgFunctionsTest, FormatKeepsTheNamespacesFormat) {
  for (const Cdw10Case &c : kCdw10) {
    Restart();
    host::PciPlace place{1, 0, 0, 0x144D, 0xA80A, 0x010802, host::DevicePathBuilder().PciRoot(0).Pci(0x01, 0x01).Pci(0x00, 0x00).Build()};
    // Built here and not by InstallNvme, because each row needs its own flbas and dps on the
    // namespace.
    host::NvmeController controller(place, "S", "M");
    controller.AddNamespace({1, 0, std::vector<UINT8>(4096, 1), nullptr, c.flbas, c.dps});
    ASSERT_EQ(controller.Install(platform->Protocols(), platform->Devices().pci), EFI_SUCCESS);
    SecurityDeviceRecord record{};
    record.Kind = kSecurityDeviceNvme;
    record.NvmePassThru = controller.PassThru();
    record.NamespaceId = 1;
    // Kept and checked last: the command sent is of interest even in the rows where the controller
    // refuses it.
    const EFI_STATUS status = NvmeFormatErase(&record);
    // Ends the test if nothing was sent, since back() on an empty log is undefined.
    ASSERT_FALSE(controller.AdminLog().empty());
    const host::NvmeAdminRecord &format = controller.AdminLog().back();
    EXPECT_EQ(format.opcode, 0x80);
    EXPECT_EQ(format.nsid, 1u);
    EXPECT_EQ(format.cdw10, c.cdw10) << std::hex << +c.flbas << "/" << +c.dps;
    // A timeout of 0 makes the pass-thru wait without limit, as a format can take far longer than
    // an ordinary command.
    EXPECT_EQ(format.timeout, 0u);
    // This controller has one format without protection: only that one formats.
    EXPECT_EQ(status, c.cdw10 == 0x200 ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  }
}

TEST_F(TcgFunctionsTest, FormatErasesTheRecordsNamespaceOnly) {
  UseTper({});
  // Two namespaces, so that a Format aimed at the wrong one, or at both, shows up in the first
  // one's data.
  InstallNvme(2);
  SecurityDeviceRecord record{};
  record.Kind = kSecurityDeviceNvme;
  record.NvmePassThru = nvme->PassThru();
  record.NamespaceId = 2;
  ASSERT_EQ(NvmeFormatErase(&record), EFI_SUCCESS);
  EXPECT_EQ(DataOf(nvme->Disk(0).Bytes()), Data::Intact) << "namespace 1 untouched";
  EXPECT_EQ(DataOf(nvme->Disk(1).Bytes()), Data::Zero);
  record.NamespaceId = 0;
  EXPECT_EQ(NvmeFormatErase(&record), EFI_UNSUPPORTED) << "no namespace known: nothing formatted";
  // One past the last namespace installed. It is refused in the same way as an unknown one.
  record.NamespaceId = 3;
  EXPECT_EQ(NvmeFormatErase(&record), EFI_UNSUPPORTED);
}

// An erase time as the drive reports it, and the line it must print. From 1 to 254 the value
// counts units of two minutes, so 0x1E, which is 30, prints 60. 0 and 255 have texts of their own,
// and 256 and above are undefined.
struct EraseTimeCase {
  UINT16 time;
  const char *line;
};
constexpr EraseTimeCase kEraseTimes[] = {
    {0, "Not specified!\n"}, {1, "2 mins!\n"}, {0x1E, "60 mins!\n"}, {254, "508 mins!\n"}, {255, "Greater than 508 mins!\n"}, {256, "Un Defined!\n"}, {0xFFFF, "Un Defined!\n"}};

TEST_F(TcgFunctionsTest, Sat3EraseTimesPrintInDecimalMinutes) {
  for (const EraseTimeCase &c : kEraseTimes) {
    host::TperConfig none;
    // No TCG behind the controller, so the erase under test is the ATA security one.
    none.kind = SscKind::None;
    UseTper(none);
    InstallNvme();
    nvme->AtaSecurity().supported = true;
    nvme->AtaSecurity().eraseTime = c.time;
    SecurityDeviceRecord record{};
    record.Kind = kSecurityDeviceNvme;
    record.NvmePassThru = nvme->PassThru();
    record.NamespaceId = 1;
    const UINT8 *info = NvmeGetAtaSecurityInfo(nvme->PassThru());
    ASSERT_NE(info, nullptr);
    // Taken from the drive's own answer, so the test also covers the bit that announces ATA
    // security.
    record.AtaSecuritySupported = info[9] & 1;
    ClearConsole();
    ASSERT_EQ(NvmeSecureErase(&record, ""), EFI_SUCCESS);
    // Compares the whole console, so nothing else may be printed. For 0x1E it is the heading, a
    // newline and then "60 mins!".
    EXPECT_EQ(Console(), std::string("Estimated Time:      \n") + c.line);
    EXPECT_EQ(DataOf(nvme->Disk(0).Bytes()), Data::Zero);
  }
}

TEST_F(TcgFunctionsTest, Sat3EraseSendsPrepareThenUnitWithThePassword) {
  host::TperConfig none;
  none.kind = SscKind::None;
  UseTper(none);
  InstallNvme();
  host::NvmeAtaSecurity &ata = nvme->AtaSecurity();
  ata.supported = ata.enabled = true;
  ata.password = "secret";
  SecurityDeviceRecord record{};
  record.Kind = kSecurityDeviceNvme;
  record.NvmePassThru = nvme->PassThru();
  record.NamespaceId = 1;
  record.AtaSecuritySupported = 1;
  // The wrong password goes first: it must fail and leave the data, and the drive must still
  // accept the right one afterwards.
  EXPECT_EQ(NvmeSecureErase(&record, "wrong"), EFI_DEVICE_ERROR);
  EXPECT_EQ(DataOf(nvme->Disk(0).Bytes()), Data::Intact);
  ASSERT_EQ(NvmeSecureErase(&record, "secret"), EFI_SUCCESS);
  EXPECT_FALSE(ata.enabled);
  const auto &log = nvme->AdminLog();
  // Needed before the log is indexed from its end.
  ASSERT_GE(log.size(), 2u);
  // The top byte is the security protocol, 0xEF, and the next two bytes are its specific field:
  // 0x0003 for the prepare here, 0x0004 for the erase unit below. The prepare has to come directly
  // before the erase.
  EXPECT_EQ(log[log.size() - 2].cdw10, 0xEF000300u);
  // In units of 100 ns, so one second. The erase itself gets 0, which waits without limit.
  EXPECT_EQ(log[log.size() - 2].timeout, 10000000u);
  EXPECT_EQ(log.back().cdw10, 0xEF000400u);
  // The transfer length in bytes of the block that carries the password.
  EXPECT_EQ(log.back().cdw11, 36u);
  EXPECT_EQ(log.back().timeout, 0u);
  // Without ATA security the erase is a Format.
  record.AtaSecuritySupported = 0;
  ASSERT_EQ(NvmeSecureErase(&record, ""), EFI_SUCCESS);
  EXPECT_EQ(nvme->AdminLog().back().opcode, 0x80);
  record.NvmePassThru = nullptr;
  EXPECT_EQ(NvmeSecureErase(&record, ""), EFI_UNSUPPORTED);
}

TEST_F(TcgFunctionsTest, ProtocolListAndIdentifyAreReadWithinTheirBuffers) {
  InstallNvme();
  EXPECT_TRUE(NvmeSecurityProtocolSupported(nvme->PassThru(), 0x01));
  EXPECT_FALSE(NvmeSecurityProtocolSupported(nvme->PassThru(), 0xEF));
  // A count far above what fits: only what the list holds, and never past 504 entries.
  nvme->Faults().protocolListCount = 0xFFFF;
  EXPECT_TRUE(NvmeSecurityProtocolSupported(nvme->PassThru(), 0x01));
  std::vector<UINT8> list(600, 0);  // more than a 512-byte answer holds
  // Bytes 6 and 7 hold the count, high byte first, and the entries start at byte 8. This count of
  // 65535 claims far more than the 600 bytes present.
  list[6] = 0xFF, list[7] = 0xFF;
  // Byte 512, the first one past a 512-byte answer. The entry at 8 + 503, byte 511, is the last
  // that may match.
  list[8 + 504] = 0x42;
  EXPECT_FALSE(NvmeProtocolListed(list, 0x42)) << "entry 505 is not examined";
  list[8 + 503] = 0x42;
  EXPECT_TRUE(NvmeProtocolListed(list, 0x42));
  // Seven bytes end in the middle of the count, so there is no list to look at.
  EXPECT_FALSE(NvmeProtocolListed(std::span<const UINT8>(list.data(), 7), 0x00));
  // The count says 9 entries but one byte follows it. Looking for 0x00 would tempt a reader that
  // trusts the count to go on past the end.
  std::vector<UINT8> shortList = {0, 0, 0, 0, 0, 0, 0x00, 0x09, 0x01};
  EXPECT_TRUE(NvmeProtocolListed(shortList, 0x01));
  EXPECT_FALSE(NvmeProtocolListed(shortList, 0x00)) << "the count past the data read no further";

  nvme->Faults().shortIdentify = true;
  EXPECT_EQ(NvmeIdentifyController(nvme->PassThru()), nullptr);
  // The support check depends on Identify Controller, so when that cannot be read the answer is
  // no.
  EXPECT_FALSE(NvmeSecurityProtocolSupported(nvme->PassThru(), 0x01));
  nvme->Faults().shortIdentify = false;
  nvme->Faults().failOpcode = 0x06;
  nvme->Faults().failStatus = 0x02;
  EXPECT_EQ(NvmeIdentifyController(nvme->PassThru()), nullptr) << "a failed completion under a successful pass-thru";
  // Cleared so that the Identify below succeeds again.
  nvme->Faults().failOpcode = 0;
  // The caller owns the returned buffer; PoolPtr frees it at the end of the test.
  PoolPtr<UINT8> identify(NvmeIdentifyController(nvme->PassThru()));
  ASSERT_TRUE(identify);
  EXPECT_EQ(identify.Get()[256] & 1, 1) << "OACS: security send and receive";

  // A drive with nothing behind the security commands does not claim them.
  host::TperConfig none;
  none.kind = SscKind::None;
  UseTper(none);
  InstallNvme();
  EXPECT_FALSE(NvmeSecurityProtocolSupported(nvme->PassThru(), 0x01));
  // The protocol is absent altogether, and not installed in a form that fails when called.
  EXPECT_EQ(nvme->StorageSecurity(0), nullptr);
  EXPECT_EQ(NvmeGetAtaSecurityInfo(nvme->PassThru()), nullptr);
}

}  // namespace
}  // namespace storage::testing
