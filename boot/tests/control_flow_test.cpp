// BdsEntry and the steps the entry owns: the table and the pause hook, signals and markers, the
// progress codes, Timeout, the boot mode and LoadOptionPolicy, the hand-off to the post manager and
// the BootOrder fallback with the Boot#### bodies the operating system may have written.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/acpi/s3_save.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using testing::BootTest;
using testing::Path;

// No post manager and nothing to boot but what a test puts on the ESP.
host::BootBoardOptions Quiet() {
  host::BootBoardOptions options;
  // Without a post manager the hand-off of step 110 returns EFI_NOT_FOUND, and a run goes on to
  // the BootOrder fallback of step 111.
  options.postManager = false;
  options.espLoader = false;
  options.bootDevices = false;
  return options;
}

// Starts a quiet board for each test, and a test that needs other options or a fresh board calls
// Start again in its body. With nothing left to boot BdsEntry returns, so RunBds can be followed
// by checks of the state and the variables.
class ControlFlowTest : public BootTest {
 protected:
  void SetUp() override { Start(Quiet()); }
  void RunBds() { BdsEntry(&State().bdsArch); }
};

// Pins the length of the null-terminated table. Indexes count from zero, so the last step is 111
// and entry 112 is the terminator that stops the walk.
TEST(BdsControlFlowTable, Has112StepsThenTheEnd) {
  UINTN count = 0;
  while (BdsControlFlow[count] != nullptr) ++count;
  EXPECT_EQ(count, 112u);
  EXPECT_EQ(BdsControlFlow[112], nullptr);
  struct Owned {
    UINTN index;
    BdsStep step;
  };
  // Fixes the positions of selected steps. Inserting or removing a step shifts the ones behind it
  // and fails here by number, which matters because steps depend on what earlier ones left, such
  // as the options read at 61 before they are matched at 72.
  const Owned owned[] = {{0, CollectHandles},
                         {1, SignalConnectDrivers},
                         {10, InstallAllPciIoMarker},
                         {15, ReportLocalConsoleProgress},
                         {25, ReportKeyboardProgress},
                         {29, ReportConsolesReadyProgress},
                         {49, SignalAllDriversConnected},
                         {110, HandOffToPostManager},
                         {111, BootOrderFallback},
                         // The option list, the devices, the names and the loaders.
                         {56, ResetBootLists},
                         {58, FixUpLoaderOptions},
                         {61, ReadBootOptions},
                         {62, NoteLegacyGroupBootNext},
                         {65, StripVendorPrefixNode},
                         {67, CollectBootDevices},
                         {68, FilterBootDevices},
                         {69, ScanOperatingSystemLoaders},
                         {72, MatchOptionsToDevices},
                         {73, DropUnmatchedFixedDisks},
                         {77, CreateOptionsForDevices},
                         {81, RefreshOptionNamesAndPaths},
                         {82, DeleteUnmatchedOptions},
                         {83, NumberNewOptions},
                         {89, ApplyNewOptionPolicy},
                         {93, BuildLegacyGroupHeaders},
                         {94, MaskAbsentLegacyOptions},
                         {96, ResolveLegacyGroupBootNext},
                         {97, WriteDefaultOrders},
                         {102, WriteBootOptions}};
  for (const auto &o : owned) EXPECT_EQ(BdsControlFlow[o.index], o.step) << "step " << o.index;
}

// The pause hook and the listeners of the two signals, observed from outside.
struct Observed {
  int pauses = 0;
  int connectDrivers = 0;
  int allDriversConnected = 0;
  // Starts true and is only ever cleared, so a single notification without its handle fails the
  // test however many good ones follow.
  bool installedWhileNotified = true;
  // One entry for each pause: entry n is the number of connect signals raised by steps 0 to n - 1.
  std::vector<int> connectDriversSeenAtPause;
};
// Global because the pause hook receives nothing but its protocol pointer. A test that reads it
// resets it first, or counts from an earlier test would carry over.
Observed gSeen;

void EFIAPI Pause(QelPause *) {
  ++gSeen.pauses;
  gSeen.connectDriversSeenAtPause.push_back(gSeen.connectDrivers);
}

