// The DMI edits on the runner, as an operating system's DMI utility makes them (--dmi-string) and
// dmidecode reads the tables: the new string in that boot's dump and the next one's, and back after
// the store was reset to the firmware's defaults, restored from the flash copy with a reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;
using host::testing::Shell;

class DmiRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() /
           ("dmi_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Boot(const std::string &dump, const std::string &extra = "") {
    const host::testing::ToolRun run =
        RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --smbios " + (dir_ / dump).string() + " " + extra + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  std::string Dmidecode(const std::string &dump, const std::string &type) {
    return Shell("dmidecode --from-dump " + (dir_ / dump / "smbios3.bin").string() + " -t " + type + " 2>&1");
  }
  // The firmware images with one more beside them.
  std::string ImagesWith(const std::string &image) {
    const std::filesystem::path folder = dir_ / "images";
    std::filesystem::create_directories(folder);
    for (const auto &entry : std::filesystem::directory_iterator(FW_IMAGE_DIR))
      std::filesystem::create_symlink(std::filesystem::canonical(entry.path()), folder / entry.path().filename());
    for (const char *suffix : {".so", ".inf"})
      std::filesystem::create_symlink(std::filesystem::canonical(std::string(FW_TEST_IMAGE_DIR) + "/" + image + suffix), folder / (image + suffix));
    return folder.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DmiRunner, AStringSetThroughThePnpFunctionsLastsAcrossBoots) {
  const std::string first = Boot("dmi1", "--dmi-string 1:5='Edited Product' --dmi-string 0x0003:0x07=CH-EDITED");
  EXPECT_NE(first.find("dmi: handle 0x0001 offset 0x05 \"Edited Product\": status 0x00 (success)"), std::string::npos) << first;
  EXPECT_NE(first.find("dmi: handle 0x0003 offset 0x07 \"CH-EDITED\": status 0x00 (success)"), std::string::npos) << first;
  EXPECT_NE(Dmidecode("dmi1", "1").find("Product Name: Edited Product"), std::string::npos) << Dmidecode("dmi1", "1");
  EXPECT_NE(Dmidecode("dmi1", "3").find("Serial Number: CH-EDITED"), std::string::npos) << Dmidecode("dmi1", "3");
  // What the utility is refused: a field that holds no string, a handle the table lacks.
  const std::string refused = Boot("dmi2", "--dmi-string 1:0x18=x --dmi-string 0x4444:4=x");
  EXPECT_NE(refused.find("offset 0x18 \"x\": status 0x84 (bad parameter)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("handle 0x4444 offset 0x04 \"x\": 51h status 0x83 (invalid handle)"), std::string::npos) << refused;
  // The next boot built its table with the edits.
  const std::string v = Dmidecode("dmi2", "1,3");
  EXPECT_NE(v.find("Product Name: Edited Product"), std::string::npos) << v;
  EXPECT_NE(v.find("Serial Number: CH-EDITED"), std::string::npos) << v;
  for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "checksum", "<OUT OF SPEC>"}) EXPECT_EQ(v.find(complaint), std::string::npos) << complaint;
}

TEST_F(DmiRunner, AStoreResetToTheDefaultsGetsItsEditsBackFromFlash) {
  Boot("dmi1", "--dmi-string 1:5=Kept-Product");
  // The flash copy is brought up to date before the next boot hands over.
  Boot("dmi2");
  ASSERT_NE(Dmidecode("dmi2", "1").find("Product Name: Kept-Product"), std::string::npos);
  // A firmware-side settings write leaves Setup one byte short: the next start resets the store.
  Boot("dmi3", "--images " + ImagesWith("DmiTestSetupResizer"));
  const std::string reset = Boot("dmi4", "--efivars " + (dir_ / "ev").string());
  // The variables were gone (the store was reset) and came back from the block, with a reset.
  EXPECT_NE(reset.find("boardsim: reset port 0xCF9"), std::string::npos) << reset;
  EXPECT_NE(reset.find("boardsim: boot 2"), std::string::npos) << reset;
  EXPECT_NE(Dmidecode("dmi4", "1").find("Product Name: Kept-Product"), std::string::npos) << Dmidecode("dmi4", "1");
  std::ifstream setup(dir_ / "ev" / "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(setup)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 4u + 3892u) << "the defaults' Setup";
  // And the next boot is an ordinary one again.
  const std::string after = Boot("dmi5");
  EXPECT_EQ(after.find("0xCF9"), std::string::npos) << after;
  EXPECT_NE(Dmidecode("dmi5", "1").find("Product Name: Kept-Product"), std::string::npos);
}

}  // namespace
