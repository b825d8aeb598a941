/*
 * Shows the latest checkpoint code on the console and logs progress and error reports in the data
 * hub, each once the protocol it needs has appeared. The Init functions wait for those protocols,
 * and the notify functions store what they find in the shared StatusCodeRt. A checkpoint only
 * stores its code and signals an event; DrawNotify does the drawing when the priority allows.
 * Ready-to-boot closes the screen events and ends that output, while the data hub output goes on.
 */
#include "statuscode/screen_output.h"

#include "lib/print.h"
#include "statuscode/tables.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"

namespace statuscode {

namespace {

constexpr UINTN kSetupForegroundOffset = 8;
constexpr UINTN kSetupBackgroundOffset = 9;
constexpr UINTN kCodeTextChars = 10;

// Clears the handle after closing, so ready-to-boot and shutdown can both close the same event
// without closing it twice.
void CloseEvent(StatusCodeRt &s, EFI_EVENT &event) {
  if (event != nullptr) s.bs->CloseEvent(event);
  event = nullptr;
}

// The colours come from `Setup` once it can be read; an index outside the palette keeps the
// default for that colour.
void ReadColours(StatusCodeRt &s) {
  ScreenOutput &screen = s.screen;
  if (screen.coloursRead) return;
  UINTN size = 0;
  UINT32 attributes = 0;
  // A first read with size 0 only asks for the length. Any other answer, or fewer than 10 bytes,
  // leaves coloursRead unset, so the next graphics draw tries again.
  EFI_STATUS status = s.rt->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size <= kSetupBackgroundOffset) return;
  void *buffer = nullptr;
  if (EFI_ERROR(s.bs->AllocatePool(EfiBootServicesData, size, &buffer))) return;
  UINTN got = size;
  status = s.rt->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &got, buffer);
  // The length is checked again because the second read may return less than the first one
  // announced.
  if (!EFI_ERROR(status) && got > kSetupBackgroundOffset) {
    const UINT8 foreground = static_cast<const UINT8 *>(buffer)[kSetupForegroundOffset];
    const UINT8 background = static_cast<const UINT8 *>(buffer)[kSetupBackgroundOffset];
    if (foreground < kPaletteSize) screen.foreground = kPalette[foreground];
    if (background < kPaletteSize) screen.background = kPalette[background];
    // Set even when an index was outside the palette, so the variable is not read again for each
    // draw.
    screen.coloursRead = true;
  }
  s.bs->FreePool(buffer);
}

void EFIAPI DrawNotify(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  ScreenOutput &screen = s.screen;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *conOut = s.st->ConOut;
  if (screen.consoleControl == nullptr || conOut == nullptr || screen.postManager == nullptr) return;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  if (EFI_ERROR(screen.consoleControl->GetMode(screen.consoleControl, &mode, nullptr, nullptr))) return;
  CHAR16 text[kCodeTextChars];
  // The size is given in bytes, not characters, as UnicodeSPrint expects.
  UnicodeSPrint(text, sizeof(text), u"%X", screen.code);
  if (mode == EfiConsoleControlScreenText) {
    if (conOut->Mode == nullptr) return;
    UINTN columns = 0, rows = 0;
    if (EFI_ERROR(conOut->QueryMode(conOut, UINTN(conOut->Mode->Mode), &columns, &rows))) return;
    // The code goes three columns from the right on the last row; a screen too small has no
    // such corner.
    if (columns < 3 || rows < 1) return;
    // The cursor is saved and put back, so text that others are printing continues where it was.
    const INT32 column = conOut->Mode->CursorColumn, row = conOut->Mode->CursorRow;
    // On an 80 by 25 screen this is column 77, row 24. Two hex digits then end at column 78 and
    // leave the last cell free; filling it could scroll the screen.
    conOut->SetCursorPosition(conOut, columns - 3, rows - 1);
    conOut->OutputString(conOut, text);
    conOut->SetCursorPosition(conOut, UINTN(column), UINTN(row));
  } else if (mode == EfiConsoleControlScreenGraphics) {
    ReadColours(s);
    screen.postManager->DrawString(text, 0, 0, 4, screen.foreground, screen.background);
  }
}

// Ready-to-boot ends the screen output. It runs once: the event is created once and closes itself.
void EFIAPI ReadyToBootNotify(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  ScreenOutput &screen = s.screen;
  // A draw that is already pending finds this null and returns; the ended flag keeps
  // ConsoleControlNotify from setting it again.
  screen.consoleControl = nullptr;
  screen.ended = true;
  CloseEvent(s, screen.drawEvent);
  CloseEvent(s, screen.registrationEvent);
  CloseEvent(s, screen.readyToBootEvent);
}

void EFIAPI ConsoleControlNotify(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  ScreenOutput &screen = s.screen;
  if (screen.consoleControl != nullptr || screen.ended) return;
  void *postManager = nullptr;
  screen.postManager = EFI_ERROR(s.bs->LocateProtocol(&kQelPostManagerGuid, nullptr, &postManager))
                           ? nullptr
                           : static_cast<QelPostManager *>(postManager);
  void *consoleControl = nullptr;
  // The first run may come before the protocol is installed. The registration event then stays
  // open and a later installation runs this again.
  if (!EFI_ERROR(s.bs->LocateProtocol(&kEfiConsoleControlGuid, nullptr, &consoleControl)) && consoleControl != nullptr) {
    screen.consoleControl = static_cast<EfiConsoleControl *>(consoleControl);
    CloseEvent(s, screen.registrationEvent);
  }
  // Made on the first run, whether or not the console was found; the null test keeps later runs
  // from making a second one.
  if (screen.readyToBootEvent == nullptr) {
    EFI_EVENT event = nullptr;
    if (!EFI_ERROR(s.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr, &kEfiEventReadyToBootGuid, &event)))
      screen.readyToBootEvent = event;
  }
}

