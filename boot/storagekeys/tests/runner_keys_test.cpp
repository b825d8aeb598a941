// The storage keys on the runner: --usb-key and --tpm with the mode variables given by --variable;
// the board's NVMe drive is taken over, unlocked at the next run, and a foreign key halts the board.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;

class RunnerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "runner-keys-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/key");
    std::filesystem::create_directories(dir + "/vars");
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
  // An efivarfs file: attributes NV + BS, then the bytes.
  std::string Variable(const std::string &name, const std::string &guid, std::initializer_list<unsigned char> bytes) {
    const std::string path = dir + "/vars/" + name + "-" + guid;
    std::ofstream out(path, std::ios::binary);
    const unsigned char attributes[4] = {3, 0, 0, 0};
    out.write(reinterpret_cast<const char *>(attributes), 4);
    for (unsigned char b : bytes) out.put(static_cast<char>(b));
    return " --variable " + path;
  }
  host::testing::ToolRun Run(const std::string &options) {
    return RunTool(std::string(BOARDSIM) + " --flash " + dir + "/flash.img " + options + " 2>&1 >/dev/null");
  }
  std::string dir;
};

constexpr const char *kKestrune = "ade4b42a-d601-4fe4-9c97-6101ccbf10ea";
constexpr const char *kUsbConfig = "a78e2701-8db9-439b-beaa-8948e7c91fdd";
constexpr const char *kTpmConfig = "a7e56e23-b6f8-47eb-84e9-98f4f47c6458";

TEST_F(RunnerKeysTest, AUsbKeyTakesTheDriveOverAndAForeignKeyHaltsTheBoard) {
  const std::string modes = Variable("KestruneConfig", kKestrune, {2}) + Variable("HvxHddUSBConfig", kUsbConfig, {1});
  auto first = Run("--usb-key " + dir + "/key" + modes);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_NE(first.output.find("boardsim: variable HvxHddUSBConfig set"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Opal 2 TPer: owned"), std::string::npos) << first.output;
  ASSERT_TRUE(std::filesystem::exists(dir + "/key/USBAuth.bin"));

  auto second = Run("--usb-key " + dir + "/key");
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.output.find("Fatal Error"), std::string::npos) << second.output;

  // Another password in the file: the drive, locked with the old one, does not unlock.
  std::ofstream(dir + "/key/USBAuth.bin", std::ios::binary | std::ios::trunc) << std::string("\x42\x02\x04\x02\x04\x02\x04\x02\x04", 9);
  auto foreign = Run("--usb-key " + dir + "/key");
  EXPECT_EQ(foreign.exitCode, 3) << foreign.output;
  EXPECT_NE(foreign.output.find("boardsim: screen: | Fail to unlock NVME Device |"), std::string::npos) << foreign.output;
}

TEST_F(RunnerKeysTest, ABoardBoundToItsKeyHaltsWithAnotherOne) {
  // System authentication only: the first run records the key's digest.
  auto first = Run("--usb-key " + dir + "/key" + Variable("KestruneConfig", kKestrune, {1}) + Variable("HvxHddUSBConfig", kUsbConfig, {1}));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_NE(first.output.find("no owner"), std::string::npos) << first.output;
  std::ofstream(dir + "/key/USBAuth.bin", std::ios::binary | std::ios::trunc) << std::string("\x42\x02\x04\x02\x04\x02\x04\x02\x04", 9);
  auto foreign = Run("--usb-key " + dir + "/key");
  EXPECT_EQ(foreign.exitCode, 3) << foreign.output;
  EXPECT_NE(foreign.output.find("System Authentication Violation!!"), std::string::npos) << foreign.output;
}

TEST_F(RunnerKeysTest, WithAReadOnlyKeyNothingIsWrittenAndNothingTouched) {
  auto run = Run("--usb-key " + dir + "/key:ro" + Variable("HvxHddUSBConfig", kUsbConfig, {1}));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir + "/key/USBAuth.bin"));
  EXPECT_NE(run.output.find("Opal 2 TPer: no owner"), std::string::npos) << run.output;
}

TEST_F(RunnerKeysTest, TheTpmOptionReachesSwtpmAndLeavesTheIndexLocked) {
  if (RunTool("command -v swtpm >/dev/null && command -v tpm2_nvread >/dev/null").exitCode != 0) GTEST_SKIP() << "swtpm or tpm2-tools is not installed";
  int port = 0;
  for (int candidate = 30000 + (::getpid() % 20000); candidate < 65000 && port == 0; candidate += 7) {
    const std::string command = "swtpm socket --tpm2 --server type=tcp,port=" + std::to_string(candidate) + ",bindaddr=127.0.0.1 --ctrl type=tcp,port=" +
                                std::to_string(candidate + 1) + ",bindaddr=127.0.0.1 --tpmstate dir=" + dir + " --flags not-need-init --daemon --pid file=" +
                                dir + "/swtpm.pid 2>/dev/null";
    if (RunTool(command).exitCode == 0) port = candidate;
    if (candidate > 30000 + (::getpid() % 20000) + 70) break;
  }
  if (port == 0) GTEST_SKIP() << "swtpm did not start";
  auto run = Run("--tpm " + std::to_string(port) + Variable("HvxHddTpmConfig", kTpmConfig, {1, 0, 0}));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Opal 2 TPer: owned"), std::string::npos) << run.output;
  const std::string tcti = "TPM2TOOLS_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port) + " ";
  const auto read = RunTool(tcti + "tpm2_nvread 0x01BFFFF1 -C o -s 16 2>&1");
  EXPECT_NE(read.output.find("0x148"), std::string::npos) << read.output;
  // The next run resets the TPM and starts it: the drive unlocks with the password it keeps.
  auto again = Run("--tpm " + std::to_string(port));
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output.find("Fatal Error"), std::string::npos) << again.output;
  RunTool("pid=$(cat " + dir + "/swtpm.pid) && kill $pid && while kill -0 $pid 2>/dev/null; do sleep 0.05; done");
}

}  // namespace
