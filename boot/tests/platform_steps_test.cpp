// The platform steps: Driver#### and SysPrep#### options under the load-option policy, the images
// held back until the end of DXE, the built-in application's load file and option, the
// memory-type rule, the capsules, the ESRT and the GCD fix-up.
#include <cstring>
#include <map>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "host/fv/firmware_volume.h"
#include "host/pci/host_binding.h"
#include "host/pe/pe_writer.h"
#include "host/testing/reset_matchers.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/capsule.h"
#include "uefi/hob.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/protocol/security.h"

namespace boot::testing {
namespace {

using host::DevicePathBuilder;

// These are two bits of a load option's Attributes field: 1 marks the option active, 2 asks for a
// reconnect of all controllers once the driver has started.
constexpr UINT32 kActive = 1, kForceReconnect = 2;

// Base fixture for the platform steps. It brings the board up without boot devices or consoles, so
// what a test sees comes from the options and images it adds itself, and it keeps in started_ the
// files whose start the host reported, in order.
class PlatformStepsTest : public BootTest {
 protected:
  void SetUp() override { StartWith(BOOT_WITH_FULL_CONFIGURATION); }
  // SetUp calls this once, and a test may call it again to go on in another boot mode. The mode
  // and the load-option policy derived from it are put into the state directly, because the steps
  // are called one by one here, without the boot flow around them. Variables and files a test
  // needs are written after this call.
  void StartWith(EFI_BOOT_MODE mode, bool hii = false) {
    host::BootBoardOptions options;
    options.bootDevices = false;
    options.consoles = false;
    options.hii = hii;
    Start(options, mode);
    State().bootMode = mode;
    State().loadOptionPolicy = LoadOptionPolicyFor(mode);
    started_.clear();
    // Other kinds of image event are left out, so an image that was loaded and then turned down
    // for its kind does not show up in started_.
    platform->Images().SetObserver([this](const host::Images::ImageEvent &e) {
      if (e.kind == host::Images::ImageEvent::Kind::Started) started_.push_back(e.file);
    });
  }
  // Writes the one-byte SecureBoot variable with attributes 6, boot-services and run-time access
  // but not non-volatile. The cached answer is then set to a value that is neither 0 nor 1, so
  // that one remembered from before the write is not used. Call it after StartWith, since it
  // changes that boot's state.
  void SecureBoot(UINT8 on) {
    ASSERT_EQ(SetVariable(u"SecureBoot", {on}, 6), EFI_SUCCESS);
    State().secureBootCache = 0xFF;
  }
  // The path is a full one, the ESP's own nodes followed by a file node, and it is closed by an
  // end node from Build.
  std::vector<UINT8> File(const std::u16string &name) { return DevicePathBuilder().Append(host::BootBoard::EspPath()).File(name).Build(); }
  // Stores one option variable. The number becomes four upper-case hexadecimal digits, so Driver
  // with 10 gives Driver000A. The option runs only if the test also lists its number in the
  // matching order variable.
  void AddOption(const std::u16string &kind, UINT16 number, UINT32 attributes, const std::u16string &file, std::vector<UINT8> optional = {}) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%04X", number);
    const std::u16string name = kind + std::u16string(digits, digits + 4);
    ASSERT_EQ(SetVariable(name, host::BootBoard::LoadOption(attributes, u"option", File(file), optional)), EFI_SUCCESS);
  }
  std::vector<std::string> started_;
};

// ---- Driver#### and SysPrep#### ---------------------------------------------------------------

TEST_F(PlatformStepsTest, DriverOptionsRunOnlyWhereThePolicyAndTheirKindAllow) {
  // One row of the table: the settings of a boot, the option and image placed in it, and whether
  // the image is expected to start.
  struct Case {
    const char *name;
    EFI_BOOT_MODE mode;
    UINT8 secureBoot;
    UINT32 attributes;
    UINT16 subsystem;
    bool runs;
  };
  // The first row is the one that works. Rows three to seven each change a single thing in it, so
  // a failure points at the condition that was missed. Subsystem 10 is an application, 11 a
  // boot-services driver and 12 a run-time driver.
  const Case cases[] = {
      {"a driver under Secure Boot", BOOT_WITH_FULL_CONFIGURATION, 1, kActive, 11, true},
      {"a run-time driver under Secure Boot", BOOT_WITH_FULL_CONFIGURATION, 1, kActive, 12, true},
      {"Secure Boot off", BOOT_WITH_FULL_CONFIGURATION, 0, kActive, 11, false},
      {"not active", BOOT_WITH_FULL_CONFIGURATION, 1, 0, 11, false},
      {"an application", BOOT_WITH_FULL_CONFIGURATION, 1, kActive, 10, false},
      {"boot on flash update", BOOT_ON_FLASH_UPDATE, 1, kActive, 11, false},
      {"recovery", BOOT_IN_RECOVERY_MODE, 1, kActive, 11, false},
  };
  for (const Case &c : cases) {
    // A new start for each row keeps the options, images and started files of the row before out
    // of the count.
    StartWith(c.mode);
    SecureBoot(c.secureBoot);
    AddPlainImage(u"\\DRV.EFI", c.subsystem);
    AddOption(u"Driver", 1, c.attributes, u"\\DRV.EFI");
    ASSERT_EQ(SetVariable(u"DriverOrder", Le16({1})), EFI_SUCCESS);
    RunDriverOptions();
    EXPECT_EQ(started_.size(), c.runs ? 1u : 0u) << c.name;
    // What was loaded and not started does not stay behind.
    if (!c.runs) {
      // The images made by AddPlainImage are all known to the host by this one name, so finding
      // none means the turned-down image was unloaded too.
      EXPECT_EQ(platform->Images().Find("PE image"), nullptr) << c.name;
    }
  }
}

// The order must come from DriverOrder and not from the option numbers: the list names 7 before 2,
// so B has to run before A.
TEST_F(PlatformStepsTest, DriverOptionsRunInOrderWithTheirOptionalData) {
  SecureBoot(1);
  AddProbe(u"\\A.EFI", "driver-a");
  AddProbe(u"\\B.EFI", "driver-b");
  // The probes are applications; as drivers they are made from the same programs.
  board->Esp()->AddFile(u"\\A.EFI", host::pe::BuildHostProgramPe("driver-a", 11));
  board->Esp()->AddFile(u"\\B.EFI", host::pe::BuildHostProgramPe("driver-b", 11));
  AddOption(u"Driver", 2, kActive, u"\\A.EFI", {0xAB, 0xCD});
  AddOption(u"Driver", 7, kActive, u"\\B.EFI");
  // A body that does not hold together is passed over; an odd last byte of the order is no entry.
  ASSERT_EQ(SetVariable(u"Driver0003", {1, 0, 0, 0, 0xFF}), EFI_SUCCESS);
  // Read as little-endian pairs this is 7, 3 and 2, with a single 9 left over. Option 3 has the
  // malformed body, so two drivers remain to run.
  ASSERT_EQ(SetVariable(u"DriverOrder", {7, 0, 3, 0, 2, 0, 9}), EFI_SUCCESS);
  RunDriverOptions();
  ASSERT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs()[0].program, "driver-b");
  EXPECT_EQ(Runs()[1].program, "driver-a");
  // The probe recorded these bytes while it ran, so the optional data was in place at the start of
  // the driver, even though it is taken away again afterwards.
  EXPECT_EQ(Runs()[1].loadOptions, (std::vector<UINT8>{0xAB, 0xCD}));
  // The driver stays resident, without a pointer into the option it came from.
  EFI_HANDLE a = platform->Images().Find("driver-a");
  ASSERT_NE(a, nullptr);
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(platform->Protocols().Interface(a, kEfiLoadedImageProtocolGuid));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->LoadOptions, nullptr);
  EXPECT_EQ(loaded->LoadOptionsSize, 0u);
}

