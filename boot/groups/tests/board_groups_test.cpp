// The board maker's side of the boot order, one function at a time: the two out-of-band hook
// instances over a table of names, vendors, sizes and values present or absent; the groups
// published per boot mode with the option names; the BootInfo records; the BootOrder shadow and
// the orphans it brings back (step 60); the setup boot hooks (step 91).
#include <gtest/gtest.h>

#include <cstring>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/hvx_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "host/legacy/legacy_bios.h"
#include "host/pcd/pcd_store.h"
#include "lib/base_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "uefi/board_variables.h"

namespace boot {
namespace {

using namespace testing;

// Spells the values out byte by byte, lowest byte first, so expected data does not depend on the
// host's byte order. 0xFF000002 becomes 02 00 00 FF, the form in which a device order stores a
// UINT32 entry.
std::vector<UINT8> Le32(std::initializer_list<UINT32> values) {
  std::vector<UINT8> out;
  for (UINT32 v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(v >> (8 * i)));
  return out;
}
// One well-formed path for the tests where an option needs a file path that parses but the file
// itself does not matter. The ESP's device path comes first, so the path also matches the
// partition handle that several tests give as the option's device.
const std::vector<UINT8> kEspFile = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\x\\a.efi").Build();

// Adds to the fixed-boot-order fixture what these tests share: reads under the two vendors they
// look at, a call into either hook, and access to Setup. The reads return an empty optional for a
// variable that does not exist, so a comparison tells "absent" from "present with other bytes".
class BoardGroupsTest : public FboTest {
 protected:
  std::optional<std::vector<UINT8>> Group(const std::u16string &name) { return GetVariable(name, nullptr, &kHvxBootGroupGuid); }
  std::optional<std::vector<UINT8>> Global(const std::u16string &name) { return GetVariable(name, nullptr, &kEfiGlobalVariableGuid); }
  // Both hooks have the same signature, so one helper serves them. Name, vendor and data are taken
  // by value because the handler gets pointers to them: nothing it does through those pointers can
  // reach the case tables. Empty data goes in as a null pointer with size 0.
  static EFI_STATUS Call(decltype(&OobBootVariableHandler) handler, std::u16string name, EFI_GUID guid, std::vector<UINT8> data) {
    return handler(nullptr, name.data(), &guid, data.empty() ? nullptr : data.data(), data.size());
  }
  // Dereferences the optional, so Setup must exist when this is called.
  std::vector<UINT8> SetupBytes() { return *GetVariable(u"Setup", nullptr, &kSetupVariableGuid); }
  // Attributes 7 are non-volatile, boot-service and runtime access. A failed ASSERT here returns
  // from this helper alone; the test that called it runs on.
  void SetSetup(const std::vector<UINT8> &bytes) { ASSERT_EQ(SetVariable(u"Setup", bytes, 7, &kSetupVariableGuid), EFI_SUCCESS); }
};

// ---- The boot hook -------------------------------------------------------------------------------

TEST_F(BoardGroupsTest, TheBootHookWritesOnlyAKnownVariableOfItsOwnSizeThatHoldsTogether) {
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"disk", kEspFile);
  // "dusk" has as many characters as "disk", so this body has the stored option's exact size and
  // differs in content alone. "longer" in the table below adds two characters, four bytes, and
  // must be refused for its size.
  std::vector<UINT8> otherBody = host::BootBoard::LoadOption(1, u"dusk", kEspFile);
  std::vector<UINT8> badBody = body;
  // Offset 4 of a load option, behind the 4-byte attributes, is the UINT16 length of its path
  // list. The total size stays that of the stored option, so a size check passes and the structure
  // check has to refuse it.
  WriteUnaligned16(badBody.data() + 4, 0xFFF0);  // a path list past the body
  const std::vector<UINT8> devOrder = UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}});
  const std::vector<UINT8> swapped = UefiOrderBytes({{kFboUefiHardDisk, {2, 1}}});
  std::vector<UINT8> badDevOrder = swapped;
  // The record's length field follows its 4-byte type. The variable keeps the byte count of the
  // stored order, so the refusal comes from its content and not from its size.
  WriteUnaligned16(badDevOrder.data() + 4, 7);  // a length of no whole entries
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  struct Case {
    const char *what;
    std::u16string name;
    EFI_GUID guid;
    std::vector<UINT8> data;
    EFI_STATUS status;
    // Kept apart from the status because EFI_SUCCESS has two meanings here: the hook wrote the
    // variable, or the variable is not one of its own and it left it alone. The last two cases
    // expect success with nothing written.
    bool written;
  };
  const Case cases[] = {
      {"an option of its size", u"Boot0001", kEfiGlobalVariableGuid, otherBody, EFI_SUCCESS, true},
      {"an option of another size", u"Boot0001", kEfiGlobalVariableGuid, host::BootBoard::LoadOption(1, u"longer", kEspFile), EFI_BAD_BUFFER_SIZE, false},
      {"an option that does not hold together", u"Boot0001", kEfiGlobalVariableGuid, badBody, EFI_INVALID_PARAMETER, false},
      {"an option that is not there", u"Boot0009", kEfiGlobalVariableGuid, body, EFI_NOT_FOUND, false},
      {"lower-case digits name no option", u"Boot000a", kEfiGlobalVariableGuid, Le16({1}), EFI_WRITE_PROTECTED, false},
      {"BootOrder of its length", u"BootOrder", kEfiGlobalVariableGuid, Le16({2, 1}), EFI_SUCCESS, true},
      {"BootOrder of another length", u"BootOrder", kEfiGlobalVariableGuid, Le16({2, 1, 3}), EFI_BAD_BUFFER_SIZE, false},
      {"BootOrder above 8192 bytes", u"BootOrder", kEfiGlobalVariableGuid, std::vector<UINT8>(8194, 1), EFI_BAD_BUFFER_SIZE, false},
      {"BootNext created", u"BootNext", kEfiGlobalVariableGuid, Le16({2}), EFI_SUCCESS, true},
      {"BootNext of three bytes", u"BootNext", kEfiGlobalVariableGuid, {2, 0, 0}, EFI_BAD_BUFFER_SIZE, false},
      {"BootCurrent is the firmware's", u"BootCurrent", kEfiGlobalVariableGuid, Le16({2}), EFI_WRITE_PROTECTED, false},
      {"BootOptionSupport is the firmware's", u"BootOptionSupport", kEfiGlobalVariableGuid, Le32({0}), EFI_WRITE_PROTECTED, false},
      {"UefiDevOrder that parses", u"UefiDevOrder", kFixedBootOrderGuid, swapped, EFI_SUCCESS, true},
      {"UefiDevOrder that does not", u"UefiDevOrder", kFixedBootOrderGuid, badDevOrder, EFI_INVALID_PARAMETER, false},
      {"another vendor's Boot0001", u"Boot0001", other, otherBody, EFI_SUCCESS, false},
      {"another name", u"Timeout", kEfiGlobalVariableGuid, Le16({5}), EFI_SUCCESS, false},
  };
  // The variables are put back before each case, since an accepted case replaces one of them.
  // Without that, a later size or content check would run against the previous case's bytes.
  for (const Case &c : cases) {
    ASSERT_EQ(SetVariable(u"Boot0001", body), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2})), EFI_SUCCESS);
    ASSERT_EQ(SetFbo(u"UefiDevOrder", devOrder), EFI_SUCCESS);
    // BootNext starts out absent, so its two cases show that it may be created, unlike Boot0009.
    // The status is not looked at, because there may be nothing to delete.
    SetVariable(u"BootNext", {}, 0);
    // For a name that does not exist this is an empty optional, and comparing it with the later
    // read also catches a variable created by mistake, such as Boot0009 or BootCurrent.
    const auto before = GetVariable(c.name, nullptr, &c.guid);
    EXPECT_EQ(Call(OobBootVariableHandler, c.name, c.guid, c.data), c.status) << c.what;
    const auto after = GetVariable(c.name, nullptr, &c.guid);
    if (c.written) {
      EXPECT_EQ(after, c.data) << c.what;
    } else {
      EXPECT_EQ(after, before) << c.what << ": nothing written";
    }
  }
  EXPECT_EQ(Global(u"Boot0001"), body) << "the refused bodies left the option as it was";
}

