// System authentication: the first boot with it on records a value derived from the key source's
// secret; every later boot compares the source's secret with that record, and a mismatch (or a
// source that cannot deliver its secret) stops the boot.
#include "boot/storagekeys/kestrune.h"
#include "crypto/hash.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace storagekeys {

namespace {

constexpr UINT32 kRecordAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

[[noreturn]] void Fatal(const CHAR16 *text) { KestruneFatalError(text::kAuthFatalTitle, text, 0); }

enum class Record { Absent, Present, Unreadable };

// A record: size query, pool of that size, second read. Present only when non-empty. A present
// record that cannot be had for lack of memory stops the boot: going on would enrol over it.
Record ReadRecord(const CHAR16 *name, const EFI_GUID &guid, UINT8 **data, UINTN *size, EFI_STATUS *status) {
  *data = nullptr;
  *size = 0;
  UINTN query = 0;
  UINT32 attributes = 0;
  *status = gRT->GetVariable(name, &guid, &attributes, &query, nullptr);
  if (*status != EFI_BUFFER_TOO_SMALL || query == 0) return *status == EFI_NOT_FOUND || *status == EFI_SUCCESS ? Record::Absent : Record::Unreadable;
  auto *buffer = static_cast<UINT8 *>(AllocatePool(query));
  if (buffer == nullptr) Fatal(text::kAllocateAuthKey);
  UINTN got = query;
  *status = gRT->GetVariable(name, &guid, &attributes, &got, buffer);
  if (EFI_ERROR(*status) || got > query) {
    FreePool(buffer);
    return Record::Unreadable;
  }
  *data = buffer;
  *size = got;
  return got != 0 ? Record::Present : Record::Absent;
}

void Digest(const UINT8 *bytes, UINTN length, UINT8 (&digest)[crypto::kSha256DigestSize]) {
  crypto::Sha256Context context;
  crypto::Sha256Init(context);
  crypto::Sha256Update(context, bytes, length);
  crypto::Sha256Final(context, digest);
  Wipe(&context, sizeof(context));
}

bool Matches(const UINT8 *record, UINTN size, const UINT8 *secret, UINTN length) {
  if (size != crypto::kSha256DigestSize) return false;
  UINT8 digest[crypto::kSha256DigestSize];
  Digest(secret, length, digest);
  UINT8 difference = 0;
  for (UINTN i = 0; i < sizeof(digest); ++i) difference |= static_cast<UINT8>(digest[i] ^ record[i]);
  Wipe(digest, sizeof(digest));
  return difference == 0;
}

EFI_STATUS WriteDigest(const CHAR16 *name, const EFI_GUID &guid, const UINT8 *secret, UINTN length) {
  UINT8 digest[crypto::kSha256DigestSize];
  Digest(secret, length, digest);
  const EFI_STATUS status = gRT->SetVariable(name, &guid, kRecordAttributes, sizeof(digest), digest);
  Wipe(digest, sizeof(digest));
  return status;
}

EFI_STATUS Delete(const CHAR16 *name, const EFI_GUID &guid) {
  const EFI_STATUS status = gRT->SetVariable(name, &guid, kRecordAttributes, 0, nullptr);
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

// The digest first, then the identifier: an identifier without its digest would stop every later
// boot, while a digest whose identifier could not be written is taken away again, so the next
// boot enrols afresh.
EFI_STATUS EnrolSystemKey(bool fatalOnFailure) {
  UINT8 *identifier = nullptr;
  UINTN identifierSize = 0;
  UINT8 key[kEfiKmsGeneric256Size] = {};
  UINTN keySize = 0;
  EFI_STATUS status = CreateSystemKey(&identifier, &identifierSize, key, &keySize);
  if (EFI_ERROR(status)) {
    if (fatalOnFailure) Fatal(text::kKmsCreateKey);
    return status;
  }
  EFI_STATUS hashed = WriteDigest(kKmipSystemKeyHashName, kKmipSystemAuthGuid, key, keySize);
  Wipe(key, sizeof(key));
  EFI_STATUS named = EFI_ERROR(hashed) ? hashed : gRT->SetVariable(kKmipSystemKeyIdName, &kKmipSystemAuthGuid, kRecordAttributes, identifierSize, identifier);
  FreePool(identifier);
  if (EFI_ERROR(named) && !EFI_ERROR(hashed)) Delete(kKmipSystemKeyHashName, kKmipSystemAuthGuid);
  if ((EFI_ERROR(hashed) || EFI_ERROR(named)) && fatalOnFailure) Fatal(text::kSetAuthKey);
  return EFI_SUCCESS;
}

// Steps 35 and 39: one rule for a password source.
EFI_STATUS PasswordAuthentication(const SourceState &source, const CHAR16 *name, const EFI_GUID &guid, const KestrunePasswordBuffer &password,
                                  bool tpm) {
  if (source.mode == kKeyModeOff) return EFI_SUCCESS;
  if (!AuthenticationEnabled(source.kestruneConfig)) return EFI_UNSUPPORTED;
  UINT8 *record = nullptr;
  UINTN size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  const Record read = ReadRecord(name, guid, &record, &size, &status);
  PoolPtr<UINT8> owned(record);
  const CHAR16 *noSecret = tpm ? text::kTpmAuthKey : text::kUsbAuthKey;
  if (read == Record::Present) {
    if (tpm && LocateTcg2() == nullptr) Fatal(text::kTpmMissing);
    if (password.Length == 0) Fatal(noSecret);
    if (!Matches(record, size, password.Password, password.Length)) Fatal(text::kViolation);
  } else if (source.mode != kKeyModeDisable) {
    // A disable request enrols nothing: the record would go again in this very step.
    if (tpm && LocateTcg2() == nullptr) return EFI_UNSUPPORTED;
    if (password.Length == 0) Fatal(noSecret);
    status = WriteDigest(name, guid, password.Password, password.Length);
  }
  if (source.mode == kKeyModeDisable) status = Delete(name, guid);
  return status;
}

}  // namespace

EFI_STATUS KmipSystemAuthentication() {
  KmipState &kmip = State().kmip;
  if (kmip.mode == kKeyModeOff || !AuthenticationEnabled(kmip.kestruneConfig)) return EFI_SUCCESS;
  UINT8 *identifier = nullptr;
  UINTN identifierSize = 0;
  EFI_STATUS status = EFI_SUCCESS;
  const Record read = ReadRecord(kKmipSystemKeyIdName, kKmipSystemAuthGuid, &identifier, &identifierSize, &status);
  PoolPtr<UINT8> ownedIdentifier(identifier);
  if (read != Record::Present) {
    // A disable request enrols nothing: the records would go again in this very step, and the
    // server would keep a system key no board names.
    if (kmip.mode == kKeyModeDisable) return EFI_SUCCESS;
    if (LocateKms() == nullptr) return EFI_UNSUPPORTED;
    status = EnrolSystemKey(false);
    if (EFI_ERROR(status)) return status;
  } else {
    if (LocateKms() == nullptr) Fatal(text::kKmsMissing);
    UINT8 key[kEfiKmsGeneric256Size] = {};
    UINTN keySize = 0;
    if (EFI_ERROR(GetSystemKey(identifier, identifierSize, key, &keySize))) Fatal(text::kKmsGetKey);
    UINTN size = 0;
    UINT32 attributes = 0;
    status = gRT->GetVariable(kKmipSystemKeyHashName, &kKmipSystemAuthGuid, &attributes, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
      Wipe(key, sizeof(key));
      Fatal(text::kGetAuthKey);
    }
    PoolPtr<UINT8> record(static_cast<UINT8 *>(AllocatePool(size)));
    if (!record) {
      Wipe(key, sizeof(key));
      Fatal(text::kAllocateAuthKey);
    }
    UINTN got = size;
    if (EFI_ERROR(gRT->GetVariable(kKmipSystemKeyHashName, &kKmipSystemAuthGuid, &attributes, &got, record.Get())) || got > size) {
      Wipe(key, sizeof(key));
      Fatal(text::kGetAuthKey);
    }
    const bool matches = Matches(record.Get(), got, key, keySize);
    Wipe(key, sizeof(key));
    if (!matches) Fatal(text::kViolation);
  }
  if (kmip.mode == kKeyModeDisable) {
    Delete(kKmipSystemKeyIdName, kKmipSystemAuthGuid);
    Delete(kKmipSystemKeyHashName, kKmipSystemAuthGuid);
  } else if (kmip.mode == kKeyModeRekey) {
    if (EFI_ERROR(Delete(kKmipSystemKeyIdName, kKmipSystemAuthGuid))) Fatal(text::kRemoveOldKey1);
    if (EFI_ERROR(Delete(kKmipSystemKeyHashName, kKmipSystemAuthGuid))) Fatal(text::kRemoveOldKey2);
    EnrolSystemKey(true);
  }
  return EFI_SUCCESS;
}

EFI_STATUS TpmSystemAuthentication() {
  TpmState &tpm = State().tpm;
  return PasswordAuthentication(tpm, kTpmSystemHashName, kTpmSystemAuthGuid, tpm.password, true);
}

EFI_STATUS UsbSystemAuthentication() {
  UsbState &usb = State().usb;
  return PasswordAuthentication(usb, kUsbSystemHashName, kUsbSystemAuthGuid, usb.password, false);
}

}  // namespace storagekeys