// Both halves use an option with the reconnect bit set. The first driver returns an error and must
// leave the controller alone, the second starts and must cause exactly one disconnect and one new
// connect.
TEST_F(PlatformStepsTest, AForceReconnectDriverReconnectsEverythingOnlyWhenItStarted) {
  SecureBoot(1);
  // A controller whose driver counts its starts and stops.
  int starts = 0, stops = 0;
  EFI_HANDLE controller = nullptr;
  // The protocol database keeps the pointer it is given, so the bytes are static and outlive the
  // test body.
  static const std::vector<UINT8> path = DevicePathBuilder().PciRoot(3).Build();
  ASSERT_EQ(gBS->InstallProtocolInterface(&controller, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(path.data())), EFI_SUCCESS);
  bool bound = false;
  // The lambdas refer to the binding they are passed to. That works because they run only after
  // construction, when the controller is connected or disconnected. The bound flag makes the
  // supported check refuse a controller that is already managed, so connecting it twice does not
  // count as two starts.
  host::HostBinding driver(
      platform->BootServices(), [&](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return c == controller && !bound ? EFI_SUCCESS : EFI_UNSUPPORTED; },
      [&](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        void *p = nullptr;
        ++starts;
        bound = true;
        // Opening the protocol BY_DRIVER is what records this binding as the controller's driver.
        // Without that record a disconnect would find nothing to stop, and stops would stay 0 even
        // when the reconnect happened.
        return platform->Protocols().OpenProtocol(c, &kEfiDevicePathProtocolGuid, &p, driver.Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER);
      },
      [&](EFI_HANDLE c, UINTN, EFI_HANDLE *) {
        ++stops;
        bound = false;
        // This undoes the open made in start, with the same agent and controller handles. If it
        // were left open, the next BY_DRIVER open would not succeed.
        return platform->Protocols().CloseProtocol(c, &kEfiDevicePathProtocolGuid, driver.Handle(), c);
      });
  ASSERT_EQ(driver.Install(), EFI_SUCCESS);
  // This is the first start, so the count of 2 at the end of the test means one more connect after
  // the disconnect.
  ASSERT_EQ(gBS->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // The state's handle list is filled by hand, and only now, so that the controller and the driver
  // binding are both in it.
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &State().allHandleCount, &State().allHandles), EFI_SUCCESS);
  // One that fails to start asks for nothing.
  AddProbe(u"\\FAIL.EFI", "fails", EFI_DEVICE_ERROR);
  board->Esp()->AddFile(u"\\FAIL.EFI", host::pe::BuildHostProgramPe("fails", 11));
  AddOption(u"Driver", 1, kActive | kForceReconnect, u"\\FAIL.EFI");
  ASSERT_EQ(SetVariable(u"DriverOrder", Le16({1})), EFI_SUCCESS);
  RunDriverOptions();
  // The option carried the reconnect bit, so it is the failed start alone that holds the
  // disconnect back.
  EXPECT_EQ(stops, 0);
  board->Esp()->AddFile(u"\\OK.EFI", host::pe::BuildHostProgramPe("", 11));
  AddOption(u"Driver", 2, kActive | kForceReconnect, u"\\OK.EFI");
  ASSERT_EQ(SetVariable(u"DriverOrder", Le16({2})), EFI_SUCCESS);
  RunDriverOptions();
  EXPECT_EQ(stops, 1) << "every handle disconnected";
  EXPECT_EQ(starts, 2) << "and connected again";
}

