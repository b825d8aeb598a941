// The runner's Secure Boot scenario: the default board with Secure Boot on and db, dbx made by
// efitools, booting loaders signed by sbsign from its ESP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "security/tests/vectors.h"

namespace security::testing {
namespace {

std::string Shell(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(("(" + command + ") 2>&1").c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> chunk;
  while (fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("secure_boot_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Boot(const std::string &arguments) {
    return Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --max-boots 1 " + arguments + "; echo rc=$?");
  }
  static std::string Esl(const std::string &name) { return VectorPath("esl/" + name + ".esl"); }
  static std::string Loader(const std::string &name) { return VectorPath("pe/" + name + ".efi") + "='\\EFI\\BOOT\\BOOTX64.EFI'"; }
  std::filesystem::path dir_;
};

constexpr char kLoader[] = "boardsim: \\EFI\\BOOT\\BOOTX64.EFI: ";

TEST_F(RunnerTest, ASignedLoaderBootsTheOperatingSystem) {
  const std::string out = Boot("--secure-boot --db " + Esl("db_root") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find(std::string(kLoader) + "verified"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
  EXPECT_EQ(out.find("execution info"), std::string::npos) << "nothing was refused:\n" << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST_F(RunnerTest, AnUnsignedLoaderIsRefusedAndRecorded) {
  const std::string out = Boot("--secure-boot --db " + Esl("db_root") + " --esp " + Loader("loader_unsigned"));
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kLoader) + "started"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: not tested: PciRoot(0x0)/"), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-512]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, ALoaderWhoseHashIsInDbxIsRefusedThoughItsSignerIsInDb) {
  const std::string out = Boot("--secure-boot --db " + Esl("db_root") + " --dbx " + Esl("hash_loader") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: signature failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-256]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, AnImageForNoHostProgramIsVerifiedStartedAndReturns) {
  const std::string out = Boot("--secure-boot --db " + Esl("db_root") + " --esp " + Loader("sbsign64"));
  EXPECT_NE(out.find(std::string(kLoader) + "verified"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (PE image)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "returned Success"), std::string::npos) << out;
}

TEST_F(RunnerTest, WithSecureBootOffEveryLoaderRuns) {
  const std::string out = Boot("--db " + Esl("db_other_root"));
  EXPECT_NE(out.find(std::string(kLoader) + "allowed (Secure Boot off)"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, RefusesOptionsItCannotCarryOut) {
  for (const std::string &bad : std::vector<std::string>{"--esp nofile.efi='\\EFI\\X.EFI'", "--esp " + VectorPath("pe/sbsign64.efi") + "=relative", "--db", "--db /nonexistent"}) {
    const std::string out = Boot(bad);
    EXPECT_NE(out.find("rc=2"), std::string::npos) << bad << ":\n" << out;
  }
}

}  // namespace
}  // namespace security::testing
