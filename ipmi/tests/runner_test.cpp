// The BMC on the runner's board as the operating system's tools see it: iasl reads the SPMI table
// and the DSDT's names, dmidecode the IPMI records; a CMOS-clear request of the BMC resets the
// board once; ipmi_sim stands in for the BMC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "host/acpi/iasl.h"
#include "host/testing/tool_runner.h"

namespace ipmi_test {
namespace {

using host::testing::RunTool;
using host::testing::Shell;

// Runs the board simulator as a separate program, with its flash image in a directory of the
// test's own, and judges it by its exit code, its messages and the tables it writes. The tables
// are then read by iasl and dmidecode, so the check does not rest on the project's own parsing.
// Runs within one test share the flash image, which lets a second run see what the first one left.
// Tests skip themselves when the external tool they need is not installed.
class BmcRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("ipmi_runner_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a directory left by an interrupted run could otherwise hand this
    // test an old flash image.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  host::testing::ToolRun Run(const std::string &options) {
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is discarded. The other way round, both would be lost.
    return RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " " + options + " 2>&1 >/dev/null");
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::filesystem::path dir_;
};

TEST_F(BmcRunnerTest, IaslReadsTheSpmiTableAndTheDsdtsBmcNames) {
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  const auto run = Run("--acpi " + (dir_ / "acpi").string());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string spmi = host::IaslDisassemble((dir_ / "acpi" / "SPMI.dat").string());
  ASSERT_FALSE(spmi.empty()) << "no SPMI table in the dump";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "acpi" / "SPMI2.dat")) << "one SPMI table: KCS";
  // iasl pads the field names: "  Interface Type : 01".
  const std::pair<const char *, const char *> kFields[] = {
      {"Revision", "05"}, {"Oem ID", "\"HAVROX\""}, {"Oem Table ID", "\"HVXQ--MB\""}, {"Interface Type", "01"},
      {"IPMI Spec Version", "0200"}, {"Space ID", "01 [SystemIO]"}, {"Address", "0000000000000CA2"},
  };
  for (const auto &[name, value] : kFields) {
    // Square brackets in a value are escaped, because "[SystemIO]" would otherwise be read as a
    // set of single characters.
    const std::regex field(std::string(name) + R"(\s*:\s*)" + std::regex_replace(value, std::regex(R"([\[\]])"), R"(\$&)"));
    EXPECT_TRUE(std::regex_search(spmi, field)) << name << " " << value << "\n" << spmi;
  }
  EXPECT_EQ(spmi.find("Incorrect checksum"), std::string::npos) << spmi;
  const std::string dsdt = host::IaslDisassemble((dir_ / "acpi" / "DSDT.dat").string());
  EXPECT_NE(dsdt.find("Name (SRVV, 0x0200)"), std::string::npos) << dsdt;
  // iasl prints the constants 1 and 0 as One and Zero, so the text has to be matched in that form.
  EXPECT_NE(dsdt.find("Name (KCSD, One)"), std::string::npos);
  EXPECT_NE(dsdt.find("Name (BTID, Zero)"), std::string::npos);
  EXPECT_NE(dsdt.find("Name (SSIS, Zero)"), std::string::npos);
  EXPECT_EQ(dsdt.find("Incorrect checksum"), std::string::npos) << "the checksum is right after both drivers' names";
}