// The kind rule is the reverse of the one for Driver options: here the driver image is turned down
// and the application runs, with its optional data. The second half shows that a boot for a flash
// update refuses the whole step.
TEST_F(PlatformStepsTest, SysPrepOptionsRunOnlyApplications) {
  SecureBoot(1);
  AddProbe(u"\\PREP.EFI", "prep");
  AddPlainImage(u"\\DRV.EFI", 11);
  AddOption(u"SysPrep", 1, kActive, u"\\DRV.EFI");
  AddOption(u"SysPrep", 2, kActive, u"\\PREP.EFI", {1, 2, 3});
  ASSERT_EQ(SetVariable(u"SysPrepOrder", Le16({1, 2})), EFI_SUCCESS);
  RunSysPrepOptions();
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].loadOptions, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(started_.size(), 1u) << "the driver was not started";
  // The second boot is set up from scratch, with its own variables and files. The option would run
  // in a normal boot, so the refusal comes from the policy for this mode.
  StartWith(BOOT_ON_FLASH_UPDATE);
  SecureBoot(1);
  AddProbe(u"\\PREP.EFI", "prep");
  AddOption(u"SysPrep", 2, kActive, u"\\PREP.EFI");
  ASSERT_EQ(SetVariable(u"SysPrepOrder", Le16({2})), EFI_SUCCESS);
  EXPECT_EQ(RunSysPrepOptions(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Runs().empty());
}

// ---- Deferred images --------------------------------------------------------------------------

struct DeferredList {
  // The protocol structure that is installed. Its function does not look at the pointer it is
  // called with and uses gDeferred instead.
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL protocol;
  std::vector<std::vector<UINT8>> paths;
  // Counts the questions asked, including the one that is answered with the end of the list.
  int calls = 0;
};
// The protocol functions are plain function pointers and cannot capture a test's locals, so the
// test leaves a pointer to its list here and clears it before the list goes out of scope.
DeferredList *gDeferred = nullptr;
// Answers one index at a time and ends the list with EFI_NOT_FOUND. Image and size are handed out
// empty, so the path is all the caller has to load from. The path points into the list's own
// storage, which has to stay unchanged while the step runs.
EFI_STATUS EFIAPI DeferredInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *, UINTN index, EFI_DEVICE_PATH_PROTOCOL **path, void **image, UINTN *size, BOOLEAN *policy) {
  ++gDeferred->calls;
  if (index >= gDeferred->paths.size()) return EFI_NOT_FOUND;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(gDeferred->paths[index].data());
  *image = nullptr;
  *size = 0;
  *policy = FALSE;
  return EFI_SUCCESS;
}
std::vector<UINT8> *gRefused = nullptr;
// Refuses the one file whose path matches gRefused byte for byte, end node included, and lets
// every other image through. A null path is let through as well, before the comparison would read
// it.
EFI_STATUS EFIAPI RefuseOne(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *file, void *, UINTN, BOOLEAN) {
  return file != nullptr && std::memcmp(file, gRefused->data(), gRefused->size()) == 0 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// The three paths cover an image that loads and starts, one that security refuses, and one whose
// file does not exist. The step must get past the last two and still report success.
TEST_F(PlatformStepsTest, DeferredImagesAreLoadedAgainFromTheirPathsAndStarted) {
  AddPlainImage(u"\\GOOD.EFI", 11);
  AddPlainImage(u"\\BAD.EFI", 11);
  DeferredList list{{DeferredInfo}, {File(u"\\GOOD.EFI"), File(u"\\BAD.EFI"), File(u"\\MISSING.EFI")}};
  gDeferred = &list;
  std::vector<UINT8> refused = File(u"\\BAD.EFI");
  gRefused = &refused;
  EFI_SECURITY2_ARCH_PROTOCOL security{RefuseOne};
  EFI_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&a, &kEfiDeferredImageLoadProtocolGuid, EFI_NATIVE_INTERFACE, &list.protocol), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&b, &kEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE, &security), EFI_SUCCESS);
  EXPECT_EQ(LoadDeferredImages(), EFI_SUCCESS);
  EXPECT_EQ(list.calls, 4) << "indexes 0, 1, 2 and the one that ends the list";
  EXPECT_EQ(started_, std::vector<std::string>{"\\GOOD.EFI"});
  // The refused image was handed back and is gone: only the started driver is loaded.
  int loaded = 0;
  // By the UEFI specification LoadImage still returns a handle when security refuses an image with
  // a violation, so the refused one would be counted here under the same name until it is
  // unloaded. Two would mean it leaked.
  for (EFI_HANDLE h : platform->Protocols().HandlesWith(kEfiLoadedImageProtocolGuid))
    if (platform->Images().NameOf(h) == "PE image") ++loaded;
  EXPECT_EQ(loaded, 1);
  // Both globals point at locals of this test, so they are cleared before those locals are
  // destroyed.
  gDeferred = nullptr;
  gRefused = nullptr;
}

// ---- The built-in application ------------------------------------------------------------------

class BuiltInAppTest : public PlatformStepsTest {
 protected:
  // The order matters: the strings and the volume need the started platform, and the state's list
  // of volumes is taken last so that the volume installed here is in it. The second file is three
  // bytes long, which lets the load-file test tell the two files apart by size.
  void SetUp() override {
    StartWith(BOOT_WITH_FULL_CONFIGURATION, true);
    PublishStrings();
    host::FirmwareFile app;
    app.type = EFI_FV_FILETYPE_APPLICATION;
    app.sections.push_back({EFI_SECTION_PE32, appImage_});
    host::FirmwareFile other;
    other.sections.push_back({EFI_SECTION_PE32, {1, 2, 3}});
    volume_.AddFile(kBuiltInAppFileGuid, app);
    volume_.AddFile(kOtherFile, other);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(volume_.Install(platform->BootServices(), &handle), EFI_SUCCESS);
    BootManager &s = State();
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kEfiFirmwareVolume2ProtocolGuid, nullptr, &s.firmwareVolumeCount, &s.firmwareVolumes), EFI_SUCCESS);
  }
  // The state is reset first because it refers to the volume's handle and to the installed load
  // file. The volume is then removed while the platform's services still exist, and the base class
  // comes last.
  void TearDown() override {
    ResetState();
    volume_.Uninstall();
    PlatformStepsTest::TearDown();
  }
  EFI_LOAD_FILE_PROTOCOL *LoadFileProtocol() { return &State().builtInAppLoadFile; }
  static constexpr EFI_GUID kOtherFile = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const std::vector<UINT8> appImage_ = host::pe::BuildHostProgramPe("");
  host::FirmwareVolume volume_;
};

