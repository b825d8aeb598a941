// The store engine: lookups, enumeration, the parameter check, writes, deletes, reclaim, the
// storage numbers, loading, defaults, the check before a write and its recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "uefi/board_variables.h"
#include "variables/engine_internal.h"
#include "variables/secure_boot_state.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

// The parentheses pick the constructor that makes n copies of v; braces would make a list of two
// elements, as Bytes{1} elsewhere in these tests makes a list of one.
Bytes Filled(size_t n, UINT8 v) { return Bytes(n, v); }

}  // namespace

// ---- Store images ---------------------------------------------------------------------------------

TEST(NvarStoreImage, SpaceRuleBoundaries) {
  // A 256-byte store, no header. A record "V" (ascii) of d data bytes is 11 + 2 + d bytes and
  // fits while End + size (+ 16 for a new GUID entry) <= 256 - 16 * entries - 26.
  struct Case {
    const char *what;
    // When set, an empty record "U" of the same vendor goes in first. It takes 11 + 2 = 13 bytes
    // and leaves the vendor's GUID in the table, so "V" pays for no new entry but starts 13 bytes
    // later.
    bool guidKnown;
    UINT32 data;
    EFI_STATUS expected;
  } cases[] = {
      {"new GUID, exactly full", false, 256 - 26 - 16 - 13, EFI_SUCCESS},
      {"new GUID, one byte over", false, 256 - 26 - 16 - 13 + 1, EFI_OUT_OF_RESOURCES},
      {"known GUID, exactly full", true, 256 - 26 - 16 - 13 - 13, EFI_SUCCESS},
      {"known GUID, one byte over", true, 256 - 26 - 16 - 13 - 13 + 1, EFI_OUT_OF_RESOURCES},
  };
  // Worked for the new GUID: 256 - 26 - 16 - 13 = 201 data bytes make a record of 214, and 214 +
  // 16 = 230 is exactly 256 - 0 - 26. For the known GUID: 188 data bytes make 201, End is already
  // 13, and 13 + 201 = 214 is exactly 256 - 16 - 26. One byte more breaks either equality, so an
  // off-by-one in the rule or a forgotten GUID entry shows up here.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(256);
    if (c.guidKnown) b.Add("U", kVendorA, {});
    NewVariable v;
    v.name = NameOf(u"V");
    v.guid = kVendorA;
    const Bytes data(c.data, 0x5A);
    v.data = data;
    EXPECT_EQ(WriteNewRecord(b.Store(), v, nullptr), c.expected);
  }
}

// A record names its GUID by a one-byte index at offset 10, so the table can hold 256 entries, 0
// to 255. The test fills it, then checks both ways a further record can go: a new GUID is kept
// inside the record itself, while a known one still goes through the table.
TEST(NvarStoreImage, FullGuidTableStoresGuidsInline) {
  // 32 KiB leaves the GUID table as the only limit reached: 256 entries of 16 bytes take 4096, and
  // 256 records of 11 + 2 + 1 bytes take 3584.
  ImageBuilder b(0x4000 * 2);
  for (UINT32 i = 0; i < 256; ++i) {
    EFI_GUID g = kVendorA;
    // Changing Data1 alone makes a different GUID, so the 256 records named "V" are 256 variables,
    // and each needs a table entry of its own.
    g.Data1 = i;
    b.Add("V", g, {1});
  }
  EXPECT_EQ(b.Store().GuidCount, 256);
  b.Add("W", kVendorB, {2});
  EFI_GUID known = kVendorA;
  known.Data1 = 7;
  b.Add("X", known, {3});
  EXPECT_EQ(b.Store().GuidCount, 256) << "no 257th entry";
  NvarRecordView w, x;
  ASSERT_TRUE(FindInStore(b.Store(), NameOf(u"W"), kVendorB, w));
  EXPECT_TRUE(w.InlineGuid());
  ASSERT_TRUE(FindInStore(b.Store(), NameOf(u"X"), known, x));
  EXPECT_FALSE(x.InlineGuid()) << "a GUID already in the table keeps using it";
  // Entries are numbered in the order their GUIDs were first stored, so the GUID with Data1 = 7
  // has index 7.
  EXPECT_EQ(x.guidIndex, 7);
}

// A write that stops part way leaves bytes at the free pointer. Each case fakes one such state by
// hand, lets RescanStore work out End from the bytes alone, and checks where End lands and whether
// TailIsClean still lets the next record be written there.
TEST(NvarStoreImage, FreePointerAfterInterruptedWrites) {
  struct Case {
    const char *what;
    // The function gets only the free pointer, which is enough for damage to a record's bytes. The
    // GUID slot lies at the other end of the store and is damaged separately in the loop.
    void (*damage)(UINT8 *tail);  // bytes at the free pointer of a store holding one record
    // A readable size lets the rescan step over the remains: with 20 stored at offset 4, End moves
    // by 20. With only the low byte 0x14 written, the high byte is still 0xFF, the size reads
    // 0xFF14, which is far beyond a 512-byte store, and End stays where it was.
    INT32 endMoves;               // how far End moves past the good record
    bool clean;
  } cases[] = {
      {"nothing written", [](UINT8 *) {}, 0, true},
      {"header and body written, signature not",
       [](UINT8 *t) {
         StoreU16(t + 4, 20);
         t[9] = 0x83;
       },
       20, false},
      {"size half written", [](UINT8 *t) { t[4] = 0x14; }, 0, false},
      {"next GUID slot touched", [](UINT8 *) {}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(512);
    b.Add("A", kVendorA, {1, 2});
    NvarStore &s = b.Store();
    const UINT64 end = s.EndOffset();
    c.damage(s.End);
    // The table grows down from the end of the store, so the byte just below TableStart belongs to
    // the next free slot. End does not move for it, but the tail must count as unclean: a new GUID
    // written over a touched slot would need bits set again.
    if (std::string(c.what) == "next GUID slot touched") s.Begin[s.TableStart() - 1] = 0xFE;
    RescanStore(s);
    EXPECT_EQ(s.EndOffset(), end + c.endMoves);
    EXPECT_EQ(TailIsClean(s), c.clean);
  }
}

// Records grow up and the GUID table grows down in the same store. A record whose index claims
// more entries than there is room for would pull the table over live records, so the rescan has to
// reject that record and keep the entry count it had.
TEST(NvarStoreImage, GuidTableNeverOverlapsRecords) {
  ImageBuilder b(256);
  b.Add("A", kVendorA, {1});
  NvarStore &s = b.Store();
  // A takes 11 + 2 + 1 = 14 bytes and B takes 11 + 2 + 150 = 163, so B spans 14 to 177 and both
  // use the single table entry at 240.
  b.Add("B", kVendorA, Bytes(150, 2));
  // B now claims GUID index 10, whose slot would lie at 256 - 176 = 80, inside B itself.
  NvarRecordView rb;
  ASSERT_TRUE(FindInStore(s, NameOf(u"B"), kVendorA, rb));
  // Offset 10 of a named record is its GUID index. Index 10 claims eleven entries, which is what
  // puts the lowest slot at 80.
  s.Begin[rb.offset + 10] = 10;
  // Taken before the rescan, because B's size field is intact and End must come out at the same
  // place even though B itself is no longer accepted.
  const UINT64 afterB = s.EndOffset();
  EXPECT_TRUE(RescanStore(s)) << "damage";
  EXPECT_EQ(s.EndOffset(), afterB) << "the record that breaks the table is stepped over, not the store ended";
  EXPECT_EQ(s.GuidCount, 1);
  EXPECT_FALSE(TailIsClean(s)) << "the next write rebuilds the store";
  NvarRecordView found;
  EXPECT_FALSE(FindInStore(s, NameOf(u"B"), kVendorA, found));
  EXPECT_TRUE(FindInStore(s, NameOf(u"A"), kVendorA, found));
}

// A defaults record can carry no data at all, and the store located inside it then has size 0.
// Walks and lookups must end at once there rather than read a first record that does not exist.
TEST(NvarStoreImage, EmptyNestedStoreHoldsNoRecords) {
  ImageBuilder holder(512);
  holder.Add("StdDefaults", kNvramDefaultsVendorGuid, {}, 0);
  NvarStore nested;
  ASSERT_TRUE(LocateNestedStore(holder.Store(), kStdDefaultsName, nested));
  EXPECT_EQ(nested.Size, 0u);
  int records = 0;
  // The comma expression counts the record and then returns true, so the walk would go on and the
  // count would cover every record found, not just the first.
  ForEachRecord(nested, [&](const NvarRecordView &) { return ++records, true; });
  EXPECT_EQ(records, 0);
  NvarRecordView r;
  EXPECT_FALSE(FindInStore(nested, NameOf(u"Anything"), kVendorA, r));
}

// ---- Reads ----------------------------------------------------------------------------------------

class Engine : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts from its own Harness with blank
  // flash, and the first load reports that it had to format. A fatal failure here keeps the test
  // body from running on an engine that did not load.
  void SetUp() override { ASSERT_EQ(h.Load(), kNvarFormatted); }
  Harness h;
};

// Covers the three kinds of attributes a read has to give back: non-volatile, volatile, and the
// hardware error record whose 0x0F adds bit 0x08 to the usual 0x07. The two misses at the end show
// that both halves of the key count, the GUID and the exact case of the name.
TEST_F(Engine, ReadsBackWhatItWrote) {
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("one")), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Beta", kVendorB, kBsRt, Text("two")), EFI_SUCCESS);
  ASSERT_EQ(h.Set("HwErrRec0001", kEfiHardwareErrorVariableGuid, 0x0F, Text("err")), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(h.Get("Alpha", kVendorA, &attributes), Text("one"));
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(h.Get("Beta", kVendorB, &attributes), Text("two"));
  EXPECT_EQ(attributes, kBsRt) << "the volatile store has no non-volatile attribute";
  EXPECT_EQ(h.Get("HwErrRec0001", kEfiHardwareErrorVariableGuid, &attributes), Text("err"));
  EXPECT_EQ(attributes, 0x0Fu);
  EXPECT_EQ(h.Get("Alpha", kVendorB), std::nullopt) << "the GUID is part of the name";
  EXPECT_EQ(h.Get("alpha", kVendorA), std::nullopt) << "names compare exactly";
}

