// The option list: the three sort orders and the stable sort, numbering of new options, masking
// and unmasking, legacy group headers, the legacy pseudo-group BootNext, the default-order
// variables and the default group tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using namespace testing;

std::vector<UINT8> BbsPath(UINT16 type) { return host::DevicePathBuilder().Bbs(type).Build(); }
// Copies the masking path byte for byte, so Cat can put it in front of a real path and the result
// can be compared whole.
std::vector<UINT8> Masking() { return {kMaskingDevicePath, kMaskingDevicePath + kMaskingDevicePathSize}; }
const std::vector<UINT8> kUefiPath = host::DevicePathBuilder().PciRoot(0).Pci(2, 0).File(u"\\x.efi").Build();

class OptionListTest : public BootTest {};

// ---- Sorting -------------------------------------------------------------------------------

TEST_F(OptionListTest, NumberPlacesHandsOutEachNumbersPlacesFrontToBackOnce) {
  constexpr UINTN kCount = 700;
  std::vector<UINT16> numbers;
  // Since 40503 % 397 is 9, the numbers repeat with a period of 397: places 1 and 398 both get 9 *
  // 163 = 1467. Places 0 to 302 thus have a twin and 303 to 396 have none. The largest value is
  // 396 * 163 = 64548, which fits 16 bits, and 1 is never produced, which the checks with number 1
  // rely on.
  for (UINTN i = 0; i < kCount; ++i) numbers.push_back(static_cast<UINT16>((i * 40503u) % 397u * 163u));
  NumberPlaces places;
  ASSERT_TRUE(places.Reserve(kCount));
  // Two runs in the one reservation: the second starts afresh.
  for (int run = 0; run < 2; ++run) {
    places.Clear();
    // Storing i * 3 rather than i shows that TakeFirst hands back the value given to Add and not
    // an internal index.
    for (UINTN i = 0; i < kCount; ++i) ASSERT_TRUE(places.Add(numbers[i], static_cast<UINT32>(i * 3)));
    EXPECT_FALSE(places.Add(1, 0)) << "a place past the reservation";
    places.Sort();
    std::vector<bool> taken(kCount, false);
    // Every number asked for more often than it is there, in an order of its own.
    for (UINTN ask = 0; ask < 3 * kCount; ++ask) {
      const UINT16 number = numbers[(ask * 7) % kCount];
      // The reference answer is a plain scan for the first place of this number not yet taken;
      // kCount stands for none left. Number 0 sits at places 0 and 397, so ask 0 must give 0, ask
      // 100 must give 397 * 3 = 1191, and ask 200 must fail.
      UINTN expected = kCount;
      for (UINTN i = 0; i < kCount && expected == kCount; ++i)
        if (numbers[i] == number && !taken[i]) expected = i;
      UINT32 place = 0;
      const bool found = places.TakeFirst(number, &place);
      ASSERT_EQ(found, expected != kCount) << number;
      if (!found) continue;
      EXPECT_EQ(place, expected * 3);
      // Marked only after a successful take, so the model and the object under test use up their
      // places in step.
      taken[expected] = true;
    }
    UINT32 place = 0;
    // Number 1 was offered once, in the Add that was refused, so this also shows that the refused
    // call left nothing behind.
    EXPECT_FALSE(places.TakeFirst(1, &place)) << "a number never added";
  }
}

