// The pages on the board runner: a password chosen in setup is set at the next boot (one reset,
// the status shown once, the disk locked at the power-on after, as hdparm reads it), erases leave
// the drives erased and unowned, and a disk whose SMART status is bad is shown with its warning,
// the boot waiting for F1 when `Setup` asks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/testing/tool_runner.h"
#include "uefi/board_variables.h"
#include "uefi/storage_forms.h"

namespace storage::testing {
namespace {

// Runs the board simulator as a child process and judges it by its merged output and its exit
// code. Options, answers to setup questions and keys go in as command-line arguments, and what the
// board did comes back as text to search. Each test works in its own directory, where the flash
// image sits, so a second Run() in one test continues from the variables and drive states the
// first one left. Deleting that image between runs gives a blank board again.
class PageRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side from sharing a flash
    // image.
    dir_ = ::testing::TempDir() + "page_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A directory left by an earlier process with the same id would bring its old flash image into
    // this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Run(const std::string &arguments, int *status = nullptr) {
    // The image path is the same for every call, which is what carries state from run to run.
    // Arguments pass through a shell, so answers with spaces need their single quotes.
    const host::testing::ToolRun run = host::testing::RunTool(std::string(BOARDSIM) + " --flash " + dir_ + "/flash.img " + arguments + " 2>&1");
    if (status != nullptr) *status = run.exitCode;
    return run.output;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // `Setup` with the SMART switches, as a --variable file.
  std::string SetupFile(bool check, bool wait) {
    const std::string file = dir_ + "/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
    // Four bytes of attributes come before the variable's data, so each switch sits at its Setup
    // offset plus 4.
    std::vector<char> bytes(4 + kSetupVariableSize, 0);
    bytes[0] = 7;
    bytes[4 + kSetupSmartSelfCheck] = check ? 1 : 0;
    bytes[4 + kSetupWaitForF1] = wait ? 1 : 0;
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // name is handed to a run.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  std::string dir_;
};

TEST_F(PageRunnerTest, APasswordSetInSetupLocksTheDiskAtTheNextPowerOn) {
  int status = 0;
  const std::string out =
      Run("--identify " + dir_ + "/id --answer 'HavroxSecEFrom:0x100=Set Password' --answer 'HavroxSecEFrom:0x250=secret'", &status);
  EXPECT_NE(out.find("boardsim: setup: Formset \"SATA Configuration\""), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: setup: Formset \"HavroxSecEFrom\""), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: setup: a changed question asks for a reset"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: console: Security Function:   Set Password"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: reset port 0xCF9"), std::string::npos) << out;
  // The page is printed at more than one boot of this run, and the status line may be on one of
  // them only.
  EXPECT_EQ(Count(out, "Last Status Code                   EFI_SUCCESS (0)"), 1u) << out;
  // The two positions are equal only when neither text is found: a match of the longer text starts
  // six characters before the word inside it.
  EXPECT_EQ(out.find("secret"), out.find("0x250=secret")) << "the password shows nowhere but in our own command line";
  EXPECT_NE(out.find("SEC4: security supported, enabled, locked"), std::string::npos) << out;
  if (host::testing::RunTool("hdparm -V >/dev/null 2>&1").exitCode == 0) {
    const std::string report = host::testing::Shell("hdparm --Istdin < " + dir_ + "/id/sata0.txt 2>&1");
    // Two tabs directly before the word rule out hdparm's negative form, which puts "not" between
    // them.
    EXPECT_NE(report.find("\t\tenabled"), std::string::npos) << report;
    EXPECT_NE(report.find("\t\tlocked"), std::string::npos) << report;
  } else {
    std::fprintf(stderr, "hdparm is not installed: the IDENTIFY check is skipped\n");
  }
  // The status showed once: the next run's page has none.
  const std::string again = Run("--setup --max-boots 1");
  EXPECT_EQ(again.find("Last Status Code"), std::string::npos) << again;
  EXPECT_NE(again.find("HDD User Pwd Status                INSTALLED"), std::string::npos) << again;
}

TEST_F(PageRunnerTest, ErasesLeaveTheDrivesErasedAndUnowned) {
  // The first run gives both drives a password: 0x100 and 0x250 belong to slot 0, 0x101 and 0x251
  // to slot 1. The second run needs them, since it erases by password on the same flash image.
  Run("--max-boots 4 --answer 'HavroxSecEFrom:0x100=Set Password' --answer 'HavroxSecEFrom:0x250=secret' --answer 'HavroxSecEFrom:0x101=Set Password' "
      "--answer 'HavroxSecEFrom:0x251=owner'");
  const std::string out = Run("--max-boots 4 --answer 'HavroxSecEFrom:0x100=Security Erase - Password' --answer 'HavroxSecEFrom:0x250=secret' "
                              "--answer 'HavroxSecEFrom:0x101=Security Erase - Password' --answer 'HavroxSecEFrom:0x251=owner'");
  // One erase for each of the two drives; a single match would mean that one slot was passed over.
  EXPECT_EQ(Count(out, "boardsim: console: Security Function:   Security Erase"), 2u) << out;
  EXPECT_EQ(Count(out, "Last Status Code                   EFI_SUCCESS (0)"), 2u) << out;
  EXPECT_NE(out.find("SEC1: security supported, not enabled, not locked, not frozen, not expired, level high, media erased"), std::string::npos) << out;
  EXPECT_NE(out.find("no owner"), std::string::npos) << out;
}

TEST_F(PageRunnerTest, ABadDiskIsShownAndTheBootWaitsForF1WhenSetupAsks) {
  int status = 0;
  // One F1 is queued for the one wait; the exit code 0 below depends on it being consumed.
  std::string out = Run("--max-boots 2 --variable " + SetupFile(true, true) + " --smart-fail 0 --keys F1", &status);
  EXPECT_NE(out.find("boardsim: variable: set Setup"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: screen: SATA0 : Micron 5300 MTFDDAK480TDS"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: screen: S.M.A.R.T Status Bad, Backup and Replace."), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: screen: Press F1 to Resume..."), std::string::npos) << out;
  EXPECT_EQ(status, 0) << "F1 lets the boot go on to the operating system\n" << out;
  // Without a key to type the wait ends the run.
  std::filesystem::remove_all(dir_ + "/flash.img");
  // Same board and same bad disk, with no key queued: exit code 3 sets this ending apart from the
  // 1 given for bad arguments.
  out = Run("--max-boots 2 --variable " + SetupFile(true, true) + " --smart-fail 0", &status);
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("a key is waited for and none is left to type"), std::string::npos) << out;
  // Without byte 3 the warning shows and the boot goes on.
  std::filesystem::remove_all(dir_ + "/flash.img");
  out = Run("--max-boots 2 --variable " + SetupFile(true, false) + " --smart-fail nvme", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("boardsim: screen: NVMe Controller"), std::string::npos) << out;
  EXPECT_EQ(out.find("Press F1"), std::string::npos) << out;
}

TEST_F(PageRunnerTest, AVariableFileIsCheckedBeforeTheBoardStarts) {
  int status = 0;
  const std::string file = dir_ + "/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
  // The length is passed because the text contains zero bytes. Four of the six are attributes,
  // which leaves the 2 data bytes the message names.
  std::ofstream(file, std::ios::binary).write("\x07\x00\x00\x00\x01\x02", 6);
  std::string out = Run("--variable " + file, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Setup has 3892 bytes on this board, not 2"), std::string::npos) << out;
  const std::string badName = dir_ + "/NoGuid";
  // The content does not matter here: the file name has no GUID part, and that is what the message
  // reports.
  std::ofstream(badName, std::ios::binary).write("\x07\x00\x00\x00\x01", 5);
  out = Run("--variable " + badName, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("not Name-GUID"), std::string::npos) << out;
  out = Run("--keys F13", &status);
  EXPECT_EQ(status, 1) << out;
  // The text has neither the form set and question nor the equals sign that the other answers
  // carry.
  out = Run("--answer nothing", &status);
  EXPECT_EQ(status, 1) << out;
}

}  // namespace
}  // namespace storage::testing
