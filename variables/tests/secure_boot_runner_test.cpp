// Secure Boot enrollment as an operating system does it, on the runner: efitools' .auth files
// written into efivarfs (4 bytes of attributes, then the file), one boot at a time, and the modes
// read back with efivar from what the firmware exported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/testing/tool_runner.h"
#include "uefi/variable.h"

namespace {

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

using host::testing::RunTool;
using host::testing::Shell;

std::string Vector(const std::string &file) { return std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/auth/" + file + ".auth"; }

class SecureBootRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("secure_boot_runner_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot of the board through to the operating system, which runs `command` on efivarfs.
  std::string Boot(const std::string &efivars, const std::string &command = "") {
    std::string line = std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --efivars " +
                       (dir_ / efivars).string();
    if (!command.empty()) line += " --os-command '" + command + "'";
    const host::testing::ToolRun run = RunTool(line + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  // What the operating system does to write an authenticated variable through efivarfs: one
  // write() of the attributes (0x27) and the .auth file, which is one SetVariable.
  std::string Write(const std::string &variable, const std::string &guid, const std::string &file) {
    const std::filesystem::path whole = dir_ / (file + ".efivarfs");
    std::ofstream out(whole, std::ios::binary);
    out.write("\x27\0\0\0", 4);
    std::ifstream in(Vector(file), std::ios::binary);
    out << in.rdbuf();
    return "cat " + whole.string() + " > \"$EFIVARFS_PATH\"" + variable + "-" + guid;
  }
  // A 1-byte variable as efivar prints it.
  std::string Value(const std::string &efivars, const std::string &variable) {
    const std::string shown =
        Shell("EFIVARFS_PATH=" + (dir_ / efivars).string() + "/ efivar -p -n " + kGlobal + "-" + variable + " 2>&1");
    const auto at = shown.find("00000000  ");
    return at == std::string::npos ? "missing" : shown.substr(at + 10, 2);
  }
  // With Secure Boot on, the board boots only a loader db allows: the OS appends the hash of the
  // board's own loader to db while the board is in Setup mode (unsigned, as Setup mode takes it).
  std::string AllowTheBoardsLoader() {
    const std::filesystem::path file = dir_ / "loader_hash.auth";
    std::ofstream out(file, std::ios::binary);
    const char attributes[4] = {0x67, 0, 0, 0};
    out.write(attributes, 4);
    EFI_VARIABLE_AUTHENTICATION_2 header{};
    header.TimeStamp = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    header.AuthInfo.Hdr = {sizeof(WIN_CERTIFICATE_UEFI_GUID), WIN_CERT_REVISION, WIN_CERT_TYPE_EFI_GUID};
    header.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
    out.write(reinterpret_cast<const char *>(&header), sizeof(header));
    out << LoaderHashList();
    return "cat " + file.string() + " > \"$EFIVARFS_PATH\"db-" + kSecurityDb;
  }
  static std::string LoaderHashList() {
    std::ifstream list(std::string(FW_SOURCE_DIR) + "/security/tests/vectors/esl/hash_loader.esl", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
  }
  bool Exported(const std::string &efivars, const std::string &file) {
    return std::filesystem::exists(dir_ / efivars / file);
  }
  std::filesystem::path dir_;
};

TEST_F(SecureBootRunner, EnrollmentThroughEfivarfsThenAResetToSetupMode) {
  const std::string first = Boot("ev1", Write("db", kSecurityDb, "db"));
  EXPECT_NE(first.find("efivars: write db-" + kSecurityDb + "\n"), std::string::npos) << first;
  EXPECT_EQ(Value("ev1", "SetupMode"), "01") << "a new board is in Setup mode";
  EXPECT_EQ(Value("ev1", "SecureBoot"), "00");
  const std::string loader = Boot("ev1b", AllowTheBoardsLoader());
  EXPECT_NE(loader.find("efivars: write db-" + kSecurityDb + "\n"), std::string::npos) << loader;

  const std::string second = Boot("ev2", Write("KEK", kGlobal, "KEK"));
  EXPECT_NE(second.find("efivars: write KEK-" + kGlobal + "\n"), std::string::npos) << second;
  const std::string third = Boot("ev3", Write("PK", kGlobal, "PK"));
  EXPECT_NE(third.find("efivars: write PK-" + kGlobal + "\n"), std::string::npos) << third;
  EXPECT_EQ(Value("ev3", "SetupMode"), "00") << "PK ends Setup mode at once";
  EXPECT_EQ(Value("ev3", "SecureBoot"), "00") << "Secure Boot starts with the next boot";

  // The next boot: enforcing, and a db update signed by nobody it knows is refused.
  const std::string fourth = Boot("ev4", Write("db", kSecurityDb, "db_rogue"));
  EXPECT_EQ(Value("ev4", "SetupMode"), "00");
  EXPECT_EQ(Value("ev4", "SecureBoot"), "01");
  EXPECT_NE(fourth.find("efivars: write db-" + kSecurityDb + " refused: Security Violation"), std::string::npos)
      << fourth;
  // What efivar sees of the keys is what efitools' lists held.
  const std::string listed = Shell("EFIVARFS_PATH=" + (dir_ / "ev4").string() + "/ efivar -l 2>&1");
  EXPECT_NE(listed.find(kGlobal + "-PK"), std::string::npos) << listed;
  EXPECT_NE(listed.find(kSecurityDb + "-db"), std::string::npos) << listed;
  std::ifstream esl(std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/esl/db.esl", std::ios::binary);
  std::ifstream stored(dir_ / "ev4" / ("db-" + kSecurityDb), std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(esl)), std::istreambuf_iterator<char>());
  const std::string got((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(0, 4), std::string("\x27\0\0\0", 4));
  EXPECT_EQ(got.substr(4), expected + LoaderHashList()) << "the refused update left db as it was";

  // A signed PK delete: the board is back in Setup mode after the reset.
  const std::string fifth = Boot("ev5", Write("PK", kGlobal, "PK_delete"));
  EXPECT_NE(fifth.find("efivars: write PK-" + kGlobal + "\n"), std::string::npos) << fifth;
  EXPECT_FALSE(Exported("ev5", "PK-" + kGlobal));
  Boot("ev6");
  EXPECT_EQ(Value("ev6", "SetupMode"), "01");
  EXPECT_EQ(Value("ev6", "SecureBoot"), "00");
  EXPECT_FALSE(Exported("ev6", "PK-" + kGlobal));
  EXPECT_TRUE(Exported("ev6", "KEK-" + kGlobal)) << "only PK goes";
}

TEST_F(SecureBootRunner, TheOperatingSystemCannotWriteTheModes) {
  const std::string out = Boot("ev1", "cd \"$EFIVARFS_PATH\" && printf \"\\006\\000\\000\\000\\000\" > SetupMode-" + kGlobal +
                                          "; printf \"\\007\\000\\000\\000\\001\" > DeployedMode-" + kGlobal);
  EXPECT_NE(out.find("efivars: write SetupMode-" + kGlobal + " refused"), std::string::npos) << out;
  EXPECT_NE(out.find("efivars: write DeployedMode-" + kGlobal + " refused"), std::string::npos) << out;
  EXPECT_EQ(Value("ev1", "SetupMode"), "01");
  EXPECT_EQ(Value("ev1", "DeployedMode"), "00");
}

}  // namespace
