// Option names: prefixes, main names in the order of the name functions, suffixes, the built-in
// fall-back texts, the length limit; identity names in the order of their sources; and the step
// that refreshes the boot manager's own options.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "host/disk/gpt.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "host/pci/host_driver.h"

namespace boot {
namespace {

using namespace testing;

// One BBS node and no table entry: an option built on this path alone can be named only by the
// node's type.
std::vector<UINT8> BbsPath(UINT16 type) { return host::DevicePathBuilder().Bbs(type).Build(); }

// Each board here goes without postManager and espLoader. What the tests vary is what the names
// are made from: the HII strings, the boot devices, and the legacy BIOS with its BBS table.
host::BootBoardOptions Board(bool hii, bool devices = true, bool legacy = false, std::vector<BBS_TABLE> table = {}) {
  host::BootBoardOptions options;
  options.postManager = false;
  options.espLoader = false;
  options.hii = hii;
  options.bootDevices = devices;
  options.legacyBios = legacy;
  options.bbsTable = std::move(table);
  return options;
}

// Each test starts its own board through StartBoard, then asks for names in one of two ways:
// NameOf builds the full description of an option, while Identity calls the identity builder on a
// bare BootDevice, with no option involved.
class OptionNamesTest : public BootTest {
 protected:
  // The strings are published only on a board with HII. Without them the name functions must use
  // their built-in texts, which is how a test reaches the fall-backs.
  void StartBoard(bool hii, bool devices = true, bool legacy = false, std::vector<BBS_TABLE> table = {}) {
    Start(Board(hii, devices, legacy, std::move(table)));
    if (hii) PublishStrings();
  }
  std::u16string NameOf(OptionLayout layout) {
    // Emptying the list first leaves just the option under test in it. An option from an earlier
    // call must not be used after this, which is why the name goes back as a copied string and not
    // as a pointer into the option.
    FreeBootOptionList(State().bootOptions);
    BootOption *option = Add(layout);
    EXPECT_EQ(BuildBootOptionName(*option), EFI_SUCCESS);
    return Text(option->Description);
  }
  std::u16string Identity(EFI_HANDLE handle, UINT16 bbsIndex = kNoBbsIndex, BBS_TABLE *entry = nullptr) {
    BootDevice device;
    device.DeviceHandle = handle;
    device.BbsIndex = bbsIndex;
    device.BbsEntry = entry;
    // The buffer starts uninitialised, with room for kMaxNameLength characters and the terminator.
    // The builder has to terminate it even when no source answers, or Text would read stray
    // memory, and the length it returns must leave the terminator out to equal the size of the
    // text.
    CHAR16 buffer[kMaxNameLength + 1];
    const UINTN length = BuildDeviceIdentityName(device, buffer, kMaxNameLength + 1);
    const std::u16string text = Text(buffer);
    EXPECT_EQ(length, text.size());
    return text;
  }
  // A network card at 0x21:00.1 named NIC0 with MAC 00-11-22-33-44-55 and the given boot children.
  std::unique_ptr<host::NetworkCard> Nic0(std::initializer_list<host::NetworkBootConfig> children) {
    // Bus 0x21 is 33 in decimal, hence the (B33/D0/F1) at the head of this card's names.
    auto card = std::make_unique<host::NetworkCard>(
        host::PciPlace{0x21, 0, 1, 0x8086, 0x1521, 0x020000, host::DevicePathBuilder().PciRoot(0).Pci(3, 1).Pci(0, 1).Build()},
        std::vector<UINT8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, u"NIC0");
    // Children keep the order of the list, so BootHandle(0) belongs to the first configuration
    // given.
    for (const auto &c : children) card->AddBootChild(c);
    EXPECT_EQ(card->Install(platform->Protocols(), platform->Devices().pci), EFI_SUCCESS);
    return card;
  }
};

TEST_F(OptionNamesTest, NamesOfTheDevicesOfTheBoard) {
  for (bool hii : {true, false}) {
    SCOPED_TRACE(hii ? "with the driver's strings" : "with the built-in fall-backs");
    StartBoard(hii, false);
    // The first flag of a child selects IPv6 and the second HTTP: {false, true} is HTTP over IPv4,
    // {true, false} PXE over IPv6, {false, false} PXE over IPv4. The card is local to the loop
    // body and so is destroyed before the next pass starts another board.
    auto nic = Nic0({{false, true, ""}, {true, false, ""}, {false, false, ""}});
    struct Case {
      const char *name;
      EFI_HANDLE handle;
      std::u16string withStrings, withoutStrings;
    };
    // The two columns differ in the kind text and in the suffix. With strings the kind reads "HTTP
    // IPv4: ", without them "HTTP: IP4: "; the ", Partition 1" of the disk appears only with
    // strings. The card's place and its NIC0(MAC:...) part are the same in both.
    const Case cases[] = {
        {"HTTP over IPv4", nic->BootHandle(0), u"(B33/D0/F1) UEFI HTTP IPv4: NIC0(MAC:001122334455)", u"(B33/D0/F1) UEFI HTTP: IP4: NIC0(MAC:001122334455)"},
        {"PXE over IPv6", nic->BootHandle(1), u"(B33/D0/F1) UEFI PXE IPv6: NIC0(MAC:001122334455)", u"(B33/D0/F1) UEFI PXE: IP6: NIC0(MAC:001122334455)"},
        {"PXE over IPv4", nic->BootHandle(2), u"(B33/D0/F1) UEFI PXE IPv4: NIC0(MAC:001122334455)", u"(B33/D0/F1) UEFI PXE: IP4: NIC0(MAC:001122334455)"},
        {"the card's MAC child itself: no network child, no load file", nic->MacHandle(), u"(B33/D0/F1) UEFI NIC0(MAC:001122334455)",
         u"(B33/D0/F1) UEFI NIC0(MAC:001122334455)"},
        {"the SATA disk's partition: the disk's name", board->Disk()->PartitionHandle(0), u"UEFI: Micron 5300 MTFDDAK480TDS, Partition 1",
         u"UEFI: Micron 5300 MTFDDAK480TDS"},
    };
    for (const auto &c : cases) EXPECT_EQ(NameOf({.handle = c.handle}), hii ? c.withStrings : c.withoutStrings) << c.name;
  }
}

TEST_F(OptionNamesTest, AUsbStickPartitionIsNamedAfterTheWholeStick) {
  StartBoard(true);
  // The partition's own handle is passed, yet the name is that of the stick; only the suffix comes
  // from the partition, out of the hard drive node of its path.
  EXPECT_EQ(NameOf({.handle = board->Usb()->Disk(0)->PartitionHandle(0)}), u"UEFI: SanDisk Ultra, Partition 1");
  EXPECT_EQ(NameOf({.handle = board->Usb()->DeviceHandle(0)}), u"UEFI: SanDisk Ultra") << "the whole stick has no partition node";
}

TEST_F(OptionNamesTest, LegacyOptionsHaveNoPrefixOrSuffix) {
  // The third argument is the bus. No card of the board sits on 0x40, as the identity test below
  // also relies on.
  BBS_TABLE entry = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 0, 0x40, 0, 0, 1, 6);
  StartBoard(true, false, true, {entry});
  board->LegacyBios()->SetDescription(0, "P0: ST1000NM0008    ");
  // This points into the live table, not at the local copy above, so clearing the description
  // pointer further down is seen by the next name that is built.
  BBS_TABLE *bbs = &board->LegacyBios()->Table()[0];
  // The four blanks that pad the description are cut from the name, and no "UEFI: " is put before
  // it.
  EXPECT_EQ(NameOf({.paths = BbsPath(BBS_TYPE_HARDDRIVE), .bbsIndex = 0, .entry = bbs}), u"P0: ST1000NM0008");
  // Without a description: the kind of its BBS node.
  bbs->DescStringSegment = bbs->DescStringOffset = 0;
  EXPECT_EQ(NameOf({.paths = BbsPath(BBS_TYPE_HARDDRIVE), .bbsIndex = 0, .entry = bbs}), u"Hard Drive");
  // Neither index nor entry is given from here on: the type in the path is all there is. 0x80 has
  // a name of its own, while 0x42 matches no known type and gets the unknown text.
  EXPECT_EQ(NameOf({.paths = BbsPath(0x80)}), u"BEV Device");
  EXPECT_EQ(NameOf({.paths = BbsPath(0x42)}), u"Unknown Device");
}

TEST_F(OptionNamesTest, KindNamesOfTheDevicesPathThenOfTheOptionsOwn) {
  StartBoard(true, false);
  // A handle nobody names: its path says what it is.
  EFI_HANDLE bare = nullptr;
  // The protocol database is given the address of these bytes, so the vector has to live until the
  // last name is built. The 2 that opens the hard drive node is the partition number that returns
  // as ", Partition 2".
  const std::vector<UINT8> scsiDisk = host::DevicePathBuilder().PciRoot(0).Pci(2, 0).Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {1, 0, 0, 0}).HardDrive(2, 1, 1, {}).Build();
  ASSERT_EQ(platform->Protocols().InstallProtocolInterface(&bare, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(scsiDisk.data())),
            EFI_SUCCESS);
  EXPECT_EQ(NameOf({.handle = bare}), u"UEFI: SCSI Hard Drive, Partition 2");
  // The vendor node's payload is exactly the 16 bytes of the GUID; this value is what turns a
  // vendor node into the shell's name.
  std::vector<UINT8> app(16);
  std::memcpy(app.data(), &kBuiltInAppVendorGuid, 16);
  // With no handle there is no device path to look at first, so the kind has to come from the
  // option's own path.
  EXPECT_EQ(NameOf({.paths = host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, app).Build()}), u"UEFI: Built-in EFI Shell");
  // Both messaging nodes count: USB supplies the first word and ATAPI the second. The path in the
  // next check has only PCI nodes, which name no kind.
  EXPECT_EQ(NameOf({.paths = host::DevicePathBuilder().PciRoot(0).Usb(2).Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {0, 0, 0, 0}).Build()}), u"UEFI: USB ATAPI");
  EXPECT_EQ(NameOf({.paths = host::DevicePathBuilder().PciRoot(0).Pci(9, 0).Build()}), u"UEFI: Unknown Device");
}

