/*
 * Holds the constant lookup data for status codes and the searches over it. A report's type first
 * selects a checkpoint or beep table; a linear scan then compares the whole value with each row
 * until it matches or meets the row whose Value is 0. Error texts are found by the same scan, in
 * whichever table the caller passes. Exception names and palette colours are indexed directly
 * instead. Everything here is constant, so the functions can be called in any order.
 */
#include "statuscode/tables.h"

namespace statuscode {

// Rows are ordered by Code, not by Value, so a binary search on Value would fail. The closing zero
// row is what stops the scans; without it they run off the array.
const CheckpointRow kProgressCheckpoints[] = {
    {0x03041000, 0x60}, {0x03108000, 0x61}, {0x00061007, 0x62}, {0x00018000, 0x63},
    {0x00061004, 0x68}, {0x00061005, 0x69}, {0x00061006, 0x6A}, {0x00061008, 0x70},
    {0x00061009, 0x71}, {0x0006100A, 0x72}, {0x03058000, 0x78}, {0x03051009, 0x79},
    {0x03041001, 0x90}, {0x03051005, 0x91}, {0x02010000, 0x92}, {0x02011002, 0x93},
    {0x02011000, 0x94}, {0x02011001, 0x95}, {0x02010004, 0x96}, {0x01030000, 0x97},
    {0x01010000, 0x98}, {0x02060000, 0x99}, {0x02020000, 0x9A}, {0x02020001, 0x9B},
    {0x02020003, 0x9C}, {0x02020004, 0x9D}, {0x02080000, 0xA0}, {0x02080001, 0xA1},
    {0x02080003, 0xA2}, {0x02080004, 0xA3}, {0x02070000, 0xA4}, {0x02070001, 0xA5},
    {0x02070003, 0xA6}, {0x02070004, 0xA7}, {0x03051006, 0xA8}, {0x03050007, 0xA9},
    {0x03050006, 0xAB}, {0x03051001, 0xAD}, {0x03051002, 0xAE}, {0x03101019, 0xAF},
    {0x03111004, 0xB0}, {0x03051004, 0xB1}, {0x03051000, 0xB2}, {0x0311100A, 0xB3},
    {0x02020006, 0xB4}, {0x02010006, 0xB5}, {0x03108001, 0xB6}, {0x03108002, 0xB7},
    {0, 0},
};

// A value can also stand in the progress table with another code: 0x03041000 is 0x60 as progress
// and 0xD3 as an error.
const CheckpointRow kErrorCheckpoints[] = {
    {0x00018001, 0xD0}, {0x00061001, 0xD1}, {0x00061002, 0xD2}, {0x03041000, 0xD3},
    {0x02010009, 0xD4}, {0x03051000, 0xD5}, {0x01030003, 0xD6}, {0x01010003, 0xD7},
    {0x03051001, 0xD8}, {0x03051002, 0xD9}, {0x03051003, 0xDA}, {0x00051008, 0xDB},
    {0x03111000, 0xDC},
    {0, 0},
};

// Holds only the terminator, so every lookup gives 0. It still differs from nullptr, which
// BeepTableFor returns for types that have no table.
const CheckpointRow kProgressBeeps[] = {
    {0, 0},
};

// Code is a number of beeps here: 0x03041000 gives 4 and 0x02010009 gives 8.
const CheckpointRow kErrorBeeps[] = {
    {0x03041000, 4}, {0x01030003, 5}, {0x01010003, 5}, {0x03051001, 1},
    {0x00051008, 6}, {0x03111000, 7}, {0x02010009, 8},
    {0, 0},
};

const ErrorMessageRow kErrorMessages[] = {
    {0x00051008, 0, "Flash update failed"},
    {0x03041000, 0, "Some Architectural Protocols are not available"},
    {0x00018001, 0, "DXE CPU initialization error"},
    {0x00011002, 0, "CPU mismatch"},
    {0x0001100A, 0, "Microcode updated failed"},
    {0x00061001, 0, "DXE NB initialization error"},
    {0x00061000, 0, "Bad battery"},
    {0x00061002, 0, "DXE SB initialization error"},
    {0x03051000, 0, "Not enough space for legacy OpROM"},
    {0x03051001, 0, "Invalid password"},
    {0x03051004, 0, "Invalid HDD password"},
    {0x03051002, 0, "Boot option loading failed"},
    {0x03051003, 0, "Boot option failed"},
    {0x03111000, 0, "Reset protocol is not available"},
    {0x02010009, 0, "PCI resource allocation failure(out of resources)"},
    {0x02081002, 0, "HDD SMART error"},
    {0x02080006, 0, "ATA controller error"},
    {0x02080005, 0, "ATA device failure"},
    {0x01011001, 0, "Stuck key"},
    {0x01010006, 0, "Keyboard controller error"},
    {0x01011002, 0, "Keyboard buffer full"},
    {0x01030003, 0, "No ConOut"},
    {0x01010003, 0, "No ConIn"},
    {0x03058006, 0, "MBR or GPT is write protected"},
    {0x0300000A, 0, "Bad Date/Time"},
    {0, 0, nullptr},
};

// Shares no value with kErrorMessages, so the wrong table yields no text rather than a wrong one.
const ErrorMessageRow kSmmErrorMessages[] = {
    {0x00051002, 0, "Correctable memory error"},
    {0x00051003, 0, "Uncorrectable memory error"},
    {0x00011006, 0, "CPU thermal error"},
    {0x00011007, 0, "CPU low voltage"},
    {0x00011008, 0, "CPU high voltage"},
    {0x0001100B, 0, "Correctable CPU ECC error"},
    {0x0001100C, 0, "Uncorrectable CPU ECC error"},
    {0, 0, nullptr},
};

namespace {

// The index is the exception number. The empty strings keep places 7, 9 and 15 so that later names
// stay aligned, such as "Page fault" at 14 and "SIMD" at 19.
constexpr const CHAR8 *kCpuExceptionNames[] = {
    "Divide error", "Debug", "NMI", "Breakpoint", "Overflow", "Bound", "Invalid opcode", "",
    "Double fault", "", "Invalid TSS", "Segment not present", "Stack fault", "General protection fault",
    "Page fault", "", "Floating point error", "Alignment check", "Machine Check", "SIMD",
};

// Counts up to the zero row and leaves it out of the span: kErrorBeeps gives 7 rows and
// kProgressBeeps an empty span.
template <typename Row>
std::span<const Row> RowsOf(const Row *table) {
  UINTN n = 0;
  while (table[n].Value != 0) ++n;
  return {table, n};
}

}  // namespace

std::span<const CheckpointRow> Rows(const CheckpointRow *table) { return RowsOf(table); }
std::span<const ErrorMessageRow> Rows(const ErrorMessageRow *table) { return RowsOf(table); }

// Needs a real table, so a nullptr from CheckpointTableFor or BeepTableFor must be caught first.
// Value 0 cannot match, because the terminator ends the loop before the comparison.
UINT8 LookupCode(const CheckpointRow *table, EFI_STATUS_CODE_VALUE value) {
  for (const CheckpointRow *row = table; row->Value != 0; ++row)
    if (row->Value == value) return row->Code;
  return 0;
}

// Returns the table's own static string, so the caller must not free it.
const CHAR8 *LookupErrorText(const ErrorMessageRow *table, EFI_STATUS_CODE_VALUE value) {
  for (const ErrorMessageRow *row = table; row->Value != 0; ++row)
    if (row->Value == value) return row->Text;
  return nullptr;
}

// The mask drops the bits outside the type field, such as the severity, so errors of different
// severity share one table.
const CheckpointRow *CheckpointTableFor(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return kProgressCheckpoints;
    case EFI_ERROR_CODE: return kErrorCheckpoints;
    default: return nullptr;
  }
}

