// The fixed boot order over whole boots of the board's options: steps 55 to 103 of the control
// flow run as one boot, the variables laid out before it and read after it. The board's options:
// Boot0001 "UEFI OS" (SATA) and Boot0002 Windows (NVMe) in the UEFI hard-disk group, Boot0003 the
// USB stick (a USB key), Boot0004 PXE and Boot0005 HTTP on the network card.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "lib/base_lib.h"

namespace boot {
namespace {

using namespace testing;

// Whole attribute words, compared for equality: an option expected to be kHidden must have its
// active bit off as well, and one expected to be 0 is neither active nor hidden.
constexpr UINT32 kActive = 1, kHidden = 8;

// Builds a setup page in which every byte is kFixedBootDisabled except the slots given. Rows lie
// 18 bytes apart from kFixedBootUefiOffset, so {7, {1, 0}} puts 1 at offset 126 of that area and 0
// at 127. Slots not named stay disabled, so a test must list every device it wants kept on.
std::vector<UINT8> FixedBootPage(const std::vector<std::pair<UINT16, std::vector<UINT8>>> &uefiRows) {
  std::vector<UINT8> page(kFixedBootSize, kFixedBootDisabled);
  for (const auto &[row, places] : uefiRows)
    for (size_t i = 0; i < places.size(); ++i) page[kFixedBootUefiOffset + row * 18 + i] = places[i];
  return page;
}

class BootScenarioTest : public FboTest {
 protected:
  void SetUp() override { StartWithLoader(); }
  // Variables outlive the call, so a test models a change by the operating system or the setup
  // page by writing variables between two calls.
  void Boot() { RunOptionSteps(); }
  // A missing variable reads as an empty order, which then fails the comparison instead of
  // stopping the test.
  std::vector<UINT16> BootOrder() { return AsUint16(GetVariable(u"BootOrder").value_or(std::vector<UINT8>{})); }
  // Reads the attributes from the first four bytes of the option's variable. A missing or too
  // short variable gives 0xFFFFFFFF, which no test expects, so it can't pass for a disabled
  // option's 0.
  UINT32 StoredAttributes(UINT16 number) {
    CHAR16 name[16];
    BootVariableName(number, name);
    const auto body = GetVariable(Text(name));
    return body && body->size() >= 4 ? ReadUnaligned32(body->data()) : 0xFFFFFFFF;
  }
  // Overwrites just the leading four bytes and writes the body back, so the rest of the option
  // stays as stored. It returns void because the ASSERT macros need that.
  void SetStoredAttributes(UINT16 number, UINT32 attributes) {
    CHAR16 name[16];
    BootVariableName(number, name);
    auto body = GetVariable(Text(name));
    ASSERT_TRUE(body);
    WriteUnaligned32(body->data(), attributes);
    ASSERT_EQ(SetVariable(Text(name), *body), EFI_SUCCESS);
  }
};

TEST_F(BootScenarioTest, TheFirstBootWritesTheDeviceOrdersTheSetupOrdersAndOldBootOrder) {
  Boot();
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 2, 3, 4, 5}));
  // Each record pairs a group with its boot numbers, in boot order within the group.
  const std::vector<Record> order = {{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}};
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), order);
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), order);
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"DefaultUefiDevOrder")), order);
  // Unlike the device orders, these records hold positions within the group, not boot numbers: the
  // network's {4, 5} becomes {0, 1}.
  EXPECT_EQ(ParseSceOrder(*GetFbo(u"FboUefiSceOrder")),
            (std::vector<Record>{{kFboUefiHardDisk, {0, 1}}, {kFboUefiUsbKey, {0}}, {kFboUefiNetwork, {0, 1}}}));
  EXPECT_FALSE(GetFbo(u"FboLegacySceOrder")) << "no legacy options, no legacy order";
  // Both sides are optionals and two missing variables would be equal; the check of BootOrder
  // above rules that out.
  EXPECT_EQ(GetFbo(u"OldBootOrder"), GetVariable(u"BootOrder"));
  EXPECT_EQ(GetPriorities(), DefaultPriorities()) << "the driver's defaults, untouched";
  EXPECT_EQ(GetVariable(u"QelEmaIndications", nullptr, &kQelEmaIndicationsGuid), (std::vector<UINT8>{1, 0, 0, 0})) << "the options are new";
  for (UINT16 n = 1; n <= 5; ++n) EXPECT_EQ(StoredAttributes(n), kActive) << n;
}

