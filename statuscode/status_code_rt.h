// StatusCodeRt: the run-time status-code router. It installs `EfiStatusCodeRuntime`,
// `EfiRscHandler` and `QelDebugService`, and sends every report to the registered handlers and to
// the board outputs (POST code, beeps, serial text, the screen corner and the data hub).
#pragma once

#include "statuscode/rsc_router.h"
#include "statuscode/text_block.h"
#include "uefi/protocol/console_control.h"
#include "uefi/protocol/data_hub.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/protocol/status_code.h"
#include "uefi/system_table.h"

namespace statuscode {

// Output-list members; every list call passes 0 first.
using SimpleOutput = void(EFIAPI *)(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
using TextOutput = void(EFIAPI *)(UINTN reserved, const CHAR8 *text);
using FullOutput = EFI_STATUS(EFIAPI *)(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                         const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
using CheckpointOutput = void(EFIAPI *)(UINTN reserved, UINT8 code);

// Each list ends with a null entry.
struct OutputLists {
  SimpleOutput simple[3];
  TextOutput text[2];
  FullOutput full[3];
  CheckpointOutput checkpoint[3];
};

struct ScreenOutput {
  EFI_EVENT drawEvent = nullptr;
  EFI_EVENT registrationEvent = nullptr;
  void *registration = nullptr;
  EFI_EVENT readyToBootEvent = nullptr;
  bool ended = false;  // ready-to-boot has passed
  EfiConsoleControl *consoleControl = nullptr;
  QelPostManager *postManager = nullptr;
  UINT8 code = 0;
  bool coloursRead = false;
  QelBltPixel foreground{};
  QelBltPixel background{};
};

struct DataHubOutputState {
  EFI_EVENT registrationEvent = nullptr;
  void *registration = nullptr;
  EfiDataHub *hub = nullptr;
};

// Everything StatusCodeRt keeps between calls.
struct StatusCodeRt {
  EFI_HANDLE imageHandle = nullptr;
  EFI_SYSTEM_TABLE *st = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;
  EFI_EVENT exitBootServicesEvent = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
  bool afterExitBootServices = false;

  RscRouter router;
  DebugChannel debug;  // the text block and the print and assertion busy words
  OutputLists lists{};

  bool serialEnabled = false;
  ScreenOutput screen;
  DataHubOutputState dataHub;

  EfiRscHandler rscHandler{};
  EfiStatusCodeRuntime statusCode{};
  QelDebugService debugService{};
  EFI_HANDLE debugHandle = nullptr;
  EFI_HANDLE routerHandle = nullptr;
};

// The image's one instance.
StatusCodeRt &State();

// The driver entry: hooks, the text block, the outputs, the protocols. On failure nothing of the
// driver stays installed or hooked.
EFI_STATUS StatusCodeRtEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// The protocol members, for tests that call them without locating the protocols.
EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                                   const EFI_STATUS_CODE_DATA *data);

// The output lists' contents.
void EFIAPI CheckpointLookup(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
void EFIAPI BeepByTable(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
EFI_STATUS EFIAPI BeepByValue(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
EFI_STATUS EFIAPI DataHubOutput(UINTN reserved, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
void EFIAPI PostCodeOutput(UINTN reserved, UINT8 code);
void EFIAPI ScreenCheckpointOutput(UINTN reserved, UINT8 code);
void EFIAPI SerialTextOutput(UINTN reserved, const CHAR8 *text);

}  // namespace statuscode
