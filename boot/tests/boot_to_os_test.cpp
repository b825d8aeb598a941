// The default board boots: the dispatcher starts BootManagerDxe, the core calls its BDS entry, the
// boot manager finds the board's boot options, the post manager boots the first of BootOrder from the ESP, and
// the host's operating system leaves boot services, sets the virtual map, exports the variables
// and shuts down. What it exported is read back by efivar and efibootmgr, as on a running Linux
// system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/board/boot_board.h"
#include "host/core/reset.h"
#include "host/platform.h"
#include "uefi/variable.h"
#include "host/testing/tool_runner.h"

namespace boot {
namespace {

using host::testing::Shell;

struct BootResult {
  bool reset = false;
  host::ResetCause cause = host::ResetCause::DeadLoop;
  std::string reason;
};

BootResult BootOnce(host::BootBoard &board) {
  host::HostPlatformOptions options;
  options.imageFolder = FW_IMAGE_DIR;
  options.images = {"BootManagerDxe"};
  options.board = [&board](host::HostPlatform &platform) { board.Attach(platform); };
  BootResult result;
  try {
    host::HostPlatform platform(options);
    platform.RunDxe();
  } catch (const host::ResetException &reset) {
    result.reset = true;
    result.cause = reset.cause;
    result.reason = reset.reason;
  }
  return result;
}

class BootToOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("boot_efivars_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(BootToOsTest, DefaultBoardBootsTheEspLoaderAndShutsDown) {
  host::BootBoardOptions options;
  options.efivarsDirectory = dir.string();
  host::BootBoard board(options);
  const BootResult result = BootOnce(board);
  ASSERT_TRUE(result.reset);
  EXPECT_EQ(result.cause, host::ResetCause::Shutdown) << result.reason;
  const host::HostOsReport &os = board.Os().Report();
  EXPECT_TRUE(os.started);
  EXPECT_TRUE(os.exitedBootServices);
  EXPECT_TRUE(os.virtualMapSet);
  EXPECT_EQ(os.firmwareVendor, "Qelvarin");
  EXPECT_EQ(os.firmwareRevision, 0x00050020u);
  EXPECT_GT(board.Exported(), 0);
}

TEST_F(BootToOsTest, TheFallbackBootsWhenThePostManagerDoesNot) {
  struct Case {
    const char *name;
    bool postManager, postManagerBoots;
  };
  const Case cases[] = {{"no post manager", false, false}, {"a post manager that returns", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.postManager = c.postManager;
    options.postManagerBoots = c.postManagerBoots;
    host::BootBoard board(options);
    const BootResult result = BootOnce(board);
    EXPECT_EQ(result.cause, host::ResetCause::Shutdown) << result.reason;
    EXPECT_TRUE(board.Os().Report().virtualMapSet);
    if (c.postManager) {
      EXPECT_EQ(board.PostManager()->BootCalls(), 1);
    }
  }
}

TEST_F(BootToOsTest, EfibootmgrSeesTheOptionsTheBoardFoundAndTheCurrentBoot) {
  if (Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
  host::BootBoardOptions options;
  options.efivarsDirectory = dir.string();
  options.hii = true;
  host::BootBoard board(options);
  ASSERT_EQ(BootOnce(board).cause, host::ResetCause::Shutdown);
  const std::string out = Shell("EFIVARFS_PATH=" + dir.string() + "/ efibootmgr -v 2>&1");
  // The loaders found on fixed disks as short forms, named after the loader; the USB stick and
  // the network card's boot children (network devices come last) with the names of their
  // devices; the built-in application of the platform's volume, Secure Boot being off: its group
  // takes the first number and boots last. efibootmgr shows the first path of each list (the name
  // node follows it).
  for (const char *expected : {
           "BootCurrent: 0002",
           "Timeout: 1 seconds",
           "BootOrder: 0002,0003,0004,0005,0006,0001",
           "Boot0001* UEFI: Built-in EFI Shell\tVenMedia(5023b95c-db26-429b-a648-bd47664c8012)..BO",
           "Boot0002* UEFI OS\tHD(1,GPT,1d4a7e03-2b6c-4f58-8e91-3a5c7d0fb246,0x800,0x37df)/File(\\EFI\\BOOT\\BOOTX64.EFI)..BO",
           "Boot0003* Windows Boot Manager\tHD(1,GPT,2f8d6a41-93c7-4e05-b16e-480a7f25c39d,0x800,0x17df)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)..BO",
           "Boot0004* UEFI: SanDisk Ultra, Partition 1\tPciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)/USB(1,0)/HD(1,MBR,0x2a5c6b7d,0x800,0x1800)..BO",
           "Boot0005* (B33/D0/F1) UEFI PXE IPv4: Intel(R) I350 Gigabit Network Connection(MAC:a0369f52174c)\tPciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1)/MAC(a0369f52174c,1)/IPv4(",
           "Boot0006* (B33/D0/F1) UEFI HTTP IPv4: Intel(R) I350 Gigabit Network Connection(MAC:a0369f52174c)\tPciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1)/MAC(a0369f52174c,1)/IPv4(",
           "/Uri()..BO",
       })
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " not in:\n" << out;
}

TEST_F(BootToOsTest, TheSecondBootKeepsTheOptionsItFound) {
  host::BootBoardOptions options;
  options.efivarsDirectory = dir.string();
  host::BootBoard board(options);
  ASSERT_EQ(BootOnce(board).cause, host::ResetCause::Shutdown);
  std::vector<std::pair<std::string, std::vector<char>>> first;
  auto snapshot = [&] {
    std::vector<std::pair<std::string, std::vector<char>>> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      const bool option = name.size() > 9 && name.rfind("Boot", 0) == 0 && std::isxdigit(static_cast<unsigned char>(name[4])) && name[8] == '-';
      if (!option && name.rfind("BootOrder-", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files.emplace_back(name, std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  first = snapshot();
  ASSERT_EQ(first.size(), 7u) << "BootOrder and six options";
  ASSERT_EQ(BootOnce(board).cause, host::ResetCause::Shutdown);
  EXPECT_EQ(snapshot(), first) << "the same options under the same numbers, byte for byte";
}

TEST_F(BootToOsTest, EfivarSeesTheBootManagersVariables) {
  if (host::testing::Shell("command -v efivar").empty()) GTEST_SKIP() << "efivar is not installed (scripts/setup.sh installs it)";
  host::BootBoardOptions options;
  options.efivarsDirectory = dir.string();
  host::BootBoard board(options);
  ASSERT_EQ(BootOnce(board).cause, host::ResetCause::Shutdown);

  const std::string env = "EFIVARFS_PATH=" + dir.string() + "/ ";
  const std::string listed = host::testing::Shell(env + "efivar -l");
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  for (const char *name : {"Timeout", "BootOptionSupport", "OsIndicationsSupported", "BootCurrent", "BootOrder", "Boot0001"})
    EXPECT_NE(listed.find(global + "-" + name), std::string::npos) << name << " missing from:\n" << listed;

  struct Expected {
    const char *name;
    const char *attributes;  // as efivar prints them
    const char *value;       // the hex bytes efivar prints
  };
  const Expected expected[] = {
      {"Timeout", "Non-Volatile", "01 00"},
      {"BootOptionSupport", "Runtime Service Access", "13 03 00 00"},
      {"OsIndicationsSupported", "Runtime Service Access", "03 00 00 00 00 00 00 00"},
      {"BootCurrent", "Runtime Service Access", "02 00"},
  };
  for (const auto &e : expected) {
    const std::string printed = host::testing::Shell(env + "efivar -p -n " + global + "-" + e.name);
    EXPECT_NE(printed.find(e.attributes), std::string::npos) << e.name << ":\n" << printed;
    EXPECT_NE(printed.find(e.value), std::string::npos) << e.name << ":\n" << printed;
    // Boot-services and run-time access only: none of these survives a power cycle.
    if (std::string(e.name) != "Timeout") {
      EXPECT_EQ(printed.find("Non-Volatile"), std::string::npos) << e.name << ":\n" << printed;
    }
  }
}

}  // namespace
}  // namespace boot
