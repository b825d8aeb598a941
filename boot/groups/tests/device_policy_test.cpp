// The board's device policies on the boot board: slot and device locations, the slot check and
// the execute flags of legacy ROMs from one table, the tables' bus ranges and port counts, the
// BMC's virtual USB network adapter, the listed PCI devices and the Redfish host interface.
#include <map>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/device_policy.h"
#include "boot/groups/slot_location.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/redfish.h"
#include "uefi/protocol/smbios.h"

namespace boot::testing {
namespace {

TEST(TranslateSlotLocation, PlainTemplateAndOutOfRangeValues) {
  struct Case {
    UINT32 value;
    UINT8 dies;
    UINT32 expected;
  };
  const Case cases[] = {
      // Below 0x10000: the location itself.
      {0x0029, 1, 0x0029}, {0xFFFF, 0, 0xFFFF}, {0, 3, 0},
      // The eight template values, on one die and on two.
      {0x10000, 1, 0xC009}, {0x10004, 1, 0xC00A}, {0x10008, 1, 0xC00B}, {0x1000C, 1, 0xC00C},
      {0x10020, 1, 0x8009}, {0x10024, 1, 0x800A}, {0x10028, 1, 0x800B}, {0x1002C, 1, 0x800C},
      {0x10000, 2, 0x6009}, {0x1002C, 2, 0x400C},
      // A die beyond the board's, and no dies at all: 0, and never a division by zero.
      {0x20000, 1, 0}, {0x10000, 0, 0}, {0xFFFF0000, 0, 0},
      // Other values of a die the board has.
      {0x10010, 1, 0}, {0x10001, 1, 0}, {0x20000, 2, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TranslateSlotLocation(c.value, c.dies), c.expected) << std::hex << c.value << " on " << int{c.dies};
}

class DevicePolicyTest : public BootTest {
 protected:
  // A fresh board; Setup holds `bytes` (the rest 0) unless there is no Setup at all; step 3 runs.
  void StartWith(std::optional<std::map<UINTN, UINT8>> bytes, host::BootBoardOptions options = {}) {
    Start(options);
    Pcd();
    if (bytes) {
      std::vector<UINT8> setup(kSetupVariableSize, 0);
      for (auto [at, value] : *bytes) setup[at] = value;
      ASSERT_EQ(SetVariable(u"Setup", setup, 7, &kSetupVariableGuid), EFI_SUCCESS);
    }
    ASSERT_EQ(InitSlotOpromPolicy(), EFI_SUCCESS);
  }
  // The execute flag the board's notification leaves in a record installed as OpromStartEnd.
  UINT8 FlagAtStart(host::PciIoDevice &device, UINT8 flag) {
    QelOpromRecord record{device.Protocol(), 0, flag};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&handle, &kQelOpromStartEndGuid, EFI_NATIVE_INTERFACE, &record), EFI_SUCCESS);
    gBS->UninstallProtocolInterface(handle, &kQelOpromStartEndGuid, &record);
    return record.Execute;
  }
  // A function (and its PCI I/O) the board does not have.
  host::PciIoDevice &AddFunction(UINT8 bus, UINT8 device, UINT8 function, UINT32 classCode = 0x020000) {
    host::AddPciFunction(platform->Devices().pci, {bus, device, function, 0x8086, 0x10D3, classCode, {}, {}});
    extra.push_back(std::make_unique<host::PciIoDevice>(platform->Devices().pci, bus, device, function,
                                                        host::DevicePathBuilder().PciRoot(0).Pci(device, function).Build()));
    EXPECT_EQ(extra.back()->Install(platform->Protocols()), EFI_SUCCESS);
    return *extra.back();
  }
  void TearDown() override {
    Stop();
    extra.clear();
  }
  std::vector<std::unique_ptr<host::PciIoDevice>> extra;
};

enum class Device { AddInDisplay, Nic, BmcVga, Nvme, Xhci, Sata, Raid };

// One table for the slot check and the execute flag: which Setup bytes, which device, what the
// check answers, and what flag a record (starting at 1 and at 0) comes out with.
TEST_F(DevicePolicyTest, TheSlotCheckAndTheExecuteFlagFromOneTable) {
  struct Case {
    const char *name;
    std::optional<std::map<UINTN, UINT8>> setup;
    Device device;
    EFI_STATUS check;
    int flag;  // -1: the flag keeps its value
  };
  const Case cases[] = {
      {"slot 0 UEFI", std::map<UINTN, UINT8>{{303, 4}}, Device::AddInDisplay, EFI_SUCCESS, 0},
      {"byte 303 = 4 gives every slot 4", std::map<UINTN, UINT8>{{303, 4}, {304, 1}}, Device::Nic, EFI_SUCCESS, 0},
      {"slot 1 legacy", std::map<UINTN, UINT8>{{304, 1}}, Device::Nic, EFI_UNSUPPORTED, 1},
      {"slot 1 policy 3", std::map<UINTN, UINT8>{{304, 3}}, Device::Nic, EFI_UNSUPPORTED, 1},
      {"slot 1 off", std::map<UINTN, UINT8>{{304, 0}}, Device::Nic, EFI_UNSUPPORTED, 0},
      {"BMC VGA passes the check", std::map<UINTN, UINT8>{{336, 2}, {251, 1}}, Device::BmcVga, EFI_SUCCESS, 0},
      {"BMC VGA marked to execute", std::map<UINTN, UINT8>{{336, 1}, {251, 1}}, Device::BmcVga, EFI_UNSUPPORTED, 1},
      {"BMC VGA without byte 251", std::map<UINTN, UINT8>{{336, 2}}, Device::BmcVga, EFI_UNSUPPORTED, 0},
      {"NVMe position both", std::map<UINTN, UINT8>{{289, 3}}, Device::Nvme, EFI_SUCCESS, 1},
      {"NVMe position UEFI, byte 250", std::map<UINTN, UINT8>{{289, 2}, {250, 1}}, Device::Nvme, EFI_UNSUPPORTED, 0},
      {"NVMe position both, byte 250", std::map<UINTN, UINT8>{{289, 3}, {250, 1}}, Device::Nvme, EFI_UNSUPPORTED, 0},
      {"position below policy 2", std::map<UINTN, UINT8>{{290, 1}}, Device::Xhci, EFI_UNSUPPORTED, 1},
      {"position off", std::map<UINTN, UINT8>{{291, 0}}, Device::Sata, EFI_UNSUPPORTED, 0},
      {"position UEFI", std::map<UINTN, UINT8>{{291, 2}}, Device::Sata, EFI_SUCCESS, 0},
      {"byte 250 leaves other devices alone", std::map<UINTN, UINT8>{{291, 3}, {250, 1}}, Device::Sata, EFI_SUCCESS, 1},
      {"no Setup: every byte 1", std::nullopt, Device::Nic, EFI_UNSUPPORTED, 1},
      {"no Setup, a position", std::nullopt, Device::Sata, EFI_UNSUPPORTED, 1},
      {"no slot or position covers it", std::map<UINTN, UINT8>{{303, 4}, {289, 3}}, Device::Raid, EFI_NOT_FOUND, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.raidController = true;
    StartWith(c.setup, options);
    host::PciIoDevice *device = nullptr;
    switch (c.device) {
      case Device::AddInDisplay: device = &board->AddInDisplay()->Pci(); break;
      case Device::Nic: device = &board->Nic()->Pci(); break;
      case Device::BmcVga: device = &board->BmcDisplay()->Pci(); break;
      case Device::Nvme: device = &board->Nvme()->Pci(); break;
      case Device::Xhci: device = &board->Usb()->Pci(); break;
      case Device::Sata: device = &board->Sata()->Pci(); break;
      case Device::Raid: device = board->RaidFunction(); break;
    }
    EXPECT_EQ(CheckSlotOpromPolicy(device->Handle()), c.check);
    for (UINT8 start : {0, 1}) EXPECT_EQ(FlagAtStart(*device, start), c.flag < 0 ? start : c.flag) << "starting at " << int{start};
  }
}

TEST_F(DevicePolicyTest, HandlesWithoutAPciLocation) {
  StartWith(std::map<UINTN, UINT8>{});
  // No PCI I/O: may run. A record without a published PCI I/O: its flag stays.
  EXPECT_EQ(CheckSlotOpromPolicy(nullptr), EFI_SUCCESS);
  EXPECT_EQ(CheckSlotOpromPolicy(image), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL forged{};
  QelOpromRecord record{&forged, 0, 1};
  ApplySlotExecutePolicy(record);
  EXPECT_EQ(record.Execute, 1);
  EXPECT_EQ(State().boardPolicy.checkCalls, 0u) << "calls without a PCI device are not counted";
}

// Kept as the board has it: a function 0 on bus 4 is refused by a slot of policy 0 only when it
// is the second device asked about in the boot.
TEST_F(DevicePolicyTest, TheBusFourRuleCountsTheCalls) {
  StartWith(std::map<UINTN, UINT8>{{303, 0}, {290, 2}});
  host::PciIoDevice &onBus4 = AddFunction(4, 0, 0);
  // First call: the bus-4 rule does not apply; the xHCI's position (bus 4) lets it run.
  EXPECT_EQ(CheckSlotOpromPolicy(onBus4.Handle()), EFI_SUCCESS);
  EXPECT_EQ(CheckSlotOpromPolicy(onBus4.Handle()), EFI_UNSUPPORTED) << "the second call";
  EXPECT_EQ(CheckSlotOpromPolicy(onBus4.Handle()), EFI_SUCCESS) << "the third call";
  EXPECT_EQ(State().boardPolicy.checkCalls, 3u);
  // The execute flag knows no such rule.
  EXPECT_EQ(FlagAtStart(onBus4, 1), 0);
}

// Kept as the board has it: the NVMe test reads the class of function 0 of device 0 on the
// device's bus, so another function on the NVMe disk's bus counts as NVMe too.
TEST_F(DevicePolicyTest, TheNvmeTestReadsTheFirstFunctionOfTheBus) {
  StartWith(std::map<UINTN, UINT8>{{289, 3}, {250, 1}});
  host::PciIoDevice &beside = AddFunction(1, 0, 1);
  EXPECT_EQ(CheckSlotOpromPolicy(beside.Handle()), EFI_UNSUPPORTED);
  EXPECT_EQ(FlagAtStart(beside, 1), 0);
  // Without byte 250 the position's policy decides.
  StartWith(std::map<UINTN, UINT8>{{289, 3}});
  host::PciIoDevice &again = AddFunction(1, 0, 1);
  EXPECT_EQ(CheckSlotOpromPolicy(again.Handle()), EFI_SUCCESS);
  EXPECT_EQ(FlagAtStart(again, 0), 1);
}

TEST_F(DevicePolicyTest, ADivisorOfZeroMatchesNoSlot) {
  Start();
  Pcd().Define(nullptr, kPcdSlotDivisorLow, host::PcdType::U8, 0);
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  setup[303] = 4;
  ASSERT_EQ(SetVariable(u"Setup", setup, 7, &kSetupVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(InitSlotOpromPolicy(), EFI_SUCCESS);
  EXPECT_EQ(CheckSlotOpromPolicy(board->Nic()->Pci().Handle()), EFI_NOT_FOUND);
  EXPECT_EQ(CheckSlotOpromPolicy(board->AddInDisplay()->Pci().Handle()), EFI_NOT_FOUND);
  EXPECT_EQ(FlagAtStart(board->Nic()->Pci(), 1), 1);
}

// A QelSmbios holding the slot records a test gives it; it counts the copies it hands out.
struct FakeSmbios {
  static std::vector<std::vector<UINT8>> &Records() {
    static std::vector<std::vector<UINT8>> records;
    return records;
  }
  static int &HandedOut() {
    static int n = 0;
    return n;
  }
  static EFI_STATUS EFIAPI CopyByType(UINT8 type, UINT8 instance, void **buffer, UINT16 *size) {
    if (type != 9 || instance == 0 || instance > Records().size()) return EFI_INVALID_PARAMETER;
    const std::vector<UINT8> &r = Records()[instance - 1];
    if (gBS->AllocatePool(EfiBootServicesData, r.size(), buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*buffer, r.data(), r.size());
    *size = static_cast<UINT16>(r.size());
    ++HandedOut();
    return EFI_SUCCESS;
  }
  // A type 9 record of `length` formatted bytes naming segment:bus:devfn with a width.
  static std::vector<UINT8> Slot(UINT8 length, UINT8 width, UINT16 segment, UINT8 bus, UINT8 devfn) {
    std::vector<UINT8> r(length, 0);
    r[0] = 9;
    r[1] = length;
    if (length > 0x06) r[0x06] = width;
    if (length > 0x0E) r[0x0D] = static_cast<UINT8>(segment), r[0x0E] = static_cast<UINT8>(segment >> 8);
    if (length > 0x0F) r[0x0F] = bus;
    if (length > 0x10) r[0x10] = devfn;
    r.push_back(0);
    r.push_back(0);
    return r;
  }
};

TEST_F(DevicePolicyTest, PortCountsFromSlotRecordsStayOnTheRootPortsBus) {
  Start();
  // Position 0 at root port 0:31.1, whose neighbours would run past device 31 into bus 1.
  Pcd().Define(nullptr, kPcdDeviceLocations[0], host::PcdType::U32, 0x00F9);
  host::PciConfigSpace &pci = platform->Devices().pci;
  pci.Add(0, 31, 0, host::PciFunctionInfo{.vendorId = 0x1022, .deviceId = 0x1482, .classCode = 0x060000});
  host::AddPciBridge(pci, 0, 31, 1, 0x40);
  // What "device 32" of bus 0 would read: bus 1, device 0.
  pci.Add(1, 0, 0, host::PciFunctionInfo{.vendorId = 0x1022, .deviceId = 0x1482, .classCode = 0x060000});
  host::AddPciBridge(pci, 1, 0, 1, 0x45);
  FakeSmbios::Records() = {
      FakeSmbios::Slot(0x11, 0x0D, 0, 0, 0xF9),  // x16: four ports
      FakeSmbios::Slot(0x0D, 0x0B, 0, 0, 0xF9),  // too short for its bus fields: names nothing
      FakeSmbios::Slot(0x11, 0x0B, 0, 0, 0x11),  // x8 at a location no position has
  };
  FakeSmbios::HandedOut() = 0;
  QelSmbios smbios{};
  smbios.CopyRecordByType = FakeSmbios::CopyByType;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelSmbiosGuid, EFI_NATIVE_INTERFACE, &smbios), EFI_SUCCESS);
  BuildSlotTables();
  const BoardDevicePolicy &p = State().boardPolicy;
  EXPECT_EQ(p.portCount[0], 4);
  ASSERT_TRUE(p.deviceRange[0].valid);
  EXPECT_EQ(p.deviceRange[0].secondary, 0x40);
  EXPECT_EQ(p.deviceRange[0].subordinate, 0x40) << "the range ran into the next bus";
  EXPECT_EQ(FakeSmbios::HandedOut(), 3) << "records handed out";
  // The board's own positions keep one port each, and an empty ECAM reading (0xFF) none at all.
  EXPECT_EQ(p.portCount[1], 1);
  EXPECT_FALSE(p.deviceRange[3].valid) << "the template value of an absent die";
  gBS->UninstallProtocolInterface(handle, &kQelSmbiosGuid, &smbios);
}

TEST_F(DevicePolicyTest, TheSecondPolicyPairFollowsSetupByte274) {
  for (UINT8 off : {0, 1}) {
    SCOPED_TRACE(int{off});
    host::BootBoardOptions options;
    options.raidController = true;
    StartWith(std::map<UINTN, UINT8>{{274, off}, {304, 1}}, options);
    EFI_HANDLE h = State().boardPolicy.policyHandle;
    EXPECT_EQ(h != nullptr, off == 0);
    if (h == nullptr) continue;
    auto *policy = static_cast<QelOpromPolicy *>(support::HandleInterface(h, kQelOpromPolicyGuid));
    auto *csm = static_cast<QelCsmOpromPolicy *>(support::HandleInterface(h, kQelCsmOpromPolicyGuid));
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(csm, nullptr);
    EXPECT_EQ(policy->CheckClassPolicy(policy, 0x02), EFI_SUCCESS);
    EXPECT_EQ(csm->CheckDevicePolicy(csm, board->Nic()->Pci().Handle()), EFI_UNSUPPORTED);
    EXPECT_EQ(csm->CheckDevicePolicy(csm, board->RaidFunction()->Handle()), EFI_SUCCESS) << "what no slot covers is not refused";
  }
  // Without Setup the pair is not installed.
  StartWith(std::nullopt);
  EXPECT_EQ(State().boardPolicy.policyHandle, nullptr);
}

TEST_F(DevicePolicyTest, TheBmcsVirtualUsbNicIsNoBootDevice) {
  host::BootBoardOptions options;
  options.usbNetworkAdapters = true;
  StartWith(std::map<UINTN, UINT8>{}, options);
  host::UsbController &usb = *board->Usb();
  ASSERT_NE(usb.NetworkHandle(1), nullptr);
  ASSERT_NE(usb.NetworkHandle(2), nullptr);
  BootDevice bmc{}, other{}, stick{}, pci{}, none{};
  bmc.DeviceHandle = usb.NetworkHandle(1);
  other.DeviceHandle = usb.NetworkHandle(2);
  stick.DeviceHandle = usb.DeviceHandle(0);
  pci.DeviceHandle = board->Nic()->Pci().Handle();
  EXPECT_TRUE(IsBmcVirtualUsbNic(bmc));
  EXPECT_FALSE(IsBmcVirtualUsbNic(other));
  EXPECT_FALSE(IsBmcVirtualUsbNic(stick));
  EXPECT_FALSE(IsBmcVirtualUsbNic(pci)) << "no USB device on the path";
  EXPECT_FALSE(IsBmcVirtualUsbNic(none)) << "no device path";
  // Step 68's filter drops the BMC's adapter and keeps the other.
  AddBootDevice(State().bootDevices, bmc.DeviceHandle, 0xFFFF, nullptr);
  AddBootDevice(State().bootDevices, other.DeviceHandle, 0xFFFF, nullptr);
  ASSERT_EQ(FilterBootDevices(), EFI_SUCCESS);
  ASSERT_EQ(State().bootDevices.Count, 1u);
  EXPECT_EQ(State().bootDevices.First->DeviceHandle, other.DeviceHandle);
}

TEST_F(DevicePolicyTest, StepFortyTwoConnectsTheListedVendor) {
  host::BootBoardOptions options;
  options.raidController = true;
  StartWith(std::map<UINTN, UINT8>{}, options);
  EXPECT_EQ(board->RaidDriver()->Starts(), 0);
  ASSERT_EQ(ConnectListedPciDevices(), EFI_SUCCESS);
  EXPECT_EQ(board->RaidDriver()->Starts(), 1);
  ASSERT_EQ(ConnectListedPciDevices(), EFI_SUCCESS);
  EXPECT_EQ(board->RaidDriver()->Starts(), 1) << "connected again while its driver holds it";
}

TEST_F(DevicePolicyTest, StepFiftyOneConfiguresTheHostInterface) {
  StartWith(std::map<UINTN, UINT8>{});
  EXPECT_EQ(ConfigureRedfishHostInterface(), EFI_SUCCESS) << "no interface: nothing to do";
  for (auto [member, status] : {std::pair{true, EFI_DEVICE_ERROR}, std::pair{false, EFI_DEVICE_ERROR}}) {
    host::BootBoardOptions options;
    options.redfish = host::RedfishHostInterfaceConfig{.configureStatus = status, .configureMember = member};
    StartWith(std::map<UINTN, UINT8>{}, options);
    EXPECT_EQ(ConfigureRedfishHostInterface(), member ? status : EFI_SUCCESS);
    EXPECT_EQ(board->Redfish()->ConfigureCalls(), member ? 1u : 0u);
  }
}

TEST_F(DevicePolicyTest, StepOneHundredNineWaitsAtMostTwentySeconds) {
  struct Case {
    const char *name;
    host::RedfishHostInterfaceConfig config;
    bool restFirst;  // the REST protocol before the step
    UINTN polls;
    UINT64 waitedMs;
  };
  const Case cases[] = {
      {"the service answers at the third poll", {.restAfterPolls = 3}, false, 3, 300},
      {"the service never answers", {.restAfterPolls = 0}, false, 200, 20000},
      {"REST is there already", {.restAfterPolls = 0}, true, 0, 0},
      {"no service expected", {.serviceExpected = false, .restAfterPolls = 0}, false, 0, 0},
      {"no poll member", {.restAfterPolls = 0, .pollMember = false}, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.redfish = c.config;
    StartWith(std::map<UINTN, UINT8>{}, options);
    EFI_HANDLE rest = nullptr;
    if (c.restFirst) {
      ASSERT_EQ(gBS->InstallProtocolInterface(&rest, &kEfiRestProtocolGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    }
    const UINT64 before = platform->Clock().NowUs();
    ASSERT_EQ(WaitForRedfishService(), EFI_SUCCESS);
    EXPECT_EQ(board->Redfish()->PollCalls(), c.polls);
    EXPECT_EQ((platform->Clock().NowUs() - before) / 1000, c.waitedMs);
  }
}

}  // namespace
}  // namespace boot::testing
