// What the three sources share around their drive work: the configuration step, the one-shot
// mode change, the ResetSystem hook chain, progress codes and the mode-key protocols.
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "uefi/event_groups.h"

namespace storagekeys {

namespace {

constexpr CHAR16 kKestruneConfigName[] = u"KestruneConfig";

// The table's CRC over its header, as the specification defines it (the CRC field counted as 0).
void UpdateTableCrc(EFI_TABLE_HEADER &header) {
  header.CRC32 = 0;
  UINT32 crc = 0;
  if (gBS != nullptr && gBS->CalculateCrc32 != nullptr && !EFI_ERROR(gBS->CalculateCrc32(&header, header.HeaderSize, &crc))) header.CRC32 = crc;
}

[[noreturn]] void ColdResetThrough(ResetSystemFunction saved, EFI_STATUS status, UINTN size, const void *data) {
  if (saved != nullptr) saved(EfiResetCold, status, size, data);
  // Nothing to ask: the chipset's reset register does a full reset.
  IoWrite8(0xCF9, 0x0E);
  CpuDeadLoop();
}

template <UINTN kSource>
void EFIAPI ColdResetHook(EFI_RESET_TYPE, EFI_STATUS status, UINTN size, const void *data) {
  ColdResetThrough(State().hooks[kSource].saved, status, size, data);
}

constexpr ResetSystemFunction kReplacements[kSourceCount] = {ColdResetHook<0>, ColdResetHook<1>, ColdResetHook<2>};

void EFIAPI OnExitBootServices(EFI_EVENT, void *) { UndoResetSystemHooks(); }

void EFIAPI OnReadyToBoot(EFI_EVENT, void *) { TakeDownModeKeys(); }

}  // namespace

EFI_STATUS ReadSourceConfiguration(Source source, const CHAR16 *name, const EFI_GUID &guid, UINT8 *values, UINTN size) {
  SourceState &s = SourceOf(source);
  UINT8 buffer[8] = {};
  UINTN got = size;
  UINT32 attributes = 0;
  // Only a read of exactly the variable's size is taken: a shorter or longer one is not ours.
  EFI_STATUS status = gRT->GetVariable(name, &guid, &attributes, &got, buffer);
  if (!EFI_ERROR(status) && got == size) CopyMem(values, buffer, size);
  UINT8 config = 0;
  got = 1;
  if (!EFI_ERROR(gRT->GetVariable(kKestruneConfigName, &kKestruneConfigGuid, &attributes, &got, &config)) && got == 1) s.kestruneConfig = config;
  return status;
}

EFI_STATUS OneShotModeChange(Source source, const CHAR16 *name, const EFI_GUID &guid, UINT8 from, UINT8 to) {
  SourceState &s = SourceOf(source);
  if (s.mode != from) return EFI_SUCCESS;
  UINT8 buffer[8] = {};
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(name, &guid, &attributes, &size, buffer);
  if (EFI_ERROR(status) || size == 0) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  buffer[0] = to;
  status = gRT->SetVariable(name, &guid, attributes, size, buffer);
  if (!EFI_ERROR(status)) s.mode = to;
  return status;
}

void ResetSystemHook(Source source) {
  KestruneState &s = State();
  const UINTN index = static_cast<UINTN>(source);
  ResetHook &hook = s.hooks[index];
  if (hook.installed || gRT == nullptr) return;
  // One ExitBootServices event undoes every hook, latest first, so the table ends with what was
  // there before the first.
  if (s.exitBootServicesEvent == nullptr &&
      EFI_ERROR(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr, &s.exitBootServicesEvent)))
    return;
  hook.saved = gRT->ResetSystem;
  hook.replacement = kReplacements[index];
  hook.installed = true;
  gRT->ResetSystem = hook.replacement;
  UpdateTableCrc(gRT->Hdr);
  s.hookOrder[s.hookCount++] = source;
}

void UndoResetSystemHooks() {
  KestruneState &s = State();
  while (s.hookCount > 0) {
    ResetHook &hook = s.hooks[static_cast<UINTN>(s.hookOrder[--s.hookCount])];
    // A replacement someone made after ours stays in place; ours is taken out of the chain.
    if (gRT->ResetSystem == hook.replacement) gRT->ResetSystem = hook.saved;
    hook = ResetHook{};
  }
  UpdateTableCrc(gRT->Hdr);
}

void ReportKestruneProgress(UINT32 value) { ReportStatusCode(EFI_PROGRESS_CODE, value); }

EFI_STATUS InstallModeKey(const EFI_GUID &protocol, KestrunePasswordBuffer &buffer, EFI_HANDLE &handle) {
  KestruneState &s = State();
  if (handle != nullptr) return EFI_ALREADY_STARTED;
  EFI_STATUS status = gBS->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, &buffer);
  if (EFI_ERROR(status)) {
    handle = nullptr;
    return status;
  }
  // The buffers hold passwords in the clear: nothing after the boot manager may find them.
  if (s.readyToBootEvent == nullptr)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &s.readyToBootEvent);
  return EFI_SUCCESS;
}

void TakeDownModeKeys() {
  KestruneState &s = State();
  if (s.tpm.modeKeyHandle != nullptr) gBS->UninstallProtocolInterface(s.tpm.modeKeyHandle, &kHvxTpmModeKeyGuid, &s.tpm.password);
  if (s.usb.modeKeyHandle != nullptr) gBS->UninstallProtocolInterface(s.usb.modeKeyHandle, &kHvxUsbModeKeyGuid, &s.usb.password);
  s.tpm.modeKeyHandle = s.usb.modeKeyHandle = nullptr;
  Wipe(&s.tpm.password, sizeof(s.tpm.password));
  Wipe(&s.usb.password, sizeof(s.usb.password));
}

}  // namespace storagekeys