// ---- The group hook ------------------------------------------------------------------------------

TEST_F(BoardGroupsTest, GroupPrioritiesApplyOnlyAsAWholeOrderOfTheModesRows) {
  PrepareMaps();
  struct Case {
    UINT8 mode;
    std::vector<UINT16> data;
    EFI_STATUS status;
  };
  // The UEFI table has nine rows, 0 to 8; here the last one moves to the front. The legacy list
  // below reverses its eight rows, and the dual list swaps the first and last of seventeen. The
  // number one past the last row stands for "Disabled", which is why 9 is accepted for UEFI and 12
  // is not.
  std::vector<UINT16> uefi = {8, 0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<UINT16> legacy = {7, 6, 5, 4, 3, 2, 1, 0};
  std::vector<UINT16> dual = Rows(17);
  std::swap(dual[0], dual[16]);
  const Case cases[] = {
      {1, uefi, EFI_SUCCESS},
      {0, legacy, EFI_SUCCESS},
      {2, dual, EFI_SUCCESS},
      {1, {8, 0, 1, 2, 3, 4, 5, 6, 9}, EFI_SUCCESS},          // the last place "Disabled"
      {1, {8, 9, 9, 9, 9, 9, 9, 9, 9}, EFI_SUCCESS},          // "Disabled" any number of times
      {1, {8, 8, 1, 2, 3, 4, 5, 6, 7}, EFI_INVALID_PARAMETER},  // a row twice
      {1, {8, 0, 1, 2, 3, 4, 5, 6, 12}, EFI_INVALID_PARAMETER}, // no such row
      {1, {8, 0, 1, 2, 3, 4, 5, 6}, EFI_BAD_BUFFER_SIZE},      // shorter than the list
  };
  // Starting again from the defaults keeps an order accepted in one case out of the next case's
  // expectation.
  for (const Case &c : cases) {
    Priorities p = DefaultPriorities();
    p.mode = c.mode;
    SetPriorities(p);
    EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxGroupPriorities", kHvxBootGroupGuid, Le16(c.data)), c.status);
    Priorities expected = p;
    // Only the list of the current mode may change. The whole structure is compared, so a write
    // that spilled into another mode's list, or into the mode byte, would fail too.
    if (c.status == EFI_SUCCESS) (c.mode == 0 ? expected.legacy : c.mode == 1 ? expected.uefi : expected.dual) = c.data;
    EXPECT_EQ(GetPriorities(), expected) << "mode " << int(c.mode) << " entries " << c.data.size();
  }
  // Another vendor's or another name: not this hook's.
  SetPriorities(DefaultPriorities());
  EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxGroupPriorities", kFixedBootOrderGuid, Le16(uefi)), EFI_SUCCESS);
  EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxBootMode", kHvxBootGroupGuid, {2}), EFI_SUCCESS);
  // Both calls above return EFI_SUCCESS, the same status as an applied order, so the unchanged
  // priorities are what proves that they were passed over.
  EXPECT_EQ(GetPriorities(), DefaultPriorities());
  // Without FixedBootPriorities its read fails the write.
  SetFbo(u"FixedBootPriorities", {}, 0);
  EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxGroupPriorities", kHvxBootGroupGuid, Le16(uefi)), EFI_NOT_FOUND);
}

TEST_F(BoardGroupsTest, AGroupOrderMustNameExactlyTheRecordsEntries) {
  PrepareMaps();
  SetPriorities(DefaultPriorities());
  // A top byte of FF marks an entry as disabled: 0xFF000001 is option 1, switched off. The USB
  // record therefore holds 2 and 3 enabled and 1 disabled, and a new order has to bring exactly
  // these three.
  const std::vector<UINT8> order = UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {2, 3, 0xFF000001}}});
  struct Case {
    const char *what;
    std::u16string name;
    std::vector<UINT8> data;
    EFI_STATUS status;
    std::vector<UINT32> usbKeys;  // the record after; empty: unchanged
  };
  // The hook keeps the caller's order within the enabled and within the disabled entries, but puts
  // the enabled ones first: {3, 0xFF000001, 2} is stored as {3, 2, 0xFF000001}. The four digits in
  // the name are the group's row, which the hook turns into a record type; row 4 is the USB keys.
  const Case cases[] = {
      {"enabled first, then disabled", u"HvxGroupOrder0004", Le32({3, 0xFF000001, 2}), EFI_SUCCESS, {3, 2, 0xFF000001}},
      {"lower-case digits and a tail", u"HvxGroupOrder04x", Le32({0xFF000001, 2, 3}), EFI_SUCCESS, {2, 3, 0xFF000001}},
      {"one dropped", u"HvxGroupOrder0004", Le32({3, 2}), EFI_BAD_BUFFER_SIZE, {}},
      {"one twice", u"HvxGroupOrder0004", Le32({3, 3, 2}), EFI_INVALID_PARAMETER, {}},
      {"one of no option in the group", u"HvxGroupOrder0004", Le32({3, 7, 2}), EFI_INVALID_PARAMETER, {}},
      {"an entry that is neither enabled nor disabled", u"HvxGroupOrder0004", Le32({3, 0x00010001, 2}), EFI_INVALID_PARAMETER, {}},
      {"no such group", u"HvxGroupOrder0044", Le32({3, 0xFF000001, 2}), EFI_NOT_FOUND, {}},
      {"Disabled has no order", u"HvxGroupOrder0009", Le32({3, 0xFF000001, 2}), EFI_NOT_FOUND, {}},
      {"a group without a record", u"HvxGroupOrder0001", Le32({1}), EFI_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    // An accepted case rewrites both variables, so both are restored before the next one.
    ASSERT_EQ(SetFbo(u"UefiDevOrder", order), EFI_SUCCESS);
    ASSERT_EQ(SetFbo(u"OriUefiDevOrder", order), EFI_SUCCESS);
    EXPECT_EQ(Call(OobGroupVariableHandler, c.name, kHvxBootGroupGuid, c.data), c.status) << c.what;
    // The hard disk record is expected unchanged in each case, which shows that exchanging one
    // record's entries leaves its neighbour intact. An empty usbKeys stands for the starting
    // entries.
    const std::vector<Record> expected = {{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, c.usbKeys.empty() ? std::vector<UINT32>{2, 3, 0xFF000001} : c.usbKeys}};
    EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), expected) << c.what;
    EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), expected) << c.what << ": the Ori copy with it";
  }
}

