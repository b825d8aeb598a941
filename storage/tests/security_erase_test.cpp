// SecurityEraseDxe on the board's drives: the page each kind of disk gets, a choice made on it
// running at the next boot (then the reset, the status shown once), choices that must not run,
// the wipe that comes first, the dispatch by function and disk state, and the variable and
// configuration strings as outside input.
#include <cstring>

#include "host/testing/reset_matchers.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/ata_security.h"
#include "storage/security_erase/security_erase.h"
#include "storage/tcg/tcg_functions.h"
#include "storage/tests/page_fixture.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/ata_pass_thru.h"

namespace storage::testing {
namespace {

// Drives the security-erase driver through whole boots and, below that, through its dispatch and
// form builder. A choice gets into the driver's variable by answering the page or by writing the
// variable directly; the next entry wipes it, runs it on the matching disk and resets, and the
// entry after that shows the recorded status. Boot() has to come before Entry(), since it supplies
// the image and the platform. Drives and variables carry over from boot to boot, so each test can
// follow one choice through them.
constexpr char kPage[] = "HavroxSecEFrom";

class SecurityEraseTest : public PageBoardTest {
 protected:
  EFI_STATUS Entry() { return SecurityEraseEntry(image, platform->SystemTable()); }
  // A boot whose entry is expected to reset the board (a function ran).
  void BootExpectingReset() {
    Boot();
    // After this the platform has been reset; a test boots again before it runs the entry another
    // time.
    EXPECT_RESET(Entry());
  }
  // Reads the variable back as the driver left it. A wrong size is reported as a failure and gives
  // an all-zero structure, so later comparisons do not read past the data.
  HvxSecurityEraseSetupVar Stored() {
    HvxSecurityEraseSetupVar v{};
    const std::vector<UINT8> data = Variable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid);
    EXPECT_EQ(data.size(), sizeof(v));
    if (data.size() == sizeof(v)) std::memcpy(&v, data.data(), sizeof(v));
    return v;
  }
  void Store(const HvxSecurityEraseSetupVar &v) {
    // The range from &v to &v + 1 covers the whole structure, which matters because the driver
    // checks the variable's exact size. The 3 is the attribute value the driver itself writes the
    // variable with.
    ASSERT_EQ(SetVariable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid, 3, std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1))),
              EFI_SUCCESS);
  }
  // Writes no terminator: the field has to be zeroed beforehand and be longer than the text.
  static void PutText(CHAR16 *field, const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) field[i] = static_cast<CHAR16>(text[i]);
  }
  // A choice for slot 0 as the page would store it for the board's disk.
  HvxSecurityEraseSetupVar Choice(UINT8 function, const std::string &password = "", const std::string &fresh = "", UINTN slot = 0,
                                  const std::string &serial = host::BootBoard::kSataSerial) {
    // Zeroing ends the texts that PutText writes and leaves the other slots without a choice.
    HvxSecurityEraseSetupVar v{};
    PutText(v.SerialNumber[slot], serial);
    v.SecurityFunction[slot] = function;
    PutText(v.Password[slot], password);
    PutText(v.NewPassword[slot], fresh);
    return v;
  }
};

TEST_F(SecurityEraseTest, ASataDiskWithoutPasswordOffersToSetOne) {
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  const auto page = Page(kPage);
  ASSERT_FALSE(page.empty());
  const std::string text = Joined(page);
  EXPECT_TRUE(Has(page, "HDD Name                           Micron 5300 MTFDDAK480TDS")) << text;
  EXPECT_TRUE(Has(page, "HDD Serial Number                  MSA2251023E5")) << text;
  EXPECT_TRUE(Has(page, "Security Mode                      SAT3 Supported")) << text;
  EXPECT_TRUE(Has(page, "Estimated Time                     2 Minutes")) << text;
  EXPECT_TRUE(Has(page, "HDD User Pwd Status                NOT INSTALLED")) << text;
  // With no password installed there is nothing to change or clear, so those two options are left
  // out and no new-password field is shown.
  EXPECT_TRUE(Has(page, "Security Function [0x100]          <Disable>  (Disable | Set Password | Security Erase - Password | Security Erase - Without Password)"))
      << text;
  EXPECT_TRUE(Has(page, "Password [0x250]                   (empty)")) << text;
  EXPECT_FALSE(Has(page, "New Password")) << text;
  EXPECT_FALSE(Has(page, "Last Status Code")) << text;
  // Before ready-to-boot the version line is suppressed; after it, it shows.
  EXPECT_FALSE(Has(page, "Security Module Version"));
  // The test signals the driver's own event. Its handler sets a byte in Setup, and the page has to
  // be read again because the version line depends on that byte.
  gBS->SignalEvent(EraseState().readyToBoot);
  EXPECT_EQ(SetupBytes()[kSetupEraseReadyToBoot], 1);
  EXPECT_TRUE(Has(Page(kPage), "Security Module Version            1.01"));
  // The image holds the serial number only.
  const HvxSecurityEraseSetupVar stored = Stored();
  // Comparing a whole string also proves that the serial number is terminated.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(stored.SerialNumber[0])), u"MSA2251023E5");
  EXPECT_EQ(stored.SecurityFunction[0], 0);
  UINT32 attributes = 0;
  Variable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid, &attributes);
  EXPECT_EQ(attributes, 3u);
}

