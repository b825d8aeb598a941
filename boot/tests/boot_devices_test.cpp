// Boot devices: what is listed and in which order, the filters, the fixed disks that no option
// names, the nine matchers with the all-instances rule, options for devices that have none and
// their paths, the options whose device is gone, and where new loader options go.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "host/pe/pe_writer.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using namespace testing;


// Build closes the single node with an END node, so the result is a whole path of its own. That is
// what lets Cat put it behind a device's path as the second path of an option.
std::vector<UINT8> NameNode(const std::u16string &name) { return host::DevicePathBuilder().Vendor(kNameNodeGuid, Wide(name)).Build(); }
// In the fields these tests pass, the first byte is the bus and the last is the instance number;
// the four between repeat what DeviceEntry is given after the bus. With a prefix the node follows
// the card's path, without one it stands alone.
std::vector<UINT8> LegacyNode(std::vector<UINT8> fields, const std::vector<UINT8> &prefix = {}) {
  host::DevicePathBuilder b;
  if (!prefix.empty()) b.Append(prefix);
  return b.Vendor(kLegacyDeviceNodeGuid, fields).Build();
}
std::vector<UINT8> BbsPath(UINT16 type) { return host::DevicePathBuilder().Bbs(type).Build(); }

std::vector<UINT8> HandleBytes(EFI_HANDLE handle) {
  const boot::Bytes path = HandlePath(handle);
  return {path.begin(), path.end()};
}

// SetUp gives each test a UEFI-only board with its strings published. A test that needs another
// board calls Start again, and handles taken from the earlier board must not be used after that.
class BootDevicesTest : public BootTest {
 protected:
  void SetUp() override {
    Start(StepBoard());
    PublishStrings();
  }
  // The handles come out in list order, so comparing the result with a vector checks the order of
  // the devices as well as their presence.
  std::vector<EFI_HANDLE> DeviceHandles() {
    std::vector<EFI_HANDLE> out;
    for (const BootDevice *d = State().bootDevices.First; d != nullptr; d = d->Next) out.push_back(d->DeviceHandle);
    return out;
  }
  // The device steps of the control flow, in their order, from an empty device list.
  void RunDeviceSteps() {
    // Only the device list is emptied; the options stay, which lets a test run the steps again
    // over options read back from variables. Matching takes bound devices off the list, then
    // unbound fixed disks are dropped, and only what is left gets a new option. Creating options
    // before the drop would give plain disks an entry, and deleting before matching would find
    // every option without a device.
    FreeBootDeviceList(State().bootDevices);
    CollectBootDevices();
    FilterBootDevices();
    ScanOperatingSystemLoaders();
    MatchOptionsToDevices();
    DropUnmatchedFixedDisks();
    CreateOptionsForDevices();
    DeleteUnmatchedOptions();
  }
  EFI_HANDLE UsbPartition() { return board->Usb()->Disk(0)->PartitionHandle(0); }
  EFI_HANDLE EspHandle() { return board->Disk()->PartitionHandle(0); }
  std::vector<UINT8> UsbPartitionPath() { return board->Usb()->Disk(0)->PartitionPath(0); }
};

// Without a legacy BIOS the board has five devices: the network card's two boot children through
// load file, then the partitions of the SATA disk, the NVMe disk and the USB stick through their
// file systems. The second half starts a new board with a legacy table.
TEST_F(BootDevicesTest, DevicesAreListedLoadFileThenFileSystemsThenLegacyEntries) {
  ASSERT_EQ(CollectBootDevices(), EFI_SUCCESS);
  const std::vector<EFI_HANDLE> expected = {board->Nic()->BootHandle(0), board->Nic()->BootHandle(1), EspHandle(),
                                            board->Nvme()->Disk(0).PartitionHandle(0), UsbPartition()};
  EXPECT_EQ(DeviceHandles(), expected);
  for (const BootDevice *d = State().bootDevices.First; d != nullptr; d = d->Next) {
    EXPECT_EQ(d->BbsIndex, kNoBbsIndex);
    EXPECT_EQ(d->BbsEntry, nullptr);
  }

  std::vector<BBS_TABLE> table = {host::LegacyBiosStandIn::Entry(BBS_TYPE_HARDDRIVE, 0), host::LegacyBiosStandIn::Entry(BBS_TYPE_CDROM, BBS_IGNORE_ENTRY),
                                  host::LegacyBiosStandIn::Entry(BBS_TYPE_EMBEDDED_NETWORK, BBS_DO_NOT_BOOT_FROM)};
  Start(StepBoard(true, table));
  ASSERT_EQ(CollectBootDevices(), EFI_SUCCESS);
  std::vector<UINT16> indexes;
  for (const BootDevice *d = State().bootDevices.First; d != nullptr; d = d->Next)
    if (d->BbsEntry != nullptr) {
      indexes.push_back(d->BbsIndex);
      // The device points into the live table, not at a copy, so a change to the table shows
      // through the device.
      EXPECT_EQ(d->BbsEntry, &board->LegacyBios()->Table()[d->BbsIndex]);
    }
  // BbsIndex is the position in the table, not a count of the devices listed: entry 1 is skipped
  // and the next device still has index 2. An entry marked BBS_DO_NOT_BOOT_FROM is listed like an
  // ordinary one.
  EXPECT_EQ(indexes, (std::vector<UINT16>{0, 2})) << "an ignored entry is no device";
}

