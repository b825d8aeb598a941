// The store: the template taken in, handles given and kept, growth while it lasts, deletion,
// replacement and string updates, the producer table, copies, and the records refused.
#include <cstring>

#include "host/smbios/smbios_template.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/tests/smbios_fixture.h"

namespace smbios::testing {
namespace {

// Bytes 2 and 3 hold the handle, low byte first. The insertion calls write the handle they settle
// on into the caller's buffer, so this also tells a test which one a record was given.
UINT16 HandleOf(const std::vector<UINT8> &record) { return UINT16(record[2] | record[3] << 8); }

// A type-9 record with a designation of `nameLength` characters.
std::vector<UINT8> Slot(UINTN nameLength, UINT16 handle = 0) {
  // The size is 0x11 formatted bytes, the characters, the string's NUL and the NUL that closes the
  // set: Slot(4) has 17 + 4 + 2 = 23 bytes. Tests that need an exact size subtract 0x11 + 2 = 0x13
  // first.
  auto r = MakeRecord(9, std::vector<UINT8>(0x11 - 4, 0), {std::string(nameLength, 'S')}, handle);
  r[0x04] = 1;
  return r;
}

// Works on a store filled from the board's template, with the protocols in place. The helpers read
// the live store on each call, so a value saved before an insertion or removal describes the old
// table, which is what the before and after comparisons rely on.
class StoreTest : public SmbiosTest {
 protected:
  void SetUp() override {
    SmbiosTest::SetUp();
    MakeBoardStore();
    InitProtocols(S());
  }
  EFI_SMBIOS_PROTOCOL *Smbios() { return &S().smbiosProtocol; }
  UINTN Length() { return TableBytes(S()).size(); }
  // A record larger than this makes the store grow, or is refused once growth is over.
  UINTN Free() { return S().store.capacity - Length(); }
  // The table and what describes it, to show a refused call changed nothing.
  std::vector<UINT8> Snapshot() {
    std::vector<UINT8> bytes = TableBytes(S());
    // The 3.0 entry point carries the table's address and length, so a move to other pages shows
    // up as well as a changed byte.
    const auto *ep = reinterpret_cast<const UINT8 *>(S().entryPoint3);
    bytes.insert(bytes.end(), ep, ep + sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT));
    bytes.push_back(UINT8(S().store.capacity));
    bytes.push_back(UINT8(S().store.capacity >> 8));
    return bytes;
  }
  // Walks the table afresh and keeps the result in records_, so the returned reference stays valid
  // until the next call of End().
  const RecordInfo &End() {
    records_ = Records(S());
    return records_.back();
  }
  std::vector<RecordInfo> records_;
};

TEST_F(SmbiosTest, TemplateHandlesAreRenumberedInTableOrder) {
  // Handles out of order and one used twice: 0x50, 0x10, 0x10 and 0x99 must come out as 0, 1, 2
  // and 3, so the template's own values play no part.
  std::vector<UINT8> table;
  for (const auto &r : {MakeRecord(0, std::vector<UINT8>(0x14, 0), {}, 0x50), MakeRecord(2, std::vector<UINT8>(0x0B, 0), {}, 0x10),
                        MakeRecord(2, std::vector<UINT8>(0x0B, 0), {}, 0x10), MakeRecord(127, {}, {}, 0x99)})
    table.insert(table.end(), r.begin(), r.end());
  AddTemplateVolume(host::SmbiosTemplateSection(table, 0x400));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  std::vector<UINT16> handles;
  for (const RecordInfo &r : Records(S())) handles.push_back(r.handle);
  EXPECT_EQ(handles, (std::vector<UINT16>{0, 1, 2, 3}));
  EXPECT_EQ(S().store.nextHandle, 3);
  EXPECT_EQ(S().store.capacity, 0x400) << "the capacity is the template's table bytes, the sub-type GUID not counted";
  for (UINT16 h = 0; h < 3; ++h) EXPECT_EQ(RecordProducer(S(), h), image_) << h;
  EXPECT_EQ(FirstFreeHandle(S()), 4) << "n records and the end record at n: n + 1";
  ExpectConsistent();
}

// A broken template does not stop the driver: each case expects a successful start with a table
// that holds just the end record.
TEST_F(SmbiosTest, ATemplateThatIsNoTableCountsAsNone) {
  const std::vector<UINT8> good = host::BoardSmbiosTable();
  struct Case {
    const char *name;
    std::vector<UINT8> section;
  };
  std::vector<UINT8> lengthBelow4 = good;
  lengthBelow4[1] = 3;
  std::vector<UINT8> badField = good;
  badField[0x04] = 9;  // the BIOS vendor names string 9 of 3
  // The end record takes 6 bytes, a 4-byte header and two NULs. Cutting 6 bytes off the good table
  // therefore removes that record and leaves the others whole.
  const Case cases[] = {
      {"no end record inside the section", host::SmbiosTemplateSection(std::span(good).first(good.size() - 6), 0)},
      {"a Length below 4", host::SmbiosTemplateSection(lengthBelow4, 0x1000)},
      {"a string set running off the end", host::SmbiosTemplateSection(std::span(good).first(40), 0)},
      {"a string field naming no string", host::SmbiosTemplateSection(badField, 0x1000)},
      {"shorter than the sub-type GUID", std::vector<UINT8>(10, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AddTemplateVolume(c.section);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    // Type 127, Length 4, handle 0, and the two NULs of a record without strings.
    EXPECT_EQ(TableBytes(S()), (std::vector<UINT8>{127, 4, 0, 0, 0, 0}));
    EXPECT_EQ(S().store.capacity, kBareTableCapacity);
    EXPECT_EQ(S().entryPoint2->NumberOfSmbiosStructures, 1);
    EXPECT_EQ(S().entryPoint2->MaxStructureSize, 0) << "the end record is not counted";
    ExpectConsistent();
    SmbiosCoreStop(S());
  }
}

TEST_F(StoreTest, AnAutomaticHandleLandsBeforeTheEndRecordWhichRisesByOne) {
  // Read before the insertion because the new record receives this very handle: with the end
  // record at n, the new one becomes n and the end record n + 1.
  const UINT16 end = End().handle;
  std::vector<UINT8> record = Slot(5);
  // The reserved value 0xFFFE asks Add to choose a handle, which it writes back here.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_HANDLE producer = &handle;
  ASSERT_EQ(Smbios()->Add(Smbios(), producer, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())), EFI_SUCCESS);
  EXPECT_EQ(handle, end);
  const auto records = Records(S());
  EXPECT_EQ(records[records.size() - 2].handle, end);
  EXPECT_EQ(records.back().handle, end + 1);
  EXPECT_EQ(RecordProducer(S(), handle), producer);
  ExpectConsistent();
}

TEST_F(StoreTest, AGivenHandleIsKeptOrRefusedWhenTaken) {
  // Make room for a low handle: the BIOS record (handle 0) goes.
  ASSERT_EQ(RemoveRecord(S(), 0), EFI_SUCCESS);
  const std::vector<UINT8> before = Snapshot();
  std::vector<UINT8> taken = Slot(3);
  EXPECT_EQ(AddRecordWithHandle(S(), 5, taken.data(), UINT16(taken.size())), EFI_ALREADY_STARTED);
  EXPECT_EQ(Snapshot(), before);
  const UINT16 end = End().handle;
  std::vector<UINT8> low = Slot(3);
  ASSERT_EQ(AddRecordWithHandle(S(), 0, low.data(), UINT16(low.size())), EFI_SUCCESS);
  const auto records = Records(S());
  EXPECT_EQ(records.front().handle, 0) << "before the first record with a higher handle";
  EXPECT_EQ(records.front().type, 9);
  EXPECT_EQ(records.back().handle, end + 1) << "the end record still rises by one";
  EXPECT_EQ(HandleOf(low), 0) << "the caller's record carries the handle";
  ExpectConsistent();
}

TEST_F(StoreTest, HandlesNeverReachTheReservedValues) {
  std::vector<UINT8> record = Slot(3);
  // Handle 0xFFFC pushes the end record to 0xFFFC + 1 = 0xFFFD, the highest handle a record may
  // have.
  ASSERT_EQ(AddRecordWithHandle(S(), 0xFFFC, record.data(), UINT16(record.size())), EFI_SUCCESS);
  EXPECT_EQ(End().handle, 0xFFFD);
  const std::vector<UINT8> before = Snapshot();
  // 0xFFFE and 0xFFFF are out of range for a record, while 0xFFFD is in range but held by the end
  // record, hence its different status.
  for (UINT16 given : {UINT16(0xFFFE), UINT16(0xFFFF), UINT16(0xFFFD)}) {
    record = Slot(3);
    EXPECT_EQ(AddRecordWithHandle(S(), given, record.data(), UINT16(record.size())), given == 0xFFFD ? EFI_ALREADY_STARTED : EFI_OUT_OF_RESOURCES) << given;
  }
  EXPECT_EQ(Snapshot(), before);
  // Every insertion raises the end record: not even a free low handle goes in any more.
  ASSERT_EQ(RemoveRecord(S(), 3), EFI_SUCCESS);
  record = Slot(3);
  EXPECT_EQ(AddRecordWithHandle(S(), 3, record.data(), UINT16(record.size())), EFI_OUT_OF_RESOURCES)
      << "the end record would need 0xFFFE";
  ExpectConsistent();
}

TEST_F(StoreTest, GrowthByOneByteBeforeAndAfterTheEndOfDxe) {
  const UINTN free = Free();
  const UINT16 capacity = S().store.capacity;
  // One byte more than fits: the formatted part and the two NULs come off the wanted size to give
  // the length of the string.
  std::vector<UINT8> big = Slot(free + 1 - 0x11 - 2);
  ASSERT_EQ(big.size(), free + 1);
  const UINT8 *oldTable = S().store.table;
  ASSERT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, big.data(), UINT16(big.size())), EFI_SUCCESS);
  // With 100 bytes free the record has 101, and the capacity grows by 101 rather than by the one
  // byte missing, so 100 bytes are free again afterwards.
  EXPECT_EQ(S().store.capacity, capacity + big.size()) << "the capacity grows by exactly the record's size";
  EXPECT_NE(S().store.table, oldTable) << "into new pages";
  ExpectConsistent();

