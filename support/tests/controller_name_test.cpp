// Controller and device names from the drivers' component-name protocols, on the core's real
// open-protocol information: which opens count, the order of protocols and languages asked, the
// child rules, and the walk up a device path.
#include <gtest/gtest.h>

#include <string>

#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"
#include "support/tests/name_drivers.h"

namespace support {
namespace {

using testing::MakeController;
using testing::NameDriver;
using testing::PathBytes;

using ControllerNameTest = testing::SupportTest;

// A string cannot be built from a NULL pointer, so NULL becomes a marker that can be compared and
// printed like a name.
std::u16string NameOf(const CHAR16 *name) { return name == nullptr ? u"<none>" : std::u16string(name); }

struct LanguageCase {
  const char *what;
  NameDriver::Options options;
  bool found;
  // The exact sequence of requests: the protocol (2 for component-name-2, 1 for component-name), a
  // colon and the language.
  std::vector<std::string> asked;
};

// Comparing the whole request list checks the order and also that the search stops at the first
// answer: with "en-US" supported, "2:en" must not appear. In the third case the driver carries
// both protocols but the newer one knows only "fr-FR", so "en-US" and "en" fail there before "eng"
// succeeds on the older one.
TEST_F(ControllerNameTest, NewerProtocolFirstThenTheOlder) {
  const LanguageCase cases[] = {
      {"component-name-2 in en-US", {true, false, {"en-US"}, {}}, true, {"2:en-US"}},
      {"component-name-2 in en only", {true, false, {"en"}, {}}, true, {"2:en-US", "2:en"}},
      {"component-name-2 answers nothing, component-name in eng", {true, true, {"fr-FR"}, {"eng"}}, true, {"2:en-US", "2:en", "1:eng"}},
      {"component-name only", {false, true, {}, {"eng"}}, true, {"1:eng"}},
      {"component-name in another language only", {false, true, {}, {"fra"}}, false, {"1:eng"}},
      {"no name protocols at all", {false, false, {}, {}}, false, {}},
  };
  for (const auto &c : cases) {
    // A new controller for each case keeps the opens made by an earlier driver out of this lookup.
    EFI_HANDLE controller = MakeController();
    NameDriver driver(c.options);
    driver.Names(controller, nullptr, u"Controller");
    ASSERT_EQ(driver.Manage(controller), EFI_SUCCESS) << c.what;
    CHAR16 *name = nullptr;
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOLEAN childSeen = TRUE;
    EXPECT_EQ(GetControllerNameFromDrivers(controller, nullptr, &name, &childSeen), c.found ? TRUE : FALSE) << c.what;
    EXPECT_EQ(childSeen, FALSE) << c.what;
    EXPECT_EQ(NameOf(name), c.found ? u"Controller" : u"<none>") << c.what;
    EXPECT_EQ(driver.Asked(), c.asked) << c.what;
  }
}

// The driver has a name ready in every case, so a FALSE answer can come only from the attributes
// its open was made with.
TEST_F(ControllerNameTest, OnlyDriverOpensCount) {
  struct Case {
    const char *what;
    UINT32 attributes;
    bool found;
  };
  const Case cases[] = {
      {"BY_DRIVER", EFI_OPEN_PROTOCOL_BY_DRIVER, true},
      {"BY_DRIVER | EXCLUSIVE", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, true},
      {"GET_PROTOCOL", EFI_OPEN_PROTOCOL_GET_PROTOCOL, false},
      {"TEST_PROTOCOL", EFI_OPEN_PROTOCOL_TEST_PROTOCOL, false},
      {"BY_HANDLE_PROTOCOL", EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false},
  };
  for (const auto &c : cases) {
    EFI_HANDLE controller = MakeController();
    NameDriver driver;
    driver.Names(controller, nullptr, u"Named");
    ASSERT_EQ(driver.Manage(controller, testing::kTestIoGuid, c.attributes), EFI_SUCCESS) << c.what;
    CHAR16 *name = nullptr;
    EXPECT_EQ(GetControllerNameFromDrivers(controller, nullptr, &name, nullptr), c.found ? TRUE : FALSE) << c.what;
  }
}

TEST_F(ControllerNameTest, DiskIoLayerIsPassedOver) {
  // The disk I/O protocol comes first on the handle, so without the rule its driver would answer.
  EFI_HANDLE disk = nullptr;
  // Static, because the handle is given this address and the test does not uninstall the interface
  // before it returns.
  static UINT64 diskIo = 0;
  ASSERT_EQ(gBS->InstallProtocolInterface(&disk, &kEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE, &diskIo), EFI_SUCCESS);
  NameDriver diskIoDriver;
  diskIoDriver.Names(disk, nullptr, u"Disk I/O layer");
  ASSERT_EQ(diskIoDriver.Manage(disk, kEfiDiskIoProtocolGuid), EFI_SUCCESS);
  CHAR16 *name = nullptr;
  EXPECT_EQ(GetControllerNameFromDrivers(disk, nullptr, &name, nullptr), FALSE);
  // An empty request list shows that the driver was skipped, not asked and left without an answer.
  EXPECT_TRUE(diskIoDriver.Asked().empty());

  static UINT64 testIo = 0;
  // The handle is no longer NULL, so this adds a second protocol to the same disk instead of
  // creating another handle. The disk I/O open is still in place, and the lookup has to get past
  // it to reach diskDriver.
  ASSERT_EQ(gBS->InstallProtocolInterface(&disk, &testing::kTestIoGuid, EFI_NATIVE_INTERFACE, &testIo), EFI_SUCCESS);
  NameDriver diskDriver;
  diskDriver.Names(disk, nullptr, u"SATA disk 0");
  ASSERT_EQ(diskDriver.Manage(disk), EFI_SUCCESS);
  EXPECT_EQ(GetControllerNameFromDrivers(disk, nullptr, &name, nullptr), TRUE);
  EXPECT_EQ(NameOf(name), u"SATA disk 0");
}

TEST_F(ControllerNameTest, ChildrenAreNamedByTheBusDriverThatHasThemOpen) {
  EFI_HANDLE bus = MakeController();
  EFI_HANDLE child = MakeController(), otherChild = MakeController(), stranger = MakeController();
  NameDriver busDriver, otherBusDriver;
  busDriver.Names(bus, nullptr, u"Bus");
  busDriver.Names(bus, child, u"Child of bus");
  // A decoy: busDriver could name otherChild but does not have it open, so the lookup has to take
  // the name from otherBusDriver, which does.
  busDriver.Names(bus, otherChild, u"Wrongly named");
  otherBusDriver.Names(bus, otherChild, u"Other child");
  ASSERT_EQ(busDriver.Manage(bus), EFI_SUCCESS);
  ASSERT_EQ(busDriver.AdoptChild(bus, child), EFI_SUCCESS);
  ASSERT_EQ(otherBusDriver.AdoptChild(bus, otherChild), EFI_SUCCESS);

  struct Case {
    const char *what;
    EFI_HANDLE child;
    BOOLEAN found, seen;
    const char16_t *name;
  };
  const Case cases[] = {
      {"the controller itself", nullptr, TRUE, FALSE, u"Bus"},
      {"a child, named by the driver that opened it", child, TRUE, TRUE, u"Child of bus"},
      {"only the driver with that child open is asked", otherChild, TRUE, TRUE, u"Other child"},
      {"a handle that is no child of the bus", stranger, FALSE, FALSE, u"<none>"},
  };
  for (const auto &c : cases) {
    CHAR16 *name = nullptr;
    // Set to the opposite of the expected value, so a call that leaves it untouched fails the
    // case.
    BOOLEAN seen = !c.seen;
    EXPECT_EQ(GetControllerNameFromDrivers(bus, c.child, &name, &seen), c.found) << c.what;
    EXPECT_EQ(seen, c.seen) << c.what;
    EXPECT_EQ(NameOf(name), c.name) << c.what;
  }
}

// The bus driver opens the child but is given no name for it. The child relation must be reported
// even though the lookup itself returns FALSE, because the device-path walk in GetDeviceName
// depends on telling these two results apart.
TEST_F(ControllerNameTest, ChildSeenEvenWhenNobodyNamesIt) {
  EFI_HANDLE bus = MakeController(), child = MakeController();
  NameDriver busDriver;
  ASSERT_EQ(busDriver.AdoptChild(bus, child), EFI_SUCCESS);
  CHAR16 *name = nullptr;
  BOOLEAN seen = FALSE;
  EXPECT_EQ(GetControllerNameFromDrivers(bus, child, &name, &seen), FALSE);
  EXPECT_EQ(seen, TRUE);
}

TEST_F(ControllerNameTest, ListsAreFreedOnEveryPath) {
  EFI_HANDLE bus = MakeController(), child = MakeController();
  NameDriver busDriver;
  busDriver.Names(bus, child, u"Child");
  ASSERT_EQ(busDriver.Manage(bus), EFI_SUCCESS);
  ASSERT_EQ(busDriver.AdoptChild(bus, child), EFI_SUCCESS);
  // Counted after the setup, so only what the two lookups allocate can change it. The first
  // succeeds through the child's name; the second fails because the driver manages the bus but has
  // a name only for the child. The names belong to the driver and are not freed here.
  const UINTN before = OutstandingPools();
  CHAR16 *name = nullptr;
  EXPECT_EQ(GetControllerNameFromDrivers(bus, child, &name, nullptr), TRUE);
  EXPECT_EQ(GetControllerNameFromDrivers(bus, nullptr, &name, nullptr), FALSE);
  EXPECT_EQ(OutstandingPools(), before);
}

TEST_F(ControllerNameTest, RefusesWhatItCannotAnswer) {
  EFI_HANDLE controller = MakeController();
  CHAR16 *name = nullptr;
  BOOLEAN seen = TRUE;
  EXPECT_EQ(GetControllerNameFromDrivers(nullptr, nullptr, &name, &seen), FALSE);
  // The out value is cleared even when the controller is refused; it was TRUE before the call.
  EXPECT_EQ(seen, FALSE);
  EXPECT_EQ(GetControllerNameFromDrivers(controller, nullptr, nullptr, nullptr), FALSE);
  // A non-NULL pointer that was never installed as a handle, to show that more than NULL is
  // refused.
  int notAHandle = 0;
  EXPECT_EQ(GetControllerNameFromDrivers(&notAHandle, nullptr, &name, nullptr), FALSE);
  EXPECT_EQ(GetDeviceName(nullptr, &name), FALSE);
  EXPECT_EQ(GetDeviceName(controller, nullptr), FALSE);
}

// A bus at PciRoot/Pci, a SATA controller below it and a disk below that, each a handle with its
// device path.
class DeviceNameTest : public testing::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    const PathBytes acpi = PathBytes().Acpi(), pci = PathBytes().Pci(), sata = PathBytes().Sata(), hd = PathBytes().HardDrive();
    // Each path is the previous one plus one node, so cutting the last node off a path gives
    // exactly the path of the handle above it. The upward walk relies on this: disk, then
    // sataPort, pciDevice and root.
    rootPath = PathBytes().Raw(acpi.Bytes()).End();
    pciPath = PathBytes().Raw(acpi.Bytes()).Raw(pci.Bytes()).End();
    sataPath = PathBytes().Raw(acpi.Bytes()).Raw(pci.Bytes()).Raw(sata.Bytes()).End();
    diskPath = PathBytes().Raw(acpi.Bytes()).Raw(pci.Bytes()).Raw(sata.Bytes()).Raw(hd.Bytes()).End();
    root = MakeController(&rootPath);
    pciDevice = MakeController(&pciPath);
    sataPort = MakeController(&sataPath);
    disk = MakeController(&diskPath);
  }

