// SmbiosSmm's PnP functions on a published table, run inside the host's SMM: the blocks and their
// sizes, Get Information and Get Structure, the field rules of Set Structure with Control 0 and 1,
// OEM strings, additions and deletions, the padding record, SMRAM and other refused addresses,
// a live table an operating system broke, and the edits it records replayed by the next start.
#include <cstring>
#include <utility>
#include <map>

#include "host/smbios/smbios_board.h"
#include "host/smbios/smbios_template.h"
#include "host/smm/smm_core.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_smm.h"
#include "smbios/tests/dmi_fixture.h"
#include "smbios/tests/smbios_fixture.h"
#include "uefi/smbios_pnp.h"

namespace smbios::testing {
namespace {

using host::SmbiosRecord;

// The table: the board's records, a power supply (type 39) and the padding record last.
constexpr UINT16 kBios = 0, kSystem = 1, kBaseboard = 2, kChassis = 3, kProcessor = 4, kCache = 5, kOem = 12;
// The board's records with one processor, as the fix-up pass leaves them (a processor edit reaches
// every processor record at the next start).
std::vector<SmbiosRecord> BoardRecords() {
  std::vector<SmbiosRecord> records;
  bool processor = false;
  for (const SmbiosRecord &r : host::BoardSmbiosRecords()) {
    // std::exchange returns the flag's old value while setting it: the first processor record sees
    // false and is kept, the second sees true and is skipped. Other record types stop at the type
    // test and leave the flag alone.
    if (r.Build()[0] == SMBIOS_TYPE_PROCESSOR_INFORMATION && std::exchange(processor, true)) continue;
    records.push_back(r);
  }
  return records;
}
// The store numbers a template's records by position: these two follow the board's.
const UINT16 kSupply = UINT16(BoardRecords().size()), kPadding = UINT16(kSupply + 1);
constexpr UINTN kPaddingSpaces = 40;

// Handles must match positions, so the supply is appended right after the board's records and the
// padding after it. The replay test passes false, and kPadding then names no padding record.
Bytes TestTable(bool padding = true) {
  std::vector<SmbiosRecord> records = BoardRecords();
  SmbiosRecord supply(39, 0x16, kSupply);
  supply.U8(0x04, 1).String(0x05, "PSU1").String(0x06, "Left").String(0x07, "Havrox").String(0x08, "S1").String(0x09, "A1").String(0x0A, "M1").String(0x0B, "R1");
  supply.U16(0x0C, 800).U16(0x0E, 0x11A2).U16(0x10, 0xFFFF).U16(0x12, 0xFFFF).U16(0x14, 0xFFFF);
  records.push_back(supply);
  if (padding) {
    SmbiosRecord pad(kPaddingRecordType, 5, kPadding);
    pad.String(0x04, std::string(kPaddingSpaces, ' '));
    records.push_back(pad);
  }
  return host::SmbiosTable(records);
}

// The buffer check as SMM sees it: SMRAM never, firmware memory only where a test allows it.
struct Allowed {
  // The check functions receive only an address and a length, so what they consult has to be
  // static. Publish fills both members for the current platform before it lets SMM code run a
  // check.
  static std::vector<std::pair<UINT64, UINT64>> ranges;
  static host::SmmCore *smm;
  static EFI_STATUS EFIAPI Memory(EFI_PHYSICAL_ADDRESS at, UINT64 length) {
    if (smm->OverlapsSmram(at, length)) return EFI_ACCESS_DENIED;
    // The whole request must lie in a single range. The test subtracts instead of adding address
    // and length, so a huge length cannot wrap round: with size 0x1000, an offset of 0xFFC and
    // length 8, only 4 bytes remain and the request falls through to the refusal.
    for (const auto &[base, size] : ranges)
      if (at >= base && at - base <= size && length <= size - (at - base)) return EFI_SUCCESS;
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI Smram(EFI_PHYSICAL_ADDRESS at, UINT64 length) {
    for (const auto &r : smm->SmramRanges())
      if (at >= r.PhysicalStart && length <= r.PhysicalSize && at - r.PhysicalStart <= r.PhysicalSize - length) return EFI_SUCCESS;
    return EFI_ACCESS_DENIED;
  }
};
std::vector<std::pair<UINT64, UINT64>> Allowed::ranges;
host::SmmCore *Allowed::smm = nullptr;

UINT64 Address(const void *p) { return reinterpret_cast<UINT64>(p); }

class PnpTest : public SmbiosTest {
 protected:
  // Calls to TakeTableView and ServePnpRequest go through here so that they run while the host
  // platform is in SMM. The body's result comes back unchanged, which lets the callers compare
  // statuses directly.
  template <typename F>
  decltype(auto) InSmm(F &&body) {
    return Platform().Smm().EnterSmm(std::forward<F>(body));
  }
  void SetUp() override {
    SmbiosTest::SetUp();
    ASSERT_EQ(board_.Install(gBS), EFI_SUCCESS);
    Publish(TestTable());
  }
  // The list is static and would outlive the test, still naming memory of the platform that the
  // base class destroys.
  void TearDown() override {
    Allowed::ranges.clear();
    SmbiosTest::TearDown();
  }

