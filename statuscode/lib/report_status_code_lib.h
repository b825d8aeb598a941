// How every driver of ours reports status codes and sends its debug text: through the run-time
// router's `EfiStatusCodeRuntime` and `QelDebugService` in DXE and at run time, through
// `EfiSmmStatusCode` and `QelSmmDebugService` in an SMM image.
#pragma once

#include "uefi/protocol/status_code.h"

// Hooks this image's DEBUG and ASSERT output into the debug-print service (the platform log
// stays the fallback until the service is installed) and, in a run-time image, keeps the located
// protocols valid across the virtual-address change. Call once from the driver entry.
EFI_STATUS StatusCodeLibInit();

// EFI_UNSUPPORTED while no router is installed (or, at run time, none was found before
// ExitBootServices); otherwise the router's status.
EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);

// Reports with a data block of type `dataGuid` carrying `dataSize` bytes. Blocks above
// kMaxExtendedDataSize are refused with EFI_INVALID_PARAMETER.
inline constexpr UINTN kMaxExtendedDataSize = 0x200 - sizeof(EFI_STATUS_CODE_DATA);
EFI_STATUS ReportStatusCodeEx(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                              const EFI_GUID *dataGuid, const void *data, UINTN dataSize);

// Reports a text as string data, as the routers print it on the serial console.
EFI_STATUS ReportStatusCodeWithString(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const CHAR8 *text);

#define REPORT_PROGRESS_CODE(value) ReportStatusCode(EFI_PROGRESS_CODE, (value))
#define REPORT_ERROR_CODE(value) ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, (value))
