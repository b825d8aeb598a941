// Progress codes go through the status-code library to the run-time router; without a router the
// code is dropped and the boot goes on unreported.
#include "boot/boot_manager.h"
#include "statuscode/lib/report_status_code_lib.h"

namespace boot {

EFI_STATUS ReportProgressCode(UINT32 value) { return ReportStatusCode(EFI_PROGRESS_CODE, value); }

}  // namespace boot
