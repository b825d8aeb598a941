// The software-SMI mailbox as code outside SMM uses it: the 80-byte mailbox (its address in the
// "UEFI" ACPI table), its commands and statuses, and the table itself. A caller opens the mailbox
// (software SMI 0xD9), and either runs a GUID-headed message from the communication buffer or
// leaves a request in the 56-byte caller block for another software SMI's handler.
#pragma once

#include "uefi/acpi.h"
#include "uefi/base.h"
#include "uefi/protocol/qel_smm_communication.h"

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
