// Boot#### and BootOrder as the option steps read and write them.
#include "boot/boot_options.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace boot {

void BootVariableName(UINT16 number, CHAR16 (&name)[16]) { support::NumberedVariableName(u"Boot", number, name, 16); }

void LowerCaseBootVariableName(UINT16 number, CHAR16 (&name)[16]) { support::NumberedVariableName(u"Boot", number, name, 16, true); }

EFI_STATUS ReadBootVariable(UINT16 number, UINT8 **body, UINTN *size, CHAR16 (&name)[16]) {
  *body = nullptr;
  *size = 0;
  BootVariableName(number, name);
  void *buffer = nullptr;
  UINTN bufferSize = 0;
  EFI_STATUS status = support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, &bufferSize, &buffer);
  // Some operating systems write the number in lower-case digits.
  if (status == EFI_NOT_FOUND) {
    FreePool(buffer);
    buffer = nullptr;
    bufferSize = 0;
    LowerCaseBootVariableName(number, name);
    status = support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, &bufferSize, &buffer);
  }
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  *body = static_cast<UINT8 *>(buffer);
  *size = bufferSize;
  return EFI_SUCCESS;
}

bool BootVariableExists(UINT16 number) {
  CHAR16 name[16];
  BootVariableName(number, name);
  for (int spelling = 0; spelling < 2; ++spelling) {
    if (spelling == 1) LowerCaseBootVariableName(number, name);
    UINTN size = 0;
    const EFI_STATUS status = gRT->GetVariable(name, &kEfiGlobalVariableGuid, nullptr, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS) return true;
    if (status != EFI_NOT_FOUND) return false;
  }
  return false;
}

EFI_STATUS ReadBootOrder(UINT16 **order, UINTN *count) {
  *order = nullptr;
  *count = 0;
  void *buffer = nullptr;
  UINTN size = 0;
  const EFI_STATUS status = support::ReadVariableAlloc(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, &buffer);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  *order = static_cast<UINT16 *>(buffer);
  *count = size / sizeof(UINT16);
  return EFI_SUCCESS;
}

EFI_STATUS WriteGlobalVariable(const CHAR16 *name, const void *data, UINTN size) {
  return gRT->SetVariable(name, &kEfiGlobalVariableGuid, kNvBsRt, size, data);
}

void DeleteGlobalVariable(const CHAR16 *name) { gRT->SetVariable(name, &kEfiGlobalVariableGuid, 0, 0, nullptr); }

}  // namespace boot