TEST_F(OptionListTest, OptionsByNumberVisitsEachNumbersOptionsInListOrder) {
  // More than 256 options, numbers that differ in either byte, and many numbers held by several
  // options (as a group's members hold their header's), in no order.
  constexpr UINTN kCount = 600;
  std::vector<UINT16> numbers;
  for (UINTN i = 0; i < kCount; ++i) {
    numbers.push_back(static_cast<UINT16>((i * 40503u) % 397u * 163u));
    // The priority equals the list position, so the positions and the options visited can both be
    // held against the same expected list.
    Add({.number = numbers.back(), .priority = static_cast<UINT32>(i)});
  }
  // An option still without a number is indexed like the others, under kUnnumbered.
  Add({.number = kUnnumbered, .priority = kCount});
  numbers.push_back(kUnnumbered);
  const OptionsByNumber index(State().bootOptions);
  std::vector<UINT16> asked(numbers);
  // 1 and 0x8000 are not multiples of 163, and 0xFFFE lies above the largest number made, 64548.
  asked.insert(asked.end(), {1, 0x8000, 0xFFFE});  // held by none
  // Twins make some numbers come up twice here, and the second lookup must give the same answer:
  // unlike TakeFirst, a visit uses nothing up.
  for (const UINT16 number : asked) {
    std::vector<UINTN> expected;
    for (UINTN i = 0; i < numbers.size(); ++i)
      if (numbers[i] == number) expected.push_back(i);
    std::vector<UINTN> positions, priorities;
    // A visitor that answers false lets the walk go on, and the call returns false when no visit
    // answered true.
    EXPECT_FALSE(index.ForEachPosition(number, [&](UINTN position) {
      positions.push_back(position);
      return false;
    }));
    index.ForEach(number, [&](BootOption &option) {
      priorities.push_back(option.Priority);
      return false;
    });
    EXPECT_EQ(positions, expected) << number;
    EXPECT_EQ(priorities, expected) << number;
    // A visit that answers true ends the walk at that option.
    UINTN visits = 0;
    // The visitor answers true at its first call. The result is therefore true exactly when the
    // number is held, and a second visit would show up in the count.
    EXPECT_EQ(index.ForEach(number, [&](BootOption &) { return ++visits == 1; }), !expected.empty());
    EXPECT_EQ(visits, expected.empty() ? 0u : 1u);
  }
}

// The cases and the random keys below fill this by position, so the order of the fields matters:
// tag, priority, number, BBS index, header.
struct Keys {
  UINT32 tag, priority;
  UINT16 number, bbsIndex;
  bool header;
};

TEST_F(OptionListTest, SortsAreStableOverEveryRunLength) {
  struct Order {
    const char *name;
    CompareBootOptions compare;
  };
  const Order orders[] = {{"CompareByGroup", CompareByGroup}, {"CompareByPriority", CompareByPriority}, {"CompareByGroupAndBbsIndex", CompareByGroupAndBbsIndex}};
  // Lengths around the powers of two the passes merge, with few distinct keys so that ties abound;
  // the keys at random, already in order, in order but for one option moved to the front, and in
  // reverse order (runs of every length).
  enum class Shape { Random, Ordered, OneMoved, Reversed };
  for (const Order &order : orders)
    for (Shape shape : {Shape::Random, Shape::Ordered, Shape::OneMoved, Shape::Reversed})
    for (UINTN count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 33u}) {
      SCOPED_TRACE(std::string(order.name) + " of " + std::to_string(count) + ", shape " + std::to_string(int(shape)));
      FreeBootOptionList(State().bootOptions);
      std::vector<Keys> keys;
      // The seed depends on the length alone, so a failure repeats exactly, and the orders and
      // shapes of one length start from the same keys.
      UINT32 seed = 12345u + static_cast<UINT32>(count);
      auto next = [&](UINT32 range) {
        // The product wraps modulo 2^32, which is defined for unsigned values. The result is taken
        // from the upper half because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
      };
      for (UINTN i = 0; i < count; ++i)
        keys.push_back({next(3), next(3) * 256, static_cast<UINT16>(next(3)), static_cast<UINT16>(next(3)), next(2) == 0});
      if (shape != Shape::Random) {
        // Builds a throwaway option holding just the keys, so that they can be ordered with the
        // real comparison before any option is in the list.
        auto record = [](const Keys &k) {
          BootOption o;
          o.FboTag = k.tag, o.Priority = k.priority, o.BootOptionNumber = k.number, o.BbsIndex = k.bbsIndex, o.GroupHeader = k.header;
          return o;
        };
        std::stable_sort(keys.begin(), keys.end(), [&](const Keys &a, const Keys &b) { return order.compare(record(a), record(b)) < 0; });
        // Brings the middle element to the front and shifts those before it by one: with five
        // keys, a b c d e becomes c a b d e. The count check is needed because an empty vector has
        // no element to move.
        if (shape == Shape::OneMoved && count > 1) std::rotate(keys.begin(), keys.begin() + count / 2, keys.begin() + count / 2 + 1);
        if (shape == Shape::Reversed) std::reverse(keys.begin(), keys.end());
      }
      for (UINTN i = 0; i < count; ++i) {
        const Keys &k = keys[i];
        // The one-letter description records the position before the sort: A for 0, B for 1 and so
        // on. It travels with the option, so the order can be read back afterwards.
        Add({.number = k.number, .priority = k.priority, .description = std::u16string(1, static_cast<char16_t>(u'A' + i)), .header = k.header,
             .tag = k.tag, .bbsIndex = k.bbsIndex});
      }
      std::vector<size_t> expected(count);
      std::iota(expected.begin(), expected.end(), 0);
      std::vector<BootOption *> records;
      // The pointers must be collected before SortBootOptions relinks the list, since expected
      // holds indexes into the order before the sort.
      for (BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) records.push_back(o);
      // std::stable_sort over the same comparison is the reference, so this test judges the sort
      // itself; which keys a comparison looks at is checked in KeysInTheirOrder.
      std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) { return order.compare(*records[a], *records[b]) < 0; });
      SortBootOptions(State().bootOptions, order.compare);

      std::vector<size_t> got;
      const BootOption *previous = nullptr;
      for (BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
        // Walking forward while checking the back links catches a merge that repairs only one
        // direction. For an empty list, previous stays null and Last must be null as well.
        EXPECT_EQ(o->Prev, previous);
        previous = o;
        got.push_back(static_cast<size_t>(o->Description[0] - u'A'));
      }
      EXPECT_EQ(State().bootOptions.Last, previous);
      EXPECT_EQ(State().bootOptions.Count, count);
      EXPECT_EQ(got, expected);
    }
}

