// BoardSmbiosDxe's flash copy of the DMI edits on a host platform with the board's flash part
// behind QelFlash: the block built from the variables (and left alone when nothing changed), a
// block restored into lost variables with a reset, and what it does with blocks, variables and
// flash that fail it.
#include <cstring>

#include "host/flash/flash_part.h"
#include "host/flash/flash_services.h"
#include "host/testing/reset_matchers.h"
#include "lib/uefi_lib.h"
#include "smbios/dmi_backup.h"
#include "smbios/tests/dmi_fixture.h"
#include "smbios/tests/smbios_fixture.h"

namespace smbios::testing {
namespace {

// The part model addresses its bytes from the start of the flash, while the flash service table
// takes mapped addresses. Program() and Image() therefore need this offset, and Table()->Write()
// takes kDmiBackupBlockAddress itself.
constexpr UINT64 kBlockOffset = kDmiBackupBlockAddress - host::kFlashBase;

// A block as the flash would hold it: records of {entry, u64 size, value}, the header's fields
// as given (computed when not).
struct BlockRecord {
  DmiArrayEntry entry;
  Bytes value;
};
// Count and total can be forced to wrong values to build a block that contradicts itself; left
// empty, they match the records. Bytes after the last record stay 0xFF, so comparing whole blocks
// also catches stray bytes past Length.
Bytes MakeBlock(const std::vector<BlockRecord> &records, UINT8 restore, std::optional<UINT8> count = {}, std::optional<UINT16> total = {}) {
  Bytes b(kDmiBackupBlockSize, 0xFF);
  std::memcpy(b.data(), "$HVX", 4);
  UINTN at = sizeof(DmiBackupHeader);
  for (const BlockRecord &r : records) {
    const UINT64 size = r.value.size();
    std::memcpy(b.data() + at, &r.entry, 5);
    std::memcpy(b.data() + at + 5, &size, 8);
    std::memcpy(b.data() + at + 13, r.value.data(), r.value.size());
    // A record is 5 bytes of entry, 8 of size and then the value, with no padding: a 300-byte
    // value takes 313 bytes, so alone it ends at 16 + 313 = 329.
    at += 13 + r.value.size();
  }
  DmiBackupHeader h;
  // The header is read back first so that the signature, and any byte not set below, keeps what
  // the block already holds.
  std::memcpy(&h, b.data(), sizeof h);
  h.Count = count.value_or(UINT8(records.size()));
  h.Length = UINT16(at);
  // The total covers the records only, from byte 16 up to Length. The header is outside it, so
  // Restore can change without making the total wrong.
  h.ByteTotal = total.value_or(DmiBackupByteTotal({b.data() + 16, at - 16}));
  h.Restore = restore;
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

// Each test starts with a new flash part and the DXE flash service over it. A call of
// RunDmiBackupSync plays the part of one boot, and variables and flash carry over between calls
// within a test.
class BackupTest : public SmbiosTest {
 protected:
  void SetUp() override {
    SmbiosTest::SetUp();
    part_ = std::make_unique<host::FlashPart>();
    flash_ = std::make_unique<host::FlashServices>(*part_);
    ASSERT_EQ(flash_->InstallDxe(Platform().SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    // The service was built on a reference to the part, so it has to go first.
    flash_.reset();
    part_.reset();
    SmbiosTest::TearDown();
  }
  Bytes Block() const {
    const auto image = part_->Image();
    return Bytes(image.begin() + long(kBlockOffset), image.begin() + long(kBlockOffset + kDmiBackupBlockSize));
  }
  void PutBlock(const Bytes &block) { part_->Program(kBlockOffset, block); }
  // Erases and writes together: a count that is the same before and after a sync shows that the
  // sync left the flash alone.
  UINT64 FlashCalls() const { return part_->EraseCalls() + part_->WriteCalls(); }
  EFI_RUNTIME_SERVICES *Rt() { return gRT; }
  // Plays the loss of the variable store: a SetVariable of size 0 deletes. Only type 1 edits of
  // handles 0 to 7 at offsets 4 to 6 are covered, so a test that uses other entries needs its own
  // deletes.
  void DropVariables() {
    Rt()->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, 0, 0, nullptr);
    for (UINT16 h = 0; h < 8; ++h)
      for (UINT8 o : {UINT8(0x04), UINT8(0x05), UINT8(0x06)}) {
        CHAR16 name[kDmiVarNameLength + 1];
        DmiVarName({1, h, o, 0}, true, name);
        Rt()->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
      }
  }

  std::unique_ptr<host::FlashPart> part_;
  std::unique_ptr<host::FlashServices> flash_;
};

TEST_F(BackupTest, ErasedFlashAndNoEditsWriteNothing) {
  RunDmiBackupSync();
  EXPECT_EQ(FlashCalls(), 0u);
  EXPECT_EQ(Block(), Bytes(kDmiBackupBlockSize, 0xFF));
}

TEST_F(BackupTest, TheBlockFollowsTheVariablesAndOnlyWhenTheyChange) {
  PutEdit(Rt(), {1, 1, 0x04, 0}, Str("Maker"));
  PutEntryOnly(Rt(), {1, 1, 0x05, 0});
  PutEdit(Rt(), {1, 1, 0x06, 0}, Bytes(300, 'V'), true);
  RunDmiBackupSync();
  EXPECT_EQ(Block(), MakeBlock({{{1, 1, 0x04, 0}, Str("Maker")}, {{1, 1, 0x06, 0}, Bytes(300, 'V')}}, 0xFF)) << "entry 2 has no value: left out";
  const UINT64 calls = FlashCalls();
  RunDmiBackupSync();
  EXPECT_EQ(FlashCalls(), calls) << "unchanged: no write";
  // The same 16-bit total over other bytes is another block.
  const Bytes swapped = Str("Mkaer");
  // The value is changed behind the index, which stays as it was. The name spells the entry in
  // hex: type 01, handle 0001, offset 04, flags 00.
  ASSERT_EQ(Rt()->SetVariable(u"DmiVar0100010400", &kSmbiosVariableGuid, kDmiVariableAttributes, swapped.size(), swapped.data()), EFI_SUCCESS);
  RunDmiBackupSync();
  EXPECT_GT(FlashCalls(), calls);
  EXPECT_EQ(Block(), MakeBlock({{{1, 1, 0x04, 0}, Str("Mkaer")}, {{1, 1, 0x06, 0}, Bytes(300, 'V')}}, 0xFF));
  // Every edit deleted: the block is emptied too, so it can never bring them back.
  DmiArray none;
  // An index with no entries is not a lost index. The block still holds two valid records here,
  // and a missing index would have them restored; an empty one has them dropped.
  ASSERT_EQ(WriteDmiArray(Rt(), none), EFI_SUCCESS);
  RunDmiBackupSync();
  EXPECT_EQ(Block(), MakeBlock({}, 0xFF));
}

TEST_F(BackupTest, TooManyEditsStopBeforeTheBlockWouldOverflow) {
  // Four of these records end at 16 + 4 * 1013 = 4068; a fifth would end at 5081, past the block.
  for (UINT8 i = 0; i < 6; ++i) PutEdit(Rt(), {1, i, 0x04, 0}, Bytes(1000, UINT8('a' + i)));
  // This one would still fit after the fourth record, yet it is expected to be absent: filling
  // stops at the first edit that does not fit instead of looking for smaller ones.
  PutEdit(Rt(), {1, 7, 0x04, 0}, Str("small"));
  RunDmiBackupSync();
  const Bytes block = Block();
  ASSERT_TRUE(DmiBackupBlockValid(block));
  std::vector<BlockRecord> four;
  for (UINT8 i = 0; i < 4; ++i) four.push_back({{1, i, 0x04, 0}, Bytes(1000, UINT8('a' + i))});
  EXPECT_EQ(block, MakeBlock(four, 0xFF));
  // A value larger than a record may hold is left out, the rest kept.
  DropVariables();
  // One byte over the 1024 a record may hold. The block itself has room for it, so only the limit
  // on the value keeps it out.
  PutEdit(Rt(), {1, 1, 0x04, 0}, Bytes(1025, 'L'));
  PutEdit(Rt(), {1, 2, 0x04, 0}, Str("kept"));
  RunDmiBackupSync();
  EXPECT_EQ(Block(), MakeBlock({{{1, 2, 0x04, 0}, Str("kept")}}, 0xFF));
}

TEST_F(BackupTest, LostVariablesAreRestoredAndTheBoardResets) {
  // The third value is a whole SMBIOS record instead of a field: type 9, length 5, handle 0x0040,
  // one data byte, and the two zero bytes that end an empty string set.
  const std::vector<BlockRecord> records = {{{1, 1, 0x04, 0}, Str("Maker")}, {{1, 1, 0x05, 0}, Bytes(300, 'P')}, {{9, 0x40, 0, kDmiEditAddedFlags}, Bytes{9, 5, 0x40, 0, 1, 0, 0}}};
  PutBlock(MakeBlock(records, 0xFF));
  EXPECT_RESET_AND(RunDmiBackupSync(), EXPECT_EQ(reset.cause, host::ResetCause::ResetPort));
  ASSERT_EQ(CountedEntries(Rt()).size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    // The index is expected in the order of the block's records, not just with the same members.
    EXPECT_TRUE(SameEntry(CountedEntries(Rt())[i], records[i].entry)) << i;
    EXPECT_EQ(EditValue(Rt(), records[i].entry), records[i].value) << i;
  }
  EXPECT_EQ(Block()[offsetof(DmiBackupHeader, Restore)], 0);
  // The next boot finds its variables, which the block already holds: nothing is written.
  const UINT64 calls = FlashCalls();
  RunDmiBackupSync();
  EXPECT_EQ(FlashCalls(), calls);
  // Restore stays 0, where a newly built block has 0xFF; that byte alone is no reason to write the
  // block again.
  EXPECT_EQ(Block(), MakeBlock(records, 0));
}

TEST_F(BackupTest, ARestoreRequestOverVariablesThatExist) {
  PutEdit(Rt(), {1, 1, 0x04, 0}, Str("Current"));
  // Here the index exists, so only the request can cause the restore. The saved value replaces the
  // current one, and the second record adds an entry.
  PutBlock(MakeBlock({{{1, 1, 0x04, 0}, Str("Saved")}, {{1, 1, 0x06, 0}, Str("Version")}}, kDmiBackupRestoreRequested));
  EXPECT_RESET(RunDmiBackupSync());
  EXPECT_EQ(EditValue(Rt(), {1, 1, 0x04, 0}), Str("Saved"));
  EXPECT_EQ(CountedEntries(Rt()).size(), 2u);
  EXPECT_EQ(Block()[offsetof(DmiBackupHeader, Restore)], 0) << "the request is answered";
  // A request with nothing to restore only clears the request.
  PutEdit(Rt(), {1, 1, 0x05, 0}, Str("Other"));
  Bytes empty = MakeBlock({}, kDmiBackupRestoreRequested);
  // The part already holds a block, so this one goes in through the service, with an erase before
  // the write and the flash enabled only around them.
  flash_->Table()->Enable();
  flash_->Table()->Erase(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize);
  flash_->Table()->Write(kDmiBackupBlockAddress, empty.size(), empty.data());
  flash_->Table()->Disable();
  RunDmiBackupSync();
  EXPECT_EQ(Block()[offsetof(DmiBackupHeader, Restore)], 0);
  EXPECT_EQ(CountedEntries(Rt()).size(), 3u) << "no variable changed";
}

TEST_F(BackupTest, ABlockThatDoesNotHoldTogetherIsNeverRestored) {
  // Every case asks for a restore and has no variables, so both grounds for restoring are there
  // and only the validity check holds it back.
  const std::vector<BlockRecord> one = {{{1, 1, 0x04, 0}, Str("Maker")}};
  Bytes pastLength = MakeBlock(one, kDmiBackupRestoreRequested);
  pastLength[6] = 20;  // Length cuts the record
  Bytes hugeLength = MakeBlock(one, kDmiBackupRestoreRequested);
  hugeLength[6] = 0x01;
  hugeLength[7] = 0x10;  // 0x1001
  Bytes bigValue = MakeBlock({{{1, 1, 0x04, 0}, Bytes(1025, 'x')}}, kDmiBackupRestoreRequested);
  Bytes sizeWraps = MakeBlock(one, kDmiBackupRestoreRequested);
  // This is 2^64 - 3. Added to the value's start at 16 + 13 = 29 it wraps to 26, which is below
  // Length, so a check that only compares the sum with Length would accept it.
  const UINT64 wrapping = ~UINT64(0) - 2;
  std::memcpy(sizeWraps.data() + 16 + 5, &wrapping, 8);
  struct Case {
    const char *what;
    Bytes block;
  };
  const Case cases[] = {
      {"Length inside a record", pastLength},
      {"Length past the block", hugeLength},
      {"a value above 1024 bytes", bigValue},
      {"a size that wraps", sizeWraps},
      {"Count not the records'", MakeBlock(one, kDmiBackupRestoreRequested, 2)},
      {"the total not the bytes'", MakeBlock(one, kDmiBackupRestoreRequested, {}, 0x1234)},
      {"Length below the header", [] {
         Bytes b = MakeBlock({}, kDmiBackupRestoreRequested);
         b[6] = 8;
         return b;
       }()},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(DmiBackupBlockValid(c.block)) << c.what;
    flash_->Table()->Enable();
    flash_->Table()->Erase(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize);
    flash_->Table()->Write(kDmiBackupBlockAddress, c.block.size(), c.block.data());
    flash_->Table()->Disable();
    const UINT64 calls = FlashCalls();
    RunDmiBackupSync();  // no reset
    EXPECT_TRUE(CountedEntries(Rt()).empty()) << c.what;
    EXPECT_EQ(FlashCalls(), calls) << c.what << ": with no variables to keep, the flash stays as it is";
    EXPECT_EQ(Block(), c.block) << c.what;
  }
}

TEST_F(BackupTest, ARestoreThatCannotWriteEverythingBootsOn) {
  const std::vector<BlockRecord> records = {{{1, 1, 0x04, 0}, Str("One")}, {{1, 1, 0x05, 0}, Str("Two")}, {{1, 1, 0x06, 0}, Str("Three")}};
  PutBlock(MakeBlock(records, 0xFF));
  {
    // Only the middle value is refused. The scope ends the refusals before the next sync, which
    // has to succeed.
    FailingWrites fail(Rt(), [](const std::u16string &name, UINTN) { return name == u"DmiVar0100010500"; });
    RunDmiBackupSync();  // returns: no reset
    EXPECT_EQ(fail.Refused(), 1);
  }
  DmiArray array;
  EXPECT_EQ(ReadDmiArray(Rt(), &array), EFI_NOT_FOUND) << "no index for values that are not all there";
  // Restore is cleared even though the restore failed. The retry below does not depend on it: the
  // missing index is enough to start one.
  EXPECT_EQ(Block()[offsetof(DmiBackupHeader, Restore)], 0);
  // The next boot tries again, the variables still missing.
  EXPECT_RESET(RunDmiBackupSync());
  EXPECT_EQ(CountedEntries(Rt()).size(), 3u);
  // DmiArray refused: no reset either.
  DropVariables();
  // With the index refused, a reset would lead to a boot that finds it missing again, and so on
  // for as long as the write fails; the sync has to return instead.
  FailingWrites fail(Rt(), [](const std::u16string &name, UINTN) { return name == u"DmiArray"; });
  RunDmiBackupSync();
  EXPECT_EQ(fail.Refused(), 1);
}

TEST_F(BackupTest, AFailedFlashWriteNeverLeavesTheFlashOpen) {
  PutEdit(Rt(), {1, 1, 0x04, 0}, Str("Maker"));
  // The erase comes before the write, so when it fails the old content is still whole, and the
  // sync must disable writing on this path too.
  part_->FailCall(host::FlashOp::Erase, 1);
  RunDmiBackupSync();
  EXPECT_FALSE(part_->WriteEnabled());
  EXPECT_EQ(Block(), Bytes(kDmiBackupBlockSize, 0xFF));
  // The next sync tries again.
  RunDmiBackupSync();
  EXPECT_EQ(Block(), MakeBlock({{{1, 1, 0x04, 0}, Str("Maker")}}, 0xFF));
  // The rest of the 64 KB block is carried over as it was.
  const auto image = part_->Image();
  // The erase unit starts 0x1000 bytes before the DMI block, so an erase for the block also takes
  // these bytes and the sync has to put them back.
  EXPECT_EQ(Bytes(image.begin() + long(kDmiBackupFlashBlock - host::kFlashBase), image.begin() + long(kBlockOffset)), Bytes(0x1000, 0xFF));
}

}  // namespace
}  // namespace smbios::testing
