// The fixed boot order's steps one at a time, over option lists laid out by the test: the legacy
// group types (63), Windows To Go (64), the legacy device orders (74, 75), network devices last
// (76), the indication (78), the tags (80, 88), the BBS types (84, 86), the one-boot group move and
// the BMC's override (87), the legacy device orders with the group node in the stored path (95,
// read back by efibootdump), the default UEFI order (98), the information hooks (99) and the
// setup orders (100).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "host/legacy/legacy_bios.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"

namespace boot {
namespace {

using namespace testing;

// A vendor node takes 20 bytes for its header and GUID, so the usual 22 leave two for the type,
// low byte first: 0x000B becomes 0B 00. A larger length pads with zeros to make a node of the
// wrong size; it must not be below 22, or the type would be cut.
std::vector<UINT8> GroupNode(UINT16 type, UINT8 length = 22) {
  std::vector<UINT8> data = {static_cast<UINT8>(type), static_cast<UINT8>(type >> 8)};
  data.resize(length - 20, 0);
  return host::DevicePathBuilder().Vendor(kFboGroupNodeGuid, data).Build();
}
std::vector<UINT8> BbsPath(UINT16 type) { return host::DevicePathBuilder().Bbs(type).Build(); }
// A BBS node, then more nodes of the same path.
std::vector<UINT8> BbsWith(UINT16 type, const std::vector<UINT8> &rest) {
  return host::DevicePathBuilder().Bbs(type).Append(rest).Build();
}
// The device type follows the four-byte node header. The path has to start with a BBS node, and
// the read is unaligned because device path nodes are packed.
UINT16 BbsTypeOf(const BootOption &option) { return ReadUnaligned16(option.FilePathList + 4); }
std::vector<UINT8> Numbers16(std::initializer_list<UINT16> values) { return Le16(values); }

// A short path that starts at the partition. The tests use it wherever a UEFI hard disk option is
// needed, and several options may share it.
const std::vector<UINT8> kHdPath = host::DevicePathBuilder().HardDrive(1, 0x800, 0x37DF, host::BootBoard::kEspGuid).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();

// Adds a board with legacy BIOS entries to the common fixture. Tests that need them call
// StartLegacy first; the others call PrepareMaps on the board they already have.
class FboStepTest : public FboTest {
 protected:
  // Legacy entries: four disks (two of them USB, a key and a large disk) and a network card.
  void StartLegacy() {
    // The fake media is released before the board is replaced and made anew on the new one, so
    // handles taken before StartLegacy must not be used after it.
    media.reset();
    Start(StepBoard(true, {
                             host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 5, 0, 0, 0x01, 0x06),
                             host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 2, 5, 0, 0, 0x01, 0x06),
                             host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 3, 5, 0, 0, 0x01, 0x06),
                             host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 4, 4, 0, 3, 0x0C, 0x03),
                             host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 5, 0x21, 0, 1, 0x02, 0x00),
                         }));
    media = std::make_unique<FakeMedia>();
    PrepareMaps();
  }
  // Points into the BIOS's own table, so a test can change an entry in place. Indices 0 to 3 are
  // the disks and 4 is the network card; a larger one throws.
  BBS_TABLE *Entry(UINT16 index) { return &board->LegacyBios()->Table().at(index); }
};

// ---- 63 ---------------------------------------------------------------------------------------

TEST_F(FboStepTest, LegacyGroupTypesComeBackFromTheGroupNodeOfExactlyTwentyTwoBytes) {
  // Four options separate the conditions: a BBS node with a group node of the right size, one of
  // the wrong size, no group node, and a group node without a BBS node before it.
  BootOption *restored = Add({.number = 1, .paths = BbsWith(2, GroupNode(kFboUsbKey))});
  // The node carries the same GUID and type as the one above and is two bytes longer; the length
  // alone must disqualify it.
  BootOption *wrongLength = Add({.number = 2, .paths = BbsWith(2, GroupNode(kFboUsbKey, 24))});
  BootOption *none = Add({.number = 3, .paths = BbsPath(3)});
  BootOption *uefi = Add({.number = 4, .paths = Cat({GroupNode(kFboUsbKey)})});
  // The path is compared as bytes, because this option has no BBS type that could be read.
  const std::vector<UINT8> uefiBefore = PathList(*uefi);
  RestoreLegacyGroupTypes();
  EXPECT_EQ(BbsTypeOf(*restored), kFboUsbKey);
  // The types 2 and 3 are those the BBS nodes were built with, so the restore left them alone.
  EXPECT_EQ(BbsTypeOf(*wrongLength), 2);
  EXPECT_EQ(BbsTypeOf(*none), 3);
  EXPECT_EQ(PathList(*uefi), uefiBefore);
}

// ---- 64 ---------------------------------------------------------------------------------------

