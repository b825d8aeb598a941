// The fix-ups' shared state and their string rewrite.
#include "smbios/board_fixups.h"

#include <cstring>

#include "smbios/records.h"

namespace smbios {

FixupState &Fixups() {
  static FixupState state;
  return state;
}

EFI_STATUS SetFixupString(std::span<UINT8> record, UINT16 *size, UINT8 stringNumber, const char *text) {
  if (size == nullptr || text == nullptr || *size > record.size()) return EFI_INVALID_PARAMETER;
  const UINTN textLength = strnlen(text, kMaxFixupText + 1);
  if (textLength > kMaxFixupText) return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> present = record.first(*size);
  if (stringNumber == 0 || stringNumber > StringCount(present)) return EFI_NOT_FOUND;
  UINTN offset = 0;
  UINTN length = 0;
  if (GoToString(present, stringNumber, &offset, &length) != EFI_SUCCESS) return EFI_NOT_FOUND;
  static constexpr char kNoDimm[] = "NO DIMM";
  if (length == sizeof(kNoDimm) - 1 && memcmp(&record[offset], kNoDimm, length) == 0) return EFI_NOT_FOUND;
  UINTN newSize = *size;
  const EFI_STATUS status =
      SetRecordString(record, &newSize, stringNumber, reinterpret_cast<const CHAR8 *>(text), textLength);
  if (status != EFI_SUCCESS) return status;
  if (newSize > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  *size = static_cast<UINT16>(newSize);
  return EFI_SUCCESS;
}

}  // namespace smbios
