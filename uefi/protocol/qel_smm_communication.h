// The SMM protocol that serves the software-SMI mailbox's communication buffer and caller block
// to SMI handlers.
#pragma once

#include "uefi/base.h"

struct QelSmmCommunication {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *GetCommunicationBuffer)(QelSmmCommunication *self, void **buffer, UINT32 *size);
  // block: 56 bytes, or null to test for a pending request only.
  EFI_STATUS(EFIAPI *GetCallerBlock)(QelSmmCommunication *self, UINT32 swSmiValue, void *block);
  EFI_STATUS(EFIAPI *SetCallerBlock)(QelSmmCommunication *self, UINT32 swSmiValue, void *block);
};
inline constexpr UINT64 kQelSmmCommunicationRevision = 1;
inline constexpr UINTN kQelSmmCallerBlockSize = 56;
inline constexpr EFI_GUID kQelSmmCommunicationGuid = {0xCA4148B9, 0x47F9, 0x4F50, {0x93, 0xC0, 0xDB, 0x13, 0x6B, 0xFD, 0x9D, 0x09}};
