/*
 * Lets code outside SMM open a shared buffer and run a message from it in SMM by a software SMI,
 * and lets other SMI handlers answer requests left in the same mailbox. Set-up allocates the
 * buffer and the mailbox, installs the protocol and the ACPI table that names the mailbox, and
 * registers the handler last; a failure at one of these steps goes through teardown. The handler
 * passes one snapshot to the open, close or run step, which judges it by the open flag, buffer
 * address and sequence held in the driver's own state. The buffer check and the caller-block calls
 * use that same state, so a request counts only after an open.
 */
#include "smm/smm_mailbox.h"

#include <cstring>

#include "smm/smm_core_services.h"
#include "uefi/system_table.h"

namespace smm {
namespace {

// The mailbox is shared with code outside SMM that may rewrite it at any time. Every decision is
// taken on one copy read at the start; only the fields that change are written back.
SmmCommMailbox Snapshot(const SmmCommMailbox *mailbox) {
  SmmCommMailbox copy;
  std::memcpy(&copy, mailbox, sizeof copy);
  return copy;
}

// The status goes into the command field, so an answer overwrites the command that asked for it. A
// request that must stay pending may not get a status yet.
void WriteStatus(SmmCommMailbox *mailbox, UINT32 status) { std::memcpy(&mailbox->Command, &status, sizeof status); }

// Closed again: the fields the caller sees, never the handler's open flag.
void CloseFields(SmmCommMailbox *mailbox, UINT32 status) {
  const UINT64 zero = 0;
  const UINT32 zero32 = 0;
  std::memcpy(&mailbox->Sequence, &zero32, sizeof zero32);
  WriteStatus(mailbox, status);
  std::memcpy(&mailbox->State, &zero, sizeof zero);
  std::memcpy(&mailbox->Buffer, &zero, sizeof zero);
}

UINT32 Word(const SmmCommMailbox &m, UINTN index) {
  UINT32 v;
  std::memcpy(&v, m.CallerBlock + 4 * index, sizeof v);
  return v;
}

// The caller has to hand back what Open published. Each successful open raises the sequence, so
// values kept from an earlier one fail: after the second open box.sequence is 2, and a mailbox
// still holding 1 is refused.
bool FieldsMatch(const MailboxState &box, const SmmCommMailbox &m) {
  return m.State == kMailboxStateOpen && m.Buffer == box.buffer && m.Sequence == box.sequence;
}

void Open(MailboxState &box, const SmmCommMailbox &m) {
  SmmCommMailbox *shared = box.mailbox;
  // An open mailbox is taken over only when the second word of the caller block carries the reopen
  // flag; otherwise the current session stays as it is.
  if (box.open != 0 && (Word(m, 1) & kMailboxFlagReopen) == 0) {
    WriteStatus(shared, kMailboxAccessDenied);
    return;
  }
  // The first word is the buffer size the caller wants. When it is too large the real size is
  // written back in its place, so the caller can ask again with a value that fits, and neither the
  // sequence nor the open flag has changed.
  if (Word(m, 0) > box.size) {
    WriteStatus(shared, kMailboxBadBufferSize);
    std::memcpy(shared->CallerBlock, &box.size, sizeof box.size);
    return;
  }
  ++box.sequence;
  box.open = 1;
  const UINT64 state = kMailboxStateOpen;
  const UINT32 flags = kMailboxFlagReopen;
  std::memcpy(&shared->State, &state, sizeof state);
  std::memcpy(&shared->Buffer, &box.buffer, sizeof box.buffer);
  std::memcpy(&shared->Sequence, &box.sequence, sizeof box.sequence);
  WriteStatus(shared, kMailboxSuccess);
  std::memcpy(shared->CallerBlock + 4, &flags, sizeof flags);
}

void Close(MailboxState &box, const SmmCommMailbox &m) {
  if (box.open == 0) {
    WriteStatus(box.mailbox, kMailboxAccessDenied);
    return;
  }
  if (!FieldsMatch(box, m)) {
    WriteStatus(box.mailbox, kMailboxInvalidParameter);
    return;
  }
  box.open = 0;
  CloseFields(box.mailbox, kMailboxSuccess);
}

void Run(MailboxState &box, const SmmCommMailbox &m) {
  if (box.open == 0) {
    WriteStatus(box.mailbox, kMailboxAccessDenied);
    return;
  }
  if (!FieldsMatch(box, m)) {
    WriteStatus(box.mailbox, kMailboxInvalidParameter);
    return;
  }
  // The address comes from the driver's state, not from the mailbox field, so a later write to the
  // mailbox cannot move the buffer.
  auto *buffer = reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(box.buffer));
  // The header is read once; SMI handlers get the checked length in SMRAM, never the caller's
  // field, which could change under them.
  EFI_MM_COMMUNICATE_HEADER header;
  std::memcpy(&header, buffer, sizeof header);
  constexpr UINTN kHeader = sizeof(EFI_MM_COMMUNICATE_HEADER);
  // The header is taken off the size instead of being added to the length, because a MessageLength
  // near the top of the integer range would wrap in the sum and look small.
  if (header.MessageLength > box.size - kHeader) return;  // not run; the command stays in place
  UINTN length = header.MessageLength;
  const EFI_STATUS status = State().smst->SmiManage(&header.HeaderGuid, nullptr, buffer + kHeader, &length);
  // What a handler reports back as the message's length reaches the caller, if it fits the buffer.
  if (length <= box.size - kHeader) std::memcpy(buffer + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &length, sizeof length);
  // The shared fields are zeroed but box.open stays 1, so a second run fails FieldsMatch until the
  // caller opens again. That open needs the reopen flag, which Open left in the caller block's
  // second word.
  CloseFields(box.mailbox, status == EFI_SUCCESS ? kMailboxSuccess : kMailboxNotFound);
}

EFI_STATUS BuildAcpiTable(SmmCommAcpiTable &table) {
  const AcpiOemDefaults &oem = State().acpiOem;
  std::memset(&table, 0, sizeof table);
  table.Header.Signature = kSmmCommAcpiSignature;
  table.Header.Length = sizeof table;
  table.Header.Revision = 1;
  table.Header.Checksum = 0;  // the ACPI table service computes it
  std::memcpy(table.Header.OemId, oem.oemId.data(), sizeof table.Header.OemId);
  table.Header.OemTableId = oem.oemTableId;
  table.Header.OemRevision = oem.oemRevision;
  table.Header.CreatorId = oem.creatorId;
  table.Header.CreatorRevision = kSmmCommAcpiCreatorRevision;
  table.Identifier = kSmmCommAcpiIdentifier;
  // The data starts after the 36-byte ACPI header, the 16-byte identifier and this 2-byte field:
  // 36 + 16 + 2 = 54 = 0x36.
  table.DataOffset = 0x36;
  table.Value2 = 2;
  // Set-up must have stored the mailbox pointer before it builds the table, or the table would
  // publish address 0.
  table.Mailbox = reinterpret_cast<uintptr_t>(State().mailbox.mailbox);
  table.SwSmi = kMailboxSwSmi;
  table.Value24 = 24;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI SmmMailboxSetup(const EFI_GUID *, void *interface, EFI_HANDLE) {
  SmmCoreServices &state = State();
  MailboxState &box = state.mailbox;
  if (state.check.locked || box.mailbox != nullptr || interface == nullptr) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = state.bootServices;

  box.size = kMailboxBufferSize;
  EFI_PHYSICAL_ADDRESS pages = 0;
  if (EFI_ERROR(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(box.size), &pages))) {
    // Teardown frees whatever the state names, so a step that failed clears its own field first;
    // the steps before it are undone and this one is skipped.
    box.buffer = 0;
    SmmMailboxTeardown();
    return EFI_SUCCESS;
  }
  box.buffer = pages;
  void *memory = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiRuntimeServicesData, sizeof(SmmCommMailbox), &memory))) {
    box.mailbox = nullptr;
    SmmMailboxTeardown();
    return EFI_SUCCESS;
  }
  // A closed mailbox reads as closed, not as whatever the pool held.
  std::memset(memory, 0, sizeof(SmmCommMailbox));
  box.mailbox = static_cast<SmmCommMailbox *>(memory);
  box.open = 0;

  // The protocol structure is installed by address, so it lives in the long-lived state and must
  // stay there until teardown uninstalls it.
  box.protocol = QelSmmCommunication{kQelSmmCommunicationRevision, GetCommunicationBuffer, GetCallerBlock, SetCallerBlock};
  box.communicationHandle = nullptr;
  if (EFI_ERROR(state.smst->SmmInstallProtocolInterface(&box.communicationHandle, &kQelSmmCommunicationGuid, EFI_NATIVE_INTERFACE, &box.protocol))) {
    box.communicationHandle = nullptr;
    SmmMailboxTeardown();
    return EFI_SUCCESS;
  }

  box.acpi = nullptr;
  SmmCommAcpiTable table;
  if (EFI_ERROR(bs->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, reinterpret_cast<void **>(&box.acpi))) || box.acpi == nullptr ||
      EFI_ERROR(BuildAcpiTable(table)) || EFI_ERROR(box.acpi->InstallAcpiTable(box.acpi, &table, sizeof table, &box.acpiTableKey))) {
    box.acpiTableInstalled = false;
    SmmMailboxTeardown();
    return EFI_SUCCESS;
  }
  box.acpiTableInstalled = true;

  auto *dispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(interface);
  EFI_SMM_SW_REGISTER_CONTEXT context{kMailboxSwSmi};
  box.swHandle = nullptr;
  if (EFI_ERROR(dispatch->Register(dispatch, SmmMailboxHandler, &context, &box.swHandle))) {
    box.swHandle = nullptr;
    SmmMailboxTeardown();
    return EFI_SUCCESS;
  }
  // Stored only after Register succeeded; teardown unregisters when both the dispatch protocol and
  // the handle are set.
  box.swDispatch = dispatch;
  return EFI_SUCCESS;
}