TEST_F(BootDevicesTest, TheBootModeFilterActsOnlyOnceThePolicyIsInForce) {
  struct Case {
    const char *name;
    bool active;
    UINT8 mode;
    UINTN uefi, legacy;
  };
  // The board has five UEFI devices and one legacy entry. Mode 2 keeps 5 and 0, mode 1 keeps 0 and
  // 1, mode 0 keeps them all. The last case repeats mode 2 with the policy inactive, and the
  // legacy device that the first case lost stays.
  const Case cases[] = {
      {"UEFI only", true, 2, 5, 0}, {"legacy only", true, 1, 0, 1}, {"both", true, 0, 5, 1}, {"not in force", false, 2, 5, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start(StepBoard(true, {host::LegacyBiosStandIn::Entry(BBS_TYPE_HARDDRIVE, 0)}));
    State().opromPolicyActive = c.active;
    State().opromPolicy[0] = c.mode;
    CollectBootDevices();
    ASSERT_EQ(FilterBootDevices(), EFI_SUCCESS);
    UINTN uefi = 0, legacy = 0;
    // The conditional yields one of the two counters itself, not its value, so the increment lands
    // in legacy or uefi according to whether the device has a BBS entry.
    for (const BootDevice *d = State().bootDevices.First; d != nullptr; d = d->Next) ++(d->BbsEntry != nullptr ? legacy : uefi);
    EXPECT_EQ(uefi, c.uefi);
    EXPECT_EQ(legacy, c.legacy);
  }
}

TEST_F(BootDevicesTest, FixedDisksGetOptionsOnlyThroughTheirLoaders) {
  RunDeviceSteps();
  // The USB stick and the two network boot children; the SATA and NVMe disks have no option (the
  // NVMe disk's Windows gets one through the loader scan).
  std::vector<std::u16string> names = Descriptions();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Windows Boot Manager",
                                                u"(B33/D0/F1) UEFI PXE IPv4: Intel(R) I350 Gigabit Network Connection(MAC:a0369f52174c)",
                                                u"(B33/D0/F1) UEFI HTTP IPv4: Intel(R) I350 Gigabit Network Connection(MAC:a0369f52174c)",
                                                u"UEFI: SanDisk Ultra, Partition 1"}));
  // Every option here was made during the steps, and all of them carry the tag that has later
  // matching judge each of their paths. None is bound to the SATA disk's ESP, as no loader was
  // found there.
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
    EXPECT_EQ(o->Tagged, 1);
    EXPECT_NE(o->DeviceHandle, EspHandle());
  }
  // Each device has either been taken by an option or dropped as a fixed disk, so the steps leave
  // an empty list behind.
  EXPECT_EQ(State().bootDevices.Count, 0u);
}

TEST_F(BootDevicesTest, OptionsForDevicesCarryTheDevicePathAndTheIdentityName) {
  RunDeviceSteps();
  // The stick is the last device collected, so its option is the last in the list. The PXE child's
  // option is the second, behind the Windows option that the loader scan adds before options for
  // devices are made.
  const BootOption *usb = State().bootOptions.Last;
  ASSERT_EQ(usb->DeviceHandle, UsbPartition());
  EXPECT_EQ(PathList(*usb), Cat({UsbPartitionPath(), NameNode(host::BootBoard::kUsbSerial)}));
  // The network children have no serial number: their controller name is their identity.
  const BootOption *pxe = State().bootOptions.First->Next;
  EXPECT_EQ(PathList(*pxe), Cat({board->Nic()->BootPath(0), NameNode(u"PXE IPv4: Intel(R) I350 Gigabit Network Connection")}));
}