TEST_F(SecurityEraseTest, ASataDiskWithAPasswordOffersChangeClearAndANewPasswordField) {
  // Made before Boot() so that the drive already has its password when the driver first looks at
  // it.
  board = std::make_unique<host::BootBoard>(options);
  board->Drive(0).PresetUserPassword("secret");
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  const auto page = Page(kPage);
  EXPECT_TRUE(Has(page, "HDD User Pwd Status                INSTALLED")) << Joined(page);
  EXPECT_TRUE(Has(page, "(Disable | Change Password | Clear Password | Security Erase - Password | Security Erase - Without Password)")) << Joined(page);
  EXPECT_TRUE(Has(page, "New Password [0x350]")) << Joined(page);
}

// Set at one boot through the page, run at the next: the reset, the disk locked at the power-on
// after, the status shown once.
TEST_F(SecurityEraseTest, APasswordChosenOnThePageIsSetAtTheNextBootAndItsStatusShownOnce) {
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  bool reset = false;
  // The low part of a question's number is the slot: 0x100 is the function of slot 0, and 0x250 is
  // its password.
  ASSERT_EQ(Answer(kPage, "0x100", "Set Password", &reset), EFI_SUCCESS);
  EXPECT_TRUE(reset) << "the question asks for a reset";
  ASSERT_EQ(Answer(kPage, "0x250", "secret1"), EFI_SUCCESS);
  EXPECT_EQ(Stored().SecurityFunction[0], kFunctionSetPassword);

  BootExpectingReset();
  EXPECT_TRUE(board->Drive(0).Enabled());
  EXPECT_NE(platform->Console().Output().find("Security Function:   Set Password"), std::string::npos) << platform->Console().Output();
  EXPECT_NE(platform->Console().Output().find("Storage:             Micron 5300 MTFDDAK480TDS"), std::string::npos);
  EXPECT_NE(platform->Console().Output().find("Erase Status:        Success"), std::string::npos);
  EXPECT_EQ(platform->Console().Output().find("secret1"), std::string::npos) << "a password is never shown";
  const HvxSecurityEraseSetupVar wiped = Stored();
  EXPECT_EQ(wiped.SecurityFunction[0], 0);
  // The whole field is checked, not just its first character, because characters after an early
  // terminator would still be in the variable.
  for (CHAR16 c : wiped.Password[0]) EXPECT_EQ(c, 0) << "the password is gone from the variable";

  Boot();
  // State 4 is enabled and locked: the password was set during the previous boot, and the power-on
  // locks the drive.
  EXPECT_EQ(board->Drive(0).SecurityState(), 4) << "locked at power-on";
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_TRUE(Has(Page(kPage), "Last Status Code                   EFI_SUCCESS (0)")) << Joined(Page(kPage));
  EXPECT_TRUE(Has(Page(kPage), "INSTALLED"));

  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  // Showing the status uses it up, so a boot without a new function run has none to show.
  EXPECT_FALSE(Has(Page(kPage), "Last Status Code")) << "shown once";
}

TEST_F(SecurityEraseTest, AFailedFunctionShowsItsStatusNameAtTheNextBoot) {
  board = std::make_unique<host::BootBoard>(options);
  board->Drive(0).PresetUserPassword("secret");
  Boot();
  // Clearing with a wrong password is sent to the drive and refused there, so the password stays
  // in place and the failure is what gets recorded.
  Store(Choice(kFunctionClearPassword, "wrong"));
  EXPECT_RESET(Entry());
  EXPECT_TRUE(board->Drive(0).Enabled());
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  const auto page = Page(kPage);
  // Setup has one byte for the status, so the page finds the name from the low byte alone.
  const UINT8 status = SetupBytes()[kSetupEraseStatus];
  EXPECT_NE(status, 0);
  EXPECT_TRUE(Has(page, std::string("Last Status Code                   ") + EfiStatusName(status))) << Joined(page);
}