TEST_F(FboStepTest, WindowsToGoBootsWithItsGroupFirstAndThePrioritiesComeBackAfter) {
  PrepareMaps();
  // The path leads to a partition of the board's real USB disk, so that the option can be
  // classified by its device.
  const std::vector<UINT8> stick = host::DevicePathBuilder().Append(board->Usb()->Disk(0)->PartitionPath(0)).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  Add({.number = 1, .paths = kHdPath, .description = u"UEFI OS"});
  BootOption *wtg = Add({.number = 7, .paths = stick, .description = u"USB Entry for Windows To Go"});
  // The option has to lead BootOrder for its group to be moved; the order {1, 7} further down
  // shows the other case.
  ASSERT_EQ(SetVariable(u"BootOrder", Numbers16({7, 1})), EFI_SUCCESS);
  // Row 4 is expected in front below because the stick counts as a USB key; this stops the test if
  // the classification differs.
  ASSERT_EQ(ClassifyUefiBootDevice(*wtg), kFboUefiUsbKey);
  ApplyWindowsToGoPriorities();
  // The dual list has the eight legacy rows before the nine UEFI rows, so UEFI row 4 is 8 + 4 =
  // 12. The expected list is 12, then 0 to 11 and 13 to 16.
  std::vector<UINT16> dual = {12};
  for (UINT16 i = 0; i < 17; ++i)
    if (i != 12) dual.push_back(i);
  // The row moves to the front and those before it shift down one place, unlike the one-boot move
  // further down, which exchanges two rows.
  EXPECT_EQ(GetPriorities(), (Priorities{1, Rows(8), {4, 0, 1, 2, 3, 5, 6, 7, 8}, dual}));
  // The list as it was before the move; the restore at the end depends on it.
  EXPECT_EQ(GetFbo(u"WtgUefiPriority"), Numbers16({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Seventeen rows of two bytes each.
  EXPECT_EQ(GetFbo(u"WtgDualPriority")->size(), 34u);
  // Once more: already first, nothing saved again.
  ApplyWindowsToGoPriorities();
  // Saving again would store the moved list, and the original order would be lost.
  EXPECT_EQ(GetFbo(u"WtgUefiPriority"), Numbers16({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Windows To Go not first: nothing changes.
  ASSERT_EQ(SetVariable(u"BootOrder", Numbers16({1, 7})), EFI_SUCCESS);
  ApplyWindowsToGoPriorities();
  // The moved order stays as long as the option exists, even when it no longer leads BootOrder.
  EXPECT_EQ(GetPriorities().uefi, (std::vector<UINT16>{4, 0, 1, 2, 3, 5, 6, 7, 8}));
  // Gone: the saved lists come back and go.
  FreeBootOption(State().bootOptions, wtg);
  ApplyWindowsToGoPriorities();
  // Once the option is gone the saved lists are written back, and the saved variables are then
  // deleted so that they cannot be restored a second time.
  EXPECT_EQ(GetPriorities(), DefaultPriorities());
  EXPECT_FALSE(GetFbo(u"WtgUefiPriority"));
  EXPECT_FALSE(GetFbo(u"WtgDualPriority"));
}

// The list of options is empty here, so each call takes the path that restores a saved list.
TEST_F(FboStepTest, ASavedWindowsToGoListThatIsNoListRestoresNothing) {
  PrepareMaps();
  const Priorities moved = {1, Rows(8), {4, 0, 1, 2, 3, 5, 6, 7, 8}, Rows(17)};
  // Three ways to be no list: too few rows, row 0 twice, and a row number out of range. The last
  // uses 10 because 9 can stand in a list, as the mark of a row without a place.
  const std::vector<std::vector<UINT8>> bad = {Numbers16({0, 1, 2}), Numbers16({0, 0, 1, 2, 3, 4, 5, 6, 7}), Numbers16({0, 1, 2, 3, 4, 5, 6, 7, 10})};
  for (const auto &saved : bad) {
    // The priorities are set again for each case, so an earlier case cannot hide a change made by
    // a later one.
    SetPriorities(moved);
    ASSERT_EQ(SetFbo(u"WtgUefiPriority", saved), EFI_SUCCESS);
    ApplyWindowsToGoPriorities();
    EXPECT_EQ(GetPriorities(), moved);
    EXPECT_FALSE(GetFbo(u"WtgUefiPriority")) << "it goes";
  }
}

// ---- 74 ---------------------------------------------------------------------------------------

TEST_F(FboStepTest, TheUefiDeviceOrderSwitchesEveryUefiOptionOfEachNumber) {
  PrepareMaps();
  // Set in an entry, this bit says the option is switched off; the rest is the option's number.
  constexpr UINT32 off = kUefiEntryDisabled;
  // The options start in the state opposite to the one the order asks for, so a switch that is not
  // made shows up.
  BootOption *five = Add({.number = 5, .paths = kHdPath, .attributes = 0});
  // Shares number 5 with the UEFI option above, to show that the number alone does not select an
  // option.
  BootOption *legacyFive = Add({.number = 5, .paths = BbsPath(kFboHardDisk), .attributes = 0});
  BootOption *sixA = Add({.number = 6, .paths = kHdPath, .attributes = 1});
  BootOption *seven = Add({.number = 7, .paths = kHdPath, .attributes = 1});
  // A second option numbered 6, apart from the first in the list: the search must not stop at the
  // first match.
  BootOption *sixB = Add({.number = 6, .paths = kHdPath, .attributes = 1});
  BootOption *eight = Add({.number = 8, .paths = kHdPath, .attributes = 0});
  // 7 is named twice: the later entry has the last word.
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {5, off | 6, 7}}, {kFboUefiNetwork, {off | 7, 9}}})), EFI_SUCCESS);
  // Number 9 belongs to no option and is passed over. Option 7 is a disk path, yet the network
  // record switches it: the number decides, and the record's group is not looked at.
  ApplyDevOrdersToOptions();
  EXPECT_EQ(five->Attributes & 1, 1u);
  EXPECT_EQ(legacyFive->Attributes & 1, 0u) << "a legacy option is the legacy order's";
  EXPECT_EQ(sixA->Attributes & 1, 0u);
  EXPECT_EQ(sixB->Attributes & 1, 0u);
  EXPECT_EQ(seven->Attributes & 1, 0u);
  EXPECT_EQ(eight->Attributes & 1, 0u) << "named by no entry";
}

// A device's priority changes by 256 for each place between the recorded order and the one in
// force, so the two lists have to be read together.
TEST_F(FboStepTest, TheLegacyDeviceOrderMovesEachDeviceByItsPlaceAndSwitchesItOnOrOff) {
  StartLegacy();
  // Four hard disks of group 0x02 (the fourth is past the order recorded) and a network card.
  BootOption *d0 = Add({.number = 1, .priority = 256, .paths = BbsPath(2), .bbsIndex = 0, .entry = Entry(0)});
  BootOption *d1 = Add({.number = 1, .priority = 512, .paths = BbsPath(2), .bbsIndex = 1, .entry = Entry(1)});
  BootOption *d2 = Add({.number = 1, .priority = 768, .paths = BbsPath(2), .bbsIndex = 2, .entry = Entry(2)});
  BootOption *nic = Add({.number = 2, .priority = 1024, .paths = BbsPath(6), .bbsIndex = 4, .entry = Entry(4)});
  // Has no BBS entry and counts as the fourth of its group by the group node in its path. The
  // recorded order has three places, so neither priority nor attributes change.
  BootOption *lost = Add({.number = 3, .priority = 1280, .paths = BbsWith(2, GroupNode(kFboHardDisk)), .attributes = 0});
  ASSERT_EQ(SetFbo(u"OriFboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0, 1, 2}}})), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {2, 0, 0xFF01}}})), EFI_SUCCESS);
  // From {0,1,2} to {2,0,1}: device 0 goes from place 0 to 1, 256 + 256 = 512; device 1 from 1 to
  // 2, 512 + 256 = 768; device 2 from 2 to 0, 768 - 512 = 256. The 0xFF in the high byte of 0xFF01
  // switches device 1 off.
  ApplyDevOrdersToOptions();
  EXPECT_EQ(d0->Priority, 512u);
  EXPECT_EQ(d1->Priority, 768u);
  EXPECT_EQ(d1->Attributes & 1, 0u) << "disabled in the order in force";
  EXPECT_EQ(d2->Priority, 256u) << "moved up two places: the change is signed";
  EXPECT_EQ(nic->Priority, 1024u) << "no record of its group";
  EXPECT_EQ(lost->Priority, 1280u) << "the fourth of its group is past the recorded order";
  EXPECT_EQ(lost->Attributes, 0u);
}

TEST_F(FboStepTest, ALegacyPriorityNeverWrapsBelowOne) {
  StartLegacy();
  BootOption *d0 = Add({.number = 1, .priority = 256, .paths = BbsPath(2), .bbsIndex = 0, .entry = Entry(0)});
  // A priority of 2 is less than one step of 256, so moving up one place would give -254.
  // Unsigned, that would be a huge number and put the device last; the result is held at 1.
  BootOption *d1 = Add({.number = 1, .priority = 2, .paths = BbsPath(2), .bbsIndex = 1, .entry = Entry(1)});
  ASSERT_EQ(SetFbo(u"OriFboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0, 1}}})), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {1, 0}}})), EFI_SUCCESS);
  ApplyDevOrdersToOptions();
  EXPECT_EQ(d0->Priority, 512u);
  EXPECT_EQ(d1->Priority, 1u);
  // A record that does not hold together changes nothing.
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", {2, 0, 0, 0, 9, 0, 0, 0}), EFI_SUCCESS);
  // The record's length field says 9, more than the two bytes behind it. Had the earlier order
  // been applied once more, device 0 would now be at 768.
  ApplyDevOrdersToOptions();
  EXPECT_EQ(d0->Priority, 512u);
}

// ---- 75, legacy side ------------------------------------------------------------------------------

TEST_F(FboStepTest, TheSetupPageReordersALegacyGroupWhenItShowsTheDevicesTheListHolds) {
  // The devices start in the order 0, 1, 2 with priorities 256, 512 and 768, so each value
  // afterwards names a place.
  StartLegacy();
  BootOption *d0 = Add({.number = 1, .priority = 256, .paths = BbsPath(2), .bbsIndex = 0, .entry = Entry(0)});
  BootOption *d1 = Add({.number = 1, .priority = 512, .paths = BbsPath(2), .bbsIndex = 1, .entry = Entry(1)});
  BootOption *d2 = Add({.number = 1, .priority = 768, .paths = BbsPath(2), .bbsIndex = 2, .entry = Entry(2)});
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0, 1, 2}}})), EFI_SUCCESS);
  // What the page displayed, by place. The page's numbers are read against this record, so it has
  // to agree with the device order before the page can be applied.
  ASSERT_EQ(SetFbo(u"FboLegacySceOrder", SceOrderBytes({{kFboHardDisk, {0, 1, 2}}})), EFI_SUCCESS);
  // The page starts with each place switched off, and the test fills in the places of the group it
  // wants to change.
  std::vector<UINT8> page(kFixedBootSize, kFixedBootDisabled);
  // The values are places in the displayed order, and 18 means off. Device 1 is named by no place,
  // so it goes behind the named ones: 2, 0, then 1 switched off.
  page[0] = 2, page[1] = 18, page[2] = 0;  // device 2 first, device 1 off
  ASSERT_EQ(SetVariable(u"FixedBoot", page, 7, &kFixedBootSetupGuid), EFI_SUCCESS);
  ApplyFixedBootSetup();
  // Places 0, 1 and 2 of the new order receive the priorities 256, 512 and 768.
  EXPECT_EQ(d2->Priority, 256u);
  EXPECT_EQ(d0->Priority, 512u);
  EXPECT_EQ(d1->Priority, 768u);
  EXPECT_EQ(d1->Attributes & 1, 0u);
  EXPECT_EQ(d2->Attributes & 1, 1u);
  // A page showing another number of devices than the list holds leaves the legacy side alone.
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0, 1}}})), EFI_SUCCESS);
  // Asks for device 1 first, which would be visible in the priorities if the page were applied. It
  // shows three devices while the list now has two.
  page[0] = 1, page[1] = 0, page[2] = 18;
  ASSERT_EQ(SetVariable(u"FixedBoot", page, 7, &kFixedBootSetupGuid), EFI_SUCCESS);
  ApplyFixedBootSetup();
  EXPECT_EQ(d2->Priority, 256u);
  EXPECT_EQ(d0->Priority, 512u);
}