TEST_F(BootScenarioTest, TheGroupPrioritiesOrderTheOptions) {
  const std::vector<UINT16> networkFirst = {7, 0, 1, 2, 3, 4, 5, 6, 8};
  const std::vector<UINT16> keyFirst = {4, 7, 0, 1, 2, 3, 5, 6, 8};
  // Row count 9 in the network's place: "Disabled".
  const std::vector<UINT16> networkOff = {0, 1, 2, 3, 4, 5, 6, 9, 8};
  // The dual list has 17 rows. Row 15 moves to the front and the others keep their sequence.
  std::vector<UINT16> dualNetworkFirst = {15};
  for (UINT16 i = 0; i < 17; ++i)
    if (i != 15) dualNetworkFirst.push_back(i);
  struct Case {
    const char *what;
    Priorities priorities;
    std::vector<UINT16> order;
    std::vector<UINT32> attributes;  // of Boot0001 to Boot0005
  };
  // Priorities holds the boot mode, then the legacy, UEFI and dual lists; the mode picks the list
  // that counts. In the UEFI list row 0 is the hard disks, 4 the USB keys and 7 the network, so
  // keyFirst (4, 7, 0, ...) gives 3, then 4 and 5, then 1 and 2. Mode 7 carries networkFirst too,
  // yet the order stays 1 to 5.
  const Case cases[] = {
      {"UEFI, network first", {1, Rows(8), networkFirst, Rows(17)}, {4, 5, 1, 2, 3}, {kActive, kActive, kActive, kActive, kActive}},
      {"UEFI, USB key first", {1, Rows(8), keyFirst, Rows(17)}, {3, 4, 5, 1, 2}, {kActive, kActive, kActive, kActive, kActive}},
      {"UEFI, network disabled", {1, Rows(8), networkOff, Rows(17)}, {1, 2, 3, 4, 5}, {kActive, kActive, kActive, 0, 0}},
      {"legacy only", {0, Rows(8), Rows(9), Rows(17)}, {1, 2, 3, 4, 5}, {kHidden, kHidden, kHidden, kHidden, kHidden}},
      {"dual, network first", {2, Rows(8), Rows(9), dualNetworkFirst}, {4, 5, 1, 2, 3}, {kActive, kActive, kActive, kActive, kActive}},
      {"a boot mode of no meaning", {7, Rows(8), networkFirst, Rows(17)}, {1, 2, 3, 4, 5}, {kActive, kActive, kActive, kActive, kActive}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A boot with the defaults comes first, so that each case changes an established order.
    SetPriorities(DefaultPriorities());
    Boot();
    SetPriorities(c.priorities);
    Boot();
    EXPECT_EQ(BootOrder(), c.order);
    for (UINT16 n = 1; n <= 5; ++n) EXPECT_EQ(StoredAttributes(n), c.attributes[n - 1]) << "Boot000" << n;
    // The network options come back once the group is enabled again.
    SetPriorities(DefaultPriorities());
    Boot();
    EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 2, 3, 4, 5}));
    for (UINT16 n = 1; n <= 5; ++n) EXPECT_EQ(StoredAttributes(n), kActive) << "Boot000" << n << " again";
  }
}

