// Console and device connection on the boot board's devices: the LPC bridge's PS/2, floppy and
// COM1 children, the add-in and onboard display controllers behind one native video driver, the
// console drivers that keep ConOutDev and ConInDev, and the steps that connect them in order.
#include <algorithm>

#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace boot::testing {
namespace {

using host::DevicePathBuilder;
using host::LpcIsaDevices;

// Starts the board without its boot devices, so the tests meet only the consoles, the display
// cards and the bridge's children. The steps are called directly rather than through BdsEntry, so
// each test must first bring up whatever its step builds on, for example the ISA bridge before a
// path that leads to COM1's terminal.
class ConnectTest : public BootTest {
 protected:
  void SetUp() override {
    host::BootBoardOptions options;
    options.bootDevices = false;
    Start(options);
  }
  // The handles present now, as BdsEntry takes them before the steps.
  void Snapshot() {
    BootManager &s = State();
    // LocateHandleBuffer returns a newly allocated array and overwrites the pointer, so the
    // previous list has to be released first.
    FreePool(s.allHandles);
    ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &s.allHandleCount, &s.allHandles), EFI_SUCCESS);
  }
  // A child that was never created has a null handle. That counts as not having the protocol, and
  // the database is not asked.
  bool Has(EFI_HANDLE handle, const EFI_GUID &protocol) { return handle != nullptr && platform->Protocols().Interface(handle, protocol) != nullptr; }
  // Copies the paths in the order the driver holds its outputs, so comparing the result with a
  // list checks number, order and bytes at once.
  std::vector<std::vector<UINT8>> Outputs() {
    std::vector<std::vector<UINT8>> out;
    for (const auto &o : board->VideoDriver()->Outputs()) out.push_back(o->path);
    return out;
  }
  // Attributes 7 are non-volatile (1), boot services (2) and run time (4) together.
  EFI_STATUS SetGopOutput(const std::vector<UINT8> &path) { return SetVariable(u"QelGopOutputDp", path, 7, &kQelGopOutputDpGuid); }
  bool GopOutputSet() { return GetVariable(u"QelGopOutputDp", nullptr, &kQelGopOutputDpGuid).has_value(); }
  EFI_STATUS ConnectInstances(const std::vector<UINT8> &path) { return ConnectDevicePathInstances(Path(path), path.size()); }
  // Two instances joined into one multi-instance path.
  static std::vector<UINT8> Join(const std::vector<UINT8> &a, const std::vector<UINT8> &b) {
    // Drops the last four bytes of the first path, its end node. The path must therefore be
    // complete and hold a single instance, or the cut would fall inside another node.
    std::vector<UINT8> out(a.begin(), a.end() - 4);
    // The end-instance node is four bytes long like the end node it replaces, so the joined size
    // is exactly a.size() + b.size(). The second path keeps its own end and closes the whole.
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  LpcIsaDevices &Isa() { return *board->Isa(); }
};

// The first node claims a length of 2, less than the four bytes of its own header, while a proper
// end node follows. Only a check of the node length can reject it; looking for an end is not
// enough.
const std::vector<UINT8> kMalformed = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

