// The fixed boot order's variables: the repair of FixedBootPriorities (step 59), the checks every
// device-order and setup-order record passes before it is read, and OldBootOrder with the setup
// page's saved marker.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"

namespace boot {
namespace {

using namespace testing;

// Drives the boot order variables through the driver's own functions: a test stores bytes with the
// fixture's helpers, calls the driver and reads the variable back. The record check is the
// exception, as it takes plain byte vectors and touches no variable. The cases of a loop share one
// variable store, so each case first writes what its result depends on.
class FboVariablesTest : public FboTest {};

std::vector<UINT16> With(std::vector<UINT16> list, size_t at, UINT16 value) {
  list.at(at) = value;
  return list;
}

// The three lists are judged one by one: a broken list turns into its default, while the mode and
// the sound lists stay. With every list empty, mode 0 still survives.
TEST_F(FboVariablesTest, TheRepairResetsEachListThatIsNoOrderOfItsTable) {
  const Priorities good = DefaultPriorities();
  struct Case {
    const char *what;
    Priorities in;
    Priorities out;  // mode 0xEE: not written back
  };
  // 8 equals the row count of the first list and stands for "Disabled", so it may repeat: here it
  // takes the places of rows 6 and 7 and the list still passes. The value 9 is rejected below.
  const std::vector<UINT16> disabledTwice = {1, 8, 0, 8, 2, 3, 4, 5};
  const Case cases[] = {
      {"well formed", good, {0xEE}},
      {"\"Disabled\" any number of times", {1, disabledTwice, Rows(9), Rows(17)}, {0xEE}},
      {"legacy list of 7 before its end", {1, Rows(7), Rows(9), Rows(17)}, {1, Rows(8), Rows(9), Rows(17)}},
      {"legacy list of 9", {1, Rows(9), Rows(9), Rows(17)}, {1, Rows(8), Rows(9), Rows(17)}},
      {"an entry above the row count", {1, With(Rows(8), 3, 9), Rows(9), Rows(17)}, {1, Rows(8), Rows(9), Rows(17)}},
      {"a row twice", {2, Rows(8), With(Rows(9), 1, 0), Rows(17)}, {2, Rows(8), Rows(9), Rows(17)}},
      {"the end mark inside the rows", {2, Rows(8), Rows(9), With(Rows(17), 16, 0x00FF)}, {2, Rows(8), Rows(9), Rows(17)}},
      {"every list broken", {0, {}, {}, {}}, {0, Rows(8), Rows(9), Rows(17)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFboVariable(u"FixedBootPriorities");
    SetPriorities(c.in);
    const auto before = GetFbo(u"FixedBootPriorities");
    RepairFixedBootPriorities();
    if (c.out.mode == 0xEE)
      EXPECT_EQ(GetFbo(u"FixedBootPriorities"), before);
    else
      EXPECT_EQ(GetPriorities(), c.out);
  }
}

// A list is kept only if its whole space lies inside the variable. At 50 bytes, 17 are left after
// the first 33, which is eight UEFI entries and half of the ninth, so that list goes back to
// Rows(9). At 128 just the last byte is absent, and the third list is reset all the same.
TEST_F(FboVariablesTest, AShortVariableIsNeverReadPastAndIsWrittenBackWhole) {
  struct Case {
    size_t size;
    Priorities out;
  };
  // 33 bytes hold the legacy list whole; 50 hold half of the UEFI list.
  const Case cases[] = {
      {1, {1, Rows(8), Rows(9), Rows(17)}},
      {33, {1, {7, 6, 5, 4, 3, 2, 1, 0}, Rows(9), Rows(17)}},
      {50, {1, {7, 6, 5, 4, 3, 2, 1, 0}, Rows(9), Rows(17)}},
      {128, {1, {7, 6, 5, 4, 3, 2, 1, 0}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, Rows(17)}},
  };
  std::vector<UINT16> reversed17 = Rows(17);
  std::reverse(reversed17.begin(), reversed17.end());
  // Every list runs backwards, so a kept list can't be mistaken for a default one.
  const std::vector<UINT8> full = PrioritiesBytes({1, {7, 6, 5, 4, 3, 2, 1, 0}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, reversed17});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(SetFbo(u"FixedBootPriorities", std::vector<UINT8>(full.begin(), full.begin() + long(c.size))), EFI_SUCCESS);
    RepairFixedBootPriorities();
    UINT32 attributes = 0;
    const auto written = GetFbo(u"FixedBootPriorities", &attributes);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 129u);
    // 7 is non-volatile (1) plus boot service access (2) plus runtime access (4).
    EXPECT_EQ(attributes, 7u);
    EXPECT_EQ(ParsePriorities(*written), c.out);
  }
  // One byte more than the variable's size is kept as read; a larger variable is not read.
  std::vector<UINT8> longer = PrioritiesBytes({1, Rows(7), Rows(9), Rows(17)});
  // The list of 7 gives the repair something to write back, so the extra byte has to survive a
  // real write: 129 + 1 = 130 bytes.
  longer.push_back(0x5A);
  ASSERT_EQ(SetFbo(u"FixedBootPriorities", longer), EFI_SUCCESS);
  RepairFixedBootPriorities();
  EXPECT_EQ(GetFbo(u"FixedBootPriorities")->size(), 130u);
  EXPECT_EQ(GetFbo(u"FixedBootPriorities")->back(), 0x5A);
  longer.push_back(0);
  ASSERT_EQ(SetFbo(u"FixedBootPriorities", longer), EFI_SUCCESS);
  EXPECT_EQ(RepairFixedBootPriorities(), EFI_NOT_FOUND);
  EXPECT_EQ(GetFbo(u"FixedBootPriorities"), longer);
}

TEST_F(FboVariablesTest, RecordsAreCheckedWholeBeforeTheyAreRead) {
  struct Case {
    const char *what;
    std::vector<UINT8> bytes;
    OrderFormat format;
    UINTN maxEntries;
    bool ok;
  };
  // The first record's length sits at byte 4 and counts its own two bytes: 2 + 2 * 2 = 6 for the
  // entries 1 and 2. The three copies below spoil that one field.
  const std::vector<UINT8> two = UefiOrderBytes({{0x16, {1, 2}}, {0x23, {3}}});
  std::vector<UINT8> odd = two;
  odd[4] = 3;  // a length that is no whole number of entries
  std::vector<UINT8> past = two;
  past[4] = 0x40;  // a record running past the variable
  std::vector<UINT8> tooShort = two;
  tooShort[4] = 1;
  // This record is sound in itself and fails just by the limit of 18 entries, which the case with
  // 18 values meets exactly.
  std::vector<UINT8> sceLong = SceOrderBytes({{0x16, std::vector<UINT32>(19, 0)}});
  const Case cases[] = {
      {"two records", two, OrderFormat::UefiDevOrder, ~UINTN(0), true},
      {"odd length", odd, OrderFormat::UefiDevOrder, ~UINTN(0), false},
      {"past the end", past, OrderFormat::UefiDevOrder, ~UINTN(0), false},
      {"length below its own field", tooShort, OrderFormat::UefiDevOrder, ~UINTN(0), false},
      {"a header cut short", std::vector<UINT8>(two.begin(), two.begin() + 5), OrderFormat::UefiDevOrder, ~UINTN(0), false},
      {"trailing bytes", [&] { auto b = two; b.push_back(0); return b; }(), OrderFormat::UefiDevOrder, ~UINTN(0), false},
      {"legacy entries", LegacyOrderBytes({{2, {0, 0xFF01}}}), OrderFormat::LegacyDevOrder, ~UINTN(0), true},
      {"a record without entries", LegacyOrderBytes({{2, {}}}), OrderFormat::LegacyDevOrder, ~UINTN(0), true},
      {"18 setup values", SceOrderBytes({{0x16, std::vector<UINT32>(18, 0)}}), OrderFormat::SceOrder, 18, true},
      {"19 setup values", sceLong, OrderFormat::SceOrder, 18, false},
      {"empty", {}, OrderFormat::SceOrder, 18, true},
  };
  for (const Case &c : cases) EXPECT_EQ(AreWellFormedRecords(c.bytes, c.format, c.maxEntries), c.ok) << c.what;
}

TEST_F(FboVariablesTest, OldBootOrderFollowsBootOrderAndTheSetupPagesSavedMarker) {
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({3, 1, 2})), EFI_SUCCESS);
  PrepareMaps();
  SaveOldBootOrder();
  EXPECT_EQ(GetFbo(u"OldBootOrder"), Le16({3, 1, 2}));
  // The setup page wrote BootOrder and says so: OldBootOrder follows at once.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3})), EFI_SUCCESS);
  // SaveOldBootOrder is not called again before the check, so the new OldBootOrder can come only
  // from installing the marker.
  ASSERT_EQ(board->FixedBootOrder()->InstallBootOrderSaved(), EFI_SUCCESS);
  EXPECT_EQ(GetFbo(u"OldBootOrder"), Le16({1, 2, 3}));
  EXPECT_FALSE(IsBootOrderChangedOutsideFbo());
  DeleteGlobalVariable(u"BootOrder");
  // With BootOrder gone, the save removes OldBootOrder as well, so no stale order is left to
  // compare with.
  SaveOldBootOrder();
  EXPECT_FALSE(GetFbo(u"OldBootOrder"));
}

