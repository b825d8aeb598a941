// The software-SMI mailbox: an 80-byte mailbox in run-time memory, a 256 KB communication buffer
// and software SMI 0xD9, published in a "UEFI" ACPI table, through which code outside SMM runs a
// GUID-headed message in SMM without any UEFI protocol; and the caller block that other software
// SMIs answer through QelSmmCommunication.
#pragma once

#include "uefi/acpi.h"
#include "uefi/base.h"
#include "uefi/protocol/qel_smm_communication.h"
#include "uefi/smm.h"

namespace smm {

struct SmmCommMailbox {
  UINT64 State;     // kMailboxStateOpen while open, 0 otherwise
  UINT64 Buffer;    // the communication buffer while open, else 0
  UINT32 Command;   // command on entry, status on return
  UINT32 Sequence;  // given at open; 0 when closed
  UINT8 CallerBlock[kQelSmmCallerBlockSize];
};
static_assert(sizeof(SmmCommMailbox) == 80);
static_assert(offsetof(SmmCommMailbox, Command) == 16 && offsetof(SmmCommMailbox, CallerBlock) == 24);

inline constexpr UINT64 kMailboxStateOpen = 2;
inline constexpr UINT32 kMailboxOpen = 0xC0000001;
inline constexpr UINT32 kMailboxClose = 0xC0000002;
inline constexpr UINT32 kMailboxRun = 0xC0000003;
inline constexpr UINT32 kMailboxRequest = 0xC0000004;
// Bit 0 of the caller block's second word: open even while the handler still counts the mailbox
// as open.
inline constexpr UINT32 kMailboxFlagReopen = 0x1;

// 32-bit forms of the statuses the mailbox reports.
inline constexpr UINT32 kMailboxSuccess = 0;
inline constexpr UINT32 kMailboxInvalidParameter = 0x80000002;
inline constexpr UINT32 kMailboxUnsupported = 0x80000003;
inline constexpr UINT32 kMailboxBadBufferSize = 0x80000004;
inline constexpr UINT32 kMailboxNotFound = 0x8000000E;
inline constexpr UINT32 kMailboxAccessDenied = 0x8000000F;

inline constexpr UINT32 kMailboxBufferSize = 0x40000;
inline constexpr UINT8 kMailboxSwSmi = 0xD9;

#pragma pack(push, 1)
struct SmmCommAcpiTable {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  EFI_GUID Identifier;
  UINT16 DataOffset;
  UINT16 Value2;
  UINT64 Mailbox;
  UINT32 SwSmi;
  UINT32 Value24;
};
#pragma pack(pop)
static_assert(sizeof(SmmCommAcpiTable) == 72);
inline constexpr UINT32 kSmmCommAcpiSignature = AcpiSignature('U', 'E', 'F', 'I');
inline constexpr UINT32 kSmmCommAcpiCreatorRevision = 0x01000013;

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
