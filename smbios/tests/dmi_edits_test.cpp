// The DMI edits' variables and their replay at start: names and the lower-case retry, the string
// rule, recording by entry, deletes, and ApplyDmiEdits over a table of edits on the board's
// template, including edits that would no longer fit the table.
#include <cstring>

#include "host/smbios/smbios_board.h"
#include "host/smbios/smbios_template.h"
#include "lib/uefi_lib.h"
#include "smbios/records.h"
#include "smbios/tests/dmi_fixture.h"
#include "smbios/tests/smbios_fixture.h"

namespace smbios::testing {
namespace {

// The board template's handles (renumbered in table order).
constexpr UINT16 kBios = 0, kSystem = 1, kBaseboard = 2, kChassis = 3, kProcessor = 4, kSlot1 = 8, kOem = 12;

// The buffer holds kDmiVarNameLength characters and one more for the zero that DmiVarName must put
// at the end, because the string built from it stops there.
std::u16string Name(const DmiArrayEntry &e, bool upper) {
  CHAR16 name[kDmiVarNameLength + 1];
  DmiVarName(e, upper, name);
  return std::u16string(name);
}

// A name is "DmiVar" and ten hex digits: two for the type, four for the handle, two for the offset
// and two for the flags. Type 0x02, handle 0x00AB, offset 0x0A and flags 0 give 02 00AB 0A 00.
// Only the digits change case; the prefix stays as it is.
TEST(DmiEdits, NamesAndTheStringRule) {
  EXPECT_EQ(Name({0x02, 0x00AB, 0x0A, 0x00}, true), u"DmiVar0200AB0A00");
  EXPECT_EQ(Name({0x02, 0x00AB, 0x0A, 0x00}, false), u"DmiVar0200ab0a00");
  EXPECT_EQ(Name({0xC7, 0xFFFD, 0xFF, 0x82}, true), u"DmiVarC7FFFDFF82");
  struct Case {
    const char *what;
    Bytes value;
    bool valid;
  };
  // The last of the 1023 bytes becomes the zero, which leaves 1022 characters, the most the rule
  // takes. `tooLong` has a single character more, so the two cases sit on either side of the
  // limit.
  Bytes longest(1023, 'a');
  longest.back() = 0;
  Bytes tooLong(1024, 'a');
  tooLong.back() = 0;
  const Case cases[] = {{"a string", Str("Server"), true},
                        {"1022 characters", longest, true},
                        {"1023 characters", tooLong, false},
                        {"empty", Bytes{0}, false},
                        {"nothing", Bytes{}, false},
                        {"no zero at its end", Bytes{'a', 'b'}, false},
                        {"a tab", Str("a\tb"), false},
                        {"a byte above 0x7E", Bytes{'a', 0x80, 0}, false},
                        {"text before an inner zero", Bytes{'a', 0, 'b', 0}, true},
                        {"an empty text before more", Bytes{0, 'b', 0}, false}};
  // The rule wants a zero as the last byte and some text before the first zero. That is why 'a',
  // 0, 'b', 0 passes while 0, 'b', 0 does not: in the second one the text ends before it begins.
  for (const Case &c : cases) EXPECT_EQ(IsValidDmiString(c.value), c.valid) << c.what;
}

class DmiVariablesTest : public SmbiosTest {
 protected:
  EFI_RUNTIME_SERVICES *Rt() { return gRT; }
  // Recording takes two steps. RecordDmiEdit counts the entry in `DmiArray` and fills `r`, then
  // WriteDmiVar writes the value with the help of `r`. When the first step fails, its status is
  // returned and no value is written, so a test can tell from the status which step refused.
  EFI_STATUS Record(DmiArrayEntry e, const Bytes &value) {
    DmiRecording r;
    EFI_STATUS status = RecordDmiEdit(Rt(), e.Type, e.Handle, e.Offset, e.Flags, &r);
    if (EFI_ERROR(status)) return status;
    return WriteDmiVar(Rt(), r, value.data(), value.size());
  }
};

TEST_F(DmiVariablesTest, AnEditIsCountedByItsEntry) {
  const DmiArrayEntry product{1, kSystem, 0x05, 0};
  ASSERT_EQ(Record(product, Str("One")), EFI_SUCCESS);
  EXPECT_EQ(CountedEntries(Rt()).size(), 1u) << "the first edit into an empty array";
  ASSERT_EQ(Record(product, Str("Two")), EFI_SUCCESS);
  EXPECT_EQ(CountedEntries(Rt()).size(), 1u) << "the same field again only replaces its value";
  EXPECT_EQ(EditValue(Rt(), product), Str("Two"));
  // A value variable that exists without being counted (an operating system wrote it, or an
  // entry was dropped) is counted when its field is edited, so the edit is replayed.
  const DmiArrayEntry serial{1, kSystem, 0x07, 0};
  const Bytes stray = Str("stray");
  // The value is written straight to the store under the entry's upper-case name, with `DmiArray`
  // left alone. The following edit therefore finds a value but no entry, and has to add the entry
  // all the same.
  ASSERT_EQ(Rt()->SetVariable(Name(serial, true).c_str(), &kSmbiosVariableGuid, kDmiVariableAttributes, stray.size(), stray.data()), EFI_SUCCESS);
  ASSERT_EQ(Record(serial, Str("Counted")), EFI_SUCCESS);
  ASSERT_EQ(CountedEntries(Rt()).size(), 2u);
  // The vector counts from 0 and `DmiArray` from 1, so index 1 here is the array's second entry,
  // added after the product's.
  EXPECT_TRUE(SameEntry(CountedEntries(Rt())[1], serial));
  // A value that cannot be written takes the new count back.
  {
    // The test for the prefix "DmiVar" matches value variables but not `DmiArray`. The entry is
    // thus counted first, the value write then fails, and the new count has to be undone. The
    // inner scope puts the real SetVariable back before the checks below read the variables.
    FailingWrites fail(Rt(), [](const std::u16string &name, UINTN) { return name.rfind(u"DmiVar", 0) == 0; });
    EXPECT_EQ(Record({1, kSystem, 0x06, 0}, Str("lost")), EFI_DEVICE_ERROR);
  }
  // Two entries are left, product and serial. A third would be an entry without a value.
  EXPECT_EQ(CountedEntries(Rt()).size(), 2u);
  // Counting fails: the value is not written.
  {
    // This time only the write of `DmiArray` is refused. The caller sees EFI_INVALID_PARAMETER
    // from the counting step, not the store's own EFI_DEVICE_ERROR.
    FailingWrites fail(Rt(), [](const std::u16string &name, UINTN) { return name == u"DmiArray"; });
    EXPECT_EQ(Record({1, kSystem, 0x06, 0}, Str("lost")), EFI_INVALID_PARAMETER);
  }
  // Neither of the two failed attempts on offset 0x06 may leave a value variable behind.
  EXPECT_EQ(EditValue(Rt(), {1, kSystem, 0x06, 0}), std::nullopt);
}

TEST_F(DmiVariablesTest, AFullArrayStillTakesEditsOfCountedFields) {
  DmiArray full;
  // Entries are numbered from 1 while the offsets start at 0, so entry 8 holds offset 7. Each
  // entry has its own offset, which makes them distinct fields.
  for (UINTN i = 1; i <= kDmiArrayMaxEntries; ++i) full.SetEntry(i, DmiArrayEntry{11, kOem, UINT8(i - 1), 0});
  full.SetCount(UINT8(kDmiArrayMaxEntries));
  ASSERT_EQ(WriteDmiArray(Rt(), full), EFI_SUCCESS);
  // The product field is not counted yet and would need a new entry, for which there is no room.
  // Offset 7 of the OEM strings is counted already, so the next edit only has to write its value.
  EXPECT_EQ(Record({1, kSystem, 0x05, 0}, Str("x")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Record({11, kOem, 7, 0}, Str("x")), EFI_SUCCESS);
  // A DmiArray of another size is refused by the store; one read back wrong is no array.
  const Bytes odd(1279, 0);
  ASSERT_EQ(Rt()->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, kDmiVariableAttributes, odd.size(), odd.data()), EFI_SUCCESS)
      << "the host's plain variable service has no size rule";
  // A missing array is begun afresh by the first edit, but one of the wrong size is not replaced:
  // the edit is refused instead.
  EXPECT_EQ(Record({1, kSystem, 0x05, 0}, Str("x")), EFI_INVALID_PARAMETER);
}

TEST_F(DmiVariablesTest, DeletesAreRecordedSoThatTheNextStartReplaysThem) {
  const DmiArrayEntry added{9, 0x40, 0x00, kDmiEditAddedFlags};
  const DmiArrayEntry after{1, kSystem, 0x05, 0};
  // The added record comes first in the array and the product edit second, so that undoing the
  // addition has a later entry to move.
  PutEdit(Rt(), added, MakeRecord(9, std::vector<UINT8>(0x0D, 0), {}, 0x40));
  PutEdit(Rt(), after, Str("After"));
  // Deleting an added record undoes the addition: its entry goes, the later ones move down.
  ASSERT_EQ(RecordDmiDelete(Rt(), 9, 0x40), EFI_SUCCESS);
  ASSERT_EQ(CountedEntries(Rt()).size(), 1u);
  // The product edit was entry 2 and is now entry 1. Its value is found by the name made from the
  // entry, not by its position, so moving it needs no change to its variable.
  EXPECT_TRUE(SameEntry(CountedEntries(Rt())[0], after));
  EXPECT_EQ(EditValue(Rt(), added), std::nullopt);
  // Deleting one of the template's adds a counted delete with a 1-byte value.
  ASSERT_EQ(RecordDmiDelete(Rt(), 9, kSlot1), EFI_SUCCESS);
  ASSERT_EQ(CountedEntries(Rt()).size(), 2u);
  const DmiArrayEntry deleted{9, kSlot1, kDmiEditDeletedOffset, kDmiEditDeletedFlags};
  EXPECT_TRUE(SameEntry(CountedEntries(Rt())[1], deleted));
  EXPECT_EQ(EditValue(Rt(), deleted), Bytes{1});
}

TEST(DmiEdits, OemStringsRebuiltWithTheirCount) {
  struct Case {
    const char *what;
    UINT8 count;
    std::vector<std::string> strings;
    std::vector<const char *> given;
    std::vector<std::string> expected;
  };
  // A null in `given` keeps the record's own string, and so does a `given` list that ends early.
  // Strings are found by position, so a gap before a later string must be filled: with Count 3,
  // only "a" present and "c" given as the third, the second becomes a space and "c" keeps its
  // number. The Count byte itself is not changed by the rebuild.
  const Case cases[] = {
      {"the first replaced", 2, {"a", "b"}, {"new"}, {"new", "b"}},
      {"the last replaced", 2, {"a", "b"}, {nullptr, "new"}, {"a", "new"}},
      {"strings past Count go", 1, {"a", "b", "c"}, {nullptr}, {"a"}},
      {"a missing string before a given one is a space", 3, {"a"}, {nullptr, nullptr, "c"}, {"a", " ", "c"}},
      {"what is neither given nor there is left out at the end", 3, {"a"}, {"x"}, {"x"}},
      {"a string given past Count is not taken", 1, {"a"}, {nullptr, "b"}, {"a"}},
  };
  for (const Case &c : cases) {
    Bytes record = MakeRecord(11, {c.count}, c.strings);
    Bytes out(512);
    UINTN size = 0;
    ASSERT_EQ(RebuildOemStrings(record, c.given.data(), c.given.size(), out, &size), EFI_SUCCESS) << c.what;
    // The buffer is larger than the result, so it is cut to the reported size before the
    // comparison. This also checks that size.
    out.resize(size);
    EXPECT_EQ(out, MakeRecord(11, {c.count}, c.expected)) << c.what;
    EXPECT_TRUE(RecordWellFormed(out)) << c.what;
  }
  Bytes record = MakeRecord(11, {1}, {"a"});
  // The buffer is just as large as the record with "a" in it. "longer" needs five bytes more, so
  // the rebuilt record cannot fit.
  Bytes small(record.size());
  UINTN size = 0;
  const char *longer[] = {"longer"};
  EXPECT_EQ(RebuildOemStrings(record, longer, 1, small, &size), EFI_BUFFER_TOO_SMALL);
  // The same arguments with a type 9 record: only type 11 records are rebuilt.
  EXPECT_EQ(RebuildOemStrings(MakeRecord(9, {1}, {"a"}), longer, 1, small, &size), EFI_INVALID_PARAMETER);
}

// ---- ApplyDmiEdits ----------------------------------------------------------------------------

class ApplyTest : public DmiVariablesTest {
 protected:
  void SetUp() override {
    DmiVariablesTest::SetUp();
    ASSERT_EQ(board_.Install(gBS), EFI_SUCCESS);
  }
  // Builds a new table from the template, chooses the board policy and then replays the edits. The
  // policy has to be set before ApplyDmiEdits runs, as a null board makes it pass over types 2 to
  // 4 and 11. Each call ends with the consistency check, so the tests need only look at the fields
  // they edit.
  void Apply(bool boardPolicy = true) {
    MakeBoardStore();
    S().board = boardPolicy ? board_.Protocol() : nullptr;
    ApplyDmiEdits(S(), S().store.capacity, Rt());
    ExpectConsistent();
  }
  host::SmbiosBoardStandIn board_;
};

TEST_F(ApplyTest, FieldEditsOfEveryKind) {
  const UINT8 uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PutEdit(Rt(), {0, kBios, 0x05, 0}, Str("BIOS-9"));
  PutEdit(Rt(), {1, kSystem, 0x05, 0}, Str("Product"));
  PutEdit(Rt(), {1, kSystem, 0x08, 0}, Bytes(uuid, uuid + 16));
  PutEdit(Rt(), {2, kBaseboard, 0x0A, 0}, Str("Baseboard"));
  PutEdit(Rt(), {3, kChassis, 0x05, 0}, Bytes{0x11});
  // Four raw bytes, which must reach the record in the same order, with no byte swap on the way.
  PutEdit(Rt(), {3, kChassis, 0x0D, 0}, Bytes{0xEF, 0xBE, 0xAD, 0xDE});
  PutEdit(Rt(), {3, kChassis, 0x12, 0}, Bytes{4});
  PutEdit(Rt(), {3, kChassis, 0x15, 0}, Str("SKU-2"));
  PutEdit(Rt(), {4, kProcessor, 0x21, 0}, Str("Part-7"));
  // For type 11 the entry's offset is the index of the string counted from 0, not a place in the
  // record. Offset 0 thus edits what StringNumber calls string 1.
  PutEdit(Rt(), {11, kOem, 0, 0}, Str("Oem One"));
  Apply();
  EXPECT_EQ(FieldString(S(), kBios, 0x05), "BIOS-9");
  // The string before the edited one must keep its text although the edit changed the length of
  // the one after it.
  EXPECT_EQ(FieldString(S(), kBios, 0x04), "Qelvarin");
  EXPECT_EQ(FieldString(S(), kSystem, 0x05), "Product");
  EXPECT_EQ(FieldBytes(S(), kSystem, 0x08, 16), Bytes(uuid, uuid + 16));
  EXPECT_EQ(FieldBytes(S(), kSystem, 0x18, 1), Bytes{kSmbiosWakeUpPowerSwitch}) << "the wake-up type is no part of the UUID";
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x0A), "Baseboard");
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x05, 1), Bytes{0x11});
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x0D, 4), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x12, 1), Bytes{4});
  EXPECT_EQ(FieldString(S(), kChassis, 0x15), "SKU-2");
  EXPECT_EQ(FieldString(S(), kProcessor, 0x21), "Part-7");
  EXPECT_EQ(StringNumber(S(), kOem, 1), "Oem One");
  // String 2 has no edit, so the rebuilt record must carry the template's text over.
  EXPECT_EQ(StringNumber(S(), kOem, 2), "Qelvarin firmware");
}

