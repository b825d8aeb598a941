/*
 * Fans each status report and debug message out to the registered handlers and then to the board's
 * outputs. One static state object holds the router, the output lists and the text block: the
 * entry fills it, the two event callbacks adapt it, and the protocol members work from it. A
 * report goes to the handlers, then through the simple, text and full lists, while a debug message
 * goes to the handlers and the text list alone. At ExitBootServices the lists are replaced as a
 * whole, and at the address change the stored pointers are converted.
 */
#include "statuscode/status_code_rt.h"

#include "lib/base_lib.h"
#include "statuscode/outputs.h"
#include "statuscode/screen_output.h"
#include "statuscode/debug_members.h"
#include "statuscode/status_text.h"
#include "statuscode/text_block.h"

namespace statuscode {

namespace {

// The fourth list is fed by CheckpointLookup in the first one, so a checkpoint code reaches the
// port and the screen only through that member. Each array is full with its closing null, so
// another member needs a larger array in OutputLists; without the null the loops would run on.
constexpr OutputLists kBootTimeLists = {
    {CheckpointLookup, BeepByTable, nullptr},
    {SerialTextOutput, nullptr},
    {BeepByValue, DataHubOutput, nullptr},
    {PostCodeOutput, ScreenCheckpointOutput, nullptr},
};
// Beeps wait on the timer, and the screen and the data hub belong to boot services.
constexpr OutputLists kRunTimeLists = {
    {CheckpointLookup, nullptr, nullptr},
    {SerialTextOutput, nullptr},
    {nullptr, nullptr, nullptr},
    {PostCodeOutput, nullptr, nullptr},
};

void SendText(StatusCodeRt &s, const CHAR8 *text) {
  for (TextOutput *out = s.lists.text; *out != nullptr; ++out) (*out)(0, text);
}

void DeliverDebugText(StatusCodeRt &s, DebugMessageBlock &block) {
  // Handlers get the message as status-code data through the block's header, the outputs only its
  // text. The simple and full lists are not walked, so a debug message causes no beep or
  // checkpoint by itself.
  RouteToHandlers(s.router, EFI_DEBUG_CODE, kDebugMessageValue, 0, nullptr, &block.Header);
  SendText(s, block.Text);
}

// Ties the shared debug members to this driver's state; static functions suffice because State()
// finds the one instance.
struct Router {
  static DebugChannel &Channel() { return State().debug; }
  static void Deliver(DebugMessageBlock &block) { DeliverDebugText(State(), block); }
};
using DebugMembers = DebugServiceMembers<Router>;

EFI_STATUS EFIAPI RegisterMember(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) { return RscRegister(State().router, callback, tpl); }
EFI_STATUS EFIAPI UnregisterMember(EFI_RSC_HANDLER_CALLBACK callback) { return RscUnregister(State().router, callback); }

// Reports made after this walk the short lists, so the outputs themselves need no check of the
// flag.
void EFIAPI OnExitBootServices(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  s.afterExitBootServices = true;
  RouterExitBootServices(s.router);
  s.lists = kRunTimeLists;
}

// ConvertPointer rewrites the pointer in place, so each one must pass through here exactly once; a
// second pass would treat a virtual address as a physical one.
template <typename T>
void Convert(EFI_RUNTIME_SERVICES *rt, T &pointer) {
  rt->ConvertPointer(0, reinterpret_cast<void **>(&pointer));
}

// Null entries are skipped because ConvertPointer rejects a null address when its first argument
// is 0, and they have to stay null to end the list.
template <typename T, UINTN N>
void ConvertList(EFI_RUNTIME_SERVICES *rt, T (&list)[N]) {
  for (T &member : list)
    if (member != nullptr) Convert(rt, member);
}

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) {
  StatusCodeRt &s = State();
  // The calls go through this local copy because s.rt itself becomes a virtual address below,
  // which is not yet usable during the event.
  EFI_RUNTIME_SERVICES *rt = s.rt;
  ConvertList(rt, s.lists.simple);
  ConvertList(rt, s.lists.text);
  ConvertList(rt, s.lists.full);
  ConvertList(rt, s.lists.checkpoint);
  Convert(rt, s.debugService.Print);
  Convert(rt, s.debugService.Assert);
  Convert(rt, s.debugService.PrintWithModule);
  Convert(rt, s.debugService.PrintWithModuleBaseList);
  Convert(rt, s.debugService.AssertWithModule);
  Convert(rt, s.debug.block);
  RouterConvertPointers(s.router, rt);
  Convert(rt, s.st);
  Convert(rt, s.rt);
}

void CloseIfOpen(EFI_BOOT_SERVICES *bs, EFI_EVENT &event) {
  if (event != nullptr) bs->CloseEvent(event);
  event = nullptr;
}

// Undoes what the entry did before it failed, so nothing keeps pointing into an image the core
// is about to unload.
void UndoEntry(StatusCodeRt &s) {
  EFI_BOOT_SERVICES *bs = s.bs;
  // A null handle means the protocol was never installed. The other steps also go by null fields,
  // so this can run after a failure at any stage of the entry.
  if (s.debugHandle != nullptr) bs->UninstallProtocolInterface(s.debugHandle, &kQelDebugServiceGuid, &s.debugService);
  ScreenOutputShutdown(s);
  DataHubOutputShutdown(s);
  CloseIfOpen(bs, s.exitBootServicesEvent);
  CloseIfOpen(bs, s.virtualAddressEvent);
  if (s.debug.block != nullptr) bs->FreePool(s.debug.block);
  s = StatusCodeRt{};
}

}  // namespace