// The order of the calls matters, since size is both input and output: every too-small answer
// overwrites it with the 5 bytes needed, and the calls after it use that value unless it is set
// again.
TEST_F(Engine, GetVariableSizesAndParameters) {
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("12345")), EFI_SUCCESS);
  UINTN size = 2;
  UINT8 buffer[8] = {};
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(h.engine, u"Alpha", &kVendorA, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kNvBsRt) << "attributes come back with buffer-too-small";
  // The usual size query: zero bytes and no buffer. A null buffer is accepted here because nothing
  // would be copied into it.
  size = 0;
  EXPECT_EQ(GetVariable(h.engine, u"Alpha", &kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetVariable(h.engine, nullptr, &kVendorA, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(h.engine, u"Alpha", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(h.engine, u"Alpha", &kVendorA, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  // Now 8 bytes are offered for a value of 5, so the data would be copied, and the same null
  // buffer that passed with size 0 becomes an invalid parameter.
  size = 8;
  EXPECT_EQ(GetVariable(h.engine, u"Alpha", &kVendorA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(h.engine, u"Gamma", &kVendorA, nullptr, &size, buffer), EFI_NOT_FOUND);
}

// Enumeration takes the previous name in the same buffer it returns the next one in, and size
// describes that buffer on the way in and the name on the way out. The cases here cover both
// meanings, plus a start name that does not exist and the end of the list.
TEST_F(Engine, EnumerationEdgeCases) {
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Long-name", kVendorA, kNvBs, {2}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("V", kVendorB, kBsRt, {3}), EFI_SUCCESS);
  const auto names = h.Names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].first, "A");
  EXPECT_EQ(names[1].first, "Long-name");
  EXPECT_EQ(names[2].first, "V") << "the volatile store follows the main store";

  CHAR16 name[32] = u"Long-name";
  EFI_GUID guid = kVendorA;
  // Two characters of "Long-name" lie within 4 bytes and neither is a terminator, so the name is
  // refused before any search, although the answer "V" would have fitted.
  UINTN size = 4;  // "V" needs 4 bytes: exactly enough
  EXPECT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_INVALID_PARAMETER)
      << "the incoming name is not terminated within the size given";
  size = 6;
  std::u16string wanted = u"Long-name";
  std::copy(wanted.begin(), wanted.end() + 1, name);
  // The whole buffer is offered this time. The call returns size as 4, two bytes each for 'V' and
  // its terminator, and the next call passes that 4 straight back in, which is just enough for "V"
  // as the incoming name.
  size = sizeof(name);
  EXPECT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "V");
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_NOT_FOUND) << "after the last variable";

  CHAR16 unknown[32] = u"Nobody";
  size = sizeof(unknown);
  // A name no store holds gives no position to go on from. That is an invalid parameter, kept
  // apart from not-found, which means the end of the list.
  EXPECT_EQ(GetNextVariableName(h.engine, &size, unknown, &guid), EFI_INVALID_PARAMETER);

  CHAR16 start[32] = u"A";
  guid = kVendorA;
  // "A" with its terminator fills these 4 bytes exactly, so the incoming name is valid and the
  // call gets as far as the next one. "Long-name" has 9 characters and a terminator, 10 * 2 = 20
  // bytes.
  size = 4;  // "Long-name" needs 20
  EXPECT_EQ(GetNextVariableName(h.engine, &size, start, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Narrow(start), "A") << "buffer-too-small leaves the caller's name alone";
  EXPECT_TRUE(guid == kVendorA);
  EXPECT_EQ(GetNextVariableName(h.engine, nullptr, start, &guid), EFI_INVALID_PARAMETER);
}

// The caller's name and GUID are the only position kept between calls, so a change in between must
// not derail the walk. With the walk standing at "B", the next variable is deleted and an earlier
// one gets a longer value, which adds a record for "A"; the walk must go on to "D" and not return
// "A" again.
TEST_F(Engine, EnumerationSurvivesChangesBetweenCalls) {
  for (char c = 'A'; c <= 'F'; ++c) ASSERT_EQ(h.Set(std::string(1, c), kVendorA, kNvBsRt, {UINT8(c)}), EFI_SUCCESS);
  // An empty name asks for the first variable; the zero GUID is only there to be overwritten.
  CHAR16 name[8] = u"";
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_SUCCESS);
  // Reset before every call, because the last one left the length of the name it returned here
  // instead of the size of the buffer.
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "B");
  ASSERT_EQ(h.Delete("C", kVendorA), EFI_SUCCESS);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {9, 9}), EFI_SUCCESS);
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(h.engine, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "D") << "a deleted variable is stepped over";
}

// ---- The parameter check --------------------------------------------------------------------------

struct ParamCase {
  const char *name;
  const EFI_GUID *guid;
  // The bits, as UEFI defines them: 0x01 non-volatile, 0x02 boot-service access, 0x04 run-time
  // access, 0x08 hardware error record, 0x20 time-based authenticated write, 0x40 append.
  UINT32 attributes;
  UINTN dataSize;
  EFI_STATUS expected;
};

// Runs the check alone, without a write, so the cases cannot affect one another. The names under
// the global GUID must be known ones with the right attributes: "Boot" takes exactly four
// hexadecimal digits in either case, so "Boot001" and "Boot00001" fail on length and "Boot000G" on
// its last character.
TEST_F(Engine, ParameterCheck) {
  const EFI_GUID *global = &kEfiGlobalVariableGuid, *db = &kEfiImageSecurityDatabaseGuid, *vendor = &kVendorA;
  // The last field is the status for that row alone. "Boot00AB" with 0x47 passes because 0x47
  // without the append bit is 0x07, while "PK" with 0x07 fails because it lacks the
  // authenticated-write bit that 0x27 has.
  const ParamCase cases[] = {
      {"Anything", vendor, 0x07, 4, EFI_SUCCESS},
      {"", vendor, 0x07, 4, EFI_INVALID_PARAMETER},
      {"Anything", vendor, 0x80, 4, EFI_INVALID_PARAMETER},
      {"Anything", vendor, 0x05, 4, EFI_INVALID_PARAMETER},  // run-time without boot-service
      {"Boot0001", global, 0x07, 4, EFI_SUCCESS},
      {"Boot00ab", global, 0x07, 4, EFI_SUCCESS},
      {"Boot00AB", global, 0x47, 4, EFI_SUCCESS},  // append is removed before the comparison
      {"Boot000G", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"Boot0001", global, 0x03, 4, EFI_INVALID_PARAMETER},
      {"Boot001", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"Boot00001", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"PlatformRecovery0000", global, 0x06, 4, EFI_SUCCESS},
      {"PlatformRecovery0000", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"Key1F2E", global, 0x07, 4, EFI_SUCCESS},
      {"BootOrder", global, 0x07, 4, EFI_SUCCESS},
      {"BootCurrent", global, 0x07, 2, EFI_INVALID_PARAMETER},
      {"Timeout", global, 0x07, 2, EFI_SUCCESS},
      {"Timeout", global, 0x07, 1, EFI_INVALID_PARAMETER},
      {"PK", global, 0x27, 4, EFI_SUCCESS},
      {"PK", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"NotAGlobal", global, 0x07, 4, EFI_INVALID_PARAMETER},
      {"NotAGlobal", global, 0x00, 0, EFI_SUCCESS},  // deletes are not checked against the table
      {"NotAGlobal", global, 0x01, 4, EFI_SUCCESS},  // nor writes without boot-service access
      {"db", db, 0x27, 4, EFI_SUCCESS},
      {"dbr", db, 0x67, 4, EFI_SUCCESS},
      {"dbz", db, 0x27, 4, EFI_INVALID_PARAMETER},
      {"db", db, 0x07, 4, EFI_INVALID_PARAMETER},
      {"HwErrRec0001", &kEfiHardwareErrorVariableGuid, 0x0F, 4, EFI_SUCCESS},
      {"HwErrRec001", &kEfiHardwareErrorVariableGuid, 0x0F, 4, EFI_INVALID_PARAMETER},
      {"HwErrRec0001", vendor, 0x0F, 4, EFI_INVALID_PARAMETER},
  };
  // Four bytes cover the largest dataSize in the table, so the check can read the data for any
  // row.
  const UINT8 data[4] = {1, 2, 3, 4};
  for (const auto &c : cases) {
    const std::u16string name = U16(c.name);
    EXPECT_EQ(CheckSetVariableParams(h.engine, name.c_str(), c.guid, c.attributes, c.dataSize, data), c.expected)
        << c.name << " attributes " << std::hex << c.attributes;
  }
  // One argument is missing at a time, the rest being valid. Null data is an error here because
  // dataSize is 4; with dataSize 0 it is a plain delete and passes, as the last check of this test
  // shows.
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", &kVendorA, 0x07, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableParams(h.engine, nullptr, &kVendorA, 0x07, 4, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", nullptr, 0x07, 4, data), EFI_INVALID_PARAMETER);

  // After this call a write needs both non-volatile and run-time access: 0x03 lacks the second and
  // 0x06 the first, though both are accepted at boot. Only 0x07 gets through, and so does a
  // delete, which carries no attributes to judge.
  NvramExitBootServices(h.engine);
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", &kVendorA, 0x03, 4, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", &kVendorA, 0x06, 4, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", &kVendorA, 0x07, 4, data), EFI_SUCCESS);
  EXPECT_EQ(CheckSetVariableParams(h.engine, u"X", &kVendorA, 0x00, 0, nullptr), EFI_SUCCESS);
}

// A language may be set only if it is one whole entry of the semicolon-separated
// PlatformLangCodes. The first write comes while that list is absent, when there is nothing to
// compare with; the table then runs against a list that holds two codes.
TEST_F(Engine, PlatformLangMustBeOneOfTheCodes) {
  // The length 6 takes in the terminator of the literal, which the stored value must have: five
  // characters and a null. The list below is given the length 12 for the same reason.
  ASSERT_EQ(h.Set("PlatformLang", kEfiGlobalVariableGuid, kNvBsRt, Text(std::string("xx-XX", 6))), EFI_SUCCESS)
      << "accepted while PlatformLangCodes cannot be read";
  ASSERT_EQ(h.Set("PlatformLangCodes", kEfiGlobalVariableGuid, kBsRt, Text(std::string("en-US;fr-FR", 12))), EFI_SUCCESS);
  struct Case {
    // A std::string and not a plain pointer, because the lengths are part of the cases: some
    // values include their terminator, one leaves it out, and one has a null in the middle.
    std::string value;
    EFI_STATUS expected;
  } cases[] = {
      {std::string("en-US", 6), EFI_SUCCESS},
      {std::string("fr-FR", 6), EFI_SUCCESS},
      {std::string("de-DE", 6), EFI_INVALID_PARAMETER},
      {std::string("US", 3), EFI_INVALID_PARAMETER},  // not a whole code
      {std::string("en", 3), EFI_INVALID_PARAMETER},
      {std::string("en-US"), EFI_INVALID_PARAMETER},  // no terminator
      {std::string("e", 2), EFI_INVALID_PARAMETER},   // too short
      {std::string("en-US;fr", 9), EFI_INVALID_PARAMETER},
      {std::string("en\0US", 6), EFI_INVALID_PARAMETER},
      {std::string("en-US;fr-FR-long", 17), EFI_INVALID_PARAMETER},  // longer than the codes
  };
  // The check stores nothing, so an accepted "fr-FR" does not change what the later rows are
  // compared with.
  for (const auto &c : cases) {
    EXPECT_EQ(CheckSetVariableParams(h.engine, u"PlatformLang", &kEfiGlobalVariableGuid, kNvBsRt, c.value.size(),
                                     c.value.data()),
              c.expected)
        << c.value;
  }
}

// The platform's hook runs after the engine's own checks and can refuse a write. Its EFI_NOT_READY
// is no refusal: "Free" gets that answer and is still written. A status such as
// EFI_WRITE_PROTECTED goes back to the caller and nothing is stored.
TEST_F(Engine, VariableCheckLibraryHasTheLastWord) {
  h.platform->variableCheck = [](const CHAR16 *name, const EFI_GUID *, UINT32 attributes, UINTN, const void *) {
    if (Narrow(name) == "Locked") return EFI_WRITE_PROTECTED;
    if (attributes & EFI_VARIABLE_APPEND_WRITE) return EFI_INVALID_PARAMETER;  // must never see append
    return EFI_NOT_READY;
  };
  // Appending to a variable that does not exist creates it. The hook would return an invalid
  // parameter if it saw the append bit, so success also proves that the bit was taken off first.
  EXPECT_EQ(h.Set("Free", kVendorA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Set("Locked", kVendorA, kNvBsRt, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(h.Get("Locked", kVendorA), std::nullopt);
}

// Separates two refusals that return the same status. At 65536 bytes the size is beyond 16 bits
// and the write ends before the hook is called. At 65535 it gets past the hook and fails only
// because the header and name push the record over what its 16-bit size field can hold.
TEST_F(Engine, OversizedDataIsRefusedBeforeAnyCheck) {
  // Static so that the lambda can count without capturing anything, and set to zero on the next
  // line because a static outlives a single run of the test.
  static int calls;
  calls = 0;
  h.platform->variableCheck = [](const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
    ++calls;
    return EFI_SUCCESS;
  };
  const Bytes big(65536, 1);
  EXPECT_EQ(h.Set("Big", kVendorA, kNvBsRt, big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(calls, 0);
  const Bytes limit(0xFFFF, 1);
  EXPECT_EQ(h.Set("Big", kVendorA, kNvBsRt, limit), EFI_OUT_OF_RESOURCES) << "no record holds it";
  EXPECT_EQ(calls, 1);
}

// ---- Writes and deletes ---------------------------------------------------------------------------

TEST_F(Engine, SameDataWritesNothing) {
  // Writing the value a variable already has must cost no flash write at all. The second half
  // changes the data but not its length, which shows that contents are compared and not just
  // sizes.
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("same")), EFI_SUCCESS);
  const UINT64 writes = h.flash.Writes();
  EXPECT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("same")), EFI_SUCCESS);
  EXPECT_EQ(h.flash.Writes(), writes);
  EXPECT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("diff")), EFI_SUCCESS);
  EXPECT_GT(h.flash.Writes(), writes);
}