TEST_F(OptionNamesTest, NamesStopAtTheirLengthLimit) {
  StartBoard(true, false);
  host::HostDriver driver(platform->Protocols());
  ASSERT_EQ(driver.Install(), EFI_SUCCESS);
  // A null handle makes InstallProtocolInterface create a new one, so this controller has nothing
  // but its path and the name given to it below.
  EFI_HANDLE controller = nullptr;
  const std::vector<UINT8> path = host::DevicePathBuilder().PciRoot(0).Pci(6, 0).Build();
  ASSERT_EQ(platform->Protocols().InstallProtocolInterface(&controller, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(path.data())),
            EFI_SUCCESS);
  ASSERT_EQ(driver.Manage(controller, kEfiDevicePathProtocolGuid, std::u16string(2000, u'N')), EFI_SUCCESS);
  const std::u16string name = NameOf({.handle = controller});
  // Uncut, the name would be 2006 characters: six of "UEFI: " and 2000 of N. The check shows a cut
  // only while kMaxNameLength is below that. The prefix must survive whole, so the excess has to
  // come off the end.
  EXPECT_EQ(name.size(), kMaxNameLength);
  EXPECT_EQ(name.substr(0, 7), u"UEFI: N");
}

// ---- Identity names --------------------------------------------------------------------------