// Its address is the context of the event, and the registration is written into it later. A
// listener must therefore stay alive and in place for as long as its signal can be raised.
struct Listener {
  const EFI_GUID *guid;
  int *count;
  void *registration = nullptr;
};

void EFIAPI OnSignal(EFI_EVENT, void *context) {
  auto *listener = static_cast<Listener *>(context);
  UINTN handles = 0;
  EFI_HANDLE *buffer = nullptr;
  // The signal's handle is there for the listener to find while it runs.
  if (gBS->LocateHandleBuffer(ByRegisterNotify, listener->guid, listener->registration, &handles, &buffer) != EFI_SUCCESS || handles != 1)
    gSeen.installedWhileNotified = false;
  // The buffer was allocated for this callback and is released whether or not the count was right.
  FreePool(buffer);
  ++*listener->count;
}

// The event is created before the registration, which needs it. A failed assertion leaves only
// this helper, and the test would then go on without a listener and fail on its counts.
void Listen(Listener &listener) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignal, &listener, &event), EFI_SUCCESS);
  ASSERT_EQ(gBS->RegisterProtocolNotify(listener.guid, event, &listener.registration), EFI_SUCCESS);
}

TEST_F(ControlFlowTest, PauseRunsOnceBeforeEveryStep) {
  gSeen = {};
  // Static because the protocol database keeps the pointer, and the installation outlives the body
  // of the test.
  static QelPause pause = {Pause};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelPauseGuid, EFI_NATIVE_INTERFACE, &pause), EFI_SUCCESS);
  Listener connect{&kQelBdsConnectDriversGuid, &gSeen.connectDrivers};
  Listen(connect);
  RunBds();
  // One pause for each of the 112 steps and none for the terminator.
  EXPECT_EQ(gSeen.pauses, 112);
  // Guards the three indexed reads below.
  ASSERT_GE(gSeen.connectDriversSeenAtPause.size(), 3u);
  // Before step 0 and before step 1 the signal has not been raised; before step 2 it has.
  EXPECT_EQ(gSeen.connectDriversSeenAtPause[0], 0);
  EXPECT_EQ(gSeen.connectDriversSeenAtPause[1], 0);
  EXPECT_EQ(gSeen.connectDriversSeenAtPause[2], 1);
}

TEST_F(ControlFlowTest, SignalsRunEachListenerOnceAndLeaveNothingMarkersStay) {
  gSeen = {};
  Listener connect{&kQelBdsConnectDriversGuid, &gSeen.connectDrivers};
  Listener all{&kQelBdsAllDriversConnectedGuid, &gSeen.allDriversConnected};
  Listen(connect);
  Listen(all);
  RunBds();
  EXPECT_EQ(gSeen.connectDrivers, 1);
  EXPECT_EQ(gSeen.allDriversConnected, 1);
  EXPECT_TRUE(gSeen.installedWhileNotified);
  void *interface = nullptr;
  for (const EFI_GUID *signal : {&kQelBdsConnectDriversGuid, &kQelBdsAllDriversConnectedGuid})
    EXPECT_EQ(gBS->LocateProtocol(signal, nullptr, &interface), EFI_NOT_FOUND) << "a signal stayed installed";
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // Unlike the two signals, the marker of step 10 is still there after the run, on exactly one
  // handle.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kAmdCpmAllPciIoProtocolsInstalledGuid, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  FreePool(handles);
}

TEST_F(ControlFlowTest, ProgressCodesOfTheEarlyStepsInOrder) {
  // Installed before the run, since codes reported earlier would go unrecorded.
  InstallStatusCodeRecorder();
  RunBds();
  // Step 1 and step 7 report the same code.
  EXPECT_EQ(Codes(), (std::vector<UINT32>{0x03051005, 0x03051005, 0x01030000, 0x01010000, 0x00008101}));
}

// No recorder is installed here, so the progress codes have no receiver. The signal of step 1
// shows that this does not stop the steps.
TEST_F(ControlFlowTest, StepsRunWithoutAStatusCodeRouter) {
  gSeen = {};
  Listener connect{&kQelBdsConnectDriversGuid, &gSeen.connectDrivers};
  Listen(connect);
  RunBds();
  EXPECT_EQ(gSeen.connectDrivers, 1);
}