TEST(CompareBootOptions, KeysInTheirOrder) {
  struct Case {
    const char *name;
    CompareBootOptions compare;
    Keys a, b;
    int sign;
  };
  // The keys that should not decide are often set to pull the other way. In the first case, both
  // the header flag and the lower priority favour b, yet a wins by its tag. The "equal" case
  // differs in number and BBS index, which CompareByGroup must ignore.
  const Case cases[] = {
      {"group: the tag first", CompareByGroup, {1, 900, 1, 0, false}, {2, 100, 1, 0, true}, -1},
      {"group: then the header", CompareByGroup, {1, 900, 1, 0, true}, {1, 100, 1, 0, false}, -1},
      {"group: then the priority", CompareByGroup, {1, 100, 9, 0, false}, {1, 200, 1, 0, false}, -1},
      {"group: unsigned tags, no tag last", CompareByGroup, {0xFFFFFFFF, 0, 1, 0, false}, {0x00070107, 0, 1, 0, false}, 1},
      {"group: equal", CompareByGroup, {1, 100, 1, 0, false}, {1, 100, 2, 5, false}, 0},
      {"priority: the priority first", CompareByPriority, {9, 100, 9, 0, false}, {1, 200, 1, 0, true}, -1},
      {"priority: then the number", CompareByPriority, {1, 100, 2, 0, true}, {1, 100, 3, 0, false}, -1},
      {"priority: then the header", CompareByPriority, {1, 100, 2, 0, true}, {1, 100, 2, 0, false}, -1},
      {"group and BBS index: the tag", CompareByGroupAndBbsIndex, {1, 0, 0, 9, false}, {2, 0, 0, 1, false}, -1},
      {"group and BBS index: then the index", CompareByGroupAndBbsIndex, {1, 0, 0, 9, true}, {1, 0, 0, 1, false}, 1},
  };
  for (const auto &c : cases) {
    BootOption a, b;
    a.FboTag = c.a.tag, a.Priority = c.a.priority, a.BootOptionNumber = c.a.number, a.BbsIndex = c.a.bbsIndex, a.GroupHeader = c.a.header;
    b.FboTag = c.b.tag, b.Priority = c.b.priority, b.BootOptionNumber = c.b.number, b.BbsIndex = c.b.bbsIndex, b.GroupHeader = c.b.header;
    const INTN result = c.compare(a, b);
    // Only the sign of a comparison has meaning, so the result is reduced to -1, 0 or 1 first.
    EXPECT_EQ(result < 0 ? -1 : (result > 0 ? 1 : 0), c.sign) << c.name;
  }
}

// ---- Numbering -----------------------------------------------------------------------------