// An ATA string field as the drive stores it: space padded, the characters of each word swapped.
std::u16string AsStored(std::string text, size_t size) {
  // The size must be even, because the loop reads two characters at a time. "ABC" in a field of 4
  // is padded to "ABC " and becomes "BA C".
  text.resize(size, ' ');
  std::u16string out;
  for (size_t i = 0; i < size; i += 2) {
    out.push_back(static_cast<char16_t>(text[i + 1]));
    out.push_back(static_cast<char16_t>(text[i]));
  }
  return out;
}

TEST_F(OptionNamesTest, IdentityComesFromTheFirstSourceThatAnswers) {
  // The first two entries lie at the same place on bus 5 and so differ only by instance, ";0" and
  // ";1". The third is on bus 0x40, off any card, which leaves it only its description.
  BBS_TABLE onCard = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 0, 5, 0, 0, 1, 6);
  BBS_TABLE offCard = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 0x40, 0, 0, 1, 6);
  StartBoard(true, true, true, {onCard, onCard, offCard});
  // This text must not show up in any result: entry 1 has a PCI identity, and that source is asked
  // before the description. The description of entry 2 does get used, less its trailing blank.
  board->LegacyBios()->SetDescription(1, "second on the card");
  board->LegacyBios()->SetDescription(2, "USB: Kingston ");
  BBS_TABLE *table = board->LegacyBios()->Table().data();
  struct Case {
    const char *name;
    EFI_HANDLE handle;
    UINT16 index;
    std::u16string identity;
  };
  // The disks are asked through their partition handles, so the serial number has to be found on
  // the disk beneath. The ATA serial is expected raw, with characters swapped and any padding
  // kept, whereas the NVMe one is trimmed.
  const Case cases[] = {
      {"1: the ATA serial number of the disk, as the disk stores it", board->Disk()->PartitionHandle(0), kNoBbsIndex, AsStored(host::BootBoard::kSataSerial, 20)},
      {"2: the USB serial number of the stick", board->Usb()->Disk(0)->PartitionHandle(0), kNoBbsIndex, host::BootBoard::kUsbSerial},
      {"3: the NVMe serial number, trailing blanks removed", board->Nvme()->Disk(0).PartitionHandle(0), kNoBbsIndex, u"S5GXNF0R612345"},
      {"4: the controller name of a network child", board->Nic()->BootHandle(1), kNoBbsIndex, u"HTTP IPv4: Intel(R) I350 Gigabit Network Connection"},
      {"5: the PCI identity and instance of a legacy device", nullptr, 0, u"79011022;0"},
      {"5: a second device on the card comes before its description", nullptr, 1, u"79011022;1"},
      {"6: the BBS description of a legacy device off any card", nullptr, 2, u"USB: Kingston"},
      {"nothing to say", nullptr, kNoBbsIndex, u""},
  };
  for (const auto &c : cases) EXPECT_EQ(Identity(c.handle, c.index, c.index != kNoBbsIndex ? &table[c.index] : nullptr), c.identity) << c.name;
}