TEST_F(BootScenarioTest, ABrokenListIsRepairedAndWrittenBack) {
  Boot();
  // The legacy list is one row short while the UEFI list is sound, so the same boot must both
  // repair the first and apply the second.
  SetPriorities({1, Rows(7), {7, 0, 1, 2, 3, 4, 5, 6, 8}, Rows(17)});
  Boot();
  EXPECT_EQ(GetPriorities(), (Priorities{1, Rows(8), {7, 0, 1, 2, 3, 4, 5, 6, 8}, Rows(17)})) << "only the legacy list is reset";
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{4, 5, 1, 2, 3}));
}

TEST_F(BootScenarioTest, TheSkipFlagLeavesEverythingAsRead) {
  Boot();
  // Network first is included on purpose: if the list were applied, BootOrder would start with 4,
  // 5.
  const Priorities broken = {1, Rows(7), {7, 0, 1, 2, 3, 4, 5, 6, 8}, Rows(17)};
  SetPriorities(broken);
  ASSERT_EQ(SetFbo(u"CurrentSkipFboModule", {1}), EFI_SUCCESS);
  const auto devOrder = GetFbo(u"UefiDevOrder");
  Boot();
  EXPECT_EQ(GetPriorities(), broken) << "neither repaired nor applied";
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 2, 3, 4, 5})) << "the priorities as read from BootOrder";
  EXPECT_EQ(GetFbo(u"UefiDevOrder"), devOrder);
  // The default tags: every UEFI option a group of its own from 0x107.
  std::vector<UINT32> tags;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) tags.push_back(o->FboTag);
  EXPECT_EQ(tags, (std::vector<UINT32>{0x107, 0x108, 0x109, 0x10A, 0x10B}));
  // A skip flag of 0 skips nothing.
  ASSERT_EQ(SetFbo(u"CurrentSkipFboModule", {0}), EFI_SUCCESS);
  // The priorities are still the broken ones set above, so the network moves to the front as soon
  // as the flag no longer holds the boot back.
  Boot();
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{4, 5, 1, 2, 3}));
}

TEST_F(BootScenarioTest, TheOperatingSystemsBootOrderMovesTheGroupAndTheDevice) {
  Boot();
  struct Case {
    const char *what;
    std::vector<UINT16> written;
    std::vector<UINT16> order;
    std::vector<UINT16> uefiList;
    std::vector<Record> devOrder;
  };
  // The cases build on each other, with no reset between them. Only the rows of groups that have
  // options move, and they share out the places they already held, here 0, 4 and 7. PXE first
  // makes the groups 7, 0, 4, giving {7, 1, 2, 3, 0, 5, 6, 4, 8}; with the key first they are 4,
  // 7, 0. Groups stay together, so HTTP follows PXE although it was written last.
  const Case cases[] = {
      {"PXE first", {4, 1, 2, 3, 5}, {4, 5, 1, 2, 3}, {7, 1, 2, 3, 0, 5, 6, 4, 8},
       {{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}}},
      {"HTTP before PXE, then Windows", {5, 4, 2, 1, 3}, {5, 4, 2, 1, 3}, {7, 1, 2, 3, 0, 5, 6, 4, 8},
       {{kFboUefiHardDisk, {2, 1}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {5, 4}}}},
      {"the USB key up", {3, 5, 4, 2, 1}, {3, 5, 4, 2, 1}, {4, 1, 2, 3, 7, 5, 6, 0, 8},
       {{kFboUefiHardDisk, {2, 1}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {5, 4}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT8> order;
    // BootOrder is an array of little-endian 16-bit numbers; these are all below 256, so the high
    // byte is 0.
    for (UINT16 n : c.written) order.insert(order.end(), {static_cast<UINT8>(n), 0});
    ASSERT_EQ(SetVariable(u"BootOrder", order), EFI_SUCCESS);
    Boot();
    EXPECT_EQ(BootOrder(), c.order);
    EXPECT_EQ(GetPriorities().uefi, c.uefiList);
    EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), c.devOrder);
    EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), c.devOrder);
    // Followed once: the next boot leaves it.
    Boot();
    EXPECT_EQ(BootOrder(), c.order);
  }
}