TEST_F(BoardGroupsTest, ALegacyGroupOrderLeavesItsOriCopyForTheNextBootToCompare) {
  PrepareMaps();
  Priorities p = DefaultPriorities();
  p.mode = kBootModeLegacy;
  SetPriorities(p);
  // Legacy entries are UINT16, so the disabled mark is a high byte of FF: 0xFF02 is entry 2,
  // switched off.
  const std::vector<UINT8> order = LegacyOrderBytes({{kFboHardDisk, {0, 1, 0xFF02}}});
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", order), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"OriFboLegacyDevOrder", order), EFI_SUCCESS);
  EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxGroupOrder0000", kHvxBootGroupGuid, Le16({0xFF02, 1, 0})), EFI_SUCCESS);
  EXPECT_EQ(ParseLegacyOrder(*GetFbo(u"FboLegacyDevOrder")), (std::vector<Record>{{kFboHardDisk, {1, 0, 0xFF02}}}));
  // Unlike the UEFI order, where both variables change together, the Ori copy must keep its old
  // bytes here; the difference between the two is what remains to be noticed.
  EXPECT_EQ(GetFbo(u"OriFboLegacyDevOrder"), order);
  // 0x0102 has a high byte that is neither 00 nor FF. The count is still three, so the entry and
  // not the length is refused.
  EXPECT_EQ(Call(OobGroupVariableHandler, u"HvxGroupOrder0000", kHvxBootGroupGuid, Le16({0x0102, 1, 0})), EFI_INVALID_PARAMETER);
}

// ---- Publishing ----------------------------------------------------------------------------------

TEST_F(BoardGroupsTest, EachModePublishesItsTableItsPrioritiesAndItsDeviceOrders) {
  PrepareMaps();
  struct Case {
    UINT8 mode;
    std::vector<UINT16> list;
    UINTN priorityBytes;
    std::u16string group0, group8;
  };
  // In the dual table rows 0 to 7 are the legacy groups and 8 to 16 the UEFI groups. The default
  // list names the UEFI ones first, then the legacy ones, and closes with 17, the number of
  // "Disabled".
  std::vector<UINT16> dualList;
  for (UINT16 i = 8; i <= 16; ++i) dualList.push_back(i);
  for (UINT16 i = 0; i <= 7; ++i) dualList.push_back(i);
  dualList.push_back(17);
  const Case cases[] = {
      {1, Rows(10), 18, u"UEFI Hard Disk", u"UEFI AP"},
      {0, Rows(9), 16, u"Hard Disk", u"Disabled"},
      {2, dualList, 34, u"Hard Disk", u"UEFI Hard Disk"},
      {1, Rows(10), 18, u"UEFI Hard Disk", u"UEFI AP"},  // back again: the names come back with it
  };
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 0xFF000002}}, {kFboUefiNetwork, {4}}})), EFI_SUCCESS);
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {5, 0xFF06}}})), EFI_SUCCESS);
  // The published variables are not cleared between the passes: each publication has to replace or
  // delete what the mode before it left behind.
  for (const Case &c : cases) {
    Priorities p = DefaultPriorities();
    p.mode = c.mode;
    SetPriorities(p);
    ASSERT_EQ(PublishBootGroups(), EFI_SUCCESS);
    EXPECT_EQ(Group(u"HvxBootMode"), std::vector<UINT8>{c.mode});
    EXPECT_EQ(AsUint16(*Group(u"HvxGroupList")), c.list);
    // The priorities take two bytes a row and leave "Disabled" out: 9 rows make 18 bytes, 8 make
    // 16 and 17 make 34. HvxGroupList is one entry longer, because it does name "Disabled".
    EXPECT_EQ(Group(u"HvxGroupPriorities")->size(), c.priorityBytes);
    EXPECT_EQ(Group(u"HvxGroup0000"), Wide(c.group0));
    EXPECT_EQ(Group(u"HvxGroup0008"), Wide(c.group8));
    // The digits are hexadecimal: 0011 is 17, the last number of the dual mode. The UEFI numbers
    // end at 9 and the legacy ones at 8, so after a switch away from dual this name has to be
    // gone.
    EXPECT_EQ(Group(u"HvxGroup0011").has_value(), c.mode == 2) << "numbers of no row of the mode go";
    // The same group has another number in another mode. UEFI rows move up by the eight legacy
    // rows in dual mode, so the disks go from 0 to 8 and the network from 7 to 15.
    const UINT16 uefiDisks = c.mode == 2 ? 8 : 0, legacyDisks = 0, uefiNetwork = c.mode == 2 ? 15 : 7;
    auto order = [this](UINT16 number) {
      CHAR16 name[32];
      UnicodeSPrint(name, sizeof(name), u"HvxGroupOrder%04X", number);
      return Group(Text(name));
    };
    if (c.mode != 0) {
      EXPECT_EQ(order(uefiDisks), Le32({1, 0xFF000002})) << "UINT32 entries without the record's header";
      EXPECT_EQ(order(uefiNetwork), Le32({4}));
    }
    if (c.mode != 1) {
      EXPECT_EQ(order(legacyDisks), Le16({5, 0xFF06}));
    }
    // Row 8 is "UEFI AP" in this mode and has no record in UefiDevOrder. In the last pass the dual
    // mode has just published an order under that number for the UEFI disks, and it must not
    // survive as the order of another group.
    if (c.mode == 1) {
      EXPECT_FALSE(order(8)) << "the dual table's order of the last boot is gone";
    }
  }
  EXPECT_EQ(AsUint16(*Group(u"HvxGroupPriorities")), Rows(9));
  // No readable FixedBootPriorities, or a mode of no table: nothing published.
  SetFbo(u"FixedBootPriorities", {}, 0);
  EXPECT_EQ(PublishBootGroups(), EFI_NOT_FOUND);
}

