// Boot#### and BootOrder as the option steps read and write them.
#include "boot/boot_options.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace boot {

void BootVariableName(UINT16 number, CHAR16 (&name)[16]) { support::NumberedVariableName(u"Boot", number, name, 16); }

void LowerCaseBootVariableName(UINT16 number, CHAR16 (&name)[16]) { support::NumberedVariableName(u"Boot", number, name, 16, true); }

namespace {

// Boot%04X, and when that is not found Boot%04x, through ReadVariableAlloc with the caller's
// buffer and its size.
EFI_STATUS ReadEitherSpelling(UINT16 number, void **buffer, UINTN *size, CHAR16 (&name)[16]) {
  BootVariableName(number, name);
  const EFI_STATUS status = support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, size, buffer);
  if (status != EFI_NOT_FOUND) return status;
  // Some operating systems write the number in lower-case digits. The failed read left the size
  // the buffer's own.
  LowerCaseBootVariableName(number, name);
  return support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, size, buffer);
}

}  // namespace

EFI_STATUS ReadBootVariable(UINT16 number, UINT8 **body, UINTN *size, CHAR16 (&name)[16]) {
  *body = nullptr;
  *size = 0;
  void *buffer = nullptr;
  UINTN bufferSize = 0;
  const EFI_STATUS status = ReadEitherSpelling(number, &buffer, &bufferSize, name);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  *body = static_cast<UINT8 *>(buffer);
  *size = bufferSize;
  return EFI_SUCCESS;
}

BootVariableReader::~BootVariableReader() { FreePool(buffer_); }

EFI_STATUS BootVariableReader::Read(UINT16 number, Bytes &body, CHAR16 (&name)[16]) {
  body = {};
  if (buffer_ == nullptr) {
    // Without it the first read allocates what it needs.
    buffer_ = AllocatePool(kFirstCapacity);
    capacity_ = buffer_ != nullptr ? kFirstCapacity : 0;
  }
  const void *before = buffer_;
  UINTN size = capacity_;
  const EFI_STATUS status = ReadEitherSpelling(number, &buffer_, &size, name);
  // A buffer that grew is at least as large as what the read left in size: the size of the data
  // read into it, or its own on a failure.
  if (buffer_ != before) capacity_ = size;
  if (EFI_ERROR(status)) return status;
  body = {static_cast<const UINT8 *>(buffer_), size};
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
