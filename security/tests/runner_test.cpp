// The runner's Secure Boot scenario: the default board with Secure Boot on and db, dbx made by
// efitools, booting loaders signed by sbsign from its ESP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    return Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --max-boots 3 " + arguments + "; echo rc=$?");
  }
  static std::string Esl(const std::string &name) { return VectorPath("esl/" + name + ".esl"); }
  static std::string Loader(const std::string &name) { return VectorPath("pe/" + name + ".efi") + "='\\EFI\\BOOT\\BOOTX64.EFI'"; }
  std::filesystem::path dir_;
};

constexpr char kLoader[] = "boardsim: \\EFI\\BOOT\\BOOTX64.EFI: ";

// The first run enrolls PK and db (and dbx when given) and resets into Secure Boot; later runs
// boot the same board, keys kept on its flash.
TEST_F(RunnerTest, ASignedLoaderBootsTheOperatingSystemOnceTheKeysAreEnrolled) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find("secure boot: db enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find("secure boot: PK enrolled"), std::string::npos) << out;
  const auto second = out.find("boardsim: boot 2");
  ASSERT_NE(second, std::string::npos) << "the board resets into Secure Boot:\n" << out;
  EXPECT_EQ(out.find(kLoader), out.find(std::string(kLoader) + "verified", second)) << "no image ran before the keys took effect:\n" << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)", second), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
  EXPECT_EQ(out.find("execution info"), std::string::npos) << "nothing was refused:\n" << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  // The keys stay: a later run changes nothing of them.
  const std::string again = Boot("--db " + Esl("db_other_root") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(again.find("secure boot: PK already enrolled"), std::string::npos) << again;
  EXPECT_NE(again.find(std::string(kLoader) + "verified"), std::string::npos) << again;
}

TEST_F(RunnerTest, AnUnsignedLoaderIsRefusedAndRecorded) {
  Boot("--pk " + Esl("pk") + " --db " + Esl("db_root"));
  const std::string out = Boot("--esp " + Loader("loader_unsigned"));
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kLoader) + "started"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: not tested: PciRoot(0x0)/"), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-512]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, ALoaderWhoseHashIsInDbxIsRefusedThoughItsSignerIsInDb) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --dbx " + Esl("hash_loader") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find("secure boot: dbx enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: signature failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-256]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, AnImageForNoHostProgramIsVerifiedStartedAndReturns) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --esp " + Loader("sbsign64"));
  EXPECT_NE(out.find(std::string(kLoader) + "verified"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (PE image)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "returned Success"), std::string::npos) << out;
}

TEST_F(RunnerTest, WithoutAPlatformKeyEveryLoaderRuns) {
  const std::string out = Boot("--db " + Esl("db_other_root"));
  EXPECT_NE(out.find("secure boot: db enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "allowed (Secure Boot off)"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, AuditModeRunsARefusedLoaderAndLearnsItsChainIntoDb) {
  const std::string efivars = (dir_ / "efivars").string();
  const std::string out = Boot("--audit-mode --db " + Esl("db_other_root") + " --esp " + Loader("loader_signed") + " --efivars " + efivars);
  EXPECT_NE(out.find("secure boot: audit mode set"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "allowed (audit mode)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: signature failed (audit): "), std::string::npos) << "the chain:\n" << out;
  EXPECT_NE(out.find("execution info: signature not found: "), std::string::npos) << out;
  // The variable services took the unsigned appends of the learned certificates: no PK in audit
  // mode. What the operating system then reads of db holds both.
  std::ifstream exported(efivars + "/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", std::ios::binary);
  const std::string db((std::istreambuf_iterator<char>(exported)), std::istreambuf_iterator<char>());
  for (const char *cert : {"signer", "inter"}) {
    const Bytes der = Cert(cert);
    EXPECT_NE(db.find(std::string(der.begin(), der.end())), std::string::npos) << cert << " was not learned";
  }
  // Learned, the loader is allowed by db on the next boot.
  const std::string again = Boot("--esp " + Loader("loader_signed"));
  EXPECT_NE(again.find(std::string(kLoader) + "allowed (audit mode)"), std::string::npos) << again;
  EXPECT_NE(again.find("execution info: signature passed (audit): "), std::string::npos) << again;
  EXPECT_EQ(again.find("signature failed"), std::string::npos) << again;
  EXPECT_EQ(again.find("signature not found"), std::string::npos) << again;
}

TEST_F(RunnerTest, RefusesOptionsItCannotCarryOut) {
  // A value it cannot use is an error (1) with what is wrong; an option without its value a usage error (2).
  const struct {
    std::string bad, status;
  } cases[] = {{"--esp nofile.efi='\\EFI\\X.EFI'", "rc=1"},
               {"--esp " + VectorPath("pe/sbsign64.efi") + "=relative", "rc=1"},
               {"--db", "rc=2"},
               {"--pk /nonexistent", "rc=1"}};
  for (const auto &c : cases) {
    const std::string out = Boot(c.bad);
    EXPECT_NE(out.find(c.status), std::string::npos) << c.bad << ":\n" << out;
    EXPECT_EQ(out.find("boardsim: boot 1"), std::string::npos) << c.bad << ":\n" << out;
  }
}

}  // namespace
}  // namespace security::testing