TEST_F(OptionListTest, NumberingFindsFreeNumbersAndSharesThemInAGroup) {
  struct Option {
    UINT16 number;
    UINT32 priority, tag;
  };
  struct Case {
    const char *name;
    std::vector<Option> options;
    std::vector<UINT16> numbers;  // in the order CompareByGroup leaves
    std::vector<UINT32> priorities;
  };
  // Options with this tag form no group: in the first case, three of them get the numbers 1, 2 and
  // 3 instead of sharing one.
  const UINT32 none = kNoFboTag;
  // New priorities go on from the highest one present. In the second case the numbers 5 and 2 lead
  // to 6, and the priorities 256 and 512 to 513. In the group case the new members share number 4
  // but still get priorities of their own, 0x301 and 0x302. The search goes from 0xFFFE to 0
  // because 0xFFFF marks an option without a number.
  const Case cases[] = {
      {"all new: numbering starts at 1", {{0xFFFF, 0xFFFFFFFF, none}, {0xFFFF, 0xFFFFFFFF, none}, {0xFFFF, 0xFFFFFFFF, none}}, {1, 2, 3}, {1, 2, 3}},
      {"after the highest number", {{5, 256, none}, {2, 512, none}, {0xFFFF, 0xFFFFFFFF, none}}, {5, 2, 6}, {256, 512, 513}},
      {"past 0xFFFE the search goes on from 0", {{0xFFFE, 256, none}, {0xFFFF, 0xFFFFFFFF, none}}, {0xFFFE, 0}, {256, 257}},
      {"and passes over numbers in use",
       {{0xFFFE, 256, none}, {0, 512, none}, {1, 768, none}, {0xFFFF, 0xFFFFFFFF, none}, {0xFFFF, 0xFFFFFFFF, none}},
       {0xFFFE, 0, 1, 2, 3},
       {256, 512, 768, 769, 770}},
      {"members of a group take their numbered option's number",
       {{4, 0x300, 0x00010001}, {0xFFFF, 0xFFFFFFFF, 0x00010001}, {0xFFFF, 0xFFFFFFFF, 0x00010001}, {0xFFFF, 0xFFFFFFFF, 0x00020002}},
       {4, 4, 4, 5},
       {0x300, 0x301, 0x302, 0x303}},
      {"a tag of 0 groups nothing", {{4, 0x300, 0}, {0xFFFF, 0xFFFFFFFF, 0}}, {4, 5}, {0x300, 0x301}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    for (const Option &o : c.options) Add({.number = o.number, .priority = o.priority, .tag = o.tag});
    ASSERT_EQ(NumberNewOptions(), EFI_SUCCESS);
    EXPECT_EQ(Numbers(), c.numbers);
    std::vector<UINT32> priorities;
    for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) priorities.push_back(o->Priority);
    EXPECT_EQ(priorities, c.priorities);
  }
}

TEST_F(OptionListTest, NumberingLeavesAnOptionUnnumberedWhenNoNumberIsFree) {
  // Every number from 0 to 0xFFFE in use: the new option stays unnumbered and is never written.
  for (UINT32 n = 0; n <= 0xFFFE; ++n) Add({.number = static_cast<UINT16>(n), .priority = n});
  BootOption *late = Add({.paths = kUefiPath});
  // Running out of numbers is not an error to the caller: the step still reports success, and the
  // option's number is the only sign of it.
  ASSERT_EQ(NumberNewOptions(), EFI_SUCCESS);
  EXPECT_EQ(late->BootOptionNumber, kUnnumbered);
}

// ---- Masking ---------------------------------------------------------------------------------

TEST_F(OptionListTest, OnlyTheExactMaskingPathIsStripped) {
  const std::vector<UINT8> otherVendor = host::DevicePathBuilder().Vendor({0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCC}}).Build();
  // Here the masking vendor node and the PCI node belong to one device path, whereas Masking() is
  // a path of its own placed in front of another.
  std::vector<UINT8> maskingThenMore = host::DevicePathBuilder().Vendor(kMaskingVendorGuid).Pci(2, 0).Build();
  struct Case {
    const char *name;
    std::vector<UINT8> paths;
    UINT32 attributes;
    std::vector<UINT8> after;
    UINT32 attributesAfter;
  };
  // The mask goes only if it is the whole first path and another path follows it. HIDDEN is
  // cleared only when the path behind the mask is a UEFI one: the first case goes from active and
  // hidden to active, the second keeps its attribute.
  const Case cases[] = {
      {"a masked UEFI option loses the mask and HIDDEN", Cat({Masking(), kUefiPath}), kLoadOptionActive | kLoadOptionHidden, kUefiPath, kLoadOptionActive},
      {"a masked legacy option keeps HIDDEN", Cat({Masking(), BbsPath(2)}), kLoadOptionHidden, BbsPath(2), kLoadOptionHidden},
      {"the masking path alone stays", Masking(), kLoadOptionHidden, Masking(), kLoadOptionHidden},
      {"another vendor GUID is a real path", Cat({otherVendor, kUefiPath}), kLoadOptionHidden, Cat({otherVendor, kUefiPath}), kLoadOptionHidden},
      {"the masking node followed by more nodes is a real path", Cat({maskingThenMore, kUefiPath}), kLoadOptionHidden, Cat({maskingThenMore, kUefiPath}),
       kLoadOptionHidden},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    BootOption *option = Add({.number = 1, .priority = 1, .paths = c.paths, .attributes = c.attributes});
    ASSERT_EQ(StripVendorPrefixNode(), EFI_SUCCESS);
    EXPECT_EQ(PathList(*option), c.after);
    EXPECT_EQ(option->Attributes, c.attributesAfter);
  }
}

