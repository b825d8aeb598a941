// SmbiosCoreEntry: the table from the board's template (or the bare end record), the DMI edits of
// earlier boots, the entry points and their configuration tables, the two protocols and the
// end-of-DXE and ready-to-boot notifications.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace smbios {

namespace {

// The first firmware volume that holds the template's section wins; a pool buffer the caller frees.
EFI_STATUS ReadTemplateSection(void **section, UINTN *size) {
  // On success *section and *size are both set; on failure neither is touched, so callers can rely
  // on their own initial values.
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles))) return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void *interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &kEfiFirmwareVolume2ProtocolGuid, &interface)) || interface == nullptr) continue;
    auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
    // A null buffer makes ReadSection allocate one from pool. It is declared inside the loop so
    // each volume starts with null again rather than with a pointer left by the volume before.
    void *buffer = nullptr;
    UINTN bufferSize = 0;
    UINT32 authentication = 0;
    // The test is for EFI_SUCCESS itself, not just the absence of an error, because ReadSection
    // can return a warning for a truncated section.
    if (volume->ReadSection(volume, &kSmbiosTemplateFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, &buffer, &bufferSize, &authentication) == EFI_SUCCESS &&
        buffer != nullptr) {
      *section = buffer;
      *size = bufferSize;
      status = EFI_SUCCESS;
      break;
    }
  }
  // The break above leads here too, so the handle array is released whether or not a volume
  // matched.
  FreePool(handles);
  return status;
}

EFI_STATUS BuildTable(SmbiosCore &s) {
  void *section = nullptr;
  UINTN size = 0;
  std::span<const UINT8> table;
  UINT16 capacity = 0;
  // A template that does not read as a table counts as none.
  if (ReadTemplateSection(&section, &size) == EFI_SUCCESS && ParseTemplate({static_cast<const UINT8 *>(section), size}, &table, &capacity) != EFI_SUCCESS)
    table = {};
  // With no template, CreateTable gets an empty span and a capacity of 0. A span owns no memory
  // and this one may point into the section, so the section must not be freed until CreateTable
  // has returned.
  const EFI_STATUS status = CreateTable(s, table, capacity);
  FreePool(section);
  return status;
}

// Neither setting can fail the entry: whatever cannot be read counts as 0.
void ReadStartSettings(SmbiosCore &s) {
  UINT8 secureBoot = 0;
  UINTN size = sizeof secureBoot;
  // GetVariable writes the real length back to size, so a value that is not exactly one byte is
  // treated as 0.
  s.secureBoot = gRT->GetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, nullptr, &size, &secureBoot) == EFI_SUCCESS && size == 1 ? secureBoot : 0;
  s.setupLegacySmbios = 0;
  auto *setup = static_cast<UINT8 *>(AllocatePool(kSetupVariableSize));
  if (setup == nullptr) return;
  // size still holds the result of the SecureBoot read and must be set to the buffer's length
  // again.
  size = kSetupVariableSize;
  // A longer variable fails with a buffer-too-small error, and a shorter one succeeds but fails
  // the size test. The byte at the offset is thus read only from a completely filled buffer.
  if (gRT->GetVariable(u"Setup", &kSetupVariableGuid, nullptr, &size, setup) == EFI_SUCCESS && size == kSetupVariableSize)
    s.setupLegacySmbios = setup[kSetupLegacySmbiosOffset];
  FreePool(setup);
}

// Until this boot's end of DXE the address variables would still hold the last boot's table, and
// SmbiosSmm trusts them: they go now (no lock outlives a reset) and publication writes them anew.
void DeleteStaleAddresses() {
  // A data size of 0 deletes a variable. The result is ignored, since a name that does not exist
  // is already in the wanted state.
  for (const CHAR16 *name : {kSmbiosEntryPointTableName, kSmbiosEntryPointTableF000Name, kSmbiosV3EntryPointTableName, kSmbiosScratchBufferName,
                             kMaximumTableSizeName})
    gRT->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
}

// Closing the event makes this run once. The field is cleared because SmbiosCoreStop closes each
// event that is not null, and would otherwise close this one again.
void EFIAPI OnEndOfDxe(EFI_EVENT event, void *) {
  SmbiosCore &s = State();
  gBS->CloseEvent(event);
  s.endOfDxeEvent = nullptr;
  PublishSmbiosTable(s);
}

