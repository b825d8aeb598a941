// The NVRAM as an operating system and a flash fault meet it, on the runner: an operating system
// filling the store through efivarfs on a board with Secure Boot keys, a damaged State byte and a
// damaged record in the flash file. Each time the board boots, keeps what it must and says what
// happened on its console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/testing/tool_runner.h"

namespace {

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const std::string kOsVendor = "12345678-1234-1234-1234-123456789abc";
constexpr size_t kAreaSize = 0x40000;  // the board's main area at 0, its backup right after it
constexpr size_t kStateByte = 95;

using host::testing::RunTool;

std::string Source(const std::string &file) { return std::string(FW_SOURCE_DIR) + "/" + file; }

class NvramRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nvram_runner_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Boot(const std::string &efivars, const std::string &extra = "") {
    const host::testing::ToolRun run = RunTool(std::string(BOARDSIM) + " --flash " + Flash() + " --efivars " +
                                               (dir_ / efivars).string() + " " + extra + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  std::string Flash() const { return (dir_ / "flash.img").string(); }
  std::string Read(const std::string &efivars, const std::string &file) const {
    std::ifstream in(dir_ / efivars / file, std::ios::binary);
    if (!in) return "missing";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t Count(const std::string &efivars, const std::string &prefix) const {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ / efivars))
      n += entry.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  std::string FlashBytes() const {
    std::ifstream in(Flash(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WriteFlash(const std::string &bytes) const { std::ofstream(Flash(), std::ios::binary) << bytes; }
  // The area the State bytes name current.
  size_t CurrentArea(const std::string &flash) const { return static_cast<unsigned char>(flash[kStateByte]) == 0xF0 ? 0 : kAreaSize; }

  std::filesystem::path dir_;
};

// A variable of 200 bytes of the operating system's, as a shell writes it into efivarfs.
std::string WriteOsVariables(int count) {
  return "--os-command 'i=0; while [ $i -lt " + std::to_string(count) +
         " ]; do printf \"\\007\\000\\000\\000%0200d\" $i > \"$EFIVARFS_PATH\"OsVar$i-" + kOsVendor +
         "; i=$((i+1)); done'";
}

TEST_F(NvramRunner, FillingTheStoreFromTheOperatingSystemKeepsTheKeys) {
  Boot("ev1", "--pk " + Source("variables/tests/vectors/esl/pk.esl") + " --db " +
                  Source("security/tests/vectors/esl/hash_loader.esl"));
  const std::string filled = Boot("ev2", WriteOsVariables(1250));
  size_t refused = 0;
  for (size_t at = 0; (at = filled.find(" refused: Out of Resources", at)) != std::string::npos; ++at) ++refused;
  ASSERT_GT(refused, 0u) << "the store filled up";
  ASSERT_LT(refused, 1250u);
  EXPECT_EQ(filled.find("refused: Device Error"), std::string::npos);
  EXPECT_EQ(filled.find("NVRAM full"), std::string::npos) << "nothing was dropped to make room";

  // The next boot: the keys are there and enforce, and every accepted write is kept.
  const std::string next = Boot("ev3", WriteOsVariables(1));
  EXPECT_EQ(Read("ev3", "SecureBoot-" + kGlobal), std::string("\x06\0\0\0\x01", 5));
  EXPECT_EQ(Read("ev3", "SetupMode-" + kGlobal), std::string("\x06\0\0\0\x00", 5));
  EXPECT_NE(Read("ev3", "PK-" + kGlobal), "missing");
  EXPECT_NE(Read("ev3", "db-" + kSecurityDb), "missing");
  EXPECT_EQ(Count("ev3", "OsVar"), 1250 - refused);
  EXPECT_EQ(Read("ev3", "OsVar0-" + kOsVendor), std::string("\x07\0\0\0", 4) + std::string(200, '0'));
  // Rewriting a variable of the same size still fits; a new one still does not.
  EXPECT_EQ(next.find("write OsVar0-" + kOsVendor + " refused"), std::string::npos) << next;
  const std::string more = Boot("ev4", "--os-command 'printf \"\\007\\000\\000\\000%0200d\" 1 > \"$EFIVARFS_PATH\"OsVarNew-" +
                                           kOsVendor + "'");
  EXPECT_NE(more.find("write OsVarNew-" + kOsVendor + " refused: Out of Resources"), std::string::npos) << more;
}

TEST_F(NvramRunner, TheOperatingSystemCannotResetTheStoreThroughSetup) {
  // A Setup of another size makes the next start reset every variable to the firmware's.
  const std::string kSetup = "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
  Boot("ev1", "--pk " + Source("variables/tests/vectors/esl/pk.esl") + " --db " +
                  Source("security/tests/vectors/esl/hash_loader.esl"));
  const std::string out = Boot("ev2", "--os-command 'printf \"\\007\\000\\000\\000\\001\" > \"$EFIVARFS_PATH\"" + kSetup + "'");
  EXPECT_NE(out.find("write " + kSetup + " refused: Invalid Parameter"), std::string::npos) << out;
  Boot("ev3");
  EXPECT_EQ(Read("ev3", kSetup).size(), 4u + 3892u);
  EXPECT_NE(Read("ev3", "PK-" + kGlobal), "missing");
  EXPECT_NE(Read("ev3", "db-" + kSecurityDb), "missing");
  EXPECT_EQ(Read("ev3", "SecureBoot-" + kGlobal), std::string("\x06\0\0\0\x01", 5));
}

TEST_F(NvramRunner, AStateByteNoWriteCanMendStillBoots) {
  Boot("ev1", WriteOsVariables(20));
  std::string flash = FlashBytes();
  const size_t current = CurrentArea(flash);
  flash[current + kStateByte] = 0x02;  // neither valid nor reachable from 0xE0 by clearing bits
  flash.replace(kAreaSize - current, kAreaSize, std::string(kAreaSize, '\xFF'));
  WriteFlash(flash);
  const std::string out = Boot("ev2");
  EXPECT_NE(out.find("NVRAM damaged"), std::string::npos) << out;
  EXPECT_EQ(Count("ev2", "OsVar"), 20u) << "every variable the records held";
  // The next boot finds a good area and says nothing.
  const std::string again = Boot("ev3");
  EXPECT_EQ(again.find("NVRAM damaged"), std::string::npos) << again;
  EXPECT_EQ(Count("ev3", "OsVar"), 20u);
}

TEST_F(NvramRunner, ADamagedRecordCostsOnlyItsOwnVariable) {
  Boot("ev1", WriteOsVariables(20));
  std::string flash = FlashBytes();
  const size_t current = CurrentArea(flash);
  // The record of OsVar7 (its name is stored in 8-bit characters): its Size field flipped.
  const size_t name = flash.find(std::string("OsVar7\0", 7), current);
  ASSERT_NE(name, std::string::npos);
  const size_t record = flash.rfind("NVAR", name);
  ASSERT_LT(name - record, 32u);
  flash[record + 5] = char(flash[record + 5] ^ 0x20);
  WriteFlash(flash);
  const std::string out = Boot("ev2");
  EXPECT_NE(out.find("NVRAM damaged"), std::string::npos) << out;
  EXPECT_EQ(Read("ev2", "OsVar7-" + kOsVendor), "missing");
  EXPECT_EQ(Count("ev2", "OsVar"), 19u);
  EXPECT_EQ(Read("ev2", "OsVar8-" + kOsVendor), std::string("\x07\0\0\0", 4) + std::string(199, '0') + "8");
}

}  // namespace