TEST_F(ApplyTest, WhatIsLeftOut) {
  struct Case {
    const char *what;
    DmiArrayEntry entry;
    Bytes value;
    UINT8 offset;  // the field that must keep the template's value
  };
  Bytes longest(1023, 'L');
  longest.back() = 0;
  Bytes tooLong(1024, 'L');
  tooLong.back() = 0;
  const Case cases[] = {
      {"a UUID of 15 bytes", {1, kSystem, 0x08, 0}, Bytes(15, 7), 0x08},
      {"a string of 1024 bytes", {1, kSystem, 0x04, 0}, tooLong, 0x04},
      {"an empty string", {1, kSystem, 0x04, 0}, Bytes{0}, 0x04},
      {"a tab", {1, kSystem, 0x04, 0}, Str("a\tb"), 0x04},
      {"a byte field of two bytes", {3, kChassis, 0x05, 0}, Bytes{1, 2}, 0x05},
      {"a field no edit names", {1, kSystem, 0x18, 0}, Bytes{1}, 0x18},
      {"flags no edit has", {1, kSystem, 0x04, 0x08}, Str("x"), 0x04},
  };
  // Each case runs twice, first to read the field without the board policy and then with the
  // case's entry as the only one counted. Stopping the core and setting the image again lets Apply
  // build the table anew, so that nothing from an earlier pass stays in it.
  for (const Case &c : cases) {
    SmbiosCoreStop(S());
    S().image = image_;
    Apply(false);
    // The byte and the text are both kept, because an edited string can keep its number while its
    // text changes. For a field that holds no string the text means nothing by itself, but it
    // still has to come out the same.
    const Bytes before = FieldBytes(S(), c.entry.Handle, c.offset, 1);
    const std::string beforeText = FieldString(S(), c.entry.Handle, c.offset);
    SmbiosCoreStop(S());
    S().image = image_;
    // A write of size 0 deletes the variable, so PutEdit begins a new array with one entry. Value
    // variables of earlier cases may stay in the store, but without a counted entry they are not
    // replayed.
    Rt()->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, 0, 0, nullptr);
    PutEdit(Rt(), c.entry, c.value);
    Apply();
    EXPECT_EQ(FieldBytes(S(), c.entry.Handle, c.offset, 1), before) << c.what;
    EXPECT_EQ(FieldString(S(), c.entry.Handle, c.offset), beforeText) << c.what;
  }
  // The longest string there is is taken.
  SmbiosCoreStop(S());
  S().image = image_;
  Rt()->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, 0, 0, nullptr);
  PutEdit(Rt(), {1, kSystem, 0x04, 0}, longest);
  Apply();
  EXPECT_EQ(FieldString(S(), kSystem, 0x04), std::string(1022, 'L'));
}

