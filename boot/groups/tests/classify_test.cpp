// Putting devices into groups: the legacy group of a BBS entry, the UEFI group of an option's path
// (with media of the sizes around the USB limits), the disk port of SATA and ATAPI disks, the
// group tables and the tables the fixed-boot-order driver hands back, the names of legacy group
// headers and the legacy group protocol.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "host/disk/storage_controllers.h"
#include "host/legacy/legacy_bios.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/disk_info.h"

namespace boot {
namespace {

using namespace testing;

constexpr UINT64 kGb31 = 31000000000ull;
// A medium of exactly this size already counts as a hard disk, so a USB key has to be smaller.
constexpr UINT64 kUsbLimit = 32001000000ull;

// Ports from 11 on: the board's own USB stick sits at port 1.
std::vector<UINT8> UsbPath(UINT8 port) { port = static_cast<UINT8>(port + 10);
  // The argument is an offset: UsbPath(1) is port 11. Different numbers give different paths,
  // which keeps the media of one test apart.
  return host::DevicePathBuilder().PciRoot(0).Pci(0x08, 0x01).Pci(0x00, 0x03).Usb(port).Build(); }
std::vector<UINT8> WithFile(const std::vector<UINT8> &path) { return host::DevicePathBuilder().Append(path).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build(); }

// The option borrows the bytes of the vector and does not copy them, so its path can be read only
// while the vector exists. The cast is needed because the field is not const; the classifiers are
// expected to read and not to write.
BootOption OptionOf(const std::vector<UINT8> &path) {
  BootOption option;
  option.FilePathList = const_cast<UINT8 *>(path.data());
  option.FilePathListLength = path.size();
  return option;
}

class ClassifyTest : public FboTest {};

TEST_F(ClassifyTest, TheTablesAndTheirRows) {
  EXPECT_EQ(CountFboMapRows(kLegacyFboMap), 8);
  EXPECT_EQ(CountFboMapRows(kUefiFboMap), 9);
  // The dual table is the other two together, 8 + 9 = 17 rows.
  EXPECT_EQ(CountFboMapRows(kDualFboMap), 17);
  EXPECT_EQ(CountFboMapRows(nullptr), 0);
  for (const FboDeviceMap *map : {kLegacyFboMap, kUefiFboMap, kDualFboMap}) {
    EXPECT_EQ(FindFboMapRow(map, kFboUnclassified), kFboNoRow) << "0x27 belongs to no group";
    EXPECT_EQ(FindFboMapRow(map, kFboUefiSdCard), kFboNoRow);
    EXPECT_EQ(FindFboMapRow(map, kFboSdCard), kFboNoRow);
  }
  EXPECT_EQ(FindFboMapRow(kDualFboMap, kFboUefiHardDisk), 8) << "the dual table lists the UEFI rows after the legacy ones";
  // Row indexes start at 0, so 8 is the last of the nine UEFI rows.
  EXPECT_EQ(FindFboMapRow(kUefiFboMap, kFboUefiApp), 8);
  EXPECT_EQ(kLegacyFboMap[4].Attr, 0x06) << "USB key";
  EXPECT_EQ(kLegacyFboMap[0].Attr, kFboMapAttrDisk);
  // A table with no ending row within the rows a list can hold counts as none.
  std::vector<FboDeviceMap> endless(40, FboDeviceMap{kFboHardDisk, 2, 0xFF, 8});
  // The count has to stop at a bound of its own. It then gives 0 and not the number of rows seen
  // so far, so such a table is never used in part.
  EXPECT_EQ(CountFboMapRows(endless.data()), 0);
}

TEST_F(ClassifyTest, LegacyGroupsOfBbsEntries) {
  const EFI_HANDLE key = media->AddDisk(UsbPath(1), kGb31, false);
  const EFI_HANDLE big = media->AddDisk(UsbPath(2), kUsbLimit, false);
  struct Case {
    UINT16 type;
    UINT8 classCode, subClass;
    EFI_HANDLE handle;
    UINT16 group;
  };
  // The BBS type is looked at together with the class codes. The handle matters for USB hard
  // drives, where the size of the medium separates a key from a hard disk; if it cannot be
  // measured, the hard disk group is chosen.
  const Case cases[] = {
      {BBS_TYPE_HARDDRIVE, 0x01, 0x06, nullptr, kFboHardDisk},   // SATA
      {BBS_TYPE_HARDDRIVE, 0x01, 0x08, nullptr, kFboHardDisk},   // NVMe in legacy mode
      {BBS_TYPE_HARDDRIVE, 0x08, 0x05, nullptr, kFboNoGroup},    // SD card: 0x12 has no row
      {BBS_TYPE_HARDDRIVE, 0x0C, 0x03, key, kFboUsbKey},         // 31 GB stick
      {BBS_TYPE_HARDDRIVE, 0x0C, 0x03, big, kFboUsbHardDisk},    // exactly the limit
      {BBS_TYPE_HARDDRIVE, 0x0C, 0x03, nullptr, kFboUsbHardDisk},  // no block I/O: not a key
      {BBS_TYPE_CDROM, 0x01, 0x01, nullptr, kFboCdDvd},
      {BBS_TYPE_CDROM, 0x0C, 0x03, nullptr, kFboUsbCdDvd},
      {BBS_TYPE_EMBEDDED_NETWORK, 0x02, 0x00, nullptr, kFboNetwork},
      {BBS_TYPE_EMBEDDED_NETWORK, 0x0C, 0x03, nullptr, kFboUsbLan},
      {BBS_TYPE_FLOPPY, 0x01, 0x02, nullptr, kFboUsbFloppy},
      {BBS_TYPE_USB, 0x0C, 0x03, nullptr, kFboNoGroup},  // 0x05 has no row
      {BBS_TYPE_BEV, 0x02, 0x00, nullptr, kFboNoGroup},
      {7, 0x01, 0x00, nullptr, kFboNoGroup},
  };
  for (const Case &c : cases) {
    const BBS_TABLE entry = host::LegacyBiosStandIn::DeviceEntry(c.type, 1, 0, 1, 0, c.classCode, c.subClass, c.handle);
    EXPECT_EQ(GetLegacyFboGroup(&entry), c.group) << "type " << c.type << " class " << +c.classCode << "/" << +c.subClass;
  }
  // No entry gives the same answer as an entry that belongs to no group.
  EXPECT_EQ(GetLegacyFboGroup(nullptr), kFboNoGroup);
  // Skipped for the boot: the raw BBS type.
  State().fbo.skip = true;
  const BBS_TABLE floppy = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_FLOPPY, 1, 0, 1, 0, 1, 2);
  EXPECT_EQ(GetLegacyFboGroup(&floppy), BBS_TYPE_FLOPPY);
  // The flag is cleared again because the next check needs the normal path, where the table is
  // consulted.
  State().fbo.skip = false;
  // A legacy table of no rows puts nothing in a group.
  static const FboDeviceMap empty[1] = {{0, 0, 0, 0}};
  // The first row is already the ending row. The array is static because the state keeps a pointer
  // to it beyond this statement.
  State().fbo.legacyMap = empty;
  EXPECT_EQ(GetLegacyFboGroup(&floppy), kFboNoGroup);
}

TEST_F(ClassifyTest, DiskPortsOfSataAndAtapiDisks) {
  struct Case {
    bool atapi;
    UINT8 function;
    UINT32 channel, device;
    UINT16 port;
  };
  // At function 1 an ATAPI port fits device * 2 + channel, so channel 1 on device 1 is port 3.
  // Function 5 starts at 4 and has two ports, and its other two positions give 0. A SATA disk uses
  // the channel as its port.
  const Case cases[] = {
      {true, 1, 0, 0, 0}, {true, 1, 1, 0, 1}, {true, 1, 0, 1, 2}, {true, 1, 1, 1, 3},
      // The controller at function 5 holds ports 4 and 5.
      {true, 5, 0, 0, 4}, {true, 5, 1, 0, 5}, {true, 5, 0, 1, 0}, {true, 5, 1, 1, 0},
      // Past the table, and answers far out of range: no port rather than a read past it.
      {true, 5, 2, 1, 0xFF}, {true, 1, 0, 0xFFFFFFFF, 0xFF}, {true, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF},
      {false, 1, 3, 0, 3}, {false, 1, 0x1000, 0, 0xFF},
  };
  // The installed protocols belong to these objects, so they are kept until the test ends and not
  // just for one pass.
  std::vector<std::unique_ptr<host::DiskInfo>> infos;
  UINT8 bus = 0x10;
  for (const Case &c : cases) {
    host::DevicePathBuilder path;
    path.PciRoot(bus++).Pci(0x14, c.function);  // a root of its own keeps each path apart
    // The masking only keeps the path node in form. The port comes from the disk information
    // below, which gets the full values; otherwise device 0xFFFFFFFF would look like device 1 and
    // yield port 2.
    if (c.atapi)
      path.Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {static_cast<UINT8>(c.channel & 1), static_cast<UINT8>(c.device & 1), 0, 0});
    else
      path.Sata(static_cast<UINT16>(c.channel));
    const EFI_HANDLE disk = media->AddDisk(path.Build(), 1 << 20, false);
    infos.push_back(std::make_unique<host::DiskInfo>(kEfiDiskInfoAhciInterfaceGuid, std::vector<UINT8>{}, c.channel, c.device));
    ASSERT_EQ(infos.back()->Install(platform->Core().Protocols(), disk), EFI_SUCCESS);
    EXPECT_EQ(GetDiskPortNumber(disk), c.port) << "function " << +c.function << " channel " << c.channel << " device " << c.device;
  }
  const EFI_HANDLE plain = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(0x14, 7).Build(), 1 << 20, false);
  // A disk without the protocol gets the value for any port, not 0xFF as an error of its own or
  // port 0, and a null handle is treated the same way.
  EXPECT_EQ(GetDiskPortNumber(plain), kFboAnyPort) << "no disk information";
  EXPECT_EQ(GetDiskPortNumber(nullptr), kFboAnyPort);
}