TEST_F(SecurityEraseTest, NothingRunsInRecoveryModeAndNothingIsWritten) {
  Boot();
  Store(Choice(kFunctionSetPassword, "secret"));
  // The choice was stored during a normal boot; only the boot mode differs when the entry sees it.
  Boot(BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_FALSE(board->Drive(0).Enabled());
  // Neither run nor wiped: the choice is still there for a later boot in a normal mode.
  EXPECT_EQ(Stored().SecurityFunction[0], kFunctionSetPassword) << "left for a normal boot";
  EXPECT_TRUE(Page(kPage).empty());
}

TEST_F(SecurityEraseTest, WithoutDisksTheEntryFailsAndLeavesNothingBehind) {
  // A platform without the board's disks.
  options.smartBusDrivers = false;
  Boot();
  host::HostPlatformOptions bare;
  // The board's platform is torn down before another one takes its place.
  EndBoot();
  platform = std::make_unique<host::HostPlatform>(bare);
  image = platform->CreateTestImage("SecurityErase");
  // Boot() is not used for the bare platform, so the library setup and the driver's state reset
  // are done by hand.
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  ResetEraseState();
  EXPECT_EQ(Entry(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Variable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid).empty());
  void *list = nullptr;
  // The package list protocol that the entry needs for its forms must be off the image handle
  // again after the failure.
  EXPECT_NE(gBS->HandleProtocol(image, &kEfiHiiPackageListProtocolGuid, &list), EFI_SUCCESS);
  EXPECT_EQ(ConfigAccess().nodes, nullptr);
}

TEST_F(SecurityEraseTest, ChoicesThatDoNotMatchTheirDiskOrTheirFormRunNothing) {
  // Each case returns raw bytes rather than a structure, so that it can also have a wrong length.
  const std::vector<std::pair<std::string, std::function<std::vector<UINT8>()>>> cases = {
      {"all zero", [&] {
         const HvxSecurityEraseSetupVar v = Choice(0);
         return std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1));
       }},
      {"another disk's serial number", [&] {
         const HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "secret", "", 0, "OTHERDISK1");
         return std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1));
       }},
      {"the disk's serial in another slot", [&] {
         // The serial number belongs to a disk that is present, but in slot 0, while the choice is
         // in slot 1. A choice has to match the disk in its own slot.
         const HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "secret", "", 1);
         return std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1));
       }},
      {"one byte short", [&] {
         const HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "secret");
         // Ends one byte early, giving 6999 bytes where 7000 are expected.
         return std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1) - 1);
       }},
      {"one byte long", [&] {
         const HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "secret");
         std::vector<UINT8> data(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1));
         // One extra byte makes 7001; a longer variable is refused just like a shorter one.
         data.push_back(0);
         return data;
       }},
      {"a serial number without its end", [&] {
         HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "secret");
         // Every zero becomes an X, so the field has no terminator and a plain string compare
         // would run on into the next field.
         for (CHAR16 &c : v.SerialNumber[0]) c = c == 0 ? u'X' : c;
         return std::vector<UINT8>(reinterpret_cast<const UINT8 *>(&v), reinterpret_cast<const UINT8 *>(&v + 1));
       }},
  };
  for (const auto &[name, make] : cases) {
    // Dropping the board gives each case new drives, so a password set by one case cannot hide in
    // the next.
    board.reset();
    Boot();
    ASSERT_EQ(SetVariable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid, 3, make()), EFI_SUCCESS) << name;
    EXPECT_EQ(Entry(), EFI_SUCCESS) << name << ": no reset";
    EXPECT_FALSE(board->Drive(0).Enabled()) << name;
    // The page's variable is written anew even after an unusable one, so its size is right for the
    // next choice.
    EXPECT_EQ(Variable(kSecurityEraseVariableName, kSecurityEraseFormsetGuid).size(), 7000u) << name << ": rewritten at its size";
    // Both slots are looked at because one of the cases puts its function in slot 1.
    EXPECT_EQ(Stored().SecurityFunction[0] | Stored().SecurityFunction[1], 0) << name << ": wiped";
    EXPECT_NE(EraseState().readyToBoot, nullptr) << name;
  }
}