TEST_F(ApplyTest, EntriesWithoutValuesHandlesTakenAndTheLowerCaseRetry) {
  PutEdit(Rt(), {1, kSystem, 0x04, 0}, Str("First"));
  // This entry has no value to apply. It is skipped and the replay goes on, as the entries after
  // it show.
  PutEntryOnly(Rt(), {1, kSystem, 0x05, 0});
  PutEdit(Rt(), {1, kSystem, 0x06, 0}, Str("Third"), true);
  // Two baseboard handles: only the first one named counts.
  PutEdit(Rt(), {2, kBaseboard, 0x05, 0}, Str("Board"));
  PutEdit(Rt(), {2, 0x77, 0x06, 0}, Str("Other"));
  PutEdit(Rt(), {2, kBaseboard, 0x06, 0}, Str("Second edit"));
  Apply();
  EXPECT_EQ(FieldString(S(), kSystem, 0x04), "First");
  EXPECT_EQ(FieldString(S(), kSystem, 0x05), host::kBoardSystemProduct);
  EXPECT_EQ(FieldString(S(), kSystem, 0x06), "Third");
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x05), "Board");
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x06), "Second edit");
}

TEST_F(ApplyTest, TheBoardPolicyDecidesTypes2To4And11) {
  PutEdit(Rt(), {2, kBaseboard, 0x05, 0}, Str("Board"));
  PutEdit(Rt(), {3, kChassis, 0x05, 0}, Bytes{0x11});
  PutEdit(Rt(), {4, kProcessor, 0x20, 0}, Str("Serial"));
  PutEdit(Rt(), {11, kOem, 1, 0}, Str("Oem"));
  PutEdit(Rt(), {1, kSystem, 0x05, 0}, Str("Product"));
  // Without a board the edits of types 2, 3, 4 and 11 leave the template's values in place. The
  // type 1 edit comes last in the array and is still applied, so a skipped entry does not end the
  // replay.
  Apply(false);
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x05), "HX1100-MB");
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x05, 1), Bytes{0x17});
  EXPECT_EQ(FieldString(S(), kProcessor, 0x20), "Unknown");
  EXPECT_EQ(StringNumber(S(), kOem, 2), "Qelvarin firmware");
  EXPECT_EQ(FieldString(S(), kSystem, 0x05), "Product");
}