void SmmMailboxTeardown() {
  SmmCoreServices &state = State();
  MailboxState &box = state.mailbox;
  BufferCheckState &check = state.check;
  // Registering with a null function cancels the notification, so the set-up is not called again
  // after a teardown.
  if (check.swDispatchRegistration != nullptr) {
    state.smst->SmmRegisterProtocolNotify(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &check.swDispatchRegistration);
    check.swDispatchRegistration = nullptr;
  }
  // The handler goes first, while the mailbox and the buffer it works on still exist. Each field
  // is cleared once its resource is released, which makes a second teardown harmless.
  if (box.swDispatch != nullptr && box.swHandle != nullptr) box.swDispatch->UnRegister(box.swDispatch, box.swHandle);
  box.swDispatch = nullptr;
  box.swHandle = nullptr;
  // The table names the mailbox: it goes before the mailbox does.
  if (box.acpiTableInstalled && box.acpi != nullptr) box.acpi->UninstallAcpiTable(box.acpi, box.acpiTableKey);
  box.acpiTableInstalled = false;
  box.acpi = nullptr;
  if (box.buffer != 0) state.bootServices->FreePages(box.buffer, EFI_SIZE_TO_PAGES(box.size));
  box.buffer = 0;
  if (box.mailbox != nullptr) state.bootServices->FreePool(box.mailbox);
  box.mailbox = nullptr;
  if (box.communicationHandle != nullptr)
    state.smst->SmmUninstallProtocolInterface(box.communicationHandle, &kQelSmmCommunicationGuid, &box.protocol);
  box.communicationHandle = nullptr;
  box.open = 0;
}