// Writing, freeing and reading the options back stands for a restart. The second run of the steps
// must bind the stored options instead of deleting them and making others. The count alone would
// not show such a swap, so the handles and the final BootOrder are compared too.
TEST_F(BootDevicesTest, OptionsMadeForDevicesBindToThemNextBoot) {
  RunDeviceSteps();
  ASSERT_EQ(NumberNewOptions(), EFI_SUCCESS);
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  const std::vector<UINT8> order = GetVariable(u"BootOrder").value();
  FreeBootOptionList(State().bootOptions);
  ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
  RunDeviceSteps();
  EXPECT_EQ(State().bootOptions.Count, 4u) << "nothing new, nothing lost";
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
    EXPECT_NE(o->DeviceHandle, nullptr);
    // A nonzero mark would mean that the loader scan had added an option in this run, that is,
    // that it had not recognised the stored Windows option.
    EXPECT_EQ(o->NewLoaderOrder, 0u);
  }
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"BootOrder"), order);
}

TEST_F(BootDevicesTest, MatchersForUefiPaths) {
  const std::vector<UINT8> esp = board->Disk()->PartitionPath(0);
  // The tail of the partition's path is the 42-byte hard-drive node and the 4-byte END node, 46
  // bytes together. Starting at the hard-drive node is what makes a path a short form, with no
  // controller or disk in front.
  const std::vector<UINT8> espHd = host::DevicePathBuilder().Append({esp.end() - 46, esp.end()}).Build();  // the HD node, then END
  // The cases below ask for this file in another letter case as well, so the file lookup must
  // ignore case.
  board->Esp()->AddFile(u"\\EFI\\loader.efi", host::pe::BuildHostProgramPe(""));
  auto shortForm = [&](const std::u16string &file) {
    return host::DevicePathBuilder().Append(espHd).File(file).Build();
  };
  // The number at the start of a case name is the matcher it is aimed at. A null expected handle
  // means that the option must stay unbound.
  struct Case {
    const char *name;
    std::vector<UINT8> paths;
    bool tagged;
    EFI_HANDLE expected;
  };
  const EFI_HANDLE none = nullptr, espDevice = EspHandle(), usbDevice = UsbPartition(), pxe = board->Nic()->BootHandle(0), http = board->Nic()->BootHandle(1);
  // All ones in a field means any value. Only a node with every field open stands for any USB
  // device; the next one fixes the vendor and must therefore bind nothing.
  const std::vector<UINT8> usbClassAny = host::DevicePathBuilder().UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF).Build();
  const std::vector<UINT8> usbClassOne = host::DevicePathBuilder().UsbClass(0x0781, 0xFFFF, 0xFF, 0xFF, 0xFF).Build();
  const std::vector<UINT8> usb = UsbPartitionPath();
  // An instance inside a longer path ends in an end-of-instance node (0x7F, 0x01), not in the END
  // node that closes the whole path. The 4-byte END is cut off here so that the other can take its
  // place.
  const std::vector<UINT8> usbInstance(usb.begin(), usb.end() - 4);  // without its END node
  // With several instances in one path, every one has to lead to the same device: the stick
  // followed by a missing PCI function binds nothing, the stick followed by the any-USB node binds
  // the stick. Two cases hold identical bytes, the stick's path and a foreign name, and differ
  // only in the tag: untagged, the first path decides and the stick binds; tagged, the name is
  // judged too and it does not.
  const Case cases[] = {
      {"1: the device's own path", UsbPartitionPath(), false, usbDevice},
      {"1: the device's path and a file on it", host::DevicePathBuilder().Append(esp).File(u"\\EFI\\loader.efi").Build(), false, espDevice},
      {"1: a path that ends inside the device's path", host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Build(), false, none},
      {"1: a path to the device and more than a file", host::DevicePathBuilder().Append(board->Nic()->BootPath(0)).Ipv4().Build(), false, none},
      {"2: a short form whose file is there", shortForm(u"\\efi\\LOADER.efi"), false, espDevice},
      {"2: a short form whose file is not", shortForm(u"\\EFI\\gone.efi"), false, none},
      {"3: a file alone, found on the first device that has it", host::DevicePathBuilder().File(u"\\EFI\\loader.efi").Build(), false, espDevice},
      {"4: any USB device", usbClassAny, false, usbDevice},
      {"4: a USB class node with a vendor is not any device", usbClassOne, false, none},
      {"5: an HTTP path of the same card with an address", host::DevicePathBuilder().Append(board->Nic()->MacPath()).Ipv4(true).Uri("").Build(), false, http},
      {"5: a URI alone where the device's is empty", host::DevicePathBuilder().Uri("http://10.0.0.1/boot.efi").Build(), false, http},
      {"5: an HTTP path whose URI the empty device takes", host::DevicePathBuilder().Append(board->Nic()->MacPath()).Ipv4().Uri("http://10.0.0.1/x").Build(),
       false, http},
      {"5: another card's MAC", host::DevicePathBuilder().PciRoot(0).Pci(3, 1).Pci(0, 1).Mac({1, 2, 3, 4, 5, 6}).Ipv4().Uri("").Build(), false, none},
      {"9: the name node of the stick", NameNode(host::BootBoard::kUsbSerial), true, usbDevice},
      {"9: a name node of the wrong length", NameNode(u"4C53000123040511714"), true, none},
      {"two instances of which the second leads nowhere",
       Cat({usbInstance, {0x7F, 0x01, 4, 0}, host::DevicePathBuilder().PciRoot(0).Pci(0x1F, 7).Build()}),
       false, none},
      {"two instances that both lead to the device",
       Cat({usbInstance, {0x7F, 0x01, 4, 0}, usbClassAny}), false, usbDevice},
      {"untagged: a second path is not judged", Cat({UsbPartitionPath(), NameNode(u"someone else")}), false, usbDevice},
      {"tagged: every path is", Cat({UsbPartitionPath(), NameNode(u"someone else")}), true, none},
      {"tagged: the PXE child's path and its name", Cat({board->Nic()->BootPath(0), NameNode(u"PXE IPv4: Intel(R) I350 Gigabit Network Connection")}), true,
       pxe},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Matching changes both lists, so each case starts with neither the option nor the devices of
    // the one before.
    FreeBootOptionList(State().bootOptions);
    FreeBootDeviceList(State().bootDevices);
    BootOption *option = Add({.number = 1, .priority = 1, .paths = c.paths, .tagged = c.tagged});
    CollectBootDevices();
    ASSERT_EQ(MatchOptionsToDevices(), EFI_SUCCESS);
    EXPECT_EQ(option->DeviceHandle, c.expected);
    if (option->DeviceHandle != nullptr) {
      bool listed = false;
      for (const BootDevice *d = State().bootDevices.First; d != nullptr; d = d->Next) listed |= d->DeviceHandle == option->DeviceHandle;
      EXPECT_FALSE(listed) << "a device an option took leaves the list";
    }
  }
}