// ---- 76, 78 -----------------------------------------------------------------------------------

TEST_F(FboStepTest, NetworkDevicesGoLastIpv4ThenIpv6EachOnce) {
  // Its path has a MAC node and an IPv6 node, which makes the handle a network device although it
  // is added through the disk helper.
  const EFI_HANDLE v6 = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(3, 1).Pci(0, 1).Mac(host::BootBoard::NicMac()).Ipv6().Build(), 1 << 20, false);
  const EFI_HANDLE disk = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(9, 0).Build(), 1 << 20, false);
  const EFI_HANDLE v4 = board->Nic()->BootHandle(0);
  const EFI_HANDLE http = board->Nic()->BootHandle(1);
  BootDeviceList &devices = State().bootDevices;
  // A null entry and kNoBbsIndex make these UEFI devices. The order 6, 4, disk, HTTP mixes the
  // kinds, so each has to move past another.
  for (EFI_HANDLE h : {v6, v4, disk, http}) AddBootDevice(devices, h, kNoBbsIndex, nullptr);
  // Uses the handle of the UEFI network device below, so the two can be told apart by their BBS
  // entry alone.
  BBS_TABLE legacy = host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 1, 0x21, 0, 1, 2, 0, v4);
  AddBootDevice(devices, v4, 0, &legacy);  // a legacy device stays where it is
  MoveNetworkDevicesLast();
  std::vector<EFI_HANDLE> order;
  // Following the Next links also shows that the moves left one complete chain: a lost or repeated
  // device would change the list.
  for (const BootDevice *d = devices.First; d != nullptr; d = d->Next) order.push_back(d->DeviceHandle);
  // The disk and the legacy card keep their order in front; the IPv4 devices follow in theirs, PXE
  // before HTTP, and the IPv6 device ends the list.
  EXPECT_EQ(order, (std::vector<EFI_HANDLE>{disk, v4, v4, http, v6}));
  EXPECT_EQ(devices.Last->BbsEntry, nullptr);
  // The second and third elements have the same handle. This check tells that the legacy one
  // stands first.
  EXPECT_EQ(devices.First->Next->BbsEntry, &legacy);
}

