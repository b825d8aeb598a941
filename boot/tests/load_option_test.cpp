// Stored options: the validity rule, the parse of untagged, "BO" and "GO" bodies with the bounds of
// member blocks, the writer checked against golden bodies and efibootdump, and the round trip
// through steps 102 and 61 with the platform's variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using namespace testing;

// The board's ESP, as its options name it.
constexpr EFI_GUID kEspGuid = host::BootBoard::kEspGuid;
// Shared with the boot code, so paths built here carry the vendor GUID that code uses for its
// legacy device nodes.
constexpr EFI_GUID kLegacyNode = kLegacyDeviceNodeGuid;

// Appends the least significant byte first whatever the host's byte order: 8 becomes 08 00 00 00.
// Attributes, tags and block lengths go through here.
void Put32(std::vector<UINT8> &out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(v >> (8 * i)));
}

// attributes, the list length as given, the description bytes as given, then the rest.
std::vector<UINT8> Raw(UINT32 attributes, UINT16 listLength, std::vector<UINT8> description, const std::vector<UINT8> &rest) {
  // Nothing is checked or corrected, so a case can give a list length that contradicts the bytes
  // after it, or a description without its terminator. A body meant to be well formed comes from
  // Body() instead.
  std::vector<UINT8> body;
  Put32(body, attributes);
  body.push_back(static_cast<UINT8>(listLength));
  body.push_back(static_cast<UINT8>(listLength >> 8));
  body.insert(body.end(), description.begin(), description.end());
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

// An END node that closes a whole path: type 0x7F, subtype 0xFF, then its own length of 4 as a
// little-endian 16-bit value.
const std::vector<UINT8> kEnd = {0x7F, 0xFF, 4, 0};
// Subtype 1 ends one instance, and another instance of the same path follows. It does not close
// the path, so a list still needs kEnd after the last instance.
const std::vector<UINT8> kEndInstance = {0x7F, 0x01, 4, 0};
const std::vector<UINT8> kA = {'A', 0, 0, 0};  // "A"
std::vector<UINT8> HdPath() { return host::DevicePathBuilder().HardDrive(1, 0x800, 0x37DF, kEspGuid).File(u"\\EFI\\x.efi").Build(); }
std::vector<UINT8> BbsPath(UINT16 type) { return host::DevicePathBuilder().Bbs(type).Build(); }
// Calls with different instances give paths that differ in the last data byte alone, which lets a
// test tell two members of a group apart by their path lists.
std::vector<UINT8> LegacyNodePath(UINT8 instance) { return host::DevicePathBuilder().Vendor(kLegacyNode, {5, 0, 0, 1, 6, instance}).Build(); }

// Builds a consistent body: the list length is taken from the paths, and the description is stored
// as little-endian 16-bit units. What is passed as rest lies after the list, outside its length,
// and so counts as optional data.
std::vector<UINT8> Body(UINT32 attributes, const std::u16string &description, const std::vector<UINT8> &paths, const std::vector<UINT8> &rest = {}) {
  std::vector<UINT8> d;
  for (char16_t c : description) {
    d.push_back(static_cast<UINT8>(c));
    d.push_back(static_cast<UINT8>(c >> 8));
  }
  // The terminator is a full 16-bit zero; even an empty description takes these two bytes.
  d.push_back(0);
  d.push_back(0);
  return Raw(attributes, static_cast<UINT16>(paths.size()), d, Cat({paths, rest}));
}

std::vector<UINT8> Tag(UINT32 tag) {
  std::vector<UINT8> out;
  Put32(out, tag);
  return out;
}

// NO, the block length (8 + body, or as given), the body.
std::vector<UINT8> Member(const std::vector<UINT8> &body, UINT32 length = 0) {
  std::vector<UINT8> out = Tag(kTagGroupMember);
  // The length counts the tag and the length field too: a body of 12 bytes gives 20. Zero stands
  // for "compute it", so a block with a stated length of 0 cannot be built with this helper.
  Put32(out, length != 0 ? length : static_cast<UINT32>(8 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One body and the verdict expected on it; the name appears in the failure message.
struct ValidityCase {
  const char *name;
  std::vector<UINT8> body;
  bool valid;
};

// A body passes when it has its 6-byte head, a description terminated ahead of the list, and a
// list that lies inside the body and is filled exactly by whole paths. Bytes after the list are
// optional data and are not judged.
TEST(IsValidLoadOption, TheValidityRule) {
  const std::vector<UINT8> path = HdPath();
  const UINT16 length = static_cast<UINT16>(path.size());
  // An END node with a stated length of 8 and the bytes to match. It stays inside its list, so the
  // length other than 4 is what the case using it turns on.
  std::vector<UINT8> longEnd = {0x7F, 0xFF, 8, 0, 0, 0, 0, 0};
  // Several cases sit one step from the least body of 12 bytes, which is 6 of head, 2 of
  // terminator and 4 of list. With list length 6 nothing is left for the description, as 12 - 6 -
  // 6 = 0. In the case terminated inside the list, the zero unit is at bytes 8 and 9, which leaves
  // 2 bytes for a list said to be 4.
  const ValidityCase cases[] = {
      {"the least body: empty description and an END node", Raw(1, 4, {0, 0}, kEnd), true},
      {"a path, a description and optional data", Body(1, u"ubuntu", path, {1, 2, 3}), true},
      {"seven bytes", Raw(1, 4, {0}, {}), false},
      {"list length 3", Raw(1, 3, {0, 0}, {0x7F, 0xFF, 4}), false},
      {"list length equal to the body less the head", Raw(1, 6, {0, 0}, kEnd), false},
      {"list length past the body", Raw(1, 0xFFFF, {0, 0}, kEnd), false},
      {"one byte left for the description", Raw(1, 4, {0}, kEnd), false},
      {"description not terminated before the list", Raw(1, length, {'A', 0}, path), false},
      {"description terminated only inside the list", Raw(1, 4, {'A', 0}, {0, 0, 0x7F, 0xFF}), false},
      {"two paths filling the list", Body(1, u"A", Cat({path, BbsPath(2)})), true},
      {"two instances of one path", Body(1, u"A", Cat({{0x04, 0x04, 6, 0, 0, 0}, kEndInstance, {0x04, 0x04, 6, 0, 0, 0}, kEnd})), true},
      {"two bytes after the last path", Raw(1, static_cast<UINT16>(path.size() + 2), {0, 0}, Cat({path, {0, 0}})), false},
      {"a last path ended by an END node longer than 4", Body(1, u"A", Cat({{0x04, 0x04, 6, 0, 0, 0}, longEnd})), false},
      {"a node of type 6", Body(1, u"A", Cat({{0x06, 0x01, 4, 0}, kEnd})), false},
      {"a node of length 0", Raw(1, 8, {0, 0}, {0x04, 0x04, 0, 0, 0x7F, 0xFF, 4, 0}), false},
      {"a node running past the list", Raw(1, 8, {0, 0}, {0x04, 0x04, 12, 0, 0x7F, 0xFF, 4, 0, 0, 0, 0, 0}), false},
      {"a path ending outside the list", Raw(1, static_cast<UINT16>(path.size() - 4), {0, 0}, path), false},
  };
  for (const auto &c : cases) {
    // The check and the reader are held to the same verdict on each body, so a change to the rule
    // in one of them alone fails here.
    EXPECT_EQ(IsValidLoadOption(c.body.data(), c.body.size()) != 0, c.valid) << c.name;
    LoadOptionView view;
    EXPECT_EQ(ReadLoadOption(c.body, view) == EFI_SUCCESS, c.valid) << c.name;
  }
  // A null body is refused even when the size given with it would be large enough.
  EXPECT_EQ(IsValidLoadOption(nullptr, 12), FALSE);
}

// Feeds bodies straight to the parser, without variables, and looks at the records it adds to the
// boot manager's own option list.
class LoadOptionTest : public BootTest {
 protected:
  // The parser appends to the list and returns the first record it made, the header in the case of
  // a group. Callers pass temporary bodies and look at the record afterwards, so the record must
  // not point into the body.
  BootOption *Parse(const std::vector<UINT8> &body, UINT16 number = 7) {
    UINT32 priority = 256;
    BootOption *option = ParseLoadOption(State().bootOptions, number, body.data(), body.size(), &priority);
    // The parser moves the priority on by 256 for each record it makes. Starting from 256, one
    // option leaves 512, and a header with two members leaves 1024.
    nextPriority = priority;
    return option;
  }
  UINT32 nextPriority = 0;
};

// A tag is recognised in the first four bytes of the optional data and removed from it, leaving
// its trace in the Tagged and GroupHeader flags. Data that is too short or starts with another
// value stays whole, and the option counts as untagged.
TEST_F(LoadOptionTest, TagsAreTakenOffAndMarkTheRecord) {
  struct Case {
    const char *name;
    std::vector<UINT8> rest;
    bool tagged, header;
    std::vector<UINT8> optional;
  };
  const Case cases[] = {
      {"untagged: the optional data as stored", {1, 2, 3, 4, 5}, false, false, {1, 2, 3, 4, 5}},
      {"BO: the tag goes", Cat({Tag(kTagBootManagerOption), {9, 9}}), true, false, {9, 9}},
      {"BO and nothing after it", Tag(kTagBootManagerOption), true, false, {}},
      {"GO without members", Cat({Tag(kTagGroupHeader), {'h'}}), true, true, {'h'}},
      {"three bytes cannot hold a tag", {0x00, 0x00, 0x42}, false, false, {0x00, 0x00, 0x42}},
      {"NO at the top is no tag of an option", Cat({Tag(kTagGroupMember), {1}}), false, false, Cat({Tag(kTagGroupMember), {1}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one board, so records left from the case before would break the count of 1
    // below.
    FreeBootOptionList(State().bootOptions);
    BootOption *option = Parse(Body(LOAD_OPTION_ACTIVE, u"opt", HdPath(), c.rest));
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(State().bootOptions.Count, 1u);
    // The flags are compared with exactly 0 and 1, so storing another non-zero value for "true"
    // would fail.
    EXPECT_EQ(option->Tagged, c.tagged ? 1 : 0);
    EXPECT_EQ(option->GroupHeader, c.header ? 1 : 0);
    EXPECT_EQ(Optional(*option), c.optional);
    EXPECT_EQ(option->BootOptionNumber, 7);
    EXPECT_EQ(option->Priority, 256u);
    EXPECT_EQ(nextPriority, 512u);
    EXPECT_EQ(Text(option->Description), u"opt");
    EXPECT_EQ(PathList(*option), HdPath());
  }
}

// A member's body holds no option number, so the members take the header's 3. Each body keeps its
// own description, attributes, paths and optional data, and the bytes after the last member block
// become the header's optional data without its tag.
TEST_F(LoadOptionTest, AGroupListsItsMembersWithTheHeadersNumber) {
  const std::vector<UINT8> first = Body(1, u"first", Cat({BbsPath(2), LegacyNodePath(0)}), Cat({Tag(kTagBootManagerOption), {'a'}}));
  const std::vector<UINT8> second = Body(0, u"second", Cat({BbsPath(2), LegacyNodePath(1)}), Tag(kTagBootManagerOption));
  BootOption *header = Parse(Body(1, u"Hard Drive", BbsPath(2), Cat({Tag(kTagGroupHeader), Member(first), Member(second), {'h', 'd', 'r'}})), 3);
  ASSERT_NE(header, nullptr);
  // The count has to be certain before the test follows Next twice.
  ASSERT_EQ(State().bootOptions.Count, 3u);
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u"Hard Drive", u"first", u"second"}));
  EXPECT_EQ(Numbers(), (std::vector<UINT16>{3, 3, 3}));
  const BootOption *a = header->Next, *b = a->Next;
  EXPECT_EQ(header->GroupHeader, 1);
  EXPECT_EQ(Optional(*header), (std::vector<UINT8>{'h', 'd', 'r'}));
  EXPECT_EQ(a->Tagged, 1);
  EXPECT_EQ(a->GroupHeader, 0);
  EXPECT_EQ(Optional(*a), (std::vector<UINT8>{'a'}));
  // The member's own attributes count: the header has 1, and this member stays at 0.
  EXPECT_EQ(b->Attributes, 0u);
  EXPECT_EQ(PathList(*b), Cat({BbsPath(2), LegacyNodePath(1)}));
  EXPECT_EQ(header->Priority, 256u);
  EXPECT_EQ(a->Priority, 512u);
  EXPECT_EQ(b->Priority, 768u);
  EXPECT_EQ(nextPriority, 1024u);
}

// Each body has a header, one good member and then the bytes under test. The first block that
// fails a check ends the member list without failing the parse: the header and the good member
// stay.
TEST_F(LoadOptionTest, MemberBlocksEndWhereTheyStopHoldingTogether) {
  const std::vector<UINT8> good = Body(1, u"m", BbsPath(2), Tag(kTagBootManagerOption));
  const std::vector<UINT8> least = Raw(1, 4, {0, 0}, kEnd);  // 12 bytes: the least a member can be
  struct Case {
    const char *name;
    std::vector<UINT8> afterGood;  // what follows one good member
    UINTN members;
  };
  // A block needs 8 bytes of tag and length plus a body of at least 12, so 20 is the least length:
  // the least member passes with 20, and the same bytes with a stated length of 19 are refused.
  // The first case states one byte more than the body has left.
  const Case cases[] = {
      {"a second block longer than what is left", Member(good, static_cast<UINT32>(8 + good.size() + 1)), 1},
      {"a second block shorter than a member can be", Member(least, 19), 1},
      {"a second block of just its header", Member({}, 8), 1},
      {"a second block whose body breaks the rule", Member(Raw(1, 4, {'A', 0}, {0, 0, 0x7F, 0xFF})), 1},
      {"a member that is a group itself", Member(Body(1, u"g", BbsPath(2), Cat({Tag(kTagGroupHeader), Member(good)}))), 1},
      {"eight bytes are not more than a block header", Cat({Tag(kTagGroupMember), {0x14, 0, 0, 0}}), 1},
      {"the least member", Member(least), 2},
      {"a member block that is not NO", Cat({Tag(kTagBootManagerOption), {0x14, 0, 0, 0}, least}), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreeBootOptionList(State().bootOptions);
    // The bytes under test come last, so whatever the parser does not take as a member must turn
    // up unchanged as the header's optional data.
    const std::vector<UINT8> body = Body(1, u"H", BbsPath(2), Cat({Tag(kTagGroupHeader), Member(good), c.afterGood}));
    BootOption *header = Parse(body);
    ASSERT_NE(header, nullptr);
    // The 1 is the header itself: a refused second block gives 2 records, an accepted one gives 3.
    EXPECT_EQ(State().bootOptions.Count, 1 + c.members);
    // What was not taken as members is the header's own optional data, byte for byte.
    if (c.members == 1) {
      EXPECT_EQ(Optional(*header), c.afterGood);
    } else {
      EXPECT_TRUE(Optional(*header).empty());
    }
  }
}

// ---- The writer: golden bodies and efibootdump -------------------------------------------------

class WrittenBodyTest : public BootTest {
 protected:
  // Step 102 on the list as it is; the body it wrote for the number.
  std::vector<UINT8> Written(UINT16 number) {
    // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(WriteBootOptions(), EFI_SUCCESS);
    CHAR16 name[16];
    BootVariableName(number, name);
    // A variable that was not written comes back as an empty body, which then fails the caller's
    // comparison.
    return GetVariable(name).value_or(std::vector<UINT8>{});
  }
};

const std::vector<UINT8> kUsbPath =
    host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(1, 0).HardDriveMbr(1, 0x800, 0x1800, 0x2A5C6B7D).Build();

// Build() closes the node with an END of its own, so appending the result to a device path makes a
// second path in the list, not a longer first one.
std::vector<UINT8> NameNode(const std::u16string &name) { return host::DevicePathBuilder().Vendor(kNameNodeGuid, Wide(name)).Build(); }

// The golden files pin the stored layout byte for byte, which a round trip through our own writer
// and reader could not do: a mistake made in both would cancel out there. The external tool gives
// a second reading of the same bytes.
TEST_F(WrittenBodyTest, BodiesMatchTheGoldenLayoutAndEfibootdumpReadsThem) {
  struct Case {
    const char *golden;
    // A plain function pointer, so the lambdas cannot capture and use names from namespace scope
    // only.
    void (*build)();
    UINT16 number;
    const char *dumped;  // what efibootdump prints; nullptr: a list it does not read
  };
  const Case cases[] = {
      {"untagged.bin",
       [] {
         Add({.number = 1, .priority = 1, .paths = host::DevicePathBuilder().HardDrive(1, 0x800, 0x37DF, kEspGuid).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build(),
              .description = u"UEFI OS", .optional = {1, 2, 3}});
       },
       1, "* UEFI OS HD(1,GPT,1d4a7e03-2b6c-4f58-8e91-3a5c7d0fb246,0x800,0x37df)/File(\\EFI\\BOOT\\BOOTX64.EFI)"},
      {"bo.bin",
       [] {
         Add({.number = 2, .priority = 1, .paths = host::DevicePathBuilder().HardDrive(1, 0x800, 0x37DF, kEspGuid).File(u"\\EFI\\ubuntu\\shimx64.efi").Build(),
              .description = u"ubuntu", .tagged = true});
       },
       2, "* ubuntu HD(1,GPT,1d4a7e03-2b6c-4f58-8e91-3a5c7d0fb246,0x800,0x37df)/File(\\EFI\\ubuntu\\shimx64.efi)..BO"},
      {"go.bin",
       [] {
         // The header and its two members share number 3 and have neighbouring priorities. They
         // are written as one variable, Boot0003, with the members as blocks inside the header's
         // body.
         Add({.number = 3, .priority = 10, .paths = BbsPath(2), .description = u"Hard Drive", .tagged = true, .header = true, .optional = {'h', 'd', 'r'}});
         Add({.number = 3, .priority = 11, .paths = Cat({BbsPath(2), LegacyNodePath(0)}), .description = u"Micron 5300", .tagged = true});
         Add({.number = 3, .priority = 12, .paths = Cat({BbsPath(2), LegacyNodePath(1)}), .description = u"Samsung 980", .attributes = 0, .tagged = true,
              .optional = {'m', '2'}});
       },
       3, "* Hard Drive BBS(HD,,0x0)..GO..NO"},
      {"device.bin",
       [] { Add({.number = 4, .priority = 1, .paths = Cat({kUsbPath, NameNode(u"4C530001230405117143")}), .description = u"UEFI: SanDisk Ultra, Partition 1", .tagged = true}); },
       4, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    // The writer stores the whole list, so the options of the case before have to go first.
    FreeBootOptionList(State().bootOptions);
    c.build();
    const std::vector<UINT8> body = Written(c.number);
    EXPECT_EQ(body, ReadFile(FixturePath(c.golden)));
    EXPECT_NE(IsValidLoadOption(body.data(), body.size()), FALSE);
    if (c.dumped == nullptr || !HaveEfibootdump()) continue;
    const std::string dumped = Efibootdump(body);
    // A search and not a comparison, since the dump of a group goes on after the first member's
    // tag with that block's binary contents.
    EXPECT_NE(dumped.find(c.dumped), std::string::npos) << dumped;
  }
  // Skipped at the end, so the comparisons with the golden files have run by then. A failure among
  // them still counts: gtest reports such a test as failed, not skipped.
  if (!HaveEfibootdump()) GTEST_SKIP() << "efibootdump is not installed (scripts/setup.sh installs efibootmgr)";
}

// Covers an untagged option, a tagged one with two paths, and a group whose members differ in
// attributes and optional data, so each kind of body passes through both steps.
TEST_F(WrittenBodyTest, WrittenThenReadGivesTheSameOptions) {
  Add({.number = 1, .priority = 256, .paths = HdPath(), .description = u"plain", .optional = {7, 7}});
  Add({.number = 2, .priority = 512, .paths = Cat({kUsbPath, NameNode(u"S1")}), .description = u"mine", .tagged = true});
  Add({.number = 5, .priority = 768, .paths = BbsPath(3), .description = u"CD group", .tagged = true, .header = true});
  Add({.number = 5, .priority = 769, .paths = Cat({BbsPath(3), LegacyNodePath(0)}), .description = u"CD 0", .tagged = true, .optional = {1}});
  Add({.number = 5, .priority = 770, .paths = Cat({BbsPath(3), LegacyNodePath(1)}), .description = u"CD 1", .attributes = 0, .tagged = true});
  // Holds copies, because the list is freed between the two looks at it. The priority is left out
  // on purpose, as reading assigns new ones.
  struct Seen {
    std::u16string description;
    UINT16 number;
    UINT32 attributes;
    std::vector<UINT8> paths, optional;
    UINT8 tagged, header;
  };
  auto seen = [] {
    std::vector<Seen> out;
    for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next)
      out.push_back({Text(o->Description), o->BootOptionNumber, o->Attributes, PathList(*o), Optional(*o), o->Tagged, o->GroupHeader});
    return out;
  };
  const std::vector<Seen> before = seen();
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  // Five records but three entries: the group appears once, under the number its members share.
  EXPECT_EQ(AsUint16(GetVariable(u"BootOrder").value()), (std::vector<UINT16>{1, 2, 5}));
  // Empties the list so that what is compared afterwards can come from the variables alone.
  FreeBootOptionList(State().bootOptions);
  ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
  const std::vector<Seen> after = seen();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].description, before[i].description);
    EXPECT_EQ(after[i].number, before[i].number);
    EXPECT_EQ(after[i].attributes, before[i].attributes);
    EXPECT_EQ(after[i].paths, before[i].paths);
    EXPECT_EQ(after[i].optional, before[i].optional);
    EXPECT_EQ(after[i].tagged, before[i].tagged);
    EXPECT_EQ(after[i].header, before[i].header);
  }
  // Read back, the options carry the priorities of their place in BootOrder.
  std::vector<UINT32> priorities;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) priorities.push_back(o->Priority);
  // The priorities are renumbered in steps of 256, members included: "CD 0" was added with 769 and
  // comes back with 1024, "CD 1" goes from 770 to 1280.
  EXPECT_EQ(priorities, (std::vector<UINT32>{256, 512, 768, 1024, 1280}));
}

TEST_F(WrittenBodyTest, StepOneHundredTwoWritesWhatCanBeWrittenAndOrdersIt) {
  // Boot0002 exists with other attributes: the rewrite is refused, and 2 stays out of BootOrder.
  ASSERT_EQ(SetVariable(u"Boot0002", Body(1, u"theirs", HdPath()), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  // Added out of priority order, so BootOrder shows the sorting. By priority the numbers run 4
  // (50), the one without a number (60), 2 (100), 1 (200), 3 (300); without the three that cannot
  // be written, 1 and 3 remain.
  Add({.number = 3, .priority = 300, .paths = HdPath(), .description = u"late"});
  Add({.number = 2, .priority = 100, .paths = HdPath(), .description = u"refused"});
  Add({.number = 1, .priority = 200, .paths = HdPath(), .description = u"early"});
  Add({.number = 4, .priority = 50});                              // no path: not written
  Add({.priority = 60, .paths = HdPath(), .description = u"new"});  // no number: not written
  // An option that cannot be written is passed over: the step still succeeds and goes on with the
  // others.
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(AsUint16(GetVariable(u"BootOrder").value()), (std::vector<UINT16>{1, 3}));
  EXPECT_FALSE(GetVariable(u"Boot0004").has_value());
  UINT32 attributes = 0;
  ASSERT_TRUE(GetVariable(u"Boot0001", &attributes).has_value());
  // Non-volatile, boot-service and runtime access together: 1 + 2 + 4. Boot0002 was stored without
  // runtime access, which is the mismatch that blocks its rewrite.
  EXPECT_EQ(attributes, 7u);

  FreeBootOptionList(State().bootOptions);
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  EXPECT_FALSE(GetVariable(u"BootOrder").has_value()) << "an empty list leaves no BootOrder";
}

TEST_F(WrittenBodyTest, StepSixtyOneReadsBootOrderAndDropsWhatCannotBeRead) {
  ASSERT_EQ(SetVariable(u"Boot0001", Body(1, u"one", HdPath())), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"Boot000a", Body(1, u"ten", HdPath())), EFI_SUCCESS);
  // The description's terminator falls inside the stated list, so this body breaks the validity
  // rule although the variable itself can be read.
  ASSERT_EQ(SetVariable(u"Boot0003", Raw(1, 4, {'A', 0}, {0, 0, 0x7F, 0xFF})), EFI_SUCCESS);
  // Names four options: 0x0A stored under a lower-case name, 2 not stored at all, 3 stored but
  // broken, and 1 good. The order differs from the numeric one, so the result also shows that
  // BootOrder decides it.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({0x0A, 2, 3, 1})), EFI_SUCCESS);
  ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u"ten", u"one"}));
  EXPECT_EQ(Numbers(), (std::vector<UINT16>{0x0A, 1}));
  EXPECT_EQ(State().bootOptions.First->Priority, 256u);
  EXPECT_EQ(State().bootOptions.Last->Priority, 512u) << "only options read take a priority";
  EXPECT_FALSE(GetVariable(u"Boot0003").has_value()) << "a body that does not hold together is deleted";
  // Writing the list back also cleans BootOrder: the numbers 2 and 3 have no record any more and
  // drop out.
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(AsUint16(GetVariable(u"BootOrder").value()), (std::vector<UINT16>{0x0A, 1}));
}

