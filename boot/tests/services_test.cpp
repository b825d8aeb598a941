// The boot manager's services to other drivers: the connect policy (per path and per class) and
// the boot-manager policy that connects a path or a class of devices for an application.
#include <memory>

#include "boot/boot_manager.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "host/pci/host_binding.h"
#include "host/pci/pci_io_device.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/loaded_image.h"

namespace boot::testing {
namespace {

using host::DevicePathBuilder;

// Tests build their own hardware: AddFunction publishes PCI cards, ChildMaker adds drivers that
// grow a child below one of them, and Policy and Manager reach the two protocols held in State().
// The vectors keep everything alive until the test ends.
class ServicesTest : public BootTest {
 protected:
  // Starts without boot devices and consoles so that results hang on what a test adds itself;
  // DeviceClassesConnectTheirDevices, for one, counts on finding no network controller at first.
  void SetUp() override {
    host::BootBoardOptions options;
    options.bootDevices = false;
    options.consoles = false;
    Start(options);
  }
  // A PCI function of the class at bus:0.0 below root port 0:0d.bus, published at once.
  host::PciIoDevice &AddFunction(UINT8 bus, UINT32 classCode, UINT64 attributes = 0) {
    platform->Devices().pci.Add(bus, 0, 0, {.vendorId = 0x8086, .deviceId = 0x1521, .classCode = classCode});
    functions_.push_back(std::make_unique<host::PciIoDevice>(platform->Devices().pci, bus, 0, 0, FunctionPath(bus)));
    host::PciIoDevice &f = *functions_.back();
    // The attributes are set before Install publishes the function, so anything that looks at it
    // from then on already sees them.
    f.SetFixedAttributes(attributes);
    EXPECT_EQ(f.Install(platform->Protocols()), EFI_SUCCESS);
    return f;
  }
  // The bus number doubles as the root port's function number, so FunctionPath(2) is
  // PciRoot(0)/Pci(0x0D,2)/Pci(0,0). PCI functions run from 0 to 7, which bounds the bus numbers a
  // test can use. The path needs no device behind it.
  static std::vector<UINT8> FunctionPath(UINT8 bus) { return DevicePathBuilder().PciRoot(0).Pci(0x0D, bus).Pci(0, 0).Build(); }
  QelBdsConnectPolicy *Policy() { return &State().connectPolicy; }
  EFI_BOOT_MANAGER_POLICY_PROTOCOL *Manager() { return &State().bootManagerPolicy; }
  UINT32 PolicyOf(const std::vector<UINT8> &path) {
    // Starts from 0xFF so that a GetPolicy that reports success without writing its result does
    // not pass for a policy.
    UINT32 policy = 0xFF;
    EXPECT_EQ(Policy()->GetPolicy(Policy(), Path(path), &policy), EFI_SUCCESS);
    return policy;
  }
  // A driver that makes one child (path + node) of a controller when it is connected towards it.
  host::HostBinding &ChildMaker(EFI_HANDLE parent, std::vector<UINT8> childPath, bool makeChild = true) {
    // Both drivers' callbacks and children_ share this state, so the callbacks do not depend on
    // where the fixture keeps it, and a test can read the counters through children_.
    auto state = std::make_shared<Child>();
    state->path = std::move(childPath);
    children_.push_back(state);
    // The first callback accepts the parent only until the child exists, so a later connect does
    // not make a second one. With makeChild false, made stays false and the driver remains willing
    // each time it is asked.
    drivers_.push_back(std::make_unique<host::HostBinding>(
        platform->BootServices(),
        [parent, state](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return c == parent && !state->made ? EFI_SUCCESS : EFI_UNSUPPORTED; },
        [this, parent, state, makeChild](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
          if (c != parent) return EFI_UNSUPPORTED;
          // Counted before makeChild is looked at, so a start that makes nothing counts too.
          ++state->starts;
          if (!makeChild) return EFI_SUCCESS;
          // Set before the child is published, so the driver already declines the parent during
          // anything the installation sets off.
          state->made = true;
          // The null handle asks for a new one, which is written to state->handle and lets the
          // child's driver recognize it. The interface is the vector's own buffer, so path must
          // not be changed or freed while the handle carries it.
          return platform->Protocols().InstallProtocolInterface(&state->handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, state->path.data());
        }));
    EXPECT_EQ(drivers_.back()->Install(), EFI_SUCCESS);
    // Taken before the second push_back, after which back() is the child's driver. The reference
    // survives growth of the vector because the binding itself sits behind a unique_ptr.
    host::HostBinding &maker = *drivers_.back();
    // And the child's own driver, started once.
    drivers_.push_back(std::make_unique<host::HostBinding>(
        platform->BootServices(),
        [state](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return c != nullptr && c == state->handle && state->leafStarts == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; },
        [state](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
          // The counter is also the gate: once it is 1, the callback above answers EFI_UNSUPPORTED
          // and further connects find no driver for the child.
          ++state->leafStarts;
          return EFI_SUCCESS;
        }));
    EXPECT_EQ(drivers_.back()->Install(), EFI_SUCCESS);
    return maker;
  }
  // What one ChildMaker call leaves for the test to inspect. The handle stays null until the child
  // is made, and the child's driver checks for null so that it cannot match before then.
  struct Child {
    std::vector<UINT8> path;
    EFI_HANDLE handle = nullptr;
    bool made = false;
    int starts = 0;
    int leafStarts = 0;
  };
  // Held by pointer because AddFunction hands out references that must outlast later additions to
  // the vector.
  std::vector<std::unique_ptr<host::PciIoDevice>> functions_;
  // Each ChildMaker call adds two entries, the maker and then the child's own driver.
  std::vector<std::unique_ptr<host::HostBinding>> drivers_;
  // One entry per ChildMaker call, in call order, so children_[0] belongs to the first.
  std::vector<std::shared_ptr<Child>> children_;
};

// The first node gives its length as 2, less than the 4 bytes of a node header, so no walk can
// step over it properly. The end node behind it is well formed, which leaves that length as the
// only defect.
const std::vector<UINT8> kMalformed = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

TEST_F(ServicesTest, PathPoliciesAreSetChangedAndTakenBack) {
  const std::vector<UINT8> a = FunctionPath(1), b = FunctionPath(2), c = FunctionPath(3);
  for (const auto &p : {a, b, c}) EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(p), kConnectPolicyDeny), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(b), kConnectPolicyDeny);
  // The middle entry goes; the others keep theirs.
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(b), kConnectPolicyAllow), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(a), kConnectPolicyDeny);
  EXPECT_EQ(PolicyOf(b), kConnectPolicyAllow);
  EXPECT_EQ(PolicyOf(c), kConnectPolicyDeny);
  // Allowing a path that has no entry changes nothing; setting one twice keeps one entry.
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(b), kConnectPolicyAllow), EFI_SUCCESS);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(a), kConnectPolicyDeny), EFI_SUCCESS);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(a), kConnectPolicyAllow), EFI_SUCCESS);
  // By now a has been denied twice and allowed once. Had the second denial added another entry,
  // one would still be left and the answer would be deny.
  EXPECT_EQ(PolicyOf(a), kConnectPolicyAllow) << "one entry, gone";
  // A path is equal only with its whole length: a prefix of a denied path is not denied.
  const std::vector<UINT8> longer = DevicePathBuilder().Append(c).Mac({1, 2, 3, 4, 5, 6}).Build();
  // c itself is still denied here, so a comparison that stopped at the end of the shorter path
  // would wrongly match.
  EXPECT_EQ(PolicyOf(longer), kConnectPolicyAllow);
}

