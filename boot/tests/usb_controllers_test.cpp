// Steps 6, 11 and 66 on the boot board: the xHCI controllers behind the chip's root ports handed
// to the USB stack (their registers, their ownership hand-off, their memory and its layout, the
// SMI), the filters that keep add-in cards and surplus controllers out, the EHCI path, and the
// device registers that do not hold together.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "boot/usb_controllers.h"
#include "host/disk/device_paths.h"
#include "host/pcd/pcd_store.h"
#include "host/testing/pci_dump.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/driver_binding.h"

namespace boot::testing {
namespace {

using host::UsbController;
using host::UsbControllerRegisters;
using host::XhciModelConfig;

constexpr UINT64 kPage = 0x1000;

// Each test builds the board with Start, adds whatever devices and settings the case needs, and
// only then runs the step, because the step looks at the handles and registers as they are at that
// moment. Results are read back from what the step leaves behind: the lists in the boot manager's
// state, the stack's tables, and the hand-offs its SMM side recorded.
class UsbPrepTest : public BootTest {
 protected:
  // The stack's configuration has to be passed in here, before the board is built. Tests that loop
  // over cases call this again for each case, and each of those calls must be matched by a
  // TearDown first.
  void Start(host::UsbStackConfig stack = {}) {
    host::BootBoardOptions options;
    options.usbStackConfig = stack;
    BootTest::Start(options);
  }
  // The added devices and the PCD store were installed into the platform's protocols and buses, so
  // they are destroyed before the base fixture takes the platform down. Looping tests call this
  // after each case and the framework calls it once more at the end, so a run over members that
  // are already empty must do no harm.
  void TearDown() override {
    extra.clear();
    ehci.clear();
    bridges.clear();
    pcd.reset();
    BootTest::TearDown();
  }
  // One more root port on bus 0 with its PCI I/O, as the bus driver publishes it.
  void AddRootPort(UINT8 device, UINT8 function, UINT8 secondary) {
    // Two things are needed for one port: the bridge in PCI configuration space, and a handle with
    // PCI I/O and a device path. BehindForeignBridge finds the bridge by its path and reads its
    // class and location through that PCI I/O; without the handle it would count the bridge as
    // foreign.
    host::AddPciBridge(platform->Devices().pci, 0, device, function, secondary);
    auto bridge = std::make_unique<host::PciIoDevice>(platform->Devices().pci, 0, device, function,
                                                      host::DevicePathBuilder().PciRoot(0).Pci(device, function).Build());
    ASSERT_EQ(bridge->Install(platform->Protocols()), EFI_SUCCESS);
    bridges.push_back(std::move(bridge));
  }
  // An xHCI controller at bus:device.function below root port 00:rootDevice.rootFunction.
  UsbController &AddXhci(UINT8 bus, UINT8 device, UINT8 function, UINT8 rootDevice, UINT8 rootFunction, UsbControllerRegisters registers = {}) {
    // The path holds two PCI nodes, the root port and then the controller. The bridge filter
    // decides by the first of them, so rootDevice and rootFunction, not the bus number, settle
    // whether the controller is accepted.
    host::PciPlace place{bus, device, function, 0x1022, 0x15E0, kXhciClass,
                         host::DevicePathBuilder().PciRoot(0).Pci(rootDevice, rootFunction).Pci(device, function).Build()};
    // A caller that leaves the BAR at its default gets a window of its own, 1 MiB apart: the first
    // controller sits at 0xC1000000, the second at 0xC1100000. The size is taken before the push,
    // so the count is that of the controllers already there.
    if (registers.bar == UsbControllerRegisters{}.bar) registers.bar = 0xC1000000 + 0x100000 * extra.size();
    extra.push_back(std::make_unique<UsbController>(place, registers));
    // This is an EXPECT because the function returns a reference, and gtest's ASSERT macros only
    // work in functions that return void.
    EXPECT_EQ(extra.back()->Install(platform->Protocols(), platform->Devices().pci, platform->BootServices(), &platform->Io(), &platform->Memory()),
              EFI_SUCCESS);
    // The vector owns pointers, so this reference stays good when later calls make the vector
    // grow. It ends with TearDown.
    return *extra.back();
  }
  void AddEhci(UINT8 device, UINT8 function) {
    host::PciPlace place{4, device, function, 0x1022, 0x7808, kEhciClass,
                         host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(device, function).Build()};
    // Controllers get BARs 4 KiB apart, 0xC3000000 and then 0xC3001000. They sit below 00:08.1, so
    // the bridge filter lets them through and only the stack's EHCI flags decide whether they are
    // listed.
    ehci.push_back(std::make_unique<host::EhciFunction>(place, 0xC3000000 + 0x1000 * UINT32(ehci.size())));
    ASSERT_EQ(ehci.back()->Install(platform->Protocols(), platform->Devices().pci, platform->Io(), platform->Memory()), EFI_SUCCESS);
  }
  void SetPcd(UINTN token, host::PcdType type, UINT64 value) {
    // The store is installed only when a test first sets a value, so the other tests run the step
    // without it. Call this after Start, since it needs the platform's boot services, and before
    // the step, which reads the token while it runs.
    if (!pcd) {
      pcd = std::make_unique<host::PcdStore>();
      ASSERT_EQ(pcd->Install(platform->BootServices()), EFI_SUCCESS);
    }
    pcd->Define(&kQelUsbTokenSpaceGuid, token, type, value);
  }
  QelUsbGlobalData &Global() { return *board->UsbStack()->GlobalData(); }
  QelUsbControllerTables &Tables() { return *board->UsbStack()->Tables(); }
  // XhciArea begins with an array of pointers, each naming a record further on in the same area.
  // The index must be below XhciCount: slots past the count are still null from the zeroed
  // allocation. A copy is returned, so the caller can keep it while reading others.
  QelUsbXhciRecord Record(UINTN index) {
    QelUsbXhciRecord r;
    std::memcpy(&r, static_cast<QelUsbXhciRecord *const *>(Tables().XhciArea)[index], sizeof r);
    return r;
  }
  // Every call checks that exactly one hand-off took place, so it belongs only in cases where the
  // SMI is expected. EXPECT does not stop the test, and the static empty value gives the caller
  // something valid to refer to after a failure.
  const host::UsbStackStandIn::HandOff &HandOff() {
    const auto &all = board->UsbStack()->HandOffs();
    EXPECT_EQ(all.size(), 1u) << "one hand-off";
    static host::UsbStackStandIn::HandOff none;
    return all.empty() ? none : all.back();
  }
  // These are the controllers that passed the class and bridge filters, before any setup was
  // tried. A controller that fails later is still in this list but not in the stack's tables.
  std::vector<EFI_HANDLE> Listed() {
    const UsbControllerLists &l = State().usbControllers;
    return {l.xhci, l.xhci + l.xhciCount};
  }