  std::u16string DeviceName(EFI_HANDLE handle) {
    CHAR16 *name = nullptr;
    return GetDeviceName(handle, &name) ? NameOf(name) : u"<none>";
  }

  // The handles are made from the addresses of these paths, so the paths are members and outlive
  // SetUp.
  PathBytes rootPath, pciPath, sataPath, diskPath;
  EFI_HANDLE root = nullptr, pciDevice = nullptr, sataPort = nullptr, disk = nullptr;
};

// Both drivers can name the port, so only the order of the lookups decides the result.
TEST_F(DeviceNameTest, OwnDriversComeFirst) {
  NameDriver own, bus;
  own.Names(sataPort, nullptr, u"Own name");
  bus.Names(pciDevice, sataPort, u"Bus name");
  ASSERT_EQ(own.Manage(sataPort), EFI_SUCCESS);
  ASSERT_EQ(bus.AdoptChild(pciDevice, sataPort), EFI_SUCCESS);
  EXPECT_EQ(DeviceName(sataPort), u"Own name");
}

// No driver manages the port itself, so the lookup drops the SATA node from its path and finds
// pciDevice, whose driver has the port open as a child.
TEST_F(DeviceNameTest, NamedByTheParentThatHasItAsAChild) {
  NameDriver bus;
  bus.Names(pciDevice, sataPort, u"SATA port 0");
  ASSERT_EQ(bus.AdoptChild(pciDevice, sataPort), EFI_SUCCESS);
  EXPECT_EQ(DeviceName(sataPort), u"SATA port 0");
}