  PublishSmbiosTable(S());  // the end of DXE
  big = Slot(Free() + 1 - 0x11 - 2);
  const std::vector<UINT8> before = Snapshot();
  EXPECT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, big.data(), UINT16(big.size())), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), before);
  // What fits still goes in.
  std::vector<UINT8> small = Slot(1);
  EXPECT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, small.data(), UINT16(small.size())), EFI_SUCCESS);
  ExpectConsistent();
}

TEST_F(StoreTest, TheCapacityStaysSixteenBit) {
  // Growth adds the record's size to the capacity, which must stay at most 0xFFFF.
  const UINTN most = 0xFFFF - S().store.capacity;
  // Were the capacity 0x1000, `most` would be 0xEFFF. This record of 0xF000 bytes would then bring
  // the sum to 0x10000, one past what 16 bits hold.
  std::vector<UINT8> r = Slot(most + 1 - 0x13);
  const std::vector<UINT8> before = Snapshot();
  EXPECT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, r.data(), UINT16(r.size())), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), before);
  r = Slot(most - 0x13);
  EXPECT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, r.data(), UINT16(r.size())), EFI_SUCCESS);
  EXPECT_EQ(S().store.capacity, 0xFFFF);
  ExpectConsistent();
}

TEST_F(StoreTest, ADeleteFillsTheFreedBytes) {
  const auto records = Records(S());
  const RecordInfo last = records[records.size() - 2];
  const UINTN length = Length();
  ASSERT_EQ(RemoveRecord(S(), last.handle), EFI_SUCCESS);
  EXPECT_EQ(Length(), length - last.size);
  // The end record moves down by last.size, so the bytes from the new length to the old one, its
  // former place included, are outside the table and read 0xFF.
  for (UINTN i = length - last.size; i < length; ++i) EXPECT_EQ(S().store.table[i], 0xFF) << i;
  // The core reports an absent handle as EFI_NOT_FOUND; the protocol's Remove below answers the
  // same case with EFI_INVALID_PARAMETER.
  EXPECT_EQ(RemoveRecord(S(), last.handle), EFI_NOT_FOUND);
  EXPECT_EQ(RemoveRecord(S(), End().handle), EFI_ACCESS_DENIED) << "the end record stays";
  EXPECT_EQ(Smbios()->Remove(Smbios(), last.handle), EFI_INVALID_PARAMETER);
  ExpectConsistent();
}