// Follows the LoadFile contract step by step: bad arguments, the size question, the read, then
// files named by a path. A null path stands for the application itself.
TEST_F(BuiltInAppTest, TheLoadFileServesTheApplicationAndOtherFilesByTheirNode) {
  ASSERT_EQ(InstallBuiltInAppLoadFile(), EFI_SUCCESS);
  EFI_LOAD_FILE_PROTOCOL *lf = LoadFileProtocol();
  UINTN size = 0;
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is accepted only together with a size of 0, which is the question for the size.
  // A size of 16 claims room that is not there.
  size = 16;
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, nullptr), EFI_INVALID_PARAMETER) << "a size without a buffer";
  size = 0;
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, appImage_.size());
  // The buffer takes exactly the size the call before reported, so the read also shows that this
  // size is enough.
  std::vector<UINT8> buffer(size);
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, appImage_);
  // Another file of the volumes, named by a firmware-file node.
  std::vector<UINT8> node = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
  // The node is 20 bytes long, 4 of header and 16 of GUID, which is the length given in its third
  // byte.
  node.insert(node.end(), reinterpret_cast<const UINT8 *>(&kOtherFile), reinterpret_cast<const UINT8 *>(&kOtherFile) + 16);
  node.insert(node.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  size = 0;
  EXPECT_EQ(lf->LoadFile(lf, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(node)), FALSE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  // Anything else names no file here.
  const std::vector<UINT8> file = DevicePathBuilder().File(u"\\X.EFI").Build();
  size = 0;
  EXPECT_EQ(lf->LoadFile(lf, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(file)), FALSE, &size, nullptr), EFI_NOT_FOUND);
  std::vector<UINT8> shortNode = node;
  // With 19 the node is one byte too short to hold its header and a whole GUID, so it must not be
  // taken for a firmware-file node, although its type still says so.
  shortNode[2] = 19;
  size = 0;
  EXPECT_EQ(lf->LoadFile(lf, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(shortNode)), FALSE, &size, nullptr), EFI_NOT_FOUND);
  // Without the volumes of the end of DXE, nothing.
  FreePool(State().firmwareVolumes);
  // The buffer has just been freed, so the pointer and the count are cleared with it and nothing
  // later reads or frees it again.
  State().firmwareVolumes = nullptr;
  State().firmwareVolumeCount = 0;
  size = 0;
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, nullptr), EFI_NOT_FOUND);
}

// Two rules are checked: a second request adds no second option, and the name is the same whether
// the path has the vendor node alone or the file's node after it.
TEST_F(BuiltInAppTest, TheOptionIsMadeOnceAndNamedOnce) {
  ASSERT_EQ(InstallBuiltInAppLoadFile(), EFI_SUCCESS);
  ASSERT_EQ(AddBuiltInAppOption(), EFI_SUCCESS);
  ASSERT_EQ(State().bootOptions.Count, 1u);
  const BootOption &option = *State().bootOptions.First;
  EXPECT_EQ(Text(option.Description), u"UEFI: Built-in EFI Shell");
  EXPECT_EQ(option.DeviceHandle, nullptr) << "bound by matching from here on";
  EXPECT_EQ(option.Tagged, 1);
  EXPECT_TRUE(IsBuiltInAppPath(FirstPath({option.FilePathList, option.FilePathListLength})));
  EXPECT_EQ(AddBuiltInAppOption(), EFI_ALREADY_STARTED);
  // The application's path with its file's node names it once too.
  std::vector<UINT8> two = DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<UINT8>(16)).Build();
  // The vendor node was built with 16 zero bytes as a placeholder. The GUID is written over them,
  // 4 bytes in, just past the node's header.
  std::memcpy(two.data() + 4, &kBuiltInAppVendorGuid, 16);
  // Takes off the 4-byte end node that Build put there, so the firmware-file node can follow the
  // vendor node. A new end node is added after it.
  two.resize(two.size() - 4);
  two.insert(two.end(), {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0});
  two.insert(two.end(), reinterpret_cast<const UINT8 *>(&kBuiltInAppFileGuid), reinterpret_cast<const UINT8 *>(&kBuiltInAppFileGuid) + 16);
  two.insert(two.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  BootOption *stored = Add({.number = 4, .paths = two});
  ASSERT_EQ(BuildBootOptionName(*stored), EFI_SUCCESS);
  EXPECT_EQ(Text(stored->Description), u"UEFI: Built-in EFI Shell");
}

// Under Secure Boot the option is neither created nor kept. The load file can still be installed,
// and the refusal comes when the option is asked for.
TEST_F(BuiltInAppTest, UnderSecureBootTheApplicationIsNoOption) {
  SecureBoot(1);
  ASSERT_EQ(InstallBuiltInAppLoadFile(), EFI_SUCCESS);
  EXPECT_EQ(AddBuiltInAppOption(), EFI_ACCESS_DENIED);
  EXPECT_EQ(State().bootOptions.Count, 0u);
  // One stored from a boot without Secure Boot goes, with its variable.
  std::vector<UINT8> vendor = DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<UINT8>(16)).Build();
  std::memcpy(vendor.data() + 4, &kBuiltInAppVendorGuid, 16);
  // The option is stored both as a variable and, below, in the list, because dropping it has to
  // remove both. Option 8 is a plain file on the ESP and shows that only the built-in
  // application's option goes.
  ASSERT_EQ(SetVariable(u"Boot0009", host::BootBoard::LoadOption(kActive, u"UEFI: Built-in EFI Shell", vendor)), EFI_SUCCESS);
  Add({.number = 8, .paths = File(u"\\OS.EFI")});
  Add({.number = 9, .paths = vendor});
  EXPECT_EQ(DropBuiltInAppOption(), EFI_SUCCESS);
  EXPECT_EQ(Numbers(), std::vector<UINT16>{8});
  EXPECT_FALSE(GetVariable(u"Boot0009").has_value());
}