TEST_F(BmcRunnerTest, DmidecodeReadsTheIpmiRecords) {
  if (Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
  const auto run = Run("--smbios " + (dir_ / "dmi").string());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Type 38 is the IPMI device, 42 the management controller host interface and 45 the firmware
  // inventory.
  const std::string out = Shell("dmidecode --from-dump " + (dir_ / "dmi" / "smbios3.bin").string() + " -t 38 -t 42 -t 45 2>&1");
  for (const char *line : {"IPMI Device Information", "Interface Type: KCS (Keyboard Control Style)", "Specification Version: 2.0",
                           "I2C Slave Address: 0x10", "NV Storage Device: Not Present", "Base Address: 0x0000000000000CA2 (I/O)",
                           "Management Controller Host Interface", "Host Interface Type: KCS", "Firmware Inventory Information",
                           "Firmware Component Name: BMC Firmware", "Firmware Version: 2.15", "Manufacturer: 7c2a", "State: Enabled",
                           "Associated Components: 1"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // dmidecode puts these words in its output where a record has a bad string index, an undefined
  // value or a wrong length.
  for (const char *complaint : {"<BAD INDEX>", "<OUT OF SPEC>", "Truncated", "Invalid entry length"})
    EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
  // The firmware record names the IPMI device record's handle.
  std::smatch ipmi, associated;
  // Handles are assigned when the tables are built, so both are read from the output and compared,
  // not checked against a fixed number.
  ASSERT_TRUE(std::regex_search(out, ipmi, std::regex(R"(Handle (0x[0-9A-F]{4}), DMI type 38)"))) << out;
  ASSERT_TRUE(std::regex_search(out, associated, std::regex(R"(Associated Components: 1\s+(0x[0-9A-F]{4}))"))) << out;
  EXPECT_EQ(ipmi[1], associated[1]);
}

TEST_F(BmcRunnerTest, ACmosClearRequestOfTheBmcResetsTheBoardOnce) {
  const auto run = Run("--bmc-clear-cmos");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Count(run.output, "the reset cleared the CMOS"), 1u) << run.output;
  EXPECT_EQ(Count(run.output, "ResetSystem(warm)"), 1u) << run.output;
  // Two boots: the one that finds the request and resets, and the one after the reset. A request
  // that was not cleared would show up as more.
  EXPECT_EQ(Count(run.output, "boardsim: boot "), 2u) << run.output;
  // The next run finds nothing left to do.
  const auto again = Run("");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(Count(again.output, "the reset cleared the CMOS"), 0u) << again.output;
  EXPECT_EQ(Count(again.output, "boardsim: boot "), 1u) << again.output;
}

TEST_F(BmcRunnerTest, TheIpmiLogShowsEachRequestAndTheRegistersSetBeforeTheBoot) {
  const auto run = Run("--ipmi-log");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Only the presence of each line is checked, not their order.
  for (const char *line : {"boardsim: ipmi: NetFn 0x06 Cmd 0x04: - -> CC 0x00: 55 00", "boardsim: ipmi: NetFn 0x30 Cmd 0x68: E0 01 FE 00 -> CC 0x00: -",
                           "boardsim: BMC: device ID 0x20, revision 1, firmware 2.15, IPMI 2.0, interface 1, ok",
                           "boardsim: platform register 0xFED81654 <- 0x400000 (4 bytes)", "boardsim: platform register 0xFED40F88 <- 0x18 (1 bytes)",
                           "boardsim: platform register 0xFED40F8A <- 0x11 (1 bytes)"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST_F(BmcRunnerTest, TheRunnerBootsAgainstIpmiSim) {
  if (Shell("command -v ipmi_sim").empty()) GTEST_SKIP() << "ipmi_sim is not installed (Debian package openipmi)";
  const auto run = Run("--ipmi-sim --ipmi-log");
  // An installed simulator may still fail to start. This has to be checked before the exit code,
  // or such a machine would report a failure where a skip is meant.
  if (run.output.find("--ipmi-sim:") != std::string::npos) GTEST_SKIP() << "ipmi_sim cannot start: " << run.output;
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Device ID 0x21 and revision 3 differ from the board's own BMC, which reports 0x20 and revision
  // 1, so the line shows that the simulator answered.
  EXPECT_NE(run.output.find("boardsim: BMC: device ID 0x21, revision 3, firmware 2.15, IPMI 2.0, interface 1, ok"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("NetFn 0x06 Cmd 0x04: - -> CC 0xC1"), std::string::npos) << "ipmi_sim has no self test";
  EXPECT_NE(run.output.find("NetFn 0x00 Cmd 0x09: 00 00 00 -> CC 0xCC"), std::string::npos) << "nor boot-options parameter 0";
  EXPECT_NE(run.output.find("shutdown"), std::string::npos) << run.output;
  // The board's own BMC keeps the CMOS-clear request; ipmi_sim has none to set.
  const auto both = Run("--ipmi-sim --bmc-clear-cmos");
  // The two options exclude each other, and the runner ends with exit code 2.
  EXPECT_EQ(both.exitCode, 2) << both.output;
}

}  // namespace
}  // namespace ipmi_test