TEST_F(OptionListTest, LegacyOptionsAndHeadersWithoutADeviceAreMasked) {
  // A zeroed entry is enough, because a member counts as having a device by having an entry at
  // all. memberB has none, so it is masked.
  BBS_TABLE entry{};
  BootOption *headerA = Add({.number = 1, .priority = 100, .paths = BbsPath(2), .tagged = true, .header = true});
  BootOption *memberA = Add({.number = 1, .priority = 101, .paths = BbsPath(2), .tagged = true, .entry = &entry});
  BootOption *headerB = Add({.number = 2, .priority = 200, .paths = BbsPath(3), .tagged = true, .header = true});
  BootOption *memberB = Add({.number = 2, .priority = 201, .paths = BbsPath(3), .tagged = true});
  // Has no entry either, but is not a legacy option, so its path must stay as it is.
  BootOption *uefi = Add({.number = 3, .priority = 300, .paths = kUefiPath});
  // This header ends the list and has no members. No later option can trigger the decision about
  // it, so it has to be settled once the walk is over.
  BootOption *headerC = Add({.number = 4, .priority = 400, .paths = BbsPath(6), .tagged = true, .header = true});
  ASSERT_EQ(MaskAbsentLegacyOptions(), EFI_SUCCESS);
  EXPECT_EQ(PathList(*headerA), BbsPath(2)) << "its member has a device";
  EXPECT_EQ(PathList(*memberA), BbsPath(2));
  EXPECT_EQ(PathList(*memberB), Cat({Masking(), BbsPath(3)}));
  EXPECT_EQ(PathList(*headerB), Cat({Masking(), BbsPath(3)}));
  EXPECT_EQ(PathList(*headerC), Cat({Masking(), BbsPath(6)})) << "the last header remembered";
  EXPECT_EQ(PathList(*uefi), kUefiPath);
  // Masked, they read back as they were once step 65 has run.
  ASSERT_EQ(StripVendorPrefixNode(), EFI_SUCCESS);
  // The mask is put in front of the path without altering it, so stripping gives back the same
  // bytes.
  EXPECT_EQ(PathList(*memberB), BbsPath(3));
}

// ---- Legacy group headers ------------------------------------------------------------------