TEST_F(DeviceNameTest, AnAncestorThatIsNotTheParentIsPassed) {
  // The SATA handle is on the way up but has no child relation to the disk; the PCI device has.
  NameDriver sataDriver, bus;
  // The name is registered but the driver opens nothing, so it must not even be asked. The walk
  // from the disk passes sataPort and goes on to pciDevice.
  sataDriver.Names(sataPort, disk, u"Not the parent");
  bus.Names(pciDevice, disk, u"Disk via PCI");
  ASSERT_EQ(bus.AdoptChild(pciDevice, disk), EFI_SUCCESS);
  EXPECT_EQ(DeviceName(disk), u"Disk via PCI");
  const std::vector<std::string> none;
  EXPECT_EQ(sataDriver.Asked(), none);
}

// The walk reaches sataPort first and finds the disk open there as a child, which ends the search
// although no name comes back. Going on to pciDevice would return the name registered there and
// fail the test.
TEST_F(DeviceNameTest, TheParentsAnswerIsFinalEvenWithoutAName) {
  NameDriver sataDriver, bus;
  ASSERT_EQ(sataDriver.AdoptChild(sataPort, disk), EFI_SUCCESS);  // child, but nameless
  bus.Names(pciDevice, disk, u"Would have named it");
  ASSERT_EQ(bus.AdoptChild(pciDevice, disk), EFI_SUCCESS);
  EXPECT_EQ(DeviceName(disk), u"<none>");
}

TEST_F(DeviceNameTest, WalkEndsAtTheTopOfThePath) {
  // No driver has opened anything here, so the walk from the disk finds no child relation at any
  // level and has to end once the path has no nodes left.
  EXPECT_EQ(DeviceName(disk), u"<none>");
  EXPECT_EQ(DeviceName(root), u"<none>");
  EXPECT_EQ(DeviceName(MakeController()), u"<none>") << "no device path to walk";
  // The count is taken after the handle above was made, so it covers only the pool use of the one
  // lookup that follows.
  const UINTN before = OutstandingPools();
  DeviceName(disk);
  EXPECT_EQ(OutstandingPools(), before) << "the shortened copy of the path is freed";
}

}  // namespace
}  // namespace support