TEST_F(ApplyTest, ProcessorEditsReachRecordsAddedLater) {
  // The edit names kProcessor, but it is matched by type for records added afterwards, whatever
  // handle they get.
  PutEdit(Rt(), {4, kProcessor, 0x22, 0}, Str("Part-X"));
  Apply();
  Bytes later = host::SmbiosRecord(SMBIOS_TYPE_PROCESSOR_INFORMATION, 0x30, 0).String(0x04, "P1").String(0x22, "old").Build();
  UINT16 assigned = 0;
  // The handle 0xFFFE asks for a free one to be assigned. The record must therefore be looked up
  // by `assigned` and not by the 0x30 it was built with.
  ASSERT_EQ(AddRecordWithHandle(S(), 0xFFFE, later.data(), UINT16(later.size()), &assigned), EFI_SUCCESS);
  EXPECT_EQ(FieldString(S(), assigned, 0x22), "Part-X");
  EXPECT_EQ(FieldString(S(), kProcessor, 0x22), "Part-X");
}

TEST_F(ApplyTest, AddedAndDeletedRecords) {
  const Bytes added = MakeRecord(9, std::vector<UINT8>(0x0D, 0), {"New slot"}, 0x60);
  Bytes malformed = added;
  // A record ends with two zero bytes, one for its last string and one for the set of strings.
  // Dropping the final byte leaves the set without its end.
  malformed.pop_back();
  PutEdit(Rt(), {9, 0x60, 0x00, kDmiEditAddedFlags}, [&] {
    Bytes r = added;
    // Byte 4 is the first one after the four-byte header and holds the number of the slot's name.
    // Setting it to 1 makes it name "New slot", which the check by FieldString depends on.
    r[4] = 1;
    return r;
  }());
  PutEdit(Rt(), {9, 0x70, 0x00, kDmiEditAddedFlags}, malformed);
  PutEdit(Rt(), {10, 0x72, 0x00, kDmiEditAddedFlags}, added);  // the value's type is not the entry's
  PutEdit(Rt(), {9, kSlot1, kDmiEditDeletedOffset, kDmiEditDeletedFlags}, Bytes{1});
  PutEdit(Rt(), {7, kSlot1 + 1, kDmiEditDeletedOffset, kDmiEditDeletedFlags}, Bytes{1});  // names another type
  Apply();
  EXPECT_TRUE(HasRecord(S(), 0x60));
  EXPECT_EQ(FieldString(S(), 0x60, 0x04), "New slot");
  EXPECT_FALSE(HasRecord(S(), 0x70));
  EXPECT_FALSE(HasRecord(S(), 0x72));
  EXPECT_FALSE(HasRecord(S(), kSlot1));
  // The delete names type 7 for a handle that belongs to a record of another type. Handle and type
  // must both match, so the record stays.
  EXPECT_TRUE(HasRecord(S(), kSlot1 + 1));
}