void EFIAPI DataHubNotify(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  if (s.dataHub.hub != nullptr) return;
  void *hub = nullptr;
  // Not finding the hub is normal on the first run; the event stays registered for the next
  // installation.
  if (EFI_ERROR(s.bs->LocateProtocol(&kEfiDataHubGuid, nullptr, &hub)) || hub == nullptr) return;
  s.dataHub.hub = static_cast<EfiDataHub *>(hub);
  CloseEvent(s, s.dataHub.registrationEvent);
}

// Creates the notify event, registers it for `protocol` and runs it once for an instance that
// is installed already.
void WaitForProtocol(StatusCodeRt &s, const EFI_GUID &protocol, EFI_EVENT_NOTIFY notify, EFI_EVENT &event, void *&registration) {
  if (EFI_ERROR(s.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &event))) {
    event = nullptr;
    return;
  }
  // Registered before the manual signal below, so an instance installed between the two steps is
  // not missed. On failure the event is closed and left null.
  if (EFI_ERROR(s.bs->RegisterProtocolNotify(&protocol, event, &registration))) {
    CloseEvent(s, event);
    return;
  }
  s.bs->SignalEvent(event);
}

}  // namespace

void ScreenOutputInit(StatusCodeRt &s) {
  s.screen.foreground = kPalette[kDefaultForeground];
  s.screen.background = kPalette[kDefaultBackground];
  // Without this event there is nothing to draw with, so the console is not waited for and
  // ScreenCheckpointOutput returns early.
  if (EFI_ERROR(s.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, DrawNotify, nullptr, &s.screen.drawEvent))) {
    s.screen.drawEvent = nullptr;
    return;
  }
  WaitForProtocol(s, kEfiConsoleControlGuid, ConsoleControlNotify, s.screen.registrationEvent, s.screen.registration);
}

void DataHubOutputInit(StatusCodeRt &s) {
  WaitForProtocol(s, kEfiDataHubGuid, DataHubNotify, s.dataHub.registrationEvent, s.dataHub.registration);
}

void ScreenOutputShutdown(StatusCodeRt &s) {
  CloseEvent(s, s.screen.drawEvent);
  CloseEvent(s, s.screen.registrationEvent);
  CloseEvent(s, s.screen.readyToBootEvent);
}

void DataHubOutputShutdown(StatusCodeRt &s) { CloseEvent(s, s.dataHub.registrationEvent); }

void EFIAPI ScreenCheckpointOutput(UINTN, UINT8 code) {
  StatusCodeRt &s = State();
  // Null before setup, after ready-to-boot and after shutdown, so boot services are not called in
  // those states.
  if (s.screen.drawEvent == nullptr) return;
  // Only the latest code is kept: if 0x10 and 0x11 arrive before the draw runs, 0x11 alone is
  // shown.
  s.screen.code = code;
  s.bs->SignalEvent(s.screen.drawEvent);
}

EFI_STATUS EFIAPI DataHubOutput(UINTN, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRt &s = State();
  EfiDataHub *hub = s.dataHub.hub;
  if (hub == nullptr) return EFI_NOT_AVAILABLE_YET;
  const UINT32 kind = type & EFI_STATUS_CODE_TYPE_MASK;
  // Debug reports count as handled but are not logged; kinds above them are refused.
  if (kind == EFI_DEBUG_CODE) return EFI_SUCCESS;
  if (kind > EFI_DEBUG_CODE) return EFI_INVALID_PARAMETER;
  // Pool services are not available above TPL_NOTIFY: such a report is not logged.
  const EFI_TPL current = s.bs->RaiseTPL(TPL_HIGH_LEVEL);
  s.bs->RestoreTPL(current);
  if (current > TPL_NOTIFY) return EFI_OUT_OF_RESOURCES;

  // A 20-byte header with 8 bytes of data gives 28. Without data, room is kept for a header that
  // is filled with zeros below, so a record has at least that much behind its head. Adding in 32
  // bits keeps two large 16-bit sizes from wrapping.
  const UINT32 dataSize = data != nullptr ? UINT32(data->HeaderSize) + data->Size : UINT32(sizeof(EFI_STATUS_CODE_DATA));
  const UINT32 recordSize = sizeof(DATA_HUB_STATUS_CODE_DATA_RECORD) + dataSize;
  void *buffer = nullptr;
  if (EFI_ERROR(s.bs->AllocatePool(EfiBootServicesData, recordSize, &buffer))) return EFI_OUT_OF_RESOURCES;
  auto *record = static_cast<UINT8 *>(buffer);
  // A report without a caller is logged under the default caller GUID.
  DATA_HUB_STATUS_CODE_DATA_RECORD head{type, value, instance, callerId != nullptr ? *callerId : kStatusCodeDefaultCallerGuid};
  std::memcpy(record, &head, sizeof(head));
  if (data != nullptr)
    std::memcpy(record + sizeof(head), data, dataSize);
  else
    std::memset(record + sizeof(head), 0, dataSize);
  // Debug and higher kinds have returned already, so class 0 is left for a type whose kind bits
  // are zero.
  const UINT64 recordClass = kind == EFI_PROGRESS_CODE ? EFI_DATA_RECORD_CLASS_PROGRESS_CODE
                             : kind == EFI_ERROR_CODE  ? EFI_DATA_RECORD_CLASS_ERROR
                                                       : 0;
  const EFI_STATUS status = hub->LogData(hub, &kStatusCodeRecordGuid, &kEfiStatusCodeRuntimeGuid, recordClass, record, recordSize);
  // Freed whether or not the hub accepted the record; the hub's status is what the caller gets.
  s.bs->FreePool(buffer);
  return status;
}

}  // namespace statuscode
