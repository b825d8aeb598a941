// The board's FRU identity against tools no one here wrote: OpenIPMI's ipmi_sim serves a FRU image
// that ipmitool reads over LAN while BoardSmbiosRt reads it through the board's KCS interface, and
// the records must say what ipmitool says; the runner's dump, read by dmidecode, shows types 1 to 3
// from the FRU files given with --fru (from the board's BMC model or from ipmi_sim), and a bad FRU
// or a bad BMC never stops the boot. Skipped, with the reason, where a tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>

#include "host/bmc/fru_image.h"
#include "host/bmc/ipmi_sim_peer.h"
#include "host/board/board.h"
#include "host/testing/tool_runner.h"
#include "smbios/records.h"
#include "uefi/protocol/smbios.h"

namespace smbios::testing {
namespace {

using host::testing::RunTool;
using host::testing::Shell;

// A FRU pair of its own, so nothing of the board's defaults can pass for it.
std::map<UINT8, std::vector<UINT8>> PeerFru() {
  host::FruImageSpec system;
  system.chassisType = 0x11;  // main server chassis
  system.chassisFields = {"PC-CHASSIS-3", "PCSN-7731"};
  system.boardMinutes = 14000000;
  system.boardFields = {"Peer Boards Ltd", "PB-9000", "PBSN-4242", "PB-9000-A", ""};
  system.productFields = {"Peer Maker Inc", "Peer Server 77", "PX-77", "3.1", "PSN-0001", "ASSET-9", ""};
  system.systemUuid = std::array<UINT8, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  host::FruImageSpec board;
  board.boardMinutes = system.boardMinutes;
  board.boardFields = system.boardFields;
  return {{0, host::BuildFruImage(system)}, {1, host::BuildFruImage(board)}};
}

std::string Field(const std::string &printed, const std::string &name) {
  std::smatch m;
  if (!std::regex_search(printed, m, std::regex("\\n\\s*" + name + "\\s*:\\s*([^\\n]*)"))) return "<none>";
  std::string v = m[1];
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// The text a record's field names, read through EfiSmbios as any driver would.
std::string RecordString(EFI_BOOT_SERVICES *bs, UINT8 type, UINT8 offset) {
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  if (bs->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<void **>(&smbios)) != EFI_SUCCESS) return "<no store>";
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE t = type;
  EFI_SMBIOS_TABLE_HEADER *header = nullptr;
  if (smbios->GetNext(smbios, &handle, &t, &header, nullptr) != EFI_SUCCESS) return "<no record>";
  const auto *bytes = reinterpret_cast<const UINT8 *>(header);
  const std::span<const UINT8> record(bytes, RecordSize(std::span<const UINT8>(bytes, 0x10000)));
  UINTN at = 0, length = 0;
  if (offset >= header->Length || GoToString(record, bytes[offset], &at, &length) != EFI_SUCCESS) return "<no string>";
  return std::string(reinterpret_cast<const char *>(bytes + at), length);
}

class FruPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fru_peer_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string WriteImage(const std::string &name, const std::vector<UINT8> &bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  // A runner boot with its dump; the runner's output.
  std::string Boot(const std::string &extra) {
    const host::testing::ToolRun run =
        RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --smbios " + (dir_ / "dmi").string() + " " + extra + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  std::string Dmidecode(const std::string &types) {
    const std::string out = Shell("dmidecode --from-dump " + (dir_ / "dmi" / "smbios3.bin").string() + " -t " + types + " 2>&1");
    EXPECT_EQ(out.find("<BAD INDEX>"), std::string::npos) << out;
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(FruPeerTest, BoardSmbiosRtReadsWhatIpmitoolReadsFromIpmiSim) {
  std::string whyNot;
  host::IpmiSimOptions options;
  options.fruImages = PeerFru();
  host::IpmiSimBmc sim = host::StartIpmiSimBmc(host::IpmiSimIdentity{}, whyNot, options);
  if (!sim.link) GTEST_SKIP() << "ipmi_sim cannot start: " << whyNot;
  std::string system, board;
  ASSERT_EQ(sim.peer->Ipmitool({"fru", "print", "0"}, system), 0) << system;
  ASSERT_EQ(sim.peer->Ipmitool({"fru", "print", "1"}, board), 0) << board;
  ASSERT_EQ(Field(system, "Product Serial"), "PSN-0001") << system;

  host::BoardOptions boardOptions;
  boardOptions.imageFolder = FW_IMAGE_DIR;
  boardOptions.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm", "IpmiTransportRt", "SmbiosCoreDxe", "BoardSmbiosRt"};
  boardOptions.customize = [&sim](host::HostPlatform &p) { p.Bmc().kcs.SetResponder(*sim.link); };
  host::Board hostBoard(boardOptions);
  host::BoardSession session(hostBoard);
  ASSERT_EQ(session.Platform().Dispatch(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = session.Platform().BootServices();
  struct Pair {
    UINT8 type, offset;
    const std::string &printed;
    const char *field;
  };
  const Pair pairs[] = {
      {1, 0x04, system, "Product Manufacturer"}, {1, 0x07, system, "Product Serial"}, {2, 0x04, board, "Board Mfg"},
      {2, 0x07, board, "Board Serial"},          {3, 0x04, system, "Product Manufacturer"}, {3, 0x07, system, "Chassis Serial"},
  };
  for (const Pair &p : pairs) EXPECT_EQ(RecordString(bs, p.type, p.offset), Field(p.printed, p.field)) << p.field;
  // The system unique ID of the multi-record area (ipmitool does not print it).
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<void **>(&smbios)), EFI_SUCCESS);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = 1;
  EFI_SMBIOS_TABLE_HEADER *header = nullptr;
  ASSERT_EQ(smbios->GetNext(smbios, &handle, &type, &header, nullptr), EFI_SUCCESS);
  const auto *uuid = reinterpret_cast<const UINT8 *>(header) + 0x08;
  EXPECT_EQ(std::vector<UINT8>(uuid, uuid + 16), (std::vector<UINT8>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(FruPeerTest, TheRunnersDumpShowsTheFruFilesIdentity) {
  if (Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
  const auto fru = PeerFru();
  const std::string args = "--fru 0=" + WriteImage("fru0.bin", fru.at(0)) + " --fru 1=" + WriteImage("fru1.bin", fru.at(1));
  struct Run {
    const char *name;
    std::string extra;
  };
  const bool haveSim = !Shell("command -v ipmi_sim").empty();
  std::vector<Run> runs{{"the board's BMC", args + " --efivars " + (dir_ / "efivars").string()}};
  if (haveSim) runs.push_back({"ipmi_sim", args + " --ipmi-sim"});
  for (const Run &run : runs) {
    SCOPED_TRACE(run.name);
    std::filesystem::remove_all(dir_ / "flash.img");
    Boot(run.extra);
    const std::string shown = Dmidecode("1,2,3");
    // (The UUID is the fix-up pass's to form from the FRU's date and a MAC address, so the dump's
    // UUID is not the FRU's own; the records here are what the FRU alone decides.)
    for (const char *text : {"Manufacturer: Peer Maker Inc", "Serial Number: PSN-0001", "Manufacturer: Peer Boards Ltd", "Serial Number: PBSN-4242",
                             "Serial Number: PCSN-7731", "Type: Main Server Chassis"})
      EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  // The baseboard's names as the board maker's setup reads them, through efivar.
  if (!Shell("command -v efivar").empty()) {
    const std::string printed = Shell("EFIVARFS_PATH=" + (dir_ / "efivars").string() +
                                      "/ efivar -p -n 4b3082a3-80c6-4d7e-9cd0-583917265df1-HvxSetupSmbiosManufacturer 2>&1");
    EXPECT_NE(printed.find("Peer Boards"), std::string::npos) << printed;
  }
  if (!haveSim) GTEST_SKIP() << "ipmi_sim is not installed: only the board's BMC served the files";
}

TEST_F(FruPeerTest, ABadFruOrABadBmcLeavesTheBootAndTheRestOfTheRecords) {
  if (Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
  // The board area's serial field claims 63 bytes: past the area and the image.
  auto fru = host::DefaultBoardFruImages();
  auto &device1 = fru.at(1);
  const UINTN board = device1[3] * 8u, serial = board + 6 + 1 + 14 + 1 + 9;
  device1[serial] = 0xFF;
  UINT8 sum = 0;
  const UINTN size = device1[board + 1] * 8u;
  for (UINTN i = 0; i + 1 < size; ++i) sum = static_cast<UINT8>(sum + device1[board + i]);
  device1[board + size - 1] = static_cast<UINT8>(0x100 - sum);
  Boot("--fru 1=" + WriteImage("bad1.bin", device1));
  const std::string shown = Dmidecode("2");
  EXPECT_NE(shown.find("Manufacturer: Havrox Systems"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Serial Number: 0123456789"), std::string::npos) << shown;
  // A FRU file that is no FRU at all: the defaults, and the boot ends as always.
  Boot("--fru 0=" + WriteImage("junk.bin", std::vector<UINT8>(40, 0xC1)) + " --fru 1=" + WriteImage("junk1.bin", std::vector<UINT8>(3, 0xFF)));
  const std::string defaults = Dmidecode("1");
  EXPECT_NE(defaults.find("Manufacturer: Havrox"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("Serial Number: 0123456789"), std::string::npos) << defaults;
}

TEST_F(FruPeerTest, TheRunnerRefusesFruFilesItCannotServe) {
  const std::string good = WriteImage("good.bin", host::DefaultBoardFruImages().at(0));
  const std::string empty = WriteImage("empty.bin", {});
  struct Case {
    const char *name;
    std::string args;
    int exitCode;
    const char *said;
  };
  const Case cases[] = {
      {"an id past 254", "--fru 255=" + good, 1, "ID 0 to 254"},
      {"no id", "--fru =" + good, 1, "ID=FILE"},
      {"an empty file", "--fru 0=" + empty, 1, "1 to 65535 bytes"},
      {"a missing file", "--fru 0=" + (dir_ / "none.bin").string(), 1, "cannot read"},
      {"an ipmi_sim already running", "--fru 0=" + good + " --ipmi-sim-port 1", 2, "not by an ipmi_sim already running"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const host::testing::ToolRun run = RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " " + c.args + " 2>&1");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  }
}

// On the board itself: a BMC whose FRU device stays busy, or answers code 0 with count 0, makes
// the reads end; the boot dispatches everything and the records keep the template's and defaults.
TEST(FruBoardTest, ABusyOrStuckBmcDoesNotHoldTheBoot) {
  struct Case {
    const char *name;
    std::function<void(host::BmcModel &)> spoil;
  };
  const Case cases[] = {
      {"always busy", [](host::BmcModel &m) { m.fruBusyAnswers = 1000000; }},
      {"count 0", [](host::BmcModel &m) { m.fruCountSaid = 0, m.fruSendAtMost = 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::BoardOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm", "IpmiTransportRt", "SmbiosCoreDxe", "BoardSmbiosRt"};
    host::Board board(options);
    c.spoil(board.Bmc());
    host::BoardSession session(board);
    ASSERT_EQ(session.Platform().Dispatch(), EFI_SUCCESS);
    bool started = false;
    for (const auto &[name, status] : session.Platform().Images().Started())
      if (name == "BoardSmbiosRt") started = status == EFI_SUCCESS;
    EXPECT_TRUE(started);
    EFI_BOOT_SERVICES *bs = session.Platform().BootServices();
    EXPECT_EQ(RecordString(bs, 1, 0x04), "Havrox");
    EXPECT_EQ(RecordString(bs, 1, 0x05), "HX-1100");
    EXPECT_EQ(RecordString(bs, 2, 0x07), "0123456789");
    EXPECT_LT(board.Bmc().Sent(0x0A, 0x11).size(), 100u);
  }
}

}  // namespace
}  // namespace smbios::testing
