// The HII package-list parser: every string block kind, every malformed form refused, every cut
// of a valid list refused without reading past it, and writing back what was read.
#include <gtest/gtest.h>

#include <cstring>

#include "host/hii/package_builder.h"
#include "host/hii/package_list.h"

namespace host::hii {
namespace {

// Builds package lists byte by byte, runs them through ParsePackageList and checks the resulting
// strings, ids and packages, or that the list is refused. Two tables of malformed input cover the
// two layers, string packages and the list around them, each case starting from a valid form or a
// builder call with one thing wrong. The remaining tests cut a valid list at every length and send
// a parsed list through SerializePackageList and back. The tests share no state beyond this
// constant GUID.
constexpr EFI_GUID kListGuid = {0x1B7E4C2A, 0x5D3F, 0x4A61, {0x9C, 0x0E, 0x2F, 0x71, 0x8A, 0x3B, 0x44, 0xD5}};

// Wraps one string package in an otherwise valid list, so a refusal can only come from the string
// package.
std::vector<UINT8> ListOf(const std::vector<UINT8> &stringPackage) { return PackageListBytes(kListGuid, {stringPackage}); }

// Ids are never stored in the blocks; the parser counts them from 1 as it reads. A string takes
// one id, a skip takes as many as it says, and an extended block takes none, so a single miscount
// would shift every id after it.
TEST(HiiStringBlocks, EveryBlockKindGivesItsIds) {
  const auto blocks = StringBlocks()
                          .Ucs2(u"one")                           // 1
                          .Ucs2Font(3, u"two")                    // 2
                          .Ucs2s({u"three", u"four"})             // 3, 4
                          .Skip1(2)                               // 5, 6 skipped
                          .Scsu("seven \xE9")                     // 7 (Latin-1 through SCSU window 0)
                          .Scsus({"eight", "nine"})               // 8, 9
                          .Ext2(EFI_HII_SIBT_FONT, {1, 2, 3, 4})  // no id
                          .Duplicate(3)                           // 10 = "three"
                          .Skip2(0x100)                           // 11 .. 266 skipped
                          .Ucs2(u"")                              // 267, empty but present
                          .End();
  PackageList list;
  // The last argument is the id of the string that names the language, here 1.
  ASSERT_EQ(ParsePackageList(ListOf(StringPackageBytes("en-US;en-GB", blocks, 1)), list), EFI_SUCCESS);
  ASSERT_EQ(list.strings.size(), 1u);
  const StringPackage &strings = list.strings[0];
  EXPECT_EQ(strings.Primary(), "en-US");
  EXPECT_EQ(strings.Secondary(), "en-GB");
  EXPECT_EQ(strings.languageName, 1);
  // Skipped ids have no entry at all, while the empty string at 267 has one. The 0x100 skip covers
  // 256 ids, 11 to 266.
  const std::map<EFI_STRING_ID, std::u16string> expected = {
      {1, u"one"},   {2, u"two"},   {3, u"three"}, {4, u"four"}, {7, u"seven \u00E9"},
      {8, u"eight"}, {9, u"nine"}, {10, u"three"}, {267, u""}};
  EXPECT_EQ(strings.strings, expected);
  EXPECT_EQ(strings.nextId, 268u);
}

// 0x77 is not a defined block type, so the list would be refused if the parser read on past the
// end block.
TEST(HiiStringBlocks, BlocksAfterTheEndBlockAreNotRead) {
  const auto blocks = StringBlocks().Ucs2(u"kept").End().Raw({0x77, 0x01});
  PackageList list;
  ASSERT_EQ(ParsePackageList(ListOf(StringPackageBytes("en-US", blocks)), list), EFI_SUCCESS);
  EXPECT_EQ(list.strings[0].strings.size(), 1u);
}

// A valid string package with the byte at `offset` replaced, or with extra bytes.
struct MalformedCase {
  const char *what;
  // The string package alone; the test puts it into a list.
  std::vector<UINT8> package;
};

// Overwrites in place on its own copy, so the size and all offsets stay as they were. The caller
// must keep `offset` plus the new bytes within the package, since nothing here checks it.
std::vector<UINT8> Patched(std::vector<UINT8> bytes, size_t offset, std::vector<UINT8> with) {
  std::memcpy(bytes.data() + offset, with.data(), with.size());
  return bytes;
}

// Offsets 4 and 8 are the header size and the string information offset, right after the 4-byte
// package header. Multi-byte values are low byte first: in the EXT2 case 2, 0 is a length of 2,
// less than that block's own 4-byte header, and in the EXT4 case 0, 1, 0, 0 is 256, more than the
// package holds. Skipping 0xFFFF ids is legal by itself, using up 1 to 0xFFFF, so it is the block
// after it that must be refused.
std::vector<MalformedCase> MalformedStringPackages() {
  const auto good = StringPackageBytes("en-US", StringBlocks().Ucs2(u"x").End());
  // The 6 is the five letters of "en-US" and their terminator.
  const size_t hdr = sizeof(EFI_HII_STRING_PACKAGE_HDR) + 6;
  auto unterminatedLanguage = good;
  unterminatedLanguage[hdr - 1] = 'X';  // "en-USX" runs into the blocks
  return {
      {"header size below the fixed header", Patched(good, 4, {46, 0, 0, 0})},
      {"header size beyond the package", Patched(good, 4, {0xFF, 0, 0, 0})},
      {"language without terminator in the header", unterminatedLanguage},
      {"empty language", StringPackageBytes("", StringBlocks().Ucs2(u"x").End())},
      {"string information before the header's end", Patched(good, 8, {10, 0, 0, 0})},
      {"string information beyond the package", Patched(good, 8, {0xFF, 0xFF, 0, 0})},
      {"no end block", StringPackageBytes("en-US", StringBlocks().Ucs2(u"x"))},
      {"string running past the package", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_STRING_UCS2, 'a', 0}))},
      {"counted strings fewer than counted", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_STRINGS_UCS2, 3, 0, 'a', 0, 0, 0}))},
      {"unknown block type", StringPackageBytes("en-US", StringBlocks().Raw({0x55}).End())},
      {"font block outside an extended block", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_FONT}).End())},
      {"duplicate of an id with no string", StringPackageBytes("en-US", StringBlocks().Ucs2(u"x").Duplicate(5).End())},
      {"duplicate of a skipped id", StringPackageBytes("en-US", StringBlocks().Skip1(1).Duplicate(1).End())},
      {"string id past 0xFFFF", StringPackageBytes("en-US", StringBlocks().Skip2(0xFFFF).Ucs2(u"x").End())},
      {"skip past the id range", StringPackageBytes("en-US", StringBlocks().Skip2(0xFFFF).Skip1(1).End())},
      {"extended block shorter than its header", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_EXT2, 0x40, 2, 0}).End())},
      {"extended block longer than the package", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_EXT4, 0x40, 0, 1, 0, 0}).End())},
      {"SCSU text with a window tag", StringPackageBytes("en-US", StringBlocks().Raw({EFI_HII_SIBT_STRING_SCSU, 0x01, 'a', 0}).End())},
  };
}