TEST_F(StoreTest, GetNextWalksTheRecordsAndNeverReturnsTheEndRecord) {
  // 0xFFFE starts a walk at the first record. GetNext stores the handle it found here and
  // continues from it on the next call, so the loop must not change the variable.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  EFI_HANDLE producer = nullptr;
  UINTN seen = 0;
  while (Smbios()->GetNext(Smbios(), &handle, nullptr, &record, &producer) == EFI_SUCCESS) {
    EXPECT_EQ(ReadUnaligned16(reinterpret_cast<const UINT8 *>(record) + 2), handle);
    EXPECT_EQ(producer, image_);
    ++seen;
  }
  EXPECT_EQ(seen, Records(S()).size() - 1);
  EXPECT_EQ(handle, SMBIOS_HANDLE_PI_RESERVED) << "the walk's end leaves 0xFFFE";

  EFI_SMBIOS_TYPE type = 7;
  std::vector<UINT16> caches;
  // With a type given, GetNext passes over the other records; the board's cache records have the
  // handles 5, 6 and 7.
  for (handle = SMBIOS_HANDLE_PI_RESERVED; Smbios()->GetNext(Smbios(), &handle, &type, &record, nullptr) == EFI_SUCCESS;) caches.push_back(handle);
  EXPECT_EQ(caches, (std::vector<UINT16>{5, 6, 7}));
  type = 127;
  handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Smbios()->GetNext(Smbios(), &handle, &type, &record, nullptr), EFI_NOT_FOUND);
  // A walk cannot go on from the end record or from a handle the table lacks. Both calls also set
  // the handle back to 0xFFFE, ready for a new walk.
  for (EFI_SMBIOS_HANDLE given : {End().handle, UINT16(0x1234)}) {
    handle = given;
    EXPECT_EQ(Smbios()->GetNext(Smbios(), &handle, nullptr, &record, nullptr), EFI_NOT_FOUND) << given;
    EXPECT_EQ(handle, SMBIOS_HANDLE_PI_RESERVED);
  }
}

