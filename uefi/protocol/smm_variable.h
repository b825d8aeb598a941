// Variable services inside SMM: the variable protocol SMM drivers call (the run-time services'
// four variable calls, without an interface pointer) and the platform's NVRAM update service.
#pragma once

#include "uefi/base.h"

struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_STATUS(EFIAPI *SmmGetVariable)(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS(EFIAPI *SmmGetNextVariableName)(UINTN *variableNameSize, CHAR16 *variableName, EFI_GUID *vendorGuid);
  EFI_STATUS(EFIAPI *SmmSetVariable)(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS(EFIAPI *SmmQueryVariableInfo)(UINT32 attributes, UINT64 *maximumVariableStorageSize, UINT64 *remainingVariableStorageSize,
                                           UINT64 *maximumVariableSize);
};
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 4 * 8);
inline constexpr EFI_GUID kEfiSmmVariableProtocolGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// The platform's NVRAM update tool hands new store images and new NVRAM areas to the SMM variable
// instance through this service.
struct QelSmmNvramUpdate {
  // Image: a whole NVRAM area image in memory; with commit it replaces the store on flash.
  EFI_STATUS(EFIAPI *MigrateNvramImage)(QelSmmNvramUpdate *self, void *image, UINTN size, BOOLEAN commit);
  // image and backupImage: flash addresses of a new main area (already holding a valid area) and
  // of a new, erased backup area.
  EFI_STATUS(EFIAPI *ReplaceNvramImage)(QelSmmNvramUpdate *self, void *image, void *backupImage, UINTN size);
};
static_assert(sizeof(QelSmmNvramUpdate) == 2 * 8);
inline constexpr EFI_GUID kQelSmmNvramUpdateGuid = {0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