TEST_F(WrittenBodyTest, BodiesOfEverySizeAreReadWholeAndWrittenBackUnchanged) {
  // Sizes on both sides of what one read takes at once, a lower-case name, a long body that does
  // not hold together, and an option BootOrder names that is not stored.
  struct Stored {
    const char16_t *name;
    UINT16 number;
    size_t size;  // 0: the body as built
    bool valid;
  };
  const Stored stored[] = {{u"Boot0001", 1, 100, true},     {u"Boot0002", 2, 511, true}, {u"Boot0003", 3, 512, true},
                           {u"Boot0004", 4, 513, true},    {u"Boot0005", 5, 3000, true}, {u"Boot000b", 0x0B, 900, true},
                           {u"Boot0007", 7, 800, false}};
  std::map<UINT16, std::vector<UINT8>> bodies;
  for (const Stored &o : stored) {
    // The broken body claims a list of 0x7FFF bytes, far past its 800, so it is refused however
    // much of it is read.
    std::vector<UINT8> body = o.valid ? Body(1, u"o", HdPath()) : Raw(1, 0x7FFF, {'A', 0}, HdPath());
    // Filled up with optional data of a pattern of its own.
    for (size_t i = body.size(); i < o.size; ++i) body.push_back(static_cast<UINT8>(i * 7 + o.number));
    ASSERT_EQ(body.size(), o.size);
    ASSERT_EQ(SetVariable(o.name, body), EFI_SUCCESS);
    bodies[o.number] = body;
  }
  // Each larger than all before it in places, so the reading buffer has to grow along the way.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 4, 6, 3, 5, 2, 0x0B, 7})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  EXPECT_FALSE(GetVariable(u"Boot0007").has_value()) << "step 58 deletes what does not hold together";
  // Stored again so that step 61 meets the broken body itself and has something of its own to
  // delete.
  ASSERT_EQ(SetVariable(u"Boot0007", bodies[7]), EFI_SUCCESS);
  ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Numbers(), (std::vector<UINT16>{1, 4, 3, 5, 2, 0x0B}));
  EXPECT_FALSE(GetVariable(u"Boot0007").has_value()) << "and so does step 61";
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) {
    SCOPED_TRACE(o->BootOptionNumber);
    const std::vector<UINT8> &body = bodies[o->BootOptionNumber];
    // The valid bodies share one description and path, so their optional data starts at the same
    // offset, the size of a body built without any.
    const size_t optionalAt = Body(1, u"o", HdPath()).size();
    EXPECT_EQ(Optional(*o), std::vector<UINT8>(body.begin() + static_cast<std::ptrdiff_t>(optionalAt), body.end()));
    EXPECT_EQ(PathList(*o), HdPath());
  }
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(AsUint16(GetVariable(u"BootOrder").value()), (std::vector<UINT16>{1, 4, 3, 5, 2, 0x0B}));
  for (const Stored &o : stored) {
    if (!o.valid) continue;
    SCOPED_TRACE(o.number);
    CHAR16 name[16];
    BootVariableName(o.number, name);
    UINT32 attributes = 0;
    // Compares the whole variable, so a body cut short or padded on the way fails as well. Number
    // 0x0B is looked up as Boot000B, although it was stored as Boot000b.
    EXPECT_EQ(GetVariable(reinterpret_cast<const char16_t *>(name), &attributes), bodies[o.number]);
    EXPECT_EQ(attributes, 7u);
  }
  EXPECT_FALSE(GetVariable(u"Boot000b").has_value()) << "written back under its upper-case name";
}