// LocateDevicePath through a counter, for the test below.
UINTN gLocateCalls = 0;
decltype(EFI_BOOT_SERVICES::LocateDevicePath) gPlatformLocate = nullptr;
// Stands in for the boot service while the test measures: it counts the call and passes it on
// unchanged, so the matching results are the platform's own.
EFI_STATUS EFIAPI CountingLocate(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device) {
  ++gLocateCalls;
  return gPlatformLocate(protocol, devicePath, device);
}

// The same few paths are repeated over many options, and every option must still get the device it
// would get alone. The call count shows that the result of a lookup is reused.
TEST_F(BootDevicesTest, ManyOptionsSharingPathsBindAsOneWouldAndEachPathIsLocatedOnce) {
  const std::vector<UINT8> usbClassAny = host::DevicePathBuilder().UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF).Build();
  const std::vector<UINT8> usb = UsbPartitionPath();
  const std::vector<UINT8> usbInstance(usb.begin(), usb.end() - 4);
  struct Kind {
    std::vector<UINT8> paths;
    EFI_HANDLE expected;
  };
  const Kind kinds[] = {
      {usbClassAny, UsbPartition()},
      {board->Nic()->BootPath(0), board->Nic()->BootHandle(0)},
      {host::DevicePathBuilder().PciRoot(0).Pci(0x1F, 7).Build(), nullptr},
      // The first instance's END becomes END_ENTIRE in a copy; the second is the first kind's path.
      {Cat({usbInstance, {0x7F, 0x01, 4, 0}, usbClassAny}), UsbPartition()},
  };
  constexpr UINTN kEach = 40;
  std::vector<std::pair<BootOption *, EFI_HANDLE>> options;
  // The kinds take turns, so equal paths do not sit next to each other: option 7 is of the fourth
  // kind (7 % 4 = 3) and expects the stick. In all there are 40 * 4 = 160 options holding 40 * 5 =
  // 200 path instances.
  for (UINTN i = 0; i < kEach; ++i)
    for (const Kind &kind : kinds)
      options.emplace_back(Add({.number = static_cast<UINT16>(options.size()), .priority = static_cast<UINT32>(options.size()), .paths = kind.paths}),
                           kind.expected);
  CollectBootDevices();
  gLocateCalls = 0;
  gPlatformLocate = gBS->LocateDevicePath;
  gBS->LocateDevicePath = CountingLocate;
  const EFI_STATUS status = MatchOptionsToDevices();
  // The real service goes back before the first assertion. A failed ASSERT leaves the test at once
  // and would otherwise leave the counter installed for the tests that follow.
  gBS->LocateDevicePath = gPlatformLocate;
  ASSERT_EQ(status, EFI_SUCCESS);
  for (UINTN i = 0; i < options.size(); ++i) EXPECT_EQ(options[i].first->DeviceHandle, options[i].second) << "option " << i;
  // Four distinct instances, however many devices and options ask about them.
  EXPECT_LE(gLocateCalls, 4u);
}