TEST_F(StoreTest, The513thProducerIsNotRecorded) {
  // The template's records hold an entry each; the rest fill the table.
  const UINTN templateRecords = host::BoardSmbiosRecords().size();
  // The contents are never read; the addresses serve as distinct producers. The loop uses at most
  // 513 of them, which leaves marks[599] free for the last step.
  int marks[600];
  std::vector<UINT16> handles;
  // With 15 template records, 512 - 15 = 497 additions fill the table and the loop makes 498:
  // index 496 is the last with an entry, index 497 has none.
  for (int i = 0; handles.size() < kProducerTableSize - templateRecords + 1; ++i) {
    std::vector<UINT8> r = Slot(1);
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    // Add succeeds for the last record too: a full producer table costs the record its producer,
    // not its place in the store.
    ASSERT_EQ(Smbios()->Add(Smbios(), &marks[i], &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(r.data())), EFI_SUCCESS);
    handles.push_back(handle);
  }
  EXPECT_EQ(RecordProducer(S(), handles[kProducerTableSize - templateRecords - 1]), &marks[kProducerTableSize - templateRecords - 1]);
  EXPECT_EQ(RecordProducer(S(), handles.back()), nullptr) << "all 512 entries are used";
  // A removal frees the last entry; the entries behind the removed one move down.
  ASSERT_EQ(Smbios()->Remove(Smbios(), handles[0]), EFI_SUCCESS);
  // Moving the later entries down puts the gap at the end, where the record that found no room
  // before can now be entered.
  EXPECT_EQ(S().producers[kProducerTableSize - 1].Handle, kFreeProducerEntry);
  EXPECT_EQ(RecordProducer(S(), handles[1]), &marks[1]);
  SetRecordProducer(S(), handles.back(), &marks[599]);
  EXPECT_EQ(RecordProducer(S(), handles.back()), &marks[599]);
}

