// The board's device policies on the runner, as the operating system and outside tools meet them:
// Setup bytes written through efivarfs decide at the next boot which option ROMs load and which
// legacy ROMs run; efibootmgr finds no option for the BMC's virtual USB network adapter; lspci
// and dmidecode read the root ports' buses and the slot records the tables are built from; the
// Redfish wait ends with the service or after its 20 seconds. Skipped, with the reason, where a
// tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "host/testing/tool_runner.h"

namespace {

const std::string kSetup = "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

std::string Runner(const std::string &arguments) { return host::testing::Shell("(" + std::string(BOARDSIM) + " " + arguments + ") 2>&1"); }

class DevicePolicyRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("device_policy_runner_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Boot(const std::string &arguments) { return Runner("--flash " + (dir_ / "flash.img").string() + " " + arguments); }
  // The operating system's command that changes Setup bytes: a copy of the variable's file
  // (attributes first) patched with dd and written back whole.
  std::string PatchSetup(const std::map<int, int> &bytes) {
    const std::string copy = (dir_ / "setup").string();
    std::string command = "cp \"$EFIVARFS_PATH\"/" + kSetup + " " + copy;
    for (auto [offset, value] : bytes)
      command += " && printf \"\\\\" + std::to_string(value / 64) + std::to_string(value / 8 % 8) + std::to_string(value % 8) + "\" | dd of=" + copy +
                 " bs=1 seek=" + std::to_string(4 + offset) + " conv=notrunc 2> /dev/null";
    return command + " && cat " + copy + " > \"$EFIVARFS_PATH\"/" + kSetup;
  }
  static bool Has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }
  std::filesystem::path dir_;
};

TEST_F(DevicePolicyRunnerTest, SetupWrittenByTheOsDecidesWhichRomsLoadAndRun) {
  // Boot 1, the board's defaults: every card's EFI driver passes the policies (and is started
  // through image verification), no legacy ROM runs. The operating system then puts slot 0 (the
  // display card; its byte is no longer 4, so the slots have their own bytes) on legacy, keeps
  // slot 1 (the network card) on UEFI, lets the BMC's VGA ROM run, and allows network cards their
  // legacy ROMs only.
  const std::string first = Boot("--csm --os-command '" + PatchSetup({{303, 1}, {304, 4}, {336, 1}, {281, 2}}) + "'");
  for (const char *card : {"21:00.1", "26:00.0", "27:00.0"}) {
    EXPECT_TRUE(Has(first, std::string("option ROM ") + card + ": EFI image at 0x0 passed the option-ROM policies")) << card << "\n" << first;
    EXPECT_TRUE(Has(first, std::string("legacy option ROM ") + card)) << card << "\n" << first;
  }
  EXPECT_TRUE(Has(first, "option ROM image at 0x0 of PciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1): started (PE image)")) << first;
  EXPECT_FALSE(Has(first, ": ran")) << first;
  EXPECT_TRUE(Has(first, "efivars: write " + kSetup + "\n")) << first;
  EXPECT_FALSE(Has(first, "efivars: write " + kSetup + " refused")) << first;

  // Boot 2: the class refuses the network card's driver, and its slot keeps its legacy ROM from
  // running; slot 0 refuses the display card's driver and runs its legacy ROM; the BMC's VGA ROM
  // runs in place of its driver.
  const std::string second = Boot("--csm --os-command true");
  EXPECT_TRUE(Has(second, "option ROM 21:00.1: EFI image at 0x0 refused by the class policy")) << second;
  EXPECT_TRUE(Has(second, "option ROM 26:00.0: EFI image at 0x0 refused by the slot policy")) << second;
  EXPECT_TRUE(Has(second, "option ROM 27:00.0: EFI image at 0x0 refused by the slot policy")) << second;
  EXPECT_TRUE(Has(second, "legacy option ROM 21:00.1 (8086:1521, class 02): not run")) << second;
  EXPECT_TRUE(Has(second, "legacy option ROM 26:00.0 (1002:6987, class 03): ran")) << second;
  EXPECT_TRUE(Has(second, "legacy option ROM 27:00.0 (1a03:2000, class 03): ran")) << second;
  EXPECT_FALSE(Has(second, "option ROM image at 0x0 of PciRoot(0x0)/Pci(0x5,0x1)/Pci(0x0,0x0): started")) << second;
  // The display card's native driver got the controller back after its ROM's pass.
  EXPECT_TRUE(Has(second, "PciRoot(0x0)/Pci(0x5,0x1)/Pci(0x0,0x0)/AcpiAdr(0x80010100)")) << second;
  EXPECT_TRUE(Has(second, "boardsim: shutdown")) << second;

  // Boot 3, a board without a legacy BIOS: only the board's own policy pair asks, by slot.
  const std::string third = Boot("--os-command true");
  EXPECT_TRUE(Has(third, "option ROM 21:00.1: EFI image at 0x0 passed the option-ROM policies")) << third;
  EXPECT_TRUE(Has(third, "option ROM 26:00.0: EFI image at 0x0 refused by the slot policy")) << third;
  EXPECT_TRUE(Has(third, "option ROM 27:00.0: EFI image at 0x0 refused by the slot policy")) << third;
  EXPECT_FALSE(Has(third, "legacy option ROM")) << third;
}