  // The order matters: the store and its board come first, publication next, then the allowed
  // ranges, since TakeTableView finds the table through the published variables and checks
  // addresses against the list. A test may call this again after stopping the core; smm_ then
  // starts over with no view.
  void Publish(const Bytes &table) {
    MakeStore(table, 0x2000);
    S().board = board_.Protocol();
    PublishSmbiosTable(S());
    EFI_PHYSICAL_ADDRESS area = 0;
    ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 32, &area), EFI_SUCCESS);
    area_ = reinterpret_cast<UINT8 *>(area);
    Allowed::smm = &Platform().Smm();
    // The area must stay the last entry: the Get Structure test shortens ranges.back() to make a
    // buffer too small.
    Allowed::ranges = {{Address(S().store.table), S().store.capacity},
                       {Address(S().entryPoint2), sizeof(SMBIOS_TABLE_ENTRY_POINT)},
                       {Address(S().entryPoint3), sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)},
                       {Address(S().scratch), S().store.capacity},
                       {area, 32 * EFI_PAGE_SIZE}};
    check_ = SmmBufferCheck{Allowed::Memory, Allowed::Memory, Allowed::Smram};
    smm_ = SmbiosSmm{};
    smm_.smst = Platform().Smm().Smst();
    smm_.rt = gRT;
    smm_.check = &check_;
    ASSERT_EQ(InSmm([&] { return TakeTableView(smm_); }), EFI_SUCCESS);
  }

  // Tests share one layout of the area: the block at its start, a Get Structure handle at 0x100
  // with its buffer at 0x1000, and a Set Structure request at 0x2000. A block at offset 0
  // therefore does not overwrite what it points to.
  UINT16 Call(UINT8 sw, const Bytes &block, UINT64 at = 0) {
    std::memcpy(area_ + at, block.data(), block.size());
    return InSmm([&] { return ServePnpRequest(smm_, sw, Address(area_ + at)); });
  }
  // The narrow blocks carry 32-bit addresses, so the cast is lossless only while the area lies
  // below 4 GiB.
  UINT32 Area32(UINTN offset) const { return UINT32(Address(area_ + offset)); }

