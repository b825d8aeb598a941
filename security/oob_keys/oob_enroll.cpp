// The key enrollment: classification of what the BMC hands over, the payload built from it, the
// check before anything is touched, the replacement that never loses the old key, administrator
// access around it, and the two ways in (VEQ_FILES through the hook, HvxSecureKeyOobProtocol).
#include <span>

#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/oob_files.h"
#include "security/oob_keys/oob_keys.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "variables/auth_signature_list.h"
#include "variables/auth_time.h"
#include "variables/secure_boot_state.h"

namespace security::oob {

const KeyName kKeyNames[kKeyCount] = {
    {u"dbx", &kEfiImageSecurityDatabaseGuid}, {u"dbt", &kEfiImageSecurityDatabaseGuid}, {u"dbr", &kEfiImageSecurityDatabaseGuid},
    {u"db", &kEfiImageSecurityDatabaseGuid},  {u"KEK", &kEfiGlobalVariableGuid},        {u"PK", &kEfiGlobalVariableGuid},
};

namespace {

constexpr UINT32 kAttrBootService = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINTN kCertTypeAt = 22, kCertGuidAt = 24;  // in an EFI_VARIABLE_AUTHENTICATION_2
constexpr UINTN kDwLengthAt = 16;
constexpr UINT8 kColdReset = 0x0E;

struct LengthType {
  UINTN length;
  const EFI_GUID *type;
};
constexpr LengthType kTypesByLength[] = {
    {32, &kEfiCertSha256Guid}, {48, &kEfiCertX509Sha256Guid}, {64, &kEfiCertX509Sha384Guid}, {80, &kEfiCertX509Sha512Guid}, {256, &kEfiCertRsa2048Guid},
};

void AuthHeader(UINT8 *out) {
  UINT8 header[variables::kTimeBasedAuthHeaderSize];
  variables::CreateTimeBasedAuthHeader(gRT != nullptr ? gRT->GetTime : nullptr, header);
  CopyMem(out, header, sizeof(header));
}

bool StartsWithGuid(const UINT8 *data, UINTN size, const EFI_GUID &guid) {
  EFI_GUID first;
  return ByteReader(data, size).At(0, first) && CompareGuid(&first, &guid);
}

EFI_STATUS CheckLists(UINTN index, const UINT8 *lists, UINTN size) {
  UINT32 count = 0;
  const EFI_STATUS status = variables::ValidateSignatureLists(lists, size, count);
  if (EFI_ERROR(status)) return status;
  if (index == kKeyPk && count != 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Writes the key variable as the firmware's own unsigned update: the descriptor, then `data`.
EFI_STATUS WriteWithHeader(UINTN index, const UINT8 *data, UINTN size) {
  const UINTN total = kAuthHeaderSize + size;
  PoolPtr<UINT8> buffer(static_cast<UINT8 *>(AllocateZeroPool(total)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  AuthHeader(buffer.Get());
  if (size != 0) CopyMem(buffer.Get() + kAuthHeaderSize, data, size);
  return gRT->SetVariable(kKeyNames[index].name, kKeyNames[index].guid, kKeyAttributes, total, buffer.Get());
}

EFI_STATUS SetSystemAccess(UINT32 attributes, UINT8 value) {
  QelSystemAccess *access = State().systemAccess;
  if (access == nullptr) return EFI_NOT_READY;
  return access->SetSystemAccess(access, attributes, value);
}

// Administrator access opened around one key write and closed again with the attributes it had
// (created, closed, when the board never stored it).
template <typename Write>
EFI_STATUS UnderSystemAccess(Write write) {
  UINT8 access = 0;
  UINTN accessSize = sizeof(access);
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(variables::kSystemAccessName, &kSystemAccessGuid, &attributes, &accessSize, &access);
  if (status == EFI_NOT_FOUND) {
    attributes = kAttrBootService;
    status = SetSystemAccess(attributes, 1);
  }
  if (EFI_ERROR(status)) return status;
  EFI_STATUS keyStatus = SetSystemAccess(kAttrBootService, 0);
  if (!EFI_ERROR(keyStatus)) keyStatus = write();
  const EFI_STATUS accessStatus = SetSystemAccess(attributes, 1);
  // The key's error first, then SystemAccess's; access left open is logged either way.
  if (EFI_ERROR(accessStatus))
    DEBUG((DEBUG_ERROR, "SecureBootOobKeys: SystemAccess not closed again after a key write: %r\n", accessStatus));
  return EFI_ERROR(keyStatus) ? keyStatus : accessStatus;
}

// A replacement that has to delete the old key first keeps a copy of it in HvxOobKeyPending until
// the new key is in: {UINT8 key index, the old key's lists}. The variable services take its writes
// and deletes only under administrator access, so every change of it here runs inside
// UnderSystemAccess. Boot-service access only, so what an operating system creates under the name
// (it must give run-time access) is never taken for it.
constexpr UINT32 kPendingKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One copy at a time: a copy still pending (its key could not be written back) is never written
// over, so the replacement that would need a second one does not delete its key.
EFI_STATUS KeepPendingKey(UINTN index, const UINT8 *old, UINTN oldSize) {
  UINTN pendingSize = 0;
  if (gRT->GetVariable(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, nullptr, &pendingSize, nullptr) != EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
  PoolPtr<UINT8> record(static_cast<UINT8 *>(AllocatePool(1 + oldSize)));
  if (!record) return EFI_OUT_OF_RESOURCES;
  record.Get()[0] = static_cast<UINT8>(index);
  CopyMem(record.Get() + 1, old, oldSize);
  return gRT->SetVariable(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, kPendingKeyAttributes, 1 + oldSize, record.Get());
}

// A refused delete leaves the copy where it is: a later start finds the key and deletes it then.
EFI_STATUS DropPendingKey() {
  const EFI_STATUS status = gRT->SetVariable(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, 0, 0, nullptr);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "SecureBootOobKeys: the pending-key copy could not be deleted: %r\n", status));
  return status;
}

// The pending copy read whole; false when there is none or it cannot be read.
bool ReadPendingKey(PoolPtr<UINT8> &record, UINTN &size, UINT32 &attributes) {
  void *buffer = nullptr;
  size = 0;
  if (EFI_ERROR(support::ReadVariableAlloc(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, &attributes, &size, &buffer))) {
    FreePool(buffer);
    return false;
  }
  record.Reset(static_cast<UINT8 *>(buffer));
  return true;
}

// A key written in full ends a copy still pending for it (one left when its write-back failed).
void DropPendingKeyOf(UINTN index) {
  PoolPtr<UINT8> record;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (ReadPendingKey(record, size, attributes) && size >= 1 && record.Get()[0] == index) DropPendingKey();
}

bool KeyStored(UINTN index, EFI_STATUS *probe = nullptr) {
  UINTN size = 0;
  const EFI_STATUS status = gRT->GetVariable(kKeyNames[index].name, kKeyNames[index].guid, nullptr, &size, nullptr);
  if (probe != nullptr) *probe = status;
  return status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS;
}

// Where the lists of a payload start (at `size` for a delete), or an error for a payload that is
// not well formed.
EFI_STATUS CheckPayload(UINTN index, const UINT8 *payload, UINTN size, UINTN &listsAt) {
  if (index >= kKeyCount || payload == nullptr || size < kAuthHeaderSize) return EFI_INVALID_PARAMETER;
  // The descriptor's length covers its WIN_CERTIFICATE and what it carries; the lists follow.
  UINT32 dwLength = 0;
  if (!ByteReader(payload, size).At(kDwLengthAt, dwLength) || dwLength < sizeof(WIN_CERTIFICATE_UEFI_GUID) ||
      dwLength > size - kDwLengthAt)
    return EFI_INVALID_PARAMETER;
  listsAt = kDwLengthAt + dwLength;
  // An authenticated delete carries no lists; the variable services judge its signature.
  if (listsAt == size) return EFI_SUCCESS;
  return CheckLists(index, payload + listsAt, size - listsAt);
}

}  // namespace

UINTN KeyIndexOfFileId(UINT8 fileId) {
  switch (fileId) {
    case kOobFilePk: return kKeyPk;
    case kOobFileKek: return kKeyKek;
    case kOobFileDb: return kKeyDb;
    case kOobFileDbx: return kKeyDbx;
    case kOobFileDbt: return kKeyDbt;
    case kOobFileDbr: return kKeyDbr;
    default: return kKeyCount;
  }
}

UINTN KeyIndexOfType(UINT8 type) {
  static constexpr UINTN kByType[] = {kKeyPk, kKeyKek, kKeyDb, kKeyDbx, kKeyDbt, kKeyDbr};  // 17-22
  if (type >= 17 && type <= 22) return kByType[type - 17];
  if (type >= 1 && type <= 5) return type;  // table indexes as they stand
  return kKeyCount;
}

KeyPayloadForm ClassifyKeyPayload(const UINT8 *key, UINTN size) {
  if (key == nullptr || size == 0) return KeyPayloadForm::RawKey;
  UINT32 lists = 0;
  if (!EFI_ERROR(variables::ValidateSignatureLists(key, size, lists))) return KeyPayloadForm::SignatureListChain;
  // The descriptor's fields are read only when the whole 40 bytes are there.
  if (size >= kAuthHeaderSize && !StartsWithGuid(key, size, kEfiCertX509Guid) && !StartsWithGuid(key, size, kEfiCertSha256Guid)) {
    ByteReader reader(key, size);
    UINT16 certType = 0;
    EFI_GUID certGuid;
    if (reader.At(kCertTypeAt, certType) && reader.At(kCertGuidAt, certGuid) && certType == WIN_CERT_TYPE_EFI_GUID &&
        CompareGuid(&certGuid, &kEfiCertTypePkcs7Guid))
      return KeyPayloadForm::Authenticated;
  }
  return KeyPayloadForm::RawKey;
}

bool SignatureTypeByLength(UINTN length, EFI_GUID &type) {
  for (const LengthType &row : kTypesByLength)
    if (row.length == length) return (type = *row.type), true;
  if (length > 256) return (type = kEfiCertX509Guid), true;
  return false;
}

EFI_STATUS BuildSignatureListByLength(const UINT8 *key, UINTN size, UINT8 *payload, UINTN payloadSize) {
  EFI_GUID type;
  if (key == nullptr || payload == nullptr || !SignatureTypeByLength(size, type)) return EFI_INVALID_PARAMETER;
  if (size > variables::kMaxSignatureListBytes - 44 || payloadSize != size + kRawListPrefix) return EFI_INVALID_PARAMETER;
  ZeroMem(payload, payloadSize);
  AuthHeader(payload);
  UINT8 *list = payload + kAuthHeaderSize;
  CopyMem(list, &type, sizeof(type));
  WriteUnaligned32(list + 16, static_cast<UINT32>(size + 44));  // SignatureListSize
  WriteUnaligned32(list + 20, 0);                               // SignatureHeaderSize
  WriteUnaligned32(list + 24, static_cast<UINT32>(size + 16));  // SignatureSize
  CopyMem(list + 28, &kHvxOobKeyOwnerGuid, sizeof(EFI_GUID));
  CopyMem(list + 44, key, size);
  return EFI_SUCCESS;
}

EFI_STATUS CheckKeyPayload(UINTN index, const UINT8 *payload, UINTN size) {
  UINTN listsAt = 0;
  return CheckPayload(index, payload, size, listsAt);
}

EFI_STATUS ReplaceKeyVariable(UINTN index, const UINT8 *payload, UINTN size) {
  if (index >= kKeyCount || payload == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  UINTN listsAt = 0;
  EFI_STATUS status = CheckPayload(index, payload, size, listsAt);
  if (EFI_ERROR(status)) return status;
  const bool deletes = listsAt == size;
  const KeyName &key = kKeyNames[index];

  // The old key, kept until the new one is in.
  UINTN oldSize = 0;
  status = gRT->GetVariable(key.name, key.guid, nullptr, &oldSize, nullptr);
  PoolPtr<UINT8> old;
  const bool existed = status == EFI_BUFFER_TOO_SMALL;
  if (existed) {
    old.Reset(static_cast<UINT8 *>(AllocatePool(oldSize == 0 ? 1 : oldSize)));
    if (!old) return EFI_OUT_OF_RESOURCES;
    status = gRT->GetVariable(key.name, key.guid, nullptr, &oldSize, old.Get());
    if (EFI_ERROR(status)) return status;
    // One write first: the store replaces a variable power-safely, so the old key stays until the
    // new one is in. Only a replacement the store refuses that way (an authenticated payload older
    // than the key it replaces) takes the delete and the write, with the old key written back on
    // a failure.
    const EFI_STATUS direct = gRT->SetVariable(key.name, key.guid, kKeyAttributes, size, payload);
    if (!EFI_ERROR(direct)) return EFI_SUCCESS;
    // The copy goes to the flash before the delete: a power cut between the delete and the write
    // finds it at the next start (RecoverPendingKey). Without it the old key is not deleted. A
    // delete payload keeps none: a cut after the delete leaves what it asked for.
    if (!deletes && EFI_ERROR(KeepPendingKey(index, old.Get(), oldSize))) return direct;
    status = WriteWithHeader(index, nullptr, 0);
    if (EFI_ERROR(status)) {
      // The copy goes only while the key is seen in the store; a delete that failed after all
      // leaves it for the next start.
      if (!deletes && KeyStored(index)) DropPendingKey();
      return status;
    }
  } else if (status != EFI_NOT_FOUND) {
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }

  status = gRT->SetVariable(key.name, key.guid, kKeyAttributes, size, payload);
  // A delete payload finds the key gone: what it asked for is done.
  if (!EFI_ERROR(status) || status == EFI_NOT_FOUND) {
    if (existed && !deletes) DropPendingKey();
    else if (!existed) DropPendingKeyOf(index);
    return EFI_SUCCESS;
  }
  if (existed) {
    const EFI_STATUS restored = WriteWithHeader(index, old.Get(), oldSize);
    // The copy stays while the old key is not back, for the next start to write it again.
    if (!EFI_ERROR(restored) && !deletes) DropPendingKey();
    else DEBUG((DEBUG_ERROR, "SecureBootOobKeys: %s refused (%r) and the old key could not be written back (%r)\n", key.name, status, restored));
  }
  return status;
}

void RecoverPendingKey() {
  UINT32 attributes = 0;
  UINTN size = 0;
  PoolPtr<UINT8> record;
  if (!ReadPendingKey(record, size, attributes)) return;
  const UINTN index = size >= 1 ? record.Get()[0] : kKeyCount;
  // What is written back must be lists a key may hold, as a payload's are checked.
  const bool ours = attributes == kPendingKeyAttributes && index < kKeyCount && size >= 2 &&
                    size - 1 <= variables::kMaxSignatureListBytes && !EFI_ERROR(CheckLists(index, record.Get() + 1, size - 1));
  // A key the store holds (the new one, or the old one written back) wins over the copy; a store
  // that cannot say keeps the copy for a later start.
  EFI_STATUS probe = EFI_SUCCESS;
  const bool restore = ours && !KeyStored(index, &probe);
  if (restore && probe != EFI_NOT_FOUND) return;
  // The write back and the delete of the copy under one administrator access. Without the private
  // interface, or when access cannot be had, nothing is done and the copy waits for a later start;
  // the copy goes only once its key is seen written.
  const EFI_STATUS status = UnderSystemAccess([&]() -> EFI_STATUS {
    if (!ours) {
      DEBUG((DEBUG_WARN, "SecureBootOobKeys: a pending-key record not of ours is deleted\n"));
    } else if (restore) {
      const EFI_STATUS written = WriteWithHeader(index, record.Get() + 1, size - 1);
      DEBUG((DEBUG_WARN, "SecureBootOobKeys: %s was deleted for a replacement that never came; the old key written back: %r\n",
             kKeyNames[index].name, written));
      if (EFI_ERROR(written)) return written;
    }
    return DropPendingKey();
  });
  if (EFI_ERROR(status)) DEBUG((DEBUG_WARN, "SecureBootOobKeys: the pending-key copy is kept for a later start: %r\n", status));
}

EFI_STATUS EnrollSecureBootKey(UINTN index, const UINT8 *key, UINTN size) {
  if (key == nullptr || size == 0 || index >= kKeyCount) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = UnderSystemAccess([&]() -> EFI_STATUS {
    EFI_STATUS keyStatus = EFI_SUCCESS;
    UINTN payloadSize = size;
    PoolPtr<UINT8> payload;
    switch (ClassifyKeyPayload(key, size)) {
      case KeyPayloadForm::SignatureListChain:
        payloadSize = kAuthHeaderSize + size;
        payload.Reset(static_cast<UINT8 *>(AllocateZeroPool(payloadSize)));
        if (payload) {
          AuthHeader(payload.Get());
          CopyMem(payload.Get() + kAuthHeaderSize, key, size);
        }
        break;
      case KeyPayloadForm::Authenticated:
        payload.Reset(static_cast<UINT8 *>(AllocateCopyPool(size, key)));
        break;
      case KeyPayloadForm::RawKey: {
        EFI_GUID type;
        if (!SignatureTypeByLength(size, type) || size > variables::kMaxSignatureListBytes - 44) {
          keyStatus = EFI_INVALID_PARAMETER;  // a key of no known kind is not written at all
          break;
        }
        payloadSize = size + kRawListPrefix;
        payload.Reset(static_cast<UINT8 *>(AllocateZeroPool(payloadSize)));
        if (payload) keyStatus = BuildSignatureListByLength(key, size, payload.Get(), payloadSize);
        break;
      }
    }
    if (!EFI_ERROR(keyStatus)) keyStatus = payload ? ReplaceKeyVariable(index, payload.Get(), payloadSize) : EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(keyStatus)) DEBUG((DEBUG_WARN, "SecureBootOobKeys: %s not replaced: %r\n", kKeyNames[index].name, keyStatus));
    return keyStatus;
  });
  return status;
}

EFI_STATUS EFIAPI OobKeyFileHandler(HvxOobUpdatePlatformVariable *, CHAR16 *VariableName, EFI_GUID *VendorGuid, void *Data, UINTN DataSize) {
  if (!IsVeqFilesWrite(VariableName, VendorGuid)) return EFI_SUCCESS;
  if (State().withdrawn) return EFI_ACCESS_DENIED;
  OobFileWalk walk(Data, DataSize);
  OobFile file;
  while (walk.Next(file)) {
    const UINTN index = KeyIndexOfFileId(file.id);
    if (index == kKeyCount || file.contents.empty()) continue;
    // The enrollment works on a copy: the caller's data stays as it came.
    PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(file.contents.size(), file.contents.data())));
    if (!copy) continue;
    const EFI_STATUS status = EnrollSecureBootKey(index, copy.Get(), file.contents.size());
    DEBUG((DEBUG_INFO, "SecureBootOobKeys: file %u (%s): %r\n", file.id, kKeyNames[index].name, status));
  }
  if (walk.Truncated()) DEBUG((DEBUG_WARN, "SecureBootOobKeys: VEQ_FILES ends inside a record; the rest is ignored\n"));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnrollOobKey(UINT8 Type, void *Data, UINTN Size) {
  if (Data == nullptr || Size == 0 || Type == 0) return EFI_INVALID_PARAMETER;
  const UINTN index = KeyIndexOfType(Type);
  if (index == kKeyCount) return EFI_INVALID_PARAMETER;
  if (State().withdrawn) return EFI_ACCESS_DENIED;
  const EFI_STATUS status = EnrollSecureBootKey(index, static_cast<const UINT8 *>(Data), Size);
  DEBUG((DEBUG_INFO, "SecureBootOobKeys: key type %u (%s): %r; cold reset\n", Type, kKeyNames[index].name, status));
  IoWrite8(0xCF9, kColdReset);
  CpuDeadLoop();
}

}  // namespace security::oob