// ---- Memory types ----------------------------------------------------------------------------

struct NextCase {
  const char *name;
  std::vector<MemoryTypeBin> bins;  // Type, Previous, Current
  UINT64 cap;
  UINT32 start;
  // False stands for a memory map that could not be read; boot-services data use then counts for
  // nothing, whatever number comes with it.
  bool read;
  UINT64 bootServicesData;
  std::vector<UINT32> next;
  bool changed;
};

// A used count of 0x80 grows by a quarter, 0x20, to 0xA0. The result is taken only when it is more
// than the bin had before, so 0xA0 does not replace 0x200. For 0x900 the quarter gives 0xB40,
// above the cap of 0xA00, so 0x900 itself is used; a count that is above the cap by itself changes
// nothing.
TEST(ComputeNextPages, GrowsBinsByAQuarterWithinTheCap) {
  // Boot-services data is measured against its start: 0x1C1 less 0x40 is 0x181, and the next whole
  // step of 0x100 is 0x200. In the last row each bin grows from 0x600 to 0x780, below the cap of
  // 0x800, but the two make 0xF00 together. The new numbers are still written to the bins and only
  // the answer is no change.
  const NextCase cases[] = {
      {"growth by a quarter", {{EfiRuntimeServicesData, 0x20, 0x80, 0}}, 0x1000, 0, true, 0, {0xA0}, true},
      {"no shrinking", {{EfiRuntimeServicesData, 0x200, 0x80, 0}}, 0x1000, 0, true, 0, {0x200}, false},
      {"a quarter more passes the cap: the bin itself", {{EfiACPIMemoryNVS, 0x10, 0x900, 0}}, 0xA00, 0, true, 0, {0x900}, true},
      {"above the cap: unchanged", {{EfiReservedMemoryType, 0x10, 0x2000, 0}}, 0x1000, 0, true, 0, {0x10}, false},
      {"boot-services data since the start, in steps of 256", {{EfiBootServicesData, 0x100, 0, 0}}, 0x10000, 0x40, true, 0x1C1, {0x200}, true},
      {"boot-services data less than at the start", {{EfiBootServicesData, 0x100, 0, 0}}, 0x10000, 0x400, true, 0x50, {0x100}, false},
      {"no memory map", {{EfiBootServicesData, 0x100, 0, 0}}, 0x10000, 0, false, 0x5000, {0x100}, false},
      {"boot-services data above the cap", {{EfiBootServicesData, 0x100, 0, 0}}, 0x800, 0, true, 0x900, {0x100}, false},
      {"the total above the cap counts as no change",
       {{EfiRuntimeServicesData, 0x100, 0x600, 0}, {EfiRuntimeServicesCode, 0x100, 0x600, 0}},
       0x800,
       0,
       true,
       0,
       {0x780, 0x780},
       false},
  };
  for (const NextCase &c : cases) {
    // The function writes its result into the Next field of the bins, so it works on a copy of the
    // row.
    std::vector<MemoryTypeBin> bins = c.bins;
    EXPECT_EQ(ComputeNextPages(bins, c.cap, c.start, c.read, c.bootServicesData), c.changed) << c.name;
    for (size_t i = 0; i < bins.size(); ++i) EXPECT_EQ(bins[i].Next, c.next[i]) << c.name << " bin " << i;
  }
}

TEST(MemoryTypeBins, OnlyAWholeTableEndedByItsMarkerIsRead) {
  // Lays the entries out as the raw bytes a HOB or a variable would hold, 8 bytes each, type first
  // and page count second.
  auto table = [](std::initializer_list<std::pair<UINT32, UINT32>> entries) {
    std::vector<UINT8> out;
    for (auto [type, pages] : entries) {
      const EFI_MEMORY_TYPE_INFORMATION e{type, pages};
      out.insert(out.end(), reinterpret_cast<const UINT8 *>(&e), reinterpret_cast<const UINT8 *>(&e) + sizeof(e));
    }
    return out;
  };
  MemoryTypeBin bins[kMaxMemoryTypeInformationEntries];
  UINTN count = 0;
  EXPECT_TRUE(ParseMemoryTypeBins(table({{6, 0x20}, {4, 0x100}, {16, 0}}), bins, &count));
  // The entry of type 16 ends the table and is not counted as a bin.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bins[1].Previous, 0x100u);
  std::vector<UINT8> cut = table({{6, 0x20}, {16, 0}});
  cut.pop_back();
  // Sixteen bins and the end marker: one entry too many.
  std::vector<UINT8> many;
  for (int i = 0; i < 16; ++i) {
    const std::vector<UINT8> one = table({{6, 1}});
    many.insert(many.end(), one.begin(), one.end());
  }
  const std::vector<UINT8> end = table({{16, 0}});
  many.insert(many.end(), end.begin(), end.end());
  // In order: a table one byte short, one without an end marker, one with a type beyond the
  // marker, one with an entry after the marker, one with 17 entries, and an empty one.
  for (const auto &bad : {cut, table({{6, 0x20}}), table({{6, 0x20}, {17, 0}, {16, 0}}), table({{16, 0}, {6, 1}}), many, std::vector<UINT8>{}})
    EXPECT_FALSE(ParseMemoryTypeBins(bad, bins, &count)) << bad.size();
}

