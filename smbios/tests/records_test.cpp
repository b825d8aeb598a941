// The record functions on their own: measuring, walking, finding, and rewriting a record's strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smbios/records.h"
#include "smbios/tests/table_check.h"

namespace smbios::testing {
namespace {

// Takes ints so a braced list can mix numbers and characters; UINT8(v) keeps the low eight bits.
std::vector<UINT8> Bytes(std::initializer_list<int> values) {
  std::vector<UINT8> bytes;
  for (int v : values) bytes.push_back(UINT8(v));
  return bytes;
}

// Collects the strings by number, from 1 up. The loop has no bound of its own: any status but
// EFI_SUCCESS ends it, so an error reads the same as the end of the set.
std::vector<std::string> Strings(std::span<const UINT8> record) {
  std::vector<std::string> strings;
  for (UINTN n = 1;; ++n) {
    UINTN offset = 0, length = 0;
    if (GoToString(record, n, &offset, &length) != EFI_SUCCESS) return strings;
    strings.emplace_back(reinterpret_cast<const char *>(record.data() + offset), length);
  }
}

// The size counts both closing zeros. In "two strings" Length is 5, the zero pair sits at 9 and
// 10, and the size is 11; the 0xAA after it is not counted. A result of 0 means the bytes hold no
// whole record.
TEST(RecordSize, MeasuresToTheFirstDoubleZeroAtOrAfterLength) {
  struct Case {
    const char *name;
    std::vector<UINT8> bytes;
    UINTN size;
  };
  const Case cases[] = {
      {"no strings", Bytes({1, 5, 0, 0, 0, 0, 0, 0xAA}), 7},
      {"two strings", Bytes({1, 5, 0, 0, 1, 'a', 0, 'b', 'c', 0, 0, 0xAA}), 11},
      // A zero pair inside the formatted area is no end: the search starts at Length.
      {"zeros before Length", Bytes({1, 6, 0, 0, 0, 0, 'x', 0, 0}), 9},
      {"Length below 4", Bytes({1, 3, 0, 0, 0, 0}), 0},
      {"no double zero", Bytes({1, 4, 0, 0, 'a', 0, 'b', 0}), 0},
      {"Length past the bytes", Bytes({1, 0x40, 0, 0, 0, 0}), 0},
      {"header cut short", Bytes({1}), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(RecordSize(c.bytes), c.size) << c.name;
}

// The size alone does not decide this. In "a set that starts with an empty string" the first zero
// pair from offset 4 is at 6 and 7, so the size matches all 8 bytes, yet a reader going string by
// string would stop at the zero at 4.
TEST(RecordWellFormed, TakesOnlyRecordsAReaderSeesWhole) {
  struct Case {
    const char *name;
    std::vector<UINT8> bytes;
    bool ok;
  };
  // The body starts after the 4-byte header, so subtracting 4 makes the number read as the
  // record's Length, here 0x17.
  std::vector<UINT8> chassisWithElements = MakeRecord(3, std::vector<UINT8>(0x17 - 4, 0), {"Maker", "SKU"});
  chassisWithElements[0x04] = 1;
  chassisWithElements[0x13] = 1;  // one contained element
  chassisWithElements[0x14] = 3;  // of 3 bytes: the SKU field would be at 0x15 + 3
  chassisWithElements[0x15] = 7;  // an element byte: with elements, 0x15 is no string field
  const Case cases[] = {
      {"a processor with its strings", MakeRecord(4, std::vector<UINT8>(0x30 - 4, 0), {"P0"}), true},
      {"junk after the string set", Bytes({2, 4, 0, 0, 0, 0, 0xAA}), false},
      {"a set that starts with an empty string", Bytes({1, 4, 0, 0, 0, 'a', 0, 0}), false},
      {"a field naming string 3 of 2", [] {
         auto r = MakeRecord(0, std::vector<UINT8>(0x18 - 4, 0), {"a", "b"});
         // Type 0 has a string field at 0x05, and the set holds two strings, so the number 3
         // points at nothing.
         r[0x05] = 3;
         return r;
       }(),
       false},
      {"a field past Length is no field", [] {
         auto r = MakeRecord(1, std::vector<UINT8>(0x19 - 4, 0), {"a"});  // Length 0x19: no 0x19/0x1A fields
         // Offset 0x19 is the first byte of the string set. Read as a field, 'a' would name string
         // 97 of 1 and the record would be refused.
         r[0x19] = 'a';
         return r;
       }(),
       true},
      {"a chassis whose elements move the SKU past its Length", chassisWithElements, true},
  };
  for (const Case &c : cases) EXPECT_EQ(RecordWellFormed(c.bytes), c.ok) << c.name;
}

// The SKU's offset is 0x15 plus count times element size. Two elements of 3 bytes put it at 0x1B,
// the last byte inside Length 0x1C.
TEST(StringFields, TheChassisSkuFollowsTheContainedElements) {
  std::vector<UINT8> chassis = MakeRecord(3, std::vector<UINT8>(0x1C - 4, 0), {"Maker", "SKU"});
  chassis[0x13] = 2;
  chassis[0x14] = 3;
  UINTN offset = 0;
  // The 4 is a position in the type's field list, counted from zero. In StringFieldCount below,
  // the argument is a record type.
  ASSERT_TRUE(StringFieldOffset(chassis, 4, &offset));
  EXPECT_EQ(offset, 0x1Bu);
  chassis[0x14] = 4;  // 0x15 + 8 is past Length 0x1C
  EXPECT_FALSE(StringFieldOffset(chassis, 4, &offset));
  EXPECT_EQ(StringFieldCount(4), 6u);
  EXPECT_EQ(StringFieldCount(39), 7u);
  EXPECT_EQ(StringFieldCount(41), 1u);
  EXPECT_EQ(StringFieldCount(11), 0u) << "an OEM-strings record names its strings by count, not by field";
  EXPECT_EQ(StringFieldList(42), nullptr);
}

// The records take 8, 11, 8 and 6 bytes, 33 in all, so they start at 0, 8, 19 and 27.
TEST(TableWalk, FindsByTypeFromACursorAndByHandle) {
  std::vector<UINT8> table;
  for (const auto &r : {MakeRecord(7, {0, 0}, {}, 0), MakeRecord(9, {0}, {"slot"}, 1), MakeRecord(7, {0, 0}, {}, 2), MakeRecord(127, {}, {}, 3)})
    table.insert(table.end(), r.begin(), r.end());
  // Filler after the end record: the walk has to stop at type 127, not at the end of the span.
  table.resize(table.size() + 10, 0xFF);
  RecordInfo found;
  UINTN cursor = 0;
  // Asks for the second match from the cursor, which skips handle 0. On success the cursor rests
  // just past the found record, so the next search resumes there.
  ASSERT_EQ(FindRecordByType(table, &cursor, 7, 2, &found), EFI_SUCCESS);
  EXPECT_EQ(found.handle, 2);
  EXPECT_EQ(cursor, found.offset + found.size);
  EXPECT_EQ(FindRecordByType(table, &cursor, 7, 1, &found), EFI_NOT_FOUND) << "the walk stops at the end record";
  cursor = 0;
  // The end record ends the walk but can itself be found.
  ASSERT_EQ(FindRecordByType(table, &cursor, 127, 1, &found), EFI_SUCCESS);
  EXPECT_EQ(found.handle, 3);
  cursor = 0;
  // Matches are counted from 1, so asking for number 0 finds nothing.
  EXPECT_EQ(FindRecordByType(table, &cursor, 7, 0, &found), EFI_NOT_FOUND);
  UINTN index = 0;
  ASSERT_EQ(FindRecordByHandle(table, 1, &found, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(FindRecordByHandle(table, 9, &found), EFI_NOT_FOUND);
  TableSummary summary;
  ASSERT_EQ(SummarizeTable(table, &summary), EFI_SUCCESS);
  EXPECT_EQ(summary.count, 4u);
  EXPECT_EQ(summary.length, table.size() - 10);
  // The slot record is the largest: 5 formatted bytes, "slot" with its zero, and the zero that
  // closes the set.
  EXPECT_EQ(summary.largest, 11u);
  // Cut before the end record: the walk leaves the area.
  EXPECT_EQ(SummarizeTable(std::span<const UINT8>(table).first(summary.end.offset + 3), &summary), EFI_VOLUME_CORRUPTED);
  cursor = 0;
  // Twenty bytes hold the first two records (19) and one byte of the third. Running out before the
  // end record is reported as corruption, not as a missing type.
  EXPECT_EQ(FindRecordByType(std::span<const UINT8>(table).first(20), &cursor, 127, 1, &found), EFI_VOLUME_CORRUPTED);
}

// A record edited in a buffer with room to spare.
struct Edit {
  std::vector<UINT8> buffer;
  // Bytes in use at the front of buffer. The edit functions get its address and update it.
  UINTN size;
  // buffer is declared before size, so size takes the record's length before the body grows the
  // buffer to room. The filler is nonzero so that spare bytes cannot pass for closing zeros.
  explicit Edit(std::vector<UINT8> record, UINTN room = 256) : buffer(std::move(record)), size(buffer.size()) { buffer.resize(room, 0xEE); }
  std::span<UINT8> Room() { return buffer; }
  // Built from the current size, so call it again after an edit; a span taken earlier keeps the
  // old length.
  std::span<const UINT8> Record() const { return std::span<const UINT8>(buffer).first(size); }
};

std::vector<UINT8> SystemRecord() {
  // Manufacturer 1, product 2, version 0, serial 3.
  auto r = MakeRecord(1, std::vector<UINT8>(0x1B - 4, 0), {"Maker", "Product", "Serial"});
  r[0x04] = 1, r[0x05] = 2, r[0x07] = 3;
  return r;
}

TEST(SetRecordString, ReplacesAppendsAndRefusesWhatDoesNotFit) {
  {
    Edit e(SystemRecord());
    // The length is passed without a closing zero. Going from 7 to 21 characters moves "Serial" 14
    // bytes along.
    ASSERT_EQ(SetRecordString(e.Room(), &e.size, 2, "A much longer product", 21), EFI_SUCCESS);
    EXPECT_EQ(Strings(e.Record()), (std::vector<std::string>{"Maker", "A much longer product", "Serial"}));
    EXPECT_TRUE(RecordWellFormed(e.Record()));
  }
  {
    Edit e(SystemRecord());
    ASSERT_EQ(SetRecordString(e.Room(), &e.size, 4, "Appended", 8), EFI_SUCCESS) << "the count plus one appends";
    EXPECT_EQ(Strings(e.Record()), (std::vector<std::string>{"Maker", "Product", "Serial", "Appended"}));
    EXPECT_EQ(RecordSize(e.Record()), e.size);
    // Four strings are present now, so 5 would append, while 6 would leave a hole. Number 0 stands
    // for "no string" in a field and cannot be set.
    EXPECT_EQ(SetRecordString(e.Room(), &e.size, 6, "Gap", 3), EFI_NOT_FOUND);
    EXPECT_EQ(SetRecordString(e.Room(), &e.size, 0, "Zero", 4), EFI_NOT_FOUND);
  }
  {
    Edit e(MakeRecord(1, std::vector<UINT8>(0x1B - 4, 0), {}));
    ASSERT_EQ(SetRecordString(e.Room(), &e.size, 1, "First", 5), EFI_SUCCESS) << "into an empty set";
    EXPECT_EQ(Strings(e.Record()), (std::vector<std::string>{"First"}));
    // An empty set already has two zeros, and the first string uses one of them as its own end, so
    // the record grows by 5 bytes, not 6.
    EXPECT_EQ(e.size, 0x1Bu + 5 + 2);
  }
  {
    // Three spare bytes, while replacing "Maker" with 20 characters needs 15 more.
    Edit e(SystemRecord(), SystemRecord().size() + 3);
    // A copy, because Record() is a view into the buffer being edited. Comparing through Record()
    // also shows that size did not change.
    const std::vector<UINT8> before(e.Record().begin(), e.Record().end());
    EXPECT_EQ(SetRecordString(e.Room(), &e.size, 1, "Far too long a maker", 20), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::vector<UINT8>(e.Record().begin(), e.Record().end()), before) << "a refused edit leaves the record as it was";
  }
}

TEST(BlankString, ClearsEveryFieldHoldingTheNumberAndKeepsTheOthers) {
  auto record = SystemRecord();
  record[0x06] = 2;  // version names the product's string too
  Edit e(record);
  ASSERT_EQ(BlankString(e.Room(), &e.size, 2), EFI_SUCCESS);
  EXPECT_EQ(e.buffer[0x05], 0);
  EXPECT_EQ(e.buffer[0x06], 0);
  EXPECT_EQ(e.buffer[0x07], 3) << "later strings keep their numbers";
  // A space holds the place. Removing the string would turn "Serial" into number 2 while its field
  // still says 3, and an empty string would end the set early.
  EXPECT_EQ(Strings(e.Record()), (std::vector<std::string>{"Maker", " ", "Serial"}));
  // Blanking needs an existing string; count plus one is accepted only when setting.
  EXPECT_EQ(BlankString(e.Room(), &e.size, 4), EFI_NOT_FOUND);
}

// Mask bits are positions in the type's field list: 0x0D picks 0, 2 and 3, which are offsets 0x04,
// 0x06 and 0x07. A clear bit leaves its field alone, while a set bit with an empty string blanks
// it.
TEST(ApplyStringSet, FillsEmptyFieldsBlanksAndCutsTheSet) {
  StringUpdateSet set;
  // Position 2 (version, now 0) gets a string; position 3 (serial) is blanked; position 0 changes.
  set.Mask = 0x0D;
  set.Strings[0] = "New maker";
  set.Strings[2] = "Rev B";
  set.Strings[3] = "";
  Edit e(SystemRecord());
  ASSERT_EQ(ApplyStringSet(set, e.Room(), &e.size, 1), EFI_SUCCESS);
  EXPECT_EQ(e.buffer[0x04], 1);
  EXPECT_EQ(e.buffer[0x06], 4) << "an empty field takes the highest number plus one, and the string is there";
  EXPECT_EQ(e.buffer[0x07], 0);
  // The blanked serial (string 3) stays as a space so that string 4 keeps its number.
  EXPECT_EQ(Strings(e.Record()), (std::vector<std::string>{"New maker", "Product", " ", "Rev B"}));
  EXPECT_TRUE(RecordWellFormed(e.Record()));

  // Strings no field names go.
  StringUpdateSet blank;
  blank.Mask = 0x01;
  blank.Strings[0] = "";
  Edit cut(SystemRecord());
  ASSERT_EQ(ApplyStringSet(blank, cut.Room(), &cut.size, 1), EFI_SUCCESS);
  // No field names string 1 any more, but strings 2 and 3 are still in use behind it, so it stays
  // as a space.
  EXPECT_EQ(Strings(cut.Record()), (std::vector<std::string>{" ", "Product", "Serial"}));

  StringUpdateSet none;
  Edit same(SystemRecord());
  // Saved first because the call updates same.size in place.
  const UINTN size = same.size;
  ASSERT_EQ(ApplyStringSet(none, same.Room(), &same.size, 1), EFI_SUCCESS);
  EXPECT_EQ(same.size, size);

  // A field beyond the record's Length is left out.
  auto shortSystem = MakeRecord(1, std::vector<UINT8>(0x19 - 4, 0), {"Maker"});
  shortSystem[0x04] = 1;
  StringUpdateSet family;
  family.Mask = 1u << 5;  // 0x1A
  family.Strings[5] = "Family";
  Edit fam(shortSystem);
  // Length 0x19 ends before 0x1A, where the 'a' of "Maker" lies. The update is skipped and the
  // call still succeeds.
  ASSERT_EQ(ApplyStringSet(family, fam.Room(), &fam.size, 1), EFI_SUCCESS);
  EXPECT_EQ(Strings(fam.Record()), (std::vector<std::string>{"Maker"}));
}

}  // namespace
}  // namespace smbios::testing