TEST_F(OptionListTest, GroupHeadersForLegacyGroupsAndNoneLeftOverAnEmptyGroup) {
  // The headers take their descriptions from published strings, so the HII support and the strings
  // must be there before BuildLegacyGroupHeaders runs.
  Start(host::BootBoardOptions{.hii = true});
  PublishStrings();
  BBS_TABLE disk{}, cd{};
  disk.DeviceType = BBS_TYPE_HARDDRIVE;
  cd.DeviceType = BBS_TYPE_CDROM;
  Add({.number = 7, .priority = 50, .paths = BbsPath(9), .tagged = true, .header = true, .tag = 0x00030003});  // heads nothing
  // The two members of this group must yield a single header, which takes their number 2, their
  // path and tag, and the priority 100 of the first.
  Add({.number = 2, .priority = 100, .paths = BbsPath(2), .tagged = true, .tag = 0x00030000, .entry = &disk});
  Add({.number = 2, .priority = 101, .paths = BbsPath(2), .tagged = true, .tag = 0x00030000, .entry = &disk});
  Add({.number = 3, .priority = 200, .paths = BbsPath(3), .tagged = true, .tag = 0x00020001, .entry = &cd});
  Add({.number = 4, .priority = 300, .paths = kUefiPath, .tag = 0x00000107});
  ASSERT_EQ(BuildLegacyGroupHeaders(), EFI_SUCCESS);
  EXPECT_FALSE(GetVariable(u"Boot0007").has_value());
  std::vector<std::u16string> headers;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
    if (o->GroupHeader == 0) continue;
    EXPECT_EQ(o->Tagged, 1);
    // Collecting the names of all headers in the list also proves that the one with number 7 is
    // gone and that the UEFI option got none.
    headers.push_back(Text(o->Description));
    if (o->BootOptionNumber == 2) {
      EXPECT_EQ(PathList(*o), BbsPath(2));
      EXPECT_EQ(o->Priority, 100u);
      EXPECT_EQ(o->FboTag, 0x00030000u);
    } else {
      EXPECT_EQ(o->BootOptionNumber, 3);
      EXPECT_EQ(PathList(*o), BbsPath(3));
    }
  }
  // Named by the kind of their BBS node: legacy, so no prefix or suffix.
  EXPECT_EQ(headers, (std::vector<std::u16string>{u"CD/DVD Drive", u"Hard Drive"}));
  // Run again, the headers stay one per group.
  ASSERT_EQ(BuildLegacyGroupHeaders(), EFI_SUCCESS);
  // GroupHeader is 0 or 1 here, so its sum counts the headers. A second header for a group that
  // already has one would raise it above 2.
  UINTN count = 0;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) count += o->GroupHeader;
  EXPECT_EQ(count, 2u);
}

// ---- The legacy pseudo-group BootNext ----------------------------------------------------------

TEST_F(OptionListTest, APseudoGroupBootNextBecomesTheLastUefiOptionOfItsClass) {
  // The CD-ROM node gets 20 zero bytes because its body is that long: 24 bytes in all, less the
  // 4-byte node header. The port makes the two paths differ.
  const auto cd = [](UINT8 port) { return host::DevicePathBuilder().PciRoot(0).Pci(1, 1).Sata(port).Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, std::vector<UINT8>(20)).Build(); };
  Add({.number = 9, .priority = 10, .paths = BbsPath(0x81)});
  Add({.number = 3, .priority = 20, .paths = cd(0)});
  Add({.number = 2, .priority = 30, .paths = host::DevicePathBuilder().PciRoot(0).HardDrive(1, 1, 1, {}).Build()});
  Add({.number = 4, .priority = 40, .paths = cd(1)});
  // BootNext names option 9, whose type 0x81 is the CD pseudo-group. Options 3 and 4 are both CD
  // drives, so the later one, 4, must win; option 2 lies between them but is a hard drive.
  ASSERT_EQ(SetVariable(u"BootNext", Le16({9})), EFI_SUCCESS);
  // Has to run before ResolveLegacyGroupBootNext: this call notes which class BootNext asks for,
  // and the later one looks for a matching UEFI option and rewrites the variable.
  ASSERT_EQ(NoteLegacyGroupBootNext(), EFI_SUCCESS);
  EXPECT_EQ(State().bootOptions.First->Tagged, 1) << "a pseudo-group option is the boot manager's";
  ASSERT_EQ(ResolveLegacyGroupBootNext(), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"BootNext"), Le16({4}));
}