TEST_F(ServicesTest, BadArgumentsAreRefusedAndChangeNothing) {
  const std::vector<UINT8> a = FunctionPath(1);
  ASSERT_EQ(Policy()->SetPathPolicy(Policy(), Path(a), kConnectPolicyDeny), EFI_SUCCESS);
  // An arbitrary marker: the three refused queries below must leave it at 7.
  UINT32 policy = 7;
  EXPECT_EQ(Policy()->GetPolicy(Policy(), Path(a), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->GetPolicy(Policy(), nullptr, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->GetPolicy(Policy(), Path(kMalformed), &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(policy, 7u);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(a), 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), nullptr, kConnectPolicyDeny), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(kMalformed), kConnectPolicyDeny), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->SetClassPolicy(Policy(), &kEfiBootManagerPolicyNetworkGuid, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy()->SetClassPolicy(Policy(), nullptr, 1), EFI_INVALID_PARAMETER);
  // The policy value 1 is valid here, so the refusal is about the class, and it differs from the
  // EFI_INVALID_PARAMETER given for a null class.
  EXPECT_EQ(Policy()->SetClassPolicy(Policy(), &kEfiBootManagerPolicyConsoleGuid, 1), EFI_UNSUPPORTED) << "only two classes have a policy";
  EXPECT_EQ(PolicyOf(a), kConnectPolicyDeny);
  // Out of pool, a new entry is not made and the old ones stay.
  const std::vector<UINT8> b = FunctionPath(2);
  platform->Memory().InjectAllocationFailure(0, 2);
  EXPECT_EQ(Policy()->SetPathPolicy(Policy(), Path(b), kConnectPolicyDeny), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PolicyOf(b), kConnectPolicyAllow);
  EXPECT_EQ(PolicyOf(a), kConnectPolicyDeny);
}

TEST_F(ServicesTest, TheNetworkClassPolicyCoversTheCardButNotItsChildren) {
  // In a PCI class code the top byte is the base class: 0x02 is a network controller, and 0x01 on
  // the next line is mass storage, which the network policy must leave alone.
  host::PciIoDevice &nic = AddFunction(1, 0x020000);
  host::PciIoDevice &disk = AddFunction(2, 0x010802);
  const std::vector<UINT8> mac = DevicePathBuilder().Append(nic.Path()).Mac({0xA0, 0x36, 0x9F, 0, 0, 1}).Build();
  EXPECT_EQ(PolicyOf(nic.Path()), kConnectPolicyAllow) << "class policies start at 0";
  ASSERT_EQ(Policy()->SetClassPolicy(Policy(), &kEfiBootManagerPolicyNetworkGuid, kConnectPolicyDeny), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(nic.Path()), kConnectPolicyDeny);
  EXPECT_EQ(PolicyOf(mac), kConnectPolicyAllow);
  EXPECT_EQ(PolicyOf(disk.Path()), kConnectPolicyAllow);
  EXPECT_EQ(PolicyOf(DevicePathBuilder().PciRoot(7).Build()), kConnectPolicyAllow) << "no PCI device on the path";
  // A path entry answers before any class.
  ASSERT_EQ(Policy()->SetPathPolicy(Policy(), Path(mac), kConnectPolicyDeny), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(mac), kConnectPolicyDeny);
}

TEST_F(ServicesTest, TheAddOnRomClassPolicyCoversTheRomsOfCardsOnly) {
  host::PciIoDevice &card = AddFunction(1, 0x010400);
  // Same class code as the card above, so the embedded-ROM attribute alone has to tell the two
  // apart.
  host::PciIoDevice &onboard = AddFunction(2, 0x010400, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  ASSERT_EQ(Policy()->SetClassPolicy(Policy(), &kQelAddOnOpromClassGuid, kConnectPolicyDeny), EFI_SUCCESS);
  auto offset = [](const std::vector<UINT8> &path) {
    // The body of a relative offset range is 4 reserved bytes, an 8-byte start and an 8-byte end.
    // Byte 12 is the lowest byte of the end, so the range runs from 0 to 0xFF.
    std::vector<UINT8> body(20, 0);
    body[12] = 0xFF;
    return DevicePathBuilder().Append(path).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, body).Build();
  };
  struct Case {
    const char *name;
    std::vector<UINT8> path;
    UINT32 policy;
  };
  // The memory range is left all zero: the node's type and its place right after the card decide
  // the answer, not the addresses.
  const std::vector<UINT8> memmap = DevicePathBuilder().Append(card.Path()).Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, std::vector<UINT8>(20, 0)).Build();
  const Case cases[] = {
      {"a card's ROM image", offset(card.Path()), kConnectPolicyDeny},
      {"a card's ROM by memory range", memmap, kConnectPolicyDeny},
      {"an onboard ROM of the platform's flash", offset(onboard.Path()), kConnectPolicyAllow},
      {"the card itself", card.Path(), kConnectPolicyAllow},
      {"two nodes after the card", DevicePathBuilder().Append(offset(card.Path())).Mac({1, 2, 3, 4, 5, 6}).Build(), kConnectPolicyAllow},
  };
  // Only a ROM node directly after a card's function is denied; the bare card and a path that goes
  // on past the ROM node are both allowed.
  for (const Case &c : cases) EXPECT_EQ(PolicyOf(c.path), c.policy) << c.name;
}