TEST_F(FboStepTest, TheIndicationTellsOfOptionsThatAreNewOrWithoutDevice) {
  struct Case {
    OptionLayout option;
    bool indicated;
  };
  const EFI_HANDLE device = board->Disk()->Handle();
  // A numbered option with a device is nothing to report. One without a number is new, and one
  // without a handle has no device. The header lacks a handle as well but is not counted.
  const Case cases[] = {
      {{.number = 1, .paths = kHdPath, .handle = device}, false},
      {{.number = kUnnumbered, .paths = kHdPath, .handle = device}, true},
      {{.number = 2, .paths = kHdPath}, true},
      {{.number = 3, .paths = BbsPath(2), .header = true}, false},
  };
  for (const Case &c : cases) {
    // List and variable are cleared before each case; a variable left from the case before would
    // make an expected absence fail.
    FreeBootOptionList(State().bootOptions);
    // Writing a size of zero deletes the variable.
    gRT->SetVariable(u"QelEmaIndications", &kQelEmaIndicationsGuid, 0, 0, nullptr);
    Add(c.option);
    SetEmaIndications();
    EXPECT_EQ(GetVariable(u"QelEmaIndications", nullptr, &kQelEmaIndicationsGuid).has_value(), c.indicated) << c.option.number;
  }
}

// ---- 80, 84, 86, 88 -------------------------------------------------------------------------------

TEST_F(FboStepTest, TagsPutLegacyOptionsInTheirGroupAndEveryUefiOptionInOneOfItsOwn) {
  PrepareMaps();
  // The path of a built-in application, put together by hand: a media vendor node whose sixteen
  // data bytes are the GUID the tags look for.
  std::vector<UINT8> builtIn = host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, [] {
                                 std::vector<UINT8> guid(16);
                                 std::memcpy(guid.data(), &kBuiltInAppVendorGuid, 16);
                                 return guid;
                               }()).Build();
  struct Case {
    std::vector<UINT8> path;
    UINT32 tag;
  };
  // The high half of a tag is the group's row and the low half its type: 0x0004000B is row 4, type
  // 0x0B. 0xFFFF stands where there is no row. The same disk path appears twice and must get two
  // different tags, 0x127 and 0x128.
  const Case cases[] = {
      {BbsPath(2), 0x00000002},
      {BbsPath(kFboUsbKey), 0x0004000B},
      {BbsPath(kFboNetwork), 0x00070006},
      {BbsPath(7), 0xFFFF0080},
      {BbsPath(0x80), 0xFFFF0080},
      {BbsPath(kFboSdCard), 0xFFFF0012},
      {BbsPath(20), 0xFFFF0014},
      {BbsPath(21), 0x12345678},  // no tag: the one it had stays
      {BbsPath(0xFF), 0x12345678},
      {BbsPath(30), 0x12345678},
      {kHdPath, 0xFFFF0127},
      {builtIn, 0xFFFF0028},
      {kHdPath, 0xFFFF0128},
  };
  // Each option starts with the same odd tag, so one that is left alone can be told from one that
  // was given a tag.
  for (const Case &c : cases) Add({.number = 1, .paths = c.path, .tag = 0x12345678});
  AssignFboTags();
  size_t i = 0;
  // The list keeps the order in which options were added, so the n-th option belongs to the n-th
  // case.
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next, ++i) EXPECT_EQ(o->FboTag, cases[i].tag) << "option " << i;
}

TEST_F(FboStepTest, BbsTypesGoFromTheDevicesRawTypeToItsGroup) {
  StartLegacy();
  // At 64 GB the disk is large enough to count as a USB hard disk where a small one would be a
  // key.
  const EFI_HANDLE big = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(12).Build(), 64000000000ull, false);
  // The entry keeps the handle of its disk in two halves, low 32 bits here and high 32 bits in the
  // next field. Through it the disk's size is found when the group is chosen.
  Entry(3)->IBV1 = static_cast<UINT32>(reinterpret_cast<UINT64>(big));
  Entry(3)->IBV2 = static_cast<UINT32>(reinterpret_cast<UINT64>(big) >> 32);
  // The path starts with a type that is neither the raw type nor the group, so both steps have to
  // write it.
  BootOption *usb = Add({.number = 1, .paths = BbsPath(0x33), .bbsIndex = 3, .entry = Entry(3)});
  BootOption *header = Add({.number = 1, .paths = BbsPath(0x33), .header = true});
  // This step has to come first: the group is worked out from the device's raw type, not from what
  // an earlier boot left in the path.
  SetBbsTypeFromDevice();
  EXPECT_EQ(BbsTypeOf(*usb), BBS_TYPE_HARDDRIVE);
  EXPECT_EQ(BbsTypeOf(*header), 0x33) << "a header has no device of its own";
  SetBbsTypeToFboGroup();
  EXPECT_EQ(BbsTypeOf(*usb), kFboUsbHardDisk);
  // Skipped: the raw type stays.
  State().fbo.skip = true;
  // The type is the group's at this point, so the first call does work even when the fixed boot
  // order is skipped: it puts the raw type back. The second then leaves it.
  SetBbsTypeFromDevice();
  SetBbsTypeToFboGroup();
  EXPECT_EQ(BbsTypeOf(*usb), BBS_TYPE_HARDDRIVE);
}

TEST_F(FboStepTest, MembersOfALegacyGroupTakeTheirHeadersTagUnlessTheBmcAskedForEfi) {
  Add({.number = 4, .priority = 10, .paths = BbsPath(2), .header = true, .tag = 0x00000002});
  // Shares number 4 with the header and carries another tag; the number is what makes it a member.
  BootOption *member = Add({.number = 4, .priority = 11, .paths = BbsPath(2), .tag = 0x00000009});
  BootOption *other = Add({.number = 5, .priority = 12, .paths = BbsPath(2), .tag = 0x00000009});
  // With an EFI request from the BMC the member keeps its own tag, and clearing the flag lets the
  // same call change it.
  State().ipmiRequest.efi = true;
  ShareGroupTags();
  EXPECT_EQ(member->FboTag, 9u);
  State().ipmiRequest.efi = false;
  ShareGroupTags();
  EXPECT_EQ(member->FboTag, 2u);
  // Its number 5 has no header, so there is no tag for it to take.
  EXPECT_EQ(other->FboTag, 9u);
}

