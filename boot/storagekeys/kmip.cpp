// The KMIP key source: each drive has its own 32-byte key on a key server, reached through the
// platform's KMS protocol; the board keeps only the key identifiers, one record per drive, in
// HvxHddKmipListId. Keys are fetched at every boot and live only in the drive records.
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace storagekeys {

namespace {

constexpr UINT32 kListAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr CHAR16 kKmipConfigName[] = u"HvxHddKmipConfig";

UINTN Attempts() { return 1 + static_cast<UINTN>(State().kmip.retries); }

// The identity of a drive in the list: vendor id, subsystem vendor id and serial number as the
// drive's Identify data holds them.
bool DriveIdentity(const KestruneDrive *drive, std::span<const UINT8> &identity) {
  if (drive == nullptr || drive->IdentifyData == nullptr) return false;
  identity = std::span<const UINT8>(drive->IdentifyData, kKmipRecordIdentitySize);
  return true;
}

// Frees what a KMS call handed out in the descriptor and clears it for the next attempt. Key
// values the KMS allocated are wiped first.
void ClearDescriptor(EFI_KMS_KEY_DESCRIPTOR &d, bool ownIdentifier) {
  if (!ownIdentifier && d.KeyIdentifier != nullptr) FreePool(d.KeyIdentifier);
  WipeAndFree(d.KeyValue, kEfiKmsGeneric256Size);
  if (!ownIdentifier) {
    d.KeyIdentifier = nullptr;
    d.KeyIdentifierSize = 0;
  }
  d.KeyValue = nullptr;
}

enum class KeyCall { Create, Get, Delete };

// A key call repeated until it succeeds, at most `attempts` times. A call succeeds only when it
// returns EFI_SUCCESS with the descriptor's KeyStatus EFI_SUCCESS and, for Create and Get, the
// answer carries what was asked for (an identifier, a value): an answer without them is a failed
// call. The value is asked for without a buffer, so a value left out shows; the KMS's buffer is
// copied to `value` (32 bytes, the caller's), wiped and freed. A created identifier is the KMS's
// pool buffer, left in the descriptor for the caller to copy and free.
EFI_STATUS RetriedKeyCall(EFI_KMS_PROTOCOL *kms, KeyCall call, EFI_KMS_KEY_DESCRIPTOR &d, UINT8 *value, UINTN attempts) {
  const bool ownIdentifier = call != KeyCall::Create;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINTN attempt = 0; attempt < attempts; ++attempt) {
    ClearDescriptor(d, ownIdentifier);
    CopyGuid(&d.KeyFormat, &kEfiKmsFormatGeneric256Guid);
    d.KeyStatus = EFI_NOT_FOUND;
    UINT16 count = 1;
    EFI_KMS_KEY_CALL member = call == KeyCall::Create ? kms->CreateKey : call == KeyCall::Get ? kms->GetKey : kms->DeleteKey;
    status = member(kms, nullptr, &count, &d, nullptr, nullptr);
    if (EFI_ERROR(status)) continue;
    if (EFI_ERROR(d.KeyStatus)) {
      status = d.KeyStatus;
      continue;
    }
    const bool hasIdentifier = d.KeyIdentifier != nullptr && d.KeyIdentifierSize != 0;
    const bool hasValue = d.KeyValue != nullptr;
    if ((call == KeyCall::Create && (!hasIdentifier || !hasValue)) || (call == KeyCall::Get && !hasValue)) {
      status = EFI_DEVICE_ERROR;
      continue;
    }
    if (call != KeyCall::Delete) {
      CopyMem(value, d.KeyValue, kEfiKmsGeneric256Size);
      WipeAndFree(d.KeyValue, kEfiKmsGeneric256Size);
      d.KeyValue = nullptr;
    }
    return EFI_SUCCESS;
  }
  ClearDescriptor(d, ownIdentifier);
  return status;
}

// Struct to find a record or rebuild a list without it.
struct RecordSearch {
  std::span<const UINT8> identity;
  UINTN offset = 0, size = 0;
  std::span<const UINT8> identifier;
  bool found = false;
};

bool FindRecord(void *context, std::span<const UINT8> identity, std::span<const UINT8> identifier, UINTN offset, UINTN size) {
  auto *search = static_cast<RecordSearch *>(context);
  if (CompareMem(identity.data(), search->identity.data(), kKmipRecordIdentitySize) != 0) return true;
  search->found = true;
  search->identifier = identifier;
  search->offset = offset;
  search->size = size;
  return false;
}

struct ListBuilder {
  std::span<const UINT8> identity;
  UINT8 *out = nullptr;
  UINTN used = 0;
};

bool CopyOtherRecords(void *context, std::span<const UINT8> identity, std::span<const UINT8>, UINTN offset, UINTN size) {
  auto *b = static_cast<ListBuilder *>(context);
  if (CompareMem(identity.data(), b->identity.data(), kKmipRecordIdentitySize) == 0) return true;
  CopyMem(b->out + b->used, State().kmip.list + offset, size);
  b->used += size;
  return true;
}

EFI_STATUS LoadList() {
  KmipState &kmip = State().kmip;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(kKmipListName, &kHvxHddKmipListIdGuid, &attributes, &size, nullptr);
  if (status == EFI_NOT_FOUND) {
    FreePool(kmip.list);
    kmip.list = nullptr;
    kmip.listSize = 0;
    State().kmip.listUnreadable = false;
    return status;
  }
  if (status != EFI_BUFFER_TOO_SMALL) {
    State().kmip.listUnreadable = true;
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  auto *buffer = static_cast<UINT8 *>(AllocatePool(size));
  if (buffer == nullptr) {
    State().kmip.listUnreadable = true;
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN got = size;
  status = gRT->GetVariable(kKmipListName, &kHvxHddKmipListIdGuid, &attributes, &got, buffer);
  if (EFI_ERROR(status) || got > size) {
    FreePool(buffer);
    State().kmip.listUnreadable = true;
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  FreePool(kmip.list);
  kmip.list = buffer;
  kmip.listSize = got;
  kmip.listUnreadable = false;
  return EFI_SUCCESS;
}

// Writes `size` bytes as the new list, or deletes the variable when size is 0, then reloads it.
EFI_STATUS WriteList(const UINT8 *bytes, UINTN size) {
  EFI_STATUS status;
  if (size == 0) {
    UINTN query = 0;
    UINT32 attributes = 0;
    status = gRT->GetVariable(kKmipListName, &kHvxHddKmipListIdGuid, &attributes, &query, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) status = gRT->SetVariable(kKmipListName, &kHvxHddKmipListIdGuid, attributes != 0 ? attributes : kListAttributes, 0, nullptr);
    else if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
  } else {
    status = gRT->SetVariable(kKmipListName, &kHvxHddKmipListIdGuid, kListAttributes, size, bytes);
  }
  LoadList();
  return status;
}

}  // namespace

EFI_KMS_PROTOCOL *LocateKms() {
  void *kms = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&kEfiKmsProtocolGuid, nullptr, &kms)) ? nullptr : static_cast<EFI_KMS_PROTOCOL *>(kms);
}

// ---- The key-identifier list ----------------------------------------------------------------

UINTN WalkKmipKeyList(std::span<const UINT8> list, KmipRecordVisitor visit, void *context) {
  ByteReader in(list);
  UINTN records = 0;
  while (in.Remaining() > 0) {
    const UINTN offset = in.Offset();
    std::span<const UINT8> identity, identifier;
    UINT8 length = 0;
    if (!in.ReadSpan(kKmipRecordIdentitySize, identity) || !in.Read(length) || !in.ReadSpan(length, identifier)) break;
    ++records;
    if (!visit(context, identity, identifier, offset, in.Offset() - offset)) break;
  }
  return records;
}

void LoadKmipKeyList() { LoadList(); }

EFI_STATUS FindKmipKeyId(KestruneDrive *drive) {
  KmipState &kmip = State().kmip;
  if (kmip.list == nullptr) return EFI_NOT_READY;
  RecordSearch search;
  if (!DriveIdentity(drive, search.identity)) return EFI_NOT_FOUND;
  WalkKmipKeyList(std::span<const UINT8>(kmip.list, kmip.listSize), FindRecord, &search);
  if (!search.found || search.identifier.empty()) return EFI_NOT_FOUND;
  auto *copy = static_cast<UINT8 *>(AllocateCopyPool(search.identifier.size(), search.identifier.data()));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(drive->KeyId);
  drive->KeyId = copy;
  drive->KeyIdLength = static_cast<UINT8>(search.identifier.size());
  return EFI_SUCCESS;
}

EFI_STATUS StoreKmipKeyId(KestruneDrive *drive) {
  std::span<const UINT8> identity;
  if (drive == nullptr || drive->KeyId == nullptr || drive->KeyIdLength == 0 || !DriveIdentity(drive, identity)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS load = LoadList();
  if (EFI_ERROR(load) && load != EFI_NOT_FOUND) return load;
  KmipState &kmip = State().kmip;
  const UINTN room = kmip.listSize + kKmipRecordHeadSize + drive->KeyIdLength;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocateZeroPool(room)));
  if (!out) return EFI_OUT_OF_RESOURCES;
  ListBuilder builder{identity, out.Get(), 0};
  if (kmip.list != nullptr) WalkKmipKeyList(std::span<const UINT8>(kmip.list, kmip.listSize), CopyOtherRecords, &builder);
  CopyMem(out.Get() + builder.used, identity.data(), kKmipRecordIdentitySize);
  out.Get()[builder.used + kKmipRecordIdentitySize] = drive->KeyIdLength;
  CopyMem(out.Get() + builder.used + kKmipRecordHeadSize, drive->KeyId, drive->KeyIdLength);
  return WriteList(out.Get(), builder.used + kKmipRecordHeadSize + drive->KeyIdLength);
}