// What step 7 does, in its order, as the drivers listening to it see it.
struct EndOfDxeSeen {
  std::vector<std::string> order;
  // Points at the recorder of the running test. The group callback reads it without a check, so it
  // must be set before an end-of-DXE listener is registered.
  const host::S3SaveRecorder *s3 = nullptr;
  void *lockRegistration = nullptr;
};
// Both events are created with a null context, so the callbacks reach their data through this
// global. Each test that signals the end of DXE resets it first.
EndOfDxeSeen gEndOfDxe;

void EFIAPI OnEndOfDxeGroup(EFI_EVENT, void *) {
  // The text depends on whether a save was recorded by the time the group is signalled, which
  // turns the order of the two actions into a string that can be compared.
  gEndOfDxe.order.push_back(gEndOfDxe.s3->Calls().empty() ? "end of DXE" : "end of DXE after the S3 save");
}
void EFIAPI OnDxeSmmReadyToLock(EFI_EVENT, void *) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // Adds an entry only if a newly installed handle is found, so a notification without the
  // protocol leaves a gap in the recorded order.
  if (gBS->LocateHandleBuffer(ByRegisterNotify, &kEfiDxeSmmReadyToLockProtocolGuid, gEndOfDxe.lockRegistration, &count, &handles) == EFI_SUCCESS)
    gEndOfDxe.order.push_back("ready to lock");
  FreePool(handles);
}

TEST_F(ControlFlowTest, EndOfDxeSavesTheResumeContextThenSignalsTheGroupThenLocksSmm) {
  gEndOfDxe = {};
  host::S3SaveRecorder s3;
  // Installed before the step so that it finds the service; the test below covers its absence.
  ASSERT_EQ(s3.Install(gBS), EFI_SUCCESS);
  gEndOfDxe.s3 = &s3;
  EFI_EVENT group = nullptr, lock = nullptr;
  // CreateEventEx ties the event to the end-of-DXE group, so signalling the group runs the
  // callback. The lock signal is a protocol installation instead and needs RegisterProtocolNotify.
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeGroup, nullptr, &kEfiEndOfDxeEventGroupGuid, &group), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, nullptr, &lock), EFI_SUCCESS);
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kEfiDxeSmmReadyToLockProtocolGuid, lock, &gEndOfDxe.lockRegistration), EFI_SUCCESS);
  // Two firmware volumes now, a third one after the step.
  static int volumes[3];
  // Null handles make each installation create a new handle. The integers behind the interfaces
  // are never read and only supply three different addresses.
  EFI_HANDLE volumeHandles[3] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(gBS->InstallProtocolInterface(&volumeHandles[i], &kEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &volumes[i]), EFI_SUCCESS);
  InstallStatusCodeRecorder();
  // SMM must still be open here, or the check after the step would prove nothing about it.
  ASSERT_FALSE(platform->Smm().Locked());

  EXPECT_EQ(SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&volumeHandles[2], &kEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &volumes[2]), EFI_SUCCESS);

  EXPECT_EQ(Codes(), std::vector<UINT32>{0x03051005});
  ASSERT_EQ(s3.Calls().size(), 1u);
  EXPECT_EQ(s3.Calls()[0].legacyMemoryAddress, nullptr);
  EXPECT_FALSE(s3.Calls()[0].afterEndOfDxe) << "the resume context is saved before the end of DXE";
  EXPECT_EQ(gEndOfDxe.order, (std::vector<std::string>{"end of DXE after the S3 save", "ready to lock"}));
  void *interface = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kEfiDxeSmmReadyToLockProtocolGuid, nullptr, &interface), EFI_NOT_FOUND) << "a signal, not a marker";
  EXPECT_TRUE(platform->Smm().Locked()) << "SMM took the signal as its lock";
  const BootManager &s = State();
  // Two of the three volumes are listed, in the order they were installed. The third came after
  // SignalEndOfDxe had returned, so the list is a snapshot and does not grow.
  ASSERT_EQ(s.firmwareVolumeCount, 2u) << "the volumes present at the end of DXE, and no later one";
  EXPECT_EQ(s.firmwareVolumes[0], volumeHandles[0]);
  EXPECT_EQ(s.firmwareVolumes[1], volumeHandles[1]);
  // The callback would follow the pointer to s3, which is destroyed when this body ends while the
  // platform still exists. Closing the events ends that dependence.
  gBS->CloseEvent(group);
  gBS->CloseEvent(lock);
}