TEST_F(BootScenarioTest, TheSetupPagesChangesReachTheOptions) {
  Boot();
  struct Case {
    const char *what;
    std::vector<UINT8> page;
    std::vector<Record> devOrder;
    std::vector<UINT16> order;
    UINT32 windows;  // Boot0002's attributes
  };
  // Slots name devices by position in the group: {1, 0} in row 7 turns {4, 5} into {5, 4}. With
  // {0, 18} in row 0, Boot0002 keeps its place in the record but gains kUefiEntryDisabled, loses
  // its active bit and drops to the end of BootOrder.
  const Case cases[] = {
      {"Windows disabled", FixedBootPage({{0, {0, 18}}, {4, {0}}, {7, {0, 1}}}),
       {{kFboUefiHardDisk, {1, 2 | kUefiEntryDisabled}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}}, {1, 3, 4, 5, 2}, 0},
      {"HTTP before PXE", FixedBootPage({{0, {0, 1}}, {4, {0}}, {7, {1, 0}}}),
       {{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {5, 4}}}, {1, 2, 3, 5, 4}, kActive},
      // The same device twice is no order: that group's record stays as it was.
      {"a device twice", FixedBootPage({{0, {1, 1}}, {4, {0}}, {7, {0, 1}}}),
       {{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}}, {1, 2, 3, 4, 5}, kActive},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SetVariable(u"FixedBoot", c.page, 7, &kFixedBootSetupGuid), EFI_SUCCESS);
    Boot();
    EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), c.devOrder);
    EXPECT_EQ(BootOrder(), c.order);
    EXPECT_EQ(StoredAttributes(2), c.windows);
    // Back to the page as the boot manager showed it.
    ASSERT_EQ(SetVariable(u"FixedBoot", FixedBootPage({{0, {0, 1}}, {4, {0}}, {7, {0, 1}}}), 7, &kFixedBootSetupGuid), EFI_SUCCESS);
    // Both device orders and Boot0002's attributes are put back along with the page, so that no
    // case inherits the changes of the one before; the check after the boot stops the test if that
    // fails.
    ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}})), EFI_SUCCESS);
    ASSERT_EQ(SetFbo(u"OriUefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}})), EFI_SUCCESS);
    SetStoredAttributes(2, kActive);
    Boot();
    ASSERT_EQ(BootOrder(), (std::vector<UINT16>{1, 2, 3, 4, 5}));
  }
  // A page of another size is not the setup page's.
  std::vector<UINT8> shortPage = FixedBootPage({{0, {0, 18}}});
  shortPage.pop_back();
  ASSERT_EQ(SetVariable(u"FixedBoot", shortPage, 7, &kFixedBootSetupGuid), EFI_SUCCESS);
  Boot();
  EXPECT_EQ(StoredAttributes(2), kActive);
}

TEST_F(BootScenarioTest, TheDeviceOrderHoldsTheEnableBitOfEachOption) {
  // This boot writes the device order that the later ones hold the attributes against.
  Boot();
  // efibootmgr -b 0002 -A: the device order (the setup page's) has the device on, and wins.
  SetStoredAttributes(2, 0);
  Boot();
  EXPECT_EQ(StoredAttributes(2), kActive);
  // Through the device order the option goes off, and stays off.
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2 | kUefiEntryDisabled}}, {kFboUefiUsbKey, {3}}, {kFboUefiNetwork, {4, 5}}})),
            EFI_SUCCESS);
  Boot();
  EXPECT_EQ(StoredAttributes(2), 0u);
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 3, 4, 5, 2}));
  // Nothing is written before this boot, so it shows that the disabled state lasts by itself.
  Boot();
  EXPECT_EQ(StoredAttributes(2), 0u);
}

}  // namespace
}  // namespace boot