TEST_F(OptionListTest, PseudoGroupClasses) {
  struct Case {
    const char *name;
    UINT16 type;
    std::vector<UINT8> path;
    bool chosen;
  };
  // The MAC node is followed by an IPv4 node, so the class cannot be told from the last node
  // alone.
  const std::vector<UINT8> mac = host::DevicePathBuilder().PciRoot(0).Pci(3, 0).Mac({1, 2, 3, 4, 5, 6}).Ipv4().Build();
  const std::vector<UINT8> usbDisk = host::DevicePathBuilder().PciRoot(0).Usb(1).HardDrive(1, 1, 1, {}).Build();
  const std::vector<UINT8> disk = host::DevicePathBuilder().PciRoot(0).Sata(0).HardDrive(1, 1, 1, {}).Build();
  // Where chosen is true, BootNext must change from 1 to 5; otherwise it must still be 1. The last
  // case reuses the disk path that would fit type 0x80 of the case before it, so a class left over
  // from that case would show.
  const Case cases[] = {
      {"network: a MAC node", 0x83, mac, true},
      {"USB disk: a hard drive behind USB", 0x82, usbDisk, true},
      {"disk: a hard drive", 0x80, disk, true},
      {"a USB disk is not a plain disk", 0x80, usbDisk, false},
      {"a type outside the pseudo-groups resolves nothing", 0x02, disk, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    // Setting a variable with no data deletes it. The result is not checked because in the first
    // round there is nothing to delete.
    gRT->SetVariable(u"BootNext", &kEfiGlobalVariableGuid, 0, 0, nullptr);
    Add({.number = 1, .priority = 1, .paths = BbsPath(c.type)});
    Add({.number = 5, .priority = 2, .paths = c.path});
    ASSERT_EQ(SetVariable(u"BootNext", Le16({1})), EFI_SUCCESS);
    NoteLegacyGroupBootNext();
    ResolveLegacyGroupBootNext();
    EXPECT_EQ(GetVariable(u"BootNext"), Le16({static_cast<UINT16>(c.chosen ? 5 : 1)}));
  }
}

// ---- Default orders and legacy device orders -------------------------------------------------

TEST_F(OptionListTest, DefaultOrdersEnableEveryDeviceAndPutHiddenOptionsLast) {
  // By tag alone, 0x108 would put this option right after number 1 with 0x107. It is hidden, so
  // the default boot order must have it at the end.
  Add({.number = 6, .priority = 1, .paths = kUefiPath, .attributes = kLoadOptionActive | kLoadOptionHidden, .tag = 0x108});
  Add({.number = 2, .priority = 2, .paths = BbsPath(2), .attributes = 0, .tag = 0x00030000, .bbsIndex = 5});
  Add({.number = 2, .priority = 3, .paths = BbsPath(2), .tag = 0x00030000, .bbsIndex = 3});
  Add({.number = 2, .priority = 4, .paths = BbsPath(2), .header = true, .tag = 0x00030000});
  Add({.number = 4, .priority = 5, .paths = BbsPath(3), .attributes = 0, .tag = 0x00020001, .bbsIndex = 7});
  Add({.number = 1, .priority = 6, .paths = kUefiPath, .tag = 0x107});

  UINT8 *buffer = nullptr;
  UINTN size = 0;
  // In list order, before any sort: the device orders of the runs as they stand.
  ASSERT_EQ(BuildLegacyDevOrderBuffer(State().bootOptions, &buffer, &size), EFI_SUCCESS);
  // The function allocates the buffer and the caller frees it, so the bytes are copied out before
  // FreePool.
  const std::vector<UINT8> raw(buffer, buffer + size);
  FreePool(buffer);
  // Each run holds the device type in four bytes, a length in two, and two bytes per device. The
  // length counts itself: two devices give 2 + 2 * 2 = 6. A device's low byte is its BBS index,
  // and its high byte is 0xFF when the option is not active, as with index 5, and 0 when it is, as
  // with index 3. The header adds no device.
  EXPECT_EQ(raw, (std::vector<UINT8>{2, 0, 0, 0, 6, 0, 0x05, 0xFF, 0x03, 0x00, 3, 0, 0, 0, 4, 0, 0x07, 0xFF}));

  // Now the list is sorted first and the devices are enabled. Tag 0x00020001 puts type 3 before
  // type 2, the indexes within type 2 become 3, 5, and the high bytes that were 0xFF become 0.
  ASSERT_EQ(WriteDefaultOrders(), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"DefaultLegacyDevOrder", nullptr, &kDefaultLegacyDevOrderGuid),
            (std::vector<UINT8>{3, 0, 0, 0, 4, 0, 0x07, 0x00, 2, 0, 0, 0, 6, 0, 0x03, 0x00, 0x05, 0x00}));
  // The group's header and members share a number: it is listed once.
  EXPECT_EQ(AsUint16(GetVariable(u"DefaultBootOrder", nullptr, &kDefaultBootOrderGuid).value()), (std::vector<UINT16>{1, 4, 2, 6}));

  // The variables written above still exist, so with an empty list the call must remove them and
  // not merely skip the write.
  FreeBootOptionList(State().bootOptions);
  ASSERT_EQ(WriteDefaultOrders(), EFI_SUCCESS);
  EXPECT_FALSE(GetVariable(u"DefaultLegacyDevOrder", nullptr, &kDefaultLegacyDevOrderGuid).has_value());
  EXPECT_FALSE(GetVariable(u"DefaultBootOrder", nullptr, &kDefaultBootOrderGuid).has_value());
}