// The choice is wiped before it runs: a reset in the middle (here the drive's own, through the
// TCG layer's cold-reset hook) finds nothing to run again, and the slot's status is recorded.
TEST_F(SecurityEraseTest, AResetInsideAFunctionRecordsItsSlotAndCannotReplayIt) {
  Boot();
  Store(Choice(kFunctionSetPassword, "secret"));
  // The drive aborts command 0xF1, SET PASSWORD, so it stays without a password and the entry goes
  // on to its normal reset.
  board->Drive(0).Faults().abortCommand = 0xF1;
  // Emptied first, so that a hook found after the entry must have been put there by it.
  TcgFunctions().coldReset = nullptr;
  // SET PASSWORD is refused; the reset comes from our hook as an Enterprise drive would cause it.
  EXPECT_RESET(Entry());
  ASSERT_NE(TcgFunctions().coldReset, nullptr);
  EXPECT_EQ(Stored().SecurityFunction[0], 0) << "wiped before running";
  // Recreates the state in the middle of slot 0's function, since the hook records its status for
  // the running slot.
  EraseState().runningSlot = 0;
  EXPECT_RESET(TcgFunctions().coldReset(nullptr, nullptr));
  // The byte in Setup takes the low eight bits of the status, so the expected value is cut the
  // same way.
  EXPECT_EQ(SetupBytes()[kSetupEraseStatus], static_cast<UINT8>(kResetInFunctionStatus & 0xFF));
  // Marks the status as not yet shown, which is what makes the next page display it.
  EXPECT_EQ(SetupBytes()[kSetupEraseStatusNew], 1);
  Boot();
  // The wiped variable holds no function, so this boot comes back from the entry instead of
  // resetting.
  EXPECT_EQ(Entry(), EFI_SUCCESS) << "nothing left to run";
}

TEST_F(SecurityEraseTest, ASkippedPreconditionSendsNothingButRecordsItsStatusAndResets) {
  board = std::make_unique<host::BootBoard>(options);
  board->Drive(0).PresetUserPassword("secret");
  Boot();
  // Setting a password is for a drive that has none; this one already has one, so the function is
  // skipped before any command goes out.
  Store(Choice(kFunctionSetPassword, "other"));
  // Forgets the commands of the boot so far, so the loop below sees those sent by the entry.
  board->Drive(0).ClearCommands();
  EXPECT_RESET(Entry());
  for (UINT8 command : board->Drive(0).Commands()) EXPECT_NE(command, 0xF1) << "no SET PASSWORD sent";
  EXPECT_EQ(SetupBytes()[kSetupEraseStatus], static_cast<UINT8>(kSkippedFunctionStatus & 0xFF));
}

TEST_F(SecurityEraseTest, TwoDisksRunInSlotOrderWithOneReset) {
  options.extraDisks = {FW_SOURCE_DIR "/storage/tests"};
  Boot();
  HvxSecurityEraseSetupVar v = Choice(kFunctionSetPassword, "first");
  PutText(v.SerialNumber[1], "QEL-EXTRA-1");
  v.SecurityFunction[1] = kFunctionSetPassword;
  PutText(v.Password[1], "second");
  Store(v);
  // A reset right after slot 0 would leave the second drive without its password, so the two
  // checks below also prove that there is a single reset at the end.
  EXPECT_RESET(Entry());
  EXPECT_TRUE(board->Drive(0).Enabled());
  EXPECT_TRUE(board->Drive(1).Enabled());
  const std::string out = platform->Console().Output();
  // The console names each disk as its function runs, so the order of the names is the order of
  // the slots.
  EXPECT_LT(out.find("Micron 5300"), out.find("Extra SATA disk 1"));
}

// The dispatch, by function and drive state, on the ATA path.
struct DispatchCase {
  UINT8 function;
  bool passwordSet;
  const char *password;
  const char *fresh;
  EFI_STATUS expected;
  int state;  // the drive's security state after it (-1: not checked)
  bool erased;
};
// The states are 1 for no password, 4 for locked and 5 for enabled and unlocked. Setting a
// password on a drive without one goes from 1 to 5, and erasing with the right password goes back
// to 1 with the data gone. Erasing by password with none installed gives EFI_NO_MEDIA, as does
// erasing without one when one is installed. Functions 7 and 255 are outside the known numbers.
constexpr DispatchCase kAtaDispatch[] = {
    {kFunctionSetPassword, false, "secret", "", EFI_SUCCESS, 5, false},
    {kFunctionSetPassword, true, "other", "", kSkippedFunctionStatus, -1, false},
    {kFunctionErasePassword, false, "secret", "", EFI_NO_MEDIA, 1, false},
    {kFunctionErasePassword, true, "secret", "", EFI_SUCCESS, 1, true},
    {kFunctionErasePsid, false, "PSID", "", kSkippedFunctionStatus, 1, false},
    {kFunctionEraseNoPassword, false, "", "", EFI_SUCCESS, 1, true},
    {kFunctionEraseNoPassword, true, "", "", EFI_NO_MEDIA, -1, false},
    {kFunctionChangePassword, false, "secret", "newer", kSkippedFunctionStatus, 1, false},
    {kFunctionChangePassword, true, "secret", "newer", EFI_SUCCESS, 5, false},
    {kFunctionClearPassword, true, "secret", "", EFI_SUCCESS, 1, false},
    {7, false, "", "", EFI_INVALID_PARAMETER, 1, false},
    {255, true, "", "", EFI_INVALID_PARAMETER, -1, false},
};