// ---- 87 ---------------------------------------------------------------------------------------

class GroupOrderTest : public FboStepTest {
 protected:
  void SetUp() override {
    FboStepTest::SetUp();
    PrepareMaps();
  }
  // The four bytes of the stored record: the changed flag, the mode, and the position with its low
  // byte first. Inside this class the name hides the Record type of the device orders.
  std::vector<UINT8> Record(UINT8 changed, UINT8 mode, UINT16 position) { return {changed, mode, static_cast<UINT8>(position), static_cast<UINT8>(position >> 8)}; }
  // Attribute 3 is non-volatile with boot service access: the record must survive the reset and is
  // not visible to the OS.
  void SetRecord(const std::vector<UINT8> &record) { ASSERT_EQ(SetFbo(u"FboGroupOrder", record, 3), EFI_SUCCESS); }
};

// Undoing exchanges place 0 with the recorded place once more, which gives back the list as it was
// before the move.
TEST_F(GroupOrderTest, TheOneBootMoveIsUndoneExactly) {
  // Rows 0 and 7 exchanged, the others in place.
  const std::vector<UINT16> moved = {7, 1, 2, 3, 4, 5, 6, 0, 8};
  struct Case {
    const char *what;
    Priorities in;
    std::vector<UINT8> record;
    Priorities out;
  };
  // The record keeps the mode plus one: 2 brings back mode 1, 3 brings back 2 and 1 brings back 0.
  // With 0 no mode was kept, and the changed flag alone turns 1 into 0. The last case is in legacy
  // mode, so its legacy list is the one undone.
  const Case cases[] = {
      {"UEFI, mode kept", {1, Rows(8), moved, Rows(17)}, Record(0, 2, 7), {1, Rows(8), Rows(9), Rows(17)}},
      {"from legacy, by the changed bit", {1, Rows(8), moved, Rows(17)}, Record(1, 0, 7), {0, Rows(8), Rows(9), Rows(17)}},
      // The mode kept in the record brings dual back, where the changed bit alone would not.
      {"from dual", {1, Rows(8), moved, Rows(17)}, Record(1, 3, 7), {2, Rows(8), Rows(9), Rows(17)}},
      {"legacy list", {0, {6, 1, 2, 3, 4, 5, 0, 7}, Rows(9), Rows(17)}, Record(0, 1, 6), {0, Rows(8), Rows(9), Rows(17)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetPriorities(c.in);
    SetRecord(c.record);
    ApplyFboGroupOrder();
    EXPECT_EQ(GetPriorities(), c.out);
    // The record is used once; left behind, it would exchange the rows again at the next boot.
    EXPECT_FALSE(GetFbo(u"FboGroupOrder"));
  }
}

TEST_F(GroupOrderTest, ARecordThisFirmwareDidNotWriteChangesNothingAndGoes) {
  const Priorities moved = {1, Rows(8), {7, 1, 2, 3, 4, 5, 6, 0, 8}, Rows(17)};
  // In turn: one byte short, one byte long, a place past the nine rows, a place that would be 0 if
  // its high byte were ignored, a changed flag above 1 and a mode above 3.
  const std::vector<std::vector<UINT8>> records = {
      {0, 2, 7}, {0, 2, 7, 0, 0}, Record(0, 2, 9), Record(0, 2, 0x100), Record(2, 0, 7), Record(0, 4, 7),
  };
  for (const auto &record : records) {
    SetPriorities(moved);
    SetRecord(record);
    ApplyFboGroupOrder();
    EXPECT_EQ(GetPriorities(), moved) << record.size();
    // A record that cannot be used is deleted all the same, so it is not looked at again at each
    // boot.
    EXPECT_FALSE(GetFbo(u"FboGroupOrder"));
  }
  // Without the priorities the record waits.
  DeleteFboVariable(u"FixedBootPriorities");
  SetRecord(Record(0, 2, 7));
  // There is nothing to undo the move in yet, so this record is kept, unlike the broken ones
  // above.
  ApplyFboGroupOrder();
  EXPECT_TRUE(GetFbo(u"FboGroupOrder"));
}

// Each case makes the move on a fresh list and, where a record was written, runs the step again
// without a request to see it undone.
TEST_F(GroupOrderTest, TheBmcsTargetMovesItsGroupToTheTopForOneBoot) {
  // The path of the network card's first boot option, which the PXE selector has to find among the
  // options.
  const std::vector<UINT8> pxe = board->Nic()->BootPath(0);
  struct Case {
    const char *what;
    IpmiBootRequest request;
    UINT8 mode;
    bool bootNext;
    std::vector<UINT8> record;
    Priorities out;
  };
  std::vector<UINT16> legacyNetworkFirst = {7, 1, 2, 3, 4, 5, 6, 0};
  // From mode 1 the record is {0, 2, 7}: mode unchanged, kept as 1 + 1, place 7. From dual it is
  // {1, 3, 7} and the mode in force becomes 1, since a UEFI target is wanted. The last case sets
  // BootNext although no group moves.
  const Case cases[] = {
      {"one-time, EFI", {.taken = true, .selector = 1, .efi = true}, 1, true, Record(0, 2, 7), {1, Rows(8), {7, 1, 2, 3, 4, 5, 6, 0, 8}, Rows(17)}},
      {"persistent, EFI: the same move, no BootNext", {.taken = true, .selector = 1, .persistent = true, .efi = true}, 1, false, Record(0, 2, 7),
       {1, Rows(8), {7, 1, 2, 3, 4, 5, 6, 0, 8}, Rows(17)}},
      {"one-time, EFI, from dual", {.taken = true, .selector = 1, .efi = true}, 2, true, Record(1, 3, 7), {1, Rows(8), {7, 1, 2, 3, 4, 5, 6, 0, 8}, Rows(17)}},
      {"BIOS setup does not move", {.taken = true, .selector = 6, .efi = true}, 1, false, {}, {1, Rows(8), Rows(9), Rows(17)}},
      {"legacy target without a BBS entry", {.taken = true, .selector = 1}, 1, true, {}, {1, Rows(8), Rows(9), Rows(17)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Options, BootNext and record are cleared so that one case's result cannot pass for
    // another's.
    FreeBootOptionList(State().bootOptions);
    DeleteGlobalVariable(u"BootNext");
    DeleteFboVariable(u"FboGroupOrder");
    Add({.number = 1, .priority = 256, .paths = kHdPath});
    // Number 4 is what BootNext has to hold, in the bytes 04 00, when the request is for one boot.
    Add({.number = 4, .priority = 0, .paths = pxe});
    SetPriorities({c.mode, Rows(8), Rows(9), Rows(17)});
    State().ipmiRequest = c.request;
    ApplyFboGroupOrder();
    EXPECT_EQ(GetVariable(u"BootNext"), c.bootNext ? std::optional(Le16({4})) : std::nullopt);
    Priorities expected = c.out;
    // Where nothing moves the mode has to stay as it was set, whatever the table entry says.
    if (c.record.empty()) expected.mode = c.mode;
    EXPECT_EQ(GetPriorities(), expected);
    // No record may be written when nothing moved, or the next boot would undo a move that was not
    // made.
    EXPECT_EQ(GetFbo(u"FboGroupOrder"), c.record.empty() ? std::nullopt : std::optional(c.record));
    if (!c.record.empty()) {
      // The next boot undoes it, the mode included.
      State().ipmiRequest = {};
      // The request was cleared just before; with it still there the group would be moved again
      // after the undo. The mode comes back too, including dual.
      ApplyFboGroupOrder();
      EXPECT_EQ(GetPriorities(), (Priorities{c.mode, Rows(8), Rows(9), Rows(17)}));
    }
  }
}

TEST_F(GroupOrderTest, AGroupWithoutAPlaceInTheListIsNotMoved) {
  const std::vector<UINT8> pxe = board->Nic()->BootPath(0);
  Add({.number = 4, .priority = 0, .paths = pxe});
  // 9 stands where row 7 would be: the network has no place. There is nothing to exchange, so the
  // list stays and no record is written.
  const Priorities off = {1, Rows(8), {0, 1, 2, 3, 4, 5, 6, 9, 8}, Rows(17)};
  SetPriorities(off);
  State().ipmiRequest = {.taken = true, .selector = 1, .efi = true};
  ApplyFboGroupOrder();
  EXPECT_EQ(GetPriorities(), off);
  EXPECT_FALSE(GetFbo(u"FboGroupOrder"));
}

// ---- 90 ---------------------------------------------------------------------------------------

TEST_F(FboStepTest, UefiModeWithUsbHardDisksFirstHidesTheLegacyOptions) {
  StartLegacy();
  // Both disks have 64 GB and a USB node in their path, which makes them USB hard disks, the group
  // of row 2.
  const EFI_HANDLE first = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(21).Build(), 64000000000ull);
  const EFI_HANDLE second = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(22).Build(), 64000000000ull);
  // An option's path has to start with the partition's own path to lead to the handle it is given.
  const auto file = [&](EFI_HANDLE disk) { return host::DevicePathBuilder().Append(media->PartitionPath(disk)).File(u"\\a.efi").Build(); };
  BootOption *hd = Add({.number = 1, .priority = 256, .paths = kHdPath, .handle = board->Disk()->PartitionHandle(0)});
  BootOption *usb1 = Add({.number = 2, .priority = 512, .paths = file(first), .handle = media->Partition(first)});
  BootOption *usb2 = Add({.number = 3, .priority = 768, .paths = file(second), .handle = media->Partition(second)});
  BootOption *legacy = Add({.number = 4, .priority = 1024, .paths = BbsPath(kFboHardDisk), .bbsIndex = 0, .entry = Entry(0)});
  // UEFI mode with row 2 in front of row 0; the other rows follow in order.
  SetPriorities({1, Rows(8), {2, 0, 1, 3, 4, 5, 6, 7, 8}, Rows(17)});
  ApplyFixedBootPriorities();
  // Priorities are dealt out anew in steps of 256, group by group: the two USB disks get 256 and
  // 512 in their old order and the hard disk 768.
  EXPECT_EQ(usb1->Priority, 256u);
  EXPECT_EQ(usb2->Priority, 512u);
  EXPECT_EQ(hd->Priority, 768u);
  // The legacy option stays in the list but loses its active bit and gains the hidden one.
  EXPECT_EQ(legacy->Attributes & (kLoadOptionActive | kLoadOptionHidden), kLoadOptionHidden);
  // The records do not follow the priorities, as the hard disk comes first here. They hold the
  // order inside each group, not the order of the groups.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), (std::vector<Record>{{kFboUefiHardDisk, {1}}, {kFboUefiUsbHardDisk, {2, 3}}}));
  // A hidden legacy option is still recorded, without the disabled mark: hiding it for this mode
  // is not the same as switching it off.
  EXPECT_EQ(ParseLegacyOrder(*GetFbo(u"FboLegacyDevOrder")), (std::vector<Record>{{kFboHardDisk, {0}}}));
}

TEST_F(FboStepTest, TheDeviceOrderFollowsBootOrderEntryByEntry) {
  PrepareMaps();
  constexpr UINT32 off = kUefiEntryDisabled;
  // A number twice in one record, once disabled; a number in two records; numbers BootOrder
  // names twice, and one no record holds.
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {5, off | 3, 7, 3, 5, 9}}, {kFboUefiNetwork, {3, 4}}})), EFI_SUCCESS);
  // 3 stands twice and places one entry. 12 is in no record and is passed over.
  ASSERT_EQ(SetVariable(u"BootOrder", Numbers16({9, 3, 3, 5, 4, 12})), EFI_SUCCESS);
  ASSERT_EQ(FollowBootOrderInUefiDevOrder(), EFI_SUCCESS);
  // The enabled entries BootOrder names, in its order, each once; then the other enabled ones;
  // then the disabled ones.
  const std::vector<Record> expected = {{kFboUefiHardDisk, {9, 3, 5, 7, 5, off | 3}}, {kFboUefiNetwork, {3, 4}}};
  // For the disks, 9, 3 and 5 come from BootOrder, then 7 and the second 5, which it did not use
  // up, then the disabled 3. The number 3 is taken again in the network's record, since each
  // record is worked out by itself.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), expected);
  // The original order takes the same content, so the two stay in step.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), expected);
}

