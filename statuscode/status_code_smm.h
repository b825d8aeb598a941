// StatusCodeSmm: the SMM twin of the run-time router. Handlers are always called directly, the
// outputs are the POST code and the serial text, and nothing here calls through the DXE tables.
#pragma once

#include "statuscode/text_block.h"
#include "uefi/protocol/status_code.h"
#include "uefi/smm.h"

namespace statuscode {

inline constexpr UINT32 kSmmRscCapacity = 9;

struct SmmHandlerTable {
  UINT32 Count;  // entries in use or once used
  EFI_SMM_RSC_HANDLER_CALLBACK Callbacks[kSmmRscCapacity];
};

// The chip maker's post-code capture; nullptr while the platform configuration leaves it off.
using PostCodeHook = void (*)(UINT32 postCode);

// Everything StatusCodeSmm keeps between calls.
struct StatusCodeSmm {
  EFI_SYSTEM_TABLE *st = nullptr;  // kept for the record only; SMM code never calls through it
  EFI_RUNTIME_SERVICES *rt = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  SmmHandlerTable table{};
  UINT16 routerBusy = 0;
  DebugChannel debug;
  PostCodeHook postCodeHook = nullptr;

  EfiSmmRscHandler rscHandler{};
  EfiSmmStatusCode statusCode{};
  QelSmmDebugService debugService{};
  EFI_HANDLE debugHandle = nullptr;
  EFI_HANDLE handle = nullptr;
};

StatusCodeSmm &SmmState();

EFI_STATUS StatusCodeSmmEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst);

EFI_STATUS SmmRscRegister(StatusCodeSmm &s, EFI_SMM_RSC_HANDLER_CALLBACK callback);
EFI_STATUS SmmRscUnregister(StatusCodeSmm &s, EFI_SMM_RSC_HANDLER_CALLBACK callback);
EFI_STATUS SmmRouteToHandlers(StatusCodeSmm &s, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);

EFI_STATUS EFIAPI SmmReportStatusCode(const EfiSmmStatusCode *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                      UINT32 instance, const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);

void EFIAPI SmmCheckpointLookup(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
void EFIAPI SmmPostCodeOutput(UINTN reserved, UINT8 code);
void EFIAPI SmmSerialTextOutput(UINTN reserved, const CHAR8 *text);

}  // namespace statuscode