  // Blocks of the functions, pointing into the area.
  static void Put32(Bytes &b, UINTN at, UINT32 v) { std::memcpy(b.data() + at, &v, 4); }
  static void Put64(Bytes &b, UINTN at, UINT64 v) { std::memcpy(b.data() + at, &v, 8); }
  // The handle goes into the area, not the block, because the call overwrites it there with the
  // next record's handle. Building another block replaces it, so NextHandle has to be read first.
  Bytes GetStructureBlock(UINT16 handle, bool wide = false) {
    std::memcpy(area_ + 0x100, &handle, 2);
    Bytes b(wide ? kPnpGetStructure64Block : kPnpGetStructureBlock, 0);
    b[0] = wide ? 'Y' : 'Q';
    if (wide) {
      Put64(b, 2, Address(area_ + 0x100));
      Put64(b, 10, Address(area_ + 0x1000));
    } else {
      Put32(b, 2, Area32(0x100));
      Put32(b, 6, Area32(0x1000));
    }
    return b;
  }
  UINT16 NextHandle() const { return UINT16(area_[0x100] | area_[0x101] << 8); }
  // A Set Structure request at 0x2000 of the area, and its block.
  Bytes SetBlock(const DmiDataBufferHeader &h, const Bytes &data, UINT8 control, bool wide = false) {
    std::memcpy(area_ + 0x2000, &h, sizeof h);
    // The field data follows the header directly. Requests without data, such as a byte change or
    // a deletion, skip the copy because an empty vector may have a null data pointer.
    if (!data.empty()) std::memcpy(area_ + 0x2000 + sizeof h, data.data(), data.size());
    Bytes b(wide ? kPnpSetStructure64Block : kPnpSetStructureBlock, 0);
    b[0] = wide ? 'Z' : 'R';
    // Both forms put the request's address at 2. The control byte sits at 10 in the narrow form
    // and at 18 in the wide one; the bytes between stay zero.
    if (wide) {
      Put64(b, 2, Address(area_ + 0x2000));
      b[18] = control;
    } else {
      Put32(b, 2, Area32(0x2000));
      b[10] = control;
    }
    return b;
  }
  DmiDataBufferHeader Header(UINT8 command, UINT16 handle, UINT8 offset, UINT16 dataLength = 0, UINT32 mask = 0, UINT32 value = 0) {
    DmiDataBufferHeader h{};
    h.Command = command;
    h.FieldOffset = offset;
    h.ChangeMask = mask;
    h.ChangeValue = value;
    h.DataLength = dataLength;
    RecordInfo info;
    // The type and length are copied from the live table so that they agree with the record. For a
    // handle the table lacks they stay zero while the handle is still written, which lets a test
    // reach the invalid-handle answer.
    if (FindRecordByHandle(S().store.Area(), handle, &info) == EFI_SUCCESS) {
      h.StructureHeader[0] = info.type;
      h.StructureHeader[1] = info.length;
    }
    std::memcpy(h.StructureHeader + 2, &handle, 2);
    return h;
  }
  UINT16 SetString(UINT16 handle, UINT8 offset, const std::string &text, UINT8 control = kDmiControlMakeChange) {
    const Bytes data = Str(text);
    return Call(kPnpSetStructureSmi, SetBlock(Header(kDmiStringChange, handle, offset, UINT16(data.size())), data, control));
  }
  // What a refused or validating request must leave: the table, its entry points and the variables.
  std::string Snapshot() {
    // The full capacity is copied, not just the used length, so a stray write behind the last
    // record shows up too.
    std::string out(reinterpret_cast<const char *>(S().store.table), S().store.capacity);
    out.append(reinterpret_cast<const char *>(S().entryPoint2), sizeof(SMBIOS_TABLE_ENTRY_POINT));
    out.append(reinterpret_cast<const char *>(S().entryPoint3), sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT));
    for (const auto &v : Variables().Store().Variables()) {
      out.append(reinterpret_cast<const char *>(v.name.data()), v.name.size() * 2);
      out.append(v.data.begin(), v.data.end());
    }
    return out;
  }

  host::SmbiosBoardStandIn board_;
  SmmBufferCheck check_{};
  SmbiosSmm smm_;
  UINT8 *area_ = nullptr;
};

TEST_F(PnpTest, GetInformationInBothForms) {
  TableSummary summary;
  ASSERT_EQ(SummarizeTable(S().store.Area(), &summary), EFI_SUCCESS);
  Bytes p(kPnpGetInformationBlock, 0);
  p[0] = 'P';
  for (UINTN i = 0; i < 5; ++i) Put32(p, 2 + 4 * i, Area32(0x100 + 0x10 * i));
  ASSERT_EQ(Call(kPnpGetInformationSmi, p), kPnpSuccess);
  EXPECT_EQ(area_[0x100], kPnpRevision);
  EXPECT_EQ(ReadUnaligned16(area_ + 0x110), summary.count) << "the end record counts";
  EXPECT_EQ(ReadUnaligned16(area_ + 0x120), summary.largest) << "the end record does not";
  EXPECT_EQ(ReadUnaligned32(area_ + 0x130), UINT32(Address(S().store.table)));
  EXPECT_EQ(ReadUnaligned16(area_ + 0x140), S().store.capacity);
  Bytes x(kPnpGetInformation64Block, 0);
  x[0] = 'X';
  for (UINTN i = 0; i < 5; ++i) Put64(x, 2 + 8 * i, Address(area_ + 0x200 + 0x10 * i));
  ASSERT_EQ(Call(kPnpExtendedSmi, x), kPnpSuccess);
  EXPECT_EQ(area_[0x200], kPnpRevision64);
  EXPECT_EQ(ReadUnaligned64(area_ + 0x230), Address(S().store.table));
  // One pointer refused: nothing is written through the others.
  std::memset(area_ + 0x100, 0xEE, 0x60);
  // Offset 14 is the fourth pointer (2 + 4 * 3), so three good ones precede it and would already
  // show if results were written while checking. The address equals the table's base plus its
  // size: the first two comparisons in Memory pass for that range, but no bytes remain for a
  // length above zero.
  Put32(p, 14, UINT32(Address(S().store.table) + S().store.capacity));  // just past what may be written
  EXPECT_EQ(Call(kPnpGetInformationSmi, p), kPnpBadParameter);
  EXPECT_EQ(Bytes(area_ + 0x100, area_ + 0x160), Bytes(0x60, 0xEE));
}