TEST_F(ServicesTest, PolicyQueriesAnswerAtEveryTaskPriority) {
  const std::vector<UINT8> a = FunctionPath(1);
  ASSERT_EQ(Policy()->SetPathPolicy(Policy(), Path(a), kConnectPolicyDeny), EFI_SUCCESS);
  // From a notification (TPL_NOTIFY) the list is walked as at any other level; above it, without
  // raising the TPL at all.
  for (EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    const EFI_TPL old = gBS->RaiseTPL(tpl);
    UINT32 policy = 0;
    // UEFI does not permit RaiseTPL to a level below the current one, so at TPL_HIGH_LEVEL the
    // query has to manage without it. The results are checked only after RestoreTPL, so that no
    // test reporting runs at a raised level.
    const EFI_STATUS status = Policy()->GetPolicy(Policy(), Path(a), &policy);
    gBS->RestoreTPL(old);
    EXPECT_EQ(status, EFI_SUCCESS) << tpl;
    EXPECT_EQ(policy, kConnectPolicyDeny) << tpl;
  }
}

TEST_F(ServicesTest, ConnectDevicePathFollowsThePathAndConnectsTheEnd) {
  host::PciIoDevice &nic = AddFunction(1, 0x020000);
  const std::vector<UINT8> mac = DevicePathBuilder().Append(nic.Path()).Mac({2, 0, 0, 0, 0, 1}).Build();
  ChildMaker(nic.Handle(), mac);
  // The child does not exist yet. Connecting the card runs the maker, which publishes the MAC
  // path; the walk then finds that handle as the end of the path, and connecting it starts the
  // child's driver.
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(mac)), TRUE), EFI_SUCCESS);
  EXPECT_TRUE(children_[0]->made);
  EXPECT_EQ(children_[0]->leafStarts, 1) << "the end of the path connected";
  // Called again it finds the child at once; the final connect's answer is the answer (no driver
  // is left to start).
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(mac)), FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(children_[0]->starts, 1);
}