TEST_F(StoreTest, AProcessorRecordOfTheShortFormLosesItsSixZeroBytes) {
  // Length 0x2A, then the six bytes of the 3.0 fields zeroed, then the strings.
  std::vector<UINT8> record(0x30, 0);
  record[0] = 4;
  record[1] = 0x2A;
  record[0x04] = 1;
  for (char c : std::string("CPU0")) record.push_back(UINT8(c));
  // The first NUL ends the string and the second closes the set. The buffer has 0x30 + 4 + 2 = 54
  // bytes, of which 48 are stored.
  record.insert(record.end(), {0, 0});
  ASSERT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, record.data(), UINT16(record.size())), EFI_SUCCESS);
  const auto records = Records(S());
  const RecordInfo stored = records[records.size() - 2];
  EXPECT_EQ(stored.size, record.size() - 6);
  // The strings now start directly at Length. Had the six zeros stayed, a walk would take the
  // first two for an empty string set and look for the next record in the middle of this one.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(S().store.table + stored.offset + 0x2A)), "CPU0");
  ExpectConsistent();
}

TEST_F(StoreTest, FirstFreeHandleFindsTheLowestGap) {
  // The board's handles run from 0 to the end record without a gap, so the lowest free one lies
  // just above it.
  EXPECT_EQ(FirstFreeHandle(S()), End().handle + 1);
  ASSERT_EQ(RemoveRecord(S(), 3), EFI_SUCCESS);
  EXPECT_EQ(S().qelSmbios.FirstFreeHandle(), 3);
}

TEST_F(StoreTest, CopiesAreTheCallersToFree) {
  void *copy = nullptr;
  UINT16 size = 0;
  // Instances count from 1: of the cache records 5, 6 and 7, the second has handle 6. That is also
  // its position in the table, so Records()[6] gives its size.
  ASSERT_EQ(S().qelSmbios.CopyRecordByType(7, 2, &copy, &size), EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(copy)[2], 6) << "the second cache record";
  EXPECT_EQ(size, Records(S())[6].size);
  gBS->FreePool(copy);
  ASSERT_EQ(S().qelSmbios.CopyRecordByHandle(1, &copy, &size), EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(copy)[0], 1);
  gBS->FreePool(copy);
  // The cases are instance 4 of three, instance 0 and an unknown handle. The unary plus turns each
  // lambda into a function pointer so that the list has one element type. That rules out captures,
  // hence State() in place of S().
  for (auto call : {+[](void **b, UINT16 *s) { return State().qelSmbios.CopyRecordByType(7, 4, b, s); },
                    +[](void **b, UINT16 *s) { return State().qelSmbios.CopyRecordByType(7, 0, b, s); },
                    +[](void **b, UINT16 *s) { return State().qelSmbios.CopyRecordByHandle(0x999, b, s); }}) {
    // Neither null nor zero, so the checks below can see that a failed call clears both outputs.
    copy = &size;
    size = 7;
    EXPECT_EQ(call(&copy, &size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(size, 0);
  }
  Platform().Memory().InjectAllocationFailure(0);
  EXPECT_EQ(S().qelSmbios.CopyRecordByHandle(1, &copy, &size), EFI_OUT_OF_RESOURCES);
}

TEST_F(StoreTest, InsertRecordAtPlacesByPosition) {
  struct Case {
    UINT16 index;
    UINTN expectedPosition;
  };
  // Index 0 puts the record first and index 3 fourth. Index 100 lies beyond the table and means
  // the place just before the end record, which depends on the record count, so that case's
  // expectedPosition is not used.
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{100, 0}}) {
    std::vector<UINT8> r = Slot(2);
    UINT16 given = 0;
    // The automatic handles rise while the positions do not, so the table is no longer sorted by
    // handle. CheckStore accepts that: it wants handles unique and below the end record's.
    ASSERT_EQ(InsertRecordAt(S(), kAutomaticHandle, r.data(), UINT16(r.size()), c.index, &given), EFI_SUCCESS);
    const auto records = Records(S());
    const UINTN expected = c.index == 100 ? records.size() - 2 : c.expectedPosition;
    EXPECT_EQ(records[expected].handle, given) << c.index;
  }
  ExpectConsistent();
}

