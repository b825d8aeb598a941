// The option-ROM policy on the boot board's cards: the class rule on both sides, the records of
// legacy option ROMs, the legacy video take-over and its end call, the device-check list before
// the class rule, the legacy BIOS's option-ROM pass (step 48) and the RAID reconnect (step 46).
#include <map>

#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/pe/pe_writer.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace boot::testing {
namespace {

class OpromPolicyTest : public BootTest {
 protected:
  // A fresh board with Setup holding `bytes` (the rest 0) and the boot manager's entry run.
  void StartWith(std::map<UINTN, UINT8> bytes, host::BootBoardOptions options = {}) {
    options.legacyBios = options.legacyBios || legacy;
    options.bootDevices = options.bootDevices && withBootDevices;
    Start(options);
    std::vector<UINT8> setup(kSetupVariableSize, 0);
    for (auto [at, value] : bytes) setup[at] = value;
    ASSERT_EQ(SetVariable(u"Setup", setup, 7, &kSetupVariableGuid), EFI_SUCCESS);
    ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  }
  QelOpromPolicy *Policy() { return static_cast<QelOpromPolicy *>(support::HandleInterface(State().opromPolicyHandle, kQelOpromPolicyGuid)); }
  QelCsmOpromPolicy *Csm() { return static_cast<QelCsmOpromPolicy *>(support::HandleInterface(State().opromPolicyHandle, kQelCsmOpromPolicyGuid)); }
  UINT8 Process(host::PciIoDevice &device, UINT8 flag = 1) {
    QelOpromRecord record{device.Protocol(), 0, flag};
    Policy()->ProcessOpRom(&record);
    return record.Execute;
  }
  // The graphics outputs the native driver has on a controller now.
  size_t OutputsOn(host::DisplayController *display) {
    size_t n = 0;
    for (const auto &o : board->VideoDriver()->Outputs())
      if (o->controller == display && o->handle != nullptr && platform->Protocols().Interface(o->handle, kEfiGraphicsOutputProtocolGuid) != nullptr) ++n;
    return n;
  }
  bool legacy = true;
  bool withBootDevices = true;
};

// The policy byte of the network class against both sides: CheckClassPolicy for the UEFI ROM,
// ProcessOpRom's execute flag for the legacy one.
TEST_F(OpromPolicyTest, TheClassRuleOnBothSides) {
  struct Case {
    UINT8 policy;
    EFI_STATUS uefi;
    UINT8 legacyFlag;
  };
  const Case cases[] = {{0, EFI_UNSUPPORTED, 0}, {1, EFI_SUCCESS, 0}, {2, EFI_UNSUPPORTED, 1}, {3, EFI_SUCCESS, 1}, {0x7F, EFI_SUCCESS, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int{c.policy});
    StartWith({{281, c.policy}, {282, 3}, {283, 3}, {284, 3}});
    EXPECT_EQ(Policy()->CheckClassPolicy(Policy(), 0x02), c.uefi);
    EXPECT_EQ(Process(board->Nic()->Pci()), c.legacyFlag);
    // A flag the legacy BIOS left clear stays clear whatever the class allows.
    EXPECT_EQ(Process(board->Nic()->Pci(), 0), 0);
  }
}

TEST_F(OpromPolicyTest, RecordsTheLegacyBiosCannotVouchForChangeNothing) {
  StartWith({{281, 0}});
  // Not a PCI I/O any function has: never called, the flag stays.
  EFI_PCI_IO_PROTOCOL forged{};
  QelOpromRecord record{&forged, 0, 1};
  Policy()->ProcessOpRom(&record);
  EXPECT_EQ(record.Execute, 1);
  record = {nullptr, 0, 1};
  Policy()->ProcessOpRom(&record);
  EXPECT_EQ(record.Execute, 1);
  EXPECT_FALSE(State().videoTakeOver);
}

class VideoTakeOverTest : public OpromPolicyTest {
 protected:
  void ConnectDisplay() {
    ASSERT_EQ(gBS->ConnectController(board->AddInDisplay()->Pci().Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(OutputsOn(board->AddInDisplay()), 1u);
  }
  UINT64 Decoding() { return board->AddInDisplay()->Pci().CurrentAttributes() & 0x700; }
};

TEST_F(VideoTakeOverTest, ARunningVideoRomTakesTheControllerAndTheEndCallGivesItBack) {
  withBootDevices = false;
  StartWith({{283, 3}});
  ConnectDisplay();
  board->AddInDisplay()->Pci().Protocol()->Attributes(board->AddInDisplay()->Pci().Protocol(), EfiPciIoAttributeOperationDisable, 0x700, nullptr);
  EXPECT_EQ(Process(board->AddInDisplay()->Pci()), 1);
  EXPECT_TRUE(State().videoTakeOver);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 0u) << "the native driver still drives the controller";
  EXPECT_EQ(Decoding(), 0x700u) << "the controller does not decode for the ROM";
  Policy()->ProcessOpRom(nullptr);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 1u) << "the end call did not connect the controller again";
  EXPECT_FALSE(State().videoTakeOver);
  EXPECT_EQ(State().videoController, nullptr);
}

TEST_F(VideoTakeOverTest, AfterAllDriversAreConnectedTheEndCallLeavesTheControllerAlone) {
  withBootDevices = false;
  StartWith({{283, 3}});
  ConnectDisplay();
  EXPECT_EQ(Process(board->AddInDisplay()->Pci()), 1);
  ASSERT_EQ(SignalAllDriversConnected(), EFI_SUCCESS);
  Policy()->ProcessOpRom(nullptr);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 0u);
  EXPECT_FALSE(State().videoTakeOver);
}