TEST_F(ClassifyTest, TheMessagingNodeLastBeforeTheDiskDecides) {
  // The ATAPI rule holds only when the last messaging node is ATAPI.
  const EFI_HANDLE disk = media->AddDisk(host::DevicePathBuilder()
                                             .PciRoot(0)
                                             .Pci(0x14, 5)
                                             .Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {1, 1, 0, 0})
                                             .Sata(0)
                                             .Build(),
                                         1 << 20, false);
  // Channel 1 and device 1 at function 5 would give port 0 by the ATAPI rule. The expected 1 is
  // the channel itself, so the SATA node after the ATAPI one must have decided.
  host::DiskInfo info(kEfiDiskInfoAhciInterfaceGuid, {}, 1, 1);
  ASSERT_EQ(info.Install(platform->Core().Protocols(), disk), EFI_SUCCESS);
  EXPECT_EQ(GetDiskPortNumber(disk), 1);
}

TEST_F(ClassifyTest, UefiGroupsOfPaths) {
  PrepareMaps();
  const EFI_HANDLE key = media->AddDisk(UsbPath(1), kGb31);
  const EFI_HANDLE big = media->AddDisk(UsbPath(2), kUsbLimit);
  // The handles of these three are not used again, but the media have to exist: the classifier
  // finds them through the USB paths in the table and measures them.
  const EFI_HANDLE floppy = media->AddDisk(UsbPath(3), 500000000, false);
  const EFI_HANDLE stick = media->AddDisk(UsbPath(4), 4000000000ull, false);
  const EFI_HANDLE drive = media->AddDisk(UsbPath(5), kUsbLimit, false);
  const std::vector<UINT8> usbClass = host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).UsbClass(0x0781, 0x5581, 8, 6, 0x50).Build();
  const std::vector<UINT8> usbNic = host::DevicePathBuilder().Append(UsbPath(6)).Mac(host::BootBoard::NicMac()).Ipv4().Build();
  const std::vector<UINT8> sd = host::DevicePathBuilder().PciRoot(0).Pci(0x14, 7).Node(MESSAGING_DEVICE_PATH, 0x1A, {0}).Build();
  const std::vector<UINT8> cd = host::DevicePathBuilder().PciRoot(0).Pci(0x14, 1).Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, std::vector<UINT8>(20, 0)).Build();
  const std::vector<UINT8> usbCd = host::DevicePathBuilder().Append(UsbPath(7)).Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, std::vector<UINT8>(20, 0)).Build();
  const std::vector<UINT8> hdOnly = [] {
    // The last 46 bytes are the hard-drive node of 42 bytes and the END node of 4, which leaves
    // out the nodes that lead to the controller.
    const std::vector<UINT8> esp = host::BootBoard::EspPath();
    // The hard-drive node alone, as a short-form option stores it.
    return std::vector<UINT8>(esp.end() - 46, esp.end());
  }();
  const std::vector<UINT8> builtIn = host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, [] {
                                       std::vector<UINT8> guid(16);
                                       std::memcpy(guid.data(), &kBuiltInAppVendorGuid, 16);
                                       return guid;
                                     }()).Build();
  const std::vector<UINT8> endOnly = {0x7F, 0xFF, 4, 0};
  struct Case {
    const char *what;
    std::vector<UINT8> path;
    UINT32 group;
  };
  // For USB media the size decides: 500 MB is a floppy, 4 GB a key, and the limit itself a hard
  // disk. The last row names a port with no medium, so there is nothing to measure.
  const std::vector<Case> cases = {
      {"31 GB USB stick, partition", WithFile(media->PartitionPath(key)), kFboUefiUsbKey},
      {"USB disk at the limit, partition", WithFile(media->PartitionPath(big)), kFboUefiUsbHardDisk},
      {"500 MB USB medium", UsbPath(3), kFboUefiUsbFloppy},
      {"4 GB USB medium", UsbPath(4), kFboUefiUsbKey},
      {"USB medium at the limit", UsbPath(5), kFboUefiUsbHardDisk},
      {"USB class node", usbClass, kFboUefiUsbHardDisk},
      {"USB NIC", usbNic, kFboUefiUsbLan},
      {"SD card", sd, kFboUefiSdCard},
      {"CD-ROM", cd, kFboUefiCdDvd},
      {"USB CD-ROM", usbCd, kFboUefiUsbCdDvd},
      {"internal disk, full path", WithFile(host::BootBoard::EspPath()), kFboUefiHardDisk},
      {"internal disk, short form", WithFile(hdOnly), kFboUefiHardDisk},
      {"built-in application", builtIn, kFboUefiApp},
      {"END alone", endOnly, kFboUnclassified},
      {"USB with nothing behind it", UsbPath(9), kFboUnclassified},
  };
  (void)floppy, (void)stick, (void)drive;
  for (const Case &c : cases) {
    const BootOption option = OptionOf(c.path);
    EXPECT_EQ(ClassifyUefiBootDevice(option), c.group) << c.what;
  }
  // The network card's own boot children: PXE by its MAC node, HTTP by its IP node.
  EXPECT_EQ(ClassifyUefiBootDevice(OptionOf(board->Nic()->BootPath(0))), kFboUefiNetwork);
  EXPECT_EQ(ClassifyUefiBootDevice(OptionOf(board->Nic()->BootPath(1))), kFboUefiNetwork);
  BootOption none;
  // An option without any path gets all ones, which is a different answer from the 0x27 of a path
  // that fits no group.
  EXPECT_EQ(ClassifyUefiBootDevice(none), 0xFFFFFFFFu);
  // A node that runs past the path: no group.
  std::vector<UINT8> broken = UsbPath(1);
  // This is the low byte of the first node's length, so that node now claims 240 bytes and reaches
  // far past the end of the path.
  broken[2] = 0xF0;
  EXPECT_EQ(ClassifyUefiBootDevice(OptionOf(broken)), kFboUnclassified);
}