  std::vector<std::unique_ptr<UsbController>> extra;
  std::vector<std::unique_ptr<host::EhciFunction>> ehci;
  std::vector<std::unique_ptr<host::PciIoDevice>> bridges;
  std::unique_ptr<host::PcdStore> pcd;
};

// The count is split in HCSPARAMS2: bits 21 to 25 are its upper five bits and bits 27 to 31 its
// lower five. For 0x08200000 both fields are 1, which gives 1 * 32 + 1 = 33.
UINT64 ScratchpadCount(UINT32 hcsParams2) { return ((hcsParams2 >> 21) & 0x1F) << 5 | ((hcsParams2 >> 27) & 0x1F); }

TEST_F(UsbPrepTest, TheBoardsControllerIsHandedOverWithItsRegistersAndMemory) {
  Start();
  // The notify function must be a plain function pointer, so the lambda cannot capture and counts
  // in a static. The static outlives one run of the test, hence the reset on the next line.
  static int prepared;
  prepared = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) { ++prepared; }, nullptr, &kQelUsbControllersPreparedGroupGuid, &event),
            EFI_SUCCESS);
  host::XhciModel &model = board->Usb()->Registers();
  const UINT64 legacy = model.CapabilityOffsets()[0];
  // The starting state is checked first, because the later check that the ownership bits are clear
  // would prove nothing if they had been clear all along.
  ASSERT_NE(model.Peek32(legacy) & host::xhci::kBiosOwned, 0u) << "firmware owns it before the step";

  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  EXPECT_EQ(prepared, 1) << "the group was signalled";
  ASSERT_EQ(Tables().XhciCount, 1u);
  EXPECT_EQ(Tables().EhciCount, 0u);
  const QelUsbXhciRecord r = Record(0);
  EXPECT_EQ(r.Controller, board->Usb()->Pci().Handle());
  EXPECT_EQ(UINT32(r.VendorId) << 16 | r.DeviceId, 0x102215E0u);
  EXPECT_EQ(r.CapLength, 0x80);
  EXPECT_EQ(UINT16(r.HciVersion), 0x0110);
  EXPECT_EQ(UINT32(r.HcsParams1), model.Config().hcsParams1);
  // The upper half of HCCPARAMS1 counts dwords, not bytes, so a list at byte 0x8000 reads as
  // 0x2000.
  EXPECT_EQ(UINT32(r.HccParams1) >> 16, 0x8000u / 4);
  EXPECT_EQ(UINT32(r.DbOff), 0x3000u);
  EXPECT_EQ(UINT32(r.RtsOff), 0x2000u);
  EXPECT_EQ(UINT64(r.OperationalBase), 0xC0200080u) << "BAR + CAPLENGTH";
  EXPECT_EQ(UINT32(r.PageSize), 1u);
  EXPECT_EQ(r.ContextSize, 32);
  EXPECT_EQ(r.SerialBusRelease, 0x30);
  EXPECT_EQ(UINT32(r.LegacySupportOffset), legacy);
  EXPECT_EQ(UINT32(r.DebugCapabilityOffset), model.CapabilityOffsets()[4]);
  // The first dword of a protocol capability has the major revision in its top byte and the minor
  // one below it. In the third dword the low byte is the first port and the next byte the number
  // of ports.
  EXPECT_EQ(UINT32(r.Usb2Protocol[0]) >> 24, 2u);
  EXPECT_EQ(UINT32(r.Usb2Protocol[2]), 0x0401u) << "ports 1-4";
  EXPECT_EQ(UINT32(r.Usb30Protocol[0]) >> 16, 0x0300u);
  // The USB 2 and USB 3.0 capabilities have fields of their own in the record. Only the 3.1
  // capability goes into the separate table, so it alone is counted here.
  EXPECT_EQ(UINT32(r.ProtocolEntryCount), 1u);
  EXPECT_EQ(UINT64(r.SavedAttributes), 0u) << "decoding was off before";
  // 32 slots of 32-byte contexts, no scratchpads: 32 * (1024 + 0x8000 + 1024) + 25600 bytes.
  EXPECT_EQ(UINT64(r.Pages), (32ull * (1024 + 0x8000 + 32 * 32) + 25600 + kPage - 1) / kPage);
  EXPECT_EQ(UINT64(r.MemoryDevice), UINT64(r.MemoryHost)) << "not mapped: the device sees host addresses";
  EXPECT_EQ(UINT64(r.RingRegion), r.MemoryHost + 0x940);
  // The regions follow each other: 0x6400 fixed bytes, 32 slots of 0x400, then 32 slots of 0x8000.
  // The device contexts therefore begin 0x10E400 bytes into the memory.
  EXPECT_EQ(UINT64(r.DeviceContextRegion), r.MemoryHost + 0x6400 + 32 * 0x400 + 32 * 0x8000);
  // The hand-off: BIOS and OS ownership and both SMI enables cleared.
  EXPECT_EQ(model.Peek32(legacy) & (host::xhci::kBiosOwned | host::xhci::kOsOwned), 0u);
  EXPECT_EQ(model.Peek32(legacy + 4) & (host::xhci::kUsbSmiEnable | host::xhci::kSmiOnOsOwnershipEnable), 0u);
  // The controller's memory is published on its handle.
  auto *memory = static_cast<QelUsbControllerMemory *>(support::HandleInterface(r.Controller, kQelUsbControllerMemoryGuid));
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->MemoryBase, UINT64(r.MemoryHost));
  EXPECT_EQ(memory->Pages, UINT64(r.Pages));
  // The SMI: request 0x36/2 and the stack's software SMI with data 1; the SMM side found it sound.
  EXPECT_EQ(platform->Smm().Triggers(), (std::vector<std::pair<UINT8, UINT8>>{{0x31, 1}}));
  EXPECT_EQ(HandOff().function, 0x36);
  EXPECT_EQ(HandOff().subFunction, 2);
  EXPECT_TRUE(HandOff().problems.empty()) << HandOff().problems.front();
  EXPECT_EQ(HandOff().xhci.size(), 1u);
  ASSERT_EQ(HandOff().protocols.size(), 1u);
  EXPECT_EQ(HandOff().protocols[0].size(), 3u) << "the USB 3.1 capability's three dwords";
  EXPECT_EQ(HandOff().protocols[0][0] >> 16, 0x0310u);
}

