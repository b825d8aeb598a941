// The fix-up pass and the memory-device records on the board: SmbiosCoreDxe, IpmiTransportRt (the
// BMC model behind KCS), MemorySmbiosDxe and BoardSmbiosDxe dispatched, the end of DXE and the
// boot manager's all-drivers-connected step, then the operating system's side. dmidecode reads
// the dump, Python's uuid module reads the system UUID; a BMC that refuses the power supplies'
// images and memory data with broken entries still leave a table dmidecode reads cleanly. The
// runner's own dump is read too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "host/board/board.h"
#include "host/board/os_side.h"
#include "host/smbios/smbios_template.h"
#include "host/testing/tool_runner.h"
#include "smbios/tests/fixup_fixture.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"

namespace smbios::testing {
namespace {

using host::testing::Shell;

class FixupsOnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() /
           ("smbios_fixups_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"SmmCoreServices", "StatusCodeRt",   "StatusCodeSmm",   "VariableServicesRt",
                      "VariableServicesSmm", "SmbiosCoreDxe", "IpmiTransportRt", "MemorySmbiosDxe", "BoardSmbiosDxe"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot to the operating system; dmidecode's reading of the 3.x dump, checked for complaints.
  std::string Boot(host::Board &board, const std::function<void(host::BoardSession &)> &before = {}, bool valuesOutOfSpec = false) {
    host::BoardSession session(board);
    host::HostPlatform &platform = session.Platform();
    if (before) before(session);
    EXPECT_EQ(platform.Dispatch(), EFI_SUCCESS);
    for (const auto &[name, status] : platform.Images().Started()) EXPECT_EQ(status, EFI_SUCCESS) << name;
    platform.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&handle, &kQelBdsAllDriversConnectedGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    EFI_RUNTIME_SERVICES *rt = host::EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
    EXPECT_NE(rt, nullptr);
    host::OsSideOptions os;
    os.smbiosDir = (dir_ / "dmi").string();
    EXPECT_TRUE(host::RunOsSide(rt, os, [](const std::string &) {}));
    return Read(dir_ / "dmi" / "smbios3.bin", valuesOutOfSpec);
  }
  // dmidecode's reading, with every structural complaint an error (and values out of the
  // standard's ranges too unless a test feeds them on purpose).
  static std::string Read(const std::filesystem::path &dump, bool valuesOutOfSpec = false) {
    const std::string out = Shell("dmidecode --from-dump " + dump.string() + " 2>&1");
    for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "Invalid entry length", "checksum", "No SMBIOS nor DMI", "<OUT OF SPEC>", "Truncated"})
      if (!valuesOutOfSpec || std::string(complaint) != "<OUT OF SPEC>") {
        EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << ":\n" << out;
      }
    EXPECT_NE(out.find("End Of Table"), std::string::npos) << out;
    return out;
  }
  // dmidecode's block of the record of `type` whose text holds `marker`.
  static std::string Block(const std::string &out, unsigned type, const std::string &marker) {
    const std::string head = "DMI type " + std::to_string(type) + ",";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
      const size_t end = out.find("\n\n", at);
      const std::string block = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (block.find(marker) != std::string::npos) return block;
    }
    return "";
  }
  static size_t Count(const std::string &out, const std::string &what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
  }
  host::BoardOptions options;
  std::filesystem::path dir_;
};