TEST_F(ClassifyTest, UsbMediaTooLargeToMeasureAreHardDisks) {
  const EFI_HANDLE huge = media->AddDisk(UsbPath(1), 1 << 20, false);
  media->SetMedia(huge, ~UINT64(0), 512);
  EXPECT_EQ(ClassifyUefiBootDevice(OptionOf(UsbPath(1))), kFboUefiUsbHardDisk);
  EXPECT_FALSE(IsUsbKeySize(huge));
  // 2^60 blocks of 2^16 bytes make 2^76. Cut to 64 bits the product would be close to zero and
  // pass for a small key, so the overflow has to be noticed.
  media->SetMedia(huge, UINT64(1) << 60, 0x10000);
  EXPECT_FALSE(IsUsbKeySize(huge)) << "the size product overflows";
  media->SetMedia(huge, 1000, 512);
  // About 512 KB is enough: the check has an upper limit but no lower one near this size.
  EXPECT_TRUE(IsUsbKeySize(huge));
  EXPECT_FALSE(IsUsbKeySize(nullptr));
}

class ClassifyWithoutDriver : public FboTest {
 protected:
  // Starts the board itself and does not call the SetUp of FboTest, so tests of this class cannot
  // count on what that prepares.
  void SetUp() override {
    host::BootBoardOptions options = StepBoard();
    options.fixedBootOrder = false;
    Start(options);
  }
};