TEST_F(OptionListTest, DefaultGroupTags) {
  // A vendor media node starts its body with the vendor GUID, so 16 bytes are enough to mark this
  // path as the built-in application.
  const std::vector<UINT8> app = host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, [] {
                                   std::vector<UINT8> g(16);
                                   std::memcpy(g.data(), &kBuiltInAppVendorGuid, 16);
                                   return g;
                                 }()).Build();
  BBS_TABLE network{};
  network.DeviceType = BBS_TYPE_EMBEDDED_NETWORK;
  struct Case {
    std::vector<UINT8> paths;
    BBS_TABLE *entry;
    UINT32 tag;
  };
  // The low half of a tag is the group and the high half its place in the map, 0xFFFF if it has
  // none; the hard disk gets 0x00020001. For UEFI options the low half is 7, or 8 for the
  // application, plus a count from 256 that both kinds share. The application and the last option
  // thus both have 0x0109 there, and only the high half tells them apart.
  const Case cases[] = {
      {BbsPath(1), nullptr, 0 | 0x0003u << 16},       // floppy: group 0
      {BbsPath(2), nullptr, 1 | 0x0002u << 16},       // hard disk: group 1
      {BbsPath(3), nullptr, 2 | 0x0001u << 16},       // CD-ROM: group 2
      {kUefiPath, nullptr, (7 + 256) | 0x0000u << 16},  // the first UEFI option
      {BbsPath(4), nullptr, 3 | 0xFFFFu << 16},       // PCMCIA: group 3, not in the map
      {BbsPath(5), nullptr, 4 | 0xFFFFu << 16},       // USB: group 4, not in the map
      {BbsPath(6), nullptr, 5 | 0x0004u << 16},       // network: group 5
      {BbsPath(0x80), nullptr, 6 | 0xFFFFu << 16},
      {BbsPath(0x81), nullptr, 0x12345678},           // no group: the tag stays
      {app, nullptr, (8 + 257) | 0x0005u << 16},      // the built-in application
      {{}, &network, 5 | 0x0004u << 16},              // a legacy option by its entry alone
      {kUefiPath, nullptr, (7 + 258) | 0x0000u << 16},
  };
  // The options start with a recognisable tag, so one that is left alone can be told from one that
  // was given a value.
  for (const auto &c : cases) Add({.number = 1, .priority = 1, .paths = c.paths, .tag = 0x12345678, .entry = c.entry});
  AssignDefaultGroupTags(State().bootOptions);
  size_t i = 0;
  // The cases are matched by position, which works because assigning the tags does not reorder the
  // list.
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next, ++i) EXPECT_EQ(o->FboTag, cases[i].tag) << "option " << i;
}

TEST_F(OptionListTest, StepFiftySixPublishesTheStringsAndEmptiesTheLists) {
  Start(host::BootBoardOptions{.hii = true});
  ASSERT_EQ(InstallDriverPackageList(), EFI_SUCCESS);
  Add({.number = 1, .priority = 1, .paths = kUefiPath});
  AddBootDevice(State().bootDevices, nullptr, 3, nullptr);
  // Taken after the option and the device are added and before the reset, so the difference is
  // what the reset frees. An exact count also shows that publishing the strings leaves no extra
  // pool allocated.
  const UINTN pools = platform->Memory().OutstandingFor(image).pools;
  ASSERT_EQ(ResetBootLists(), EFI_SUCCESS);
  EXPECT_EQ(State().bootOptions.Count, 0u);
  EXPECT_EQ(State().bootDevices.Count, 0u);
  EXPECT_EQ(platform->Memory().OutstandingFor(image).pools, pools - 4) << "the option with its two buffers and the device are freed";
  // HII string identifiers start at 1 because 0 is not a valid one, hence the id - 1 into the
  // table.
  for (UINTN id = 1; id <= kBootStringCount; ++id) {
    CHAR16 text[64];
    // The size is in bytes and is both input and output: the call replaces it with the length of
    // the string, so it must be set afresh for each id.
    UINTN size = sizeof(text);
    ASSERT_EQ(support::GetHiiString(static_cast<EFI_STRING_ID>(id), &size, text), EFI_SUCCESS) << id;
    EXPECT_EQ(Text(text), Text(kBootStrings[id - 1]));
  }
}

}  // namespace
}  // namespace boot