TEST_F(OptionNamesTest, AUsbDeviceWithoutASerialNumberFallsToTheNextSource) {
  StartBoard(true, false);
  host::UsbController usb({6, 0, 0, 0x1022, 0x15E0, 0x0C0330, host::DevicePathBuilder().PciRoot(0).Pci(7, 1).Pci(0, 0).Build()});
  host::GptLayout layout;
  layout.blockCount = 4096;
  // Both sticks carry the same vendor, product and controller name, so the serial number is all
  // that can tell their identities apart.
  usb.AddStick({2, 0x0951, 0x1666, 0, 0, 0, u"Kingston", u"DataTraveler", u""}, host::BuildGptDisk(layout), u"Kingston DataTraveler");
  usb.AddStick({3, 0x0951, 0x1666, 0, 0, 0, u"Kingston", u"DataTraveler", u"0019E06B9C85"}, host::BuildGptDisk(layout), u"Kingston DataTraveler");
  ASSERT_EQ(usb.Install(platform->Protocols(), platform->Devices().pci, platform->BootServices()), EFI_SUCCESS);
  EXPECT_EQ(Identity(usb.DeviceHandle(0)), u"Kingston DataTraveler") << "iSerialNumber 0: the controller name";
  // The count is taken after the first lookup, so it covers the second one alone. That lookup
  // receives its string in pool memory that the caller must free; the check that one string was
  // handed out makes sure the pool comparison is not passed by never asking.
  const UINTN pools = platform->Memory().OutstandingFor(image).pools;
  EXPECT_EQ(Identity(usb.DeviceHandle(1)), u"0019E06B9C85");
  // The USB stack handed the string over; nothing of it may stay behind.
  ASSERT_EQ(usb.Usb(1).StringsHandedOut().size(), 1u);
  EXPECT_EQ(platform->Memory().OutstandingFor(image).pools, pools);
}

// ---- Step 81 -----------------------------------------------------------------------------------