const CheckpointRow *BeepTableFor(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return kProgressBeeps;
    case EFI_ERROR_CODE: return kErrorBeeps;
    default: return nullptr;
  }
}

// Numbers 7, 9 and 15 give an empty string, not "Unknown"; 20 is the first to give "Unknown".
const CHAR8 *CpuExceptionName(UINT32 number) {
  return number < std::size(kCpuExceptionNames) ? kCpuExceptionNames[number] : "Unknown";
}

// Indexed by colour number: the default foreground 15 picks the last row, with three bytes of
// 0xFF, and the default background 0 picks the first, all zero.
const QelBltPixel kPalette[kPaletteSize] = {
    {0x00, 0x00, 0x00, 0}, {0x98, 0x00, 0x00, 0}, {0x00, 0x98, 0x00, 0}, {0x98, 0x98, 0x00, 0},
    {0x00, 0x00, 0x98, 0}, {0x98, 0x00, 0x98, 0}, {0x00, 0x40, 0x80, 0}, {0x98, 0x98, 0x98, 0},
    {0x10, 0x10, 0x10, 0}, {0xFF, 0x10, 0x10, 0}, {0x10, 0xFF, 0x10, 0}, {0xFF, 0xFF, 0xE0, 0},
    {0x10, 0x10, 0xFF, 0}, {0xF0, 0x10, 0xFF, 0}, {0x10, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0},
};

}  // namespace statuscode