TEST_F(FboStepTest, GroupsWithoutAPlaceTakeNonePassingTheOrderOn) {
  PrepareMaps();
  const std::vector<UINT8> pxe = board->Nic()->BootPath(0);
  // A path with an SD messaging node, which puts the option in a group that the nine UEFI rows do
  // not include.
  const std::vector<UINT8> sd = host::DevicePathBuilder().PciRoot(0).Pci(0x14, 7).Node(MESSAGING_DEVICE_PATH, 0x1A, {0}).Build();
  Add({.number = 9, .paths = sd});
  Add({.number = 4, .paths = pxe});
  Add({.number = 1, .paths = kHdPath});
  // The SD card leads, so a step that gave it a place would shift the network and the disk behind
  // it.
  ASSERT_EQ(SetVariable(u"BootOrder", Numbers16({9, 4, 1})), EFI_SUCCESS);
  FixedBootPriorities p;
  SetPriorities(DefaultPriorities());
  // The priorities are read into memory, and the step changes that copy. What is checked below is
  // p, not the stored variable.
  ASSERT_EQ(ReadFixedBootPriorities(p), EFI_SUCCESS);
  ASSERT_EQ(FollowBootOrderInPriorities(p), EFI_SUCCESS);
  // The SD card (0x24) has no row: the network and the disk change places, nothing else moves.
  EXPECT_EQ(ParsePriorities(std::vector<UINT8>(p.bytes, p.bytes + p.size)).uefi, (std::vector<UINT16>{7, 1, 2, 3, 4, 5, 6, 0, 8}));
  // Exchanging rows keeps each of them in the list once, and the checks of a stored list rely on
  // that.
  EXPECT_TRUE(IsWellFormedFboList(p, FboList::Uefi));
}

