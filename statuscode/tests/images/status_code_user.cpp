// A driver that reports and prints the way every driver of ours does, through the status-code
// library. Built as a run-time driver (its pointers move at the virtual-address change) and as an
// SMM driver (it finds the SMM router).
#include "lib/debug.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "statuscode/tests/images/status_code_user.h"

namespace {

EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) { return ReportStatusCode(type, value); }
EFI_STATUS EFIAPI ReportText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const CHAR8 *text) {
  return ReportStatusCodeWithString(type, value, text);
}
EFI_STATUS EFIAPI ReportData(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const void *data, UINTN size) {
  return ReportStatusCodeEx(type, value, 0, nullptr, nullptr, data, size);
}
void EFIAPI Print(const CHAR8 *text) { DEBUG((DEBUG_INFO, "%a", text)); }

StatusCodeUser gUser = {Report, ReportText, ReportData, Print, EFI_NOT_STARTED};

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_STATUS status = StatusCodeLibInit();
  if (EFI_ERROR(status)) return status;
  DEBUG((DEBUG_INFO, "user %a started\n", gSmst != nullptr ? "SMM" : "DXE"));
  gUser.entryReport = REPORT_PROGRESS_CODE(0x03041000);
  EFI_HANDLE handle = nullptr;
  if (gSmst != nullptr) return gSmst->SmmInstallProtocolInterface(&handle, &kStatusCodeSmmUserGuid, EFI_NATIVE_INTERFACE, &gUser);
  return gBS->InstallProtocolInterface(&handle, &kStatusCodeUserGuid, EFI_NATIVE_INTERFACE, &gUser);
}