TEST_F(BootDevicesTest, HttpOptionsAndTheDevicesUri) {
  // A card whose HTTP child has a URI of its own, and no other card.
  host::BootBoardOptions options = StepBoard();
  // Turns off the board's own boot devices, so the card installed below is the only one that an
  // option can bind to.
  options.bootDevices = false;
  Start(options);
  host::NetworkCard card({0x22, 0, 0, 0x8086, 0x1572, 0x020000, host::DevicePathBuilder().PciRoot(0).Pci(3, 2).Pci(0, 0).Build()},
                         {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, u"NIC1");
  card.AddBootChild({false, true, "http://10.0.0.1/boot.efi"});
  ASSERT_EQ(card.Install(platform->Protocols(), platform->Devices().pci), EFI_SUCCESS);
  const std::vector<UINT8> mac = card.MacPath();
  struct Case {
    const char *name;
    std::vector<UINT8> path;
    bool binds;
  };
  // In the matcher test above, the device's URI was empty and took any URI. Here it has a value,
  // so the option's must be the same, with or without the card's nodes in front. The last case has
  // the right card and URI but the wrong IP version, which is enough to refuse it.
  const Case cases[] = {
      {"the same URI", host::DevicePathBuilder().Append(mac).Ipv4().Uri("http://10.0.0.1/boot.efi").Build(), true},
      {"another URI", host::DevicePathBuilder().Append(mac).Ipv4().Uri("http://10.0.0.2/boot.efi").Build(), false},
      {"the URI alone", host::DevicePathBuilder().Uri("http://10.0.0.1/boot.efi").Build(), true},
      {"another URI alone", host::DevicePathBuilder().Uri("http://10.0.0.9/").Build(), false},
      {"IPv6 where the device has IPv4", host::DevicePathBuilder().Append(mac).Ipv6().Uri("http://10.0.0.1/boot.efi").Build(), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    FreeBootDeviceList(State().bootDevices);
    BootOption *option = Add({.number = 1, .priority = 1, .paths = c.path});
    CollectBootDevices();
    MatchOptionsToDevices();
    EXPECT_EQ(option->DeviceHandle, c.binds ? card.BootHandle(0) : nullptr);
  }
}

// The first match takes the card's device off the list, yet a second option with the same path
// must still find it. Deleting unmatched options then removes only the one whose PCI function does
// not exist.
TEST_F(BootDevicesTest, TwoOptionsNamingOneCardBothBindAndTheRestGo) {
  BootOption *first = Add({.number = 1, .priority = 1, .paths = board->Nic()->BootPath(0), .description = u"mine"});
  BootOption *second = Add({.number = 2, .priority = 2, .paths = board->Nic()->BootPath(0), .description = u"theirs"});
  Add({.number = 3, .priority = 3, .paths = host::DevicePathBuilder().PciRoot(0).Pci(0x1F, 7).Build(), .description = u"gone"});
  // This board has no legacy entries, so nothing can answer the BBS path; the option stays because
  // it is a header.
  Add({.number = 4, .priority = 4, .paths = BbsPath(2), .description = u"legacy header", .tagged = true, .header = true});
  // Add puts the option only in the list here, so the variable of number 3 is written by hand to
  // let the test see it disappear.
  ASSERT_EQ(SetVariable(u"Boot0003", {1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4, 0}), EFI_SUCCESS);
  CollectBootDevices();
  MatchOptionsToDevices();
  EXPECT_EQ(first->DeviceHandle, board->Nic()->BootHandle(0));
  EXPECT_EQ(second->DeviceHandle, board->Nic()->BootHandle(0));
  ASSERT_EQ(DeleteUnmatchedOptions(), EFI_SUCCESS);
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u"mine", u"theirs", u"legacy header"}));
  EXPECT_FALSE(GetVariable(u"Boot0003").has_value()) << "its variable goes with it";
}