class MemoryTypeTest : public PlatformStepsTest {
 protected:
  // The HOB pre-DXE leaves and the DXE core's table of the pages in use.
  void LayDown(std::initializer_list<std::pair<UINT32, UINT32>> bins) {
    std::vector<UINT8> data;
    std::vector<UINT32> types;
    for (auto [type, pages] : bins) {
      const EFI_MEMORY_TYPE_INFORMATION e{type, pages};
      data.insert(data.end(), reinterpret_cast<const UINT8 *>(&e), reinterpret_cast<const UINT8 *>(&e) + sizeof(e));
      // The end marker belongs to the HOB's table only; the core's table is given just the real
      // memory types.
      if (type < 16) types.push_back(type);
    }
    ASSERT_EQ(platform->Hobs().AddGuid(kEfiMemoryTypeInformationGuid, data), EFI_SUCCESS);
    ASSERT_EQ(platform->Core().PublishMemoryTypeTable(types), EFI_SUCCESS);
  }
  std::optional<std::vector<UINT8>> Bins(const std::u16string &name) { return GetVariable(name, nullptr, &kEfiMemoryTypeInformationGuid); }
};

// A first boot is one that finds no PreviousMemoryTypeInformation. Only one page is set aside for
// run-time data, so the bin has to grow, and the function asks for a reset. The same call made
// again finds the variable it wrote and asks for none, which is what prevents a loop of resets.
TEST_F(MemoryTypeTest, AFirstBootWhoseRuntimeBinGrowsResetsOnceAndTheNextDoesNot) {
  // Far fewer run-time pages set aside than the board uses.
  LayDown({{EfiRuntimeServicesData, 1}, {EfiBootServicesCode, 0x4000}, {16, 0}});
  bool reset = false;
  ASSERT_EQ(UpdateMemoryTypeInformation(&reset), EFI_SUCCESS);
  EXPECT_TRUE(reset);
  const auto previous = Bins(u"PreviousMemoryTypeInformation");
  const auto next = Bins(u"MemoryTypeInformation");
  ASSERT_TRUE(previous && next);
  // Three entries of 8 bytes: the two bins and the end marker are stored as they came.
  EXPECT_EQ(previous->size(), 24u);
  EFI_MEMORY_TYPE_INFORMATION grown;
  // The variable's bytes are copied into a structure instead of being read in place, since a byte
  // vector promises no alignment for it. The run-time bin is the first entry.
  std::memcpy(&grown, next->data(), sizeof(grown));
  EXPECT_GT(grown.NumberOfPages, 1u);
  EXPECT_FALSE(State().memoryTypeInformationUpdated) << "asked again, it may still reset";
  // The next boot finds PreviousMemoryTypeInformation: a growth is written, not reset for.
  State().memoryTypeInformationUpdated = false;
  EXPECT_EQ(UpdateMemoryTypeInformation(&reset), EFI_SUCCESS);
  EXPECT_FALSE(reset);
  EXPECT_TRUE(State().memoryTypeInformationUpdated);
  // The call before finished without a reset and set the updated flag, so a further call in the
  // same boot does nothing.
  EXPECT_EQ(UpdateMemoryTypeInformation(&reset), EFI_ALREADY_STARTED);
}

// Twenty bytes are not a whole number of 8-byte entries, and there is no end marker among them.
// The core's table is there, so the bad HOB is the only reason for the failure.
TEST_F(MemoryTypeTest, AHobThatIsNoTableWritesNothingAndResetsNothing) {
  ASSERT_EQ(platform->Hobs().AddGuid(kEfiMemoryTypeInformationGuid, std::vector<UINT8>(20, 6)), EFI_SUCCESS);
  ASSERT_EQ(platform->Core().PublishMemoryTypeTable(std::vector<UINT32>{6}), EFI_SUCCESS);
  // Starts as true so that the false checked below must have been written by the function, on its
  // failing path too.
  bool reset = true;
  EXPECT_EQ(UpdateMemoryTypeInformation(&reset), EFI_VOLUME_CORRUPTED);
  EXPECT_FALSE(reset);
  EXPECT_FALSE(Bins(u"PreviousMemoryTypeInformation").has_value());
  EXPECT_FALSE(Bins(u"MemoryTypeInformation").has_value());
}

// The HOB is a whole table with its end marker this time, and what is absent is the core's table
// of pages in use. Without it there is nothing to compare the bins with, so not even the previous
// values are stored.
TEST_F(MemoryTypeTest, WithoutTheCoresTableNothingIsWritten) {
  const EFI_MEMORY_TYPE_INFORMATION bins[] = {{6, 1}, {16, 0}};
  ASSERT_EQ(platform->Hobs().AddGuid(kEfiMemoryTypeInformationGuid, {reinterpret_cast<const UINT8 *>(bins), sizeof(bins)}), EFI_SUCCESS);
  bool reset = true;
  EXPECT_EQ(UpdateMemoryTypeInformation(&reset), EFI_NOT_FOUND);
  EXPECT_FALSE(reset);
  EXPECT_FALSE(Bins(u"PreviousMemoryTypeInformation").has_value());
}

TEST_F(MemoryTypeTest, TheCheckRunsJustBeforeTheOperatingSystemAndResetsWhenADriverAsked) {
  LayDown({{EfiRuntimeServicesData, 0x4000}, {16, 0}});
  ASSERT_EQ(RegisterMemoryTypeCheck(), EFI_SUCCESS);
  // Stands for a driver that asked for a reset earlier in the boot. The check has to honour it at
  // the last moment before the operating system.
  State().resetRequested = 1;
  EFI_HANDLE handle = nullptr;
  // Installing this protocol, with no interface behind it, is the signal the registered check
  // waits for. The reset therefore comes from inside the install call, and the macro catches it
  // and looks at its type.
  EXPECT_RESET_AND(gBS->InstallProtocolInterface(&handle, &kQelBootOptionStartingGuid, EFI_NATIVE_INTERFACE, nullptr),
                   EXPECT_EQ(reset.type, EfiResetCold));
  EXPECT_TRUE(State().memoryTypeChecked);
}

