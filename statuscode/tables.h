// The tables both status-code routers use: checkpoint codes, beep counts, error texts, the names
// of the processor exceptions and the screen palette. Each table ends with a row whose Value is 0.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/status_code.h"

namespace statuscode {

struct CheckpointRow {
  UINT32 Value;
  UINT8 Code;  // a checkpoint byte, or a beep count in a beep table
};

struct ErrorMessageRow {
  UINT32 Value;
  UINT32 Reserved;
  const CHAR8 *Text;
};
static_assert(sizeof(ErrorMessageRow) == 16);

extern const CheckpointRow kProgressCheckpoints[];
extern const CheckpointRow kErrorCheckpoints[];
extern const CheckpointRow kProgressBeeps[];
extern const CheckpointRow kErrorBeeps[];
extern const ErrorMessageRow kErrorMessages[];
extern const ErrorMessageRow kSmmErrorMessages[];

// Rows before the terminator, for tests and tools that walk a table.
std::span<const CheckpointRow> Rows(const CheckpointRow *table);
std::span<const ErrorMessageRow> Rows(const ErrorMessageRow *table);

// The code of the first row whose Value is the whole status-code value; 0 when none.
UINT8 LookupCode(const CheckpointRow *table, EFI_STATUS_CODE_VALUE value);
// The text of the row with this exact value, or nullptr.
const CHAR8 *LookupErrorText(const ErrorMessageRow *table, EFI_STATUS_CODE_VALUE value);

// Tables by report type: Type low byte 1 (progress) or 2 (error); nullptr for any other type.
const CheckpointRow *CheckpointTableFor(EFI_STATUS_CODE_TYPE type);
const CheckpointRow *BeepTableFor(EFI_STATUS_CODE_TYPE type);

// "Unknown" above 19.
const CHAR8 *CpuExceptionName(UINT32 number);

inline constexpr UINTN kPaletteSize = 16;
extern const QelBltPixel kPalette[kPaletteSize];
inline constexpr UINT8 kDefaultForeground = 15;
inline constexpr UINT8 kDefaultBackground = 0;

}  // namespace statuscode
