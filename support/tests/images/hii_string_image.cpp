// A driver that does what our drivers do at entry with their strings: registers the package list
// it carries, fetches string 1 in the platform language, and reports what it got.
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/images/hii_report.h"

namespace {

SupportHiiReport &Report() {
  static SupportHiiReport report;
  return report;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *) {
  SupportHiiReport &report = Report();
  report.image = imageHandle;
  report.registerStatus = support::RegisterHiiPackages();
  UINTN size = sizeof(report.text);
  report.stringStatus = support::GetHiiString(1, &size, report.text);
  report.hiiHandle = support::State().hiiHandle;
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &kSupportHiiReportGuid, EFI_NATIVE_INTERFACE, &report);
}