TEST_F(ConnectTest, TheClassSearchFindsTheIsaBridgeAndNothingElse) {
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  // PCI class 6, subclass 1 is an ISA bridge; class 3, subclass 0, used below, is a VGA
  // controller. On success the array belongs to the caller, who frees it.
  ASSERT_EQ(FindPciHandlesByClass(0x06, 0x01, &handles, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], Isa().Pci().Handle());
  FreePool(handles);
  EXPECT_EQ(FindPciHandlesByClass(0x03, 0x00, &handles, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 2u) << "the add-in card and the BMC's VGA";
  FreePool(handles);
  EXPECT_EQ(FindPciHandlesByClass(0x0C, 0x80, &handles, &count), EFI_NOT_FOUND);
  // Before the failing call the pointer still held the array just freed. Null here means the
  // search clears its output when it finds nothing, so a caller that frees it anyway does not free
  // twice.
  EXPECT_EQ(handles, nullptr);
}

TEST_F(ConnectTest, EachInstanceIsConnectedOnItsOwnAndAFailingOneStopsOnlyItself) {
  const std::vector<UINT8> nowhere = DevicePathBuilder().PciRoot(9).Pci(1, 0).Build();
  // The failing instance stands first. If the walk stopped at the first failure, the terminal
  // behind it would never appear.
  std::vector<UINT8> path = Join(nowhere, Isa().TerminalPath());
  const std::vector<UINT8> before = path;
  ConnectIsaBridges();
  // One connected instance is enough for success. The same unreachable path on its own gives
  // EFI_NOT_FOUND at the end of this test.
  EXPECT_EQ(ConnectInstances(path), EFI_SUCCESS);
  EXPECT_EQ(path, before) << "the caller's path keeps its instance ends";
  // The serial driver made the UART, the terminal driver the terminal, the console driver saw it.
  ASSERT_NE(Isa().TerminalHandle(), nullptr);
  EXPECT_TRUE(Has(Isa().TerminalHandle(), kEfiSimpleTextOutProtocolGuid));
  const auto conOutDev = GetVariable(u"ConOutDev");
  ASSERT_TRUE(conOutDev.has_value());
  EXPECT_EQ(*conOutDev, Isa().TerminalPath());
  EXPECT_EQ(ConnectInstances(nowhere), EFI_NOT_FOUND);
}

TEST_F(ConnectTest, AnInstanceThatMakesNoProgressIsGivenUp) {
  ConnectIsaBridges();
  // COM1's UART runs at 115200: a path that asks for 9600 baud leads the serial driver to make its
  // UART, which is not the one named, and the walk stands still.
  std::vector<UINT8> uart(15, 0);
  // The 15 bytes are a UART node without its four-byte header: four reserved bytes, the baud rate
  // at offset 4 as a 64-bit number, then data bits, parity and stop bits at offsets 12, 13 and 14.
  const UINT64 baud = 9600;
  std::memcpy(uart.data() + 4, &baud, sizeof(baud));
  // Eight data bits, no parity, one stop bit.
  uart[12] = 8, uart[13] = 1, uart[14] = 1;
  const std::vector<UINT8> slow = DevicePathBuilder().Append(Isa().ChildPath(LpcIsaDevices::kSerial)).Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, uart).Build();
  // The call has to return here. A walk that retried while the remaining path stayed the same
  // would never end.
  EXPECT_EQ(ConnectInstances(slow), EFI_NOT_FOUND);
  EXPECT_NE(Isa().UartHandle(), nullptr) << "the one step that could be made was";
  EXPECT_EQ(Isa().TerminalHandle(), nullptr);
}

TEST_F(ConnectTest, TheAddInCardIsConnectedBeforeTheOnboardVga) {
  EXPECT_EQ(ConnectVgaControllers(), EFI_SUCCESS);
  ASSERT_EQ(Outputs().size(), 2u);
  EXPECT_EQ(board->VideoDriver()->Outputs()[0]->controller, board->AddInDisplay()) << "added in the order they were connected";
  EXPECT_EQ(board->VideoDriver()->Outputs()[1]->controller, board->BmcDisplay());
  // Each output became a console.
  const auto conOutDev = GetVariable(u"ConOutDev");
  ASSERT_TRUE(conOutDev.has_value());
  // Each output's path ends in four bytes, and joining swaps the first end for an end-instance
  // node of the same size, so the list is as long as both paths together. The sum holds in either
  // order.
  EXPECT_EQ(conOutDev->size(), Outputs()[0].size() + Outputs()[1].size());
}

TEST_F(ConnectTest, TheChosenOutputIsConnectedAndTheOtherVideoIsSteeredAway) {
  const std::vector<UINT8> chosen = board->AddInDisplay()->OutputPath(0x80010200);
  ASSERT_EQ(SetGopOutput(chosen), EFI_SUCCESS);
  // Has to come before the connection: the driver asks for the override while it starts, and the
  // status it received is checked below.
  InstallEdidOverride();
  EXPECT_EQ(ConnectGopOutput(), EFI_SUCCESS);
  ASSERT_EQ(Outputs(), std::vector<std::vector<UINT8>>{chosen}) << "the card's second output, as the operator chose";
  EXPECT_EQ(board->VideoDriver()->Outputs()[0]->edidOverride, EFI_UNSUPPORTED) << "the driver asked the override, which keeps the monitor's EDID";
  EXPECT_TRUE(GopOutputSet());
  EXPECT_EQ(NativeGraphicsDriver(board->AddInDisplay()->Pci().Handle()), board->VideoDriver()->Handle());
  // Hooking replaces the Start function in the driver's binding with SteeringStart. It needs the
  // choice in QelGopOutputDp and a native driver already on a display controller, so it follows
  // ConnectGopOutput.
  EXPECT_EQ(HookGopDrivers(), EFI_SUCCESS);
  EXPECT_EQ(board->VideoDriver()->Binding()->Start, SteeringStart);
  EXPECT_EQ(State().hookedGopDriverCount, 1u);
  // The binding's Start already is SteeringStart at this point, so a second hook would find only
  // that to keep as the driver's original.
  EXPECT_EQ(HookGopDrivers(), EFI_ALREADY_STARTED) << "once";
  // The onboard VGA asks the same driver, which the steering turns away: the chosen output is up.
  ConnectVgaControllers();
  EXPECT_EQ(Outputs(), std::vector<std::vector<UINT8>>{chosen});
  EXPECT_EQ(SteeringStart(board->VideoDriver()->Binding(), board->BmcDisplay()->Pci().Handle(), nullptr), EFI_ALREADY_STARTED);
  // An empty binding was never recorded by HookGopDrivers, so there is no original Start to pass
  // the call on to.
  EFI_DRIVER_BINDING_PROTOCOL other{};
  EXPECT_EQ(SteeringStart(&other, board->BmcDisplay()->Pci().Handle(), nullptr), EFI_NOT_FOUND) << "a driver never hooked";
  // With the choice gone the steering steps aside.
  gRT->SetVariable(u"QelGopOutputDp", &kQelGopOutputDpGuid, 0, 0, nullptr);
  ConnectVgaControllers();
  EXPECT_EQ(Outputs().size(), 2u);
}

