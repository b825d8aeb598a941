// The DSDT's integer Names over a body of AML: NameSegs, prefixes, every encoding, Names at the
// edges of the body, and the way to the DSDT through FADTs of each ACPI generation.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "lib/acpi_aml.h"
#include "lib/base_lib.h"

namespace {

TEST(AmlNameSeg, ShortNamesArePaddedAndLongOnesCut) {
  struct Case {
    const CHAR8 *name;
    const char seg[5];
  };
  const Case kCases[] = {{"SRVV", "SRVV"}, {"AB", "AB__"}, {"", "____"}, {nullptr, "____"}, {"TOOLONG", "TOOL"}, {"_UID", "_UID"}};
  for (const Case &c : kCases) {
    const UINT32 seg = MakeAmlNameSeg(c.name);
    EXPECT_EQ(std::memcmp(&seg, c.seg, 4), 0) << (c.name ? c.name : "NULL");
  }
}

// A body of AML: each Name the patcher may meet.
std::vector<UINT8> Body() {
  return {
      0xA4, 'S', 'R', 'V', 'V',                      // Return (SRVV): the NameSeg, no Name
      0x08, 'S', 'R', 'V', 'V', 0x0B, 0x00, 0x01,    // Name (SRVV, 0x0100)
      0x08, 'K', 'C', 'S', 'D', 0x00,                // Name (KCSD, Zero)
      0x08, '\\', 'B', 'T', 'I', 'D', 0x01,          // Name (\BTID, One)
      0x08, '^', 'S', 'S', 'I', 'S', 0x0A, 0x07,     // Name (^SSIS, 7)
      0x08, 'D', 'W', 'R', 'D', 0x0C, 1, 2, 3, 4,    // DWordPrefix
      0x08, 'Q', 'W', 'R', 'D', 0x0E, 1, 2, 3, 4, 5, 6, 7, 8,
      0x08, 'S', 'T', 'R', 'G', 0x0D, 'x', 0,        // a string: no integer
  };
}

TEST(AmlNames, EachEncodingTakesTheValueInItsOwnWidth) {
  struct Case {
    const char *name;
    UINT64 value;
    EFI_STATUS expected;
    std::vector<UINT8> data;  // the data object afterwards
  };
  const Case kCases[] = {
      {"SRVV", 0x0200, EFI_SUCCESS, {0x0B, 0x00, 0x02}},
      {"SRVV", 0x123456, EFI_SUCCESS, {0x0B, 0x56, 0x34}},  // cut to the Word
      {"KCSD", 1, EFI_SUCCESS, {0x01}},                      // ZeroOp becomes OneOp
      {"KCSD", 2, EFI_INVALID_PARAMETER, {0x00}},            // ZeroOp holds nothing else
      {"BTID", 0, EFI_SUCCESS, {0x00}},                      // behind a root prefix
      {"SSIS", 0x0200, EFI_SUCCESS, {0x0A, 0x00}},           // behind a parent prefix; the low byte
      {"DWRD", 0x11223344, EFI_SUCCESS, {0x0C, 0x44, 0x33, 0x22, 0x11}},
      {"QWRD", ~0ull, EFI_SUCCESS, {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"STRG", 1, EFI_INVALID_PARAMETER, {0x0D, 'x'}},
      {"NONE", 1, EFI_NOT_FOUND, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<UINT8> body = Body();
    const std::vector<UINT8> before = body;
    EXPECT_EQ(SetAmlNameInteger(body, MakeAmlNameSeg(c.name), c.value), c.expected);
    UINTN at = 0;
    if (c.data.empty()) {
      EXPECT_EQ(FindAmlNameObject(body, MakeAmlNameSeg(c.name), &at), EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(FindAmlNameObject(body, MakeAmlNameSeg(c.name), &at), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(body.begin() + at, body.begin() + at + c.data.size()), c.data);
    // Nothing but the integer's own bytes moved.
    for (UINTN i = 0; i < body.size(); ++i)
      if (i < at || i >= at + c.data.size()) {
        EXPECT_EQ(body[i], before[i]) << "byte " << i;
      }
  }
}

TEST(AmlNames, NamesAtTheEdgesOfTheBodyAreNeverWrittenOutside) {
  struct Case {
    const char *what;
    std::vector<UINT8> body;
    EFI_STATUS expected;
  };
  const Case kCases[] = {
      // The NameSeg starts the body: its NameOp would lie before it.
      {"NameSeg first", {'S', 'R', 'V', 'V', 0x0B, 0x00, 0x01}, EFI_NOT_FOUND},
      {"prefix first", {'\\', 'S', 'R', 'V', 'V', 0x0B, 0x00, 0x01}, EFI_NOT_FOUND},
      // The body ends inside the Name.
      {"no data object", {0x08, 'S', 'R', 'V', 'V'}, EFI_NOT_FOUND},
      {"Word cut short", {0x08, 'S', 'R', 'V', 'V', 0x0B, 0x00}, EFI_INVALID_PARAMETER},
      {"QWord cut short", {0x08, 'S', 'R', 'V', 'V', 0x0E, 1, 2, 3, 4, 5, 6, 7}, EFI_INVALID_PARAMETER},
      {"Word at the very end", {0x08, 'S', 'R', 'V', 'V', 0x0B, 0x00, 0x01}, EFI_SUCCESS},
      {"empty body", {}, EFI_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The body sits inside a larger buffer whose other bytes must stay.
    std::vector<UINT8> buffer(c.body.size() + 32, 0xCC);
    std::copy(c.body.begin(), c.body.end(), buffer.begin() + 16);
    buffer[15] = 0x08;  // a NameOp just before the body that must not count
    const std::vector<UINT8> before = buffer;
    std::span<UINT8> body(buffer.data() + 16, c.body.size());
    EXPECT_EQ(SetAmlNameInteger(body, MakeAmlNameSeg("SRVV"), 0x0200), c.expected);
    for (UINTN i = 0; i < buffer.size(); ++i)
      if (i < 16 || i >= 16 + c.body.size()) {
        EXPECT_EQ(buffer[i], before[i]) << "byte " << i << " outside the body";
      }
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(buffer, before);
    }
  }
}

TEST(AmlNames, TheFirstNameWinsAndTheChecksumComesRightAgain) {
  std::vector<UINT8> table(36, 0);
  std::memcpy(table.data(), "DSDT", 4);
  const std::vector<UINT8> names = {0x08, 'K', 'C', 'S', 'D', 0x00, 0x08, 'K', 'C', 'S', 'D', 0x00};
  table.insert(table.end(), names.begin(), names.end());
  WriteUnaligned32(table.data() + 4, static_cast<UINT32>(table.size()));
  FixAcpiChecksum(table);
  ASSERT_EQ(SetAmlNameInteger(std::span<UINT8>(table).subspan(36), MakeAmlNameSeg("KCSD"), 1), EFI_SUCCESS);
  EXPECT_EQ(table[36 + 5], 0x01);
  EXPECT_EQ(table[36 + 11], 0x00) << "only the first Name of that NameSeg";
  EXPECT_NE(CalculateSum8(table.data(), table.size()), 0);
  FixAcpiChecksum(table);
  EXPECT_EQ(CalculateSum8(table.data(), table.size()), 0);
}

// ---- The FADT walk --------------------------------------------------------------------------

// An EfiAcpiSdt over a list of tables, as GetAcpiTable hands them out with their version masks.
struct FakeSdt {
  static std::vector<std::pair<std::span<UINT8>, EFI_ACPI_TABLE_VERSION>> tables;
  static EFI_STATUS EFIAPI GetAcpiTable(UINTN index, EFI_ACPI_SDT_HEADER **table, EFI_ACPI_TABLE_VERSION *version, UINTN *key) {
    if (index >= tables.size()) return EFI_NOT_FOUND;
    *table = reinterpret_cast<EFI_ACPI_SDT_HEADER *>(tables[index].first.data());
    *version = tables[index].second;
    *key = index + 1;
    return EFI_SUCCESS;
  }
  EFI_ACPI_SDT_PROTOCOL protocol = [] {
    EFI_ACPI_SDT_PROTOCOL p{};
    p.GetAcpiTable = GetAcpiTable;
    return p;
  }();
};
std::vector<std::pair<std::span<UINT8>, EFI_ACPI_TABLE_VERSION>> FakeSdt::tables;

std::vector<UINT8> Table(const char *signature, UINT32 length) {
  std::vector<UINT8> t(length, 0);
  std::memcpy(t.data(), signature, 4);
  WriteUnaligned32(t.data() + 4, length);
  return t;
}

// Tables a 32-bit DSDT field can point at: below 4 GB, as firmware memory is.
class LowTables {
 public:
  LowTables() {
    base_ = static_cast<UINT8 *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~LowTables() {
    if (base_ != nullptr) munmap(base_, kSize);
  }
  std::span<UINT8> Add(const char *signature, UINT32 length) {
    std::span<UINT8> t(base_ + used_, length);
    used_ += (length + 15) & ~15u;
    std::memcpy(t.data(), signature, 4);
    WriteUnaligned32(t.data() + 4, length);
    return t;
  }
  bool Ok() const { return base_ != nullptr; }

 private:
  static constexpr UINTN kSize = 0x4000;
  UINT8 *base_ = nullptr;
  UINTN used_ = 0;
};

TEST(FadtWalk, EachGenerationOfFadtLeadsToItsDsdt) {
  LowTables low;
  ASSERT_TRUE(low.Ok());
  std::span<UINT8> legacyDsdt = low.Add("DSDT", 40), newDsdt = low.Add("DSDT", 48), notDsdt = low.Add("SSDT", 40), unlisted = low.Add("DSDT", 40);
  auto address = [](std::span<UINT8> t) { return static_cast<UINT64>(reinterpret_cast<UINTN>(t.data())); };
  constexpr EFI_ACPI_TABLE_VERSION k10 = EFI_ACPI_TABLE_VERSION_1_0B, k20 = EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0;
  struct Case {
    const char *what;
    UINT32 fadtLength;
    EFI_ACPI_TABLE_VERSION version;
    std::span<UINT8> *dsdt32, *xdsdt;
    std::span<UINT8> *expected;
  };
  const Case kCases[] = {
      {"ACPI 1.0b: the 32-bit field", 116, k10, &legacyDsdt, nullptr, &legacyDsdt},
      {"ACPI 1.0b ignores an X_DSDT", 244, k10, &legacyDsdt, &newDsdt, &legacyDsdt},
      {"ACPI 2.0: X_DSDT first", 244, k20, &legacyDsdt, &newDsdt, &newDsdt},
      {"X_DSDT of 0: the 32-bit field", 244, k20, &legacyDsdt, nullptr, &legacyDsdt},
      {"too short for X_DSDT: the 32-bit field", 140, k20, &legacyDsdt, &newDsdt, &legacyDsdt},
      {"X_DSDT ending at the FADT's end", 148, k20, &legacyDsdt, &newDsdt, &newDsdt},
      {"too short for either", 40, k20, &legacyDsdt, &newDsdt, nullptr},
      {"no DSDT at all", 244, k20, nullptr, nullptr, nullptr},
      {"a table that is no DSDT", 244, k20, &notDsdt, nullptr, nullptr},
      // A DSDT the table service never installed is not followed to, whatever lies there.
      {"a DSDT nobody installed", 244, k20, &legacyDsdt, &unlisted, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The FADT's copy ends at its Length: anything read beyond would be outside the allocation.
    std::vector<UINT8> fadt = Table("FACP", c.fadtLength);
    if (c.dsdt32 != nullptr && c.fadtLength >= 44) WriteUnaligned32(fadt.data() + kFadtDsdtOffset, static_cast<UINT32>(address(*c.dsdt32)));
    if (c.xdsdt != nullptr && c.fadtLength >= 148) WriteUnaligned64(fadt.data() + kFadtXDsdtOffset, address(*c.xdsdt));
    std::vector<UINT8> other = Table("APIC", 44);
    FakeSdt::tables = {{other, k20}, {fadt, c.version}, {legacyDsdt, k20}, {newDsdt, k20}, {notDsdt, k20}};
    FakeSdt sdt;
    std::span<UINT8> found;
    const EFI_STATUS status = FindDsdtThroughFadt(&sdt.protocol, &found);
    if (c.expected == nullptr) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(found.data(), c.expected->data());
    EXPECT_EQ(found.size(), c.expected->size());
  }
  FakeSdt::tables.clear();
}

TEST(FadtWalk, AFadtForEachGenerationIsReadTogether) {
  // Platforms that list an ACPI 1.0b FADT beside a 2.0 one: the newer's X_DSDT wins.
  LowTables low;
  ASSERT_TRUE(low.Ok());
  std::span<UINT8> legacyDsdt = low.Add("DSDT", 40), newDsdt = low.Add("DSDT", 48);
  std::vector<UINT8> old = Table("FACP", 116), fresh = Table("FACP", 244);
  WriteUnaligned32(old.data() + kFadtDsdtOffset, static_cast<UINT32>(reinterpret_cast<UINTN>(legacyDsdt.data())));
  WriteUnaligned64(fresh.data() + kFadtXDsdtOffset, reinterpret_cast<UINTN>(newDsdt.data()));
  FakeSdt::tables = {{old, EFI_ACPI_TABLE_VERSION_1_0B}, {fresh, EFI_ACPI_TABLE_VERSION_2_0}, {legacyDsdt, EFI_ACPI_TABLE_VERSION_2_0}, {newDsdt, EFI_ACPI_TABLE_VERSION_2_0}};
  FakeSdt sdt;
  std::span<UINT8> found;
  ASSERT_EQ(FindDsdtThroughFadt(&sdt.protocol, &found), EFI_SUCCESS);
  EXPECT_EQ(found.data(), newDsdt.data());
  FakeSdt::tables.clear();
}

}  // namespace
