// The tables as the routers use them: row counts, lookups by the whole value, terminators.
#include <gtest/gtest.h>

#include "statuscode/tables.h"

namespace statuscode {
namespace {

// A row added to or removed from a table has to be matched here. kProgressBeeps has none, which is
// why progress lookups below expect 0 beeps.
TEST(StatusCodeTables, RowCounts) {
  EXPECT_EQ(Rows(kProgressCheckpoints).size(), 48u);
  EXPECT_EQ(Rows(kErrorCheckpoints).size(), 13u);
  EXPECT_EQ(Rows(kProgressBeeps).size(), 0u);
  EXPECT_EQ(Rows(kErrorBeeps).size(), 7u);
  EXPECT_EQ(Rows(kErrorMessages).size(), 25u);
  EXPECT_EQ(Rows(kSmmErrorMessages).size(), 7u);
}

TEST(StatusCodeTables, ValuesAreUniqueWithinATable) {
  // Compares each pair of rows. Two rows with one value would make a lookup's result depend on the
  // search order.
  auto unique = [](auto rows) {
    for (UINTN i = 0; i < rows.size(); ++i)
      for (UINTN j = i + 1; j < rows.size(); ++j)
        if (rows[i].Value == rows[j].Value) return false;
    return true;
  };
  EXPECT_TRUE(unique(Rows(kProgressCheckpoints)));
  EXPECT_TRUE(unique(Rows(kErrorCheckpoints)));
  EXPECT_TRUE(unique(Rows(kErrorBeeps)));
  EXPECT_TRUE(unique(Rows(kErrorMessages)));
}

// A code or beep count of 0 stands for nothing found.
struct LookupCase {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT8 code, beeps;
};
// One value can mean different things by type: 0x03041000 is checkpoint 0x60 as progress, but 0xD3
// with 4 beeps as an error.
constexpr LookupCase kLookups[] = {
    {EFI_PROGRESS_CODE, 0x03041000, 0x60, 0},
    {EFI_ERROR_CODE, 0x03041000, 0xD3, 4},
    {EFI_PROGRESS_CODE, 0x03108002, 0xB7, 0},  // the last progress row
    {EFI_ERROR_CODE, 0x03111000, 0xDC, 7},     // the last error row
    {EFI_ERROR_CODE, 0x02010009, 0xD4, 8},
    {EFI_ERROR_CODE, 0x01010003, 0xD7, 5},
    {EFI_PROGRESS_CODE, 0x03041001 | 0x80000000, 0, 0},  // the whole value must match
    {EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03051001, 0xD8, 1},  // severity bits do not matter
    {EFI_DEBUG_CODE, 0x03041000, 0, 0},
    {0x00000004, 0x03041000, 0, 0},
};

TEST(StatusCodeTables, LookupByTypeAndWholeValue) {
  for (const auto &c : kLookups) {
    const CheckpointRow *checkpoints = CheckpointTableFor(c.type);
    const CheckpointRow *beeps = BeepTableFor(c.type);
    // A type without a table and a value without a row both come out as 0 here.
    EXPECT_EQ(checkpoints ? LookupCode(checkpoints, c.value) : 0, c.code) << std::hex << c.type << "/" << c.value;
    EXPECT_EQ(beeps ? LookupCode(beeps, c.value) : 0, c.beeps) << std::hex << c.type << "/" << c.value;
  }
}

TEST(StatusCodeTables, ErrorTextsAndExceptionNames) {
  EXPECT_STREQ(LookupErrorText(kErrorMessages, 0x0300000A), "Bad Date/Time");
  EXPECT_STREQ(LookupErrorText(kErrorMessages, 0x0001100A), "Microcode updated failed");
  // A missing text is null, not an empty string, and each table has its own set: this value is
  // found in the SMM table below.
  EXPECT_EQ(LookupErrorText(kErrorMessages, 0x00051003), nullptr);
  EXPECT_STREQ(LookupErrorText(kSmmErrorMessages, 0x00051003), "Uncorrectable memory error");
  EXPECT_EQ(LookupErrorText(kSmmErrorMessages, 0x03041000), nullptr);
  EXPECT_STREQ(CpuExceptionName(0), "Divide error");
  // Exception 7 has an empty name, whereas numbers past the last name, such as 20, give "Unknown".
  EXPECT_STREQ(CpuExceptionName(7), "");
  EXPECT_STREQ(CpuExceptionName(14), "Page fault");
  EXPECT_STREQ(CpuExceptionName(19), "SIMD");
  EXPECT_STREQ(CpuExceptionName(20), "Unknown");
}

TEST(StatusCodeTables, PaletteIsBlueGreenRed) {
  // Unequal channels show a swapped byte order at once.
  EXPECT_EQ(kPalette[1].Blue, 0x98);
  EXPECT_EQ(kPalette[1].Red, 0x00);
  EXPECT_EQ(kPalette[6].Green, 0x40);
  EXPECT_EQ(kPalette[6].Red, 0x80);
  EXPECT_EQ(kPalette[kDefaultForeground].Red, 0xFF);
  EXPECT_EQ(kPalette[kDefaultBackground].Red, 0x00);
}

}  // namespace
}  // namespace statuscode