EFI_STATUS RemoveKmipKeyId(KestruneDrive *drive) {
  std::span<const UINT8> identity;
  if (!DriveIdentity(drive, identity)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS load = LoadList();
  if (load == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(load)) return load;
  KmipState &kmip = State().kmip;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocateZeroPool(kmip.listSize + 1)));
  if (!out) return EFI_OUT_OF_RESOURCES;
  ListBuilder builder{identity, out.Get(), 0};
  WalkKmipKeyList(std::span<const UINT8>(kmip.list, kmip.listSize), CopyOtherRecords, &builder);
  if (builder.used == kmip.listSize) return EFI_SUCCESS;  // no record of this drive
  return WriteList(out.Get(), builder.used);
}

// ---- Keys on the server -----------------------------------------------------------------------

EFI_STATUS CreateKmipKey(KestruneDrive *drive) {
  if (drive == nullptr) return EFI_INVALID_PARAMETER;
  FreePool(drive->KeyId);
  drive->KeyId = nullptr;
  drive->KeyIdLength = 0;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return EFI_UNSUPPORTED;
  UINT8 value[kEfiKmsGeneric256Size] = {};
  EFI_KMS_KEY_DESCRIPTOR d{};
  EFI_STATUS status = RetriedKeyCall(kms, KeyCall::Create, d, value, Attempts());
  if (!EFI_ERROR(status)) {
    drive->KeyId = static_cast<UINT8 *>(AllocateCopyPool(d.KeyIdentifierSize, d.KeyIdentifier));
    if (drive->KeyId == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      drive->KeyIdLength = d.KeyIdentifierSize;
      CopyMem(drive->Key, value, kDriveKeySize);
    }
  }
  FreePool(d.KeyIdentifier);
  Wipe(value, sizeof(value));
  return status;
}