TEST_F(BoardGroupsTest, OptionNamesCarryTheUsbPortAndTheBbsIndex) {
  media.reset();
  // The legacy option below refers to index 5 of the BBS table, so the table needs six entries.
  Start(StepBoard(true, std::vector<BBS_TABLE>(6, host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 5, 0, 0, 0x01, 0x06))));
  media = std::make_unique<FakeMedia>();
  PrepareMaps();
  Priorities p = DefaultPriorities();
  p.mode = kBootModeDual;
  SetPriorities(p);
  // The Usb(3) node gives the port, and the printed name shows it as it stands, without adding
  // one.
  const std::vector<UINT8> usbPath = host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(3).Build();
  const EFI_HANDLE stick = media->AddDisk(usbPath, 64ull << 20);
  const std::vector<UINT8> stickFile = host::DevicePathBuilder().Append(media->PartitionPath(stick)).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  Add({.number = 3, .paths = stickFile, .description = u"UEFI: Stick", .handle = media->Partition(stick)});
  Add({.number = 1, .paths = kEspFile, .description = u"UEFI OS", .handle = board->Disk()->PartitionHandle(0)});
  Add({.number = 2, .paths = kEspFile, .description = u"no device"});
  BBS_TABLE &entry = board->LegacyBios()->Table()[5];
  // The index and the entry pointer have to name the same place in the BIOS table. The published
  // name is built from the BBS index, 05, and not from option number 4, so the last check makes
  // sure that no UEFI name appears under 0004.
  Add({.number = 4, .paths = host::DevicePathBuilder().Bbs(BBS_TYPE_HARDDRIVE, "disk").Build(), .description = u"SATA disk", .bbsIndex = 5, .entry = &entry});
  ASSERT_EQ(PublishBootGroups(), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"HvxUefiOptionName0003", nullptr, &kHvxBootGroupGuid), Wide(u"UEFI: Stick (USB,Port:3)"));
  EXPECT_EQ(GetVariable(u"HvxUefiOptionName0001", nullptr, &kHvxBootGroupGuid), Wide(u"UEFI OS"));
  EXPECT_FALSE(GetVariable(u"HvxUefiOptionName0002", nullptr, &kHvxBootGroupGuid)) << "an option without a device has no name";
  EXPECT_EQ(GetVariable(u"HvxLegOptionName05", nullptr, &kHvxBootGroupGuid), Wide(u"SATA disk - 05"));
  EXPECT_FALSE(GetVariable(u"HvxUefiOptionName0004", nullptr, &kHvxBootGroupGuid));
}

TEST_F(BoardGroupsTest, PrintedNamesStopAtFortyNineCharacters) {
  PrepareMaps();
  // Eighty characters are well past the limit. The option sits on the SATA disk, so no USB suffix
  // takes part in the cut and the expected text is simply the first 49 characters.
  const std::u16string longName(80, u'n');
  Add({.number = 1, .paths = kEspFile, .description = longName, .handle = board->Disk()->PartitionHandle(0)});
  ASSERT_EQ(PublishBootGroups(), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"HvxUefiOptionName0001", nullptr, &kHvxBootGroupGuid), Wide(longName.substr(0, 49)));
}

// Step 105 leaves two instances of the hook, each on a handle of its own.
TEST_F(BoardGroupsTest, Step105InstallsBothHooks) {
  PrepareMaps();
  SetPriorities(DefaultPriorities());
  ASSERT_EQ(InstallOobBootHandlers(), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kHvxOobUpdatePlatformVariableGuid, nullptr, &count, &handles), EFI_SUCCESS);
  // A handle can carry a given protocol GUID once, so two instances need two handles, and a lookup
  // by protocol has to find both.
  EXPECT_EQ(count, 2u);
  gBS->FreePool(handles);
  // Installing the hooks publishes the groups as well; this test does not call PublishBootGroups
  // itself.
  EXPECT_TRUE(Group(u"HvxGroupList"));
}

// ---- BootInfo%04X --------------------------------------------------------------------------------