// With no service to save and no volume to list, the step still succeeds, locks SMM and leaves a
// null list with a count of zero.
TEST_F(ControlFlowTest, EndOfDxeWithoutAnS3SaveServiceOrAVolumeStillLocks) {
  gEndOfDxe = {};
  EXPECT_EQ(SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_TRUE(platform->Smm().Locked());
  EXPECT_EQ(State().firmwareVolumeCount, 0u);
  EXPECT_EQ(State().firmwareVolumes, nullptr);
}

struct TimeoutCase {
  const char *name;
  // No value means the variable is not written before the run, which differs from writing an empty
  // one.
  std::optional<std::vector<UINT8>> before;
  UINT32 attributesBefore;
  std::vector<UINT8> after;
  UINT32 attributesAfter;
};

// Only an absent Timeout is written, as the 16-bit value 1 with attributes 7. An existing one
// keeps its bytes, its size and its attributes, even when it is one or four bytes long or
// volatile.
TEST_F(ControlFlowTest, TimeoutIsCreatedOnlyWhenAbsent) {
  const TimeoutCase cases[] = {
      {"absent", std::nullopt, 0, {1, 0}, 7},
      {"the operator's value", std::vector<UINT8>{5, 0}, 7, {5, 0}, 7},
      {"one byte", std::vector<UINT8>{9}, 7, {9}, 7},
      {"four bytes, volatile", std::vector<UINT8>{0, 0, 0, 0}, 6, {0, 0, 0, 0}, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again for each case, so that the Timeout of one round does not decide the next.
    Start(Quiet());
    if (c.before) {
      ASSERT_EQ(SetVariable(u"Timeout", *c.before, c.attributesBefore), EFI_SUCCESS);
    }
    RunBds();
    UINT32 attributes = 0;
    EXPECT_EQ(GetVariable(u"Timeout", &attributes), c.after);
    EXPECT_EQ(attributes, c.attributesAfter);
  }
}

TEST(LoadOptionPolicy, NeverInFlashUpdateAndRecovery) {
  // Flash update and recovery get policy 3, the other modes 1. The last entry, 0x21, lies just
  // above BOOT_IN_RECOVERY_MODE (0x20) and shows that the comparison is for equality and not for a
  // range.
  const std::pair<UINT32, UINT32> cases[] = {{BOOT_WITH_FULL_CONFIGURATION, 1}, {BOOT_ON_S3_RESUME, 1}, {BOOT_ON_S4_RESUME, 1},
                                             {BOOT_ON_FLASH_UPDATE, 3},         {BOOT_IN_RECOVERY_MODE, 3}, {0x21, 1}};
  for (auto [mode, policy] : cases) EXPECT_EQ(LoadOptionPolicyFor(mode), policy) << std::hex << mode;
}

TEST_F(ControlFlowTest, BootModeComesFromTheHandOffBlock) {
  // Neither mode is zero, so a boot mode left at its zero value would not pass.
  for (EFI_BOOT_MODE mode : {BOOT_IN_RECOVERY_MODE, BOOT_WITH_MINIMAL_CONFIGURATION}) {
    Start(Quiet(), mode);
    RunBds();
    EXPECT_EQ(State().bootMode, mode);
    EXPECT_EQ(State().loadOptionPolicy, LoadOptionPolicyFor(mode));
  }
}

TEST_F(ControlFlowTest, SnapshotHoldsTheHandlesPresentAtEntry) {
  // Counted before the run because the steps add handles of their own, for example for the step 10
  // marker. The list must not include them.
  const size_t before = platform->Protocols().Handles().size();
  RunBds();
  EXPECT_EQ(State().allHandleCount, before);
  ASSERT_NE(State().allHandles, nullptr);
  EXPECT_TRUE(platform->Protocols().IsHandle(State().allHandles[0]));
}

// ---- Step 110 ---------------------------------------------------------------------------------

const std::vector<UINT8> kOptional = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};

TEST_F(ControlFlowTest, HandOffPublishesTheSupportVariablesAndCallsThePostManager) {
  host::BootBoardOptions options = Quiet();
  options.postManager = true;
  options.postManagerBoots = false;
  Start(options);
  // Two options on the list; the hand-off frees them with all they own.
  const UINTN poolsBefore = platform->Memory().OutstandingFor(image).pools;
  for (int i = 0; i < 2; ++i) {
    BootOption *option = NewBootOption(State().bootOptions);
    ASSERT_NE(option, nullptr);
    // The size is four bytes, the letter and its terminator. The copy belongs to the option, so
    // freeing the list has to release the description along with the option itself.
    option->Description = static_cast<CHAR16 *>(AllocateCopyPool(sizeof(u"x"), u"x"));
  }
  EXPECT_EQ(HandOffToPostManager(), EFI_SUCCESS);
  EXPECT_EQ(board->PostManager()->BootCalls(), 1);
  EXPECT_EQ(State().bootOptions.Count, 0u);
  EXPECT_EQ(State().bootOptions.First, nullptr);
  // Equal counts mean that the options and their descriptions were freed and that the hand-off
  // left no other pool behind. An option freed without its description would leave one too many.
  EXPECT_EQ(platform->Memory().OutstandingFor(image).pools, poolsBefore);

  UINT32 attributes = 0;
  // Little-endian bytes of the 32-bit value 0x313. OsIndicationsSupported is a 64-bit value and so
  // takes eight bytes for its 3. Neither is non-volatile, so both have to be published on each
  // boot.
  EXPECT_EQ(GetVariable(u"BootOptionSupport", &attributes), (std::vector<UINT8>{0x13, 0x03, 0, 0}));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(GetVariable(u"OsIndicationsSupported", &attributes), (std::vector<UINT8>{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  void *policy = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiBootManagerPolicyProtocolGuid, nullptr, &policy), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_BOOT_MANAGER_POLICY_PROTOCOL *>(policy)->Revision, 0x10001u);
}

// The post manager chooses the first active entry it can have started; the boot manager boots it,
// with everything its own booting does (BootCurrent, the loader's image type, the load options).
TEST_F(ControlFlowTest, ThePostManagerHasTheBootManagerBootWhatItChose) {
  host::BootBoardOptions options = Quiet();
  options.postManager = true;
  Start(options);
  AddProbe(u"\\EFI\\one.efi", "One");
  AddProbe(u"\\EFI\\two.efi", "Two");
  AddPlainImage(u"\\EFI\\driver.efi", 11);
  // Writes one Boot000n variable whose path is the first partition of the disk followed by the
  // file.
  auto option = [&](UINT16 number, UINT32 attributes, const std::u16string &file, const std::vector<UINT8> &optional = {}) {
    const std::vector<UINT8> path = host::DevicePathBuilder().Append(board->Disk()->PartitionPath(0)).File(file).Build();
    CHAR16 name[16] = u"Boot000";
    // Replaces the terminator at index 7 with the digit, so 4 gives Boot0004. The rest of the
    // array is zero and still ends the name. Only numbers 0 to 9 work.
    name[7] = static_cast<CHAR16>(u'0' + number);
    ASSERT_EQ(SetVariable(name, host::BootBoard::LoadOption(attributes, u"x", path, optional)), EFI_SUCCESS);
  };
  option(1, 0, u"\\EFI\\one.efi");                     // inactive
  option(2, LOAD_OPTION_ACTIVE, u"\\EFI\\gone.efi");   // does not load
  option(3, LOAD_OPTION_ACTIVE, u"\\EFI\\driver.efi"); // not an application: never started
  option(4, LOAD_OPTION_ACTIVE, u"\\EFI\\two.efi", kOptional);
  option(5, LOAD_OPTION_ACTIVE, u"\\EFI\\one.efi");
  // Pairs of bytes, low byte first: options 1 to 5 in that order. Entries 1, 2 and 3 each drop out
  // for a different reason, 4 is booted, and 5 shows that the search ends with the first success.
  ASSERT_EQ(SetVariable(u"BootOrder", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0}), EFI_SUCCESS);
  InstallStatusCodeRecorder();
  EXPECT_EQ(HandOffToPostManager(), EFI_SUCCESS) << "the loader's status";
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].program, "Two");
  EXPECT_EQ(Runs()[0].loadOptions, kOptional);
  EXPECT_EQ(board->PostManager()->Booted(), 4);
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"BootCurrent", &attributes), (std::vector<UINT8>{4, 0}));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(Codes(), std::vector<UINT32>{0x03051001}) << "the ready-to-boot progress code, once";
  EXPECT_EQ(platform->Images().Find("PE image"), nullptr) << "the driver image found where a loader should be is unloaded";
}