// ---- Legacy devices ------------------------------------------------------------------------------

class LegacyDevicesTest : public BootDevicesTest {
 protected:
  // Replaces the base SetUp instead of calling it, as the legacy table has to be given to the
  // board when it starts. Strings are then published just as the base does.
  void SetUp() override {
    // 0: the SATA controller's disk, by its card; 1: a second disk on the same card; 2: a network
    // ROM on no PCI function the board has; 3: a disk whose entry holds the disk's own handle.
    std::vector<BBS_TABLE> table = {
        host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 0, 5, 0, 0, 1, 6),
        host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 5, 0, 0, 1, 6),
        host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 2, 0x40, 0, 0, 2, 0),
        host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 3, 1, 0, 0, 1, 8),
    };
    host::BootBoardOptions options = StepBoard(true, table);
    options.bootDevices = true;
    Start(options);
    PublishStrings();
    BBS_TABLE &own = board->LegacyBios()->Table()[3];
    // The disk's handle is known only once the board is running, so it is patched into the live
    // table afterwards. It is split over two 32-bit fields: 0x123456780 would give IBV1 =
    // 0x23456780 and IBV2 = 1.
    const UINT64 handle = reinterpret_cast<UINT64>(board->Nvme()->Disk(0).Handle());
    own.IBV1 = static_cast<UINT32>(handle);
    own.IBV2 = static_cast<UINT32>(handle >> 32);
    // The trailing blanks are there to be trimmed off the option's description. Entries 1 and 3
    // get no text here.
    board->LegacyBios()->SetDescription(0, "SATA: Micron 5300   ");
    board->LegacyBios()->SetDescription(2, "IBA GE Slot 4000 v1585");
  }
  BBS_TABLE *Entry(UINT16 index) { return &board->LegacyBios()->Table()[index]; }
};

TEST_F(LegacyDevicesTest, OptionsForLegacyDevicesAndTheirPaths) {
  RunDeviceSteps();
  std::vector<const BootOption *> legacy;
  // The loop keeps the list's order, which is that of the BBS table, so legacy[i] belongs to entry
  // i.
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next)
    if (o->BbsEntry != nullptr) legacy.push_back(o);
  ASSERT_EQ(legacy.size(), 4u);
  const std::vector<UINT8> cardPath = board->Sata()->Pci().Path();
  // By its card: the BBS path, the card's path with the legacy node (bus 0), the PCI identity.
  EXPECT_EQ(PathList(*legacy[0]), Cat({BbsPath(BBS_TYPE_HARDDRIVE), LegacyNode({0, 0, 0, 1, 6, 0}, cardPath), NameNode(u"79011022;0")}));
  EXPECT_EQ(Text(legacy[0]->Description), u"SATA: Micron 5300") << "legacy: no prefix or suffix, the BBS description trimmed";
  // Entries 0 and 1 name the same PCI function. Only the instance number tells the two disks
  // apart, once in the node's last byte and once after the semicolon of the name.
  EXPECT_EQ(PathList(*legacy[1]), Cat({BbsPath(BBS_TYPE_HARDDRIVE), LegacyNode({0, 0, 0, 1, 6, 1}, cardPath), NameNode(u"79011022;1")}));
  // No card: the legacy node alone, with the entry's bus, and the description as its identity.
  EXPECT_EQ(PathList(*legacy[2]),
            Cat({BbsPath(BBS_TYPE_EMBEDDED_NETWORK), LegacyNode({0x40, 0, 0, 2, 0, 0}), NameNode(u"IBA GE Slot 4000 v1585")}));
  // A handle of its own: its own path, and the disk's serial number.
  EXPECT_EQ(PathList(*legacy[3]), Cat({BbsPath(BBS_TYPE_HARDDRIVE), HandleBytes(board->Nvme()->Disk(0).Handle()), NameNode(u"S5GXNF0R612345")}));
  // The text comes from the NVMe disk itself, reached through the handle in the entry.
  EXPECT_EQ(Text(legacy[3]->Description), u"Samsung SSD 980 PRO 1TB");

  // Written and read back, each binds to its own entry again.
  ASSERT_EQ(NumberNewOptions(), EFI_SUCCESS);
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  FreeBootOptionList(State().bootOptions);
  ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
  RunDeviceSteps();
  // Matching by card alone could bind both SATA disks' options to entry 0; the expected 0, 1, 2, 3
  // holds only if the instance number and names survive the trip through the variables.
  std::vector<UINT16> indexes;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next)
    if (o->BbsEntry != nullptr) indexes.push_back(o->BbsIndex);
  EXPECT_EQ(indexes, (std::vector<UINT16>{0, 1, 2, 3}));
}