TEST_F(VideoTakeOverTest, ADriverThatWorksBesideTheRomKeepsTheController) {
  withBootDevices = false;
  StartWith({{283, 3}});
  ConnectDisplay();
  EFI_HANDLE driver = board->VideoDriver()->Handle();
  ASSERT_EQ(gBS->InstallProtocolInterface(&driver, &kQelNonNativeVideoDriverGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Process(board->AddInDisplay()->Pci()), 1);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 1u);
  EXPECT_TRUE(State().videoTakeOver);
}

TEST_F(VideoTakeOverTest, ARefusedVideoRomLeavesTheNativeDriverConnected) {
  withBootDevices = false;
  // Display ROMs: UEFI side only.
  StartWith({{283, 1}});
  ConnectDisplay();
  EXPECT_EQ(Process(board->AddInDisplay()->Pci()), 0);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 1u) << "a ROM that does not run took the board's video away";
  EXPECT_FALSE(State().videoTakeOver);
  Policy()->ProcessOpRom(nullptr);
  EXPECT_EQ(OutputsOn(board->AddInDisplay()), 1u);
}

TEST_F(VideoTakeOverTest, NoGraphicsChildNoTakeOver) {
  withBootDevices = false;
  StartWith({{283, 3}});
  // The controller was never connected: no agent has a graphics-output child of it.
  EXPECT_EQ(Process(board->AddInDisplay()->Pci()), 1);
  EXPECT_FALSE(State().videoTakeOver);
}

// CheckDevicePolicy asks the board's slot check first: where a slot or position covers the
// device it decides, whatever the class says; elsewhere the class rule does.
TEST_F(OpromPolicyTest, TheDeviceCheckListDecidesOrFallsThrough) {
  struct Case {
    const char *name;
    std::map<UINTN, UINT8> setup;
    bool nic;  // the network card in slot 1; else the RAID controller no slot covers
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"slot 1 allows, class refuses", {{304, 4}, {281, 0}}, true, EFI_SUCCESS},
      {"slot 1 refuses, class allows", {{304, 1}, {281, 3}}, true, EFI_UNSUPPORTED},
      {"no slot, class allows", {{282, 3}}, false, EFI_SUCCESS},
      {"no slot, class refuses", {{282, 2}}, false, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.raidController = true;
    StartWith(c.setup, options);
    Pcd();
    ASSERT_EQ(InitSlotOpromPolicy(), EFI_SUCCESS);
    EFI_HANDLE handle = c.nic ? board->Nic()->Pci().Handle() : board->RaidFunction()->Handle();
    EXPECT_EQ(Csm()->CheckDevicePolicy(Csm(), handle), c.expected);
  }
}

