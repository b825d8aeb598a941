// What the driver around the store provides (NvramPlatform), the status codes the store reports,
// and how both the engine and its flash layer report them.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/status_code.h"
#include "variables/nvar_record.h"

namespace variables {

inline constexpr EFI_STATUS_CODE_VALUE kNvramProgressCommit = 0x03108001;
inline constexpr EFI_STATUS_CODE_VALUE kNvramProgressReclaim = 0x03108002;
inline constexpr EFI_STATUS_CODE_VALUE kNvramErrorWriteEnable = 0x00051008;
// Error codes of the store's own: the load found damage (records it stepped over, an area it
// had to rebuild, flash it could not use), and a rebuild of a full store dropped variables.
inline constexpr EFI_STATUS_CODE_VALUE kNvramErrorStoreDamaged = 0x03108003;
inline constexpr EFI_STATUS_CODE_VALUE kNvramErrorVariablesDropped = 0x03108004;

// What the authenticated-variable step of a write sees and may change.
struct NvarAuthRequest {
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;   // in/out
  const void *data;    // in/out: the step may strip a descriptor
  UINTN dataSize;      // in/out
  bool exists;
  UINT32 existingAttributes;
  std::span<const UINT8> existingData;
  NvarAuthFields fields;  // in: the existing variable's; out: what the new record carries
};

// Services the driver around the engine provides. Allocate and Free are required; every other
// member may be null.
struct NvramPlatform {
  EFI_STATUS(EFIAPI *Allocate)(NvramPlatform *self, UINTN size, void **buffer);
  void(EFIAPI *Free)(NvramPlatform *self, void *buffer, UINTN size);
  void(EFIAPI *ReportStatusCode)(NvramPlatform *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
  EFI_STATUS(EFIAPI *ConvertPointer)(NvramPlatform *self, void **address);
  // The variable-check library's SetVariable check; EFI_NOT_READY counts as success.
  EFI_STATUS(EFIAPI *VariableCheck)(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                    UINTN dataSize, const void *data);
  // The authenticated-variable step of SetVariableCore; EFI_ALREADY_STARTED ends the write as
  // a success.
  EFI_STATUS(EFIAPI *AuthenticatedWrite)(NvramPlatform *self, NvarAuthRequest *request);
  // The raw section of NvramDefaultsFile (a store image without header).
  EFI_STATUS(EFIAPI *ReadDefaultsFile)(NvramPlatform *self, const UINT8 **image, UINTN *size);
  // What the driver should say on its console beside an error code the engine reported: the code,
  // and the variable it concerns (name and GUID null for the whole store).
  void(EFIAPI *Notice)(NvramPlatform *self, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid);
};

// Status reports reach the platform only before ExitBootServices.
inline void ReportPlatformStatus(NvramPlatform *platform, bool atRuntime, EFI_STATUS_CODE_TYPE type,
                                 EFI_STATUS_CODE_VALUE value) {
  if (!atRuntime && platform && platform->ReportStatusCode) platform->ReportStatusCode(platform, type, value);
}

}  // namespace variables