TEST_F(FixupsOnTheBoard, DmidecodeReadsTheFixedRecords) {
  host::Board board(options);
  board.Bmc().fru[1] = BoardFruImage(14832630);  // 2024-03-14 10:30
  const std::string out = Boot(board);

  // Memory devices: sixteen positions, eight modules.
  EXPECT_EQ(Count(out, "DMI type 17,"), 16u) << out;
  const std::string a2 = Block(out, 17, "Locator: DIMMA2");
  ASSERT_FALSE(a2.empty()) << out;
  for (const char *line : {"Size: 32 GB", "Speed: 3200 MT/s", "Configured Memory Speed: 3200 MT/s", "Bank Locator: P0_Node0_Channel0_Dimm0",
                           "Manufacturer: Micron Technology", "Serial Number: 802C0521401A2B3C0D", "Part Number: 36ASF4G72PZ-3G2R1",
                           "Firmware Version: 0102", "Asset Tag: DIMMA2_AssetTag (date:21/40)", "Type: DDR4", "Form Factor: DIMM", "Rank: 2"})
    EXPECT_NE(a2.find(line), std::string::npos) << line << " in:\n" << a2;
  const std::string kingston = Block(out, 17, "Locator: DIMMH2");
  EXPECT_NE(kingston.find("Manufacturer: Kingston"), std::string::npos) << kingston;
  EXPECT_NE(kingston.find("Serial Number: 4B1C0E9A"), std::string::npos) << "another bank's maker keeps its number:\n" << kingston;
  const std::string empty = Block(out, 17, "Locator: DIMMA1");
  // dmidecode names no strings of an empty position (they say "NO DIMM"), only its locators.
  for (const char *line : {"Size: No Module Installed", "Bank Locator: P0_Node0_Channel0_Dimm1"})
    EXPECT_NE(empty.find(line), std::string::npos) << line << " in:\n" << empty;

  // Power supplies from the BMC's images.
  EXPECT_EQ(Count(out, "DMI type 39,"), 2u);
  const std::string psu = Block(out, 39, "Location: PSU1");
  for (const char *line : {"Name: DPS-800AB-1 A", "Manufacturer: DELTA", "Serial Number: DLT2403A00111", "Asset Tag: PSU1", "Model Part Number: HX-PSU-800W",
                           "Revision: S0", "Max Power Capacity: 800 W", "Status: Present, OK", "Hot Replaceable: Yes"})
    EXPECT_NE(psu.find(line), std::string::npos) << line << " in:\n" << psu;

  // One processor named "CPU", the caches by level, no probes, the padding record.
  EXPECT_EQ(Count(out, "DMI type 4,"), 1u);
  EXPECT_NE(out.find("Socket Designation: CPU"), std::string::npos);
  for (const char *cache : {"Socket Designation: L1 Cache", "Socket Designation: L2 Cache", "Socket Designation: L3 Cache"})
    EXPECT_NE(out.find(cache), std::string::npos) << cache;
  for (unsigned type : {26u, 27u, 28u, 29u}) EXPECT_EQ(Count(out, "DMI type " + std::to_string(type) + ","), 0u) << type;
  EXPECT_EQ(Count(out, "DMI type 199, 5 bytes"), 1u);

  // The UUID: version 1 at the FRU's date, its node the board's MAC, as Python reads it.
  std::smatch m;
  const std::string system = Block(out, 1, "UUID");
  ASSERT_TRUE(std::regex_search(system, m, std::regex("UUID: ([0-9a-fA-F-]{36})"))) << system;
  if (Shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const std::string python = Shell(
      "python3 -c \"import uuid,datetime; u=uuid.UUID('" + m[1].str() +
      "'); t=datetime.datetime(1582,10,15)+datetime.timedelta(microseconds=u.time//10); print(u.version, t.isoformat(), '%012x' % u.node)\" 2>&1");
  EXPECT_EQ(python, "1 2024-03-14T10:30:00 a0369f521740\n") << system;
}

TEST_F(FixupsOnTheBoard, ABmcThatRefusesThePowerSuppliesAndBrokenMemoryEntriesLeaveACleanTable) {
  options.fruImages.clear();  // the BMC has no FRU device
  host::Board board(options);
  // No FRU device, the power-supply images refused, a board MAC of all ones.
  board.Bmc().fru.erase(1);
  board.Bmc().Handle(0x30, 0xA1, [](const host::BmcExchange &) -> std::optional<std::vector<UINT8>> { return std::vector<UINT8>{0xC0}; });
  const std::string out = Boot(board, [](host::BoardSession &session) {
    std::vector<UINT8> &data = session.AmdMemSmbios()->data;
    // Channel A's first entry all ones (texts without an end, every number at its highest), channel
    // B's a type with zeros, and the manufacturing bytes of the last position set.
    std::memset(&data[0], 0xFF, amd_mem::kEntrySize);
    std::memset(&data[2 * amd_mem::kEntrySize + 0x34], 0, 4);
    data[2 * amd_mem::kEntrySize + 0x34] = 0x12;
    std::fill(session.Havrox()->record.begin() + kBoardInfoMacOffset, session.Havrox()->record.begin() + kBoardInfoMacOffset + 6, 0xFF);
  }, true);
  EXPECT_EQ(Count(out, "DMI type 17,"), 16u);
  const std::string a2 = Block(out, 17, "Locator: DIMMA2");
  // dmidecode shows the bytes above 0x7E as dots: nine of them, the field's bound, not lengthened.
  EXPECT_NE(a2.find("Serial Number: .........\n"), std::string::npos) << a2;
  EXPECT_NE(a2.find("Part Number: " + std::string(31, '.') + "\n"), std::string::npos) << a2;
  EXPECT_NE(a2.find("Firmware Version: ..........\n"), std::string::npos) << a2;
  const std::string psu = Block(out, 39, "Location: PSU1");
  EXPECT_NE(psu.find("Name: To Be Filled By O.E.M."), std::string::npos) << psu;
  EXPECT_NE(psu.find("Max Power Capacity: Unknown"), std::string::npos) << psu;
  // Without a date the UUID is ten zero bytes and the BMC's MAC.
  EXPECT_NE(Block(out, 1, "UUID").find("UUID: 00000000-0000-0000-0000-02514d002001"), std::string::npos) << Block(out, 1, "UUID");
}

TEST_F(FixupsOnTheBoard, TheRunnersDumpShowsTheMemoryDevicesAndPowerSupplies) {
  const std::string log = Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --smbios " + (dir_ / "dmi").string() + " --debug 2>&1 >/dev/null");
  EXPECT_NE(log.find("started MemorySmbiosDxe: Success"), std::string::npos) << log;
  EXPECT_NE(log.find("started BoardSmbiosDxe: Success"), std::string::npos) << log;
  const std::string out = Read(dir_ / "dmi" / "smbios3.bin");
  EXPECT_EQ(Count(out, "DMI type 17,"), 16u) << out;
  EXPECT_NE(out.find("Speed: 3200 MT/s"), std::string::npos);
  EXPECT_NE(out.find("Max Power Capacity: 800 W"), std::string::npos);
  EXPECT_EQ(Count(out, "DMI type 4,"), 1u);
  EXPECT_EQ(Count(out, "DMI type 199,"), 1u);
  // The board's own MAC at the end of the UUID.
  EXPECT_NE(out.find("-a0369f521740"), std::string::npos) << Block(out, 1, "UUID");
}

}  // namespace
}  // namespace smbios::testing