TEST_F(SecurityEraseTest, TheAtaDispatchFollowsFunctionAndPasswordState) {
  for (const DispatchCase &c : kAtaDispatch) {
    // Erases and password changes stay with a drive, so every row starts on a new board.
    board = std::make_unique<host::BootBoard>(options);
    if (c.passwordSet) board->Drive(0).PresetUserPassword("secret");
    Boot();
    // The driver's own ATA pass-through has to be on before the disks are enumerated, and the
    // matching call with FALSE ends it after the records are freed.
    ControlPrivateAtaPassThru(TRUE, image);
    UINT16 kept = 0;
    // Two counts come back: kept is the number of usable records, while handles is the one
    // FreeSecurityDevices takes.
    UINTN handles = 0;
    SecurityDeviceRecord *records = EnumerateSecurityDevices(&kept, &handles);
    // Stops here when no disk was found, because the next lines read records[0]. The unary plus
    // makes the byte print as a number instead of a character.
    ASSERT_GE(kept, 1) << +c.function;
    EXPECT_EQ(+records[0].PasswordInstalled, c.passwordSet ? 1 : 0);
    if (c.passwordSet) {
      // An installed password locks the disk: unlock it first, as the OS-side flow would need.
      AtaUnlock(&records[0], "secret", 6);
    }
    // Widens the ASCII table texts to UTF-16. The strings have to outlive the dispatch call, which
    // is given pointers into them.
    std::u16string password(c.password, c.password + std::strlen(c.password)), fresh(c.fresh, c.fresh + std::strlen(c.fresh));
    const EFI_STATUS status = DispatchSecurityFunction(&records[0], c.function, reinterpret_cast<const CHAR16 *>(password.c_str()),
                                                       reinterpret_cast<const CHAR16 *>(fresh.c_str()));
    EXPECT_EQ(status, c.expected) << "function " << +c.function << (c.passwordSet ? " with" : " without") << " a password";
    if (c.state >= 0) {
      EXPECT_EQ(board->Drive(0).SecurityState(), c.state) << "function " << +c.function;
    }
    EXPECT_EQ(board->Drive(0).Erased(), c.erased) << "function " << +c.function;
    SecurityDeviceRecord none{};
    none.Kind = kSecurityDeviceNone;
    // A record of no kind gives EFI_NO_MEDIA even for functions 7 and 255, so the kind is checked
    // before the function number.
    EXPECT_EQ(DispatchSecurityFunction(&none, c.function, u"", u""), EFI_NO_MEDIA);
    FreeSecurityDevices(records, handles);
    ControlPrivateAtaPassThru(FALSE, image);
  }
}

// The dispatch on the TCG path (the board's NVMe disk with its Opal 2 TPer), by function and
// whether the drive has an owner.
struct TcgDispatchCase {
  UINT8 function;
  // Whether the drive is given an owner before the tested function runs.
  bool owned;
  const char *password;
  EFI_STATUS expected;
  bool ownedAfter;
};
// An erase, by owner password or by PSID, and a clear each end with no owner. An empty PSID has a
// status of its own and changes nothing. Setting a password on an owned drive or changing it on an
// unowned one is skipped, so the ownership stays as it was.
const TcgDispatchCase kTcgDispatch[] = {
    {kFunctionSetPassword, false, "owner", EFI_SUCCESS, true},
    {kFunctionSetPassword, true, "other", kSkippedFunctionStatus, true},
    {kFunctionChangePassword, false, "owner", kSkippedFunctionStatus, false},
    {kFunctionErasePassword, true, "owner", EFI_SUCCESS, false},
    {kFunctionErasePsid, true, "PSID0123456789ABCDEF0123456789AB", EFI_SUCCESS, false},  // 32 characters, as the field holds
    {kFunctionErasePsid, true, "", kEmptyPsidStatus, true},
    {kFunctionEraseNoPassword, false, "", EFI_SUCCESS, false},
    {kFunctionClearPassword, true, "owner", EFI_SUCCESS, false},
};

