// The digital-signature service: RSA verification, PKCS#7 and Authenticode operations, hashing and
// the platform key. QelSmmDigitalSignature is offered to SMM drivers; its DXE twin
// QelDigitalSignature has the same member table. Every member takes the interface first.
#pragma once

#include "uefi/base.h"
#include "uefi/variable.h"

// What a key or hash blob holds (AlgGuid), how long it is and where its bytes are.
struct KeyBlobHandle {
  EFI_GUID AlgGuid;
  UINT32 BlobSize;
  void *Blob;
};
static_assert(sizeof(KeyBlobHandle) == 32);

struct QelDigitalSignature;
using QelSmmDigitalSignature = QelDigitalSignature;

// Flags of VerifyRsaSignature.
inline constexpr UINT32 kQelRsaPkcs1v15 = 1u << 0;
inline constexpr UINT32 kQelRsaPss = 1u << 1;

// The numbered operations of ProcessPkcs7.
enum QelPkcs7Operation : UINT8 {
  kPkcs7Nothing = 0,
  kPkcs7Verify = 1,
  kPkcs7GetSigner = 2,
  kPkcs7GetTopCertificate = 3,
  kPkcs7TrustOrContent = 4,
  kPkcs7ValidateCertificate = 5,
  kPkcs7GetDigestIndex = 6,
  kPkcs7VerifyGetTopCertificate = 7,
  kPkcs7VerifyGetSigner = 8,
  kPkcs7VerifyGetSignerModulusHash = 9,
  kPkcs7VerifyAnyCertificate = 10,
  kPkcs7VerifyGetSignerModulus = 11,
  kPkcs7AnyCertificateOrContent = 12,
  kPkcs7VerifyGetTopModulus = 13,
  kPkcs7GetTopModulus = 14,
  kPkcs7GetSignerModulus = 15,
  kPkcs7VerifyTimestamp = 16,
  kPkcs7GetChainList = 17,
  kPkcs7GetOthersList = 18,
  kPkcs7GetCommonName = 19,
};

struct QelDigitalSignature {
  EFI_STATUS(EFIAPI *VerifyRsaSignature)(const QelDigitalSignature *This, KeyBlobHandle *PublicKey, KeyBlobHandle *Hash,
                                         UINT8 *Signature, UINTN SignatureSize, UINT32 Flags);
  EFI_STATUS(EFIAPI *ProcessPkcs7)(const QelDigitalSignature *This, UINT8 *P7Data, UINTN P7Size, UINT8 *TrustCert,
                                   UINTN TrustCertSize, void **Data, UINTN *DataSize, UINT8 Operation, UINT32 Flags);
  EFI_STATUS(EFIAPI *ComputeHash)(const QelDigitalSignature *This, const EFI_GUID *HashAlgorithm, UINTN Count,
                                  UINT8 **Addresses, UINTN *Lengths, UINT8 *Digest);
  EFI_STATUS(EFIAPI *GetPlatformKey)(const QelDigitalSignature *This, KeyBlobHandle *Key, const EFI_GUID *KeyGuid,
                                     UINTN KeySize);
  EFI_STATUS(EFIAPI *MatchPlatformKey)(const QelDigitalSignature *This, const EFI_GUID *KeyGuid, KeyBlobHandle *Key);
};
static_assert(sizeof(QelDigitalSignature) == 5 * sizeof(void *));

inline constexpr EFI_GUID kQelSmmDigitalSignatureGuid = {0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};
inline constexpr EFI_GUID kQelDigitalSignatureGuid = {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

// The GUID HOB that carries the platform key from before DXE, and the name GetPlatformKey and
// MatchPlatformKey are asked for it by.
inline constexpr EFI_GUID kPlatformKeyHobGuid = {0x4E0F9BD4, 0xE338, 0x4B26, {0x84, 0x3E, 0xBD, 0x3A, 0xD9, 0xB2, 0x83, 0x7B}};

// Hash algorithms of ComputeHash and of VerifyRsaSignature's hash blob.
inline constexpr EFI_GUID kEfiHashAlgorithmSha1Guid = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID kEfiHashAlgorithmSha1NoPadGuid = {0x24C5DC2F, 0x53E2, 0x40CA, {0x9E, 0xD6, 0xA5, 0xD9, 0xA4, 0x9F, 0x46, 0x3B}};
inline constexpr EFI_GUID kEfiHashAlgorithmSha256Guid = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID kEfiHashAlgorithmSha256NoPadGuid = {0x8628752A, 0x6CB7, 0x4814, {0x96, 0xFC, 0x24, 0xA8, 0x15, 0xAC, 0x22, 0x26}};
inline constexpr EFI_GUID kEfiHashAlgorithmSha384Guid = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID kEfiHashAlgorithmSha512Guid = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// Layout of PlatformKeyHob, from the start of the HOB.
inline constexpr UINTN kPlatformKeyHobTypeOffset = 24;
inline constexpr UINTN kPlatformKeyHobSizeOffset = 48;
inline constexpr UINTN kPlatformKeyHobKeyOffset = 52;