TEST_F(OpromPolicyTest, WithoutALegacyBiosNothingIsInstalledAndTheFilterStaysOff) {
  legacy = false;
  StartWith({{280, 2}, {283, 3}});
  EXPECT_FALSE(State().opromPolicyActive);
  EXPECT_EQ(State().opromPolicyHandle, nullptr);
  // Byte 0 would drop every legacy device; with the policy off it drops none.
  BBS_TABLE entry{};
  AddBootDevice(State().bootDevices, nullptr, 0, &entry);
  ASSERT_EQ(FilterBootDevices(), EFI_SUCCESS);
  EXPECT_EQ(State().bootDevices.Count, 1u);
  // Step 48 without a legacy BIOS does nothing.
  EXPECT_EQ(ShadowAllLegacyOproms(), EFI_SUCCESS);
}

// Step 46: the RAID controller's driver is made to let go of the controller's path and started
// again, only when the RAID variable asks for it.
TEST_F(OpromPolicyTest, RaidControllersReconnectOnlyWhenTheVariableAsks) {
  struct Case {
    const char *name;
    std::vector<UINT8> variable;
    int starts;
  };
  const Case cases[] = {{"absent", {}, 1}, {"zero", {0}, 1}, {"set", {1}, 2}, {"two bytes", {1, 1}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.raidController = true;
    StartWith({}, options);
    if (!c.variable.empty()) {
      ASSERT_EQ(SetVariable(u"RaidDriverBlockingStatus", c.variable, 3, &kNvramKeepOnReclaimGuid), EFI_SUCCESS);
    }
    ASSERT_EQ(gBS->ConnectController(board->RaidFunction()->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(board->RaidDriver()->Starts(), 1);
    ASSERT_EQ(ReconnectRaidControllers(), EFI_SUCCESS);
    EXPECT_EQ(board->RaidDriver()->Starts(), c.starts);
    // The driver holds the path again (or still), once.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    ASSERT_EQ(gBS->OpenProtocolInformation(board->RaidFunction()->Handle(), &kEfiDevicePathProtocolGuid, &entries, &count), EFI_SUCCESS);
    UINTN byDriver = 0;
    for (UINTN i = 0; i < count; ++i) byDriver += (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    gBS->FreePool(entries);
    EXPECT_EQ(byDriver, 1u);
  }
}

// Step 48 through the legacy BIOS: every ROM with a legacy image gets its record, the class rule
// sets its flag, the board's slot policy (from its notification) has the last word where a slot
// covers the card, and one end call per policy follows.
TEST_F(OpromPolicyTest, TheLegacyBiosRunsWhatThePoliciesLeaveSet) {
  struct Case {
    const char *name;
    std::map<UINTN, UINT8> setup;
    bool slotPolicy;  // step 3 ran
    bool nicRan;
    UINTN endCalls;
  };
  const Case cases[] = {
      {"class allows, no slot policy", {{281, 3}}, false, true, 2},
      {"class refuses, no slot policy", {{281, 1}}, false, false, 2},
      {"class refuses, slot 1 legacy", {{281, 1}, {304, 1}}, true, true, 4},
      {"class allows, slot 1 UEFI only", {{281, 3}, {304, 4}}, true, false, 4},
      {"class allows, slot 1 off", {{281, 3}, {304, 0}}, true, false, 4},
      {"class allows, every slot UEFI only", {{281, 3}, {303, 4}, {304, 1}}, true, false, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.setup);
    Pcd();
    if (c.slotPolicy) {
      ASSERT_EQ(InitSlotOpromPolicy(), EFI_SUCCESS);
    }
    // The bus driver would have set the ROM; the card's own ROM, legacy image included.
    std::vector<UINT8> rom = host::BootBoard::NicOptionRom(host::pe::BuildHostProgramPe("", host::pe::kSubsystemEfiBootServiceDriver));
    board->Nic()->Pci().SetRom(rom.data(), rom.size());
    ASSERT_EQ(ShadowAllLegacyOproms(), EFI_SUCCESS);
    const auto &runs = board->LegacyBios()->RomRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].bus, 0x21);
    EXPECT_EQ(runs[0].function, 1);
    EXPECT_EQ(runs[0].ran, c.nicRan);
    EXPECT_EQ(board->LegacyBios()->EndCalls(), c.endCalls) << "one end call per installed policy protocol";
    board->Nic()->Pci().SetRom(nullptr, 0);
  }
}

}  // namespace
}  // namespace boot::testing