// The same page is applied twice, first against a broken record and then against a good one, so
// the record alone makes the difference.
TEST_F(FboStepTest, ASetupOrderThatDoesNotHoldTogetherEndsItsSide) {
  PrepareMaps();
  const std::vector<UINT8> order = UefiOrderBytes({{kFboUefiNetwork, {4, 5}}});
  ASSERT_EQ(SetFbo(u"OriUefiDevOrder", order), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"UefiDevOrder", order), EFI_SUCCESS);
  std::vector<UINT8> page(kFixedBootSize, kFixedBootDisabled);
  // The UEFI side has 18 places for each group, so row 7, the network, starts at 7 * 18. Writing 1
  // and then 0 asks for the second device first.
  page[kFixedBootUefiOffset + 7 * 18] = 1, page[kFixedBootUefiOffset + 7 * 18 + 1] = 0;
  ASSERT_EQ(SetVariable(u"FixedBoot", page, 7, &kFixedBootSetupGuid), EFI_SUCCESS);
  std::vector<UINT8> shown = SceOrderBytes({{kFboUefiNetwork, {0, 1}}});
  shown[4] = 7;  // a length of half an entry
  ASSERT_EQ(SetFbo(u"FboUefiSceOrder", shown), EFI_SUCCESS);
  ApplyFixedBootSetup();
  // The comparison is byte for byte: none of the records may be rewritten once one does not hold
  // together.
  EXPECT_EQ(GetFbo(u"UefiDevOrder"), order);
  ASSERT_EQ(SetFbo(u"FboUefiSceOrder", SceOrderBytes({{kFboUefiNetwork, {0, 1}}})), EFI_SUCCESS);
  ApplyFixedBootSetup();
  // Places 1 and 0 of {4, 5} give {5, 4}, so the page itself was good.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), (std::vector<Record>{{kFboUefiNetwork, {5, 4}}}));
}

// ---- 95 ---------------------------------------------------------------------------------------

class LegacyOrdersTest : public FboStepTest {};

TEST_F(LegacyOrdersTest, TheGroupLivesOnInTheStoredPathAndTheBiosGetsItsOwnTypes) {
  StartLegacy();
  // The header takes number 3 and has no BBS entry, so the orders below must list two devices and
  // not three.
  Add({.number = 3, .priority = 256, .paths = BbsPath(kFboUsbKey), .description = u"USB KEY", .tagged = true, .header = true});
  BootOption *member = Add({.number = 3, .priority = 512, .paths = BbsPath(kFboUsbKey), .description = u"SanDisk", .tagged = true, .bbsIndex = 3,
                            .entry = Entry(3)});
  // Already carries the group node, as an option read back from an earlier boot would, and is
  // switched off.
  BootOption *disabled = Add({.number = 3, .priority = 768, .paths = BbsWith(kFboUsbKey, GroupNode(kFboUsbKey)), .description = u"Other", .attributes = 0,
                              .tagged = true, .bbsIndex = 0, .entry = Entry(0)});
  WriteLegacyDevOrders();
  // The old variable lists the devices under the firmware's own group. 0xFF00 is index 0 with the
  // disabled mark.
  EXPECT_EQ(ParseLegacyOrder(*GetVariable(u"OldLegacyDevOrder", nullptr, &kLegacyDevOrderGuid)), (std::vector<Record>{{kFboUsbKey, {3, 0xFF00}}}));
  // The BIOS does not know the group types, so its variable has the same devices under the hard
  // disk type.
  EXPECT_EQ(ParseLegacyOrder(*GetVariable(u"LegacyDevOrder", nullptr, &kLegacyDevOrderGuid)), (std::vector<Record>{{BBS_TYPE_HARDDRIVE, {3, 0xFF00}}}));
  const std::vector<UINT8> expected = Cat({std::vector<UINT8>(9), GroupNode(kFboUsbKey)});
  // The BBS node takes 9 bytes, the group node 22 and the end node 4.
  EXPECT_EQ(PathList(*member).size(), 9u + 22u + 4u);
  EXPECT_EQ(BbsTypeOf(*member), BBS_TYPE_HARDDRIVE);
  // Skips the 9 bytes of the BBS node and the 20 of the vendor header and GUID to reach the group
  // type.
  EXPECT_EQ(ReadUnaligned16(member->FilePathList + 9 + 20), kFboUsbKey);
  EXPECT_EQ(PathList(*disabled).size(), 9u + 22u + 4u) << "a path that has the node gets no second one";
  // Read back at the next boot, the group type returns.
  RestoreLegacyGroupTypes();
  // The stored path now says hard disk in its BBS node; the group survives in the node behind it,
  // and this call brings it back.
  EXPECT_EQ(BbsTypeOf(*member), kFboUsbKey);
  (void)expected;
}