TEST_F(OptionNamesTest, RefreshRenamesTheBoardsOwnOptionsButNotItsLoaders) {
  StartBoard(true);
  const EFI_HANDLE stick = board->Usb()->Disk(0)->PartitionHandle(0);
  // A path that belongs to no device used here, so an option that still has it afterwards was
  // plainly left alone.
  const std::vector<UINT8> stale = host::DevicePathBuilder().PciRoot(0).Pci(0x1F, 0).Build();
  const std::vector<UINT8> loader = host::DevicePathBuilder().HardDrive(1, 0x800, 0x17DF, host::BootBoard::kNvmeEspGuid).File(u"\\EFI\\x.efi").Build();
  // This option meets every condition: numbered, tagged, bound to a handle, and with a path that
  // names no loader file. Each of the next four fails exactly one of them, in the order tag,
  // number, handle, path. The pointers are read again after the refresh, which therefore has to
  // change options in place.
  BootOption *mine = Add({.number = 1, .priority = 1, .paths = stale, .description = u"old", .tagged = true, .handle = stick});
  BootOption *theirs = Add({.number = 2, .priority = 2, .paths = stale, .description = u"old", .handle = stick});
  BootOption *unnumbered = Add({.priority = 3, .paths = stale, .description = u"old", .tagged = true, .handle = stick});
  BootOption *unbound = Add({.number = 4, .priority = 4, .paths = stale, .description = u"old", .tagged = true});
  BootOption *os = Add({.number = 5, .priority = 5, .paths = loader, .description = u"UEFI OS", .tagged = true, .handle = stick});
  ASSERT_EQ(RefreshOptionNamesAndPaths(), EFI_SUCCESS);
  EXPECT_EQ(Text(mine->Description), u"UEFI: SanDisk Ultra, Partition 1");
  const std::vector<UINT8> partition = board->Usb()->Disk(0)->PartitionPath(0);
  const std::vector<UINT8> rebuilt = PathList(*mine);
  // The rebuilt path must be strictly longer than the partition's; this also keeps the iterator
  // range below inside the vector.
  ASSERT_GT(rebuilt.size(), partition.size());
  EXPECT_EQ(std::vector<UINT8>(rebuilt.begin(), rebuilt.begin() + static_cast<long>(partition.size())), partition) << "the device's path comes first";
  for (const BootOption *o : {theirs, unnumbered, unbound}) {
    EXPECT_EQ(Text(o->Description), u"old");
    EXPECT_EQ(PathList(*o), stale);
  }
  EXPECT_EQ(Text(os->Description), u"UEFI OS");
  EXPECT_EQ(PathList(*os), loader);
}

TEST_F(OptionNamesTest, RefreshNamesEveryNetworkOptionOfACardWithItsPlace) {
  StartBoard(true, false);
  auto nic = Nic0({{false, true, ""}, {true, false, ""}});
  // Several options of each child, as an operating system may leave them: one PCI function.
  const std::vector<UINT8> stale = host::DevicePathBuilder().PciRoot(0).Pci(0x1F, 0).Build();
  // Each option is kept with the name it should get, since the refresh works through the whole
  // list in one call.
  std::vector<std::pair<BootOption *, std::u16string>> options;
  // Even passes use the HTTP child and odd ones the PXE child: i = 3 makes option 4 on
  // BootHandle(1). Three options then share each child and all six one PCI function, and the place
  // must still be put before every name.
  for (UINT16 i = 0; i < 6; ++i) {
    const bool http = i % 2 == 0;
    options.emplace_back(Add({.number = static_cast<UINT16>(i + 1), .priority = i, .paths = stale, .description = u"old", .tagged = true,
                              .handle = nic->BootHandle(http ? 0 : 1)}),
                         http ? u"(B33/D0/F1) UEFI HTTP IPv4: NIC0(MAC:001122334455)" : u"(B33/D0/F1) UEFI PXE IPv6: NIC0(MAC:001122334455)");
  }
  ASSERT_EQ(RefreshOptionNamesAndPaths(), EFI_SUCCESS);
  for (const auto &[option, name] : options) EXPECT_EQ(Text(option->Description), name) << option->BootOptionNumber;
}

}  // namespace
}  // namespace boot