TEST_F(ConnectTest, AChoiceThatLeadsToNoOutputIsForgotten) {
  struct Case {
    const char *name;
    std::vector<UINT8> value;
  };
  // Three ways to fail: the bytes cannot be walked, the path leads to no controller, or the
  // controller is there but lacks the named output. The rounds share one board, and a choice is
  // written anew because the round before must have deleted it.
  const Case cases[] = {
      {"not a device path", kMalformed},
      {"a card taken out", DevicePathBuilder().PciRoot(0).Pci(0x0B, 1).Pci(0, 0).Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, {0, 1, 1, 0x80}).Build()},
      {"an output the card does not have", board->BmcDisplay()->OutputPath(0x80010300)},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(SetGopOutput(c.value), EFI_SUCCESS) << c.name;
    ConnectGopOutput();
    EXPECT_FALSE(GopOutputSet()) << c.name;
  }
  // With nothing chosen there is nothing to steer.
  EXPECT_EQ(HookGopDrivers(), EFI_NOT_FOUND);
  EXPECT_EQ(State().hookedGopDriverCount, 0u);
}

TEST_F(ConnectTest, ADriverThatIsNotTheCardsOwnIsLeftAlone) {
  ConnectVgaControllers();
  EFI_HANDLE driver = board->VideoDriver()->Handle();
  // The null interface does not matter, since the GUID's presence on the driver's handle is the
  // mark. The handle is not null, so the protocol is added to the driver's own handle instead of a
  // new one.
  ASSERT_EQ(gBS->InstallProtocolInterface(&driver, &kQelNonNativeVideoDriverGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(NativeGraphicsDriver(board->AddInDisplay()->Pci().Handle()), nullptr);
  // With a choice set, the missing hook can only come from the mark. Without one HookGopDrivers
  // would hook nothing anyway.
  ASSERT_EQ(SetGopOutput(Outputs()[0]), EFI_SUCCESS);
  HookGopDrivers();
  EXPECT_EQ(State().hookedGopDriverCount, 0u);
  EXPECT_NE(board->VideoDriver()->Binding()->Start, SteeringStart);
  EXPECT_EQ(NativeGraphicsDriver(Isa().Pci().Handle()), nullptr) << "not a display controller";
}

TEST_F(ConnectTest, MarkersFollowTheDeviceVariablesAndStepFortyFiveCompletesThem) {
  EFI_HANDLE image = State().imageHandle;
  void *marker = nullptr;
  EXPECT_EQ(InstallConOutStartedMarker(), EFI_NOT_FOUND) << "no ConOutDev yet";
  EXPECT_NE(gBS->HandleProtocol(image, &kQelConOutStartedGuid, &marker), EFI_SUCCESS);
  // The terminal on COM1 is console output and input.
  ConnectIsaBridges();
  ASSERT_EQ(ConnectInstances(Isa().TerminalPath()), EFI_SUCCESS);
  EXPECT_EQ(InstallConOutStartedMarker(), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(image, &kQelConOutStartedGuid, &marker), EFI_SUCCESS);
  EXPECT_EQ(InstallConOutStartedMarker(), EFI_ALREADY_STARTED) << "once";
  // The terminal is an input as well, so the console driver has filled ConInDev. Deleting it lets
  // the input marker fail while the output marker is already installed.
  ASSERT_EQ(gRT->SetVariable(u"ConInDev", &kEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InstallConInStartedMarker(), EFI_NOT_FOUND);
  UpdateConsoleVariables();
  EXPECT_EQ(gBS->HandleProtocol(image, &kQelConInStartedGuid, &marker), EFI_SUCCESS) << "step 45 installs both anyway";
  UINT32 attributes = 0;
  const auto conOut = GetVariable(u"ConOut", &attributes);
  ASSERT_TRUE(conOut.has_value());
  EXPECT_EQ(*conOut, Isa().TerminalPath());
  // ConOut is kept over a power cycle (7 includes the non-volatile bit), while the device list
  // ErrOutDev below lacks that bit (6).
  EXPECT_EQ(attributes, 7u);
  EXPECT_FALSE(GetVariable(u"ConIn").has_value()) << "no ConInDev, no ConIn";
  const auto errOutDev = GetVariable(u"ErrOutDev", &attributes);
  ASSERT_TRUE(errOutDev.has_value());
  EXPECT_EQ(*errOutDev, Isa().TerminalPath());
  EXPECT_EQ(attributes, 6u) << "boot services and run time only";
  const auto errOut = GetVariable(u"ErrOut", &attributes);
  ASSERT_TRUE(errOut.has_value());
  EXPECT_EQ(*errOut, Isa().TerminalPath());
  EXPECT_EQ(attributes, 7u);
}

TEST_F(ConnectTest, ConsoleVariablesThatAreNoDevicePathsAreNeitherConnectedNorCopied) {
  ConnectIsaBridges();
  ASSERT_EQ(SetVariable(u"ConOut", kMalformed), EFI_SUCCESS);
  EXPECT_EQ(ConnectConOut(), EFI_NOT_FOUND);
  // A device list that does not hold together stays where it is.
  std::vector<UINT8> broken = Isa().TerminalPath();
  // Cuts the end node in half: two of its four bytes are left, so the path has no complete end.
  broken.resize(broken.size() - 2);
  ASSERT_EQ(SetVariable(u"ConInDev", broken, 6), EFI_SUCCESS);
  // A valid path that would be lost if the broken ConInDev were copied over it.
  ASSERT_EQ(SetVariable(u"ConIn", Isa().ChildPath(LpcIsaDevices::kKeyboard)), EFI_SUCCESS);
  UpdateConsoleVariables();
  EXPECT_EQ(GetVariable(u"ConIn"), Isa().ChildPath(LpcIsaDevices::kKeyboard));
  EXPECT_EQ(GetVariable(u"ConOut"), kMalformed) << "nothing took its place";
  EXPECT_FALSE(GetVariable(u"ErrOut").has_value());
}

TEST_F(ConnectTest, KeyboardAndMouseComeUpAndAFloppyControllerWithoutADriveGoes) {
  EXPECT_EQ(ConnectIsaBridges(), EFI_SUCCESS);
  // Kept because ChildHandle gives null once the child is gone. The saved value lets the test ask
  // whether the handle itself was destroyed and not merely forgotten.
  const EFI_HANDLE floppy = Isa().ChildHandle(LpcIsaDevices::kFloppy);
  ASSERT_NE(floppy, nullptr);
  EXPECT_EQ(ConnectPs2Devices(), EFI_SUCCESS);
  EXPECT_TRUE(Has(Isa().ChildHandle(LpcIsaDevices::kKeyboard), kEfiSimpleTextInProtocolGuid));
  EXPECT_TRUE(Has(Isa().ChildHandle(LpcIsaDevices::kMouse), kEfiSimplePointerProtocolGuid));
  EXPECT_EQ(State().isaBridge, Isa().Pci().Handle());
  EXPECT_EQ(GetVariable(u"ConInDev"), Isa().ChildPath(LpcIsaDevices::kKeyboard));
  // Taken now, after the bridge's children exist. BdsEntry, which normally fills the list, does
  // not run in this test.
  Snapshot();
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
  EXPECT_EQ(Isa().ChildHandle(LpcIsaDevices::kFloppy), nullptr) << "no block I/O behind it: disconnected from the bridge";
  EXPECT_FALSE(platform->Protocols().IsHandle(floppy));
  EXPECT_NE(Isa().ChildHandle(LpcIsaDevices::kKeyboard), nullptr);
  // Everything else was connected on the way: COM1 is a terminal, both cards have an output.
  EXPECT_NE(Isa().TerminalHandle(), nullptr);
  EXPECT_EQ(Outputs().size(), 2u);
}

TEST_F(ConnectTest, TheEdidOverrideIsInstalledOnceAndOverridesNothing) {
  EXPECT_EQ(InstallEdidOverride(), EFI_SUCCESS);
  EXPECT_EQ(InstallEdidOverride(), EFI_ALREADY_STARTED);
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiEdidOverrideProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto *edid = static_cast<EFI_EDID_OVERRIDE_PROTOCOL *>(interface);
  EFI_HANDLE child = nullptr;
  UINT32 attributes = 0;
  UINTN size = 0;
  UINT8 *bytes = nullptr;
  // EFI_UNSUPPORTED makes the driver use the EDID it read from the monitor. The buffer stays null,
  // so the caller has nothing to free.
  EXPECT_EQ(edid->GetEdid(edid, &child, &attributes, &size, &bytes), EFI_UNSUPPORTED);
  EXPECT_EQ(bytes, nullptr);
}

}  // namespace
}  // namespace boot::testing