TEST_F(LegacyOrdersTest, EfibootdumpReadsTheBodiesWithTheGroupNode) {
  if (!HaveEfibootdump()) GTEST_SKIP() << "efibootdump is not installed (scripts/setup.sh installs efibootmgr)";
  StartLegacy();
  Add({.number = 3, .priority = 256, .paths = BbsPath(kFboHardDisk), .description = u"Hard Drive", .tagged = true, .header = true});
  Add({.number = 3, .priority = 512, .paths = BbsPath(kFboHardDisk), .description = u"Micron", .tagged = true, .bbsIndex = 0, .entry = Entry(0)});
  // Has to run before the options are written, as it is this step that adds the group node to the
  // paths.
  WriteLegacyDevOrders();
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  const std::string dumped = Efibootdump(*GetVariable(u"Boot0003"));
  // An independent reader accepts the path. The "0200" behind the GUID is the group type 2 with
  // its low byte first.
  EXPECT_NE(dumped.find("Hard Drive BBS(HD,,0x0)/VenHw(5ce8128b-2cec-40f0-8372-80640e3dc858,0200)..GO..NO"), std::string::npos) << dumped;
}

// ---- 98, 99, 100 ------------------------------------------------------------------------------

TEST_F(FboStepTest, TheDefaultUefiOrderListsTheOptionsOfEachGroupInTheirOrder) {
  PrepareMaps();
  const std::vector<UINT8> pxe = board->Nic()->BootPath(0);
  // Added first, switched off, and given the highest index: it still has to come out last and
  // without a mark.
  Add({.number = 5, .paths = pxe, .attributes = 0, .bbsIndex = 2});
  Add({.number = 1, .paths = kHdPath, .bbsIndex = 1});
  Add({.number = 2, .paths = kHdPath, .bbsIndex = 0});
  // A header with a legacy path; it must appear in no record.
  Add({.number = 9, .paths = BbsPath(2), .header = true});
  // Option 2 has index 0 and option 1 has index 1, so the disks come out as {2, 1} although they
  // were added the other way round.
  WriteDefaultUefiDevOrder();
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"DefaultUefiDevOrder")), (std::vector<Record>{{kFboUefiHardDisk, {2, 1}}, {kFboUefiNetwork, {5}}}))
      << "by tag, then BBS index; no disabled marks";
  FreeBootOptionList(State().bootOptions);
  // With no UEFI option left the variable is removed; an old default would name options that are
  // gone.
  WriteDefaultUefiDevOrder();
  EXPECT_FALSE(GetFbo(u"DefaultUefiDevOrder"));
}

// Global because the hook is a plain function without a context to carry results. The fields are
// description, group type, location and port.
std::vector<std::tuple<std::u16string, UINT32, UINT32, UINT8>> gInfo;
// Copies the fields out, so the test keeps no pointer to the records after the call. Clearing
// first means the last call alone is seen.
void RecordInfo(const BootOptionInfo *records, UINTN count) {
  gInfo.clear();
  for (UINTN i = 0; i < count; ++i) gInfo.emplace_back(records[i].description, records[i].groupType, records[i].location, records[i].port);
}

TEST_F(FboStepTest, TheInformationHooksSeeEveryOptionWithItsGroupPlaceAndPort) {
  StartLegacy();
  // The hook is registered before the options are added and called by RunBootOptionInfoHooks, so
  // it sees the list as it is at that moment.
  ASSERT_EQ(RegisterBootOptionInfoHook(RecordInfo), EFI_SUCCESS);
  const std::vector<UINT8> sata = host::BootBoard::EspPath();
  const std::vector<UINT8> usb = board->Usb()->Disk(0)->PartitionPath(0);
  Add({.number = 1, .paths = host::DevicePathBuilder().Append(sata).File(u"\\x.efi").Build(), .description = u"sata"});
  Add({.number = 2, .paths = usb, .description = u"usb"});
  Add({.number = 3, .paths = BbsPath(6), .description = u"nic", .tag = 0x00070006, .bbsIndex = 4, .entry = Entry(4)});
  // Shares number 3 with the network card; as a header it must not be reported, which leaves three
  // records for four options.
  Add({.number = 3, .paths = BbsPath(6), .description = u"header", .header = true});
  RunBootOptionInfoHooks();
  ASSERT_EQ(gInfo.size(), 3u);
  // The location packs bus, device and function as bus << 16 | device << 11 | function << 8.
  EXPECT_EQ(gInfo[0], std::make_tuple(std::u16string(u"sata"), UINT32(kFboUefiHardDisk), UINT32(0 << 16 | 0 << 11 | 0 << 8), UINT8(0)));
  EXPECT_EQ(gInfo[1], std::make_tuple(std::u16string(u"usb"), UINT32(kFboUefiUsbKey), UINT32(0 << 11 | 3 << 8), UINT8(0xFF)))
      << "one USB node: no second one to take the port from";
  // The place comes from the BBS entry, since a BBS path has no PCI nodes: bus 0x21, function 1
  // gives 0x210100. 0xFF says there is no port.
  EXPECT_EQ(gInfo[2], std::make_tuple(std::u16string(u"nic"), UINT32(kFboNetwork), UINT32(0x21 << 16 | 0 << 11 | 1 << 8), UINT8(0xFF)));
}

TEST_F(FboStepTest, TheSetupOrdersMirrorTheOriginalOrders) {
  // The network's record is empty on purpose: it has to be carried over as an empty record, not
  // dropped.
  ASSERT_EQ(SetFbo(u"OriUefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2 | kUefiEntryDisabled, 3}}, {kFboUefiNetwork, {}}})), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"OriFboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0xFF00, 1}}})), EFI_SUCCESS);
  WriteSceOrders();
  // An enabled entry becomes its place in the order, counted from 0, and a disabled one becomes
  // 18: options 1, 2 (off) and 3 give 0, 18, 2.
  EXPECT_EQ(ParseSceOrder(*GetFbo(u"FboUefiSceOrder")), (std::vector<Record>{{kFboUefiHardDisk, {0, 18, 2}}, {kFboUefiNetwork, {}}}));
  EXPECT_EQ(ParseSceOrder(*GetFbo(u"FboLegacySceOrder")), (std::vector<Record>{{kFboHardDisk, {18, 1}}}));
  // An order of more devices than the page has places leaves that side's record as it was.
  const auto before = GetFbo(u"FboUefiSceOrder");
  // Nineteen entries, one more than the 18 places a group has on the page. The number 18 could
  // then no longer mean "off" alone.
  ASSERT_EQ(SetFbo(u"OriUefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, std::vector<UINT32>(19, 1)}})), EFI_SUCCESS);
  WriteSceOrders();
  // The record is neither shortened nor deleted; the one from the last usable order remains.
  EXPECT_EQ(GetFbo(u"FboUefiSceOrder"), before);
}

}  // namespace
}  // namespace boot