TEST_F(ControlFlowTest, HandOffWithoutAPostManagerReturnsAndTheFallbackBoots) {
  AddProbe(u"\\EFI\\probe.efi", "Probe");
  const std::vector<UINT8> path = host::DevicePathBuilder().Append(board->Disk()->PartitionPath(0)).File(u"\\EFI\\probe.efi").Build();
  ASSERT_EQ(SetVariable(u"Boot0001", host::BootBoard::LoadOption(LOAD_OPTION_ACTIVE, u"probe", path)), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", {1, 0}), EFI_SUCCESS);
  // The missing post manager is reported only after the support variables were published, and the
  // hand-off boots nothing by itself. Loading the probe is left to the fallback in the full run
  // below.
  EXPECT_EQ(HandOffToPostManager(), EFI_NOT_FOUND);
  EXPECT_TRUE(GetVariable(u"BootOptionSupport").has_value());
  EXPECT_TRUE(Runs().empty());
  RunBds();
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].program, "Probe");
}

// ---- Step 111 ---------------------------------------------------------------------------------

std::vector<UINT8> ProbePath(host::BootBoard &board, const std::u16string &file) {
  return host::DevicePathBuilder().Append(board.Disk()->PartitionPath(0)).File(file).Build();
}

// Builds a load option by hand: four bytes of attributes, two of list length, then the bytes
// given. The length is stored as passed and not compared with the data, which lets a case claim a
// list that is not there.
std::vector<UINT8> Body(UINT32 attributes, UINT16 listLength, const std::vector<UINT8> &descriptionAndRest) {
  std::vector<UINT8> body(6);
  std::memcpy(body.data(), &attributes, 4);
  std::memcpy(body.data() + 4, &listLength, 2);
  body.insert(body.end(), descriptionAndRest.begin(), descriptionAndRest.end());
  return body;
}

