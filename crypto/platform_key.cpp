// The platform key: captured once from PlatformKeyHob, handed out and compared.
#include <cstring>
#include <span>

#include "crypto/digital_signature.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "lib/base_lib.h"
#include "support/support.h"
#include "uefi/hob.h"

namespace crypto {
namespace {

// Keys are compared over equal lengths only, and an empty one matches nothing.
bool SameBytes(const void *a, UINTN aLength, const void *b, UINTN bLength) {
  return aLength != 0 && aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// `hob` is the GUID HOB whole (header included), so every read is checked against its own end.
void KeepKey(std::span<const UINT8> hob) {
  const ByteReader in(hob);
  PlatformKey key{};
  // The size field ends where the key starts: a HOB too short for it carries no key.
  if (!in.At(kPlatformKeyHobTypeOffset, key.type) || !in.At(kPlatformKeyHobSizeOffset, key.size)) return;
  DigitalSignatureService &service = SignatureService();
  if (key.size != 0) {
    // The key must lie inside its own HOB.
    std::span<const UINT8> bytes;
    void *copy = nullptr;
    if (!in.Bytes(kPlatformKeyHobKeyOffset, key.size, bytes) || service.allocatePool == nullptr ||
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
  support::HobRef hob;
  if (support::FindGuidHob(support::HobListBytes(hobList), kPlatformKeyHobGuid, hob) == EFI_SUCCESS) KeepKey(hob.bytes);
}

void LoadPlatformKey(const EFI_SYSTEM_TABLE *systemTable) {
  LoadPlatformKeyFromHobList(support::FindConfigurationTable(systemTable, &kEfiHobListGuid));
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