EFI_STATUS EFIAPI SmmMailboxHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  MailboxState &box = State().mailbox;
  if (box.mailbox == nullptr || commBuffer == nullptr || commBufferSize == nullptr) return EFI_SUCCESS;
  if (*commBufferSize != sizeof(EFI_SMM_SW_CONTEXT)) return EFI_SUCCESS;
  const SmmCommMailbox m = Snapshot(box.mailbox);
  switch (m.Command) {
    case kMailboxOpen:
      Open(box, m);
      break;
    case kMailboxClose:
      Close(box, m);
      break;
    case kMailboxRun:
      Run(box, m);
      break;
    default:
      WriteStatus(box.mailbox, kMailboxUnsupported);
      break;
  }
  return EFI_SUCCESS;
}

// Besides answering, this writes a status when the mailbox is closed or its fields do not match,
// replacing the command found there. A matching mailbox that holds some other command is left
// untouched.
EFI_STATUS CheckMailboxRequest() {
  MailboxState &box = State().mailbox;
  if (box.mailbox == nullptr) return EFI_NOT_FOUND;
  if (box.open == 0) {
    WriteStatus(box.mailbox, kMailboxAccessDenied);
    return EFI_NOT_FOUND;
  }
  const SmmCommMailbox m = Snapshot(box.mailbox);
  if (!FieldsMatch(box, m)) {
    WriteStatus(box.mailbox, kMailboxInvalidParameter);
    return EFI_NOT_FOUND;
  }
  return m.Command == kMailboxRequest ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS CheckMailboxBuffer(UINT64 buffer, UINT64 length) {
  MailboxState &box = State().mailbox;
  if (buffer == 0) return EFI_INVALID_PARAMETER;
  if (box.mailbox == nullptr) return EFI_SUCCESS;
  // Tests the last byte, not the end, so a range may reach the top address: from
  // 0xFFFFFFFFFFFFF000 a length of 0x1000 gives 0xFFF against 0xFFF and passes, while 0x1001 is
  // refused.
  if (length != 0 && length - 1 > ~UINT64(0) - buffer) return EFI_INVALID_PARAMETER;
  const UINT64 c = box.buffer, s = box.size;
  // No byte in common (compared as sizes, never as end addresses that could wrap). An empty
  // range at C ends where the buffer starts, so it shares no byte either.
  if (buffer >= c ? (buffer - c >= s || (buffer == c && length == 0)) : length <= c - buffer) return EFI_SUCCESS;
  // The range shares bytes with the buffer here, so it must lie wholly inside. One that starts
  // below the buffer or runs past its end is refused even if the rest is ordinary shared memory.
  if (buffer < c || length > s - (buffer - c)) {
    WriteStatus(box.mailbox, kMailboxAccessDenied);
    return EFI_ACCESS_DENIED;
  }
  // Only an empty range strictly inside the buffer gets here; one at its first byte or outside it
  // has already passed.
  if (length == 0) {
    WriteStatus(box.mailbox, kMailboxInvalidParameter);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 sequence;
  std::memcpy(&sequence, &box.mailbox->Sequence, sizeof sequence);
  if (box.open == 0 || sequence != box.sequence) {
    WriteStatus(box.mailbox, kMailboxAccessDenied);
    return EFI_ACCESS_DENIED;
  }
  // A pending request has to keep its command, since GetCallerBlock looks for it later. In the
  // other cases the field is set to success, which also replaces a status CheckMailboxRequest may
  // just have written.
  if (CheckMailboxRequest() != EFI_SUCCESS) WriteStatus(box.mailbox, kMailboxSuccess);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetCommunicationBuffer(QelSmmCommunication *, void **buffer, UINT32 *size) {
  const MailboxState &box = State().mailbox;
  if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (box.buffer == 0) return EFI_UNSUPPORTED;
  *buffer = reinterpret_cast<void *>(static_cast<uintptr_t>(box.buffer));
  *size = box.size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetCallerBlock(QelSmmCommunication *, UINT32 swSmiValue, void *block) {
  MailboxState &box = State().mailbox;
  EFI_STATUS status = CheckMailboxRequest();
  bool pendingForAnother = false;
  UINT8 copy[kQelSmmCallerBlockSize];
  if (status == EFI_SUCCESS) {
    // One read of the block: the value tested is the value handed on.
    std::memcpy(copy, box.mailbox->CallerBlock, sizeof copy);
    // The first word of the caller block names the software SMI the request is meant for, so a
    // handler for a different SMI value must not take it.
    UINT32 target;
    std::memcpy(&target, copy, sizeof target);
    if (target != swSmiValue) {
      status = EFI_INVALID_PARAMETER;
      pendingForAnother = true;
    }
  }
  if (status == EFI_SUCCESS) {
    if (block != nullptr && block != box.mailbox->CallerBlock) std::memcpy(block, copy, sizeof copy);
    return EFI_SUCCESS;
  }
  // A request that was pending but cannot be served ends as a failure the caller can see; closing
  // it with status 0 would read as an answered request.
  if (box.mailbox != nullptr) CloseFields(box.mailbox, pendingForAnother ? kMailboxInvalidParameter : kMailboxSuccess);
  return status;
}

// The call with a null block only validates: it copies nothing and, on success, leaves the request
// pending. On failure GetCallerBlock has already closed the shared fields, so nothing is written
// here.
EFI_STATUS EFIAPI SetCallerBlock(QelSmmCommunication *self, UINT32 swSmiValue, void *block) {
  if (block == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = GetCallerBlock(self, swSmiValue, nullptr);
  if (EFI_ERROR(status)) return status;
  MailboxState &box = State().mailbox;
  // The answer is in place before the status changes, so a caller that sees success finds the
  // complete block.
  std::memcpy(box.mailbox->CallerBlock, block, kQelSmmCallerBlockSize);
  CloseFields(box.mailbox, kMailboxSuccess);
  return EFI_SUCCESS;
}

}  // namespace smm