TEST_F(SecurityEraseTest, TheTcgDispatchFollowsFunctionAndOwner) {
  options.bootDevices = true;
  options.nvmeSsc = host::SscKind::Opal2;
  options.nvmePsid = "PSID0123456789ABCDEF0123456789AB";
  // The NVMe namespace's record, as a boot's enumeration finds it.
  auto enumerate = [this](UINTN &handles) {
    // Each call is a new boot on the same board, so an owner taken before it is still there when
    // the disks are enumerated again.
    Boot();
    ControlPrivateAtaPassThru(TRUE, image);
    UINT16 kept = 0;
    SecurityDeviceRecord *records = EnumerateSecurityDevices(&kept, &handles);
    EXPECT_EQ(kept, 2) << "the SATA disk and the NVMe namespace";
    return records;
  };
  for (const TcgDispatchCase &c : kTcgDispatch) {
    // A new board brings an unowned drive, so no row depends on the outcome of the row before.
    board = std::make_unique<host::BootBoard>(options);
    UINTN handles = 0;
    SecurityDeviceRecord *records = enumerate(handles);
    // The SATA disk is record 0 and the namespace record 1. These checks stop the test before a
    // function could run on the wrong disk or over the wrong path.
    ASSERT_EQ(+records[1].Kind, +kSecurityDeviceNvme);
    ASSERT_EQ(+records[1].UseTcg, 1);
    if (c.owned) {
      // Taken at one boot, the function runs at the next.
      ASSERT_EQ(DispatchSecurityFunction(&records[1], kFunctionSetPassword, u"owner", u""), EFI_SUCCESS);
      // The records belong to the current boot and have to be released before enumerate() starts
      // the next one.
      FreeSecurityDevices(records, handles);
      ControlPrivateAtaPassThru(FALSE, image);
      records = enumerate(handles);
      // The ownership taken in the previous boot has to show in the fresh record, which is what
      // the dispatch decides by.
      EXPECT_EQ(+records[1].PasswordInstalled, 1);
    }
    std::u16string password(c.password, c.password + std::strlen(c.password));
    // The new password is the same for every row; in this table the change function is skipped, so
    // it does not become the owner's.
    EXPECT_EQ(DispatchSecurityFunction(&records[1], c.function, reinterpret_cast<const CHAR16 *>(password.c_str()), u"newer"), c.expected)
        << "function " << +c.function << (c.owned ? " owned" : " unowned");
    EXPECT_EQ(board->NvmeTper()->Owned(), c.ownedAfter) << "function " << +c.function;
    FreeSecurityDevices(records, handles);
    ControlPrivateAtaPassThru(FALSE, image);
  }
}

TEST_F(SecurityEraseTest, ASetupOfAnotherSizeIsNeverWrittenOver) {
  Boot();
  // Replaces the Setup variable with one of 100 bytes, shorter than this board's layout.
  ASSERT_EQ(SetVariable(u"Setup", kSetupVariableGuid, 7, std::vector<UINT8>(100, 0)), EFI_SUCCESS);
  RecordEraseStatus(EFI_DEVICE_ERROR, 3);
  InitSecuritySetupFlags(0);
  // Both calls above leave the variable alone when its size is wrong, instead of growing it or
  // writing at offsets it does not have.
  EXPECT_EQ(SetupBytes().size(), 100u);
  RecordEraseStatus(EFI_DEVICE_ERROR, 40);  // no such slot
}

// The NVMe disk with each kind of TPer: the page's texts and options, and erase without a
// password leaving the drive unowned with its data gone.
struct TcgPageCase {
  // The kind of TPer the NVMe disk is built with; the two texts below are what the page must show
  // for it.
  host::SscKind kind;
  const char *type;
  const char *time;
};
// Enterprise is the one kind with a longer estimate, 16 seconds against 1 for the others.
constexpr TcgPageCase kTcgPages[] = {
    {host::SscKind::Opal2, "Opal V2", "1 Sec"},       {host::SscKind::Opalite, "Opalite", "1 Sec"}, {host::SscKind::Pyrite1, "Pyrite V1", "1 Sec"},
    {host::SscKind::Pyrite2, "Pyrite V2", "1 Sec"},   {host::SscKind::Ruby, "Ruby V1", "1 Sec"},    {host::SscKind::Enterprise, "Enterprise", "16 Sec"},
};

TEST_F(SecurityEraseTest, EachTcgKindShowsItsTypeAndEraseTime) {
  for (const TcgPageCase &c : kTcgPages) {
    options.bootDevices = true;
    options.nvmeSsc = c.kind;
    // The kind is fixed when the board is built, so it needs a new board after the option changes.
    board = std::make_unique<host::BootBoard>(options);
    Boot();
    ASSERT_EQ(Entry(), EFI_SUCCESS) << c.type;
    const auto page = Page(kPage);
    const std::string text = Joined(page);
    EXPECT_TRUE(Has(page, "Samsung SSD 980 PRO 1TB")) << c.type << "\n" << text;
    EXPECT_TRUE(Has(page, "Security Mode                      TCG Supported")) << c.type << "\n" << text;
    EXPECT_TRUE(Has(page, std::string("TCG Device Type                    ") + c.type)) << text;
    EXPECT_TRUE(Has(page, std::string("Estimated Time                     ") + c.time)) << text;
    EXPECT_TRUE(Has(page, "Admin Pwd Status                   NOT INSTALLED")) << text;
    // The SATA disk takes slot 0, so the NVMe disk's question is 0x100 + 1.
    EXPECT_TRUE(Has(page, "Security Function [0x101]")) << "the NVMe disk is slot 1\n" << text;
  }
}