TEST_F(UsbPrepTest, LspciSeesMemoryDecodingAndBusMasteringOnAfterTheStep) {
  Start();
  // The state before the step is captured too, so that the later match shows a change made by the
  // step and not something the board started with.
  const auto before = host::testing::Lspci(platform->Devices().pci, {{4, 0, 3}}, "-vv");
  ASSERT_EQ(before.exitCode, 0) << "lspci (pciutils) is needed for this check\n" << before.output;
  EXPECT_NE(before.output.find("Mem- BusMaster-"), std::string::npos) << before.output;
  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  const auto after = host::testing::Lspci(platform->Devices().pci, {{4, 0, 3}}, "-vv");
  EXPECT_NE(after.output.find("USB controller"), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("Mem+ BusMaster+"), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("Memory at c0200000 (64-bit"), std::string::npos) << after.output;
}

TEST_F(UsbPrepTest, ControllersBehindOtherBridgesAreLeftToTheirDrivers) {
  struct Case {
    const char *what;
    UINT32 flags2;
    // The flags are in the order of the handles array below, so a new controller has to be added
    // to both.
    std::vector<bool> listed;  // the board's own (00:08.1), behind 00:08.3, behind 00:01.1, on the root bus
  } cases[] = {
      {"the chip's root ports only", 0, {true, true, false, true}},
      {"flag bit 10: behind any bridge", kQelUsbFlag2AnyBridge, {true, true, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start({.flags2 = c.flags2});
    // The second accepted root port, 00:08.3, gets a handle of its own here so that the filter can
    // look it up.
    AddRootPort(8, 3, 6);
    const EFI_HANDLE chip = AddXhci(6, 0, 0, 8, 3).Pci().Handle();
    const EFI_HANDLE addIn = AddXhci(1, 0, 3, 1, 1).Pci().Handle();
    // This path has a single PCI node, so there is no bridge to judge and the controller is
    // accepted whatever the flag says.
    host::PciPlace onRoot{0, 0x10, 0, 0x1022, 0x15E0, kXhciClass, host::DevicePathBuilder().PciRoot(0).Pci(0x10, 0).Build()};
    extra.push_back(std::make_unique<UsbController>(onRoot, UsbControllerRegisters{.bar = 0xC1800000}));
    ASSERT_EQ(extra.back()->Install(platform->Protocols(), platform->Devices().pci, platform->BootServices(), &platform->Io(), &platform->Memory()),
              EFI_SUCCESS);
    const EFI_HANDLE root = extra.back()->Pci().Handle();
    ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
    const std::vector<EFI_HANDLE> listed = Listed();
    const EFI_HANDLE handles[] = {board->Usb()->Pci().Handle(), chip, addIn, root};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::find(listed.begin(), listed.end(), handles[i]) != listed.end(), c.listed[i]) << i;
    // The controllers here all have working registers and memory, so none drops out after listing
    // and both counts must agree.
    EXPECT_EQ(Tables().XhciCount, listed.size());
    TearDown();
  }
}

// 51 controllers: the 51st is ignored. With the pool and PCD 107, the area is the 16 KiB the pooled
// form has, or what 50 controllers need (40400 bytes) when that is more.
TEST_F(UsbPrepTest, FiftyControllersAtMostAndAnAreaThatHoldsThem) {
  Start({.flags = kQelUsbFlagXhciPool});
  XhciModelConfig small;
  small.barSize = 0x10000;
  // The low byte of HCSPARAMS1 is the slot count, here 0. Only the fixed 25600 bytes remain, which
  // is 6.25 pages and so rounds up to 7.
  small.hcsParams1 = 0x08000400;  // no slots: 7 pages each
  small.capabilities = {host::xhci::LegacySupport()};
  // The 50 added controllers and the board's own make 51. The handles are taken in order and the
  // board's controller was there first, so the last one added, at device 7 function 1, is the one
  // beyond the limit.
  for (UINT8 i = 0; i < 50; ++i) AddXhci(4, UINT8(1 + i / 8), UINT8(i % 8), 8, 1, {.xhci = small});
  // The pool is far larger than needed, so that only the limit of 50 can keep a controller out.
  // The board's controller takes 279 pages and 49 small ones take 7 each, 622 in all, against
  // 14229 here.
  SetPcd(kPcdUsbXhciPoolPages, host::PcdType::U32, 51 * 279);
  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  EXPECT_EQ(State().usbControllers.xhciCount, 50u);
  EXPECT_EQ(Tables().XhciCount, 50u);
  EXPECT_TRUE(HandOff().problems.empty()) << HandOff().problems.front();
  // The step clears the BIOS-owned bit in each controller it sets up, so a bit that is still set
  // shows the setup never ran on this one.
  EXPECT_EQ(extra.back()->Registers().Peek32(extra.back()->Registers().CapabilityOffsets()[0]) & host::xhci::kBiosOwned, host::xhci::kBiosOwned)
      << "the 51st controller was not touched";
  // Consecutive parts of one pool.
  for (UINT32 i = 1; i < 50; ++i) EXPECT_EQ(UINT64(Record(i).MemoryHost), Record(i - 1).MemoryHost + Record(i - 1).Pages * kPage) << i;
}

TEST_F(UsbPrepTest, WithPcd107OfSixteenPagesTheSecondTenPageControllerGetsNone) {
  Start({.flags = kQelUsbFlagXhciPool});
  XhciModelConfig tenPages;
  tenPages.hcsParams1 = 0x08000400;  // no slots: 7 pages of structures
  // The lower count field, bits 27 to 31, reads 2 here. With a page size of 4 KiB the total is 7 +
  // 2 + 1 = 10 pages.
  tenPages.hcsParams2 = 0x10000000;  // two scratchpads: 2 pages and the array's page
  const EFI_HANDLE first = AddXhci(4, 1, 0, 8, 1, {.xhci = tenPages}).Pci().Handle();
  const EFI_HANDLE second = AddXhci(4, 1, 1, 8, 1, {.xhci = tenPages}).Pci().Handle();
  // The board's own controller needs 279 pages and is passed over. The first added one takes 10 of
  // the 16, which leaves 6, too few for the second.
  SetPcd(kPcdUsbXhciPoolPages, host::PcdType::U32, 16);
  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handed;
  // Controllers that got no memory leave no gap in the tables, so a record's index says nothing
  // about which controller it is. The handle has to be searched for.
  for (UINT32 i = 0; i < Tables().XhciCount; ++i) handed.push_back(Record(i).Controller);
  EXPECT_NE(std::find(handed.begin(), handed.end(), first), handed.end());
  EXPECT_EQ(std::find(handed.begin(), handed.end(), second), handed.end()) << "no memory: left out of the tables";
  EXPECT_EQ(support::HandleInterface(second, kQelUsbControllerMemoryGuid), nullptr);
  for (UINT32 i = 0; i < Tables().XhciCount; ++i) {
    if (Record(i).Controller == first) {
      EXPECT_EQ(UINT64(Record(i).Pages), 10u);
    }
  }
  EXPECT_TRUE(HandOff().problems.empty()) << HandOff().problems.front();
}

TEST_F(UsbPrepTest, ScratchpadsAreLaidOutAsTheControllerAsks) {
  struct Case {
    const char *what;
    UINT32 hcsParams2, pageSize, flags;
    UINT64 mapOffset;
  } cases[] = {
      {"one scratchpad", 0x08000000, 1, 0, 0},
      {"the high bits: 33 scratchpads of 8 KiB", 0x08200000, 2, 0, 0},
      {"mapped for DMA at another address", 0x18000000, 1, kQelUsbFlagMapForDma, 0x100000000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start({.flags = c.flags});
    XhciModelConfig x;
    x.hcsParams2 = c.hcsParams2;
    x.pageSize = c.pageSize;
    const EFI_HANDLE handle = AddXhci(4, 1, 0, 8, 1, {.xhci = x}).Pci().Handle();
    // The offset has to be set before the step maps the memory. It matters only where the stack
    // asks for mapping; in the other cases it is 0.
    extra.back()->Pci().SetMapOffset(c.mapOffset);
    ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
    QelUsbXhciRecord r{};
    for (UINT32 i = 0; i < Tables().XhciCount; ++i)
      if (Record(i).Controller == handle) r = Record(i);
    ASSERT_EQ(r.Controller, handle);
    const UINT64 n = ScratchpadCount(c.hcsParams2);
    const UINT64 bytes = 32 * (1024 + 0x8000 + 32 * 32) + 25600;
    // The array begins on the first page boundary after the controller's structures. Those take
    // 1139712 bytes, or 279 pages once rounded up, so the array lies at MemoryHost + 0x117000.
    const UINT64 array = r.MemoryHost + ((bytes + kPage - 1) & ~(kPage - 1));
    EXPECT_EQ(UINT64(r.ScratchpadArray), array);
    EXPECT_EQ(UINT64(r.MemoryDevice) - UINT64(r.MemoryHost), c.mapOffset);
    // For 33 scratchpads of 8 KiB this is 66 pages of buffers, 1 page for the 264-byte array and
    // 279 pages of structures, 346 in all.
    EXPECT_EQ(UINT64(r.Pages), n * c.pageSize + (8 * n + kPage - 1) / kPage + (bytes + kPage - 1) / kPage);
    UINT64 first = 0;
    std::memcpy(&first, reinterpret_cast<void *>(UINT64(r.MemoryHost)), 8);
    EXPECT_EQ(first, array + c.mapOffset) << "the first device-context entry names the array, as the device sees it";
    // The buffers start on a page of their own after the array. The test reads the array through
    // host addresses but expects device addresses in its entries, hence the map offset added to
    // each.
    const UINT64 buffers = (array + 8 * n + kPage - 1) & ~(kPage - 1);
    for (UINT64 i = 0; i < n; ++i) {
      UINT64 entry = 0;
      std::memcpy(&entry, reinterpret_cast<void *>(array + 8 * i), 8);
      EXPECT_EQ(entry, buffers + i * c.pageSize * kPage + c.mapOffset) << i;
    }
    EXPECT_TRUE(HandOff().problems.empty()) << HandOff().problems.front();
    TearDown();
  }
}

TEST_F(UsbPrepTest, RegistersThatDoNotHoldTogetherKeepTheWalkInTheBarOrTheControllerOut) {
  struct Case {
    const char *what;
    std::function<void(XhciModelConfig &)> arrange;
    bool handed;
    UINT32 legacyOffset;
  } cases[] = {
      {"a chain that starts past the BAR", [](XhciModelConfig &x) { x.extendedCapabilities = 0x3FFFC; }, true, 0},
      {"a next pointer past the BAR",
       [](XhciModelConfig &x) {
         // The next pointer counts dwords from the current capability: 0xFF00 + 0xFF * 4 =
         // 0x102FC, just outside the BAR. The capability at 0xFF00 has been handled by then, so
         // its offset is kept.
         x.extendedCapabilities = 0xFF00;
         x.capabilities = {host::xhci::LegacySupport()};
         x.capabilities[0].next = 0xFF;
       },
       true, 0xFF00},
      // The BAR repeats every 8 bytes past the chain's start: a legacy capability whose next
      // pointer is the next copy of itself, for ever. The walk stops after its bounded steps.
      {"a chain that never ends",
       [](XhciModelConfig &x) {
         x.capabilities = {host::xhci::LegacySupport()};
         // Two dwords are 8 bytes, the same as the alias period, so each step finds a legacy
         // capability again. Each one overwrites the recorded offset, which is why the expected
         // value is that of the last permitted step.
         x.capabilities[0].next = 2;
         x.aliasFrom = 0x8000;
         x.aliasPeriod = 8;
       },
       true, 0x8000 + 8 * (kMaxXhciCapabilities - 1)},
      {"CAPLENGTH inside the capability registers", [](XhciModelConfig &x) { x.capLength = 0x10; }, false, 0},
      {"PAGESIZE of no page", [](XhciModelConfig &x) { x.pageSize = 0; }, false, 0},
      {"PAGESIZE of two sizes", [](XhciModelConfig &x) { x.pageSize = 3; }, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    XhciModelConfig x;
    x.barSize = 0x10000;  // a 64 KiB BAR, so the chain can leave it
    c.arrange(x);
    UsbController &controller = AddXhci(4, 1, 0, 8, 1, {.xhci = x});
    ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
    bool handed = false;
    for (UINT32 i = 0; i < Tables().XhciCount; ++i) {
      const QelUsbXhciRecord r = Record(i);
      if (r.Controller != controller.Pci().Handle()) continue;
      handed = true;
      EXPECT_EQ(UINT32(r.LegacySupportOffset), c.legacyOffset);
    }
    EXPECT_EQ(handed, c.handed);
    // A legacy capability costs four accesses: a read and a write for each of its two dwords. The
    // 64 on top leaves room for the registers read outside the walk.
    EXPECT_LE(controller.Registers().Accesses(), 4 * kMaxXhciCapabilities + 64) << "bounded steps";
    EXPECT_EQ(Tables().XhciCount, handed ? 2u : 1u) << "the board's own controller either way";
    TearDown();
  }
}

TEST_F(UsbPrepTest, AControllerWithoutRegistersOrWithAShortMappingIsLeftOut) {
  Start({.flags = kQelUsbFlagMapForDma});
  // No register model behind the BAR: every register read fails.
  host::PciPlace place{4, 2, 0, 0x1022, 0x15E0, kXhciClass, host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(2, 0).Build()};
  extra.push_back(std::make_unique<UsbController>(place, UsbControllerRegisters{.bar = 0xC1900000}));
  // Without the platform's I/O and memory arguments no registers answer behind the BAR.
  // Configuration space still works, so the class can be read and the controller is listed before
  // its setup fails.
  ASSERT_EQ(extra.back()->Install(platform->Protocols(), platform->Devices().pci, platform->BootServices()), EFI_SUCCESS);
  const EFI_HANDLE silent = extra.back()->Pci().Handle();
  // The board's controller needs 279 pages, but the mapping covers only one. The limit takes
  // effect because the stack's flags ask for mapping.
  board->Usb()->Pci().SetMapLimit(0x1000);
  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  EXPECT_EQ(State().usbControllers.xhciCount, 2u) << "both were listed";
  EXPECT_EQ(Tables().XhciCount, 0u) << "neither came through";
  EXPECT_EQ(board->Usb()->Pci().LiveMappings(), 0u) << "the short mapping was given back";
  EXPECT_EQ(support::HandleInterface(silent, kQelUsbControllerMemoryGuid), nullptr);
}

TEST_F(UsbPrepTest, EhciControllersOnlyWhenBothFlagsAskForThem) {
  struct Case {
    const char *what;
    UINT32 flags, flags2;
    UINT32 listed;
    bool oneBlock;
  } cases[] = {
      {"no EHCI flags", 0, 0, 0, false},
      {"only the first", kQelUsbFlagEhciLegacyData, 0, 0, false},
      {"both", kQelUsbFlagEhciLegacyData, kQelUsbFlag2EhciLegacyData, 2, false},
      {"both, one block", kQelUsbFlagEhciLegacyData | kQelUsbFlagEhciOneBlock, kQelUsbFlag2EhciLegacyData, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start({.flags = c.flags, .flags2 = c.flags2});
    AddEhci(3, 0);
    AddEhci(3, 1);
    ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
    // This has to be an ASSERT, because the loop below follows pointers in the area up to the
    // expected count. When nothing is listed the area is null.
    ASSERT_EQ(Tables().EhciCount, c.listed);
    const auto *slots = static_cast<QelUsbEhciRecord *const *>(Tables().EhciArea);
    for (UINT32 i = 0; i < c.listed; ++i) {
      QelUsbEhciRecord r;
      std::memcpy(&r, slots[i], sizeof r);
      EXPECT_EQ(r.Controller, ehci[i]->Pci().Handle());
      EXPECT_EQ(UINT16(r.DeviceId), 0x7808);
      const auto *memory = reinterpret_cast<const UINT8 *>(UINT64(r.Memory));
      EXPECT_TRUE(std::all_of(memory, memory + kQelUsbEhciPages * kPage, [](UINT8 b) { return b == 0; })) << "32 pages of zeroed memory";
      if (c.oneBlock && i == 1) {
        QelUsbEhciRecord first;
        std::memcpy(&first, slots[0], sizeof first);
        // In the single block each controller has 33 pages and its memory starts one page in, so
        // the two begin at pages 1 and 34 of the block.
        EXPECT_EQ(UINT64(r.Memory) - UINT64(first.Memory), 33 * kPage) << "33 pages apart in one block";
      }
    }
    EXPECT_EQ(HandOff().ehci.size(), c.listed);
    TearDown();
  }
}

TEST_F(UsbPrepTest, TheSmiGoesOnlyWhenTheStackCanTakeTheControllersInSmm) {
  struct Case {
    const char *what;
    host::UsbStackConfig stack;
    bool triggered;
  } cases[] = {
      {"the stack's defaults", {}, true},
      {"memory from boot-services data", {.allocationFlags = kQelUsbAllocateBootServicesData}, false},
      {"no SMI call", {.smiCall = 0}, false},
      {"no SMI hand-off", {.smiHandOff = 0}, false},
      {"no request area", {.requestArea = false}, false},
      {"another software SMI", {.swSmiValue = 0x47}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.stack);
    ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
    EXPECT_EQ(platform->Smm().Triggers().size(), c.triggered ? 1u : 0u);
    if (c.triggered) {
      EXPECT_EQ(platform->Smm().Triggers()[0], std::make_pair(c.stack.swSmiValue, UINT8(1)));
      EXPECT_TRUE(HandOff().problems.empty()) << HandOff().problems.front();
    }
    // Without the SMI hand-off the memory is one EHCI block and mapped for DMA.
    const UINT32 both = kQelUsbFlagEhciOneBlock | kQelUsbFlagMapForDma;
    // A stack without the SMI hand-off gets both flags from the step itself, which writes them
    // into the stack's own data. In the other cases neither may appear.
    EXPECT_EQ(Global().Flags & both, c.stack.smiHandOff == 0 ? both : 0u);
    TearDown();
  }
  // The stack is found but has no controller tables, which the step reports just as it would a
  // missing stack.
  Start({.tables = false});
  EXPECT_EQ(PrepareUsbControllers(), EFI_NOT_FOUND) << "a stack without controller tables";
}

TEST_F(UsbPrepTest, MemoryFromBootServicesDataWhenTheStackAsksAndUnpublishedWhenItSaysSo) {
  Start({.allocationFlags = kQelUsbAllocateBootServicesData, .publishFlags = kQelUsbDoNotPublishMemory});
  ASSERT_EQ(PrepareUsbControllers(), EFI_SUCCESS);
  EFI_MEMORY_TYPE type{};
  // The controller's pages and the table area come from different allocators, PCI I/O and the
  // pool, so the memory type is checked for each.
  ASSERT_TRUE(platform->Memory().TypeOf(Record(0).MemoryHost, kPage, &type));
  EXPECT_EQ(type, EfiBootServicesData);
  ASSERT_TRUE(platform->Memory().TypeOf(reinterpret_cast<UINT64>(Tables().XhciArea), 8, &type));
  EXPECT_EQ(type, EfiBootServicesData);
  EXPECT_EQ(support::HandleInterface(Record(0).Controller, kQelUsbControllerMemoryGuid), nullptr);
}

// Step 11 connects every USB host controller, recursively; step 66 tells the stack.
struct Asked {
  std::vector<EFI_HANDLE> controllers;
};
Asked gAsked;

TEST_F(UsbPrepTest, ConnectingTheControllersAndTellingTheStack) {
  Start();
  static EFI_DRIVER_BINDING_PROTOCOL binding{};
  binding.Supported = [](EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) -> EFI_STATUS {
    gAsked.controllers.push_back(controller);
    // Answering unsupported is enough to learn which handles were offered, and it means that this
    // binding needs no Start function.
    return EFI_UNSUPPORTED;
  };
  binding.Version = 0x10;
  binding.ImageHandle = image;
  binding.DriverBindingHandle = image;
  ASSERT_EQ(gBS->InstallProtocolInterface(&binding.DriverBindingHandle, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &binding), EFI_SUCCESS);
  gAsked = {};
  EXPECT_EQ(ConnectUsbControllers(), EFI_SUCCESS);
  EXPECT_NE(std::find(gAsked.controllers.begin(), gAsked.controllers.end(), board->Usb()->Pci().Handle()), gAsked.controllers.end());
  EXPECT_EQ(std::find(gAsked.controllers.begin(), gAsked.controllers.end(), board->Sata()->Pci().Handle()), gAsked.controllers.end())
      << "only USB host controllers";
  // A controller the connect policy keeps off is not connected; it is again once the policy lets it.
  QelBdsConnectPolicy *policy = &State().connectPolicy;
  auto *usbPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(board->Usb()->Pci().Handle(), kEfiDevicePathProtocolGuid));
  ASSERT_NE(usbPath, nullptr);
  ASSERT_EQ(policy->SetPathPolicy(policy, usbPath, kConnectPolicyDeny), EFI_SUCCESS);
  gAsked = {};
  // The step reports success even when a controller was refused, because it ignores the result of
  // each single connect. What the policy did shows only in the recorded handles.
  EXPECT_EQ(ConnectUsbControllers(), EFI_SUCCESS);
  EXPECT_EQ(std::find(gAsked.controllers.begin(), gAsked.controllers.end(), board->Usb()->Pci().Handle()), gAsked.controllers.end())
      << "the policy said it must not be connected";
  ASSERT_EQ(policy->SetPathPolicy(policy, usbPath, kConnectPolicyAllow), EFI_SUCCESS);
  gAsked = {};
  EXPECT_EQ(ConnectUsbControllers(), EFI_SUCCESS);
  EXPECT_NE(std::find(gAsked.controllers.begin(), gAsked.controllers.end(), board->Usb()->Pci().Handle()), gAsked.controllers.end());
  // Above TPL_APPLICATION the boot manager's connect refuses, as it refuses any caller there.
  gAsked = {};
  const EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(ConnectUsbControllers(), EFI_SUCCESS);
  // The TPL is restored before the checks, so that nothing after this line runs at the raised
  // level.
  gBS->RestoreTPL(old);
  EXPECT_TRUE(gAsked.controllers.empty());
  EXPECT_EQ(CallUsbStackMember5(), EFI_SUCCESS);
  EXPECT_EQ(board->UsbStack()->BeforeBootOptionsCalls(), 1);
  gBS->UninstallProtocolInterface(binding.DriverBindingHandle, &kEfiDriverBindingProtocolGuid, &binding);
}

TEST(UsbMemorySize, ByTheControllersParameters) {
  struct Case {
    UINT32 hcsParams1, hcsParams2, pageSize;
    UINT8 contextSize;
    bool ok;
    UINT64 bytes, scratchpads, pages;
  } cases[] = {
      {0x20, 0, 1, 32, true, 32 * 34816 + 25600, 0, 279},
      {0x20, 0, 1, 64, true, 32 * 35840 + 25600, 0, 287},
      {0x00, 0x08000000, 1, 32, true, 25600, 1, 7 + 1 + 1},
      {0xFF, 0xFBE00000, 0x8000, 64, true, 255ull * 35840 + 25600, 1023, 1023ull * 0x8000 + 2 + (255ull * 35840 + 25600 + 4095) / 4096},
      {0x20, 0, 0, 32, false, 0, 0, 0},
      {0x20, 0, 6, 32, false, 0, 0, 0},
      {0x20, 0, 0x10000, 32, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    QelUsbXhciRecord r{};
    r.HcsParams1 = c.hcsParams1;
    r.HcsParams2 = c.hcsParams2;
    r.PageSize = c.pageSize;
    r.ContextSize = c.contextSize;
    XhciMemorySize size;
    ASSERT_EQ(SizeXhciMemory(r, size), c.ok) << std::hex << c.pageSize;
    if (!c.ok) continue;
    EXPECT_EQ(size.bytes, c.bytes);
    EXPECT_EQ(size.scratchpads, c.scratchpads);
    EXPECT_EQ(size.pages, c.pages);
  }
}

}  // namespace
}  // namespace boot::testing