// An update leaves the older records in place and links a new one to the chain, and the newest one
// gives the value. Such a record has a 10-byte header with no GUID index and no name, so nine
// bytes of data move End by 19.
TEST_F(Engine, UpdatesAppendDataOnlyRecords) {
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("v1")), EFI_SUCCESS);
  const UINT64 end = h.Main().EndOffset();
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, Text("v2-longer")), EFI_SUCCESS);
  EXPECT_EQ(h.Main().EndOffset(), end + 10 + 9) << "a data-only record: header and data, no name";
  // The append flag is a request about this write and not an attribute to keep: the result is the
  // old value followed by the new bytes, and it must read the same from a fresh load as from
  // memory.
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, Text("+tail")), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Alpha", kVendorA), Text("v2-longer+tail"));
  ASSERT_EQ(h.Load(), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Alpha", kVendorA), Text("v2-longer+tail")) << "after a reload from flash";
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// An existing variable keeps its attributes for life. A write that would move it to the other
// store, drop run-time access or add authentication is refused, and the last line checks that none
// of the refused writes changed the value.
TEST_F(Engine, AttributeRules) {
  ASSERT_EQ(h.Set("Nv", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Vol", kVendorA, kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Set("Nv", kVendorA, kBsRt, {2}), EFI_INVALID_PARAMETER) << "non-volatile variable written volatile";
  EXPECT_EQ(h.Set("Vol", kVendorA, kNvBsRt, {2}), EFI_INVALID_PARAMETER) << "volatile variable written non-volatile";
  EXPECT_EQ(h.Set("Nv", kVendorA, kNvBs, {2}), EFI_INVALID_PARAMETER) << "run-time access dropped";
  EXPECT_EQ(h.Set("Nv", kVendorA, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {2}),
            EFI_INVALID_PARAMETER)
      << "authenticated flag differs";
  EXPECT_EQ(h.Get("Nv", kVendorA), Bytes{1});
}

TEST_F(Engine, AuthenticationFieldsAreCarried) {
  // With no authenticated-variable step linked, the engine stores what it is given.
  const UINT32 attributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  ASSERT_EQ(h.Set("Signed", kVendorA, attributes, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Signed", kVendorA, attributes, {2}), EFI_SUCCESS);
  UINT32 read = 0;
  EXPECT_EQ(h.Get("Signed", kVendorA, &read), Bytes{2});
  EXPECT_EQ(read, attributes);
  // The second write makes a chain of two, so the location holds two different records: first is
  // the one with the name, last the data-only one that holds the current value. Their flag bytes
  // are compared whole, so a bit lost or added in either one fails the test.
  VariableLocation where;
  ASSERT_EQ(FindVariable(h.engine, NameOf(u"Signed"), kVendorA, false, where), EFI_SUCCESS);
  EXPECT_EQ(where.first.flags, 0xD3);
  EXPECT_EQ(where.last.flags, 0xD8);
}

// "Alpha" is written twice so that the delete meets a chain and not a single record. The second
// delete must not find an older value that has come back to life, and the reload shows that the
// deletion reached flash too.
TEST_F(Engine, Deletes) {
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Alpha", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Vol", kVendorA, kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Delete("Alpha", kVendorA), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Alpha", kVendorA), std::nullopt);
  EXPECT_EQ(h.Delete("Alpha", kVendorA), EFI_NOT_FOUND);
  EXPECT_EQ(h.Set("Vol", kVendorA, 0x02, {}), EFI_SUCCESS) << "dataSize 0 deletes whatever the attributes";
  EXPECT_EQ(h.Get("Vol", kVendorA), std::nullopt);
  ASSERT_EQ(h.Load(), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Alpha", kVendorA), std::nullopt) << "deleted on flash";
}

// The variables differ only in attributes, so after ExitBootServices each rule is seen alone:
// "BootOnly" is hidden from reads and from the enumeration, "Vol" can be read but not deleted, and
// "Both" can still be written.
TEST_F(Engine, RuntimeRules) {
  ASSERT_EQ(h.Set("BootOnly", kVendorA, kNvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Both", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Vol", kVendorA, kBsRt, {3}), EFI_SUCCESS);
  NvramExitBootServices(h.engine);
  EXPECT_EQ(h.Get("BootOnly", kVendorA), std::nullopt);
  EXPECT_EQ(h.Get("Both", kVendorA), Bytes{2});
  const auto names = h.Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].first, "Both");
  // The variable is hidden but still in the store. If the write ignored it, a second variable of
  // the same name and GUID would appear next to it.
  EXPECT_EQ(h.Set("BootOnly", kVendorA, kNvBsRt, {5}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(h.Delete("Vol", kVendorA), EFI_INVALID_PARAMETER) << "volatile variables stay at run time";
  EXPECT_EQ(h.Set("Both", kVendorA, kNvBsRt, {6}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Both", kVendorA), Bytes{6});
  // At run time lookups walk the stores. The reads and the write above already worked that way,
  // without the name cache.
  EXPECT_FALSE(h.engine.cache.enabled);
}

// ---- Reclaim --------------------------------------------------------------------------------------

TEST_F(Engine, ReclaimCompactsAFullStore) {
  ASSERT_EQ(h.Set("Keep", kVendorB, kNvBsRt, Text("kept")), EFI_SUCCESS);
  // Drops the reports of the load and the first write, so the count below covers only commits made
  // during the loop.
  h.platform->reports.clear();
  // Each update adds a data-only record; the store fills and is rebuilt on the way.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(h.Set("Counter", kVendorA, kNvBsRt, Filled(100, UINT8(i))), EFI_SUCCESS) << i;
  // The value wraps at 256, so the last fill byte is 599 - 512 = 87. Neighbouring rounds still
  // differ, which matters: a write of equal data would add no record and the store would not fill.
  EXPECT_EQ(h.Get("Counter", kVendorA), Filled(100, UINT8(599)));
  EXPECT_EQ(h.Get("Keep", kVendorB), Text("kept"));
  const auto commits = std::count_if(h.platform->reports.begin(), h.platform->reports.end(), [](const auto &r) {
    return r.value == kNvramProgressCommit && r.type == EFI_PROGRESS_CODE;
  });
  EXPECT_GE(commits, 4) << "600 updates of 110 bytes pass through a 16 KiB store four times";
  EXPECT_TRUE(h.MemoryMatchesFlash());
  ASSERT_EQ(h.Load(), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Counter", kVendorA), Filled(100, UINT8(599)));
  EXPECT_EQ(h.Get("Keep", kVendorB), Text("kept"));
}

// First a reclaim with nothing to drop, which must leave the current area alone; then a commit
// done by hand, which must move the store to the other area, mark that one current and erase the
// old one.
TEST_F(Engine, ReclaimSwapsAreasInOrder) {
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  const bool wasBackup = h.engine.flashAccess.currentArea == h.BackupArea();
  ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
  // Nothing to drop: the image is the same and nothing is committed.
  EXPECT_EQ(h.engine.flashAccess.currentArea == h.BackupArea(), wasBackup);
  // Leaves a superseded record behind, so that the image built below differs from what is on
  // flash.
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  NvarStore &main = h.Main();
  ScratchBuffer buffer(h.engine.scratch, main.Size);
  NvarStore image;
  // The image starts as the header of the live store followed by erased bytes, which is what
  // InitStore needs to see an empty store with all its space free. Without the fill, old scratch
  // contents would look like records or an unclean tail.
  std::memcpy(buffer.data, main.Begin, main.HeaderSize);
  std::memset(buffer.data + main.HeaderSize, 0xFF, main.Size - main.HeaderSize);
  InitStore(image, buffer.data, main.Size, main.HeaderSize, main.Kind, &h.engine.memoryAccess.ops);
  NvarRecordView a;
  ASSERT_TRUE(FindInStore(main, NameOf(u"A"), kVendorA, a));
  // Given the first record of the variable, the copy carries its current value over and leaves
  // superseded data behind; the read of {2} after the commit confirms which value was taken.
  ASSERT_EQ(CopyVariable(image, main, a), EFI_SUCCESS);
  ASSERT_EQ(CommitStoreImage(h.engine, h.engine.mainIndex, image, true), EFI_SUCCESS);
  const bool nowBackup = h.engine.flashAccess.currentArea == h.BackupArea();
  EXPECT_NE(nowBackup, wasBackup);
  EXPECT_EQ(h.StoredState(nowBackup), kStateCurrent);
  EXPECT_EQ(h.AreaBytes(!nowBackup)[0], 0xFF) << "the superseded area was erased";
  EXPECT_EQ(h.Get("A", kVendorA), Bytes{2});
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// With no backup area there is nowhere to build the new store before the old one goes, so the
// rebuild has to work within the single area. Sixty records of about 110 bytes come to some 6600,
// more than the 4096 of the area, so at least one rebuild happens during the loop.
TEST(EngineReclaim, WithoutSpareAreaVariablesAreCopiedOneByOne) {
  Harness h(0x1000, 0x400, false);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("Keep", kVendorB, kNvBsRt, Text("kept")), EFI_SUCCESS);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(h.Set("Churn", kVendorA, kNvBsRt, Filled(100, UINT8(i))), EFI_SUCCESS) << i;
  // With one area there is nothing to swap to, and its State must end as current again, or the
  // reload would not find a finished store.
  EXPECT_EQ(h.engine.flashAccess.currentArea, h.MainArea());
  EXPECT_EQ(h.StoredState(false), kStateCurrent);
  ASSERT_EQ(h.Load(), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Churn", kVendorA), Filled(100, 59));
  EXPECT_EQ(h.Get("Keep", kVendorB), Text("kept"));
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// A large value that grows a lot is not worth dropping other variables for. The numbers: six
// records of 11 + 6 + 1000 bytes are 6102, "Grow" at 2000 bytes is 2016, two GUID entries are 32
// and the reserve is 26, 8176 in all. That leaves 16 of 8192 bytes, less than the area header
// needs, so even a compacted store is too small.
TEST(EngineReclaim, BigGrowthStopsAfterTheFirstPass) {
  Harness h(0x2000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h.Set(Numbered("Fill", i), kVendorB, kNvBsRt, Filled(1000, 1)), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Grow", kVendorA, kNvBsRt, Filled(1100, 2)), EFI_SUCCESS);
  // 1100 -> 2000 bytes: grows by 900 and exceeds 1023, and even a compacted store has no room.
  EXPECT_EQ(h.Set("Grow", kVendorA, kNvBsRt, Filled(2000, 3)), EFI_OUT_OF_RESOURCES);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(h.Get(Numbered("Fill", i), kVendorB).has_value()) << "no second pass";
  EXPECT_EQ(h.Get("Grow", kVendorA), Filled(1100, 2)) << "the old value stays";
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// After the end of DXE a full store refuses new variables without rebuilding itself again for each
// (it remembers what its last rebuild left): the refusals must stay exact. A record that dies
// makes room again; and right after a refused write, what fits the compacted store (its dead
// records dropped) is still taken, one byte more is refused and changes nothing.
TEST(EngineReclaim, RefusalsOfAFullStoreStayExactAsRecordsDie) {
  // A vendor no other record uses, so that a write under it has to pay for a GUID entry as well as
  // for the record.
  constexpr EFI_GUID kVendorC = {0xC0C0C0C0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  struct Case {
    const char *name;
    // Runs between the refusals and the query, so whatever room it makes has to show up in the
    // numbers the query gives. The ASSERT inside leaves only the lambda; the loop goes on after
    // it.
    std::function<void(Harness &, int)> makeRoom;  // given the fill's middle variable
  };
  const Case cases[] = {
      {"nothing dies", [](Harness &, int) {}},
      {"a delete", [](Harness &h, int i) { ASSERT_EQ(h.Delete(Numbered("Os", i), kVendorB), EFI_SUCCESS); }},
      {"a smaller value", [](Harness &h, int i) { ASSERT_EQ(h.Set(Numbered("Os", i), kVendorB, kNvBsRt, Filled(1, 7)), EFI_SUCCESS); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(0x2000);
    ASSERT_EQ(h.Load(), kNvarFormatted);
    // From here a full store refuses instead of dropping variables to make room, which is the
    // state all the refusals below depend on.
    NvramEndOfDxe(h.engine);
    // Counts the variables accepted, so the fill does not rest on a computed size: the loop stops
    // at the first refusal, and the names 0 to filled - 1 are the ones that must survive.
    int filled = 0;
    while (h.Set(Numbered("Os", filled), kVendorB, kNvBsRt, Filled(200, UINT8(filled))) == EFI_SUCCESS) ++filled;
    ASSERT_GT(filled, 10);
    const int middle = filled / 2;
    // Refused again and again: the same size, a larger one, one under a vendor of its own.
    EXPECT_EQ(h.Set("Again", kVendorB, kNvBsRt, Filled(200, 1)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(h.Set("Again", kVendorB, kNvBsRt, Filled(200, 1)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(h.Set("Other", kVendorC, kNvBsRt, Filled(200, 1)), EFI_OUT_OF_RESOURCES);
    c.makeRoom(h, middle);
    // More than even a compacted store holds: the rebuild is tried and fails.
    EXPECT_EQ(h.Set("Larger", kVendorB, kNvBsRt, Filled(900, 1)), EFI_OUT_OF_RESOURCES);
    UINT64 maximum = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(QueryVariableInfoCore(h.engine, kNvBsRt, &maximum, &remaining, &maxVariable), EFI_SUCCESS);
    // The data size below is maxVariable less 11 bytes of header and 2 of name. Without this check
    // a smaller value would wrap round to a huge unsigned size.
    ASSERT_GT(maxVariable, 13u);
    const Bytes flashBefore = h.flash.Snapshot();
    // The write that is one byte too long has to come first: once the fitting one is stored, its
    // space is gone and the refusal would prove nothing about the limit.
    EXPECT_EQ(h.Set("Q", kVendorC, kNvBsRt, Filled(maxVariable - 11 - 2 + 1, 9)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(h.flash.Snapshot(), flashBefore) << "a refused write changes nothing";
    EXPECT_EQ(h.Set("Q", kVendorC, kNvBsRt, Filled(maxVariable - 11 - 2, 9)), EFI_SUCCESS);
    EXPECT_EQ(h.Get("Q", kVendorC), Filled(maxVariable - 11 - 2, 9));
    for (int i = 0; i < filled; ++i) {
      // The middle variable is the one makeRoom may have deleted or shortened, so it has no single
      // expected value across the cases.
      if (i != middle) {
        EXPECT_EQ(h.Get(Numbered("Os", i), kVendorB), Filled(200, UINT8(i))) << i;
      }
    }
    EXPECT_TRUE(h.MemoryMatchesFlash());
  }
}

namespace {

// The Secure Boot keys, databases and state, and an authenticated variable of a vendor: what no
// rebuild may drop.
struct KeptVariable {
  const char *name;
  EFI_GUID guid;
  // The attributes also decide when a variable can be read: those with 0x03 have no run-time
  // access and are passed over once the engine is at run time.
  UINT32 attributes;
} const kNeverDropped[] = {
    {"PK", kEfiGlobalVariableGuid, 0x27},          {"KEK", kEfiGlobalVariableGuid, 0x27},
    {"db", kEfiImageSecurityDatabaseGuid, 0x27},   {"dbx", kEfiImageSecurityDatabaseGuid, 0x27},
    {"dbt", kEfiImageSecurityDatabaseGuid, 0x27},  {"dbr", kEfiImageSecurityDatabaseGuid, 0x27},
    {"SecureBootSetup", kSecureBootSetupGuid, 0x03}, {"DeploymentModeNv", kDeploymentModeNvGuid, 0x07},
    {"VendorKeysNv", kVendorKeysNvGuid, 0x03},     {"SystemAccess", kSystemAccessGuid, 0x07},
    {"Signed", kVendorA, 0x27},
};

void WriteNeverDropped(Harness &h) {
  // Each variable holds its own name as its value, so a later read can tell a kept variable from
  // one that got another's data.
  for (const KeptVariable &k : kNeverDropped) ASSERT_EQ(h.Set(k.name, k.guid, k.attributes, Text(k.name)), EFI_SUCCESS) << k.name;
}

void ExpectNeverDroppedKept(Harness &h) {
  // After ExitBootServices only the run-time ones can be read.
  for (const KeptVariable &k : kNeverDropped) {
    if (h.engine.atRuntime && !(k.attributes & EFI_VARIABLE_RUNTIME_ACCESS)) continue;
    EXPECT_EQ(h.Get(k.name, k.guid), Text(k.name)) << k.name;
  }
}

}  // namespace

// Before the end of DXE a new variable may push others out. The seven fills take 11 + 6 + 1000 =
// 1017 bytes each and "New" takes 1015, together 8134 of 8192 before the header, the GUID table
// and the other variables, so compacting is not enough and the second pass must run. The test then
// checks who goes, who stays and what is reported.
TEST(EngineReclaim, SecondPassKeepsWhatHasDefaultsAndTheKeysAndSaysWhatItDropped) {
  Harness h(0x2000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  WriteNeverDropped(h);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(h.Set(Numbered("Fill", i), kVendorB, kNvBsRt, Filled(1000, 1)), EFI_SUCCESS);
  // This variable has no default and is not one of the keys; only its GUID keeps it through the
  // second pass.
  ASSERT_EQ(h.Set("Pei", kNvramKeepOnReclaimGuid, kNvBsRt, {7}), EFI_SUCCESS);
  // Below 1024 bytes and not fitting a compacted store: before the end of DXE the second pass
  // drops every variable without a default to make room.
  EXPECT_EQ(h.Set("New", kVendorA, kNvBsRt, Filled(1000, 4)), EFI_SUCCESS);
  EXPECT_EQ(h.Get("New", kVendorA), Filled(1000, 4));
  EXPECT_EQ(h.Get("Pei", kNvramKeepOnReclaimGuid), Bytes{7}) << "its vendor survives the second pass";
  ExpectNeverDroppedKept(h);
  EXPECT_EQ(h.Get("Fill0", kVendorB), std::nullopt);
  EXPECT_TRUE(h.MemoryMatchesFlash());
  // It said so: one error code, and one console line for each variable it dropped.
  EXPECT_EQ(std::count_if(h.platform->reports.begin(), h.platform->reports.end(),
                          [](const auto &r) { return r.value == kNvramErrorVariablesDropped && r.type == (EFI_ERROR_CODE | EFI_ERROR_MAJOR); }),
            1);
  // The names are compared as an ordered list, so the test fails if a variable is dropped
  // silently, named twice or reported without need.
  std::vector<std::string> dropped;
  for (const auto &n : h.platform->notices)
    if (n.code == kNvramErrorVariablesDropped) dropped.push_back(n.name);
  EXPECT_EQ(dropped, (std::vector<std::string>{"Fill0", "Fill1", "Fill2", "Fill3", "Fill4", "Fill5", "Fill6"}));
}

// Once the platform's own boot is over, a full store must turn writes away and keep what it has.
// Both rounds follow the same steps and differ only in the signal, so the rule is shown to hold
// from the end of DXE and after ExitBootServices alike.
TEST(EngineReclaim, AfterTheEndOfDxeAFullStoreRefusesAndLosesNothing) {
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "after ExitBootServices" : "after the end of DXE");
    Harness h(0x2000);
    ASSERT_EQ(h.Load(), kNvarFormatted);
    WriteNeverDropped(h);
    ASSERT_EQ(h.Set("Setup", kVendorA, kNvBsRt, Filled(300, 3)), EFI_SUCCESS);
    // Kept as a function because it is needed twice: the reload near the end starts the engine at
    // boot again, and the same phase has to be signalled once more.
    auto signal = [&] {
      if (runtime) NvramExitBootServices(h.engine);
      else NvramEndOfDxe(h.engine);
    };
    signal();
    // The operating system fills the store with variables of its own.
    std::vector<int> accepted;
    int refused = 0;
    // The loop does not stop at the first refusal. The remaining names keep trying the full store,
    // and each refused attempt must leave every byte of flash as it was.
    for (int i = 0; i < 60; ++i) {
      const Bytes flashBefore = h.flash.Snapshot();
      const EFI_STATUS status = h.Set(Numbered("Os", i), kVendorB, kNvBsRt, Filled(200, UINT8(i)));
      if (status == EFI_SUCCESS) {
        accepted.push_back(i);
        continue;
      }
      ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(h.flash.Snapshot(), flashBefore) << "a refused write changes nothing";
      ++refused;
    }
    EXPECT_GT(accepted.size(), 10u);
    EXPECT_GT(refused, 0);
    // Called after each stage with the current list of accepted names, so that a loss is pinned to
    // the step that caused it.
    auto everythingKept = [&] {
      ExpectNeverDroppedKept(h);
      EXPECT_EQ(h.Get("Setup", kVendorA), Filled(300, 3));
      for (int i : accepted) EXPECT_EQ(h.Get(Numbered("Os", i), kVendorB), Filled(200, UINT8(i))) << i;
    };
    everythingKept();
    EXPECT_TRUE(std::none_of(h.platform->notices.begin(), h.platform->notices.end(),
                             [](const auto &n) { return n.code == kNvramErrorVariablesDropped; }));

    // What QueryVariableInfo offers is what a write gets: a record of exactly maximumVariable bytes
    // (a new vendor, so a new GUID entry too) fits, one byte more does not.
    ASSERT_EQ(h.Delete(Numbered("Os", accepted.back()), kVendorB), EFI_SUCCESS);
    accepted.pop_back();
    UINT64 maximum = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(QueryVariableInfoCore(h.engine, kNvBsRt, &maximum, &remaining, &maxVariable), EFI_SUCCESS);
    ASSERT_GT(maxVariable, 13u);
    constexpr EFI_GUID kVendorC = {0xC0C0C0C0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const Bytes flashBefore = h.flash.Snapshot();
    // The limit counts the whole record, so the data is maxVariable less 11 for the header and 2
    // for the one-letter name. One byte more is tried first, while the room is still there.
    EXPECT_EQ(h.Set("Q", kVendorC, kNvBsRt, Filled(maxVariable - 11 - 2 + 1, 9)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(h.flash.Snapshot(), flashBefore);
    EXPECT_EQ(h.Set("Q", kVendorC, kNvBsRt, Filled(maxVariable - 11 - 2, 9)), EFI_SUCCESS);
    everythingKept();

    // The next boot finds all of it, and the store still refuses rather than drops.
    ASSERT_EQ(h.Load(), EFI_SUCCESS);
    // Read before the phase is signalled again, so that in the run-time round too the variables
    // without run-time access are checked, which the helper would otherwise pass over.
    ExpectNeverDroppedKept(h);
    signal();
    everythingKept();
    // "Q" took all the room the query had offered, so another 200 bytes cannot fit even after a
    // rebuild, and the refusal cannot be down to dead records.
    EXPECT_EQ(h.Set("OneMore", kVendorB, kNvBsRt, Filled(200, 1)), EFI_OUT_OF_RESOURCES);
    everythingKept();
  }
}

// The query must answer as if the store had just been compacted. "Churn" is written twenty times,
// so nineteen of its values are dead; the test takes the reported number, compacts the store by
// hand and expects exactly that much free space.
TEST(EngineReclaim, QueryVariableInfoCountsWhatReclaimRecovers) {
  Harness h(0x2000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Set("Churn", kVendorA, kNvBsRt, Filled(150, UINT8(i))), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Other", kVendorB, kNvBsRt, Filled(40, 9)), EFI_SUCCESS);
  UINT64 maximum = 0, remaining = 0, maxVariable = 0;
  ASSERT_EQ(QueryVariableInfoCore(h.engine, kNvBsRt, &maximum, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(maximum, 0x2000u);
  EXPECT_GT(remaining, RemainingSpace(h.Main())) << "counts the dead records a reclaim would drop";
  // Limited to 0xFFFF first, since a record's size field has 16 bits and a store with more room
  // than that could still not hold a larger record.
  EXPECT_EQ(maxVariable, std::min<UINT64>(remaining, 0xFFFF) - 26);
  // A real reclaim: force the rebuild and compare.
  NvarStore &main = h.Main();
  ScratchBuffer buffer(h.engine.scratch, main.Size);
  NvarStore image;
  std::memcpy(buffer.data, main.Begin, main.HeaderSize);
  std::memset(buffer.data + main.HeaderSize, 0xFF, main.Size - main.HeaderSize);
  InitStore(image, buffer.data, main.Size, main.HeaderSize, main.Kind, &h.engine.memoryAccess.ops);
  ForEachRecord(main, [&](const NvarRecordView &r) {
    // Only live records with a name are copied. Data-only ones are passed over because
    // CopyVariable, given the first record, brings the current value with it; copying them on
    // their own would leave data without a name.
    if (r.Live() && !r.DataOnly()) {
      EXPECT_EQ(CopyVariable(image, main, r), EFI_SUCCESS);
    }
    return true;
  });
  ASSERT_EQ(CommitStoreImage(h.engine, h.engine.mainIndex, image, false), EFI_SUCCESS);
  // The forecast made before the compaction against the space measured after it. Asking again must
  // give the same number, since there are no dead records left to count.
  EXPECT_EQ(RemainingSpace(h.Main()), remaining);
  UINT64 again = 0;
  ASSERT_EQ(QueryVariableInfoCore(h.engine, kNvBsRt, &maximum, &again, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(again, remaining);

  struct {
    UINT32 attributes;
    bool outputs;
  } bad[] = {{0, true}, {1, true}, {0x80, true}, {0x05, true}, {0x07, false}};
  for (const auto &c : bad)
    EXPECT_EQ(QueryVariableInfoCore(h.engine, c.attributes, &maximum, c.outputs ? &remaining : nullptr, &maxVariable),
              EFI_INVALID_PARAMETER)
        << c.attributes;
  // Without the non-volatile bit the answer is about the volatile store, which has a size of its
  // own.
  ASSERT_EQ(QueryVariableInfoCore(h.engine, kBsRt, &maximum, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(maximum, kVolatileStoreSize);
}

// ---- Loading --------------------------------------------------------------------------------------

TEST(EngineLoad, FormatsPromotesOrRefuses) {
  // One Harness goes through all the loads in turn, and each step relies on the flash the one
  // before left: untouched after the memory-only load, formatted by the next, then found good, and
  // finally promoted.
  Harness h;
  // Memory-only mode never formats flash: the board goes on with an empty store in memory, and
  // says the areas were not usable.
  EXPECT_EQ(h.Load(kNvramModeMemoryOnly), kNvarFormatted);
  EXPECT_EQ(h.flash.Writes(), 0u);
  EXPECT_FALSE(h.engine.flashBacked);
  EXPECT_EQ(h.Set("M", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("M", kVendorA), Bytes{1});
  EXPECT_EQ(h.flash.Writes(), 0u);
  EXPECT_TRUE(std::any_of(h.platform->reports.begin(), h.platform->reports.end(),
                          [](const auto &r) { return r.value == kNvramErrorStoreDamaged; }));
  // The memory-only load wrote nothing, so a normal load still finds blank areas and formats them;
  // variable "M" existed in memory only.
  EXPECT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Load(), EFI_SUCCESS);
  // Noted before the unload, while the engine can still say which of the two areas it works on.
  const bool backup = h.engine.flashAccess.currentArea == h.BackupArea();
  h.Unload();
  // An area written valid but not yet marked current (State F8) is promoted at load.
  h.flash.Poke(h.AreaAddress(backup) + 95, kStateValidUnmarked);
  EXPECT_EQ(h.Load(), kNvarPromoted);
  // The promotion is also written to flash, so the next load would find a current area and have
  // nothing to repair.
  EXPECT_EQ(h.StoredState(backup), kStateCurrent);
  EXPECT_EQ(h.Get("A", kVendorA), Bytes{1});
}

// The minimum depends on the layout: 384 bytes are refused with a backup area but format and take
// a variable without one, and 128 are too few either way.
TEST(EngineLoad, TooSmallAreas) {
  Harness tiny(128, 128);
  EXPECT_EQ(tiny.Load(), EFI_OUT_OF_RESOURCES);
  Harness pair(384, 128);
  EXPECT_EQ(pair.Load(), EFI_OUT_OF_RESOURCES) << "below 512 bytes with a backup area";
  Harness single(384, 128, false);
  EXPECT_EQ(single.Load(), kNvarFormatted);
  EXPECT_EQ(single.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
}

// Two ways into memory-only mode. With neither a HOB nor a flash table the engine picks the mode
// itself and makes an empty store; with the mode asked for on a board that has flash, it starts
// from the variables stored there but keeps later changes to itself.
TEST(EngineLoad, MemoryOnlyNeverWritesFlash) {
  TestPlatform platform;
  NvramEngine engine;
  // The engine is driven without the Harness here, so the test has to release it itself, and the
  // platform's count of outstanding allocations can then be checked.
  ASSERT_EQ(NvramEngineLoad(engine, platform.Table(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(engine.stores[engine.mainIndex].Size, kMemoryOnlyStoreSize);
  EXPECT_EQ(engine.modeFlags, kNvramModeMemoryOnly);
  EXPECT_EQ(SetVariableCore(engine, u"A", &kVendorA, kNvBsRt, 1, "x"), EFI_SUCCESS);
  char value = 0;
  UINTN size = 1;
  EXPECT_EQ(GetVariable(engine, u"A", &kVendorA, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 'x');
  NvramEngineRelease(engine);
  EXPECT_EQ(platform.Outstanding(), 0u) << "everything allocated is released";

  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Load(kNvramModeMemoryOnly), EFI_SUCCESS);
  // Counted after the memory-only load. The updates below change an existing variable and add a
  // new one, and neither may raise the count.
  const UINT64 writes = h.flash.Writes();
  EXPECT_EQ(h.Get("A", kVendorA), Bytes{1}) << "loaded from flash";
  EXPECT_EQ(h.Set("A", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(h.Set("B", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(h.flash.Writes(), writes);
}

// Fails the first, the second and the third allocation in turn. What was allocated before the
// failure has to be given back by the load itself, since no release is called after it.
TEST(EngineLoad, AllocationFailureLeavesNothing) {
  for (UINT64 after = 0; after < 3; ++after) {
    TestPlatform platform;
    platform.failAllocationsAfter = after;
    NvramEngine engine;
    EXPECT_EQ(NvramEngineLoad(engine, platform.Table(), nullptr, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(platform.Outstanding(), 0u);
  }
}

// A load that gives the areas up (no flash service, areas too small to hold a store) hands back
// the scratch it held for salvage after the engine's pool is gone: nothing may touch that pool.
TEST(EngineLoad, GivingUpOnTheAreasLeavesNothingHeld) {
  // These cases use the engine directly, with a HOB made by hand, because the load has to fail at
  // a chosen point. As above, nothing is released by the test, so the count of zero is the load's
  // own doing.
  struct Case {
    const char *what;
    UINT32 areaSize;
    bool flash;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no flash service", 0x4000, false, EFI_NOT_FOUND},
      {"areas smaller than a store's headers", 64, true, EFI_OUT_OF_RESOURCES},
  };
  for (const auto &c : cases) {
    FlashRig flash(Harness::kFlashBase, 0x8000, 0x1000);
    TestPlatform platform;
    NvramHobData hob;
    hob.mainAddress = Harness::kFlashBase;
    hob.backupAddress = Harness::kFlashBase + 0x4000;
    hob.areaSize = c.areaSize;
    NvramEngine engine;
    EXPECT_EQ(NvramEngineLoad(engine, platform.Table(), &hob, c.flash ? flash.Table() : nullptr), c.status) << c.what;
    EXPECT_EQ(platform.Outstanding(), 0u) << c.what;
  }
}

// ---- Defaults -------------------------------------------------------------------------------------

namespace {

// The standard defaults used by the tests below: a store image with two variables of kVendorA,
// "Lang" with "en" and "Mode" with 1. DefaultsFileWith wraps it into the file the platform hands
// out.
Bytes StdImage() {
  ImageBuilder std(512);
  std.Add("Lang", kVendorA, Text("en"));
  std.Add("Mode", kVendorA, {1});
  return std.Image();
}

}  // namespace

// Starts on a board that already has variables but no defaults, then makes the defaults file
// appear and loads again. After that it follows "Lang" through its whole life: read from the
// defaults, overridden in the main store, deleted, and back to the default.
TEST(EngineDefaults, MissingStdDefaultsComeFromTheDefaultsFile) {
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("Mode", kVendorA, kNvBsRt, {9}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Own", kVendorA, kNvBsRt, {5}), EFI_SUCCESS);
  h.platform->defaultsFile = DefaultsFileWith(StdImage());
  ASSERT_EQ(h.Load(), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Own", kVendorA), Bytes{5}) << "a variable without a default survives";
  EXPECT_EQ(h.Get("Mode", kVendorA), Bytes{1}) << "a variable with a default falls back to it";
  EXPECT_EQ(h.Get("Lang", kVendorA), Text("en")) << "read from the nested StdDefaults store";
  EXPECT_TRUE(h.Get("StdDefaults", kNvramDefaultsVendorGuid).has_value());
  // Defaults are not enumerated twice and deleting one gives not-found.
  const auto names = h.Names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto &n) { return n.first == "Mode"; }), 1);
  // A default has no record of its own in the main store, so there is nothing to delete, and the
  // value can still be read afterwards.
  EXPECT_EQ(h.Delete("Lang", kVendorA), EFI_NOT_FOUND);
  EXPECT_EQ(h.Get("Lang", kVendorA), Text("en"));
  EXPECT_EQ(h.Delete("StdDefaults", kNvramDefaultsVendorGuid), EFI_WRITE_PROTECTED);
  EXPECT_EQ(h.Set("Lang", kVendorA, kBsRt, Text("fr")), EFI_INVALID_PARAMETER)
      << "a volatile variable over a non-volatile default";
  EXPECT_EQ(h.Set("Lang", kVendorA, kNvBsRt, Text("en")), EFI_SUCCESS) << "the default value: nothing to write";
  EXPECT_EQ(h.Set("Lang", kVendorA, kNvBsRt, Text("fr")), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Lang", kVendorA), Text("fr"));
  // This time the delete succeeds, because the write above put a record in the main store.
  // Removing it uncovers the default again.
  EXPECT_EQ(h.Delete("Lang", kVendorA), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Lang", kVendorA), Text("en")) << "back to the default";
}

// The defaults file is there from the first load, so "Own" and "Mode" are lost to the reset
// request and not to defaults that turned up later. "Own" disappears, as it has no default, and
// "Mode" returns to 1.
TEST(EngineDefaults, ResetRequestKeepsOnlyDefaultsAndTheKeys) {
  Harness h;
  h.platform->defaultsFile = DefaultsFileWith(StdImage());
  ASSERT_EQ(h.Load(), kNvarFormatted);
  WriteNeverDropped(h);
  ASSERT_EQ(h.Set("Own", kVendorA, kNvBsRt, {5}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Mode", kVendorA, kNvBsRt, {9}), EFI_SUCCESS);
  ASSERT_EQ(h.Load(kNvramModeResetToDefaults), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Own", kVendorA), std::nullopt);
  EXPECT_EQ(h.Get("Mode", kVendorA), Bytes{1});
  // The request is used up by the load that carries it out. If the flag stayed set, the engine
  // would still look as if a reset were due.
  EXPECT_EQ(h.engine.modeFlags & kNvramModeResetToDefaults, 0u);
  // The Secure Boot keys and state are no default of the firmware's: a reset (or the Setup size
  // rule's, from the defaults file) keeps them.
  ExpectNeverDroppedKept(h);
  ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, true, 0x02), EFI_SUCCESS);
  ExpectNeverDroppedKept(h);
}

TEST(EngineDefaults, FromTheEndOfDxeASetupOfAnotherSizeIsRefused) {
  // The next start would reset every variable for it.
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt, Filled(kSetupVariableSize, 1)), EFI_SUCCESS);
  // A 7-byte value is a wrong size, and it is accepted only because the end of DXE has not been
  // signalled yet. The next write puts the full size back, so the loop starts from a valid
  // variable.
  ASSERT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt, Filled(7, 1)), EFI_SUCCESS) << "the platform's own firmware may";
  ASSERT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt, Filled(kSetupVariableSize, 2)), EFI_SUCCESS);
  // Both rounds use the same engine: first the end of DXE, then ExitBootServices on top of it.
  for (bool runtime : {false, true}) {
    if (runtime) NvramExitBootServices(h.engine);
    else NvramEndOfDxe(h.engine);
    const Bytes flash = h.flash.Snapshot();
    // A size far off and the two nearest to the right one, so that a check for only "too small" or
    // only "too large" would fail.
    for (UINTN size : {UINTN(1), kSetupVariableSize - 1, kSetupVariableSize + 1})
      EXPECT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt, Filled(size, 3)), EFI_INVALID_PARAMETER) << size;
    // One appended byte makes the value kSetupVariableSize + 1, so the rule has to look at the
    // resulting size and not at the one byte passed in.
    EXPECT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {4}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(h.flash.Snapshot(), flash);
    // The right size is still accepted in either phase. The value is 6 in the first round and 5 in
    // the second, which is the one expected after the loop.
    EXPECT_EQ(h.Set("Setup", kSetupVariableGuid, kNvBsRt, Filled(kSetupVariableSize, runtime ? 5 : 6)), EFI_SUCCESS);
    EXPECT_EQ(h.Set("Setup", kVendorA, kNvBsRt, {1}), EFI_SUCCESS) << "another vendor's Setup is another variable";
  }
  EXPECT_EQ(h.Get("Setup", kSetupVariableGuid), Filled(kSetupVariableSize, 5));
  EXPECT_EQ(h.Delete("Setup", kSetupVariableGuid), EFI_SUCCESS) << "a delete leaves nothing for the rule to reset";
}

// "Mode" exists three times with different values, so the value read names the store that was
// searched first: 9 is the main store, 1 the standard defaults and 3 the manufacturing ones. With
// both flags set, manufacturing comes first.
TEST(EngineDefaults, SearchOrderFollowsTheModeFlags) {
  ImageBuilder mfg(512);
  mfg.Add("Mode", kVendorA, {3});
  struct Case {
    UINT32 flags;
    Bytes expected;
  } cases[] = {
      {0, {9}},
      {kNvramModeStdDefaultsFirst, {1}},
      {kNvramModeManufacturing, {3}},
      {kNvramModeManufacturing | kNvramModeStdDefaultsFirst, {3}},
  };
  for (const auto &c : cases) {
    Harness h;
    h.platform->defaultsFile = DefaultsFileWith(StdImage(), mfg.Image());
    ASSERT_EQ(h.Load(), kNvarFormatted);
    ASSERT_EQ(h.Set("Mode", kVendorA, kNvBsRt, {9}), EFI_SUCCESS);
    ASSERT_EQ(h.Load(c.flags), EFI_SUCCESS);
    EXPECT_EQ(h.Get("Mode", kVendorA), c.expected) << "mode " << c.flags;
    // A store that is searched earlier may still hide the new value from reads, so only the status
    // is checked here and not what a read returns.
    EXPECT_EQ(h.Set("Mode", kVendorA, kNvBsRt, {8}), EFI_SUCCESS) << "writes still reach the main store";
    EXPECT_EQ(h.Names().size(), 4u) << "StdDefaults, MfgDefaults, Mode and Lang, each once";
  }
}

// The defaults store may be replaced only by one of the same shape: the same image size, the same
// variables and the same data sizes. Other values are fine. Each refused image breaks one of these
// conditions alone.
TEST(EngineDefaults, NewDefaultsImageMustMatchTheOldOne) {
  Harness h;
  h.platform->defaultsFile = DefaultsFileWith(StdImage());
  ASSERT_EQ(h.Load(), kNvarFormatted);
  // Called with "fr" and a one-byte mode, it makes an image laid out like StdImage, since "fr" is
  // as long as "en"; only the values differ.
  auto image = [](const std::string &lang, const Bytes &mode, bool extra) {
    ImageBuilder b(512);
    b.Add("Lang", kVendorA, Text(lang));
    b.Add("Mode", kVendorA, mode);
    if (extra) b.Add("Extra", kVendorA, {1});
    return b.Image();
  };
  EXPECT_EQ(h.Set("StdDefaults", kNvramDefaultsVendorGuid, kNvBsRt, image("fr", {2}, false)), EFI_INVALID_PARAMETER)
      << "the defaults store has no run-time access";
  EXPECT_EQ(h.Set("StdDefaults", kNvramDefaultsVendorGuid, kNvBs, image("fr", {2}, false)), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Mode", kVendorA), Bytes{2}) << "the nested store was re-located";
  EXPECT_EQ(h.Set("StdDefaults", kNvramDefaultsVendorGuid, kNvBs, image("fr", {2}, true)), EFI_ACCESS_DENIED);
  EXPECT_EQ(h.Set("StdDefaults", kNvramDefaultsVendorGuid, kNvBs, image("fr", {2, 2}, false)), EFI_ACCESS_DENIED);
  // A good image cut from 512 to 256 bytes. What it holds is unchanged, so only its total size can
  // be the reason for the refusal.
  Bytes shorter = image("fr", {2}, false);
  shorter.resize(256);
  EXPECT_EQ(h.Set("StdDefaults", kNvramDefaultsVendorGuid, kNvBs, shorter), EFI_ACCESS_DENIED);
}

// ---- Failures, the check before a write and recovery ----------------------------------------------

TEST_F(Engine, FailedProgramLeavesMemoryEqualToFlash) {
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, Text("old")), EFI_SUCCESS);
  struct Case {
    const char *what;
    // The number of writes that still succeed, then how many bytes the failing one gets down. {1,
    // 2} lets the body through and stops after two bytes of the signature.
    UINT64 after, partial;
  } cases[] = {
      {"record body, nothing written", 0, 0},
      {"record body, half written", 0, 8},
      {"signature", 1, 2},
      {"link", 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    h.flash.FailWrite(c.after, c.partial);
    const EFI_STATUS status = h.Set("A", kVendorA, kNvBsRt, Text("new"));
    EXPECT_TRUE(h.MemoryMatchesFlash());
    const auto value = h.Get("A", kVendorA);
    // A write that failed cleanly reports it; one that left an unclean tail was reclaimed.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(value, Text("new"));
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_EQ(value, Text("old"));
    }
    // Proves that the engine can still write after the failure. The value is then set back to
    // "old", so every case starts from the same contents.
    EXPECT_EQ(h.Set("A", kVendorA, kNvBsRt, Text("again")), EFI_SUCCESS);
    EXPECT_EQ(h.Get("A", kVendorA), Text("again"));
    ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, Text("old")), EFI_SUCCESS);
    EXPECT_TRUE(h.MemoryMatchesFlash());
  }
}

// Breaks the rebuild of the store at successive steps, from the erase of the spare area to the
// final State. Up to the last step the old area still holds everything, so the engine must fall
// back to it, keep "A" and go on working, and a fresh load must find a good store.
TEST_F(Engine, FailedCommitReloadsMemoryFromTheRestoredArea) {
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, Text("value")), EFI_SUCCESS);
  ASSERT_EQ(h.Set("B", kVendorA, kNvBsRt, Text("other")), EFI_SUCCESS);
  // The deleted variable gives the reclaim something to drop. Without dead records there would be
  // nothing to commit, and the injected failure would not be reached.
  ASSERT_EQ(h.Delete("B", kVendorA), EFI_SUCCESS);
  struct Case {
    const char *what;
    std::function<void(FlashRig &)> fail;
  } cases[] = {
      {"spare erase", [](FlashRig &f) { f.FailErase(0); }},
      {"header program", [](FlashRig &f) { f.FailWrite(0); }},
      {"records program", [](FlashRig &f) { f.FailWrite(1, 5); }},
      {"superseded State", [](FlashRig &f) { f.FailWrite(3); }},
      {"current State", [](FlashRig &f) { f.FailWrite(4); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    h.platform->defaultsFile.clear();
    c.fail(h.flash);
    EXPECT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_DEVICE_ERROR);
    EXPECT_TRUE(h.MemoryMatchesFlash());
    EXPECT_EQ(h.Get("A", kVendorA), Text("value"));
    // Shows that writes and deletes still work, and leaves dead records of "C" behind, so the
    // reclaim in the next case has something to commit as well.
    EXPECT_EQ(h.Set("C", kVendorA, kNvBsRt, Text("more")), EFI_SUCCESS);
    EXPECT_EQ(h.Delete("C", kVendorA), EFI_SUCCESS);
    Harness &same = h;
    ASSERT_EQ(same.Load(), EFI_SUCCESS);
    EXPECT_EQ(h.Get("A", kVendorA), Text("value"));
  }
}

namespace {

// The part's own table with a write enable that can be made to fail: the part itself never does.
struct EnableFailure {
  // The table holds plain function pointers with nowhere to keep state, so the wrapped table and
  // the switch have to be static. inner must be set before an engine is loaded with kTable, as
  // every function but a failing Enable goes through it.
  static inline const QelFlash *inner = nullptr;
  static inline bool fail = false;
  static EFI_STATUS EFIAPI Read(UINTN a, UINTN s, void *b) { return inner->Read(a, s, b); }
  static EFI_STATUS EFIAPI Erase(UINTN a, UINTN s) { return inner->Erase(a, s); }
  static EFI_STATUS EFIAPI Write(UINTN a, UINTN s, const void *b) { return inner->Write(a, s, b); }
  // A failure is returned without calling the real part, so the part stays write-protected, as it
  // would after a write enable that had no effect.
  static EFI_STATUS EFIAPI Enable() { return fail ? EFI_DEVICE_ERROR : inner->Enable(); }
  static EFI_STATUS EFIAPI Disable() { return inner->Disable(); }
  static constexpr QelFlash kTable = {Read, Erase, Write, nullptr, Enable, Disable};
};

}  // namespace

// Each kind of change, an update, a new record, a delete and a commit, needs the write enable
// first. With that failing, each must return a device error, report it, and leave both memory and
// flash as they were.
TEST_F(Engine, WriteEnableFailureIsReported) {
  EnableFailure::inner = h.flash.Table();
  EnableFailure::fail = false;
  // Loads again through the wrapper. The fixture has already formatted the flash, so this load
  // finds a good store and returns plain success.
  ASSERT_EQ(h.Load(0, &EnableFailure::kTable), EFI_SUCCESS);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  // Also clears the list, so each call answers only for the operations since the one before.
  auto reported = [&] {
    const bool seen = std::any_of(h.platform->reports.begin(), h.platform->reports.end(), [](const auto &r) {
      return r.value == kNvramErrorWriteEnable && r.type == (EFI_ERROR_CODE | EFI_ERROR_MAJOR);
    });
    h.platform->reports.clear();
    return seen;
  };
  EnableFailure::fail = true;
  h.platform->reports.clear();
  EXPECT_EQ(h.Set("A", kVendorA, kNvBsRt, {2}), EFI_DEVICE_ERROR);
  EXPECT_TRUE(reported()) << "an update";
  EXPECT_EQ(h.Set("New", kVendorA, kNvBsRt, {2}), EFI_DEVICE_ERROR);
  EXPECT_TRUE(reported()) << "a new record";
  // The failed writes left no records behind, so the image equals what is on flash. The reclaim
  // succeeds without asking for the write enable at all.
  EXPECT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0), EFI_SUCCESS) << "nothing to commit";
  ASSERT_EQ(h.Delete("A", kVendorA), EFI_DEVICE_ERROR);
  EXPECT_TRUE(reported()) << "a delete";
  EnableFailure::fail = false;
  // With the enable working again, "B" is written and deleted to leave a dead record. The reclaim
  // below then has something to commit and runs into the failure.
  ASSERT_EQ(h.Set("B", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("B", kVendorA), EFI_SUCCESS);
  EXPECT_FALSE(reported());
  EnableFailure::fail = true;
  EXPECT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_DEVICE_ERROR);
  EXPECT_TRUE(reported()) << "a commit";
  EnableFailure::fail = false;
  EXPECT_TRUE(h.MemoryMatchesFlash());
  EXPECT_EQ(h.Get("A", kVendorA), Bytes{1});
  h.Unload();
}

// Follows which progress codes a reclaim sends: one when it starts and a second when an image is
// really committed. The same steps after ExitBootServices must send none, even though the store is
// still rebuilt.
TEST(EngineReports, OnlyBeforeExitBootServices) {
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("A", kVendorA), EFI_SUCCESS);
  h.platform->reports.clear();
  ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
  ASSERT_EQ(h.platform->reports.size(), 1u) << "an empty image is not committed";
  EXPECT_EQ(h.platform->reports[0].value, kNvramProgressReclaim);
  h.platform->reports.clear();
  // Now "B" stays alive while "C" dies, so the new image is neither empty nor equal to the old
  // one. It is committed, and the two codes must come in that order.
  ASSERT_EQ(h.Set("B", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("A", kVendorA), EFI_NOT_FOUND);
  ASSERT_EQ(h.Set("C", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("C", kVendorA), EFI_SUCCESS);
  ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
  ASSERT_EQ(h.platform->reports.size(), 2u);
  EXPECT_EQ(h.platform->reports[0].value, kNvramProgressReclaim);
  EXPECT_EQ(h.platform->reports[1].value, kNvramProgressCommit);
  NvramExitBootServices(h.engine);
  h.platform->reports.clear();
  ASSERT_EQ(h.Set("D", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("D", kVendorA), EFI_SUCCESS);
  ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
  EXPECT_TRUE(h.platform->reports.empty());
}

// Two memory copies of one flash can drift apart. The check before a write must catch this, or the
// first engine would write its record at an offset that belonged to the area as it was before the
// other engine's rebuild.
TEST(EngineRecovery, AnotherWriterRebuiltTheAreas) {
  // Two engines on one flash: the second rebuilds the areas behind the first one's back.
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("Mine", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  TestPlatform otherPlatform;
  NvramEngine other;
  NvramHobData hob = h.Hob(0);
  ASSERT_EQ(NvramEngineLoad(other, otherPlatform.Table(), &hob, h.flash.Table()), EFI_SUCCESS);
  // The literal is a single byte with the value 2; its terminator is not stored, as the size given
  // is 1.
  ASSERT_EQ(SetVariableCore(other, u"Theirs", &kVendorB, kNvBsRt, 1, "\x02"), EFI_SUCCESS);
  // No attributes, no data: a delete of the first engine's variable. The reclaim after it moves
  // the store to the other area, which leaves the first engine with a stale idea of both the
  // contents and the place.
  ASSERT_EQ(SetVariableCore(other, u"Mine", &kVendorA, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ReclaimStore(other, other.mainIndex, false, 0x01), EFI_SUCCESS);
  NvramEngineRelease(other);

  // The first engine's copy is stale: its check notices, it re-reads flash and writes back what
  // flash lost.
  EXPECT_EQ(h.Set("Later", kVendorA, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Theirs", kVendorB), Bytes{2});
  // The second engine deleted this variable on purpose, but the first one cannot tell that from a
  // loss. A variable that its memory holds and flash lacks is written back.
  EXPECT_EQ(h.Get("Mine", kVendorA), Bytes{1}) << "copied back from the old memory image";
  EXPECT_EQ(h.Get("Later", kVendorA), Bytes{3});
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// The counterpart of the test above. Here the State shows that an updater has replaced the
// contents, so flash wins and a variable that is only in memory is given up instead of being
// written back.
TEST(EngineRecovery, MediaChangedTakesFlashAsItIs) {
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("Mine", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  const bool backup = h.engine.flashAccess.currentArea == h.BackupArea();
  // Rewritten by an updater: the record is gone and the State says "valid, not yet marked".
  NvarRecordView r;
  ASSERT_TRUE(FindInStore(h.Main(), NameOf(u"Mine"), kVendorA, r));
  // Byte 9 of a record holds its flags. Masking with the complement only clears bits, so this is a
  // change that flash can take without an erase.
  h.flash.Poke(h.AreaAddress(backup) + r.offset + 9, UINT8(h.AreaBytes(backup)[r.offset + 9] & ~kNvarValid));
  h.flash.Poke(h.AreaAddress(backup) + 95, kStateValidUnmarked);
  // Called directly, without a write, so that its return value can be seen: the area was valid but
  // unmarked, and the recovery promoted it.
  EXPECT_EQ(CheckAndRecoverStore(h.engine, h.engine.mainIndex), kNvarPromoted);
  EXPECT_EQ(h.Get("Mine", kVendorA), std::nullopt);
  EXPECT_EQ(h.StoredState(backup), kStateCurrent);
  EXPECT_EQ(h.Set("Next", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// ---- The name cache -------------------------------------------------------------------------------

TEST(NameCache, IncompleteBucketsFallBackToScanning) {
  Harness h(0x8000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(h.Set(Numbered("V", i), kVendorA, kNvBsRt, {UINT8(i)}), EFI_SUCCESS);
  // Starve the cache: only three nodes, so most buckets count variables they hold no node for.
  h.engine.cache.capacity = 3;
  RebuildNameCache(h.engine);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.Get(Numbered("V", i), kVendorA), Bytes{UINT8(i)}) << i;
  // Not-found, too, must come from a full walk here, since an incomplete bucket cannot show that a
  // name is absent.
  EXPECT_EQ(h.Get("Missing", kVendorA), std::nullopt);
  // Adding and deleting with no free node must keep the bucket counts right, or a later miss would
  // be taken as final.
  ASSERT_EQ(h.Set("V60", kVendorA, kNvBsRt, {60}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("V60", kVendorA), Bytes{60});
  ASSERT_EQ(h.Delete("V1", kVendorA), EFI_SUCCESS);
  EXPECT_EQ(h.Get("V1", kVendorA), std::nullopt);
}

// A long mix of writes and deletes, checked against a plain map. As 17 and 5 have no common
// factor, each name gets both kinds of operation over the 300 rounds, and every seventh round also
// overrides one of the two defaults.
TEST(NameCache, AgreesWithAScanAfterEveryKindOfChange) {
  Harness h(0x4000);
  h.platform->defaultsFile = DefaultsFileWith(StdImage());
  ASSERT_EQ(h.Load(), kNvarFormatted);
  // Starts with the values of the two defaults, since they can be read before anything is written.
  std::map<std::string, Bytes> model = {{"Lang", Text("en")}, {"Mode", {1}}};
  for (int round = 0; round < 300; ++round) {
    const std::string name = Numbered("N", round % 17);
    if (round % 5 == 4) {
      const EFI_STATUS s = h.Delete(name, kVendorA);
      // The map says whether the name exists, so a delete that finds a stale node, or misses a
      // live variable, is caught by its status.
      EXPECT_EQ(s, model.count(name) ? EFI_SUCCESS : EFI_NOT_FOUND);
      model.erase(name);
    } else {
      const Bytes value(1 + round % 40, UINT8(round));
      ASSERT_EQ(h.Set(name, kVendorA, kNvBsRt, value), EFI_SUCCESS) << round;
      model[name] = value;
    }
    if (round % 7 == 0) {
      const std::string d = round % 2 ? "Lang" : "Mode";
      ASSERT_EQ(h.Set(d, kVendorA, kNvBsRt, {UINT8(round)}), EFI_SUCCESS);
      model[d] = {UINT8(round)};
    }
  }
  for (const auto &[name, value] : model) EXPECT_EQ(h.Get(name, kVendorA), value) << name;
  // The same questions again by walking the stores. If only the first pass fails, the cache is
  // wrong; if both do, the stores are.
  h.engine.cache.enabled = false;  // the same answers by scanning
  for (const auto &[name, value] : model) EXPECT_EQ(h.Get(name, kVendorA), value) << name;
}

namespace {

// What the cache answers for: per live node, the variable (name bytes and GUID), its store, its
// first record and, for the store `chainsOf`, the last record of its chain; nodes on records no
// longer live are counted apart, as are buckets whose count is not their node count.
struct CacheView {
  // A multiset, so two nodes for one record count as two, while the order of the nodes within a
  // bucket, which a rebuild may change, makes no difference. Records are held as offsets from the
  // start of their store.
  std::multiset<std::tuple<std::string, UINT32, UINT64, UINT64>> nodes;
  size_t stale = 0;
  size_t unevenBuckets = 0;
  bool operator==(const CacheView &) const = default;
};

CacheView ViewOf(NvramEngine &engine, UINT32 chainsOf) {
  CacheView view;
  for (UINT32 b = 0; b < engine.cache.bucketCount; ++b) {
    const NameCacheBucket &bucket = engine.cache.buckets[b];
    // Adds 1 for a bucket that counts variables it has no node for, or the reverse; lookups in
    // such a bucket have to fall back to a walk.
    view.unevenBuckets += bucket.count != bucket.nodes;
    for (NameCacheNode *node = bucket.head; node; node = node->next) {
      NvarRecordView r;
      EFI_GUID guid;
      const NvarStore &s = engine.stores[node->storeIndex];
      if (node->storeIndex >= engine.storeCount || !VariableRecordAt(s, node->firstRecord, r) || !RecordGuid(s, r, guid)) {
        ++view.stale;
        continue;
      }
      // The name as it is stored, followed by the 16 bytes of the GUID. Two variables with the
      // same name but different vendors thus get different keys.
      std::string key(reinterpret_cast<const char *>(r.name.bytes), r.name.StoredBytes());
      key.append(reinterpret_cast<const char *>(&guid), sizeof guid);
      // Zero for the other stores, so their chains are left out of the comparison on both sides.
      const UINT64 last = node->storeIndex == chainsOf ? UINT64(node->lastRecord - s.Begin) : 0;
      view.nodes.insert({key, node->storeIndex, UINT64(node->firstRecord - s.Begin), last});
    }
  }
  return view;
}

// What a rebuild from empty makes of the same stores; the engine's cache is left exactly as it was.
CacheView RebuiltView(NvramEngine &engine, UINT32 chainsOf) {
  // The cache is in two parts, this structure and the memory its pointers lead into. Both are
  // saved, and both are put back at the same addresses, since restoring only one would leave
  // pointers to nodes that no longer match.
  const VariableNameCache saved = engine.cache;
  const std::vector<UINT8> memory(static_cast<UINT8 *>(engine.cacheMemory), static_cast<UINT8 *>(engine.cacheMemory) + engine.cacheBytes);
  RebuildNameCache(engine);
  CacheView view = ViewOf(engine, chainsOf);
  std::memcpy(engine.cacheMemory, memory.data(), memory.size());
  engine.cache = saved;
  return view;
}

// Every node of the other stores, where it is and what it holds (its links to its neighbours
// aside: a node of the reindexed store may leave from beside it).
std::vector<std::tuple<const NameCacheNode *, const UINT8 *, const UINT8 *, UINT32, UINT32>> NodesOutside(const NvramEngine &engine,
                                                                                                       UINT32 storeIndex) {
  std::vector<std::tuple<const NameCacheNode *, const UINT8 *, const UINT8 *, UINT32, UINT32>> nodes;
  // Goes through the pool itself and not the buckets, and keeps the address of each node. A node
  // that was freed and made again elsewhere with the same contents would therefore still count as
  // a change.
  for (UINT32 k = 0; k < engine.cache.used; ++k) {
    const NameCacheNode &node = engine.cache.pool[k];
    if (node.storeIndex == storeIndex || node.storeIndex == kNameCacheNoStore) continue;
    nodes.push_back({&node, node.firstRecord, node.lastRecord, node.storeIndex, node.hash});
  }
  return nodes;
}

// Every lookup of the names answers as a walk of the stores does.
void ExpectLookupsAsAScan(Harness &h, const std::vector<std::pair<std::string, EFI_GUID>> &names) {
  for (const auto &[name, guid] : names) {
    UINT32 attributes = 0, scanned = 0;
    const std::optional<Bytes> cached = h.Get(name, guid, &attributes);
    h.engine.cache.enabled = false;
    const std::optional<Bytes> walked = h.Get(name, guid, &scanned);
    h.engine.cache.enabled = true;
    EXPECT_EQ(cached, walked) << name;
    // A failed read gives no attributes, so there is nothing to compare.
    if (cached) {
      EXPECT_EQ(attributes, scanned) << name;
    }
  }
}

}  // namespace

// A volatile image laid anew under the cache (as SMM's compaction lays out the front end's copy,
// or a hostile one might): names the earlier stores hold too, a name twice, deleted and superseded
// records, filled to the last byte or with room left. Re-indexing only that store must give the
// lookups and the nodes a rebuild from empty gives, and leave every other store's node as it was.
TEST(NameCache, ReindexingTheVolatileStoreAgreesWithAFullRebuild) {
  struct Case {
    const char *what;
    UINT32 modeFlags;
    bool mfg;
    bool fill;
    // A fixed seed for each case, so a failure shows the same images again on the next run.
    unsigned seed;
  } cases[] = {
      {"defaults after the main store, room left", 0, false, false, 1},
      {"defaults after the main store, filled", 0, false, true, 2},
      {"defaults first", kNvramModeStdDefaultsFirst, false, false, 3},
      {"manufacturing and standard defaults, filled", kNvramModeManufacturing, true, true, 4},
      {"both defaults first, room left", kNvramModeManufacturing | kNvramModeStdDefaultsFirst, true, false, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(0x8000);
    ImageBuilder mfg(512);
    mfg.Add("Mode", kVendorA, {7}).Add("Factory", kVendorB, {8});
    h.platform->defaultsFile = DefaultsFileWith(StdImage(), c.mfg ? mfg.Image() : Bytes{});
    ASSERT_EQ(h.Load(c.modeFlags), kNvarFormatted);
    std::mt19937 random(c.seed);
    // Gives a number from 0 to n - 1, so pick(4) == 0 is true about one time in four. n must not
    // be 0.
    auto pick = [&](size_t n) { return size_t(random() % n); };
    // Main-store variables (one of them over a default), volatile ones, and names of both kinds
    // with either GUID for the images below.
    std::vector<std::pair<std::string, EFI_GUID>> names = {{"Lang", kVendorA}, {"Mode", kVendorA}, {"Factory", kVendorB}};
    for (int i = 0; i < 12; ++i) {
      names.push_back({Numbered("Nv", i), i % 3 ? kVendorA : kVendorB});
      ASSERT_EQ(h.Set(names.back().first, names.back().second, kNvBsRt, Bytes(1 + i, UINT8(i))), EFI_SUCCESS);
    }
    ASSERT_EQ(h.Set("Mode", kVendorA, kNvBsRt, {9}), EFI_SUCCESS);
    // Number 3 is a multiple of 3 and so was stored under kVendorB. Its name stays in the list, so
    // the images can bring it back as a volatile variable.
    ASSERT_EQ(h.Delete(Numbered("Nv", 3), kVendorB), EFI_SUCCESS);
    for (int i = 0; i < 12; ++i) names.push_back({Numbered("Vol", i), i % 2 ? kVendorA : kVendorB});

    const UINT32 v = h.engine.volatileIndex;
    ASSERT_EQ(v + 1, h.engine.storeCount) << "the volatile store is the last of the list";
    NvarStore &vol = h.engine.stores[v];
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Writes through the engine first, so the cache the image meets grew node by node.
      for (int k = 0; k < 6; ++k) {
        // Index 15 and up are the "Vol" names. The statuses are not checked, since a delete may
        // well meet a name that is not there at the time.
        const auto &[name, guid] = names[15 + pick(12)];
        if (pick(4) == 0) h.Delete(name, guid);
        else h.Set(name, guid, kBsRt, Bytes(1 + pick(300), UINT8(round)));
      }
      // A private copy with the real header and erased bytes after it. The image is built here
      // while the engine's own store stays as it is.
      std::vector<UINT8> buffer(vol.Begin, vol.Begin + vol.Size);
      std::fill(buffer.begin() + vol.HeaderSize, buffer.end(), 0xFF);
      NvarMemoryAccess access;
      InitMemoryAccess(access, vol.HeaderSize);
      NvarStore image;
      InitStore(image, buffer.data(), vol.Size, vol.HeaderSize, vol.Kind, &access.ops);
      for (bool full = false; !full;) {
        const auto &[name, guid] = names[pick(names.size())];
        const std::u16string wide = U16(name);
        const Bytes data(c.fill ? 1 + pick(2000) : 1 + pick(40), UINT8(pick(256)));
        NvarRecordView first, last;
        // Only a name already in the image can get an update or a delete, and then half the time.
        // Otherwise a new record is written, even if the name is there, which is how the image
        // comes to hold a name twice.
        if (FindInStore(image, NameOf(wide.c_str()), guid, first) && pick(2) == 0) {
          LastOfChain(image, first, last);
          if (pick(2) == 0) full = EFI_ERROR(DeleteVariableRecord(image, first));
          else full = EFI_ERROR(AppendDataRecord(image, last, data, {}, nullptr, nullptr));
        } else {
          NewVariable variable;
          variable.name = NameOf(wide.c_str());
          variable.guid = guid;
          variable.attributeFlags = kNvarRuntime;
          variable.data = data;
          full = EFI_ERROR(WriteNewRecord(image, variable, nullptr));
        }
        // With room left the image stops at a sixteenth of the store; in the filled cases it goes
        // on until an operation is refused.
        if (!c.fill && image.EndOffset() > vol.Size / 16) break;
      }
      const auto outside = NodesOutside(h.engine, v);
      // The order counts: the bytes are replaced first, then the rescan finds the new End and GUID
      // table, and only then can the reindex walk the records. Until it has run, the volatile
      // nodes point into contents that are gone.
      std::memcpy(vol.Begin, buffer.data(), vol.Size);
      RescanStore(vol);
      ReindexVolatileStore(h.engine);
      EXPECT_TRUE(NodesOutside(h.engine, v) == outside) << "the other stores' nodes stay as they were";
      const CacheView partial = ViewOf(h.engine, v);
      // Taken after the partial view, from the same stores. RebuiltView puts the cache back as it
      // was, so the lookups below still test the reindexed cache and not the rebuilt one.
      EXPECT_TRUE(partial == RebuiltView(h.engine, v)) << "the nodes a rebuild from empty makes";
      EXPECT_EQ(partial.stale, 0u);
      EXPECT_EQ(partial.unevenBuckets, 0u);
      ExpectLookupsAsAScan(h, names);
    }
  }
}

// Volatile writes that fill the store until it is compacted, with room won back and without: the
// same statuses, the same store bytes and the same lookups as an engine that walks the stores for
// every lookup, and after each compaction the cache a full rebuild gives.
TEST(NameCache, VolatileCompactionsAnswerAsAnEngineWithoutCache) {
  for (const bool roomLeft : {true, false}) {
    SCOPED_TRACE(roomLeft ? "compactions win room back" : "compactions find the store full");
    Harness cached(0x8000), walking(0x8000);
    for (Harness *h : {&cached, &walking}) {
      h->platform->defaultsFile = DefaultsFileWith(StdImage());
      ASSERT_EQ(h->Load(), kNvarFormatted);
    }
    // Switched off after the load, which set the cache up like the other engine's; from here every
    // lookup of this one walks its stores.
    walking.engine.cache.enabled = false;
    std::vector<std::pair<std::string, EFI_GUID>> names = {{"Lang", kVendorA}, {"Mode", kVendorA}, {"Nv", kVendorB}};
    for (int i = 0; i < 60; ++i) names.push_back({Numbered("Vol", i), i % 2 ? kVendorA : kVendorB});
    std::mt19937 random(7);
    size_t compactions = 0;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Room left: a few names rewritten over and over. Full: ever more names that all stay.
      const size_t live = roomLeft ? 8 : std::min<size_t>(60, 3 + step / 6);
      const auto &[name, guid] = names[3 + random() % live];
      // Every fiftieth step writes "Nv" to the main store instead, so the cache also changes for
      // another store in between.
      const UINT32 attributes = step % 50 == 0 ? kNvBsRt : kBsRt;
      const Bytes data(200 + random() % 1800, UINT8(step));
      const std::string target = attributes == kNvBsRt ? "Nv" : name;
      const EFI_GUID &targetGuid = attributes == kNvBsRt ? kVendorB : guid;
      const bool remove = roomLeft && random() % 9 == 0;
      const auto outside = NodesOutside(cached.engine, cached.engine.volatileIndex);
      // The number of rescans goes up when the volatile store is laid out anew. A change across
      // the step is how the test knows that a compaction took place.
      const UINT32 rescans = cached.engine.stores[cached.engine.volatileIndex].Rescans;
      EFI_STATUS a = remove ? cached.Delete(target, targetGuid) : cached.Set(target, targetGuid, attributes, data);
      EFI_STATUS b = remove ? walking.Delete(target, targetGuid) : walking.Set(target, targetGuid, attributes, data);
      ASSERT_EQ(a, b);
      const UINT32 v = cached.engine.volatileIndex;
      ASSERT_EQ(std::memcmp(cached.engine.stores[v].Begin, walking.engine.stores[v].Begin, kVolatileStoreSize), 0);
      // Starting at the main area, twice the area size takes in the backup area behind it as well.
      ASSERT_TRUE(std::equal(cached.AreaBytes(false), cached.AreaBytes(false) + 2 * 0x8000, walking.AreaBytes(false)));
      const bool compacted = cached.engine.stores[v].Rescans != rescans;
      if (!compacted) continue;
      ++compactions;
      // A step that wrote "Nv" may change the main store's nodes for good reason, so they are
      // compared only after volatile writes.
      if (attributes == kBsRt) {
        EXPECT_TRUE(NodesOutside(cached.engine, v) == outside) << "the main store's nodes stay";
      }
      const CacheView view = ViewOf(cached.engine, v);
      EXPECT_TRUE(view == RebuiltView(cached.engine, v)) << "the nodes a rebuild from empty makes";
      EXPECT_EQ(view.stale, 0u);
      ExpectLookupsAsAScan(cached, names);
    }
    // Guards the test itself: without compactions the checks above would be passed over at every
    // step and prove nothing.
    EXPECT_GE(compactions, 3u) << "the store was compacted";
    for (const auto &[name, guid] : names) EXPECT_EQ(cached.Get(name, guid), walking.Get(name, guid)) << name;
  }
}

// The service hands out the flash table through a function. A missing service and a service that
// returns no table both have to end in not-found, so the caller does not go on with a null table.
TEST(SmmFlash, TableFromTheService) {
  // Static so that the lambda can return its address without a capture, which a plain function
  // pointer does not allow.
  static QelFlash table{};
  SmmFlashAccess service{[]() -> QelFlash * { return &table; }};
  SmmFlashAccess empty{[]() -> QelFlash * { return nullptr; }};
  QelFlash *found = nullptr;
  EXPECT_EQ(SmmFlashTable(&service, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
  EXPECT_EQ(SmmFlashTable(&empty, &found), EFI_NOT_FOUND);
  EXPECT_EQ(SmmFlashTable(nullptr, &found), EFI_NOT_FOUND);
}

TEST(Engines, RunTimeAfterPointerConversion) {
  // The host keeps physical addresses valid, so an identity map shows that every stored pointer
  // goes through the platform's conversion and the store still reads and writes afterwards.
  Harness h;
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  // Static for the same reason as other hooks here: the lambda captures nothing. It is cleared
  // because it would keep the addresses of an earlier run.
  static std::vector<void *> converted;
  converted.clear();
  h.platform->Table()->ConvertPointer = [](NvramPlatform *, void **address) {
    converted.push_back(*address);
    return EFI_SUCCESS;
  };
  // Comes before the conversion, in the order an operating system does it: boot services end
  // first, then the addresses are converted.
  NvramExitBootServices(h.engine);
  EXPECT_EQ(NvramConvertPointers(h.engine), EFI_SUCCESS);
  // Looks for the pointer value that was passed in. This works because the hook leaves each
  // address unchanged, so the engine's fields still hold what the hook recorded.
  auto was = [](const void *p) { return std::find(converted.begin(), converted.end(), p) != converted.end(); };
  EXPECT_TRUE(was(h.engine.mainImage));
  EXPECT_TRUE(was(h.engine.volatileImage));
  EXPECT_TRUE(was(h.engine.scratch.base));
  EXPECT_TRUE(was(h.flash.Table())) << "the flash service";
  // Either area will do, as which of the two is current depends on how the store was formatted.
  EXPECT_TRUE(was(reinterpret_cast<void *>(h.MainArea())) || was(reinterpret_cast<void *>(h.BackupArea())));
  EXPECT_EQ(h.Set("A", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("A", kVendorA), Bytes{2});
  EXPECT_TRUE(h.MemoryMatchesFlash());
}

// All state belongs to the engine object. The two hold the same name with different values, and
// ending boot services on one, which turns its cache off, must not reach the other.
TEST(Engines, TwoLiveSideBySide) {
  Harness a, b;
  ASSERT_EQ(a.Load(), kNvarFormatted);
  ASSERT_EQ(b.Load(), kNvarFormatted);
  ASSERT_EQ(a.Set("Only", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(b.Get("Only", kVendorA), std::nullopt);
  ASSERT_EQ(b.Set("Only", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  NvramExitBootServices(a.engine);
  EXPECT_EQ(a.Get("Only", kVendorA), Bytes{1});
  EXPECT_EQ(b.Get("Only", kVendorA), Bytes{2});
  EXPECT_TRUE(b.engine.cache.enabled);
}