// Registering still reports success in these modes, so the test looks at the two events: neither
// may have been created.
TEST_F(MemoryTypeTest, BootsThatRunNoOptionsRegisterNoCheck) {
  for (EFI_BOOT_MODE mode : {BOOT_ON_S4_RESUME, BOOT_ON_FLASH_UPDATE, BOOT_IN_RECOVERY_MODE}) {
    StartWith(mode);
    EXPECT_EQ(RegisterMemoryTypeCheck(), EFI_SUCCESS);
    EXPECT_EQ(State().memoryTypeBeforeBootEvent, nullptr) << mode;
    EXPECT_EQ(State().memoryTypeLegacyBootEvent, nullptr) << mode;
  }
}

// ---- Capsules, ESRT, GCD ---------------------------------------------------------------------

constexpr EFI_GUID kCapsuleA = {0xA1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kCapsuleB = {0xB2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kCapsuleC = {0xC3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

class CapsuleTest : public PlatformStepsTest {
 protected:
  // A capsule in firmware memory, named by a capsule HOB of `length` bytes.
  void *AddCapsule(const EFI_GUID &guid, UINT32 flags, UINT32 imageSize, UINT64 length, UINT32 headerSize = sizeof(EFI_CAPSULE_HEADER)) {
    void *at = nullptr;
    // The block is always 64 bytes, whatever sizes the header and the HOB claim. A test can thus
    // describe a capsule that does not fit its HOB, and the header itself, 28 bytes, is always
    // really there.
    EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 64, &at), EFI_SUCCESS);
    const EFI_CAPSULE_HEADER header{guid, headerSize, flags, imageSize};
    std::memset(at, 0, 64);
    std::memcpy(at, &header, sizeof(header));
    EXPECT_EQ(platform->Hobs().AddCapsule(reinterpret_cast<UINTN>(at), length), EFI_SUCCESS);
    return at;
  }
  const EFI_CAPSULE_TABLE *Table(const EFI_GUID &guid) {
    return static_cast<const EFI_CAPSULE_TABLE *>(support::FindConfigurationTable(gST, &guid));
  }
};

QelCapsuleService gCapsuleService;
std::vector<UINTN> gCapsulePhases;
// Notes each phase it is called with, so the test sees both how often the service ran and for
// what.
EFI_STATUS EFIAPI ProcessPhase(QelCapsuleService *, UINTN phase) {
  gCapsulePhases.push_back(phase);
  return EFI_SUCCESS;
}

TEST_F(CapsuleTest, TheOperatingSystemsRequestsGoAndTheCapsuleServiceIsCalledOnce) {
  // Number 3 is left out on purpose. Attributes 7 make the variables non-volatile, with
  // boot-services and run-time access, as requests meant to live through a reset would be.
  for (const char16_t *name : {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2", u"CapsuleUpdateData4"})
    ASSERT_EQ(SetVariable(name, {1, 2, 3, 4, 5, 6, 7, 8}, 7, &kEfiCapsuleVendorGuid), EFI_SUCCESS);
  gCapsuleService = {ProcessPhase};
  gCapsulePhases.clear();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelCapsuleServiceGuid, EFI_NATIVE_INTERFACE, &gCapsuleService), EFI_SUCCESS);
  ProcessCapsules();
  for (const char16_t *name : {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2"})
    EXPECT_FALSE(GetVariable(name, nullptr, &kEfiCapsuleVendorGuid).has_value());
  EXPECT_TRUE(GetVariable(u"CapsuleUpdateData4", nullptr, &kEfiCapsuleVendorGuid).has_value()) << "the names stop at the first gap";
  EXPECT_EQ(gCapsulePhases, std::vector<UINTN>{0});
  // The second call stops before the service, which the count of phases below confirms.
  EXPECT_EQ(ProcessCapsules(), EFI_ALREADY_STARTED);
  EXPECT_EQ(gCapsulePhases.size(), 1u);
}

TEST_F(CapsuleTest, CapsulesThatAskForItBecomeOneTablePerGuid) {
  // This one is valid: the 28-byte header fits in an image size of 40, and that fits in the HOB's
  // 64 bytes.
  void *first = AddCapsule(kCapsuleA, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 40, 64);
  AddCapsule(kCapsuleB, 0, 40, 64);
  // Sizes that disagree with each other or with the HOB: not read as a capsule.
  AddCapsule(kCapsuleC, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 100, 64);
  AddCapsule(kCapsuleC, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 40, 64, 44);
  AddCapsule(kCapsuleC, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 28, 20);
  // The smallest capsule that is accepted, a header with no body: 28 bytes by the header and by
  // the HOB. The additional flag does not keep it out, and it joins the first capsule under the
  // same GUID.
  void *second = AddCapsule(kCapsuleA, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE | CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 28, 28);
  EXPECT_EQ(InstallCapsuleTables(support::HobList(gST)), EFI_SUCCESS);
  const EFI_CAPSULE_TABLE *a = Table(kCapsuleA);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->CapsuleArrayNumber, 2u);
  EXPECT_EQ(a->CapsulePtr[0], first);
  // CapsulePtr is declared with one element although the table continues past it, so the second
  // pointer is reached from the address of the first.
  EXPECT_EQ((&a->CapsulePtr[0])[1], second);
  EFI_MEMORY_TYPE type{};
  EXPECT_TRUE(platform->Memory().TypeOf(reinterpret_cast<UINTN>(a), 8, &type));
  EXPECT_EQ(type, EfiRuntimeServicesData) << "the operating system reads it";
  EXPECT_EQ(Table(kCapsuleB), nullptr);
  EXPECT_EQ(Table(kCapsuleC), nullptr);
  // A GUID already published is left as it is.
  EXPECT_EQ(InstallCapsuleTables(support::HobList(gST)), EFI_NOT_FOUND);
  // The same address as before shows that the table was not replaced by a second one with equal
  // contents.
  EXPECT_EQ(Table(kCapsuleA), a);
}

TEST_F(CapsuleTest, AHobListCutShortEndsTheWalk) {
  AddCapsule(kCapsuleA, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 40, 64);
  const std::span<const UINT8> list = support::HobList(gST);
  ASSERT_FALSE(list.empty());
  // Everything but the last capsule HOB's last byte: that HOB is not whole, so it is not read.
  EXPECT_EQ(InstallCapsuleTables(list.first(list.size() - sizeof(EFI_HOB_GENERIC_HEADER) - 1)), EFI_NOT_FOUND);
  EXPECT_EQ(Table(kCapsuleA), nullptr);
}

// The length a HOB claims must be checked against the start of the end HOB, not only against the
// end of the list. Here the claim stays inside the list by 4 bytes and still has to be refused.
TEST_F(CapsuleTest, ACapsuleHobReachingIntoTheEndHobIsNotRead) {
  AddCapsule(kCapsuleA, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 40, 64);
  const std::span<const UINT8> list = support::HobList(gST);
  ASSERT_GE(list.size(), sizeof(EFI_HOB_UEFI_CAPSULE) + sizeof(EFI_HOB_GENERIC_HEADER));
  // The change is made in a copy, so the board's own list is intact for the last check of this
  // test.
  std::vector<UINT8> copy(list.begin(), list.end());
  // The capsule HOB, last before the end HOB, claims 4 bytes more: 4 bytes of the end HOB.
  const size_t at = copy.size() - sizeof(EFI_HOB_GENERIC_HEADER) - sizeof(EFI_HOB_UEFI_CAPSULE);
  // Makes sure the offset, counted back from the end of the list, really lands on the capsule HOB
  // before its length is overwritten. A HOB starts with a 2-byte type, followed by a 2-byte
  // length.
  ASSERT_EQ(ReadUnaligned16(copy.data() + at), EFI_HOB_TYPE_UEFI_CAPSULE);
  WriteUnaligned16(copy.data() + at + 2, UINT16(sizeof(EFI_HOB_UEFI_CAPSULE) + 4));
  EXPECT_EQ(InstallCapsuleTables(copy), EFI_NOT_FOUND);
  EXPECT_EQ(Table(kCapsuleA), nullptr);
  // As the board lays it out, the same capsule is published.
  EXPECT_EQ(InstallCapsuleTables(list), EFI_SUCCESS);
  EXPECT_NE(Table(kCapsuleA), nullptr);
}

int gEsrtSyncs = 0;
// A plain function, as the protocol's member has to be, so it counts its calls in a global that
// the test sets to 0 first.
EFI_STATUS EFIAPI Sync() {
  ++gEsrtSyncs;
  return EFI_SUCCESS;
}

TEST_F(PlatformStepsTest, TheEsrtIsBroughtInStepWhenItsServiceIsThere) {
  // Without the service the step reports that it found none, and the boot can go on.
  EXPECT_EQ(SyncEsrt(), EFI_NOT_FOUND);
  EsrtManagementProtocol esrt{};
  esrt.SyncEsrtFmp = Sync;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEsrtManagementProtocolGuid, EFI_NATIVE_INTERFACE, &esrt), EFI_SUCCESS);
  gEsrtSyncs = 0;
  EXPECT_EQ(SyncEsrt(), EFI_SUCCESS);
  EXPECT_EQ(gEsrtSyncs, 1);
}