TEST_F(PnpTest, GetStructureWalksEveryRecordToTheEnd) {
  const std::vector<RecordInfo> records = Records(S());
  UINT16 handle = records.front().handle;
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(Call(kPnpGetStructureSmi, GetStructureBlock(handle)), kPnpSuccess) << i;
    EXPECT_EQ(Bytes(area_ + 0x1000, area_ + 0x1000 + records[i].size), Bytes(S().store.table + records[i].offset, S().store.table + records[i].offset + records[i].size))
        << i;
    handle = NextHandle();
    EXPECT_EQ(handle, i + 1 < records.size() ? records[i + 1].handle : 0xFFFF) << i;
  }
  ASSERT_EQ(Call(kPnpExtendedSmi, GetStructureBlock(kSystem, true)), kPnpSuccess);
  EXPECT_EQ(NextHandle(), kBaseboard);
  EXPECT_EQ(Call(kPnpGetStructureSmi, GetStructureBlock(0x4444)), kPnpInvalidHandle);
  // A buffer too small for the record: nothing written, the handle left.
  Allowed::ranges.back().second = 0x1000 + 8;
  // The area now ends at 0x1008. The block at 0 and the handle at 0x100 are still admitted, so the
  // refusal comes from the record buffer at 0x1000, which has 8 bytes left.
  EXPECT_EQ(Call(kPnpGetStructureSmi, GetStructureBlock(kSystem)), kPnpBadParameter);
  EXPECT_EQ(NextHandle(), kSystem);
}

TEST_F(PnpTest, EveryBlockMustLieWholeWhereTheCallerMayHandItIn) {
  struct Case {
    UINT8 sw;
    char letter;
    UINTN size;
  };
  const Case cases[] = {{kPnpGetInformationSmi, 'P', kPnpGetInformationBlock}, {kPnpGetStructureSmi, 'Q', kPnpGetStructureBlock},
                        {kPnpSetStructureSmi, 'R', kPnpSetStructureBlock},     {kPnpExtendedSmi, 'X', kPnpGetInformation64Block},
                        {kPnpExtendedSmi, 'Y', kPnpGetStructure64Block},       {kPnpExtendedSmi, 'Z', kPnpSetStructure64Block}};
  const UINT64 end = 32 * EFI_PAGE_SIZE;
  // Only size - 1 bytes are copied, which keeps the write inside the 32 allocated pages. A 10-byte
  // block, for example, would start at offset 0x20000 - 9 = 0x1FFF7 and need its tenth byte at
  // 0x20000, the first offset outside.
  for (const Case &c : cases) {
    Bytes block(c.size, 0);
    block[0] = UINT8(c.letter);
    // One byte short of the block, at the end of what the caller may hand in.
    EXPECT_EQ(Call(c.sw, Bytes(block.begin(), block.end() - 1), end - (c.size - 1)), kPnpBadParameter) << c.letter;
  }
  Bytes other(kPnpGetInformation64Block, 0);
  other[0] = 'W';
  EXPECT_EQ(Call(kPnpExtendedSmi, other), kPnpBadParameter);
  EXPECT_EQ(Call(0x54, GetStructureBlock(kSystem)), kPnpBadParameter);
  // A block in SMRAM is never read.
  const auto smram = Platform().Smm().SmramRanges().front();
  EXPECT_EQ(InSmm([&] { return ServePnpRequest(smm_, kPnpGetStructureSmi, smram.PhysicalStart + 0x100); }), kPnpBadParameter);
}

struct FieldCase {
  const char *what;
  UINT16 handle;
  UINT8 command;
  UINT8 offset;
  std::string text;  // for command 5
  Bytes block;       // for command 6
  UINT32 mask, value;
  UINT16 expected;
};

