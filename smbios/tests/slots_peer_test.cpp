// The board's template with its slots and on-board devices fixed up over the default board's
// adapters, read by dmidecode: the bus addresses of types 9 and 41 are where lspci -F finds the
// devices in the same configuration space, every type-40 entry names a record of the table, and
// nothing is out of place.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "host/bmc/bmc_pci.h"
#include "host/board/board.h"
#include "host/board/slot_adapters.h"
#include "host/board/slot_table.h"
#include "host/pcd/pcd_store.h"
#include "host/smbios/smbios_dump.h"
#include "host/testing/pci_dump.h"
#include "host/testing/tool_runner.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/board_fixups.h"
#include "smbios/board_slots.h"
#include "smbios/tests/smbios_fixture.h"
#include "uefi/protocol/ipmi_info.h"

namespace smbios::testing {
namespace {

using host::testing::Shell;

class SlotsPeerTest : public SmbiosTest {
 protected:
  void SetUp() override {
    if (Shell("command -v dmidecode").empty() || Shell("command -v lspci").empty())
      GTEST_SKIP() << "dmidecode or lspci is not installed (scripts/setup.sh installs them)";
    SmbiosTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("smbios_slots_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (!IsSkipped()) SmbiosTest::TearDown();
  }

  // The default board's adapters and BMC, with what the enumeration and the BMC start-up leave:
  // the E810's BAR placed and decoding, the BMC bridge's subsystem ids set.
  void LayOutBoard() {
    host::PciConfigSpace &pci = Platform().Devices().pci;
    host::AddSlotAdapters(pci, Platform().Io());
    host::BmcPciFunctions bmc = host::AddBmcPciFunctions(pci, 0);
    bmc.bridge->Poke(host::kBmcBridgeRegisters.subsystem, 4, host::kBoardBmcPciSubsystemId);
    for (UINT8 f = 0; f < 2; ++f) {
      host::PciFunction *e810 = pci.Find(0x83, 0, f);
      e810->ConfigWrite(0x10, 4, 0x0C + 0x1000000 * f);
      e810->ConfigWrite(0x14, 4, 0x40);
      e810->ConfigWrite(0x04, 2, 0x06);
    }
    host::DefineBoardSlotTable(pcd_);
    pcd_.Define(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId, host::PcdType::U32, host::kBoardBmcPciSubsystemId);
    ASSERT_EQ(pcd_.Install(Platform().BootServices()), EFI_SUCCESS);
  }

  // What the fix-up pass does for the rows of types 9, 161 and 41: each record copied with room
  // after it, fixed, and stored back under its handle.
  void RunSlotRows() {
    InitProtocols(S());
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelSmbiosGuid, EFI_NATIVE_INTERFACE, &S().qelSmbios), EFI_SUCCESS);
    const std::pair<UINT8, FixupFunction> rows[] = {{9, FixupSystemSlot}, {161, FixupSystemSlot}, {41, FixupOnboardDevice}};
    for (const auto &[type, fixup] : rows)
      for (UINT8 n = 1;; ++n) {
        void *copy = nullptr;
        UINT16 size = 0;
        if (CopyRecordByType(S(), type, n, &copy, &size) != EFI_SUCCESS) break;
        PoolPtr<void> owned(copy);
        std::vector<UINT8> buffer(static_cast<UINT8 *>(copy), static_cast<UINT8 *>(copy) + size);
        buffer.resize(size + 256u);
        UINT16 recordHandle = static_cast<UINT16>(buffer[2] | buffer[3] << 8);
        fixup(recordHandle, buffer, &size);
        ASSERT_EQ(ReplaceRecord(S(), recordHandle, buffer.data(), size), EFI_SUCCESS) << "type " << int{type} << " #" << int{n};
      }
  }

  std::string Decode() {
    const std::vector<UINT8> table = TableBytes(S());
    const auto *entry = static_cast<const UINT8 *>(S().qelSmbios.EntryPointByVersion(3));
    const std::vector<UINT8> dump = host::DmidecodeDump({entry, 24}, table);
    const std::filesystem::path path = dir_ / "smbios3.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()), static_cast<std::streamsize>(dump.size()));
    return Shell("dmidecode --from-dump " + path.string() + " 2>&1");
  }