TEST_F(BoardGroupsTest, BootInfoCarriesTheBusTheDevicePathBeforeTheOptionsAndTheOptionsPath) {
  PrepareMaps();
  // A short-form path: its first node (the partition) lies inside the device's path.
  const std::vector<UINT8> shortForm = host::DevicePathBuilder().HardDrive(1, 0x800, 0x37DF, host::BootBoard::kEspGuid).File(u"\\a.efi").Build();
  // The record joins the device's path up to the option's first node with the option's own path.
  // The HD node is found inside the ESP's path, so the part in front of it, the disk, is put
  // before the short form and the result is a full path.
  Add({.number = 1, .paths = shortForm, .handle = board->Disk()->PartitionHandle(0)});
  // A path whose first node is in no place of the device's path: the whole device path, no END.
  const std::vector<UINT8> own = host::DevicePathBuilder().File(u"\\b.efi").Build();
  Add({.number = 2, .paths = own, .handle = board->Disk()->PartitionHandle(0)});
  Add({.number = 3, .paths = shortForm});  // no device
  Add({.number = 4, .paths = shortForm, .bbsIndex = 1, .handle = board->Disk()->PartitionHandle(0)});
  ASSERT_EQ(WriteBootInfoVariables(), EFI_SUCCESS);

  const std::vector<UINT8> esp = host::BootBoard::EspPath();
  // A hard-drive node is 42 bytes long and the END node 4, so this cuts the path right in front of
  // the partition.
  const std::vector<UINT8> disk(esp.begin(), esp.end() - 4 - 42);  // without HD(...) and END
  std::vector<UINT8> node = host::DevicePathBuilder().Vendor(kBootInfoNodeGuid, std::vector<UINT8>(12, 0)).Build();
  // A vendor node is a 4-byte header, a 16-byte GUID and here 12 data bytes: 32 in all. Cutting at
  // 32 drops the END node that Build adds. The data starts at offset 20.
  node.resize(32);
  node[20] = 0x10;
  node[21] = 1;
  node[25] = 5;  // the SATA controller's bus
  UINT32 attributes = 0;
  auto first = GetVariable(u"BootInfo0001", &attributes, &kBootInfoGuid);
  ASSERT_TRUE(first);
  // Without the non-volatile and runtime bits the records last for this boot alone and are not
  // visible to a running operating system.
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  const std::vector<UINT8> rest = Cat({node, disk, shortForm});
  // The leading UINT16 counts the bytes that follow it, not its own two.
  EXPECT_EQ(*first, Cat({Le16({static_cast<UINT16>(rest.size())}), rest}));
  const std::vector<UINT8> wholeDevice(esp.begin(), esp.end() - 4);
  const std::vector<UINT8> rest2 = Cat({node, wholeDevice, own});
  EXPECT_EQ(GetVariable(u"BootInfo0002", nullptr, &kBootInfoGuid), Cat({Le16({static_cast<UINT16>(rest2.size())}), rest2}));
  EXPECT_FALSE(GetVariable(u"BootInfo0003", nullptr, &kBootInfoGuid));
  EXPECT_FALSE(GetVariable(u"BootInfo0004", nullptr, &kBootInfoGuid)) << "legacy options have none";
}

TEST_F(BoardGroupsTest, EachBootInfoRecordHoldsOnlyItsOwnBytes) {
  PrepareMaps();
  // A device of no PCI function, after a longer record with a bus: nothing of that record may
  // show through in the shorter one that follows.
  const std::vector<UINT8> vendorPath = host::DevicePathBuilder().Vendor(kBootInfoNodeGuid, {0xA5}).Build();
  EFI_HANDLE vendorDevice = nullptr;
  // The protocol database keeps a pointer into the vector's own storage, so the vector must stay
  // unchanged while the protocol is installed. That is why the test uninstalls it before the
  // vector goes out of scope.
  ASSERT_EQ(gBS->InstallProtocolInterface(&vendorDevice, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(vendorPath.data())),
            EFI_SUCCESS);
  const std::vector<UINT8> esp = host::BootBoard::EspPath();
  // The long file name makes the records of options 0x10 and 0x12 longer than the one between
  // them. A buffer reused without clearing would show up as stale bytes in record 0x11, or as a
  // difference between the two long records.
  const std::vector<UINT8> longForm = Cat({std::vector<UINT8>(esp.begin(), esp.end() - 4),
                                           host::DevicePathBuilder().File(u"\\EFI\\BOOT\\A-LONG-NAME-OF-A-LOADER.EFI").Build()});
  const std::vector<UINT8> own = host::DevicePathBuilder().File(u"\\b.efi").Build();
  Add({.number = 0x10, .paths = longForm, .handle = board->Disk()->PartitionHandle(0)});
  Add({.number = 0x11, .paths = own, .handle = vendorDevice});
  Add({.number = 0x12, .paths = longForm, .handle = board->Disk()->PartitionHandle(0)});
  ASSERT_EQ(WriteBootInfoVariables(), EFI_SUCCESS);

  // The expected node for a device without a PCI function: bytes 21 and 25, the "located" mark and
  // the bus, stay 0. In the record written just before, the mark was 1.
  std::vector<UINT8> node = host::DevicePathBuilder().Vendor(kBootInfoNodeGuid, std::vector<UINT8>(12, 0)).Build();
  node.resize(32);
  node[20] = 0x10;
  const std::vector<UINT8> rest = Cat({node, std::vector<UINT8>(vendorPath.begin(), vendorPath.end() - 4), own});
  EXPECT_EQ(GetVariable(u"BootInfo0011", nullptr, &kBootInfoGuid), Cat({Le16({static_cast<UINT16>(rest.size())}), rest}));
  // The first and the last option are the same: so are their records.
  const auto first = GetVariable(u"BootInfo0010", nullptr, &kBootInfoGuid);
  ASSERT_TRUE(first);
  EXPECT_EQ(GetVariable(u"BootInfo0012", nullptr, &kBootInfoGuid), first);
  // Two bytes of length come first, so this is byte 21 of the node.
  EXPECT_EQ((*first)[2 + 21], 1) << "located";
  gBS->UninstallProtocolInterface(vendorDevice, &kEfiDevicePathProtocolGuid, const_cast<UINT8 *>(vendorPath.data()));
}