TEST_F(ApplyTest, EditsThatNoLongerFitLeaveTheTableOrGrowIt) {
  // Every string field the edits name, 1022 characters each: three times the board's 8 KB table.
  Bytes big(1023, 'O');
  big.back() = 0;
  const std::pair<UINT8, UINT16> records[] = {{0, kBios}, {1, kSystem}, {2, kBaseboard}, {3, kChassis}, {4, kProcessor}};
  for (const auto &[type, handle] : records) {
    const StringField *list = StringFieldList(type);
    // The list ends at kStringFieldListEnd. Of the processor's string fields only those from
    // offset 0x20 on are given an edit.
    for (UINTN i = 0; list[i].FieldOffset != kStringFieldListEnd; ++i)
      if (type != 4 || list[i].FieldOffset >= 0x20) PutEdit(Rt(), {type, handle, list[i].FieldOffset, 0}, big);
  }
  for (UINT8 i = 0; i < 2; ++i) PutEdit(Rt(), {11, kOem, i, 0}, big);
  // The table may still grow: it does, by what the edits add, keeping the room it had.
  MakeBoardStore();
  // The room left behind the table has to be measured between building it and replaying the edits,
  // which is why this test does not go through Apply.
  const UINTN spare = S().store.capacity - TableBytes(S()).size();
  S().board = board_.Protocol();
  ApplyDmiEdits(S(), S().store.capacity, Rt());
  ExpectConsistent();
  EXPECT_EQ(FieldString(S(), kSystem, 0x04), std::string(1022, 'O'));
  EXPECT_EQ(StringNumber(S(), kOem, 2), std::string(1022, 'O'));
  // Three times 0x2000 is 24576 bytes, so the store must have grown well past the size it started
  // with.
  EXPECT_GT(S().store.capacity, 3u * 0x2000u);
  EXPECT_EQ(S().store.capacity - TableBytes(S()).size(), spare);
  // It may not: the table stays as it was, whole.
  SmbiosCoreStop(S());
  S().image = image_;
  MakeBoardStore();
  const Bytes before = TableBytes(S());
  // Growth is turned off after the table was built, so that only the replay runs into the limit.
  S().store.growth = false;
  S().board = board_.Protocol();
  ApplyDmiEdits(S(), S().store.capacity, Rt());
  ExpectConsistent();
  // The whole table is compared byte for byte, so a replay that applied some of the edits before
  // it ran out of room would fail here.
  EXPECT_EQ(TableBytes(S()), before);
}