// The bodies are made by plain function pointers because the partition path is known only once a
// board has started. Their lambdas can therefore capture nothing and get the path as an argument.
struct BodyCase {
  const char *name;
  std::vector<UINT8> (*make)(const std::vector<UINT8> &path);
  bool boots;
  // Compared only when the option boots; for rejected bodies it stays empty and is not looked at.
  std::vector<UINT8> loadOptions;
};

// Each rejected body breaks one rule: a full six-byte head, a terminated description, a list that
// fits the body, room for an end node, an end inside the list, and nodes that move the walk
// forward. A node of length zero would keep a walk on the same spot for good.
const BodyCase kBodies[] = {
    {"valid, with optional data", [](const std::vector<UINT8> &p) { return host::BootBoard::LoadOption(1, u"A", p, kOptional); }, true, kOptional},
    {"ACTIVE clear is booted all the same", [](const std::vector<UINT8> &p) { return host::BootBoard::LoadOption(0, u"A", p); }, true, {}},
    {"header cut short", [](const std::vector<UINT8> &) { return std::vector<UINT8>{1, 0, 0, 0, 0x20}; }, false, {}},
    {"description not terminated",
     [](const std::vector<UINT8> &p) { return Body(1, static_cast<UINT16>(p.size()), {'A', 0, 'B', 0}); }, false, {}},
    {"path list longer than the body",
     [](const std::vector<UINT8> &p) {
       std::vector<UINT8> rest = {'A', 0, 0, 0};
       rest.insert(rest.end(), p.begin(), p.end());
       // After the description exactly p.size() bytes remain, and the head claims one more.
       // Reading the list as stated would run one byte past the variable.
       return Body(1, static_cast<UINT16>(p.size() + 1), rest);
     },
     false, {}},
    {"path list shorter than an end node",
     [](const std::vector<UINT8> &) { return Body(1, 2, {'A', 0, 0, 0, 0x7F, 0xFF}); }, false, {}},
    {"path without its end inside the list",
     [](const std::vector<UINT8> &p) {
       std::vector<UINT8> rest = {'A', 0, 0, 0};
       rest.insert(rest.end(), p.begin(), p.end() - 4);
       rest.insert(rest.end(), p.end() - 4, p.end());  // the end node lies in the optional data
       // The bytes are those of a complete path, but the list is declared four bytes shorter. A
       // walk that ignored the limit would find the end node in the optional data and accept the
       // body.
       return Body(1, static_cast<UINT16>(p.size() - 4), rest);
     },
     false, {}},
    {"node of length zero",
     [](const std::vector<UINT8> &) { return Body(1, 8, {'A', 0, 0, 0, 0x04, 0x04, 0, 0, 0x7F, 0xFF, 4, 0}); }, false, {}},
};