void EFIAPI OnReadyToBoot(EFI_EVENT event, void *) {
  SmbiosCore &s = State();
  gBS->CloseEvent(event);
  s.readyToBootEvent = nullptr;
  SmbiosReadyToBoot(s);
}

// Returns at the first failure without undoing anything. The two flags and the pointers in s
// record how far it got, and SmbiosCoreEntry then calls SmbiosCoreStop to roll that back.
EFI_STATUS Publish(SmbiosCore &s) {
  EFI_STATUS status = CreateEntryPoints(s);
  if (EFI_ERROR(status)) return status;
  RefreshEntryPoints(s);
  status = gBS->InstallConfigurationTable(&kSmbiosTableGuid, s.entryPoint2);
  if (!EFI_ERROR(status)) status = gBS->InstallConfigurationTable(&kSmbios3TableGuid, s.entryPoint3);
  // Set before the status is checked: if the first table went in and the second failed,
  // SmbiosCoreStop still has to remove the first.
  s.tablesInstalled = true;
  if (EFI_ERROR(status)) return status;
  InitProtocols(s);
  // Both interfaces are members of s, so s must stay in place while they are installed. The call
  // installs both or neither, which is why its flag is set only after success.
  status = gBS->InstallMultipleProtocolInterfaces(&s.image, &kEfiSmbiosProtocolGuid, &s.smbiosProtocol, &kQelSmbiosGuid, &s.qelSmbios, nullptr);
  if (EFI_ERROR(status)) return status;
  s.protocolsInstalled = true;
  status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnEndOfDxe, nullptr, &kEfiEndOfDxeEventGroupGuid, &s.endOfDxeEvent);
  if (EFI_ERROR(status)) return status;
  // On an older system table the event is skipped, and status keeps the success of the event
  // before it.
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION)
    status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &s.readyToBootEvent);
  return status;
}

}  // namespace

EFI_STATUS SmbiosCoreEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *) {
  SmbiosCore &s = State();
  s.image = imageHandle;
  EFI_STATUS status = BuildTable(s);
  if (EFI_ERROR(status)) return status;
  // The board says which DMI edits it allows.
  void *board = nullptr;
  s.board = gBS->LocateProtocol(&kQelSmbiosBoardGuid, nullptr, &board) == EFI_SUCCESS ? static_cast<QelSmbiosBoard *>(board) : nullptr;
  // The edits go in before Publish, so the entry points are created for the edited table.
  ApplyDmiEdits(s, s.store.capacity, gRT);
  ReadStartSettings(s);
  DeleteStaleAddresses();
  status = Publish(s);
  if (EFI_ERROR(status)) SmbiosCoreStop(s);
  return status;
}

// Takes down a complete or a partial setup, since each step is guarded by a pointer or a flag.
// Events, protocols and configuration tables go first, so that nothing still refers to the memory
// released after them.
void SmbiosCoreStop(SmbiosCore &s) {
  if (s.readyToBootEvent != nullptr) gBS->CloseEvent(s.readyToBootEvent);
  if (s.endOfDxeEvent != nullptr) gBS->CloseEvent(s.endOfDxeEvent);
  if (s.protocolsInstalled)
    gBS->UninstallMultipleProtocolInterfaces(s.image, &kEfiSmbiosProtocolGuid, &s.smbiosProtocol, &kQelSmbiosGuid, &s.qelSmbios, nullptr);
  if (s.tablesInstalled) {
    // A null table pointer removes the entry for that GUID.
    gBS->InstallConfigurationTable(&kSmbiosTableGuid, nullptr);
    gBS->InstallConfigurationTable(&kSmbios3TableGuid, nullptr);
  }
  if (s.entryPoint2 != nullptr) gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.entryPoint2), 1);
  if (s.entryPoint3 != nullptr) gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.entryPoint3), 1);
  if (s.store.table != nullptr) gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.store.table), s.store.pages);
  if (s.scratch != nullptr) FreePool(s.scratch);
  // Comes last because the calls above still read their handles, pointers and page count from s.
  s = SmbiosCore{};
}

}  // namespace smbios