TEST_F(ClassifyWithoutDriver, AnInternalDiskIsInNoGroupWithoutTheFixedBootOrderDriver) {
  const std::vector<UINT8> path = WithFile(host::BootBoard::EspPath());
  // The same path is a kFboUefiHardDisk in the path test, where the driver is present and the maps
  // are prepared.
  EXPECT_EQ(ClassifyUefiBootDevice(OptionOf(path)), kFboUnclassified);
}

TEST_F(ClassifyTest, DiskRowsWithPortsTakeTheDisksOnThem) {
  // A board whose tables name the disks by port: the UEFI row of port 1 and a legacy row of port 0.
  host::BootBoardOptions options = StepBoard();
  // The third field is the port and 0xFF accepts any. The second row lacks the disk attribute, so
  // the search for a disk's group has to pass over it even though its port would match.
  options.fixedBootOrderTables.uefi = std::vector<FboDeviceMap>{{0x30, 0, 1, kFboMapAttrDisk}, {kFboUefiHardDisk, 0, 0xFF, 0x02}, {0, 0, 0, 0}};
  options.fixedBootOrderTables.legacy = std::vector<FboDeviceMap>{{0x0D, 2, 0, kFboMapAttrDisk}, {kFboHardDisk, 2, 0xFF, kFboMapAttrDisk}, {0, 0, 0, 0}};
  media.reset();
  Start(options);
  media = std::make_unique<FakeMedia>();
  PrepareMaps();
  // The ending row is not counted.
  EXPECT_EQ(CountFboMapRows(UefiMap()), 2) << "the driver's tables are in use";
  // The board's SATA disk sits at port 0.
  BootOption option = OptionOf(WithFile(host::BootBoard::EspPath()));
  option.DeviceHandle = board->Disk()->PartitionHandle(0);
  EXPECT_EQ(FindUefiDiskGroup(option), kFboUnclassified) << "port 0 has no UEFI row and the other row is no disk row";
  const EFI_HANDLE second = media->AddDisk(host::DevicePathBuilder().PciRoot(3).Pci(0x08, 0x02).Pci(0, 0).Sata(1).Build(), 1 << 20, false);
  // For this SATA disk the channel is the port, so channel 1 leads to the row of port 1.
  host::DiskInfo info(kEfiDiskInfoAhciInterfaceGuid, {}, 1, 0);
  ASSERT_EQ(info.Install(platform->Core().Protocols(), second), EFI_SUCCESS);
  option.DeviceHandle = second;
  EXPECT_EQ(FindUefiDiskGroup(option), 0x30);
  const BBS_TABLE entry = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 5, 0, 0, 1, 6, board->Disk()->Handle());
  // Both legacy rows accept a disk on port 0; the one that names the port comes first and wins.
  EXPECT_EQ(GetLegacyFboGroup(&entry), 0x0D);
}