TEST_F(DevicePolicyRunnerTest, EfibootmgrFindsNoOptionForTheBmcsVirtualNic) {
  if (host::testing::Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
  const std::string out = Boot("--usb-nics --os-command 'efibootmgr -v'");
  EXPECT_TRUE(Has(out, "Pci(0x0,0x3)/USB(3,0)/MAC(000ec6249b01,1)/IPv4(")) << out;
  EXPECT_FALSE(Has(out, "USB(2,0)/MAC(")) << "an option for the BMC's virtual adapter:\n" << out;
}

TEST_F(DevicePolicyRunnerTest, LspciAndDmidecodeSeeWhatTheTablesAreBuiltFrom) {
  if (host::testing::Shell("command -v lspci").empty()) GTEST_SKIP() << "lspci is not installed (scripts/setup.sh installs pciutils)";
  if (host::testing::Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
  const std::string pci = (dir_ / "pci.txt").string(), smbios = (dir_ / "smbios").string();
  const std::string out = Boot("--pci " + pci + " --smbios " + smbios + " --os-command true");
  ASSERT_TRUE(std::filesystem::exists(pci)) << out;
  const std::string lspci = host::testing::Shell("lspci -F " + pci + " -vv 2>&1");
  // The root ports in front of slot 0 (the display card), slot 1 (the network card) and the BMC's
  // VGA function, with the buses behind them, and the cards' classes.
  for (const char *port : {"00:05.1", "00:03.1", "00:05.2", "00:01.1"}) EXPECT_TRUE(Has(lspci, port)) << port << "\n" << lspci;
  EXPECT_TRUE(Has(lspci, "secondary=26, subordinate=26")) << lspci;
  EXPECT_TRUE(Has(lspci, "secondary=21, subordinate=21")) << lspci;
  EXPECT_TRUE(Has(lspci, "secondary=27, subordinate=27")) << lspci;
  EXPECT_TRUE(Has(lspci, "26:00.0 VGA compatible controller")) << lspci;
  EXPECT_TRUE(Has(lspci, "27:00.0 VGA compatible controller")) << lspci;
  EXPECT_TRUE(Has(lspci, "21:00.1 Ethernet controller")) << lspci;
  EXPECT_TRUE(Has(lspci, "01:00.0 Non-Volatile memory controller")) << lspci;
  // The slot records as the operating system reads them, after the board's fix-ups: the bus
  // behind each root port the template named (the policy read the root ports before them).
  const std::string dmi = host::testing::Shell("dmidecode --from-dump " + smbios + "/smbios3.bin -t 9 2>&1");
  EXPECT_TRUE(Has(dmi, "Designation: PCIE3")) << dmi;
  EXPECT_TRUE(Has(dmi, "Bus Address: 0000:01:00.0")) << dmi;
  EXPECT_TRUE(Has(dmi, "Bus Address: 0000:26:00.0")) << dmi;
  EXPECT_TRUE(Has(dmi, "Bus Address: 0000:21:00.0")) << dmi;
  EXPECT_TRUE(Has(dmi, "x8")) << dmi;
  EXPECT_TRUE(Has(dmi, "x16")) << dmi;
}

TEST_F(DevicePolicyRunnerTest, TheRedfishWaitEndsWithTheServiceOrAfterTwentySeconds) {
  const std::string quick = Boot("--redfish 3 --os-command true");
  EXPECT_TRUE(Has(quick, "Redfish host interface: configured 1 time(s), 3 poll(s), REST service up")) << quick;
  const std::string never = Boot("--redfish 0 --os-command true");
  EXPECT_TRUE(Has(never, "Redfish host interface: configured 1 time(s), 200 poll(s), REST service not up")) << never;
  EXPECT_TRUE(Has(never, "boardsim: shutdown")) << never;
}

}  // namespace