// BootOrder holds numbers, not names, so 0x0A can stand for Boot000A or Boot000a. The name an
// option was read under decides which variable writing or deleting it may remove.
TEST_F(WrittenBodyTest, AnOptionReadUnderItsLowerCaseNameLeavesNoCopyBehind) {
  struct Case {
    const char *name;
    std::vector<std::u16string> stored;  // each holds the option's body
    bool deleted;                        // the option is deleted instead of written back
    std::vector<std::u16string> present, absent;
  };
  const Case cases[] = {
      {"written back", {u"Boot000a"}, false, {u"Boot000A"}, {u"Boot000a"}},
      {"deleted", {u"Boot000a"}, true, {}, {u"Boot000A", u"Boot000a"}},
      // The upper-case name was read: the other variable is nobody's option here, and stays.
      {"both names stored", {u"Boot000A", u"Boot000a"}, false, {u"Boot000A", u"Boot000a"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board for each case, as variables left by the one before would upset the checks for
    // absent names.
    Start();
    const std::vector<UINT8> body = Body(1, u"ten", HdPath());
    for (const auto &name : c.stored) ASSERT_EQ(SetVariable(name, body), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({0x0A})), EFI_SUCCESS);
    ASSERT_EQ(ReadBootOptions(), EFI_SUCCESS);
    ASSERT_EQ(Numbers(), (std::vector<UINT16>{0x0A}));
    // Deletion has to reach the variable by itself: no write step follows in this branch, and both
    // spellings must be gone.
    if (c.deleted)
      DeleteBootOption(State().bootOptions, State().bootOptions.First);
    else
      ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
    for (const auto &name : c.present) EXPECT_EQ(GetVariable(name), body) << std::string(name.begin(), name.end());
    for (const auto &name : c.absent) EXPECT_FALSE(GetVariable(name).has_value()) << std::string(name.begin(), name.end());
  }
}

}  // namespace
}  // namespace boot
