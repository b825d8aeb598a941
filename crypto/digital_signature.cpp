// The service state, RSA verification of a raw key, hashing, and the start-up.
#include "crypto/digital_signature.h"

#include <cstring>

#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace crypto {
namespace {

constexpr UINTN kPssSaltLength = 8;
constexpr UINTN kPssModulusBits = 2048;
constexpr UINTN kMinimumPkcs1Block = 27;

using HashVector = EFI_STATUS (*)(UINTN, const UINT8 *const *, const UINTN *, UINT8 *);
struct HashAlgorithm {
  const EFI_GUID *guid;
  HashVector hash;
};
// The variants without padding give the ordinary digest: the padding is the algorithm's own.
constexpr HashAlgorithm kHashAlgorithms[] = {
    {&kEfiHashAlgorithmSha1Guid, Sha1HashVector},     {&kEfiHashAlgorithmSha1NoPadGuid, Sha1HashVector},
    {&kEfiHashAlgorithmSha256Guid, Sha256HashVector}, {&kEfiHashAlgorithmSha256NoPadGuid, Sha256HashVector},
    {&kEfiHashAlgorithmSha384Guid, Sha384HashVector}, {&kEfiHashAlgorithmSha512Guid, Sha512HashVector},
};

bool IsSha1(const EFI_GUID &guid) {
  return GuidEqual(&guid, kEfiHashAlgorithmSha1Guid) || GuidEqual(&guid, kEfiHashAlgorithmSha1NoPadGuid);
}

}  // namespace

DigitalSignatureService &SignatureService() {
  static DigitalSignatureService service{
      .protocol = {VerifyRsaSignature, ProcessPkcs7, ComputeHash, GetPlatformKey, MatchPlatformKey},
      .allocatePool = nullptr,
      .platformKey = {},
      .current = nullptr,
      .rsaOutput = {},
  };
  return service;
}

EFI_STATUS EFIAPI VerifyRsaSignature(const QelDigitalSignature *, KeyBlobHandle *PublicKey, KeyBlobHandle *Hash,
                                     UINT8 *Signature, UINTN SignatureSize, UINT32 Flags) {
  if ((Flags & (kQelRsaPkcs1v15 | kQelRsaPss)) == 0 || PublicKey == nullptr || Hash == nullptr || Signature == nullptr)
    return EFI_INVALID_PARAMETER;
  if (PublicKey->Blob == nullptr || Hash->Blob == nullptr) return EFI_INVALID_PARAMETER;
  CryptoHeapSession session;
  if (EFI_ERROR(session.Status())) return session.Status();
  if (!GuidEqual(&PublicKey->AlgGuid, kEfiCertRsa2048Guid)) return EFI_INVALID_PARAMETER;
  // The key blob must be the 256 bytes of an RSA-2048 modulus: the output buffer holds 2048 bits.
  // The hash blob is read over the length its algorithm gives (20 bytes for SHA-1, 32 for every
  // other), whatever its BlobSize says: callers of this service fill in the digest only.
  const UINTN digestLength = IsSha1(Hash->AlgGuid) ? kSha1DigestSize : kSha256DigestSize;
  if (PublicKey->BlobSize != kRsa2048ModulusSize) return EFI_INVALID_PARAMETER;

  DigitalSignatureService &service = SignatureService();
  RsaKey *key = RsaKeyFromModulus(static_cast<const UINT8 *>(PublicKey->Blob), kRsa2048ModulusSize);
  if (key == nullptr) return EFI_SECURITY_VIOLATION;
  // 256 bytes whose leading bits are zero hold a shorter modulus, not an RSA-2048 key.
  if (RsaModulusBits(key) != 8 * kRsa2048ModulusSize) {
    RsaKeyFree(key);
    return EFI_SECURITY_VIOLATION;
  }
  const auto *digest = static_cast<const UINT8 *>(Hash->Blob);
  UINTN emLength = sizeof(service.rsaOutput);
  bool ok = RsaPublicOperation(Signature, SignatureSize, service.rsaOutput, emLength, key) == kCryptoOk;
  if (ok && (Flags & kQelRsaPkcs1v15) != 0) {
    ok = emLength >= kMinimumPkcs1Block &&
         VerifyPkcs1v15DigestInfo(digest, digestLength, service.rsaOutput, emLength) == kCryptoOk;
  } else if (ok) {
    ok = VerifyRsaPss(digest, digestLength, service.rsaOutput, emLength, kPssSaltLength, kPssModulusBits) ==
         kPssValid;
  }
  RsaKeyFree(key);
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI ComputeHash(const QelDigitalSignature *, const EFI_GUID *HashAlgorithm, UINTN Count,
                              UINT8 **Addresses, UINTN *Lengths, UINT8 *Digest) {
  if (HashAlgorithm == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &algorithm : kHashAlgorithms)
    if (GuidEqual(HashAlgorithm, *algorithm.guid)) return algorithm.hash(Count, Addresses, Lengths, Digest);
  return EFI_UNSUPPORTED;
}

void StartDigitalSignatureService(CryptoAllocatePool allocatePool, const EFI_SYSTEM_TABLE *systemTable) {
  DigitalSignatureService &service = SignatureService();
  service.allocatePool = allocatePool;
  service.platformKey = {};
  service.current = nullptr;
  std::memset(service.rsaOutput, 0, sizeof(service.rsaOutput));
  CryptoHeapConstruct(allocatePool);
  LoadPlatformKey(systemTable);
}

EFI_STATUS DigitalSignatureSmmEntry(EFI_SMM_SYSTEM_TABLE2 *smst, const EFI_SYSTEM_TABLE *systemTable) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  StartDigitalSignatureService(smst->SmmAllocatePool, systemTable);
  EFI_HANDLE handle = nullptr;
  return smst->SmmInstallProtocolInterface(&handle, &kQelSmmDigitalSignatureGuid, EFI_NATIVE_INTERFACE,
                                           &SignatureService().protocol);
}

}  // namespace crypto