TEST_F(PnpTest, TheFieldRules) {
  // The UUID rows probe the edges of 0x08 to 0x17: a dword at 0x14 covers 0x14 to 0x17 and is
  // accepted, one at 0x15 touches 0x18 and is refused. Likewise 8 bytes at 0x10 end at 0x17, while
  // at 0x11 they end at 0x18.
  const FieldCase cases[] = {
      {"BIOS version", kBios, kDmiStringChange, 0x05, "2.0", {}, 0, 0, kPnpSuccess},
      {"BIOS date", kBios, kDmiStringChange, 0x08, "01/02/2030", {}, 0, 0, kPnpSuccess},
      {"a BIOS date not of 10 characters", kBios, kDmiStringChange, 0x08, "1/2/2030", {}, 0, 0, kPnpBadParameter},
      {"the BIOS start segment", kBios, kDmiWordChange, 0x06, "", {}, 0, 0xE000, kPnpBadParameter},
      {"the system SKU", kSystem, kDmiStringChange, 0x19, "SKU-9", {}, 0, 0, kPnpSuccess},
      {"a UUID byte", kSystem, kDmiByteChange, 0x08, "", {}, 0, 0xAB, kPnpSuccess},
      {"a UUID dword ending at 0x18", kSystem, kDmiDwordChange, 0x14, "", {}, 0xFFFF0000, 0x1234, kPnpSuccess},
      {"a dword into the wake-up type", kSystem, kDmiDwordChange, 0x15, "", {}, 0, 1, kPnpBadParameter},
      {"a UUID block", kSystem, kDmiBlockChange, 0x10, "", Bytes(8, 0x5C), 0, 0, kPnpSuccess},
      {"a block past the UUID", kSystem, kDmiBlockChange, 0x11, "", Bytes(8, 0x5C), 0, 0, kPnpBadParameter},
      {"the wake-up type", kSystem, kDmiByteChange, 0x18, "", {}, 0, 1, kPnpBadParameter},
      {"a tab in a string", kSystem, kDmiStringChange, 0x05, "a\tb", {}, 0, 0, kPnpBadParameter},
      {"an empty string", kSystem, kDmiStringChange, 0x05, "", {}, 0, 0, kPnpBadParameter},
      {"the baseboard's location", kBaseboard, kDmiStringChange, 0x0A, "Rear", {}, 0, 0, kPnpSuccess},
      {"the baseboard's feature flags", kBaseboard, kDmiStringChange, 0x09, "x", {}, 0, 0, kPnpBadParameter},
      {"the chassis type", kChassis, kDmiByteChange, 0x05, "", {}, 0x80, 0x01, kPnpSuccess},
      {"the chassis type as a word", kChassis, kDmiWordChange, 0x05, "", {}, 0, 1, kPnpBadParameter},
      {"the chassis OEM dword", kChassis, kDmiDwordChange, 0x0D, "", {}, 0, 0xCAFE, kPnpSuccess},
      {"the chassis height", kChassis, kDmiByteChange, 0x11, "", {}, 0, 2, kPnpSuccess},
      {"the chassis SKU", kChassis, kDmiStringChange, 0x15, "CH-SKU", {}, 0, 0, kPnpSuccess},
      {"the processor's asset tag", kProcessor, kDmiStringChange, 0x21, "Asset", {}, 0, 0, kPnpSuccess},
      {"the processor's socket", kProcessor, kDmiStringChange, 0x04, "P9", {}, 0, 0, kPnpBadParameter},
      {"the supply's group", kSupply, kDmiByteChange, 0x04, "", {}, 0, 2, kPnpSuccess},
      {"the supply's capacity", kSupply, kDmiWordChange, 0x0C, "", {}, 0, 1200, kPnpSuccess},
      {"the supply's revision", kSupply, kDmiStringChange, 0x0B, "R2", {}, 0, 0, kPnpSuccess},
      {"half a supply word", kSupply, kDmiWordChange, 0x0D, "", {}, 0, 1, kPnpBadParameter},
      {"a cache's name", kCache, kDmiStringChange, 0x04, "L9", {}, 0, 0, kPnpBadParameter},
      {"a handle not in the table", 0x4444, kDmiStringChange, 0x04, "x", {}, 0, 0, kPnpInvalidHandle},
  };
  // The rows run on one published table with no reset, so accepted edits pile up and each row
  // starts from what the earlier ones left.
  for (const FieldCase &c : cases) {
    const Bytes data = c.command == kDmiStringChange ? Str(c.text) : c.block;
    const DmiDataBufferHeader h = Header(c.command, c.handle, c.offset, UINT16(data.size()), c.mask, c.value);
    // Control 0 only validates: nothing changes, whatever the answer.
    const std::string before = Snapshot();
    EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, 0)), c.expected) << c.what << " (Control 0)";
    EXPECT_EQ(Snapshot(), before) << c.what << " (Control 0)";
    EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, kDmiControlMakeChange)), c.expected) << c.what;
    if (c.expected != kPnpSuccess) {
      EXPECT_EQ(Snapshot(), before) << c.what << ": a refusal changes nothing";
      continue;
    }
    ExpectConsistent();
    // An accepted edit inside the system record's UUID is recorded under its first byte: a dword
    // at 0x14 is looked up as 0x08. Other fields, including the chassis dword at 0x0D, keep their
    // own offset.
    const UINT8 recorded = c.handle == kSystem && c.offset >= 0x08 && c.offset < 0x18 ? 0x08 : c.offset;
    const DmiArrayEntry entry{UINT8(h.StructureHeader[0]), c.handle, recorded, 0};
    const auto value = EditValue(gRT, entry);
    ASSERT_TRUE(value.has_value()) << c.what << ": recorded";
    if (c.command == kDmiStringChange) {
      EXPECT_EQ(FieldString(S(), c.handle, c.offset), c.text) << c.what;
      EXPECT_EQ(*value, data) << c.what;
    } else {
      // What the field holds now is what the next start writes.
      EXPECT_EQ(*value, FieldBytes(S(), c.handle, recorded, value->size())) << c.what;
    }
  }
}

