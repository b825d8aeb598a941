/*
 * Routes status reports and debug messages inside SMM to registered callbacks, the POST code port
 * and the serial line. The entry sets up one static state object and publishes the debug,
 * registration and reporting protocols, whose members all find that object through SmmState(). A
 * report runs the callbacks first, then the checkpoint lookup, then the conversion to text. The
 * callback table is a fixed array in which removed entries leave holes for later registrations.
 */
#include "statuscode/status_code_smm.h"

#include "lib/base_lib.h"
#include "lib/io.h"
#include "statuscode/outputs.h"
#include "statuscode/debug_members.h"
#include "statuscode/status_text.h"
#include "statuscode/tables.h"

namespace statuscode {

namespace {

// The callbacks get the message as status-code data through the block's header, the serial line
// only its text.
void DeliverDebugText(StatusCodeSmm &s, DebugMessageBlock &block) {
  SmmRouteToHandlers(s, EFI_DEBUG_CODE, kDebugMessageValue, 0, nullptr, &block.Header);
  SmmSerialTextOutput(0, block.Text);
}

struct Router {
  static DebugChannel &Channel() { return SmmState().debug; }
  static void Deliver(DebugMessageBlock &block) { DeliverDebugText(SmmState(), block); }
};
using DebugMembers = DebugServiceMembers<Router>;

EFI_STATUS EFIAPI RegisterMember(EFI_SMM_RSC_HANDLER_CALLBACK callback) { return SmmRscRegister(SmmState(), callback); }
EFI_STATUS EFIAPI UnregisterMember(EFI_SMM_RSC_HANDLER_CALLBACK callback) { return SmmRscUnregister(SmmState(), callback); }

}  // namespace

StatusCodeSmm &SmmState() {
  static StatusCodeSmm state;
  return state;
}

EFI_STATUS SmmRscRegister(StatusCodeSmm &s, EFI_SMM_RSC_HANDLER_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandlerTable &table = s.table;
  INT64 chosen = -1;
  // The scan covers all used entries before anything is stored, so a duplicate behind a hole is
  // still found. The last hole wins: with Count 4 and entries 1 and 2 empty, the new callback goes
  // into entry 2.
  for (UINT32 i = 0; i < table.Count && i < kSmmRscCapacity; ++i) {
    if (table.Callbacks[i] == callback) return EFI_ALREADY_STARTED;
    if (table.Callbacks[i] == nullptr) chosen = i;
  }
  if (chosen < 0) {
    // Count grows only when there is no hole, up to 9 entries; after that registration fails until
    // one is removed.
    if (table.Count >= kSmmRscCapacity) return EFI_OUT_OF_RESOURCES;
    chosen = table.Count++;
  }
  table.Callbacks[chosen] = callback;
  return EFI_SUCCESS;
}

EFI_STATUS SmmRscUnregister(StatusCodeSmm &s, EFI_SMM_RSC_HANDLER_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < s.table.Count && i < kSmmRscCapacity; ++i) {
    if (s.table.Callbacks[i] != callback) continue;
    // Count stays as it is and the other entries do not move, so a callback may remove itself
    // while SmmRouteToHandlers is walking the table.
    s.table.Callbacks[i] = nullptr;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SmmRouteToHandlers(StatusCodeSmm &s, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  if (s.table.Count == 0) return EFI_ACCESS_DENIED;
  // The busy word keeps routing from nesting: a callback that reports a status code itself gets no
  // second round of callbacks. The outputs of that inner report still run, because
  // SmmReportStatusCode ignores this result.
  if (!TryTakeBusy(s.routerBusy)) return EFI_ACCESS_DENIED;
  for (UINT32 i = 0; i < s.table.Count && i < kSmmRscCapacity; ++i)
    if (EFI_SMM_RSC_HANDLER_CALLBACK callback = s.table.Callbacks[i]; callback != nullptr) callback(type, value, instance, callerId, data);
  ReleaseBusy(s.routerBusy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmReportStatusCode(const EfiSmmStatusCode *, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                      UINT32 instance, const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeSmm &s = SmmState();
  SmmRouteToHandlers(s, type, value, instance, callerId, data);
  SmmCheckpointLookup(0, type, value);
  TextBlock text(s.debug.block, s.debug.blockBusy);
  // A length of 0 means the report has no text, and the serial line stays quiet.
  if (StatusCodeToText(type, value, data, text.Text(), kSmmErrorText) != 0) SmmSerialTextOutput(0, text.Block().Text);
  return EFI_SUCCESS;
}

void EFIAPI SmmCheckpointLookup(UINTN, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  const CheckpointRow *table = CheckpointTableFor(type);
  if (table == nullptr) return;
  if (const UINT8 code = LookupCode(table, value); code != 0) SmmPostCodeOutput(0, code);
}

void EFIAPI SmmPostCodeOutput(UINTN, UINT8 code) {
  // The port and the hook get the 32-bit value with the signature, the mirror only the code byte.
  // Codes 0xB0 and 0xB1 are left out of the mirror.
  const UINT32 postCode = kPostCodeSignature | code;
  IoWrite32(kPostCodePort, postCode);
  if (PostCodeHook hook = SmmState().postCodeHook; hook != nullptr) hook(postCode);
  if (code != 0xB0 && code != 0xB1) MmioWrite8(kPostCodeMirror, code);
}

// The UART is used as the DXE phase left it: no set-up and no enable flag here.
void EFIAPI SmmSerialTextOutput(UINTN, const CHAR8 *text) {
  if (text == nullptr) return;
  SerialSendText(std::string_view(text, AsciiStrnLenS(text, kDebugMessageTextSize)));
}

EFI_STATUS StatusCodeSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  StatusCodeSmm &s = SmmState();
  // The tables are taken from the first call that brings a system table; later calls leave them
  // alone. This happens before the check of smst, so a call that ends in EFI_NOT_READY has already
  // recorded them.
  if (s.st == nullptr) {
    s.st = systemTable;
    s.rt = systemTable != nullptr ? systemTable->RuntimeServices : nullptr;
  }
  s.smst = smst;
  if (smst == nullptr) return EFI_NOT_READY;

  void *block = nullptr;
  // The SMM pool takes only the runtime memory types, hence this type for the block.
  EFI_STATUS status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(DebugMessageBlock), &block);
  if (EFI_ERROR(status)) return status;
  s.debug = DebugChannel{};
  s.debug.block = static_cast<DebugMessageBlock *>(block);
  InitDebugMessageBlock(*s.debug.block);

  s.debugService = DebugMembers::Table<QelSmmDebugService>(kQelDebugServiceRevision);
  // A null handle asks for a new one; a value left from an earlier call would be taken as an
  // existing handle.
  s.debugHandle = nullptr;
  status = smst->SmmInstallProtocolInterface(&s.debugHandle, &kQelSmmDebugServiceGuid, EFI_NATIVE_INTERFACE, &s.debugService);
  if (EFI_ERROR(status)) {
    smst->SmmFreePool(block);
    // Clears the pointer to the freed block along with the busy words.
    s.debug = DebugChannel{};
    return status;
  }

  s.table = SmmHandlerTable{};
  s.routerBusy = 0;
  s.rscHandler = {RegisterMember, UnregisterMember};
  s.statusCode = {SmmReportStatusCode};
  // The first install creates the handle and the second adds its protocol to the same one.
  s.handle = nullptr;
  smst->SmmInstallProtocolInterface(&s.handle, &kEfiSmmRscHandlerGuid, EFI_NATIVE_INTERFACE, &s.rscHandler);
  return smst->SmmInstallProtocolInterface(&s.handle, &kEfiSmmStatusCodeGuid, EFI_NATIVE_INTERFACE, &s.statusCode);
}

}  // namespace statuscode