  host::PcdStore pcd_;
  std::filesystem::path dir_;
};

TEST_F(SlotsPeerTest, DmidecodeBusAddressesAreWhereLspciFindsTheDevices) {
  MakeBoardStore();
  LayOutBoard();
  RunSlotRows();
  RefreshEntryPoints(S());
  ExpectConsistent();
  const std::string out = Decode();
  for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "Invalid entry length", "checksum", "<OUT OF SPEC>", "Truncated"})
    EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << " in:\n" << out;

  // The named slot and devices, at the buses behind their root ports.
  struct Expected {
    const char *designation;
    const char *address;
  } expected[] = {{"PCIE5", "0000:81:00.0"}, {"Onboard LAN", "0000:c1:00.0"}, {"Onboard Video", "0000:09:00.0"}};
  for (const Expected &e : expected) {
    const std::regex block(std::string("(Designation|Reference Designation): ") + e.designation + R"([\s\S]*?Bus Address: ([0-9a-f:.]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, block)) << e.designation << " in:\n" << out;
    EXPECT_EQ(m[2].str(), e.address) << e.designation;
  }
  EXPECT_NE(out.find("Current Usage: In Use"), std::string::npos) << out;

  // Every device address dmidecode shows (the empty slots' bus 0xFF aside) is a function lspci
  // finds in the configuration space.
  const host::testing::ToolRun lspci =
      host::testing::Lspci(Platform().Devices().pci, {{0x81, 0, 0}, {0x81, 0, 1}, {0x83, 0, 0}, {0x83, 0, 1}, {0xC1, 0, 0}, {0x09, 0, 0}, {0x0A, 0, 0}}, "");
  ASSERT_EQ(lspci.exitCode, 0) << lspci.output;
  const std::regex address(R"(Bus Address: 0000:([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]))");
  std::set<std::string> shown;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), address); it != std::sregex_iterator(); ++it)
    if ((*it)[1].str().rfind("ff:", 0) != 0) shown.insert((*it)[1].str());
  // The divided slot's third port has a record of the board maker's (type 161), which dmidecode
  // shows as bytes: the slot record's layout, bus and device/function at 0x0F and 0x10.
  std::smatch port;
  ASSERT_TRUE(std::regex_search(out, port, std::regex(R"(DMI type 161, \d+ bytes\s+OEM-specific Type\s+Header and Data:\s+((?:[0-9A-F]{2}\s+)+))")))
      << out;
  std::vector<unsigned> bytes;
  const std::string hex = port[1].str();
  const std::regex byte(R"([0-9A-F]{2})");
  for (auto it = std::sregex_iterator(hex.begin(), hex.end(), byte); it != std::sregex_iterator(); ++it) bytes.push_back(std::stoul((*it).str(), nullptr, 16));
  ASSERT_GE(bytes.size(), 0x11u);
  char portAddress[16];
  std::snprintf(portAddress, sizeof portAddress, "%02x:%02x.%x", bytes[0x0F], bytes[0x10] >> 3, bytes[0x10] & 7);
  shown.insert(portAddress);
  EXPECT_EQ(bytes[0x09] | bytes[0x0A] << 8, 0x15u) << "slot 5, port 1";
  EXPECT_EQ(shown, (std::set<std::string>{"81:00.0", "83:00.0", "c1:00.0", "09:00.0"}));
  for (const std::string &a : shown) EXPECT_NE(lspci.output.find(a + " "), std::string::npos) << a << " not found by lspci:\n" << lspci.output;
  EXPECT_NE(lspci.output.find("81:00.0 Ethernet controller: Mellanox"), std::string::npos) << lspci.output;
  EXPECT_NE(lspci.output.find("83:00.0 Ethernet controller: Intel"), std::string::npos) << lspci.output;

  // Every type-40 entry names a record of the table.
  std::set<std::string> handles;
  const std::regex handleLine(R"(Handle (0x[0-9A-F]{4}), DMI type)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), handleLine); it != std::sregex_iterator(); ++it) {
    std::string h = (*it)[1].str();
    for (char &c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    handles.insert(h);
  }
  size_t referenced = 0;
  const std::regex referencedLine(R"(Referenced Handle: (0x[0-9a-f]{4}))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), referencedLine); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(handles.count((*it)[1].str())) << (*it)[1].str() << " names no record";
    ++referenced;
  }
  // PCIE1-3, OCP, PCIE5 and its port, the LAN and the video.
  EXPECT_EQ(referenced, 8u) << out;
  EXPECT_NE(out.find("Referenced Offset: 0x00"), std::string::npos);
}