EFI_STATUS GetKmipKey(KestruneDrive *drive) {
  if (drive == nullptr || drive->KeyId == nullptr || drive->KeyIdLength == 0) return EFI_INVALID_PARAMETER;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return EFI_UNSUPPORTED;
  UINT8 value[kEfiKmsGeneric256Size] = {};
  EFI_KMS_KEY_DESCRIPTOR d{};
  d.KeyIdentifierSize = drive->KeyIdLength;
  d.KeyIdentifier = drive->KeyId;
  const EFI_STATUS status = RetriedKeyCall(kms, KeyCall::Get, d, value, Attempts());
  if (!EFI_ERROR(status)) CopyMem(drive->Key, value, kDriveKeySize);
  Wipe(value, sizeof(value));
  return status;
}

namespace {

EFI_STATUS RetriedServiceStatus(EFI_KMS_PROTOCOL *kms, UINTN attempts) {
  EFI_STATUS status = EFI_NOT_READY;
  for (UINTN i = 0; i < attempts; ++i) {
    status = kms->GetServiceStatus(kms);
    if (!EFI_ERROR(status)) return EFI_SUCCESS;
  }
  return status;
}

}  // namespace

EFI_STATUS CreateSystemKey(UINT8 **identifier, UINTN *identifierSize, UINT8 *keyValue, UINTN *keySize) {
  if (identifier == nullptr || identifierSize == nullptr || keyValue == nullptr || keySize == nullptr) return EFI_INVALID_PARAMETER;
  *identifier = nullptr;
  *identifierSize = 0;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = RetriedServiceStatus(kms, Attempts());
  if (EFI_ERROR(status)) return status;
  EFI_KMS_KEY_DESCRIPTOR d{};
  status = RetriedKeyCall(kms, KeyCall::Create, d, keyValue, Attempts());
  if (EFI_ERROR(status)) return status;
  *identifier = static_cast<UINT8 *>(AllocateCopyPool(d.KeyIdentifierSize, d.KeyIdentifier));
  FreePool(d.KeyIdentifier);
  if (*identifier == nullptr) {
    Wipe(keyValue, kEfiKmsGeneric256Size);
    return EFI_OUT_OF_RESOURCES;
  }
  *identifierSize = d.KeyIdentifierSize;
  *keySize = kEfiKmsGeneric256Size;
  return EFI_SUCCESS;
}