TEST_F(SecurityEraseTest, AnNvmeEraseWithoutPasswordLeavesTheDriveErasedAndUnowned) {
  options.bootDevices = true;
  options.nvmeSsc = host::SscKind::Opal2;
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  // Taking ownership is one choice, one reset and one boot to see it; the erase below then goes
  // through the same three steps.
  ASSERT_EQ(Answer(kPage, "0x101", "Set Password"), EFI_SUCCESS);
  ASSERT_EQ(Answer(kPage, "0x251", "owner"), EFI_SUCCESS);
  BootExpectingReset();
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_TRUE(Has(Page(kPage), "Admin Pwd Status                   INSTALLED")) << Joined(Page(kPage));
  ASSERT_EQ(Answer(kPage, "0x101", "Security Erase - Password"), EFI_SUCCESS);
  // The password was wiped from the variable when the first choice ran, so it has to be entered
  // again for the erase.
  ASSERT_EQ(Answer(kPage, "0x251", "owner"), EFI_SUCCESS);
  BootExpectingReset();
  Boot();
  ASSERT_EQ(Entry(), EFI_SUCCESS);
  const auto page = Page(kPage);
  EXPECT_TRUE(Has(page, "Admin Pwd Status                   NOT INSTALLED")) << Joined(page);
  EXPECT_TRUE(Has(page, "Last Status Code                   EFI_SUCCESS (0)")) << Joined(page);
  EXPECT_FALSE(board->NvmeTper()->Owned()) << "the revert leaves the drive without an owner";
}

// Forms built from records directly: the kinds the board's drives do not show.
class EraseFormTest : public SecurityEraseTest {
 protected:
  // A normal entry first registers the form set; Build() then replaces the contents of its form
  // through the same HII handle.
  void SetUp() override {
    Boot();
    ASSERT_EQ(Entry(), EFI_SUCCESS);
  }
  // Builds the form for hand-made records and returns the page as the browser shows it. The setup
  // image is a local one, so the driver's stored variable is not used, and its name hides the
  // fixture's image handle here.
  std::vector<std::string> Build(std::vector<SecurityDeviceRecord> records) {
    HvxSecurityEraseSetupVar image{};
    const UINT16 kept = static_cast<UINT16>(records.size());
    EXPECT_EQ(BuildSecurityEraseForm(&image, EraseState().hiiHandle, &kept, records.data()), EFI_SUCCESS);
    return Page(kPage);
  }
  // The least a TCG record needs for the form: names, the TCG path switched on, and a feature code
  // that decides the device type. Everything else stays zero, including the block SID pointer.
  static SecurityDeviceRecord Tcg(UINT16 code) {
    SecurityDeviceRecord r{};
    r.Kind = kSecurityDeviceSata;
    std::strcpy(r.ModelName, "TCG DISK");
    std::strcpy(r.SerialNumber, "TCG0001");
    r.TcgSupported = 1;
    r.UseTcg = 1;
    r.TcgFeatureCode = code;
    r.MsidIsAdminPin = 1;
    r.PsidSupported = 1;
    return r;
  }
};

TEST_F(EraseFormTest, BlockSidShowsBlockedOnlyWithItsBitSet) {
  // Bit 1 of the first byte means blocked. The value 0x02 has it, 0x01 does not, and the third
  // record keeps a null pointer, which has to count as not blocked.
  UINT8 blocked[2] = {0x02, 0}, clear[2] = {0x01, 0};
  SecurityDeviceRecord a = Tcg(0x0203), b = Tcg(0x0203), c = Tcg(0x0203);
  a.BlockSidFeature = blocked;
  b.BlockSidFeature = clear;
  const auto page = Build({a, b, c});
  size_t blockedLines = 0, plain = 0;
  for (const std::string &line : page) {
    // The blocked text is tested first because a blocked line also contains the plain text.
    if (line.find("TCG Supported(Blocked)") != std::string::npos) ++blockedLines;
    else if (line.find("Security Mode                      TCG Supported") != std::string::npos) ++plain;
  }
  EXPECT_EQ(blockedLines, 1u) << Joined(page);
  EXPECT_EQ(plain, 2u) << Joined(page);
  EXPECT_TRUE(Has(page, "Security Erase - PSID")) << "PSID offered on the TCG path";
}

TEST_F(EraseFormTest, AnUnknownFeatureCodeGetsNoQuestion) {
  const auto page = Build({Tcg(0x0999)});
  EXPECT_TRUE(Has(page, "TCG Device Type                    Unknown")) << Joined(page);
  // The disk is still listed with its details, but without a question there is no function to
  // choose for it.
  EXPECT_FALSE(Has(page, "Security Function [0x100]")) << Joined(page);
}