TEST_F(StoreTest, ReplacementKeepsPlaceAndHandleAndGrowsOnlyWhileItMay) {
  // A record whose own header names another handle is stored under the one replaced.
  std::vector<UINT8> slot = Slot(30, 0x4444);
  const UINTN position = 8;
  // Position and handle coincide in the board's table, so Records() can be indexed with 8
  // throughout this test.
  ASSERT_EQ(Records(S())[position].handle, 8);
  ASSERT_EQ(ReplaceRecord(S(), 8, slot.data(), UINT16(slot.size())), EFI_SUCCESS);
  EXPECT_EQ(Records(S())[position].handle, 8);
  EXPECT_EQ(Records(S())[position].size, slot.size());
  ExpectConsistent();

  // Larger than all the free space: it grows before the end of DXE.
  std::vector<UINT8> big = Slot(Free() + 100);
  // The old record gives back 17 + 30 + 2 = 49 bytes and the new one takes Free() + 119, so 70
  // bytes are missing and have to come from growth.
  ASSERT_EQ(ReplaceRecord(S(), 8, big.data(), UINT16(big.size())), EFI_SUCCESS);
  ExpectConsistent();

  PublishSmbiosTable(S());
  // One byte more than the free space and the old record's bytes together, so reusing the old
  // place is not enough.
  big = Slot(Free() + Records(S())[position].size + 1 - 0x11 - 2);
  std::vector<UINT8> before = Snapshot();
  EXPECT_EQ(ReplaceRecord(S(), 8, big.data(), UINT16(big.size())), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), before) << "the old record stays";

  // A string update that cannot fit either: the BIOS vendor's 8 characters become more than the
  // free space.
  const std::string longText(Free() + 9, 'x');
  // Free() + 9 characters in place of 8 need Free() + 1 further bytes, one more than there are.
  UINTN number = 1;
  EFI_SMBIOS_HANDLE handle = 0;
  EXPECT_EQ(Smbios()->UpdateString(Smbios(), &handle, &number, const_cast<CHAR8 *>(longText.c_str())), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), before);

  // Absent: an addition under that handle.
  ASSERT_EQ(RemoveRecord(S(), 9), EFI_SUCCESS);
  std::vector<UINT8> again = Slot(4);
  ASSERT_EQ(ReplaceRecord(S(), 9, again.data(), UINT16(again.size())), EFI_SUCCESS);
  RecordInfo found;
  EXPECT_EQ(FindRecordByHandle(S().store.Area(), 9, &found), EFI_SUCCESS);
  EXPECT_EQ(ReplaceRecord(S(), End().handle, again.data(), UINT16(again.size())), EFI_ACCESS_DENIED);
  ExpectConsistent();
}

