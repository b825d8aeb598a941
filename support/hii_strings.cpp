// Strings of the driver's own HII package list, in the platform language where it has one.
#include <cstring>

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {
namespace {

// The first successful lookup is kept in State() and reused by later calls; a failure is not kept,
// so the next call looks again.
EFI_STATUS LocateHiiString(EFI_HII_STRING_PROTOCOL **hiiString) {
  SupportState &state = State();
  if (state.hiiString == nullptr) {
    void *interface = nullptr;
    if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr, &interface)) || interface == nullptr)
      return EFI_NOT_FOUND;
    state.hiiString = static_cast<EFI_HII_STRING_PROTOCOL *>(interface);
  }
  *hiiString = state.hiiString;
  return EFI_SUCCESS;
}

}  // namespace

// Asks twice: with no buffer to learn the size, then into a pool buffer of that size. The caller
// owns the returned list and frees it with FreePool.
CHAR8 *GetPackageLanguages(EFI_HII_HANDLE handle) {
  EFI_HII_STRING_PROTOCOL *hiiString = nullptr;
  if (EFI_ERROR(LocateHiiString(&hiiString))) return nullptr;
  UINTN size = 0;
  if (hiiString->GetLanguages(hiiString, handle, nullptr, &size) != EFI_BUFFER_TOO_SMALL || size == 0) return nullptr;
  // One byte more than asked for, so the list is terminated whatever the protocol wrote.
  auto *languages = static_cast<CHAR8 *>(AllocatePool(size + 1));
  if (languages == nullptr) return nullptr;
  // GetLanguages may change the size it is given, so it gets a copy and size still marks the extra
  // byte for the terminator.
  UINTN filled = size;
  if (EFI_ERROR(hiiString->GetLanguages(hiiString, handle, languages, &filled))) {
    FreePool(languages);
    return nullptr;
  }
  languages[size] = '\0';
  return languages;
}

// Tries the semicolon-separated languages in order. Only EFI_INVALID_LANGUAGE moves on to the
// next; success or another error, such as a buffer too small, ends the walk and reports its size.
// With "en;fr", fr is tried only if en is refused. The list must be writable, and *size stays as
// it was when every language is refused.
EFI_STATUS GetStringInAnyLanguage(CHAR8 *languages, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16 *buffer, UINTN *size) {
  if (languages == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HII_STRING_PROTOCOL *hiiString = nullptr;
  if (EFI_ERROR(LocateHiiString(&hiiString))) return EFI_NOT_FOUND;
  CHAR8 *language = languages;
  for (;;) {
    CHAR8 *end = language;
    while (*end != '\0' && *end != ';') ++end;
    const CHAR8 separator = *end;
    // Each language is cut out of the list in place for the call, and the list mended after.
    *end = '\0';
    UINTN tried = *size;
    // An empty entry, as in "en;;fr" or after a trailing semicolon, counts as refused without a
    // call to the protocol.
    const EFI_STATUS status = language == end ? EFI_INVALID_LANGUAGE : hiiString->GetString(hiiString, language, handle, id, buffer, &tried, nullptr);
    *end = separator;
    if (status != EFI_INVALID_LANGUAGE) {
      *size = tried;
      return status;
    }
    if (separator == '\0') return EFI_INVALID_LANGUAGE;
    language = end + 1;
  }
}

// Uses the handle that RegisterHiiPackages stored. On return *size holds what the last GetString
// call left there, so a caller whose buffer was too small can read the needed size.
EFI_STATUS GetHiiString(EFI_STRING_ID id, UINTN *size, CHAR16 *buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HII_STRING_PROTOCOL *hiiString = nullptr;
  if (EFI_ERROR(LocateHiiString(&hiiString))) return EFI_NOT_FOUND;
  const EFI_HII_HANDLE handle = State().hiiHandle;

  CHAR8 *supported = GetPackageLanguages(handle);
  PoolPtr<CHAR8> supportedGuard(supported);
  if (supported == nullptr) return EFI_NOT_FOUND;

  // The supported list itself comes last: as a candidate it selects its own first entry.
  const CHAR8 *candidates[] = {GetPlatformLanguage(), "en-US", "en-US", supported};
  CHAR8 *language = SelectLanguageFrom(supported, candidates);
  PoolPtr<CHAR8> languageGuard(language);
  if (language == nullptr) return EFI_NOT_FOUND;

  UINTN tried = *size;
  EFI_STATUS status = hiiString->GetString(hiiString, language, handle, id, buffer, &tried, nullptr);
  if (status == EFI_INVALID_LANGUAGE) {
    // The refused call may have changed tried, so the retry starts again from the caller's buffer
    // size.
    tried = *size;
    status = GetStringInAnyLanguage(supported, handle, id, buffer, &tried);
  }
  *size = tried;
  return status;
}

EFI_STATUS RegisterHiiPackages() {
  if (gBS == nullptr) return EFI_NOT_READY;
  void *packageList = nullptr;
  // GET_PROTOCOL opens need no matching CloseProtocol.
  EFI_STATUS status = gBS->OpenProtocol(gImageHandle, &kEfiHiiPackageListProtocolGuid, &packageList, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  if (packageList == nullptr) return EFI_NOT_FOUND;
  void *database = nullptr;
  status = gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database);
  if (EFI_ERROR(status)) return status;
  if (database == nullptr) return EFI_NOT_FOUND;
  auto *hiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  EFI_HII_HANDLE handle = nullptr;
  status = hiiDatabase->NewPackageList(hiiDatabase, static_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(packageList), nullptr, &handle);
  if (EFI_ERROR(status)) return status;
  // Stored only once NewPackageList has succeeded, so a failed registration leaves the earlier
  // handle in place.
  State().hiiHandle = handle;
  return EFI_SUCCESS;
}

}  // namespace support