TEST_F(EraseFormTest, AnNvmeDiskWithoutModeOrTcgCanOnlyBeErasedWithoutPassword) {
  SecurityDeviceRecord r{};
  r.Kind = kSecurityDeviceNvme;
  std::strcpy(r.ModelName, "PLAIN NVME");
  std::strcpy(r.SerialNumber, "N1");
  r.NvmePassThru = reinterpret_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(&r);  // only its presence counts
  const auto page = Build({r});
  EXPECT_TRUE(Has(page, "Not TCG/SAT3 Supported")) << Joined(page);
  // With neither a TCG path nor a password state, the choices that need a password have no
  // meaning, so the password field is missing as well.
  EXPECT_TRUE(Has(page, "<Disable>  (Disable | Security Erase - Without Password)")) << Joined(page);
  EXPECT_FALSE(Has(page, "Password [0x250]"));
}

TEST_F(EraseFormTest, HelpTextsAreCutAt512Characters) {
  SecurityDeviceRecord r = Tcg(0x0100);
  // Names of the full 40 and 20 characters make the help text as long as the driver can get it.
  // The zeroed record supplies the terminators after them.
  std::memset(r.ModelName, 'M', 40);
  std::memset(r.SerialNumber, 'S', 20);
  r.Enterprise = 1;
  Build({r});
  // The one-of's help string: the longest the driver builds.
  host::hii::FormBrowser browser(platform->BootServices());
  ASSERT_EQ(browser.Load(), EFI_SUCCESS);
  size_t longest = 0;
  for (const auto &page : browser.Pages())
    for (const auto &form : page.formset.forms)
      for (const auto &s : form.statements)
        if (s.opcode == EFI_IFR_ONE_OF_OP) longest = std::max(longest, browser.Text(page, s.help).size());
  // The lower bound shows that a really long text was found; the upper one is the limit itself.
  EXPECT_GT(longest, 400u);
  EXPECT_LE(longest, kEraseHelpChars);
  // The cut itself: the piece that crosses the end is cut there, later pieces are dropped.
  EraseHelpText help;
  // Sixty pieces of ten characters are 600, more than fit. After 51 pieces 510 are used, and the
  // next one adds just "01", so the character at index 511 is '1'.
  for (int i = 0; i < 60; ++i) help.Add(u"%a", "0123456789");
  help.Add(u"END");
  // The text is full at this point, so "END" adds nothing and the count stays at the limit.
  EXPECT_EQ(help.used, kEraseHelpChars);
  EXPECT_EQ(StrLen(help.text), kEraseHelpChars);
  EXPECT_EQ(help.text[kEraseHelpChars - 1], u'1') << "512 = 51 pieces and two characters";
}

TEST_F(EraseFormTest, MoreThan32DisksAreNeitherListedNorTouched) {
  std::vector<SecurityDeviceRecord> records(40, Tcg(0x0203));
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].SerialNumber[0] = 'S';
    // Tens and units give the serial numbers S00 to S39, so no two disks look alike.
    records[i].SerialNumber[1] = static_cast<CHAR8>('0' + i / 10);
    records[i].SerialNumber[2] = static_cast<CHAR8>('0' + i % 10);
    records[i].SerialNumber[3] = 0;
  }
  HvxSecurityEraseSetupVar image{};
  const UINT16 kept = 40;
  ASSERT_EQ(BuildSecurityEraseForm(&image, EraseState().hiiHandle, &kept, records.data()), EFI_SUCCESS);
  // Index 31 is the 32nd and last disk to be listed.
  EXPECT_EQ(image.SerialNumber[31][0], u'S');
  EXPECT_EQ(image.SerialNumber[32][0], 0) << "slot 33 on is not listed";
  // 0x100 + 32 would be the question of the first disk past the limit.
  EXPECT_FALSE(Has(Page(kPage), "[0x120]"));
}

TEST(EfiStatusNames, LowBytesNameTheirStatus) {
  EXPECT_STREQ(EfiStatusName(0), "EFI_SUCCESS");
  EXPECT_STREQ(EfiStatusName(7), "EFI_DEVICE_ERROR");
  EXPECT_STREQ(EfiStatusName(24), "EFI_PROTOCOL_ERROR");
  // 25 is the first number after the named ones here and gets the fallback text.
  EXPECT_STREQ(EfiStatusName(25), "UnKnown");
  // EFI_DEVICE_ERROR has its error bit at the top of the status; the mask leaves 7, the same byte
  // as above.
  EXPECT_STREQ(EfiStatusName(static_cast<UINT8>(EFI_DEVICE_ERROR & 0xFF)), "EFI_DEVICE_ERROR");
}

}  // namespace
}  // namespace storage::testing