// BootOrder has to be a leading part of OldBootOrder to count as unchanged. {1, 2, 3} against the
// old {1, 2, 3, 4} is no change, but against the old {1, 2} the entry 3 is new.
TEST_F(FboVariablesTest, ABootOrderChangeIsOneTheOldOrderDoesNotBeginWith) {
  struct Case {
    std::vector<UINT16> old, order;
    bool changed;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3, 4}, {1, 2, 3}, false},  // entries dropped at the end
      {{1, 2}, {1, 2, 3}, true},         // a shorter old order
      {{1, 2, 3}, {2, 1, 3}, true},
  };
  auto bytes = [](const std::vector<UINT16> &values) {
    std::vector<UINT8> out;
    for (UINT16 v : values) out.insert(out.end(), {static_cast<UINT8>(v), static_cast<UINT8>(v >> 8)});
    return out;
  };
  for (const Case &c : cases) {
    ASSERT_EQ(SetFbo(u"OldBootOrder", bytes(c.old)), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrder", bytes(c.order)), EFI_SUCCESS);
    EXPECT_EQ(IsBootOrderChangedOutsideFbo(), c.changed);
  }
  // BootOrder still holds {2, 1, 3} from the last case, so the answer comes from the absent old
  // order alone.
  DeleteFboVariable(u"OldBootOrder");
  EXPECT_FALSE(IsBootOrderChangedOutsideFbo()) << "without OldBootOrder nothing can tell";
}

TEST_F(FboVariablesTest, TheDriverWritesDefaultPrioritiesOnlyWhenThereAreNone) {
  InitFixedBootOrder();
  EXPECT_EQ(GetPriorities(), DefaultPriorities());
  UINT32 attributes = 0;
  EXPECT_EQ(GetFbo(u"FixedBootPriorities", &attributes)->size(), 129u);
  EXPECT_EQ(attributes, 7u);
  // The UEFI list is reversed but holds each row once, so it is a valid order and still differs
  // from the default that a second write would bring back.
  const Priorities mine = {2, Rows(8), {8, 7, 6, 5, 4, 3, 2, 1, 0}, Rows(17)};
  SetPriorities(mine);
  InitFixedBootOrder();
  EXPECT_EQ(GetPriorities(), mine);
}

}  // namespace
}  // namespace boot