TEST_F(ControlFlowTest, FallbackSkipsBodiesThatDoNotHoldTogether) {
  for (const auto &c : kBodies) {
    SCOPED_TRACE(c.name);
    Start(Quiet());
    AddProbe(u"\\EFI\\one.efi", "One");
    AddProbe(u"\\EFI\\two.efi", "Two");
    ASSERT_EQ(SetVariable(u"Boot0001", c.make(ProbePath(*board, u"\\EFI\\one.efi"))), EFI_SUCCESS);
    // A sound second option follows the one under test. It shows that a bad body is skipped and
    // does not end the fallback.
    ASSERT_EQ(SetVariable(u"Boot0002", host::BootBoard::LoadOption(1, u"B", ProbePath(*board, u"\\EFI\\two.efi"))), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrder", {1, 0, 2, 0}), EFI_SUCCESS);
    BootOrderFallback();
    std::vector<std::string> ran;
    for (const auto &run : Runs()) ran.push_back(run.program);
    // Two runs after a sound first body show that the fallback goes on to the next entry when a
    // loader returns.
    EXPECT_EQ(ran, c.boots ? (std::vector<std::string>{"One", "Two"}) : (std::vector<std::string>{"Two"}));
    if (c.boots && !Runs().empty()) {
      EXPECT_EQ(Runs()[0].loadOptions, c.loadOptions);
    }
  }
}

TEST_F(ControlFlowTest, FallbackFindsLowerCaseNamesAndSkipsMissingOptions) {
  AddProbe(u"\\EFI\\ten.efi", "Ten");
  // Option 10 has only the name with the small letter, so a lookup of Boot000A alone would miss
  // it. Number 3, which comes first in the order, has no variable under any spelling.
  ASSERT_EQ(SetVariable(u"Boot000a", host::BootBoard::LoadOption(1, u"ten", ProbePath(*board, u"\\EFI\\ten.efi"))), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", {3, 0, 0x0A, 0}), EFI_SUCCESS);
  BootOrderFallback();
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].program, "Ten");
  EXPECT_EQ(GetVariable(u"BootCurrent"), (std::vector<UINT8>{0x0A, 0}));
}

TEST_F(ControlFlowTest, FallbackPrefersTheUpperCaseName) {
  AddProbe(u"\\EFI\\upper.efi", "Upper");
  AddProbe(u"\\EFI\\lower.efi", "Lower");
  ASSERT_EQ(SetVariable(u"Boot00AB", host::BootBoard::LoadOption(1, u"u", ProbePath(*board, u"\\EFI\\upper.efi"))), EFI_SUCCESS);
  // Variable names are case sensitive, so both spellings exist side by side and name different
  // loaders for the same number, 0xAB.
  ASSERT_EQ(SetVariable(u"Boot00ab", host::BootBoard::LoadOption(1, u"l", ProbePath(*board, u"\\EFI\\lower.efi"))), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", {0xAB, 0}), EFI_SUCCESS);
  BootOrderFallback();
  // One run only: the second spelling is not tried once the first was found, even though the
  // loader returned.
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].program, "Upper");
}