TEST_F(ServicesTest, ConnectDevicePathStopsWhereThePathLeadsNowhere) {
  host::PciIoDevice &nic = AddFunction(1, 0x020000);
  const std::vector<UINT8> mac = DevicePathBuilder().Append(nic.Path()).Mac({2, 0, 0, 0, 0, 2}).Build();
  // Kept for comparison because the protocol takes a non-const path and the const_cast below would
  // let it write into mac.
  std::vector<UINT8> before = mac;
  // A driver that starts but makes nothing: the path does not move on.
  ChildMaker(nic.Handle(), mac, false);
  // The maker reports success and would do so again, so a walk that took a successful connect for
  // progress would keep returning to the card. It has to notice that no new handle appeared.
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(mac)), TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(mac, before) << "the caller's path is not written to";
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(DevicePathBuilder().PciRoot(9).Build())), TRUE),
            EFI_NOT_FOUND);
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path(kMalformed)), TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Manager()->ConnectDevicePath(Manager(), nullptr, TRUE), EFI_SUCCESS) << "no path: everything";
}

TEST_F(ServicesTest, OnlyAnApplicationsTaskPriorityMayConnect) {
  // TPL_CALLBACK is the first standard level above an application's. Both calls below have
  // arguments that succeed at application level in other tests, so the refusal can only come from
  // the priority.
  const EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  const EFI_STATUS path = Manager()->ConnectDevicePath(Manager(), nullptr, TRUE);
  const EFI_STATUS cls = Manager()->ConnectDeviceClass(Manager(), &kEfiBootManagerPolicyConnectAllGuid);
  gBS->RestoreTPL(old);
  EXPECT_EQ(path, EFI_UNSUPPORTED);
  EXPECT_EQ(cls, EFI_UNSUPPORTED);
}

TEST_F(ServicesTest, DeviceClassesConnectTheirDevices) {
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), &kEfiBootManagerPolicyNetworkGuid), EFI_NOT_FOUND) << "no network controller yet";
  host::PciIoDevice &nic = AddFunction(1, 0x020000);
  ChildMaker(nic.Handle(), DevicePathBuilder().Append(nic.Path()).Mac({2, 0, 0, 0, 0, 3}).Build());
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), &kEfiBootManagerPolicyNetworkGuid), EFI_SUCCESS);
  // The child shows that the class connect really reached the card and started a driver on it.
  EXPECT_TRUE(children_[0]->made);
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), &kEfiBootManagerPolicyConsoleGuid), EFI_SUCCESS);
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), &kEfiBootManagerPolicyConnectAllGuid), EFI_SUCCESS);
  // The add-on ROM class can carry a connect policy but is no class of devices to connect, so it
  // counts as not found, while a null class is an invalid argument.
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), &kQelAddOnOpromClassGuid), EFI_NOT_FOUND);
  EXPECT_EQ(Manager()->ConnectDeviceClass(Manager(), nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace boot::testing