TEST_F(StoreTest, UpdateStringStatuses) {
  struct Case {
    const char *name;
    EFI_SMBIOS_HANDLE handle;
    UINTN number;
    EFI_STATUS status;
  };
  // A missing record gives EFI_INVALID_PARAMETER, while a missing string in a record that exists
  // gives EFI_NOT_FOUND.
  const Case cases[] = {
      {"string 0", 1, 0, EFI_NOT_FOUND},
      {"a handle not in the table", 0x3333, 1, EFI_INVALID_PARAMETER},
      {"a string beyond the set", 1, 7, EFI_NOT_FOUND},
      {"a record without strings", 14, 1, EFI_NOT_FOUND},
      {"the product name", 1, 2, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EFI_SMBIOS_HANDLE handle = c.handle;
    UINTN number = c.number;
    char text[] = "HX-1100 Rev 2";
    EXPECT_EQ(Smbios()->UpdateString(Smbios(), &handle, &number, text), c.status) << c.name;
  }
  void *copy = nullptr;
  UINT16 size = 0;
  ASSERT_EQ(CopyRecordByHandle(S(), 1, &copy, &size), EFI_SUCCESS);
  UINTN offset = 0, length = 0;
  // Strings count from 1. The length leaves out the NUL, so it can be compared with the text as it
  // is.
  ASSERT_EQ(GoToString({static_cast<UINT8 *>(copy), size}, 2, &offset, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(copy) + offset, length), "HX-1100 Rev 2");
  gBS->FreePool(copy);
  ExpectConsistent();
}

TEST_F(StoreTest, RecordsThatBreakTheTableAreRefusedAndLeaveItAlone) {
  struct Case {
    const char *name;
    std::vector<UINT8> record;
    UINT16 size;  // 0: the record's own
    EFI_STATUS status;
  };
  // This record has 0x11 + 4 + 2 = 23 bytes and is accepted as it stands, so a case that alters
  // one byte or the size is refused for that change.
  const std::vector<UINT8> good = Slot(4);
  auto with = [&](UINTN at, UINT8 value) {
    std::vector<UINT8> r = good;
    r[at] = value;
    return r;
  };
  std::vector<UINT8> junk = good;
  // Three bytes behind a complete string set: the record measures 23 bytes, but the size passed is
  // 26.
  junk.insert(junk.end(), {0x41, 0, 0});
  // Of the sizes given by hand, 22 cuts off the NUL that closes the set, and 0x10 = 16 is below
  // 0x11 + 2 = 19, the least a record of this Length can take.
  const Case cases[] = {
      {"a Length below 4", with(1, 3), 0, EFI_PROTOCOL_ERROR},
      {"a size beyond the measured one", junk, 0, EFI_PROTOCOL_ERROR},
      {"a size short of the string set", good, UINT16(good.size() - 1), EFI_PROTOCOL_ERROR},
      {"a size short of Length + 2", good, 0x10, EFI_PROTOCOL_ERROR},
      {"an end record", with(0, 127), 0, EFI_PROTOCOL_ERROR},
      {"a string field naming string 2 of 1", with(4, 2), 0, EFI_PROTOCOL_ERROR},
      {"a buffer too short to hold a handle", std::vector<UINT8>{9, 4, 0}, 3, EFI_PROTOCOL_ERROR},
      {"a handle already taken", good, 0, EFI_ALREADY_STARTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UINT8> record = c.record;
    record.resize(record.size() + 4, 0xCC);  // what lies behind the caller's record stays untouched
    const std::vector<UINT8> callerBefore = record;
    const std::vector<UINT8> before = Snapshot();
    // Handle 3 is in use, which is the point of that one case. The others ask for an automatic
    // handle, so that the record itself is the reason for the refusal.
    const UINT16 handle = c.status == EFI_ALREADY_STARTED ? 3 : kAutomaticHandle;
    EXPECT_EQ(AddRecordWithHandle(S(), handle, record.data(), c.size != 0 ? c.size : UINT16(c.record.size())), c.status);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(record, callerBefore) << "no handle is written into a refused record";
    // A replacement must refuse the same records without losing record 3. Cases with a size of
    // their own are left out because this call passes the full size.
    if (c.status == EFI_PROTOCOL_ERROR && c.size == 0) {
      EXPECT_EQ(ReplaceRecord(S(), 3, record.data(), UINT16(c.record.size())), EFI_PROTOCOL_ERROR);
      EXPECT_EQ(Snapshot(), before);
    }
  }
  std::vector<UINT8> record = good;
  // Operation 3 is not one the function accepts. An addition without a record gives EFI_NOT_FOUND
  // even though a size of 10 is passed.
  EXPECT_EQ(SmbiosInsertDelete(S(), 3, 0, record.data(), UINT16(record.size()), kAutomaticHandle), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(SmbiosInsertDelete(S(), kStoreAdd, 0, nullptr, 10, kAutomaticHandle), EFI_NOT_FOUND);
  ExpectConsistent();
}

TEST_F(StoreTest, ARecordIsRefusedWhenPoolRunsOutAndTheTableStays) {
  const std::vector<UINT8> before = Snapshot();
  for (UINTN failing = 0; failing < 3; ++failing) {
    std::vector<UINT8> big = Slot(Free() + 8);  // needs the record copy, the table copy and new pages
    // The argument is the number of allocations that succeed first, so 0, 1 and 2 fail the three
    // steps in turn. The entry point in the snapshot shows that the table also stays in its old
    // pages.
    Platform().Memory().InjectAllocationFailure(failing);
    EXPECT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, big.data(), UINT16(big.size())), EFI_OUT_OF_RESOURCES) << failing;
    EXPECT_EQ(Snapshot(), before) << failing;
  }
  Platform().Memory().InjectAllocationFailure(0, 0);
}

TEST_F(StoreTest, ProcessorRecordsTakeTheKeptStrings) {
  // Bit i of Mask marks Strings[i] as present, so bits 3 and 5 go with the two entries set below.
  S().type4StringSet.Mask = 1u << 3 | 1u << 5;  // serial number and part number
  S().type4StringSet.Strings[3] = "SER-0001";
  S().type4StringSet.Strings[5] = "PART-7";
  auto processor = MakeRecord(4, std::vector<UINT8>(0x30 - 4, 0), {"CPU"});
  processor[0x04] = 1;
  ASSERT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, processor.data(), UINT16(processor.size())), EFI_SUCCESS);
  const UINT16 handle = HandleOf(processor);
  void *copy = nullptr;
  UINT16 size = 0;
  ASSERT_EQ(CopyRecordByHandle(S(), handle, &copy, &size), EFI_SUCCESS);
  const std::span<const UINT8> stored(static_cast<UINT8 *>(copy), size);
  // The record came with one string, so the kept ones are appended as numbers 2 and 3, and the
  // fields at 0x20 (serial number) and 0x22 (part number) name them.
  EXPECT_EQ(stored[0x20], 2);
  EXPECT_EQ(stored[0x22], 3);
  UINTN offset = 0, length = 0;
  ASSERT_EQ(GoToString(stored, 3, &offset, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored.data() + offset), length), "PART-7");
  gBS->FreePool(copy);
  // Other types are left as they come.
  std::vector<UINT8> slot = Slot(3);
  // Copied before the insertion writes a handle into the caller's buffer. The comparison below
  // starts at byte 4 to leave out the header, where that handle sits.
  const std::vector<UINT8> sent = slot;
  ASSERT_EQ(AddRecordWithHandle(S(), kAutomaticHandle, slot.data(), UINT16(slot.size())), EFI_SUCCESS);
  ASSERT_EQ(CopyRecordByHandle(S(), HandleOf(slot), &copy, &size), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(static_cast<UINT8 *>(copy) + 4, sent.data() + 4, sent.size() - 4), 0);
  gBS->FreePool(copy);
  ExpectConsistent();
}

}  // namespace
}  // namespace smbios::testing