// ---- The BootOrder shadow ---------------------------------------------------------------------

TEST_F(BoardGroupsTest, OptionsABootOrderDroppedComeBackAtItsEnd) {
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"x", kEspFile);
  // Boot00a0 is spelled in lower case because the walk of the names accepts digits of either case.
  // It has to come back as number 0xA0.
  for (const char16_t *name : {u"Boot0001", u"Boot0002", u"Boot0003", u"Boot00a0"}) ASSERT_EQ(SetVariable(name, body), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3})), EFI_SUCCESS);
  ASSERT_EQ(SaveHvxBootOrder(), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"HvxBootOrder", &attributes, &kHvxBootOrderGuid), Le16({1, 2, 3}));
  // A shadow that did not exist before gets attributes 7: non-volatile, boot-service and runtime
  // access.
  EXPECT_EQ(attributes, 7u);

  // The same BootOrder as the shadow: no walk, so an option of no BootOrder stays out.
  ASSERT_EQ(SetVariable(u"Boot0004", body), EFI_SUCCESS);
  ASSERT_EQ(AppendOrphanBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), Le16({1, 2, 3}));

  // Rewritten outside: every option it dropped comes back, in ascending order.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({2, 1})), EFI_SUCCESS);
  ASSERT_EQ(AppendOrphanBootOptions(), EFI_SUCCESS);
  // The walk marks 1, 2, 3, 4 and 0xA0, then the listed 2 and 1 are cleared again, which leaves 3,
  // 4 and 0xA0 to append. The new order itself stays in front as it was written. Option 4 was
  // never in the shadow: the existing Boot#### decide, not the old list.
  EXPECT_EQ(Global(u"BootOrder"), Le16({2, 1, 3, 4, 0xA0}));

  // Removed for good (efibootmgr -B takes the Boot#### too): it stays gone.
  ASSERT_EQ(SetVariable(u"Boot0003", {}, 0), EFI_SUCCESS);
  // Appending orphans does not save the shadow, which still holds 1, 2, 3. This order therefore
  // counts as changed again and the walk does run; option 3 stays out because its variable no
  // longer exists.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({2, 1, 4, 0xA0})), EFI_SUCCESS);
  ASSERT_EQ(AppendOrphanBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), Le16({2, 1, 4, 0xA0}));

  // Without a shadow nothing is compared.
  ASSERT_EQ(SetVariable(u"HvxBootOrder", {}, 0, &kHvxBootOrderGuid), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({2})), EFI_SUCCESS);
  ASSERT_EQ(AppendOrphanBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), Le16({2}));
}

TEST_F(BoardGroupsTest, AtMost324OrphansComeBack) {
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"x", kEspFile);
  // One of the 330 options, 0x100, is in BootOrder, so 329 are orphans, five more than one call
  // brings back.
  for (UINT16 n = 0; n < 330; ++n) {
    CHAR16 name[16];
    UnicodeSPrint(name, sizeof(name), u"Boot%04X", n);
    ASSERT_EQ(SetVariable(Text(name), body), EFI_SUCCESS);
  }
  // The shadow merely has to differ from BootOrder, or the walk would not start.
  ASSERT_EQ(SetVariable(u"HvxBootOrder", Le16({0, 1}), 7, &kHvxBootOrderGuid), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({0x0100})), EFI_SUCCESS);
  ASSERT_EQ(AppendOrphanBootOptions(), EFI_SUCCESS);
  const std::vector<UINT16> order = AsUint16(*Global(u"BootOrder"));
  ASSERT_EQ(order.size(), 325u);
  EXPECT_EQ(order[0], 0x0100);
  EXPECT_EQ(order[1], 0);
  // Orphans are taken in ascending order until 324 are found. The numbers 0 to 324 are 325 values,
  // and skipping the listed 0x100 leaves exactly 324; options 325 to 329 stay out. With the listed
  // one in front, the order has 325 entries.
  EXPECT_EQ(order.back(), 324) << "0..324 without 0x100";
}