TEST_F(ControlFlowTest, FallbackBootsABbsPathThroughTheLegacyBiosEvenWhenInactive) {
  host::BootBoardOptions options = Quiet();
  options.legacyBios = true;
  options.bbsTable = {host::LegacyBiosStandIn::Entry(BBS_TYPE_HARDDRIVE, 0), host::LegacyBiosStandIn::Entry(BBS_TYPE_CDROM, 2)};
  Start(options);
  const std::vector<UINT8> bbs = host::DevicePathBuilder().Bbs(BBS_TYPE_CDROM, "CD-ROM").Build();
  // Attributes 0 leave the option inactive, and its path is a BBS node with no file to load. It
  // has to go to the legacy BIOS, and no EFI image may start.
  ASSERT_EQ(SetVariable(u"Boot0004", host::BootBoard::LoadOption(0, u"CD", bbs)), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", {4, 0}), EFI_SUCCESS);
  BootOrderFallback();
  ASSERT_EQ(board->LegacyBios()->Boots().size(), 1u);
  EXPECT_EQ(GetVariable(u"BootCurrent"), (std::vector<UINT8>{4, 0}));
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ControlFlowTest, FallbackWithoutBootOrderDoesNothing) {
  ListenToReadyToBoot();
  EXPECT_EQ(BootOrderFallback(), EFI_NOT_FOUND);
  // The missing order is noticed before the ready-to-boot event is signalled, so listeners do not
  // act on a boot that never comes.
  EXPECT_EQ(ReadyToBootCount(), 0);
}

struct ParseCase {
  const char *name;
  std::vector<UINT8> body;
  EFI_STATUS status;
  // Sizes in bytes, so the description "A" with its terminator counts 4. They are compared only
  // for bodies that are accepted.
  UINTN descriptionSize, optionalDataSize;
};

TEST(ReadLoadOption, OptionalDataIsWhatFollowsTheListAndNeverUnderflows) {
  const std::vector<UINT8> end = {0x7F, 0xFF, 4, 0};
  // Puts the description, a lone end node and the tail behind a head with list length 4, the
  // shortest list that can be valid.
  auto with = [&](std::vector<UINT8> description, std::vector<UINT8> tail) {
    std::vector<UINT8> rest = std::move(description);
    rest.insert(rest.end(), end.begin(), end.end());
    rest.insert(rest.end(), tail.begin(), tail.end());
    return Body(1, 4, rest);
  };
  // For the second case the body has 6 + 2 + 4 + 3 = 15 bytes, which leaves 3 for the optional
  // data. With a list length of 0xFFFF in a body of 12 bytes the same subtraction would wrap to a
  // huge size, so the length has to be checked first.
  const ParseCase cases[] = {
      {"no optional data", with({'A', 0, 0, 0}, {}), EFI_SUCCESS, 4, 0},
      {"three bytes of optional data", with({0, 0}, {1, 2, 3}), EFI_SUCCESS, 2, 3},
      {"empty body", {}, EFI_INVALID_PARAMETER, 0, 0},
      {"list length past the end", Body(1, 0xFFFF, {0, 0, 0x7F, 0xFF, 4, 0}), EFI_INVALID_PARAMETER, 0, 0},
      {"odd byte after the head", {1, 0, 0, 0, 4, 0, 'A'}, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptionView view;
    ASSERT_EQ(ReadLoadOption(c.body, view), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(view.descriptionSize, c.descriptionSize);
    EXPECT_EQ(view.optionalDataSize, c.optionalDataSize);
    // Head, description, list and optional data must add up to the whole body, so no byte is lost
    // or counted twice. The first case gives 6 + 4 + 4 + 0 = 14.
    EXPECT_EQ(6 + view.descriptionSize + view.filePathListLength + view.optionalDataSize, c.body.size());
  }
}

}  // namespace
}  // namespace boot