EFI_STATUS GetSystemKey(const UINT8 *identifier, UINTN identifierSize, UINT8 *keyValue, UINTN *keySize) {
  if (identifier == nullptr || identifierSize == 0 || identifierSize > 0xFF || keyValue == nullptr || keySize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = RetriedServiceStatus(kms, Attempts());
  if (EFI_ERROR(status)) return status;
  EFI_KMS_KEY_DESCRIPTOR d{};
  d.KeyIdentifierSize = static_cast<UINT8>(identifierSize);
  d.KeyIdentifier = const_cast<UINT8 *>(identifier);
  status = RetriedKeyCall(kms, KeyCall::Get, d, keyValue, Attempts());
  if (!EFI_ERROR(status)) *keySize = kEfiKmsGeneric256Size;
  return status;
}

// ---- The flows per drive ----------------------------------------------------------------------

EFI_STATUS EnableKmipDrive(KestruneDrive *drive, BOOLEAN enabled) {
  EFI_STATUS status = FindKmipKeyId(drive);
  const bool found = !EFI_ERROR(status);
  if (!found && status != EFI_NOT_FOUND && status != EFI_NOT_READY) return status;
  if (!enabled) {
    if (found) {
      status = GetKmipKey(drive);
    } else {
      status = CreateKmipKey(drive);
      if (!EFI_ERROR(status)) status = StoreKmipKeyId(drive);
    }
    if (EFI_ERROR(status)) return status;
    return TakeDriveOwnership(&drive->Transport, drive->Key, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId);
  }
  if (!found) {
    status = CreateKmipKey(drive);
    if (!EFI_ERROR(status)) status = StoreKmipKeyId(drive);
    if (EFI_ERROR(status)) return status;
  }
  status = GetKmipKey(drive);
  if (EFI_ERROR(status)) return status;
  return ApplyDriveKey(drive, TRUE);
}

EFI_STATUS RekeyKmipDrive(KestruneDrive *drive, BOOLEAN enabled) {
  if (drive == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (!enabled) {
    FindKmipKeyId(drive);
    status = CreateKmipKey(drive);
    if (!EFI_ERROR(status)) status = StoreKmipKeyId(drive);
    if (EFI_ERROR(status)) return status;
    return TakeDriveOwnership(&drive->Transport, drive->Key, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId);
  }
  status = FindKmipKeyId(drive);
  if (!EFI_ERROR(status)) status = GetKmipKey(drive);
  if (EFI_ERROR(status)) return status;
  // A re-key request moves every drive to a new key, an unlocked one too (the old key may be
  // the reason for the request). The drive must answer to the old key; one still on its MSID is
  // moved to the old key first.
  if (!DriveLocked(drive)) {
    BOOLEAN rle = FALSE, wle = FALSE;
    if (DriveLockingRange(drive, drive->Key, kDriveKeySize, &rle, &wle) != storage::kTcgOk) {
      if (DriveLockingRange(drive, drive->Msid, drive->MsidLength, &rle, &wle) != storage::kTcgOk) return EFI_DEVICE_ERROR;
      status = ChangeDrivePassword(&drive->Transport, drive->Key, kDriveKeySize, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId);
      if (EFI_ERROR(status)) return status;
    }
  }
  // The drive changes first and the list after, so the list never names a key the drive has not
  // taken; a list that cannot be written takes the drive back to its old key.
  UINT8 oldKey[kDriveKeySize];
  CopyMem(oldKey, drive->Key, kDriveKeySize);
  UINT8 *oldId = drive->KeyId;
  const UINT8 oldIdLength = drive->KeyIdLength;
  drive->KeyId = nullptr;
  drive->KeyIdLength = 0;
  auto restore = [&] {
    FreePool(drive->KeyId);
    drive->KeyId = oldId;
    drive->KeyIdLength = oldIdLength;
    CopyMem(drive->Key, oldKey, kDriveKeySize);
  };
  // CreateKmipKey frees the identifier it finds; the old one is kept aside above.
  status = CreateKmipKey(drive);
  if (!EFI_ERROR(status))
    status = ChangeDrivePassword(&drive->Transport, drive->Key, kDriveKeySize, oldKey, kDriveKeySize, drive->Enterprise, drive->BaseComId);
  if (!EFI_ERROR(status)) {
    status = StoreKmipKeyId(drive);
    if (EFI_ERROR(status) &&
        EFI_ERROR(ChangeDrivePassword(&drive->Transport, oldKey, kDriveKeySize, drive->Key, kDriveKeySize, drive->Enterprise, drive->BaseComId))) {
      // The drive answers to the new key only: the list must name it, or no later boot finds the
      // key that opens the drive. Try the list once more and keep the new key either way.
      const EFI_STATUS stored = StoreKmipKeyId(drive);
      FreePool(oldId);
      Wipe(oldKey, sizeof(oldKey));
      return EFI_ERROR(stored) ? EFI_DEVICE_ERROR : UnlockDrive(&drive->Transport, drive->Key, kDriveKeySize, drive->Enterprise, drive->BaseComId, TRUE, TRUE);
    }
  }
  if (EFI_ERROR(status)) {
    restore();
    Wipe(oldKey, sizeof(oldKey));
    return status;
  }
  FreePool(oldId);
  Wipe(oldKey, sizeof(oldKey));
  return UnlockDrive(&drive->Transport, drive->Key, kDriveKeySize, drive->Enterprise, drive->BaseComId, TRUE, TRUE);
}

// ---- Steps ----------------------------------------------------------------------------------

EFI_STATUS KmipConfigurationStep() {
  KmipState &kmip = State().kmip;
  UINT8 values[2] = {kmip.mode, kmip.retries};
  ReadSourceConfiguration(Source::Kmip, kKmipConfigName, kHvxHddKmipConfigGuid, values, sizeof(values));
  kmip.mode = values[0];
  kmip.retries = values[1];
  void *kms = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&kEfiKmsProtocolGuid, nullptr, &kms);
  if (EFI_ERROR(status)) return status;
  if (kmip.mode != kKeyModeOff) ResetSystemHook(Source::Kmip);
  return EFI_SUCCESS;
}

EFI_STATUS KmipScanStep() {
  if (State().kmip.mode == kKeyModeOff) return EFI_SUCCESS;
  return ScanForDrives(Source::Kmip);
}

EFI_STATUS KmipDrivesStep() {
  KmipState &kmip = State().kmip;
  if (kmip.mode == kKeyModeOff || !DriveStepsEnabled(kmip.kestruneConfig)) return EFI_SUCCESS;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return EFI_UNSUPPORTED;
  ReportKestruneProgress(kProgressKmipDrivesStart);
  ClaimDrives(kmip.drives);
  ProbeKestruneDrives(kmip.drives);
  ReportKestruneProgress(kProgressKmipDrivesProbed);
  const EFI_STATUS reachable = RetriedServiceStatus(kms, Attempts());
  if (EFI_ERROR(reachable)) return reachable;
  ReportKestruneProgress(kProgressKmsAnswered);
  for (KestruneDrive *d = FirstDrive(kmip.drives); d != nullptr; d = NextDrive(kmip.drives, d)) {
    if (!d->TcgUsable) continue;
    const BOOLEAN enabled = DriveLockingEnabled(d);
    if (kmip.mode == kKeyModeRekey) {
      RekeyKmipDrive(d, enabled);
    } else if (kmip.mode == kKeyModeDisable) {
      if (!enabled) continue;
      EFI_STATUS status = FindKmipKeyId(d);
      if (!EFI_ERROR(status)) status = GetKmipKey(d);
      if (!EFI_ERROR(status)) status = DisableDriveLock(d);
      // Only a drive that is back on its MSID loses its record; one that failed or was absent
      // keeps it, or it would stay locked with its key's identifier gone.
      if (!EFI_ERROR(status)) RemoveKmipKeyId(d);
    } else {
      EnableKmipDrive(d, enabled);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS KmipCleanUpStep() {
  ReleaseKmipNetworks();
  ReleaseDrives(State().kmip.drives);
  return EFI_SUCCESS;
}

EFI_STATUS KmipOneShotStep() {
  KmipState &kmip = State().kmip;
  if (kmip.mode == kKeyModeDisable) return OneShotModeChange(Source::Kmip, kKmipConfigName, kHvxHddKmipConfigGuid, kKeyModeDisable, kKeyModeOff);
  if (kmip.mode == kKeyModeRekey) return OneShotModeChange(Source::Kmip, kKmipConfigName, kHvxHddKmipConfigGuid, kKeyModeRekey, kKeyModeOn);
  return EFI_SUCCESS;
}

}  // namespace storagekeys