TEST_F(ApplyTest, AHostileArrayIsReadWithinItsBounds) {
  // Count 255 of entries that name nothing, values of every wrong size.
  DmiArray array;
  // The casts keep the low bits: entry 100 gets offset 300 - 256 = 44 and handle 700. The flags
  // run through 0, 2, 4 and 6, so field edits are mixed with other kinds.
  for (UINTN i = 1; i <= kDmiArrayMaxEntries; ++i) array.SetEntry(i, DmiArrayEntry{UINT8(i), UINT16(i * 7), UINT8(i * 3), UINT8(i & 6)});
  array.SetCount(UINT8(kDmiArrayMaxEntries));
  ASSERT_EQ(WriteDmiArray(Rt(), array), EFI_SUCCESS);
  // Every third entry gets a value, 85 of them, with sizes from 1 to 253 bytes. The other entries
  // stay without one, so both paths are taken many times in one replay.
  for (UINTN i = 1; i <= kDmiArrayMaxEntries; i += 3) {
    CHAR16 name[kDmiVarNameLength + 1];
    DmiVarName(array.Entry(i), true, name);
    const Bytes junk(i, UINT8(i));
    Rt()->SetVariable(name, &kSmbiosVariableGuid, kDmiVariableAttributes, junk.size(), junk.data());
  }
  Apply();
  EXPECT_EQ(FieldString(S(), kSystem, 0x05), host::kBoardSystemProduct);
}

}  // namespace
}  // namespace smbios::testing
