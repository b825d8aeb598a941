// SmbiosCoreDxe as the board runs it: the image dispatched beside the variable drivers and the SMM
// core services, the end of DXE signalled, then the operating system's side. efivar reads the five
// address variables from the export, dmidecode reads the dumps, and both agree on where the entry
// points are. The runner's --smbios dump is read by dmidecode too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "host/board/board.h"
#include "host/board/os_side.h"
#include "host/core/reset.h"
#include "host/smbios/smbios_template.h"
#include "host/testing/tool_runner.h"
#include "uefi/event_groups.h"
#include "uefi/lock_box.h"
#include "uefi/smbios.h"

namespace smbios::testing {
namespace {

using host::testing::Shell;

const char kSmbiosGuidText[] = "4b3082a3-80c6-4d7e-9cd0-583917265df1";

// The address the dump's log names for an entry point (or the table): "<what> at 0x...".
UINT64 LoggedAddress(const std::string &log, const std::string &what) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(what + " at 0x([0-9A-F]+)"))) return 0;
  return std::stoull(m[1].str(), nullptr, 16);
}

// How efivar prints the bytes of a value.
std::string EfivarHex(UINT64 value, UINTN size) {
  std::string text;
  for (UINTN i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : " ", UINT8(value >> (8 * i)));
    text += byte;
  }
  return text;
}

// dmidecode's reading of a dump, with the checks every dump must pass.
std::string ReadDump(const std::filesystem::path &file) {
  const std::string out = Shell("dmidecode --from-dump " + file.string() + " 2>&1");
  for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "Invalid entry length", "checksum", "No SMBIOS nor DMI", "<OUT OF SPEC>"})
    EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << " reading " << file << ":\n" << out;
  EXPECT_NE(out.find("End Of Table"), std::string::npos) << out;
  return out;
}

class SmbiosBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v dmidecode").empty() || Shell("command -v efivar").empty())
      GTEST_SKIP() << "dmidecode or efivar is not installed (scripts/setup.sh installs them)";
    dir_ = std::filesystem::temp_directory_path() / ("smbios_board_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot: dispatch, the end of DXE when asked, then the OS side with its exports. The log of
  // the OS side comes back.
  std::string Boot(host::Board &board, bool endOfDxe, UINT64 *lockedTable = nullptr, UINT64 *lockAttributes = nullptr) {
    host::BoardSession session(board);
    host::HostPlatform &platform = session.Platform();
    EXPECT_EQ(platform.Dispatch(), EFI_SUCCESS);
    bool started = false;
    for (const auto &[name, status] : platform.Images().Started())
      if (name == "SmbiosCoreDxe") started = status == EFI_SUCCESS;
    EXPECT_TRUE(started);
    if (endOfDxe) platform.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
    if (const host::SmmLockBox::Box *box = platform.Smm().LockBox().Find(kSmbiosTableLockBoxGuid); box != nullptr && lockedTable != nullptr) {
      std::memcpy(lockedTable, box->data.data(), box->data.size() < 8 ? box->data.size() : 8);
      *lockAttributes = box->attributes;
    }
    EFI_RUNTIME_SERVICES *rt = host::EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
    EXPECT_NE(rt, nullptr);
    host::OsSideOptions os;
    os.efivarsDir = (dir_ / "efivars").string();
    os.smbiosDir = (dir_ / "dmi").string();
    std::string log;
    EXPECT_TRUE(host::RunOsSide(rt, os, [&log](const std::string &line) { log += line + "\n"; }));
    return log;
  }
  std::string Efivar(const char *name) {
    return Shell("EFIVARFS_PATH=" + (dir_ / "efivars").string() + "/ efivar -p -n " + kSmbiosGuidText + "-" + name + " 2>&1");
  }
  std::filesystem::path dir_;
};