// The default board booted by the runner: its configuration dump as lspci reads it, and the
// SMBIOS dump as dmidecode reads it once the fix-up pass has run.
class SlotsRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v dmidecode").empty() || Shell("command -v lspci").empty())
      GTEST_SKIP() << "dmidecode or lspci is not installed (scripts/setup.sh installs them)";
    dir_ = std::filesystem::temp_directory_path() / ("smbios_slots_runner_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string log = Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --smbios " + (dir_ / "dmi").string() +
                                  " --pci " + (dir_ / "pci.txt").string() + " 2>&1 >/dev/null");
    ASSERT_TRUE(std::filesystem::exists(dir_ / "pci.txt")) << log;
    lspci_ = Shell("lspci -F " + (dir_ / "pci.txt").string() + " -vv 2>&1");
    dmi_ = Shell("dmidecode --from-dump " + (dir_ / "dmi" / "smbios3.bin").string() + " 2>&1");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string lspci_, dmi_;
};

TEST_F(SlotsRunnerTest, TheAdaptersAreEnumeratedBehindTheirRootPorts) {
  for (const char *function : {"80:01.1 PCI bridge", "80:01.4 PCI bridge", "c0:01.1 PCI bridge", "81:00.0 Ethernet controller: Mellanox",
                               "81:00.1 Ethernet controller: Mellanox", "83:00.0 Ethernet controller: Intel", "83:00.1 Ethernet controller: Intel",
                               "c1:00.0 Ethernet controller: Intel"})
    EXPECT_NE(lspci_.find(function), std::string::npos) << function << " in:\n" << lspci_;
  EXPECT_NE(lspci_.find("Vital Product Data"), std::string::npos) << lspci_;
  // The E810's BAR 0 is placed (16 MiB aligned, so its MAC registers are where the fix-ups read
  // them) and its memory decoding is on.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lspci_, m, std::regex(R"(83:00\.0 Ethernet[^\n]*\n(?:\t[^\n]*\n)*?\tControl: [^\n]*Mem\+[^\n]*\n(?:\t[^\n]*\n)*?\tRegion 0: Memory at ([0-9a-f]+))")))
      << lspci_;
  EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16) & 0xFFFFFF, 0u) << m[1].str();
}

TEST_F(SlotsRunnerTest, TheBoardsRecordsNameTheBusesLspciFinds) {
  if (dmi_.find("DMI type 40,") == std::string::npos) GTEST_SKIP() << "the board's fix-up pass has not run (no type-40 records in the dump)";
  for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "Invalid entry length", "checksum", "<OUT OF SPEC>", "Truncated"})
    EXPECT_EQ(dmi_.find(complaint), std::string::npos) << complaint << " in:\n" << dmi_;
  // The slots in use and the devices enabled name functions lspci finds (the BMC's video: the
  // deepest bus behind its root port, the VGA function behind the BMC's bridge).
  const std::regex address(R"(Bus Address: 0000:([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]))");
  std::set<std::string> shown;
  size_t at = 0;
  while (at < dmi_.size()) {
    size_t end = dmi_.find("\n\n", at);
    if (end == std::string::npos) end = dmi_.size();
    const std::string block = dmi_.substr(at, end - at);
    std::smatch m;
    if ((block.find("Current Usage: In Use") != std::string::npos || block.find("Status: Enabled") != std::string::npos) &&
        std::regex_search(block, m, address))
      shown.insert(m[1].str());
    at = end + 2;
  }
  for (const char *expected : {"81:00.0", "c1:00.0", "0a:00.0", "01:00.0", "26:00.0"}) EXPECT_TRUE(shown.count(expected)) << expected << " in:\n" << dmi_;
  for (const std::string &a : shown) EXPECT_NE(lspci_.find(a + " "), std::string::npos) << a << " not found by lspci:\n" << lspci_;
}

}  // namespace
}  // namespace smbios::testing