TEST_F(PnpTest, TheHeaderMustBeTheRecordsAndTheCommandKnown) {
  const Bytes data = Str("x");
  // The first three requests are well formed except for one value, so the refusal points at that
  // value. The header is built afresh before the next change to undo the previous one.
  DmiDataBufferHeader h = Header(kDmiStringChange, kSystem, 0x05, UINT16(data.size()));
  h.StructureHeader[0] = 2;
  EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, 1)), kPnpBadParameter);
  h = Header(kDmiStringChange, kSystem, 0x05, UINT16(data.size()));
  h.StructureHeader[1] = 0x1A;
  EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, 1)), kPnpBadParameter);
  h = Header(7, kSystem, 0x05, UINT16(data.size()));
  EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, 1)), kPnpBadParameter);
  // DataLength reaching past what the caller may hand in: the request is never read whole.
  h = Header(kDmiStringChange, kSystem, 0x05, 0xFFFF);
  EXPECT_EQ(Call(kPnpSetStructureSmi, SetBlock(h, data, 1)), kPnpBadParameter);
  // A request in SMRAM.
  const auto smram = Platform().Smm().SmramRanges().front();
  Bytes block = SetBlock(Header(kDmiStringChange, kSystem, 0x05, 2), Str("x"), 1);
  // The block stays in the area and just its pointer moves into SMRAM, so the block passes and the
  // request's own address is what gets refused.
  Put32(block, 2, UINT32(smram.PhysicalStart));
  EXPECT_EQ(Call(kPnpSetStructureSmi, block), kPnpBadParameter);
}

TEST_F(PnpTest, OemStringsByTheSelectedNumber) {
  EXPECT_EQ(SetString(kOem, 0x04, "Early"), kPnpBadParameter) << "no string selected yet";
  // One field offset serves two commands: a byte change at 0x04 selects a string number, and a
  // later string change at 0x04 rewrites the selected string. The selection therefore has to
  // survive from one SMI to the next.
  DmiDataBufferHeader select = Header(kDmiByteChange, kOem, 0x04, 0, 0, 2);
  // Selecting with Control 0 selects nothing.
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(select, {}, 0)), kPnpSuccess);
  EXPECT_EQ(SetString(kOem, 0x04, "Early"), kPnpBadParameter);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(select, {}, 1)), kPnpSuccess);
  ASSERT_EQ(SetString(kOem, 0x04, "Second OEM string"), kPnpSuccess);
  EXPECT_EQ(StringNumber(S(), kOem, 1), "Havrox HX-1100");
  EXPECT_EQ(StringNumber(S(), kOem, 2), "Second OEM string");
  EXPECT_EQ(EditValue(gRT, {11, kOem, 1, 0}), Str("Second OEM string")) << "recorded under the number minus one";
  ExpectConsistent();
  // The table has two OEM strings. Selecting number 3 still succeeds; the string change that
  // follows is what fails.
  select.ChangeValue = 3;
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(select, {}, 1)), kPnpSuccess);
  EXPECT_EQ(SetString(kOem, 0x04, "Past Count"), kPnpBadParameter);
}