TEST(HiiStringBlocks, MalformedPackagesAreRefused) {
  for (const auto &c : MalformedStringPackages()) {
    PackageList list;
    // A marker value: it survives only if the parser writes to its output after the whole list has
    // been accepted.
    list.guid.Data1 = 0x5A5A;
    EXPECT_TRUE(EFI_ERROR(ParsePackageList(ListOf(c.package), list))) << c.what;
    EXPECT_EQ(list.guid.Data1, 0x5A5Au) << c.what << ": a refused list must leave the output alone";
  }
}

// The accepted side of the limit: skipping 0xFFFE ids puts the string on 0xFFFF, while one more
// skipped id is among the malformed cases above.
TEST(HiiStringBlocks, TheLastIdIs0xFFFF) {
  PackageList list;
  ASSERT_EQ(ParsePackageList(ListOf(StringPackageBytes("en-US", StringBlocks().Skip2(0xFFFE).Ucs2(u"last").End())), list), EFI_SUCCESS);
  EXPECT_EQ(list.strings[0].strings.at(0xFFFF), u"last");
}

struct ListCase {
  const char *what;
  // The complete list, header and end package included, since here the list itself is what is
  // malformed.
  std::vector<UINT8> bytes;
};

std::vector<ListCase> MalformedLists() {
  const auto strings = StringPackageBytes("en-US", StringBlocks().Ucs2(u"x").End());
  const auto good = ListOf(strings);
  // The length field sits at byte 16, after the GUID, and counts the whole list with its 20-byte
  // header. Only the field changes, not the bytes, so "no end package" still has those four bytes
  // in the buffer but outside the stated length.
  auto withLength = [&](UINT32 length) {
    auto bytes = good;
    std::memcpy(bytes.data() + 16, &length, 4);
    return bytes;
  };
  auto endNotLast = good;
  endNotLast.insert(endNotLast.end(), {0, 0, 0, 0});
  // The length has to grow with the four added bytes; otherwise they would lie outside the list
  // and the case would not test what follows the end package.
  const UINT32 longer = static_cast<UINT32>(endNotLast.size());
  std::memcpy(endNotLast.data() + 16, &longer, 4);
  return {
      {"shorter than its header", std::vector<UINT8>(good.begin(), good.begin() + 19)},
      {"length below the header", withLength(12)},
      {"length beyond the bytes", withLength(static_cast<UINT32>(good.size() + 1))},
      {"no end package", withLength(static_cast<UINT32>(good.size() - 4))},
      {"bytes after the end package", endNotLast},
      {"package of length zero", PackageListBytes(kListGuid, {std::vector<UINT8>{0, 0, 0, EFI_HII_PACKAGE_FORMS}})},
      {"package longer than the list", PackageListBytes(kListGuid, {std::vector<UINT8>{0xFF, 0, 0, EFI_HII_PACKAGE_FORMS}})},
      {"end package with a body", PackageListBytes(kListGuid, {PackageBytes(EFI_HII_PACKAGE_END, {0, 0, 0, 0})})},
      {"two string packages for one language", PackageListBytes(kListGuid, {strings, StringPackageBytes("EN-us", StringBlocks().End())})},
      {"GUID package without its GUID", PackageListBytes(kListGuid, {PackageBytes(EFI_HII_PACKAGE_TYPE_GUID, {1, 2, 3})})},
  };
}