TEST_F(ClassifyTest, TablesTheDriverHandsBackAreCheckedBeforeUse) {
  host::BootBoardOptions options = StepBoard();
  // Seventeen legacy rows cannot fit a legacy list of 16 places; the UEFI table has no end.
  options.fixedBootOrderTables.legacy = std::vector<FboDeviceMap>(17, FboDeviceMap{kFboHardDisk, 2, 0xFF, 8});
  // The table is properly ended, so the only thing wrong with it is the number of rows.
  options.fixedBootOrderTables.legacy->push_back({0, 0, 0, 0});
  options.fixedBootOrderTables.uefi = std::vector<FboDeviceMap>(40, FboDeviceMap{kFboUefiHardDisk, 0, 0xFF, 8});
  options.fixedBootOrderTables.dual = std::vector<FboDeviceMap>{{kFboUefiNetwork, 0, 0xFF, 0}, {0, 0, 0, 0}};
  media.reset();
  Start(options);
  media = std::make_unique<FakeMedia>();
  PrepareMaps();
  EXPECT_EQ(LegacyMap(), kLegacyFboMap);
  EXPECT_EQ(UefiMap(), kUefiFboMap);
  // Each table is judged by itself: the dual one is accepted although the other two from the same
  // driver were replaced by the built-in ones.
  EXPECT_EQ(CountFboMapRows(DualMap()), 1);
  EXPECT_NE(DualMap(), kDualFboMap);
  // What the driver was given: the three built-in tables, UEFI first.
  EXPECT_EQ(board->FixedBootOrder()->SetOrder(), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(board->FixedBootOrder()->GivenDual().size(), 17u);
}

TEST_F(ClassifyTest, NamesOfLegacyGroupHeaders) {
  struct Case {
    UINT16 type;
    bool header;
    const char16_t *name;
  };
  // For the disk types the number in the name is the type less 12, so 13 is Hard Drive1 and 17 is
  // Hard Drive5. Type 12 has no name, and neither has a known type on an option that is no group
  // header.
  const Case cases[] = {
      {9, true, u"USB HDD"},      {10, true, u"USB CD"},      {8, true, u"USB Floppy"},   {11, true, u"USB KEY"},
      {13, true, u"Hard Drive1"}, {17, true, u"Hard Drive5"}, {19, true, u"NVME"},        {12, true, nullptr},
      {2, true, nullptr},         {9, false, nullptr},
  };
  for (const Case &c : cases) {
    const std::vector<UINT8> path = host::DevicePathBuilder().Bbs(c.type).Build();
    BootOption option = OptionOf(path);
    option.GroupHeader = c.header ? 1 : 0;
    CHAR16 name[32] = {};
    const UINTN length = GetLegacyGroupOptionName(option, name, 32);
    if (c.name == nullptr) {
      EXPECT_EQ(length, 0u) << c.type;
    } else {
      EXPECT_EQ(std::u16string(name), std::u16string(c.name));
      // The returned length leaves out the terminating zero.
      EXPECT_EQ(length, std::u16string(c.name).size());
    }
  }
  const std::vector<UINT8> path = host::DevicePathBuilder().Bbs(9).Build();
  BootOption option = OptionOf(path);
  option.GroupHeader = 1;
  // Room for three characters and the terminator, so a name such as USB HDD cannot fit and must be
  // cut with the last place still zero.
  CHAR16 small[4] = {};
  EXPECT_LE(GetLegacyGroupOptionName(option, small, 4), 3u) << "cut to the buffer";
  EXPECT_EQ(small[3], 0);
  State().fbo.skip = true;
  EXPECT_EQ(GetLegacyGroupOptionName(option, small, 4), 0u);
}

TEST_F(ClassifyTest, TheLegacyGroupProtocolAnswersByIndex) {
  // The board is started again because the entries have to be in the legacy BIOS table from the
  // beginning, and the media are dropped and remade around that.
  media.reset();
  Start(StepBoard(true, {host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_CDROM, 1, 0, 1, 0, 0x0C, 0x03),
                        host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 2, 0, 2, 0, 0x02, 0x00)}));
  media = std::make_unique<FakeMedia>();
  PrepareMaps();
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kFboLegacyGroupProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto *protocol = static_cast<FboLegacyGroupProtocol *>(interface);
  EXPECT_EQ(protocol->GetBbsIndexFboGroup(0), kFboUsbCdDvd);
  EXPECT_EQ(protocol->GetBbsIndexFboGroup(1), kFboNetwork);
  // The table has two entries, so index 2 is the first one past its end.
  EXPECT_EQ(protocol->GetBbsIndexFboGroup(2), 0xFFFF) << "past the table";
  EXPECT_EQ(protocol->GetBbsIndexFboGroup(0xFFFF), 0xFFFF);
}

TEST_F(ClassifyTest, WithoutALegacyBiosTheProtocolAnswersNone) {
  PrepareMaps();
  // The answer equals that for an index past the table, so a caller cannot tell the two cases
  // apart.
  EXPECT_EQ(GetBbsIndexFboGroup(0), 0xFFFF);
}

}  // namespace
}  // namespace boot
