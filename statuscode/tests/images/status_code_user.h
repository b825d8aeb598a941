// What the status-code library's test drivers offer a test: calls made from inside the driver,
// through its own copy of the library.
#pragma once

#include "uefi/base.h"
#include "uefi/status_code.h"

struct StatusCodeUser {
  EFI_STATUS(EFIAPI *Report)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
  EFI_STATUS(EFIAPI *ReportText)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const CHAR8 *text);
  EFI_STATUS(EFIAPI *ReportData)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const void *data, UINTN size);
  void(EFIAPI *Print)(const CHAR8 *text);
  EFI_STATUS entryReport;  // what the report made in the entry point returned
};
inline constexpr EFI_GUID kStatusCodeUserGuid = {0x5C0DE5E1, 0x7A11, 0x4B2C, {0x9E, 0x01, 0x6D, 0x2F, 0x11, 0x8A, 0x42, 0x01}};
inline constexpr EFI_GUID kStatusCodeSmmUserGuid = {0x5C0DE5E1, 0x7A11, 0x4B2C, {0x9E, 0x01, 0x6D, 0x2F, 0x11, 0x8A, 0x42, 0x02}};