TEST_F(BoardGroupsTest, TheShadowKeepsTheAttributesItHad) {
  // These attributes lack runtime access and so differ from the 7 given to a new shadow. A save
  // that recreated the variable with the default would be noticed.
  ASSERT_EQ(SetVariable(u"HvxBootOrder", Le16({9}), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, &kHvxBootOrderGuid), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2})), EFI_SUCCESS);
  ASSERT_EQ(SaveHvxBootOrder(), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"HvxBootOrder", &attributes, &kHvxBootOrderGuid), Le16({1, 2}));
  EXPECT_EQ(attributes, static_cast<UINT32>(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  ASSERT_EQ(SetVariable(u"BootOrder", {}, 0), EFI_SUCCESS);
  // With no BootOrder to copy, the save fails and the previous shadow stays in place.
  EXPECT_EQ(SaveHvxBootOrder(), EFI_NOT_FOUND);
  EXPECT_EQ(GetVariable(u"HvxBootOrder", nullptr, &kHvxBootOrderGuid), Le16({1, 2}));
}

// ---- The setup boot hooks ------------------------------------------------------------------------

class SetupHooksTest : public BoardGroupsTest {
 protected:
  void SetUp() override {
    BoardGroupsTest::SetUp();
    PrepareMaps();
  }
  // A network option on the board's card (its PXE child).
  BootOption *Network(UINT16 number, UINT32 priority) {
    // The options share one path on the card, which is what makes them network options; they
    // differ in number and priority alone.
    return Add({.number = number, .priority = priority, .paths = board->Nic()->BootPath(0), .description = u"pxe"});
  }
  std::vector<UINT8> SetupWith(UINT8 mode, std::vector<UINT16> list) {
    // The size has to be exact, since ApplySetupBootHooks refuses a Setup of another length before
    // it reads a field. The zero fill also starts both status bytes at 0.
    std::vector<UINT8> setup(kSetupVariableSize, 0);
    setup[kSetupHttpProvisionMode] = mode;
    setup[kSetupNetworkListCount] = static_cast<UINT8>(list.size());
    // The list area has kNetworkListMax places, so a longer list is cut here, while the count byte
    // above still gives the full length.
    for (size_t i = 0; i < list.size() && i < kNetworkListMax; ++i) WriteUnaligned16(setup.data() + kSetupNetworkList + 2 * i, list[i]);
    return setup;
  }
  // Outlives the platform that calls it.
  std::unique_ptr<host::PcdStore> pcd;
};

TEST_F(SetupHooksTest, TheHookListBootsFirstOnceAndGoes) {
  // Starts hidden, tagged and behind option 8 (0x700 against 0x100). Being listed at place 0 has
  // to undo all three: the priority becomes 0, the tag 0, and the hidden bit gives way to the
  // active one.
  BootOption *hidden = Add({.number = 7, .priority = 0x700, .paths = kEspFile, .attributes = kLoadOptionHidden, .tag = 5});
  BootOption *other = Add({.number = 8, .priority = 0x100, .paths = kEspFile});
  ASSERT_EQ(SetVariable(u"HvxHookBootOption", Le16({7}), 7, &kHvxHookBootOptionGuid), EFI_SUCCESS);
  SetSetup(SetupWith(2, {}));
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  EXPECT_EQ(hidden->Priority, 0u);
  EXPECT_EQ(hidden->FboTag, 0u);
  EXPECT_EQ(hidden->Attributes, kLoadOptionActive);
  EXPECT_EQ(other->Priority, 0x100u);
  EXPECT_FALSE(GetVariable(u"HvxHookBootOption", nullptr, &kHvxHookBootOptionGuid));
  // Mode 1 leaves the hook list alone.
  ASSERT_EQ(SetVariable(u"HvxHookBootOption", Le16({8}), 7, &kHvxHookBootOptionGuid), EFI_SUCCESS);
  SetSetup(SetupWith(1, {}));
  // The network list is empty, so ApplyNetworkBootPriorities returns at once and the priorities
  // stay as they were.
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  EXPECT_EQ(other->Priority, 0x100u);
  EXPECT_TRUE(GetVariable(u"HvxHookBootOption", nullptr, &kHvxHookBootOptionGuid));
}

TEST_F(SetupHooksTest, EachListedPlaceOfTheHookListIsTakenOnce) {
  // Two options of one number take its first two places in turn; a number listed twice for one
  // option takes the first; a group header and an unlisted option keep what they had.
  BootOption *a = Add({.number = 3, .priority = 0x900, .paths = kEspFile, .tag = 5});
  BootOption *b = Add({.number = 3, .priority = 0x901, .paths = kEspFile, .tag = 5});
  // Comes before option c in the list and has the same number. If group headers were not skipped,
  // it would use up place 0 and c would get place 3.
  BootOption *header = Add({.number = 4, .priority = 0x902, .paths = kEspFile, .header = true, .tag = 6});
  BootOption *c = Add({.number = 4, .priority = 0x903, .paths = kEspFile, .attributes = kLoadOptionHidden, .tag = 6});
  BootOption *unlisted = Add({.number = 9, .priority = 0x904, .paths = kEspFile, .tag = 7});
  // Number 4 is at places 0 and 3, number 3 at places 1, 4 and 5. Option a takes 1, b the next
  // one, 4, and c takes 0; the place becomes the priority. Places 3 and 5 remain unused.
  ASSERT_EQ(SetVariable(u"HvxHookBootOption", Le16({4, 3, 0xFFFF, 4, 3, 3}), 7, &kHvxHookBootOptionGuid), EFI_SUCCESS);
  SetSetup(SetupWith(2, {}));
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  EXPECT_EQ(a->Priority, 1u);
  EXPECT_EQ(b->Priority, 4u);
  EXPECT_EQ(c->Priority, 0u);
  EXPECT_EQ(c->Attributes, kLoadOptionActive);
  EXPECT_EQ(header->Priority, 0x902u);
  EXPECT_EQ(unlisted->Priority, 0x904u);
  EXPECT_EQ(unlisted->FboTag, 7u);
  EXPECT_EQ(a->FboTag, 0u);
}

TEST_F(SetupHooksTest, TheNetworkListOrdersTheNetworkOptionsAmongTheirOwnPriorities) {
  struct Case {
    const char *what;
    std::vector<UINT16> list;
    std::vector<UINT32> expected;  // of 5, 9, 12
  };
  // The options start at 0x300, 0x500 and 0x400, so the sorted priorities are 0x300, 0x400, 0x500,
  // and place j of the list hands out the one at index j. For {9, 5}, option 9 gets 0x300, 5 gets
  // 0x400 and the unlisted 12 what is left, 0x500. For {12, 12, 9}, the second 12 uses up place 1,
  // so 9 gets 0x500 and 0x400 falls to option 5.
  const Case cases[] = {
      {"two listed", {9, 5}, {0x400, 0x300, 0x500}},
      {"a number of no option keeps its place", {4, 12}, {0x300, 0x500, 0x400}},
      {"a number of no option takes no priority", {4, 12, 9}, {0x300, 0x500, 0x400}},
      {"one listed twice counts once", {12, 12, 9}, {0x400, 0x500, 0x300}},
      {"nothing listed", {}, {0x300, 0x500, 0x400}},
  };
  for (const Case &c : cases) {
    FreeBootOptionList(State().bootOptions);
    BootOption *five = Network(5, 0x300);
    BootOption *nine = Network(9, 0x500);
    BootOption *twelve = Network(12, 0x400);
    // A disk option whose priority lies in front of the network options'. It is not collected, so
    // 0x200 neither changes nor gets handed to a network option.
    BootOption *disk = Add({.number = 1, .priority = 0x200, .paths = kEspFile, .handle = board->Disk()->PartitionHandle(0)});
    SetSetup(SetupWith(1, c.list));
    ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
    EXPECT_EQ((std::vector<UINT32>{five->Priority, nine->Priority, twelve->Priority}), c.expected) << c.what;
    EXPECT_EQ(disk->Priority, 0x200u) << c.what;
  }
}

TEST_F(SetupHooksTest, AListedOptionExchangesItsDeviceOrderEntryWithItsPlace) {
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiNetwork, {5, 9, 12}}})), EFI_SUCCESS);
  Network(5, 0x300);
  Network(9, 0x500);
  Network(12, 0x400);
  SetSetup(SetupWith(1, {12}));
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  // The two entries change places and nothing shifts: 12 at index 2 goes to index 0 and 5 goes to
  // index 2. Moving 12 to the front would have given 12, 5, 9.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), (std::vector<Record>{{kFboUefiNetwork, {12, 9, 5}}}));
  // OriUefiDevOrder was not set up by this test, so the exchange itself writes it, with the same
  // bytes.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), (std::vector<Record>{{kFboUefiNetwork, {12, 9, 5}}}));
}