TEST_F(PnpTest, ThePaddingRecordKeepsTheTablesLength) {
  const UINTN length = TableBytes(S()).size();
  // The product name grows by 10 characters, which the padding pays for: 40 spaces become 30 and
  // the table's length does not move.
  ASSERT_EQ(SetString(kSystem, 0x05, std::string(std::strlen(host::kBoardSystemProduct) + 10, 'P')), kPnpSuccess);
  EXPECT_EQ(TableBytes(S()).size(), length);
  EXPECT_EQ(StringNumber(S(), kPadding, 1), std::string(kPaddingSpaces - 10, ' '));
  // Shrinking gives the space back. With a product name of L characters the field goes from L + 10
  // to 1, so L + 9 spaces return; if L were 7, the padding would grow from 30 to 46.
  ASSERT_EQ(SetString(kSystem, 0x05, "P"), kPnpSuccess);
  EXPECT_EQ(TableBytes(S()).size(), length);
  EXPECT_EQ(StringNumber(S(), kPadding, 1).size(), kPaddingSpaces - 10 + (std::strlen(host::kBoardSystemProduct) + 10 - 1));
  ExpectConsistent();
  // More than the padding can take: refused whole, nothing recorded.
  const std::string before = Snapshot();
  EXPECT_EQ(SetString(kSystem, 0x04, std::string(200, 'M')), kPnpBadParameter);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(PnpTest, AdditionsAndDeletions) {
  const Bytes record = MakeRecord(9, std::vector<UINT8>(0x0D, 0), {}, 0x30);
  // Header cannot help here because the new handle is not in the table yet. The record's own first
  // four bytes fill StructureHeader, and the data after the request header starts at the record's
  // fifth byte, although DataLength counts the whole record.
  auto add = [&](const Bytes &r, UINT8 control = 1) {
    DmiDataBufferHeader h{};
    h.Command = kDmiAddStructure;
    h.DataLength = UINT16(r.size());
    std::memcpy(h.StructureHeader, r.data(), 4);
    return Call(kPnpSetStructureSmi, SetBlock(h, Bytes(r.begin() + 4, r.end()), control));
  };
  EXPECT_EQ(add(MakeRecord(9, std::vector<UINT8>(0x0D, 0), {}, kSystem)), kPnpInvalidHandle);
  Bytes unended = record;
  // A record without strings ends in two zero bytes; overwriting both leaves the string area
  // without its terminator.
  unended.back() = 1;
  unended[unended.size() - 2] = 1;
  EXPECT_EQ(add(unended), kPnpInvalidRecordSize);
  Bytes misnamed = record;
  misnamed[0x04] = 3;  // names a string it does not have
  EXPECT_EQ(add(misnamed), kPnpBadParameter);
  // The string alone is as long as the 0x2000-byte capacity, so the record cannot fit whatever the
  // padding gives up.
  EXPECT_EQ(add(MakeRecord(9, std::vector<UINT8>(0x0D, 0), {std::string(0x2000, 'x')}, 0x31)), kPnpAddFailed);
  const std::string before = Snapshot();
  EXPECT_EQ(add(record, 0), kPnpSuccess);
  EXPECT_EQ(Snapshot(), before) << "Control 0";
  // The padding absorbs the new record: the length stays.
  const UINTN length = TableBytes(S()).size();
  ASSERT_EQ(add(record), kPnpSuccess);
  EXPECT_TRUE(HasRecord(S(), 0x30));
  EXPECT_EQ(TableBytes(S()).size(), length);
  EXPECT_EQ(Records(S()).back().type, SMBIOS_TYPE_END_OF_TABLE);
  EXPECT_EQ(Records(S()).back().handle, 0x31) << "above every handle, as the store keeps it";
  // At run time the table is SMM's; the store's counter went with boot services.
  S().store.nextHandle = Records(S()).back().handle;
  ExpectConsistent();
  ASSERT_EQ(CountedEntries(gRT).size(), 1u);
  EXPECT_EQ(CountedEntries(gRT)[0].Flags, kDmiEditAddedFlags);
  // Deleting the added record takes its entry and variable away.
  auto remove = [&](UINT16 handle) { return Call(kPnpSetStructureSmi, SetBlock(Header(kDmiDeleteStructure, handle, 0), {}, 1)); };
  ASSERT_EQ(remove(0x30), kPnpSuccess);
  EXPECT_FALSE(HasRecord(S(), 0x30));
  EXPECT_TRUE(CountedEntries(gRT).empty());
  // Deleting one of the table's is recorded for the next start.
  ASSERT_EQ(remove(kCache), kPnpSuccess);
  EXPECT_FALSE(HasRecord(S(), kCache));
  // The length was measured before the addition, so the space freed by both deletions must have
  // gone back to the padding.
  EXPECT_EQ(TableBytes(S()).size(), length);
  ASSERT_EQ(CountedEntries(gRT).size(), 1u);
  EXPECT_EQ(CountedEntries(gRT)[0].Flags, kDmiEditDeletedFlags);
  // A repeated deletion finds no such handle, whereas the end record is found and refused, hence
  // the two different answers.
  EXPECT_EQ(remove(kCache), kPnpInvalidHandle);
  EXPECT_EQ(remove(Records(S()).back().handle), kPnpBadParameter) << "the end record stays";
  ExpectConsistent();
}

TEST_F(PnpTest, NoTableBeforeTheViewAndNoneAnOperatingSystemBroke) {
  SmbiosSmm fresh;
  fresh.smst = Platform().Smm().Smst();
  fresh.check = &check_;
  fresh.rt = gRT;
  // Call serves smm_, so the block is placed by hand to reach the fresh instance, which has never
  // taken a view.
  std::memcpy(area_, GetStructureBlock(kSystem).data(), kPnpGetStructureBlock);
  EXPECT_EQ(InSmm([&] { return ServePnpRequest(fresh, kPnpGetStructureSmi, Address(area_)); }), kPnpBadParameter);
  // A record whose strings run past the capacity.
  SetMem(S().store.table, S().store.capacity, 'A');
  EXPECT_EQ(Call(kPnpGetStructureSmi, GetStructureBlock(kSystem)), kPnpBadParameter);
  EXPECT_EQ(SetString(kSystem, 0x05, "x"), kPnpBadParameter);
}

TEST_F(PnpTest, TheViewComesOnlyFromVariablesThatHoldWhatTheyMust) {
  struct Case {
    const CHAR16 *name;
    Bytes value;
  };
  const UINT64 smram = Platform().Smm().SmramRanges().front().PhysicalStart;
  const Case cases[] = {{kSmbiosEntryPointTableName, Bytes(4, 0)},
                        {kMaximumTableSizeName, Bytes(8, 0)},
                        {kSmbiosScratchBufferName, Bytes(reinterpret_cast<const UINT8 *>(&smram), reinterpret_cast<const UINT8 *>(&smram) + 8)},
                        {kSmbiosV3EntryPointTableName, Bytes(8, 0)}};
  // Each round damages one variable and republishing at its end restores it, so a failure to take
  // the view is down to that variable alone.
  for (const Case &c : cases) {
    ASSERT_EQ(gRT->SetVariable(c.name, &kSmbiosVariableGuid, 7, c.value.size(), c.value.data()), EFI_SUCCESS);
    SmbiosSmm fresh;
    fresh.smst = Platform().Smm().Smst();
    fresh.check = &check_;
    fresh.rt = gRT;
    EXPECT_TRUE(EFI_ERROR(InSmm([&] { return TakeTableView(fresh); })));
    EXPECT_FALSE(fresh.view.taken);
    PublishSmbiosTable(S());  // the right values again
  }
}

TEST_F(PnpTest, TheNextStartReplaysWhatSmmRecorded) {
  // A table without padding, so that the replayed table is the live one byte for byte.
  SmbiosCoreStop(S());
  S().image = image_;
  Publish(TestTable(false));
  ASSERT_EQ(SetString(kBios, 0x05, "2.0"), kPnpSuccess);
  ASSERT_EQ(SetString(kSystem, 0x05, "Replayed product"), kPnpSuccess);
  ASSERT_EQ(SetString(kBaseboard, 0x07, "MB-SERIAL"), kPnpSuccess);
  ASSERT_EQ(SetString(kChassis, 0x15, "CH-SKU"), kPnpSuccess);
  ASSERT_EQ(SetString(kProcessor, 0x22, "Part-1"), kPnpSuccess);
  ASSERT_EQ(SetString(kSupply, 0x05, "PSU-X"), kPnpSuccess);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(Header(kDmiWordChange, kSupply, 0x0C, 0, 0, 1500), {}, 1)), kPnpSuccess);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(Header(kDmiBlockChange, kSystem, 0x08, 4), Bytes{9, 9, 9, 9}, 1)), kPnpSuccess);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(Header(kDmiByteChange, kChassis, 0x05, 0, 0x80, 0x11), {}, 1)), kPnpSuccess);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(Header(kDmiByteChange, kOem, 0x04, 0, 0, 1), {}, 1)), kPnpSuccess);
  ASSERT_EQ(SetString(kOem, 0x04, "First OEM"), kPnpSuccess);
  ASSERT_EQ(Call(kPnpSetStructureSmi, SetBlock(Header(kDmiDeleteStructure, kCache, 0), {}, 1)), kPnpSuccess);
  const Bytes live = TableBytes(S());
  SmbiosCoreStop(S());
  S().image = image_;
  // The next start begins from the same unedited table. The variables live on in the fixture's
  // store, so the differences that come back must come from the recorded edits.
  MakeStore(TestTable(false), 0x2000);
  S().board = board_.Protocol();
  ApplyDmiEdits(S(), S().store.capacity, gRT);
  EXPECT_EQ(TableBytes(S()), live);
}

}  // namespace
}  // namespace smbios::testing