TEST_F(LegacyDevicesTest, LegacyMatchers) {
  const std::vector<UINT8> cardPath = board->Sata()->Pci().Path();
  const std::vector<UINT8> disk = BbsPath(BBS_TYPE_HARDDRIVE);
  struct Case {
    const char *name;
    std::vector<UINT8> paths;
    bool tagged;
    int entry;  // -1: binds nothing
  };
  // Tagged legacy options are judged by every path: after the BBS path of the group, the path
  // under test decides which disk of the group binds.
  const Case cases[] = {
      {"6: a BBS path takes the first entry of its type", disk, false, 0},
      {"6: a type no entry has", BbsPath(BBS_TYPE_CDROM), false, -1},
      {"7: the legacy node of the second disk", Cat({disk, LegacyNode({5, 0, 0, 1, 6, 1})}), true, 1},
      {"7: a node with an instance no disk has", Cat({disk, LegacyNode({5, 0, 0, 1, 6, 2})}), true, -1},
      {"8: the card's path and the node", Cat({disk, LegacyNode({0, 0, 0, 1, 6, 1}, cardPath)}), true, 1},
      {"8: the card's path and a node with the bus", Cat({disk, LegacyNode({5, 0, 0, 1, 6, 1}, cardPath)}), true, -1},
      {"1: a device with a handle of its own by its path", Cat({disk, HandleBytes(board->Nvme()->Disk(0).Handle())}), true, 3},
      {"9: the BBS description as the name", Cat({BbsPath(BBS_TYPE_EMBEDDED_NETWORK), NameNode(u"IBA GE Slot 4000 v1585")}), true, 2},
      {"9: a description the entry does not have", Cat({BbsPath(BBS_TYPE_EMBEDDED_NETWORK), NameNode(u"IBA GE Slot 4000")}), true, -1},
      {"a UEFI option never takes a legacy device", Cat({host::DevicePathBuilder().PciRoot(0).Build(), NameNode(u"IBA GE Slot 4000 v1585")}), true, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    FreeBootDeviceList(State().bootDevices);
    BootOption *option = Add({.number = 1, .priority = 1, .paths = c.paths, .tagged = c.tagged});
    CollectBootDevices();
    MatchOptionsToDevices();
    // Compares addresses in the table, so two entries with the same contents would still be told
    // apart.
    EXPECT_EQ(option->BbsEntry, c.entry < 0 ? nullptr : Entry(static_cast<UINT16>(c.entry)));
    if (c.entry >= 0) {
      EXPECT_EQ(option->BbsIndex, c.entry);
    } else {
      EXPECT_EQ(option->DeviceHandle, nullptr);
    }
  }
}

// The instance number is the length of the run of equal entries directly before an index. The
// three a entries give 0, 1, 2; b has another handle and restarts at 0, 1. c equals a, but the b
// entries lie between, so it is 0 and not 3, and d after it is 1.
TEST_F(LegacyDevicesTest, BbsInstancesCountTheSameFunctionAndHandleRightBefore) {
  BBS_TABLE a = host::LegacyBiosStandIn::DeviceEntry(2, 0, 1, 2, 3, 1, 6), b = a, c = a, d = a;
  b.IBV1 = 1;  // another handle: a new run
  const BBS_TABLE table[] = {a, a, a, b, b, c, d};
  const UINT8 expected[] = {0, 1, 2, 0, 1, 0, 1};
  for (UINT16 i = 0; i < 7; ++i) EXPECT_EQ(BbsInstanceNumber(table, 7, i), expected[i]) << i;
  EXPECT_EQ(BbsInstanceNumber(table, 7, 7), 0) << "an index past the table";
  // Entry 0 resolves to the SATA controller's function. Entry 2 names a bus on which the board has
  // no such function, which gives null.
  EXPECT_EQ(FindPciHandleOfBbsEntry(*Entry(0)), board->Sata()->Pci().Handle());
  EXPECT_EQ(FindPciHandleOfBbsEntry(*Entry(2)), nullptr);
}

// ---- Whole disks -------------------------------------------------------------------------------

TEST_F(BootDevicesTest, WholeDiskOfAPartitionAndOfEverythingElse) {
  // A partition leads to the disk that holds it. A whole disk or a network child comes back
  // unchanged and null stays null, so a caller need not test the kind of handle first.
  EXPECT_EQ(GetWholeDiskHandle(EspHandle()), board->Disk()->Handle());
  EXPECT_EQ(GetWholeDiskHandle(UsbPartition()), board->Usb()->DeviceHandle(0));
  EXPECT_EQ(GetWholeDiskHandle(board->Disk()->Handle()), board->Disk()->Handle());
  EXPECT_EQ(GetWholeDiskHandle(board->Nic()->BootHandle(0)), board->Nic()->BootHandle(0));
  EXPECT_EQ(GetWholeDiskHandle(nullptr), nullptr);
}

// ---- New options first or last -------------------------------------------------------------------

TEST_F(BootDevicesTest, NewOptionPolicyPlacesTheLoadersFound) {
  struct Case {
    const char *name;
    std::optional<UINT8> policy;
    std::vector<UINT32> priorities;  // old 256, old 512, new (second found), new (first found)
  };
  // With "first", the two new options take 256 and 257 in the order found, and the old ones move
  // up by two, 256 to 258 and 512 to 514. With "last", counting goes on from the highest priority
  // present, 514, so the first found gets 515 and the second 516. No policy, or an unknown value,
  // leaves the priorities alone.
  const Case cases[] = {
      {"first", 1, {258, 514, 257, 256}},
      {"last", 2, {256, 512, 516, 515}},
      {"unset", std::nullopt, {256, 512, 514, 513}},
      {"another value", 7, {256, 512, 514, 513}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    // Setting a variable with no data deletes it, so the policy of the case before cannot reach
    // the "unset" case.
    gRT->SetVariable(u"NewOptionPolicy", &kNewOptionPolicyGuid, 0, 0, nullptr);
    if (c.policy) {
      ASSERT_EQ(SetVariable(u"NewOptionPolicy", {*c.policy}, 7, &kNewOptionPolicyGuid), EFI_SUCCESS);
    }
    Add({.number = 1, .priority = 256});
    Add({.number = 2, .priority = 512});
    // The second loader found is put into the list before the first, so the result shows that
    // NewLoaderOrder, not the list position, decides the placing. newLoaderOptions has to agree
    // with the number of options marked.
    Add({.number = 4, .priority = 514})->NewLoaderOrder = 2;
    Add({.number = 3, .priority = 513})->NewLoaderOrder = 1;
    State().newLoaderOptions = 2;
    ASSERT_EQ(ApplyNewOptionPolicy(), EFI_SUCCESS);
    std::vector<UINT32> priorities;
    for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
      priorities.push_back(o->Priority);
      EXPECT_EQ(o->NewLoaderOrder, 0u) << "the list of new options is gone";
    }
    EXPECT_EQ(priorities, c.priorities);
    EXPECT_EQ(State().newLoaderOptions, 0u);
  }
}

TEST_F(BootDevicesTest, ANewOptionIsKnownByItsOwnMarkWhateverHappensToItsPath) {
  host::BootBoardOptions options = StepBoard();
  options.bootDevices = false;
  Start(options);
  ASSERT_EQ(SetVariable(u"NewOptionPolicy", {1}, 7, &kNewOptionPolicyGuid), EFI_SUCCESS);
  board->Esp()->AddFile(u"\\EFI\\debian\\grubx64.efi", host::pe::BuildHostProgramPe(""));
  const std::vector<UINT8> other = host::DevicePathBuilder().PciRoot(0).Pci(2, 0).Build();
  // The old option has the very path that the new one is given below, so neither the path nor the
  // address of its buffer could tell the two apart when the policy is applied.
  Add({.number = 1, .priority = 256, .paths = other});
  ASSERT_EQ(ScanOperatingSystemLoaders(), EFI_SUCCESS);
  BootOption *found = State().bootOptions.Last;
  ASSERT_EQ(Text(found->Description), u"debian");
  // Its path is rebuilt (as a refresh would) and the buffer it had is gone.
  FreePool(found->FilePathList);
  // The replacement comes from the pool like the buffer just freed, because the option owns its
  // path list and it is released with FreePool.
  found->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(other.size(), other.data()));
  found->FilePathListLength = other.size();
  ASSERT_EQ(NumberNewOptions(), EFI_SUCCESS);
  ASSERT_EQ(ApplyNewOptionPolicy(), EFI_SUCCESS);
  EXPECT_EQ(found->Priority, 256u) << "placed first all the same";
  // One new option goes in front, so the old one moves up by one, from 256 to 257.
  EXPECT_EQ(State().bootOptions.First->Priority, 257u);
}

}  // namespace
}  // namespace boot