StatusCodeRt &State() {
  static StatusCodeRt state;
  return state;
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                                   const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRt &s = State();
  RouteToHandlers(s.router, type, value, instance, callerId, data);
  for (SimpleOutput *out = s.lists.simple; *out != nullptr; ++out) (*out)(0, type, value);
  {
    // The inner scope ends the use of the text block before the full outputs run. A length of 0,
    // as for a progress code without data, means there is nothing to send.
    TextBlock text(s.debug.block, s.debug.blockBusy);
    if (StatusCodeToText(type, value, data, text.Text(), kRuntimeErrorText) != 0) SendText(s, text.Block().Text);
  }
  for (FullOutput *out = s.lists.full; *out != nullptr; ++out) (*out)(0, type, value, instance, callerId, data);
  return EFI_SUCCESS;
}

EFI_STATUS StatusCodeRtEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  StatusCodeRt &s = State();
  // UndoEntry reads null fields as steps not taken, so the entry has to start from the defaults.
  s = StatusCodeRt{};
  s.imageHandle = imageHandle;
  s.st = systemTable;
  s.bs = systemTable->BootServices;
  s.rt = systemTable->RuntimeServices;
  s.lists = kBootTimeLists;
  EFI_BOOT_SERVICES *bs = s.bs;

  EFI_STATUS status = bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr, &s.exitBootServicesEvent);
  if (!EFI_ERROR(status))
    status = bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &s.virtualAddressEvent);
  if (EFI_ERROR(status)) {
    UndoEntry(s);
    return status;
  }

  void *block = nullptr;
  // Runtime memory, because reports are still turned into text in this block after
  // ExitBootServices.
  status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(DebugMessageBlock), &block);
  if (EFI_ERROR(status)) {
    UndoEntry(s);
    return status;
  }
  s.debug.block = static_cast<DebugMessageBlock *>(block);
  InitDebugMessageBlock(*s.debug.block);

  s.serialEnabled = SerialPortInit();
  ScreenOutputInit(s);
  DataHubOutputInit(s);

  s.debugService = DebugMembers::Table<QelDebugService>(kQelDebugServiceRevision);
  status = bs->InstallProtocolInterface(&s.debugHandle, &kQelDebugServiceGuid, EFI_NATIVE_INTERFACE, &s.debugService);
  if (EFI_ERROR(status)) {
    // Nothing was installed, so UndoEntry must not try to uninstall it.
    s.debugHandle = nullptr;
    UndoEntry(s);
    return status;
  }

  status = RouterInit(s.router, bs);
  if (EFI_ERROR(status)) {
    UndoEntry(s);
    return status;
  }

  s.rscHandler = {RegisterMember, UnregisterMember};
  s.statusCode = {ReportStatusCode};
  // Installs both protocols on one new handle or neither, so a failure leaves none to remove. The
  // cast makes the closing null a full pointer in the variable argument list.
  status = bs->InstallMultipleProtocolInterfaces(&s.routerHandle, &kEfiRscHandlerGuid, &s.rscHandler, &kEfiStatusCodeRuntimeGuid,
                                                 &s.statusCode, static_cast<void *>(nullptr));
  if (EFI_ERROR(status)) {
    // UndoEntry does not free the router's table but does clear the pointer to it, so the table
    // has to go first.
    bs->FreePool(s.router.table);
    UndoEntry(s);
    return status;
  }
  return EFI_SUCCESS;
}

// ---- Output-list members --------------------------------------------------------------------

void EFIAPI CheckpointLookup(UINTN, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  const CheckpointRow *table = CheckpointTableFor(type);
  if (table == nullptr) return;
  const UINT8 code = LookupCode(table, value);
  // 0 means there is no checkpoint for this value, so 0 itself is never sent.
  if (code == 0) return;
  for (CheckpointOutput *out = State().lists.checkpoint; *out != nullptr; ++out) (*out)(0, code);
}

void EFIAPI BeepByTable(UINTN, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) { BeepByTableFor(type, value); }

EFI_STATUS EFIAPI BeepByValue(UINTN, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *,
                              const EFI_STATUS_CODE_DATA *) {
  BeepByValueFor(value);
  return EFI_SUCCESS;
}

void EFIAPI PostCodeOutput(UINTN, UINT8 code) { WritePostCode(code); }

void EFIAPI SerialTextOutput(UINTN, const CHAR8 *text) {
  if (!State().serialEnabled || text == nullptr) return;
  // The length is capped at the message text size, so a longer text is cut there.
  SerialSendText(std::string_view(text, AsciiStrnLenS(text, kDebugMessageTextSize)));
}

}  // namespace statuscode