TEST_F(SmbiosBoardTest, EfivarAndDmidecodeAgreeOnWhereTheTableIs) {
  host::BoardOptions options;
  options.imageFolder = FW_IMAGE_DIR;
  options.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm", "SmbiosCoreDxe"};
  host::Board board(options);
  UINT64 lockedTable = 0, lockAttributes = 0;
  const std::string log = Boot(board, true, &lockedTable, &lockAttributes);
  const UINT64 entry3 = LoggedAddress(log, "3.x entry point"), entry2 = LoggedAddress(log, "2.x entry point"), table = LoggedAddress(log, "table");
  ASSERT_NE(entry3, 0u) << log;
  ASSERT_NE(entry2, 0u) << log;

  const std::string v3 = ReadDump(dir_ / "dmi" / "smbios3.bin");
  const std::string v2 = ReadDump(dir_ / "dmi" / "smbios2.bin");
  // Without BoardSmbiosRt the serial number is the template's, the one the FRU replaces.
  EXPECT_NE(v3.find(std::string("Serial Number: ") + host::kBoardDefaultSerial), std::string::npos) << v3;
  EXPECT_NE(v2.find("16 structures occupying"), std::string::npos) << v2;

  struct Expected {
    const char *name;
    UINT64 value;
    UINTN size;
  };
  const Expected expected[] = {
      {"SmbiosEntryPointTable", entry2, 8},
      {"SmbiosV3EntryPointTable", entry3, 8},
      {"SmbiosEntryPointTableF000", 0, 8},
      {"MaximumTableSize", host::kBoardSmbiosCapacity, 2},
  };
  for (const Expected &e : expected) {
    const std::string printed = Efivar(e.name);
    for (const char *attribute : {"Non-Volatile", "Boot Service Access", "Runtime Service Access"})
      EXPECT_NE(printed.find(attribute), std::string::npos) << e.name << ":\n" << printed;
    EXPECT_NE(printed.find(EfivarHex(e.value, e.size)), std::string::npos) << e.name << " should hold " << EfivarHex(e.value, e.size) << ":\n" << printed;
  }
  const std::string scratch = Efivar("SmbiosScratchBuffer");
  EXPECT_NE(scratch.find("Runtime Service Access"), std::string::npos) << scratch;
  EXPECT_EQ(scratch.find(EfivarHex(0, 8)), std::string::npos) << "the scratch buffer exists:\n" << scratch;

  // The S3 lock box holds where the table is, for the resume path only.
  EXPECT_EQ(lockedTable, table);
  EXPECT_EQ(lockAttributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY);

  // The next boot, before its end of DXE, shows no address of the last one.
  std::filesystem::remove_all(dir_ / "efivars");
  Boot(board, false);
  for (const char *name : {"SmbiosEntryPointTable", "SmbiosV3EntryPointTable", "SmbiosEntryPointTableF000", "SmbiosScratchBuffer", "MaximumTableSize"})
    EXPECT_FALSE(std::filesystem::exists(dir_ / "efivars" / (std::string(name) + "-" + kSmbiosGuidText))) << name;
}

class SmbiosRunnerTest : public SmbiosBoardTest {
 protected:
  std::string Run() {
    return Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --smbios " + (dir_ / "dmi").string() + " --efivars " +
                 (dir_ / "efivars").string() + " --debug 2>&1 >/dev/null");
  }
};

TEST_F(SmbiosRunnerTest, DmidecodeReadsTheRunnersDumps) {
  const std::string log = Run();
  EXPECT_NE(log.find("started SmbiosCoreDxe: Success"), std::string::npos) << log;
  ASSERT_NE(LoggedAddress(log, "3.x entry point"), 0u) << log;
  const std::string v3 = ReadDump(dir_ / "dmi" / "smbios3.bin");
  const std::string v2 = ReadDump(dir_ / "dmi" / "smbios2.bin");
  EXPECT_NE(v3.find("SMBIOS 3.6.0 present."), std::string::npos) << v3;
  EXPECT_NE(v3.find(std::string("Version: ") + host::kBoardProcessorVersion), std::string::npos) << v3;
  // The template's 16 and the BMC's three (IPMI device, firmware inventory, host interface).
  EXPECT_NE(v2.find("19 structures occupying"), std::string::npos) << v2;
}

TEST_F(SmbiosRunnerTest, TheRunnersVariablesNameTheDumpedEntryPoints) {
  // The boot manager's step 7 signals the end of DXE; the hand-over wrote the addresses then.
  const std::string log = Run();
  ASSERT_TRUE(std::filesystem::exists(dir_ / "efivars" / (std::string("SmbiosEntryPointTable-") + kSmbiosGuidText))) << log;
  for (const char *name : {"SmbiosEntryPointTableF000", "SmbiosScratchBuffer", "MaximumTableSize"})
    EXPECT_NE(Efivar(name).find("Runtime Service Access"), std::string::npos) << name;
  EXPECT_NE(Efivar("SmbiosEntryPointTable").find(EfivarHex(LoggedAddress(log, "2.x entry point"), 8)), std::string::npos) << log;
  EXPECT_NE(Efivar("SmbiosV3EntryPointTable").find(EfivarHex(LoggedAddress(log, "3.x entry point"), 8)), std::string::npos) << log;
}

}  // namespace
}  // namespace smbios::testing