// Uses EXPECT and not ASSERT because the function returns a value, and a fatal assertion works
// only in functions that return void. On failure the caller gets whatever the lookup left, null at
// the start.
DXE_SERVICES *Dxe() {
  DXE_SERVICES *dxe = nullptr;
  EXPECT_EQ(support::GetDxeServicesTable(&dxe), EFI_SUCCESS);
  return dxe;
}

TEST_F(PlatformStepsTest, ReservedMemoryMarkedUsableBecomesSystemMemory) {
  DXE_SERVICES *dxe = Dxe();
  constexpr UINT64 kBase = 0x3000000000ull, kOther = 0x3100000000ull, kLength = 0x100000;
  // The first range has bits 56 and 57 set and bit 58 clear, the mark the fix-up looks for. The
  // second has 56 and 58 set instead, so it must stay reserved although it differs from the first
  // only in its marks and the added UC capability.
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, kBase, kLength, 0x0300000000000000ull), EFI_SUCCESS);
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, kOther, kLength, 0x0500000000000000ull | EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(FixUpGcdMemory(), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kBase, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // The range was added with the mark bits and nothing else, so 0 is what remains once they are
  // masked off.
  EXPECT_EQ(d.Capabilities, 0u) << "bits 56-58 and 63 go";
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kOther, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved) << "other marks are not this one";
}

// Changing the type means removing the range and adding it again. If the second add fails, the
// range would be lost from the map, so the fix-up has to add it back as reserved.
TEST_F(PlatformStepsTest, AReservedRangeThatCannotBeAddedBackAsMemoryStaysReserved) {
  DXE_SERVICES *dxe = Dxe();
  constexpr UINT64 kBase = 0x3200000000ull, kLength = 0x100000, kCapabilities = 0x8300000000000000ull | EFI_MEMORY_WB;
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, kBase, kLength, kCapabilities), EFI_SUCCESS);
  auto *original = dxe->AddMemorySpace;
  // The system-memory add fails; the reserved one goes to the real service.
  static decltype(original) gOriginal;
  gOriginal = original;
  // Only the add as system memory fails. The add that restores the reserved range reaches the real
  // service, so the map checked below is the real one.
  dxe->AddMemorySpace = [](EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) -> EFI_STATUS {
    return type == EfiGcdMemoryTypeSystemMemory ? EFI_OUT_OF_RESOURCES : gOriginal(type, base, length, capabilities);
  };
  FixUpGcdMemory();
  // The services table is shared, so the real function is put back before the checks and before
  // anything else can call the replacement.
  dxe->AddMemorySpace = original;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(kBase, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  // All the bits return, including 56, 57 and 63, which would have been masked off for system
  // memory. Restoring the masked value would lose the mark.
  EXPECT_EQ(d.Capabilities, kCapabilities) << "put back as it was";
  EXPECT_EQ(d.Length >= kLength, true);
}

}  // namespace
}  // namespace boot::testing