// Checks only that an error comes back, not which one. The zero-length package matters most to a
// parser loop, which would never move forward if it accepted one.
TEST(HiiPackageList, MalformedListsAreRefused) {
  for (const auto &c : MalformedLists()) {
    PackageList list;
    EXPECT_TRUE(EFI_ERROR(ParsePackageList(c.bytes, list))) << c.what;
  }
}

// Every cut of a valid list, with its length field saying so, is refused; the bytes sit in a
// buffer of exactly that size, so under AddressSanitizer any read past the cut faults.
TEST(HiiPackageList, EveryCutIsRefusedWithinItsBytes) {
  // Mixes raw and string packages with several block kinds, so that cuts fall inside headers,
  // language fields, text, counts and between whole packages.
  const auto full = PackageListBytes(
      kListGuid, {PackageBytes(EFI_HII_PACKAGE_FORMS, {1, 2, 3, 4, 5}),
                  StringPackageBytes("en-US", StringBlocks().Ucs2(u"one").Ucs2s({u"a", u"b"}).Skip1(1).Duplicate(1).Scsu("s").End()),
                  StringPackageBytes("fr-FR", StringBlocks().Ucs2(u"un").End())});
  PackageList parsed;
  // The uncut list must parse, otherwise the refusals below would prove nothing about the cuts.
  ASSERT_EQ(ParsePackageList(full, parsed), EFI_SUCCESS);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<UINT8> bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    // Below 20 bytes the header is incomplete, and for cuts under 20 writing the four length bytes
    // at offset 16 would run past the vector.
    if (cut >= 20) {
      const UINT32 length = static_cast<UINT32>(cut);
      std::memcpy(bytes.data() + 16, &length, 4);
    }
    PackageList list;
    EXPECT_TRUE(EFI_ERROR(ParsePackageList(bytes, list))) << "cut at " << cut;
  }
}

// Compares the two parsed forms rather than the bytes, so the writer may choose other blocks as
// long as the same ids, texts and packages come back.
TEST(HiiPackageList, WritesBackWhatItRead) {
  const auto original = PackageListBytes(
      kListGuid, {PackageBytes(EFI_HII_PACKAGE_FORMS, {9, 8, 7}),
                  StringPackageBytes("de-DE;de-AT", StringBlocks().Ucs2(u"eins").Skip1(3).Ucs2s({u"f\u00FCnf", u"sechs"}).Skip2(2).End(), 1)});
  PackageList first;
  ASSERT_EQ(ParsePackageList(original, first), EFI_SUCCESS);
  const auto written = SerializePackageList(first);
  PackageList second;
  ASSERT_EQ(ParsePackageList(written, second), EFI_SUCCESS);
  EXPECT_EQ(second.guid, first.guid);
  // String packages have an entry in `packages` too, which is why the forms package and the German
  // one make two.
  ASSERT_EQ(second.packages.size(), 2u);
  EXPECT_EQ(second.packages[0].bytes, first.packages[0].bytes);
  ASSERT_EQ(second.strings.size(), 1u);
  EXPECT_EQ(second.strings[0].language, "de-DE;de-AT");
  EXPECT_EQ(second.strings[0].languageName, 1);
  EXPECT_EQ(second.strings[0].strings, first.strings[0].strings);
  // "eins" is 1, the skip covers 2 to 4, the pair takes 5 and 6, and the last skip 7 and 8,
  // leaving 9 as the next id. No string marks 7 and 8, so the writer has to emit that skip from
  // `nextId`.
  EXPECT_EQ(second.strings[0].nextId, 9u) << "ids reserved by a trailing skip stay reserved";
}

// Each language is numbered separately from 1, so the same position in two languages gets the same
// id: "A" and "Un" are both 1.
TEST(HiiPackageList, MakeStringPackageListNumbersFromOne) {
  PackageList list;
  ASSERT_EQ(ParsePackageList(MakeStringPackageList(kListGuid, {{"en-US", {u"A", u"B"}}, {"fr-FR", {u"Un"}}}), list), EFI_SUCCESS);
  ASSERT_EQ(list.strings.size(), 2u);
  EXPECT_EQ(list.strings[0].strings.at(2), u"B");
  EXPECT_EQ(list.strings[1].Primary(), "fr-FR");
  EXPECT_EQ(list.strings[1].strings.at(1), u"Un");
}

}  // namespace
}  // namespace host::hii
