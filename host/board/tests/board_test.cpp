// The board as the runner uses it: state that survives a reset, the operating system's view of
// the variables through efivarfs (read back by the real efivar tool), and the runner itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/board/board.h"
#include "host/board/efivarfs.h"
#include "host/board/os_side.h"
#include "host/core/reset.h"
#include "uefi/variable.h"
#include "host/testing/tool_runner.h"

namespace host {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("board_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_.flashFile = (dir_ / "flash.img").string();
    options_.imageFolder = (dir_ / "no-images").string();
    std::filesystem::create_directories(options_.imageFolder);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  BoardOptions options_;
};

TEST_F(BoardTest, StateSurvivesAResetAndTheNextRun) {
  {
    Board board(options_);
    {
      BoardSession session(board);
      EFI_RUNTIME_SERVICES *rt = session.Platform().RuntimeServices();
      ASSERT_EQ(rt->SetVariable(u"Kept", &kEfiGlobalVariableGuid, kNvBsRt, 3, "abc"), EFI_SUCCESS);
      ASSERT_EQ(rt->SetVariable(u"Gone", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x"), EFI_SUCCESS);
      session.Platform().Io().IoWrite(1, 0x70, 0x40);
      session.Platform().Io().IoWrite(1, 0x71, 0x5A);
      EXPECT_THROW(session.Platform().Io().IoWrite(1, 0xCF9, 0x0E), ResetException);
    }
    BoardSession next(board);
    char data[8] = {};
    UINTN size = sizeof(data);
    EXPECT_EQ(next.Platform().RuntimeServices()->GetVariable(u"Kept", &kEfiGlobalVariableGuid, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(std::string(data, size), "abc");
    size = sizeof(data);
    EXPECT_EQ(next.Platform().RuntimeServices()->GetVariable(u"Gone", &kEfiGlobalVariableGuid, nullptr, &size, data), EFI_NOT_FOUND)
        << "a volatile variable must not survive the reset";
  }
  // A new process: the flash image and CMOS come back from their files.
  Board again(options_);
  EXPECT_EQ(std::filesystem::file_size(options_.flashFile), 16u << 20);
  BoardSession session(again);
  session.Platform().Io().IoWrite(1, 0x70, 0x40);
  EXPECT_EQ(session.Platform().Io().IoRead(1, 0x71), 0x5Au) << "CMOS is battery backed";
}

TEST_F(BoardTest, EfivarReadsTheExportedVariables) {
  Board board(options_);
  BoardSession session(board);
  HostPlatform &platform = session.Platform();
  ASSERT_EQ(platform.RuntimeServices()->SetVariable(u"Timeout", &kEfiGlobalVariableGuid, kNvBsRt, 2, "\x05\x00"), EFI_SUCCESS);
  const EFI_GUID vendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(platform.RuntimeServices()->SetVariable(u"BootTimeOnly", &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE, 1, "z"), EFI_SUCCESS);

  EFI_RUNTIME_SERVICES *rt = EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
  ASSERT_NE(rt, nullptr);
  std::string efivars = (dir_ / "efivars").string();
  std::filesystem::create_directories(efivars);
  std::ofstream(std::filesystem::path(efivars) / "Stale-8be4df61-93ca-11d2-aa0d-00e098032b8c") << "old";
  OsSideOptions os;
  os.efivarsDir = efivars;
  std::string log;
  ASSERT_TRUE(RunOsSide(platform, rt, os, &log)) << log;

  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(efivars) / "Stale-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(efivars) / EfivarfsFileName(u"BootTimeOnly", vendor)))
      << "boot-time variables are not visible to the operating system";
  std::string list = host::testing::Shell("(EFIVARFS_PATH=" + efivars + "/ efivar -l) 2>&1");
  EXPECT_NE(list.find("8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout"), std::string::npos) << list;
  std::string shown = host::testing::Shell("(EFIVARFS_PATH=" + efivars + "/ efivar -p -n 8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout) 2>&1");
  EXPECT_NE(shown.find("Non-Volatile"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Runtime Service Access"), std::string::npos) << shown;
  EXPECT_NE(shown.find("05 00"), std::string::npos) << shown;
}

TEST_F(BoardTest, RunnerBootsTheDefaultBoardAndKeepsItsFlash) {
  std::string efivars = (dir_ / "efivars").string();
  std::string command = std::string(BOARDSIM) + " --flash " + options_.flashFile + " --efivars " + efivars;
  std::string first = host::testing::Shell("(" + command + "; echo rc=$?) 2>&1");
  EXPECT_NE(first.find("boardsim: boot 1"), std::string::npos) << first;
  EXPECT_NE(first.find("rc=0"), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(options_.flashFile));
  EXPECT_TRUE(std::filesystem::is_directory(efivars));
  // A flash file of the wrong size is refused, never cut or padded.
  std::filesystem::resize_file(options_.flashFile, 4096);
  std::string refused = host::testing::Shell("(" + command + "; echo rc=$?) 2>&1");
  EXPECT_NE(refused.find("rc=1"), std::string::npos) << refused;
  EXPECT_EQ(std::filesystem::file_size(options_.flashFile), 4096u);
}

}  // namespace
}  // namespace host
