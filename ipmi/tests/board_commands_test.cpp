// The board maker's commands: the board information and the BIOS strings once every driver is
// connected, and the BMC's preparation just before a boot option starts.
#include <gtest/gtest.h>

#include <cstring>

#include "host/testing/reset_matchers.h"
#include "ipmi/tests/startup_fixture.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/records.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/smbios.h"

namespace ipmi_test {
namespace {

constexpr UINT8 kApp = 0x06, kOem = 0x30;

std::vector<UINT8> Field(const std::string &text) {
  std::vector<UINT8> out(16, 0);
  std::memcpy(out.data(), text.data(), text.size() < 16 ? text.size() : 16);
  return out;
}

std::vector<UINT8> BiosInfo(UINT8 index, const std::string &text) {
  std::vector<UINT8> out{index, 1};
  const std::vector<UINT8> field = Field(text);
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

// ---- The BIOS strings of a type 0 record --------------------------------------------------

// A type 0 record: version string number at 5, date string number at 8, and its strings.
std::vector<UINT8> Type0(UINT8 version, UINT8 date, const std::vector<std::string> &strings, UINT8 length = 0x18) {
  std::vector<UINT8> r(length, 0);
  r[0] = 0;
  r[1] = length;
  if (length > 5) r[5] = version;
  if (length > 8) r[8] = date;
  for (const std::string &s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  if (strings.empty()) r.push_back(0);
  r.push_back(0);
  return r;
}

TEST(BiosStrings, VersionAndDateAreCutToTheirFields) {
  struct Case {
    const char *what;
    std::vector<UINT8> record;
    std::string version, date;
  };
  const std::string longDate = "2024-03-14T10:20:30Z";  // 20 characters
  const Case kCases[] = {
      {"the board's own", Type0(2, 3, {"Qelvarin", "QLV 1.05.0", "03/14/2024"}), "QLV 1.05.0", "03/14/2024"},
      {"a four-character version", Type0(1, 2, {"1.05", "03/14/2024"}), "1.05", "03/14/2024"},
      {"a long date: its first 16 bytes", Type0(1, 2, {"1.05", longDate}), "1.05", longDate.substr(0, 16)},
      {"exactly 16 characters", Type0(1, 2, {"0123456789ABCDEF", "x"}), "0123456789ABCDEF", "x"},
      {"the version after the date is never reached", Type0(3, 2, {"a", "date", "version"}), "", "date"},
      {"no date string: passed over", Type0(1, 0, {"1.05"}), "", ""},
      {"no version string", Type0(0, 1, {"date"}), "", "date"},
      // The date's number lies past the set: the count stops at the set's end.
      {"a date beyond the strings", Type0(1, 4, {"1.05", "b"}), "1.05", ""},
      {"a record too short for the date's number", Type0(1, 2, {"1.05", "d"}, 8), "", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The fields sit between guards: nothing is written beside them.
    struct {
      UINT8 before[8];
      UINT8 version[16];
      UINT8 middle[8];
      UINT8 date[16];
      UINT8 after[8];
    } out;
    std::memset(&out, 0xCC, sizeof(out));
    std::memset(out.version, 0, 16);
    std::memset(out.date, 0, 16);
    const UINTN size = smbios::RecordSize(c.record);
    ASSERT_EQ(size, c.record.size());
    ipmi::TakeBiosStrings(std::span<const UINT8>(c.record).first(size), out.version, out.date);
    EXPECT_EQ(std::vector<UINT8>(out.version, out.version + 16), Field(c.version));
    EXPECT_EQ(std::vector<UINT8>(out.date, out.date + 16), Field(c.date));
    for (UINT8 b : out.before) EXPECT_EQ(b, 0xCC);
    for (UINT8 b : out.middle) EXPECT_EQ(b, 0xCC);
    for (UINT8 b : out.after) EXPECT_EQ(b, 0xCC);
  }
}

// ---- The board information and the BIOS strings -------------------------------------------

class BoardCommandsTest : public StartupTest {
 protected:
  BoardCommandsTest() { boardOptions.images = {"SmbiosCoreDxe"}; }
  void AllDriversConnected() { Install(kQelBdsAllDriversConnectedGuid); }
  std::vector<std::vector<UINT8>> OemData(UINT8 command) {
    std::vector<std::vector<UINT8>> out;
    for (const auto &e : Sent(kOem, command)) out.push_back(e.data);
    return out;
  }
};

TEST_F(BoardCommandsTest, OnceEveryDriverIsConnectedTheBmcGetsTheBoardAndBiosInformation) {
  BootAndStart();
  Bmc().ClearLog();
  AllDriversConnected();
  const std::array<UINT8, kBoardInfoRecordSize> record = host::BoardInfoRecord();
  EXPECT_EQ(OemData(0x9E), std::vector<std::vector<UINT8>>{std::vector<UINT8>(record.begin() + 22, record.begin() + 41)});
  EXPECT_EQ(OemData(0x20), std::vector<std::vector<UINT8>>{std::vector<UINT8>(record.begin() + 12, record.begin() + 22)});
  // The BIOS version and date of the board's type 0 record.
  EXPECT_EQ(OemData(0xAC), (std::vector<std::vector<UINT8>>{BiosInfo(0, "QLV 1.05.0"), BiosInfo(1, "03/14/2024")}));
  ASSERT_EQ(Bmc().Log().size(), 4u);
  EXPECT_EQ(Bmc().Log()[0].command, 0x9E) << "board information first, then the BIOS strings";
  // The work is done once.
  Bmc().ClearLog();
  AllDriversConnected();
  EXPECT_TRUE(Bmc().Log().empty());
}

TEST_F(BoardCommandsTest, WithoutTheBoardMakersDriverOnlyTheBiosStringsGo) {
  struct Case {
    const char *what;
    bool driver;
    EFI_STATUS answer;
  };
  for (const Case c : {Case{"no driver", false, EFI_SUCCESS}, Case{"its member failing", true, EFI_DEVICE_ERROR}}) {
    SCOPED_TRACE(c.what);
    Fresh();
    boardOptions.havroxDriver = c.driver;
    Boot();
    if (session->Havrox() != nullptr) session->Havrox()->answer = c.answer;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Bmc().ClearLog();
    AllDriversConnected();
    EXPECT_TRUE(OemData(0x9E).empty());
    EXPECT_TRUE(OemData(0x20).empty());
    EXPECT_EQ(OemData(0xAC).size(), 2u);
  }
}

TEST_F(BoardCommandsTest, WithoutSmbiosTheBiosFieldsGoEmpty) {
  boardOptions.images.clear();
  BootAndStart();
  Bmc().ClearLog();
  AllDriversConnected();
  EXPECT_EQ(OemData(0xAC), (std::vector<std::vector<UINT8>>{BiosInfo(0, ""), BiosInfo(1, "")}));
}

TEST_F(BoardCommandsTest, ATypeZeroWhoseDateLiesPastItsStringsSendsNoStringOfTheNextRecord) {
  BootAndStart();
  // The board's type 0 record edited in place: its date now names a third string it does not
  // have; the next record's strings follow it in the table.
  auto *smbios = Protocol<EFI_SMBIOS_PROTOCOL>(kEfiSmbiosProtocolGuid);
  ASSERT_NE(smbios, nullptr);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = 0;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  ASSERT_EQ(smbios->GetNext(smbios, &handle, &type, &record, nullptr), EFI_SUCCESS);
  reinterpret_cast<UINT8 *>(record)[8] = 4;
  Bmc().ClearLog();
  AllDriversConnected();
  EXPECT_EQ(OemData(0xAC), (std::vector<std::vector<UINT8>>{BiosInfo(0, "QLV 1.05.0"), BiosInfo(1, "")}));
}

TEST_F(BoardCommandsTest, TheBoardInformationWaitsForAnExchangeItWouldInterrupt) {
  // A notification at TPL_CALLBACK is in the middle of an exchange with a slow BMC when a timer
  // at TPL_NOTIFY tells the firmware that every driver is connected. Run above TPL_CALLBACK, the
  // commands would meet the busy transport on every attempt and be lost.
  BootAndStart();
  Bmc().ClearLog();
  EFI_BOOT_SERVICES *bs = Platform().BootServices();
  static EfiDxeIpmiTransport *transport = nullptr;
  static host::KcsBmc *kcs = nullptr;
  transport = Transport();
  kcs = &Platform().Bmc().kcs;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, [](EFI_EVENT, void *) {
    EFI_HANDLE handle = nullptr;
    gBS->InstallProtocolInterface(&handle, &kQelBdsAllDriversConnectedGuid, EFI_NATIVE_INTERFACE, nullptr);
  }, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10000), EFI_SUCCESS);  // 1 ms
  EFI_EVENT exchange = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {
    UINT8 reply[16];
    UINT8 size = sizeof(reply);
    // Each byte is taken 1 ms late: the timer fires in the middle.
    kcs->ScriptNext({.latencyUs = 1000});
    EXPECT_EQ(transport->SendIpmiCommand(transport, kApp, 0, 0x01, nullptr, 0, reply, &size), EFI_SUCCESS);
  }, nullptr, &exchange), EFI_SUCCESS);
  bs->SignalEvent(exchange);
  bs->CloseEvent(timer);
  bs->CloseEvent(exchange);
  EXPECT_EQ(OemData(0x9E).size(), 1u) << "sent once, when the exchange was over";
  EXPECT_EQ(OemData(0xAC).size(), 2u);
  ASSERT_FALSE(Bmc().Log().empty());
  EXPECT_EQ(Bmc().Log()[0].command, 0x01) << "the interrupted exchange finished first";
}

// ---- Before a boot option starts ----------------------------------------------------------

TEST_F(BoardCommandsTest, BeforeABootTheBmcIsPreparedOnce) {
  Boot();
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  setup[6] = 0x12;
  setup[7] = 0x34;
  SetVariable(u"Setup", kSetupVariableGuid, setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Bmc().ClearLog();
  Install(kQelBootOptionStartingGuid);

  // The BMC's PCI functions: the unlock value, then the subsystem ID, which the chip takes.
  const host::BmcPciFunctions &pci = session->BmcPci();
  ASSERT_NE(pci.bridge, nullptr);
  for (host::BmcPciFunction *f : {pci.bridge, pci.vga}) {
    ASSERT_EQ(f->Writes().size(), 2u);
    EXPECT_EQ(f->Writes()[0].value, host::kBoardBmcPciUnlockValue);
    EXPECT_EQ(f->Writes()[1].value, host::kBoardBmcPciSubsystemId);
    EXPECT_TRUE(f->Writes()[1].taken);
    EXPECT_EQ(f->Subsystem(), host::kBoardBmcPciSubsystemId);
  }
  EXPECT_EQ(pci.bridge->Writes()[0].offset, 0x40);
  EXPECT_EQ(pci.bridge->Writes()[1].offset, 0xC4);
  EXPECT_EQ(pci.vga->Writes()[0].offset, 0x80);
  EXPECT_EQ(pci.vga->Writes()[1].offset, 0x2C);

  // The self test, then the three OEM commands, in order.
  const auto &log = Bmc().Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].netFn, kApp);
  EXPECT_EQ(log[0].command, 0x04);
  EXPECT_EQ(log[1].command, 0x97);
  EXPECT_EQ(log[1].data, (std::vector<UINT8>{0x12, 0x34})) << "Setup bytes 6 and 7";
  EXPECT_EQ(log[2].command, 0x70);
  EXPECT_EQ(log[2].data, (std::vector<UINT8>{0x70, 0x01, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(log[3].command, 0x68);
  EXPECT_EQ(log[3].data, (std::vector<UINT8>{0xE0, 0x01, 0xFE, 0x00}));

  // The three platform registers, in order.
  const auto &writes = session->BootRegisterWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].address, 0xFED81654u);
  EXPECT_EQ(writes[0].width, 4u);
  EXPECT_EQ(writes[0].value & (1u << 22), 1u << 22);
  EXPECT_EQ(writes[1].address, 0xFED40F88u);
  EXPECT_EQ(writes[1].value, 0x18u);
  EXPECT_EQ(writes[2].address, 0xFED40F8Au);
  EXPECT_EQ(writes[2].value & 0x11, 0x11u);

  // Each of the two signals runs the work once: a second option start changes nothing, a legacy
  // boot runs it the second time.
  Bmc().ClearLog();
  Install(kQelBootOptionStartingGuid);
  EXPECT_TRUE(Bmc().Log().empty());
  Install(kQelLegacyBootGuid);
  EXPECT_EQ(Bmc().Log().size(), 4u);
  Install(kQelLegacyBootGuid);
  EXPECT_EQ(Bmc().Log().size(), 4u);
}

TEST_F(BoardCommandsTest, OnlyTheBmcsOwnFunctionsAreWritten) {
  struct Case {
    const char *what;
    std::function<void(host::HostPlatform &)> board;
    bool bridge, vga;
  };
  const Case kCases[] = {
      {"no BMC bridge at 09:00.0", [](host::HostPlatform &p) { p.Devices().pci.Remove(0x09, 0, 0); }, false, true},
      {"another device at 09:00.0", [](host::HostPlatform &p) {
         p.Devices().pci.Add(0x09, 0, 0, host::PciFunctionInfo{.vendorId = 0x1A03, .deviceId = 0x1151, .classCode = 0x060400, .headerType = 1});
       }, false, true},
      {"no VGA function", [](host::HostPlatform &p) { p.Devices().pci.Remove(0x0A, 0, 0); }, true, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    customize = c.board;
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Install(kQelBootOptionStartingGuid);
    host::PciConfigSpace &config = Platform().Devices().pci;
    const host::BmcPciFunctions &pci = session->BmcPci();
    if (c.bridge) {
      EXPECT_EQ(pci.bridge->Subsystem(), host::kBoardBmcPciSubsystemId);
    } else if (host::PciFunction *f = config.Find(0x09, 0, 0); f != nullptr) {
      EXPECT_EQ(f->Peek(0x40, 4), 0u) << "a device that is not the BMC's is left alone";
      EXPECT_EQ(f->Peek(0xC4, 4), 0u);
    }
    if (c.vga) {
      EXPECT_EQ(pci.vga->Subsystem(), host::kBoardBmcPciSubsystemId);
    }
    EXPECT_EQ(Sent(kOem, 0x68).size(), 1u) << "the rest of the work goes on";
  }
}

TEST_F(BoardCommandsTest, WithoutTheBoardsSettingsTheFunctionsKeepTheirIds) {
  // A board that gives no unlock value: nothing is written that the chip could take.
  customize = [](host::HostPlatform &p) { host::AddBmcPciFunctions(p.Devices().pci, host::kBoardBmcPciUnlockValue); };
  boardOptions.bmcPciFunctions = false;
  Boot();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Install(kQelBootOptionStartingGuid);
  host::PciFunction *vga = Platform().Devices().pci.Find(0x0A, 0, 0);
  ASSERT_NE(vga, nullptr);
  EXPECT_EQ(vga->Peek(0x2C, 4), UINT32(0x2000) << 16 | 0x1A03);
  EXPECT_EQ(Sent(kOem, 0x97).size(), 1u);
}

TEST_F(BoardCommandsTest, ABootAfterAnUnreadableSetupSendsZeroBytes) {
  BootAndStart();
  Bmc().ClearLog();
  Install(kQelBootOptionStartingGuid);
  ASSERT_EQ(OemData(0x97).size(), 1u);
  EXPECT_EQ(OemData(0x97)[0], (std::vector<UINT8>{0x00, 0x00}));
}

TEST_F(BoardCommandsTest, ABmcWithoutASelfTestCostsSixStallsBeforeEachBoot) {
  // Kept as the board has it: every failed attempt is followed by a 10-second stall.
  BootAndStart();
  Bmc().Handle(kApp, 0x04, [](const host::BmcExchange &) { return std::vector<UINT8>{0xC1}; });
  Bmc().ClearLog();
  const UINT64 start = Platform().Clock().NowNs();
  Install(kQelBootOptionStartingGuid);
  EXPECT_EQ(Sent(kApp, 0x04).size(), 6u);
  EXPECT_GE(Platform().Clock().NowNs() - start, 60'000'000'000ull);
  EXPECT_EQ(Sent(kOem, 0x68).size(), 1u);
}

}  // namespace
}  // namespace ipmi_test
