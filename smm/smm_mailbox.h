// The software-SMI mailbox: an 80-byte mailbox in run-time memory, a 256 KB communication buffer
// and software SMI 0xD9, published in a "UEFI" ACPI table, through which code outside SMM runs a
// GUID-headed message in SMM without any UEFI protocol; and the caller block that other software
// SMIs answer through QelSmmCommunication.
#pragma once

#include "uefi/acpi.h"
#include "uefi/base.h"
#include "uefi/protocol/qel_smm_communication.h"
#include "uefi/smm.h"
#include "uefi/smm_mailbox.h"

namespace smm {

// The mailbox and its ACPI table as code outside SMM sees them (uefi/smm_mailbox.h).
using ::SmmCommMailbox;
using ::kMailboxStateOpen;
using ::kMailboxOpen;
using ::kMailboxClose;
using ::kMailboxRun;
using ::kMailboxRequest;
using ::kMailboxFlagReopen;
using ::kMailboxSuccess;
using ::kMailboxInvalidParameter;
using ::kMailboxUnsupported;
using ::kMailboxBadBufferSize;
using ::kMailboxNotFound;
using ::kMailboxAccessDenied;
using ::kMailboxBufferSize;
using ::kMailboxSwSmi;
using ::SmmCommAcpiTable;
using ::kSmmCommAcpiSignature;
using ::kSmmCommAcpiCreatorRevision;

struct MailboxState {
  SmmCommMailbox *mailbox = nullptr;
  EFI_PHYSICAL_ADDRESS buffer = 0;
  UINT32 size = 0;
  UINT8 open = 0;
  UINT32 sequence = 0;  // grows with every successful open, never reset
  EFI_HANDLE communicationHandle = nullptr;
  QelSmmCommunication protocol{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch = nullptr;
  EFI_HANDLE swHandle = nullptr;
  EFI_ACPI_TABLE_PROTOCOL *acpi = nullptr;
  UINTN acpiTableKey = 0;
  bool acpiTableInstalled = false;
};

// The EfiSmmSwDispatch2 notification; runs at most once with effect, never after ready-to-lock.
EFI_STATUS EFIAPI SmmMailboxSetup(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);
// Undoes the set-up: the 0xD9 handler, the ACPI table (so nothing points at a freed mailbox), the
// buffer, the mailbox and QelSmmCommunication.
void SmmMailboxTeardown();
// The software SMI 0xD9 handler; every answer goes into the mailbox's status field.
EFI_STATUS EFIAPI SmmMailboxHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
// EFI_SUCCESS when a 0xC0000004 request is pending in the open mailbox.
EFI_STATUS CheckMailboxRequest();
// The communication-buffer rule of the buffer check, applied after the memory-map test passed.
EFI_STATUS CheckMailboxBuffer(UINT64 buffer, UINT64 length);

// The members of QelSmmCommunication.
EFI_STATUS EFIAPI GetCommunicationBuffer(QelSmmCommunication *self, void **buffer, UINT32 *size);
EFI_STATUS EFIAPI GetCallerBlock(QelSmmCommunication *self, UINT32 swSmiValue, void *block);
EFI_STATUS EFIAPI SetCallerBlock(QelSmmCommunication *self, UINT32 swSmiValue, void *block);

}  // namespace smm
