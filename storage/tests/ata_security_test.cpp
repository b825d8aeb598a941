// The ATA security functions on the board's drive model through the private pass-thru: one table
// of function and drive state with the commands the drive saw, the console lines, the status and
// the state the drive is left in; the erase with and without a user password (and the temporary
// password taken off again when the erase fails); the erase-time rule; the password conversions.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/uefi_lib.h"
#include "storage/ata_security.h"
#include "storage/tests/ahci_fixture.h"

namespace storage::testing {
namespace {

// These are the standard ATA opcodes, so each command list below reads as the exact order in which
// the drive received them.
constexpr UINT8 kId = 0xEC, kSf = 0xEF, kSet = 0xF1, kUnl = 0xF2, kPrep = 0xF3, kErase = 0xF4, kFreeze = 0xF5, kDis = 0xF6;
// Seven characters long; the calls that take a separate length pass 7 with it.
constexpr char kOld[] = "oldpass";

// A security command straight to the drive model, as another host would have sent it.
void Direct(host::SataDrive &drive, UINT8 opcode, const std::string &password = {}, UINT8 features = 0, UINT8 count = 0) {
  // Word 0 stays zero, which in the ATA password block selects the user password; the password
  // starts at byte 2, zero padded.
  std::vector<UINT8> block(512, 0);
  std::memcpy(block.data() + 2, password.data(), password.size());
  host::AtaTaskFile t;
  t.command = opcode;
  t.features = features;
  t.count = count;
  // The task file goes straight into the drive model, past the HBA and the pass-thru, and its
  // outcome is ignored, so a wrong password is just one more failed attempt.
  drive.Complete(t, block, 0);
}

// The numbers are those SecurityState() reports: 1 no password, 2 the same but frozen, 4 locked, 5
// password set but unlocked, 6 that and frozen.
enum class From { Sec1, Sec2, Sec4, Sec5, Sec6, Sec6NoSsp, Expired };

// Expects the password to be in the drive already, put there by the hook in Arrange. In the SEC6
// cases the unlock has to precede the freeze: a frozen drive refuses the unlock, and a locked one
// refuses the freeze.
void Prepare(host::SataDrive &d, From start) {
  switch (start) {
    case From::Sec1: break;
    case From::Sec2: Direct(d, kFreeze); break;
    // Nothing to send: a drive that comes up with a user password is already locked.
    case From::Sec4: break;
    case From::Sec5: Direct(d, kUnl, kOld); break;
    case From::Sec6: Direct(d, kUnl, kOld); Direct(d, kFreeze); break;
    // SET FEATURES 0x90 with count 6 disables software settings preservation (SSP), so a port
    // reset alone then drops the freeze.
    case From::Sec6NoSsp: Direct(d, kUnl, kOld); Direct(d, kFreeze); Direct(d, kSf, {}, 0x90, 6); break;
    case From::Expired:
      // Five failed unlocks use up the ATA attempt counter. The "clear when expired" row shows the
      // right password still refused, even after the recovery.
      for (int i = 0; i < 5; ++i) Direct(d, kUnl, "wrong");
      break;
  }
}

bool HasPassword(From s) { return s != From::Sec1 && s != From::Sec2; }

struct Row {
  const char *name;
  From start;
  // Takes the fixture's record at call time, since every row boots again and gets a new one.
  std::function<EFI_STATUS(SecurityDeviceRecord *)> call;
  EFI_STATUS status;
  // Compared as a whole, so an additional or missing IDENTIFY fails the row as much as a wrong
  // security command.
  std::vector<UINT8> commands;
  std::string lines;
  int state;
  // Run after Arrange, so an injected fault cannot hit the boot or the commands that bring the
  // drive to its starting state.
  std::function<void(host::SataDrive &, host::AhciHba &)> faults = nullptr;
};

// The line for the model's default erase time; rows that also set a temporary password expect this
// line first.
const std::string kEstimate = "Estimated Time:      2 Minutes\n";
const std::string kTemporary = "HDD has no user password: a temporary user password is set for the erase.\n";

class AtaSecurityTest : public AhciTest {
 protected:
  // Keeps the base fixture from booting: the starting state differs per test and per table row, so
  // each boots for itself.
  void SetUp() override {}
  // A board in the shared form (as it boots) with the private pass-thru started and the drive in
  // the starting state; the drive's command log is clean afterwards.
  void Arrange(From start, const std::function<void(host::SataDrive &)> &configure = nullptr) {
    BoardSetup setup;
    setup.platformDriver = true;
    setup.drives[0].config.sectors = 2048;
    // The hook holds copies of both arguments. It gives the drive its password ahead of the
    // platform's start, which is why the drive then comes up locked.
    setup.drives[0].prepare = [start, configure](host::SataDrive &d) {
      if (HasPassword(start)) d.PresetUserPassword(kOld);
      if (configure) configure(d);
    };
    Boot(setup);
    ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
    // The state is set only once the pass-thru runs, so nothing done to the port while starting
    // can change it.
    Prepare(Drive(), start);
    // Boot and Prepare send commands too; clearing here leaves only those of the function under
    // test.
    Drive().ClearCommands();
    platform->Console().ClearOutput();
    record = Record();
  }
  SecurityDeviceRecord record{};
};

TEST_F(AtaSecurityTest, EachFunctionInEachDriveState) {
  // The helpers capture bare pointers, which holds because they are given string literals or kOld,
  // all alive for the whole run.
  auto set = [](const char *p) { return [p](SecurityDeviceRecord *r) { return AtaSetPassword(r, p); }; };
  auto change = [](const char *n, const char *o) { return [n, o](SecurityDeviceRecord *r) { return AtaChangePassword(r, n, o); }; };
  auto clear = [](const char *p) { return [p](SecurityDeviceRecord *r) { return AtaClearPassword(r, p, std::strlen(p)); }; };
  auto erase = [](const char *p) { return [p](SecurityDeviceRecord *r) { return AtaSecurityErase(r, p); }; };
  // A change or clear reads IDENTIFY once for the enabled state, runs the recovery, then reads it
  // again. The recovery costs one IDENTIFY on an unfrozen drive, hence three in all. On SEC6 it is
  // IDENTIFY, SET FEATURES, IDENTIFY, so a change sends kId, then kId kSf kId, then kId; the port
  // reset leaves the drive locked, so kUnl, kDis and kSet follow. With SSP already off, kSf drops
  // out.
  const Row rows[] = {
      {"set on SEC1", From::Sec1, set("newpass"), EFI_SUCCESS, {kSet}, "", 5},
      {"set on SEC4: the drive refuses", From::Sec4, set("newpass"), EFI_DEVICE_ERROR, {kSet}, "", 4},
      {"set with 0x7F", From::Sec1, set("bad\x7F"), EFI_INVALID_PARAMETER, {}, "", 1},
      {"set empty", From::Sec1, set(""), EFI_UNSUPPORTED, {}, "", 1},
      {"change on SEC1", From::Sec1, change("newpass", ""), EFI_SUCCESS, {kId, kId, kId, kSet}, "", 5},
      {"change on SEC4, right old", From::Sec4, change("newpass", kOld), EFI_SUCCESS, {kId, kId, kId, kUnl, kDis, kSet}, "", 5},
      {"change on SEC4, wrong old", From::Sec4, change("newpass", "nope"), EFI_DEVICE_ERROR, {kId, kId, kId, kUnl},
       "ATA Device unlock User Pwd failed! Old Pwd may wrong!\n", 4},
      {"change on SEC5, wrong old", From::Sec5, change("newpass", "nope"), EFI_DEVICE_ERROR, {kId, kId, kId, kDis},
       "Old Password is not match with Password stored in Device!\n", 5},
      {"change on SEC4 without the old", From::Sec4, change("newpass", ""), EFI_UNSUPPORTED, {kId},
       "ATA Device user pwd already Enabled, Old Password shall 1 - 32 characters!\n", 4},
      {"change to a bad new password", From::Sec5, change("new\x80pass", kOld), EFI_INVALID_PARAMETER, {}, "", 5},
      {"change to a 33-character password", From::Sec5, change("123456789012345678901234567890123", kOld), EFI_INVALID_PARAMETER, {}, "", 5},
      {"change on SEC5 whose new password does not take: the old one again", From::Sec5, change("newpass", kOld), EFI_DEVICE_ERROR,
       {kId, kId, kId, kDis, kSet, kSet}, "", 5, [](host::SataDrive &d, host::AhciHba &) {
         // Only the first SET PASSWORD is aborted. The password was disabled just before, so the
         // second one, with the old password, brings the drive back to SEC5 instead of leaving it
         // open.
         d.Faults().abortCommand = kSet;
         d.Faults().abortTimes = 1;
       }},
      {"change on SEC6, SSP on", From::Sec6, change("newpass", kOld), EFI_SUCCESS, {kId, kId, kSf, kId, kId, kUnl, kDis, kSet}, "", 5},
      {"change on SEC6, SSP off", From::Sec6NoSsp, change("newpass", kOld), EFI_SUCCESS, {kId, kId, kId, kId, kUnl, kDis, kSet}, "", 5},
      {"change on SEC6, SSP cannot be disabled", From::Sec6, change("newpass", kOld), EFI_UNSUPPORTED, {kId, kId, kSf},
       "HDD already be frozen but cannot set SSP Feature to disabled!\n", 6, [](host::SataDrive &d, host::AhciHba &) { d.Faults().sspLockedWhileFrozen = true; }},
      {"change on SEC6, the port does not come back", From::Sec6NoSsp, change("newpass", kOld), EFI_UNSUPPORTED, {kId, kId},
       "HDD already be frozen but cannot reset Port!\n", 4, [](host::SataDrive &, host::AhciHba &h) { h.Faults().linkStaysDown = true; }},
      {"change on SEC6, still frozen after the reset", From::Sec6, change("newpass", kOld), EFI_UNSUPPORTED, {kId, kId, kSf, kId},
       "HDD already be frozen but cannot reset Security Status!\n", 6, [](host::SataDrive &d, host::AhciHba &) { d.Faults().sspIgnored = true; }},
      {"clear on SEC4, right", From::Sec4, clear(kOld), EFI_SUCCESS, {kId, kId, kId, kUnl, kDis}, "", 1},
      {"clear on SEC4, wrong", From::Sec4, clear("nope"), EFI_DEVICE_ERROR, {kId, kId, kId, kUnl}, "ATA Device unlock User Pwd failed! Pwd may wrong!\n", 4},
      {"clear on SEC1", From::Sec1, clear(kOld), EFI_UNSUPPORTED, {kId}, "ATA Device User Pwd doesn't be enabled!\n", 1},
      {"clear when expired", From::Expired, clear(kOld), EFI_DEVICE_ERROR, {kId, kId, kSf, kId, kId, kUnl},
       "ATA Device unlock User Pwd failed! Pwd may wrong!\n", 4},
      {"erase on SEC4 with the password", From::Sec4, erase(kOld), EFI_SUCCESS, {kId, kId, kId, kPrep, kErase}, kEstimate, 1},
      {"erase on SEC4, wrong password", From::Sec4, erase("nope"), EFI_ABORTED, {kId, kId, kId, kPrep, kErase}, kEstimate, 4},
      {"erase on SEC1: the temporary password", From::Sec1, erase(""), EFI_SUCCESS, {kId, kId, kId, kSet, kPrep, kErase}, kEstimate + kTemporary, 1},
      {"erase on SEC1 that fails: the temporary password goes again", From::Sec1, erase(""), EFI_ABORTED, {kId, kId, kId, kSet, kPrep, kErase, kDis},
       kEstimate + kTemporary, 1, [](host::SataDrive &d, host::AhciHba &) { d.Faults().abortCommand = kErase; }},
      {"erase on SEC1 whose prepare fails", From::Sec1, erase(""), EFI_ABORTED, {kId, kId, kId, kSet, kPrep, kDis}, kEstimate + kTemporary, 1,
       [](host::SataDrive &d, host::AhciHba &) { d.Faults().abortCommand = kPrep; }},
      {"erase on SEC2: recovered first", From::Sec2, erase(""), EFI_SUCCESS, {kId, kId, kSf, kId, kId, kSet, kPrep, kErase}, kEstimate + kTemporary, 1},
      {"erase with a 33-character password", From::Sec4, erase("123456789012345678901234567890123"), EFI_OUT_OF_RESOURCES, {}, "", 4},
      {"unlock on SEC4", From::Sec4, [](SecurityDeviceRecord *r) { return AtaUnlock(r, kOld, 7); }, EFI_SUCCESS, {kUnl}, "", 5},
      {"disable on SEC5", From::Sec5, [](SecurityDeviceRecord *r) { return AtaDisablePassword(r, kOld); }, EFI_SUCCESS, {kDis}, "", 1},
      {"recover a drive that is not frozen", From::Sec5, [](SecurityDeviceRecord *r) { return RecoverFrozenDrive(r); }, EFI_NOT_STARTED, {kId}, "", 5},
      {"recover on SEC6", From::Sec6, [](SecurityDeviceRecord *r) { return RecoverFrozenDrive(r); }, EFI_SUCCESS, {kId, kSf, kId}, "", 4},
  };
  // Each row gets a fresh boot, so no fault, attempt count or password carries over to the next.
  for (const Row &row : rows) {
    Arrange(row.start);
    if (row.faults) row.faults(Drive(), Hba());
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
    // tells which one it was.
    EXPECT_EQ(row.call(&record), row.status) << row.name;
    EXPECT_EQ(Drive().Commands(), row.commands) << row.name;
    EXPECT_EQ(platform->Console().Output(), row.lines) << row.name;
    // Read from the model directly, as an IDENTIFY would need another command.
    EXPECT_EQ(Drive().SecurityState(), row.state) << row.name << ": " << Drive().Describe();
  }
}

TEST_F(AtaSecurityTest, AChangedPasswordUnlocksAfterPowerOnAndAnEraseErasesTheData) {
  Arrange(From::Sec4);
  ASSERT_EQ(AtaChangePassword(&record, "new~pass", kOld), EFI_SUCCESS) << "'~' is the last character allowed";
  // A power cycle is what makes the password count: the change left the drive unlocked, and it
  // comes back as SEC4.
  Drive().PowerOn(platform->Clock().NowNs());
  EXPECT_EQ(Drive().SecurityState(), 4);
  // Sent past the driver's functions, so the drive itself answers which password it holds.
  Direct(Drive(), kUnl, kOld);
  EXPECT_EQ(Drive().SecurityState(), 4) << "the old password is gone";
  Direct(Drive(), kUnl, "new~pass");
  EXPECT_EQ(Drive().SecurityState(), 5);

  // Any value but zero will do, so that the zeros checked below can only come from the erase.
  std::fill(Drive().Media().begin(), Drive().Media().end(), 0x6B);
  const UINT64 start = platform->Clock().NowUs();
  ASSERT_EQ(AtaSecurityErase(&record, "new~pass"), EFI_SUCCESS);
  // 2 minutes are 120 s, or 120000000 microseconds on the platform's clock; a lower bound, because
  // waiting for completion may run a little over.
  EXPECT_GE(platform->Clock().NowUs() - start, 120000000u) << "the erase takes the two minutes word 89 reports";
  EXPECT_TRUE(std::all_of(Drive().Media().begin(), Drive().Media().end(), [](UINT8 b) { return b == 0; }));
}

TEST_F(AtaSecurityTest, TheEstimateFollowsWord89sFormat) {
  struct Case {
    UINT16 word;
    const char *line;
  };
  // Word 89 counts in units of 2 minutes, and bit 15 selects the longer format. 0x8010 gives 0x10
  // = 16, so 32 minutes. 0x0110 has bit 15 clear, so only the low byte counts: again 16 and 32,
  // not 272 and 544. 0x80FF gives 255, so 510.
  const Case cases[] = {{0x8010, "Estimated Time:      32 Minutes\n"}, {0x0110, "Estimated Time:      32 Minutes\n"}, {0x0000, "Estimated Time:      0 Minutes\n"},
                        {0x80FF, "Estimated Time:      510 Minutes\n"}};
  for (const Case &c : cases) {
    // The drive reports the word; its erase itself is quick, so the case stays fast.
    BoardSetup setup;
    setup.platformDriver = true;
    setup.drives[0].config.sectors = 2048;
    setup.drives[0].config.eraseTimeWord = c.word;
    // One second, whatever the word says.
    setup.drives[0].config.eraseDurationNs = 1000000000;
    // With a password set, the erase needs no temporary one, and the estimate is the only line
    // printed.
    setup.drives[0].prepare = [](host::SataDrive &d) { d.PresetUserPassword(kOld); };
    Boot(setup);
    ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
    platform->Console().ClearOutput();
    record = Record();
    // The zero word has to succeed as well, though the drive still takes its second: an estimate
    // of 0 minutes must not become an immediate timeout.
    EXPECT_EQ(AtaSecurityErase(&record, kOld), EFI_SUCCESS) << std::hex << c.word;
    EXPECT_EQ(platform->Console().Output(), c.line) << std::hex << c.word;
  }
}

TEST_F(AtaSecurityTest, WithoutTheTemporaryPasswordSettingNothingIsSet) {
  BoardSetup setup;
  setup.platformDriver = true;
  setup.temporaryPassword = "";
  Boot(setup);
  ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
  Drive().ClearCommands();
  record = Record();
  EXPECT_EQ(AtaSecurityErase(&record, ""), EFI_NOT_FOUND);
  // The setting is looked up after the state checks but before SET PASSWORD, so a failure leaves
  // the drive without a password.
  EXPECT_EQ(Drive().Commands(), (std::vector<UINT8>{kId, kId, kId}));
  EXPECT_EQ(Drive().SecurityState(), 1);
}

TEST_F(AtaSecurityTest, RecordsWithoutADriveOrAPassThruGetClearStatuses) {
  Arrange(From::Sec1);
  // A null record has two answers: set and change call it an invalid parameter, while erase, clear
  // and recover report no media.
  EXPECT_EQ(AtaSetPassword(nullptr, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AtaChangePassword(nullptr, "x", "y"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AtaSecurityErase(nullptr, "x"), EFI_NO_MEDIA);
  EXPECT_EQ(AtaClearPassword(nullptr, "x", 1), EFI_NO_MEDIA);
  EXPECT_EQ(RecoverFrozenDrive(nullptr), EFI_NO_MEDIA);
  SecurityDeviceRecord bare = record;
  bare.AtaPassThru = nullptr;
  EXPECT_EQ(AtaSetPassword(&bare, "x"), EFI_UNSUPPORTED);
  EXPECT_EQ(AtaUnlock(&bare, "x", 1), EFI_UNSUPPORTED);
  EXPECT_EQ(AtaEraseUnit(&bare, "x"), EFI_UNSUPPORTED);
  // With the frozen bit of word 128 reading 0, the answer is the same as for a drive that is not
  // frozen.
  EXPECT_EQ(RecoverFrozenDrive(&bare), EFI_NOT_STARTED) << "its IDENTIFY stays all zero";
  SecurityDeviceRecord nvme = record;
  // The kind alone decides here, as the copied record still has a working pass-thru.
  nvme.Kind = kSecurityDeviceNvme;
  platform->Console().ClearOutput();
  EXPECT_EQ(AtaClearPassword(&nvme, "x", 1), EFI_UNSUPPORTED);
  EXPECT_EQ(platform->Console().Output(), "Tool don't support disable Nvme device Pwd without TCG Security protocol! \n");
  nvme.Kind = kSecurityDeviceNone;
  EXPECT_EQ(AtaClearPassword(&nvme, "x", 1), EFI_UNSUPPORTED);
  SecurityDeviceRecord unsupported = record;
  // The record's flag is what counts: the drive behind it does support the feature set.
  unsupported.AtaSecuritySupported = 0;
  platform->Console().ClearOutput();
  EXPECT_EQ(AtaSecurityErase(&unsupported, "x"), EFI_UNSUPPORTED);
  EXPECT_EQ(platform->Console().Output(), "Device doesn't support ATA Security Protocol!\n");
  // The log has been empty since Arrange, so this covers every call of the test.
  EXPECT_TRUE(Drive().Commands().empty());
}

TEST_F(AtaSecurityTest, WithoutAnIdentifyBufferNothingIsRead) {
  Arrange(From::Sec4);
  // Drops what the functions keep between calls, so the next one has to allocate and meets the
  // injected failure.
  ResetAtaState();
  platform->Memory().InjectAllocationFailure(0, 8);
  EXPECT_EQ(AtaIdentifyDevice(record.AtaPassThru, 0), nullptr);
  EXPECT_EQ(AtaChangePassword(&record, "newpass", kOld), EFI_OUT_OF_RESOURCES);
  // IDENTIFY comes before any security command, so running out of memory cannot leave a drive half
  // changed.
  EXPECT_EQ(AtaSecurityErase(&record, kOld), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AtaClearPassword(&record, kOld, 7), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RecoverFrozenDrive(&record), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Drive().Commands().empty());
  // Allocation works again before the fixture takes the platform down.
  platform->Memory().InjectAllocationFailure(0, 0);
}

TEST_F(AtaSecurityTest, NoPasswordStaysInTheDriversBuffers) {
  Arrange(From::Sec4);
  ASSERT_EQ(AtaChangePassword(&record, "newpass", kOld), EFI_SUCCESS);
  // The block stays allocated between calls, so a password left in it would outlive the command
  // that needed it.
  const AtaCommandState &s = AtaState();
  ASSERT_NE(s.block, nullptr);
  // On SEC4 the change sends three password blocks: unlock and disable with the old password, set
  // with the new.
  EXPECT_TRUE(std::all_of(s.block, s.block + 512, [](UINT8 b) { return b == 0; })) << "the password block is zeroed after use";
}

// ---- Password conversions ---------------------------------------------------------------------

TEST(AtaPasswords, TheRangeOfCharactersAPasswordMayHave) {
  struct Case {
    const char *password;
    bool acceptable;
  };
  // Characters from 0x1A to 0x7E pass, both ends included, in a length of 1 to 32; one bad
  // character anywhere refuses the whole password.
  const Case cases[] = {{"a", true},          {"~", true},         {"\x1A", true},  {"\x19", false}, {"abc\x7F", false}, {"\x80", false},
                        {"", false},          {nullptr, false},    {"12345678901234567890123456789012", true},
                        {"123456789012345678901234567890123", false}};
  // A null pointer must not be streamed as a string, hence the substitute text.
  for (const Case &c : cases) EXPECT_EQ(AtaPasswordAcceptable(c.password), c.acceptable) << (c.password ? c.password : "(null)");
}

TEST(AtaPasswords, FieldsBecomeByteStringsTheWayDrivesHoldThem) {
  // 32 characters and the terminator.
  UINT8 buffer[33];
  // Filled with a non-zero pattern, so the zeros expected after the password prove that the rest
  // was cleared.
  std::memset(buffer, 0xCC, sizeof buffer);
  const CHAR16 field[] = u"Pa\u0173s";  // a character above 0xFF keeps its low byte
  ASSERT_EQ(AtaPasswordFromField(field, buffer), buffer);
  // 0x0173 keeps 0x73, which is 's', so the result is "Pass".
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), std::string("Pa\x73s"));
  EXPECT_TRUE(std::all_of(buffer + 4, buffer + 33, [](UINT8 b) { return b == 0; }));
  // A field of 33 characters with no terminator stops at 32.
  CHAR16 full[33];
  // Even the last element is a character, so only the length limit can stop the copy.
  for (CHAR16 &c : full) c = u'x';
  AtaPasswordFromField(full, buffer);
  EXPECT_EQ(buffer[31], 'x');
  // The 33rd character is dropped for the terminator.
  EXPECT_EQ(buffer[32], 0);
}

// Uses the board fixture because the conversion allocates its result, unlike the one above that
// fills the caller's buffer.
class TcgPasswordTest : public AhciTest {};

TEST_F(TcgPasswordTest, TheTcgFormIsReversedAsDrivesSetThroughThePageHoldIt) {
  UINT8 *reversed = TcgPasswordFromField(u"abc123");
  ASSERT_NE(reversed, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(reversed)), "321cba");
  // The result belongs to the caller, who gives it back through this function.
  FreePasswordBuffer(reversed);
  // An empty field and a null one both give null, so there is nothing to free.
  EXPECT_EQ(TcgPasswordFromField(u""), nullptr);
  EXPECT_EQ(TcgPasswordFromField(nullptr), nullptr);
  CHAR16 full[33];
  // The alphabet wraps after 26 letters, and no element is a terminator.
  for (int i = 0; i < 33; ++i) full[i] = static_cast<CHAR16>(u'a' + i % 26);
  reversed = TcgPasswordFromField(full);
  ASSERT_NE(reversed, nullptr);
  // strlen also needs the terminator behind the 32 characters; without it the count would run on.
  EXPECT_EQ(std::strlen(reinterpret_cast<char *>(reversed)), 32u) << "at most the field's 32 characters";
  FreePasswordBuffer(reversed);
}

}  // namespace
}  // namespace storage::testing