TEST_F(SetupHooksTest, AListLongerThanTheNetworkOptionsLeavesNoTwoOnOnePriority) {
  for (UINT16 i = 0; i < 3; ++i) Network(static_cast<UINT16>(20 + i), 0x100u * (i + 1));
  // 20 places, the count byte says more: cut at 20; listed options past the options' count keep
  // their own priority.
  std::vector<UINT16> list(19, 0x99);
  // Number 21 sits at index 19, the last place that is read, while 0x99 in the places before it
  // matches no option.
  list.push_back(21);
  std::vector<UINT8> setup = SetupWith(1, list);
  // Taken at its word, this count would read far past the 20 places of the list.
  setup[kSetupNetworkListCount] = 200;
  SetSetup(setup);
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  std::vector<UINT32> priorities = PrioritiesOfList();
  // Three options make three priorities, and place 19 has none, so 21 is settled late: its own
  // 0x200 is still free and it keeps it. Options 20 and 22 then take the remaining 0x100 and 0x300
  // in list order.
  EXPECT_EQ(priorities, (std::vector<UINT32>{0x100, 0x200, 0x300}));
}

TEST_F(SetupHooksTest, AnHttpAddressFirstInBootOrderMarksSetup) {
  struct Case {
    const char *what;
    std::vector<UINT8> uri;  // the URI node's path
    UINT8 expected;
  };
  const Case cases[] = {
      {"upper case", host::DevicePathBuilder().Uri("HTTP://a/b.efi").Build(), 1},
      {"lower case", host::DevicePathBuilder().Uri("http://a/b.efi").Build(), 1},
      {"another scheme", host::DevicePathBuilder().Uri("ftp://a/b.efi").Build(), 0},
      {"an empty URI", host::DevicePathBuilder().Uri("").Build(), 0},
  };
  for (const Case &c : cases) {
    // Option 2 (the URI) after option 1, which has none; option 3's URI comes too late to decide.
    ASSERT_EQ(SetVariable(u"Boot0001", host::BootBoard::LoadOption(1, u"disk", kEspFile)), EFI_SUCCESS);
    // The URI node follows the card's MAC path, so the search has to look beyond the first node of
    // a path.
    ASSERT_EQ(SetVariable(u"Boot0002", host::BootBoard::LoadOption(1, u"uri", Cat({board->Nic()->MacPath(), c.uri}))), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"Boot0003", host::BootBoard::LoadOption(1, u"http", host::DevicePathBuilder().Uri("http://c/d").Build())), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3})), EFI_SUCCESS);
    // A fresh Setup for each case, because a 1 left by an earlier case would stay set. Mode 0
    // applies neither boot list, yet the two status bytes are still worked out.
    SetSetup(SetupWith(0, {}));
    ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
    EXPECT_EQ(SetupBytes()[kSetupHttpBootFound], c.expected) << c.what;
  }
  // Once set, never cleared here.
  std::vector<UINT8> setup = SetupWith(0, {});
  setup[kSetupHttpBootFound] = 1;
  SetSetup(setup);
  // Option 1 has no URI node, so the search ends without touching the byte, and the 1 already in
  // Setup remains.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1})), EFI_SUCCESS);
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  EXPECT_EQ(SetupBytes()[kSetupHttpBootFound], 1);
}

TEST_F(SetupHooksTest, ThePlatformValuesThatAreSetAreCounted) {
  pcd = std::make_unique<host::PcdStore>();
  // Values of 0 and 0xFFFFFFFF count as not set. That leaves 1, 7, 0x80000000 and 2, hence the
  // expected 4; 0x80000000 shows that a high bit alone does not make a value unset.
  const UINT32 values[] = {0, 1, 0xFFFFFFFF, 7, 0x80000000, 0, 0, 2};
  for (UINTN i = 0; i < 8; ++i) pcd->Define(nullptr, kPlatformValueFirstToken + i, host::PcdType::U32, values[i]);
  // A value that would count if the loop ran one token too far.
  pcd->Define(nullptr, kPlatformValueLastToken + 1, host::PcdType::U32, 5);  // not counted
  ASSERT_EQ(pcd->Install(gBS), EFI_SUCCESS);
  SetSetup(SetupWith(0, {}));
  ASSERT_EQ(ApplySetupBootHooks(), EFI_SUCCESS);
  EXPECT_EQ(SetupBytes()[kSetupPlatformValueCount], 4);
}

TEST_F(SetupHooksTest, ASetupOfAnotherSizeOrNoneChangesNothing) {
  Network(5, 0x300);
  Network(9, 0x500);
  // With a Setup of the right size, mode 2 would give option 5 priority 0 and delete this
  // variable. Both are checked at the end to show that the refusal comes before any change.
  ASSERT_EQ(SetVariable(u"HvxHookBootOption", Le16({5}), 7, &kHvxHookBootOptionGuid), EFI_SUCCESS);
  std::vector<UINT8> setup = SetupWith(2, {9});
  // The fields are filled in as usual and the length alone is wrong.
  setup.resize(600);
  SetSetup(setup);
  EXPECT_EQ(ApplySetupBootHooks(), EFI_NOT_FOUND);
  ASSERT_EQ(SetVariable(u"Setup", {}, 0, &kSetupVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(ApplySetupBootHooks(), EFI_NOT_FOUND);
  EXPECT_EQ(PrioritiesOfList(), (std::vector<UINT32>{0x300, 0x500}));
  EXPECT_TRUE(GetVariable(u"HvxHookBootOption", nullptr, &kHvxHookBootOptionGuid));
}

}  // namespace
}  // namespace boot
