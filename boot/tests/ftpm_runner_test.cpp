// The runner with another processor in the socket: the prompt on the screen, the unattended erase
// of the two PSP regions and the cold reset, a next boot without prompt, and the flash file with
// those regions erased and nothing else changed; 'n' keeps the data. With --debug the runner lists
// what the USB stack's SMM side got at step 6.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/board/flash_layout.h"
#include "host/devices/psp_model.h"
#include "host/testing/tool_runner.h"

namespace boot {
namespace {

class FtpmRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ftpm_runner_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  host::testing::ToolRun Run(const std::string &arguments) {
    return host::testing::RunTool("(" + std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " " + arguments + ") 2>&1");
  }
  std::vector<UINT8> Flash() {
    std::ifstream in(dir_ / "flash.img", std::ios::binary);
    std::vector<UINT8> bytes(std::filesystem::file_size(dir_ / "flash.img"));
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::filesystem::path dir_;
};

TEST_F(FtpmRunnerTest, ANewProcessorWithNoAnswerErasesThePspDataAndResets) {
  ASSERT_EQ(Run("").exitCode, 0) << "a first boot with the board's own processor";
  const std::vector<UINT8> before = Flash();
  const auto run = Run("--new-cpu");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::string &out = run.output;
  EXPECT_EQ(Count(out, "boardsim: screen:  New CPU installed, fTPM/PSP NV corrupted or fTPM/PSP NV structure changed."), 1u) << out;
  EXPECT_NE(out.find("boardsim: screen:     Wait 60 seconds and Yes will be automatically selected to reset fTPM."), std::string::npos);
  EXPECT_NE(out.find("boardsim: screen: 59\n"), std::string::npos);
  EXPECT_EQ(out.find("boardsim: screen: 60\n"), std::string::npos);
  EXPECT_NE(out.find("boardsim: PSP flash: erase 0xFF0B0000 +0x10000"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: PSP flash: erase 0xFF0C0000 +0x10000"), std::string::npos);
  EXPECT_NE(out.find("boardsim: ResetSystem: ResetSystem(cold)"), std::string::npos);
  // The second boot finds the data erased, which suits any processor: no prompt, a normal boot.
  const size_t second = out.find("boardsim: boot 2");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.find("New CPU installed", second), std::string::npos);
  EXPECT_NE(out.find("boardsim: shutdown", second), std::string::npos);

  const std::vector<UINT8> after = Flash();
  ASSERT_EQ(after.size(), before.size());
  const auto erased = [&](UINT64 offset, UINT32 size) {
    return std::all_of(after.begin() + offset, after.begin() + offset + size, [](UINT8 b) { return b == 0xFF; });
  };
  EXPECT_TRUE(erased(host::psp::kNvDataOffset, host::psp::kNvDataSize));
  EXPECT_TRUE(erased(host::psp::kFtpmNvOffset, host::psp::kFtpmNvSize));
  // Beside the two regions only the NVRAM areas change: the variable services write them at every
  // boot (the unit tests of the handler hold the whole flash to the two regions).
  const auto same = [&](UINT64 from, UINT64 to) { return std::memcmp(after.data() + from, before.data() + from, to - from) == 0; };
  EXPECT_TRUE(same(host::kDefaultsVolumeOffset, host::psp::kNvDataOffset)) << "the flash below the PSP's regions changed";
  EXPECT_TRUE(same(host::psp::kNvDataOffset + host::psp::kNvDataSize, host::psp::kFtpmNvOffset));
  EXPECT_TRUE(same(host::psp::kFtpmNvOffset + host::psp::kFtpmNvSize, after.size())) << "the flash above the PSP's regions changed";
  EXPECT_EQ(Count(Run("--new-cpu").output, "New CPU installed"), 0u) << "and none on the boots after";
}

TEST_F(FtpmRunnerTest, AnswerNKeepsThePspDataAndTheBootGoesOn) {
  ASSERT_EQ(Run("").exitCode, 0);
  const std::vector<UINT8> before = Flash();
  // Typed before the prompt, the key is read in its first second.
  const auto run = Run("--new-cpu --key 0.001:n");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("boardsim: screen: 1\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("boardsim: screen: 2\n"), std::string::npos);
  EXPECT_EQ(run.output.find("PSP flash: erase"), std::string::npos);
  EXPECT_EQ(run.output.find("boardsim: boot 2"), std::string::npos) << "no reset";
  const std::vector<UINT8> after = Flash();
  EXPECT_EQ(std::memcmp(before.data() + host::psp::kNvDataOffset, after.data() + host::psp::kNvDataOffset,
                        host::psp::kFtpmNvOffset + host::psp::kFtpmNvSize - host::psp::kNvDataOffset),
            0);
  EXPECT_EQ(Count(Run("--new-cpu --key 0:y").output, "PSP flash: erase"), 2u) << "still pending: 'y' erases on the next run";
}

TEST_F(FtpmRunnerTest, KeysOnTheCommandLineAreCheckedBeforeTheBoardStarts) {
  for (const char *bad : {"--key 3", "--key :n", "--key 3:", "--key x:n", "--key 1.5.2:n", "--key 1.1234567:n", "--key 3:\x01"}) {
    const auto run = Run(bad);
    EXPECT_EQ(run.exitCode, 1) << bad << "\n" << run.output;
    EXPECT_EQ(run.output.find("boardsim: boot 1"), std::string::npos) << bad;
  }
}

TEST_F(FtpmRunnerTest, DebugListsWhatTheUsbStackGot) {
  const auto run = Run("--debug");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("boardsim: usb: SMI 0x31 request 0x36/2: 1 xHCI, 0 EHCI"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("boardsim: usb: xHCI 1022:15e0 version 1.10, 32 slots"), std::string::npos);
  EXPECT_NE(run.output.find("legacy support at +0x8000"), std::string::npos);
  EXPECT_NE(run.output.find("boardsim: usb: member 5 called 1 times"), std::string::npos);
  EXPECT_EQ(run.output.find("usb: problem"), std::string::npos);
}

}  // namespace
}  // namespace boot
