// The platform key: captured once from PlatformKeyHob, handed out and compared.
#include <cstring>
#include <span>

#include "crypto/digital_signature.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "lib/base_lib.h"
#include "uefi/hob.h"

namespace crypto {
namespace {

// Keys are compared over equal lengths only, and an empty one matches nothing.
bool SameBytes(const void *a, UINTN aLength, const void *b, UINTN bLength) {
  return aLength != 0 && aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// `hob` is bounded by the list's end, so every read is checked against it.
void KeepKey(const ByteReader &hob, UINTN hobStart, UINTN hobLength) {
  PlatformKey key{};
  if (hobLength < kPlatformKeyHobKeyOffset ||
      !hob.At(hobStart + kPlatformKeyHobTypeOffset, key.type) || !hob.At(hobStart + kPlatformKeyHobSizeOffset, key.size))
    return;
  // The key must lie inside its own HOB.
  if (key.size > hobLength - kPlatformKeyHobKeyOffset) return;
  DigitalSignatureService &service = SignatureService();
  if (key.size != 0) {
    std::span<const UINT8> bytes;
    void *copy = nullptr;
    if (!hob.Bytes(hobStart + kPlatformKeyHobKeyOffset, key.size, bytes) || service.allocatePool == nullptr ||
        EFI_ERROR(service.allocatePool(EfiRuntimeServicesData, key.size, &copy)) || copy == nullptr)
      return;
    std::memcpy(copy, bytes.data(), key.size);
    key.bytes = static_cast<UINT8 *>(copy);
  }
  service.platformKey = key;
}

}  // namespace

void LoadPlatformKeyFromHobList(const void *hobList) {
  SignatureService().platformKey = {};
  if (hobList == nullptr) return;
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, hobList, sizeof(EFI_HOB_GENERIC_HEADER));
  if (phit.Header.HobType != EFI_HOB_TYPE_HANDOFF || phit.Header.HobLength < sizeof phit) return;
  std::memcpy(&phit, hobList, sizeof phit);
  const auto start = reinterpret_cast<UINT64>(hobList);
  if (phit.EfiEndOfHobList < start) return;
  const UINT64 end = phit.EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  const ByteReader hob(std::span<const UINT8>(static_cast<const UINT8 *>(hobList), UINTN(end - start)));

  for (UINTN offset = phit.Header.HobLength;;) {
    EFI_HOB_GENERIC_HEADER header;
    if (!hob.At(offset, header) || header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    // A HOB that does not fit the list, or a length that would not move on, ends the walk.
    if (header.HobLength < sizeof header || header.HobLength > hob.Size() - offset) return;
    EFI_GUID name;
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        hob.Guid(offset + sizeof header, name) && name == kPlatformKeyHobGuid) {
      KeepKey(hob, offset, header.HobLength);
      return;
    }
    offset += header.HobLength;
  }
}

void LoadPlatformKey(const EFI_SYSTEM_TABLE *systemTable) {
  SignatureService().platformKey = {};
  if (systemTable == nullptr || systemTable->ConfigurationTable == nullptr) return;
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &table = systemTable->ConfigurationTable[i];
    if (GuidEqual(&table.VendorGuid, kEfiHobListGuid)) {
      LoadPlatformKeyFromHobList(table.VendorTable);
      return;
    }
  }
}

EFI_STATUS EFIAPI GetPlatformKey(const QelDigitalSignature *, KeyBlobHandle *Key, const EFI_GUID *KeyGuid,
                                 UINTN KeySize) {
  if (Key == nullptr || KeyGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (!GuidEqual(KeyGuid, kPlatformKeyHobGuid)) return EFI_UNSUPPORTED;
  const PlatformKey &key = SignatureService().platformKey;
  if (key.bytes == nullptr || key.size == 0) return EFI_NOT_FOUND;
  Key->AlgGuid = key.type;
  Key->BlobSize = key.size;
  if (Key->Blob == nullptr) {
    Key->Blob = key.bytes;
    return EFI_SUCCESS;
  }
  if (KeySize < key.size) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(Key->Blob, key.bytes, key.size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MatchPlatformKey(const QelDigitalSignature *This, const EFI_GUID *KeyGuid, KeyBlobHandle *Key) {
  if (KeyGuid == nullptr || Key == nullptr || Key->Blob == nullptr) return EFI_INVALID_PARAMETER;
  if (!GuidEqual(KeyGuid, kPlatformKeyHobGuid)) return EFI_UNSUPPORTED;
  KeyBlobHandle stored{};
  if (const EFI_STATUS status = GetPlatformKey(This, &stored, KeyGuid, 0); EFI_ERROR(status)) return status;

  bool match = false;
  if (GuidEqual(&Key->AlgGuid, kEfiCertRsa2048Guid) && GuidEqual(&stored.AlgGuid, kEfiCertSha256Guid)) {
    UINT8 digest[kSha256DigestSize];
    match = Key->BlobSize != 0 &&
            !EFI_ERROR(ShaHashByLength(kSha256DigestSize, {static_cast<const UINT8 *>(Key->Blob), Key->BlobSize},
                                       digest)) &&
            SameBytes(digest, sizeof digest, stored.Blob, stored.BlobSize);
  } else if (GuidEqual(&Key->AlgGuid, kEfiCertRsa2048Guid) && GuidEqual(&stored.AlgGuid, kEfiCertX509Guid)) {
    CryptoHeapSession session;
    if (EFI_ERROR(session.Status())) return EFI_SECURITY_VIOLATION;
    const X509Certificate *certificate = ParseX509Certificate(static_cast<const UINT8 *>(stored.Blob), stored.BlobSize);
    RsaPublicKeyBytes key;
    if (certificate == nullptr || GetRsaPublicKey(*certificate, key) != kCryptoOk) return EFI_SECURITY_VIOLATION;
    // An RSA-2048 key is its modulus with the exponent 65537: a certificate holding the same
    // modulus under another exponent holds another key.
    match = IsStandardExponent(key.exponent) &&
            SameBytes(Key->Blob, Key->BlobSize, key.modulus.data(), key.modulus.size());
  } else {
    match = SameBytes(Key->Blob, Key->BlobSize, stored.Blob, stored.BlobSize);
  }
  return match ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

}  // namespace crypto
