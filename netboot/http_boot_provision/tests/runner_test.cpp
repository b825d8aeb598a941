// The board runner with the BMC writing Setup out of band: the hook keeps the HTTP URI and turns
// the network stack on, and the next boot pushes the URI to the network card, whose HTTP boot
// driver makes "Lab#1". Read by peers no one here wrote: efibootmgr -v shows the option's Uri(),
// efivar -p the Setup bytes, HvxNetworkOpRomFlag and NetworkStackVar. Skipped, with the reason,
// where a tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/testing/tool_runner.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "uefi/board_variables.h"

namespace netboot {
namespace {

const std::string kSetupGuidText = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
const std::string kStackGuidText = "d1405d16-7afc-4695-bb12-41459d3695a2";
const std::string kUri = "http://192.168.0.1/efi/boot.efi";

std::string Runner(const std::string &arguments) { return host::testing::Shell("(" + std::string(BOARDSIM) + " " + arguments + ") 2>&1"); }

std::vector<UINT8> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes of efivar -p's hexadecimal dump ("OFFSET  xx xx ...  |text|").
std::vector<UINT8> DumpBytes(const std::string &dump) {
  std::vector<UINT8> out;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 10 || line.find_first_not_of("0123456789abcdef", line.find_first_not_of(' ')) != line.find_first_not_of(' ') + 8) continue;
    std::istringstream words(line.substr(0, line.find('|')));
    std::string word;
    words >> word;  // the offset
    while (words >> word)
      if (word.size() == 2) out.push_back(static_cast<UINT8>(std::stoul(word, nullptr, 16)));
  }
  return out;
}

class HttpBootRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"efibootmgr", "efivar"})
      if (host::testing::Shell(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("http_boot_runner_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Boot(const std::string &arguments) {
    std::filesystem::remove_all(dir_ / "ev");
    return Runner("--flash " + (dir_ / "flash.img").string() + " --efivars " + (dir_ / "ev").string() + " " + arguments);
  }
  std::string Efivar(const std::string &name) {
    return host::testing::Shell("EFIVARFS_PATH=" + (dir_ / "ev").string() + "/ efivar -p -n " + name + " 2>&1");
  }
  std::filesystem::path dir_;
};

TEST_F(HttpBootRunnerTest, AnOutOfBandSetupMakesTheCardsHttpBootOption) {
  Boot("");
  const std::vector<UINT8> exported = ReadBytes(dir_ / "ev" / ("Setup-" + kSetupGuidText));
  ASSERT_EQ(exported.size(), 4 + kSetupVariableSize) << "the board's Setup as the OS sees it";
  std::vector<UINT8> setup(exported.begin() + 4, exported.end());
  setup[kSetupProvisionMode] = 0;
  UINT8 *slot = setup.data() + kSetupHttpSlots;
  std::fill(slot, slot + kHttpBootSlotSize, 0);
  const std::string description = "Lab";
  for (size_t i = 0; i < description.size(); ++i) slot[kSlotDescription + 2 * i] = static_cast<UINT8>(description[i]);
  for (size_t i = 0; i < kUri.size(); ++i) slot[kSlotUri + 2 * i] = static_cast<UINT8>(kUri[i]);
  // A second slot with a scheme the hook does not let through.
  UINT8 *other = slot + kHttpBootSlotSize;
  std::fill(other, other + kHttpBootSlotSize, 0);
  other[0] = 2;
  const std::string ftp = "ftp://192.168.0.1/x";
  for (size_t i = 0; i < ftp.size(); ++i) other[kSlotUri + 2 * i] = static_cast<UINT8>(ftp[i]);
  const UINT8 modeBefore = setup[kSetupNetworkMode];
  const std::filesystem::path file = dir_ / "setup.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(setup.data()), static_cast<std::streamsize>(setup.size()));

  const std::string written = Boot("--oob-variable Setup:EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9=" + file.string());
  const size_t line = written.find("BMC write Setup-" + kSetupGuidText + ": ");
  ASSERT_NE(line, std::string::npos) << written;
  EXPECT_EQ(written.substr(line, written.find('\n', line) - line).find("Success") != std::string::npos, true) << written;
  // The stored image as efivar reads it: the network stack forced on, the old settings kept.
  std::vector<UINT8> stored = DumpBytes(Efivar(kSetupGuidText + "-Setup"));
  ASSERT_EQ(stored.size(), kSetupVariableSize) << Efivar(kSetupGuidText + "-Setup");
  EXPECT_EQ(stored[kSetupNetworkMode], kNetworkModeHttpForced);
  EXPECT_NE(stored[kSetupNetworkBackup], kNoNetworkBackup);
  EXPECT_EQ(stored[kSetupNetworkBackup] & 1, modeBefore == kNetworkModeHttpForced ? 1 : 0);
  EXPECT_EQ(stored[kSetupHttpSlots + kSlotUri], 'h') << "the HTTP URI stays";
  EXPECT_EQ(stored[kSetupHttpSlots + kHttpBootSlotSize + kSlotUri], 0) << "the ftp URI is wiped";
  EXPECT_NE(Efivar(kSetupGuidText + "-HvxNetworkOpRomFlag").find("01"), std::string::npos) << Efivar(kSetupGuidText + "-HvxNetworkOpRomFlag");
  // The board has no NetworkStackVar: the hook makes none (it writes back only what it read).
  EXPECT_NE(Efivar(kStackGuidText + "-NetworkStackVar").find("No such file"), std::string::npos);

  // The next boot pushes slot 0 to the card: its option, with the URI node after the IPv4 node.
  const std::string listed = Boot("--os-command 'efibootmgr -v'");
  const size_t lab = listed.find("Lab#1");
  ASSERT_NE(lab, std::string::npos) << listed;
  const std::string option = listed.substr(lab, listed.find('\n', lab) - lab);
  EXPECT_NE(option.find("IPv4("), std::string::npos) << option;
  EXPECT_NE(option.find("Uri(" + kUri + ")"), std::string::npos) << option;
  EXPECT_LT(option.find("IPv4("), option.find("Uri(")) << option;
  stored = DumpBytes(Efivar(kSetupGuidText + "-Setup"));
  ASSERT_EQ(stored.size(), kSetupVariableSize);
  EXPECT_EQ(stored[kSetupHttpSlots + kSlotUri], 0) << "slot 0 is used once";
  EXPECT_EQ(stored[kSetupHttpApplied], 1);
  EXPECT_EQ(stored[kSetupNetworkMode], kNetworkModeHttpForced);
  EXPECT_NE(Efivar(kSetupGuidText + "-HvxNetworkOpRomFlag").find("No such file"), std::string::npos) << "deleted by the provisioning";
  EXPECT_EQ(host::testing::Shell("ls " + (dir_ / "ev").string() + " | grep -c HvxHookBootOption"), "0\n") << "mode 0 hooks nothing";

  // A later boot keeps the option and pushes nothing again.
  const std::string again = Boot("--os-command 'efibootmgr -v'");
  EXPECT_NE(again.find("Lab#1"), std::string::npos) << again;
  EXPECT_EQ(again.find("Lab#2"), std::string::npos) << "the board has one card";
}

}  // namespace
}  // namespace netboot
