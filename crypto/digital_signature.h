// The digital-signature service over the crypto library: the five members of
// QelSmmDigitalSignature (and of its DXE twin QelDigitalSignature, the same code), the platform key
// captured from its HOB at start-up, and the start-up itself. One service state per image.
#pragma once

#include <span>

#include "crypto/crypto_heap.h"
#include "crypto/pkcs7.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace crypto {

inline constexpr UINTN kRsaOutputSize = 256;
inline constexpr UINT32 kRsa2048ModulusSize = 256;

// The key handed over before DXE: its type, its size and a pool copy of its bytes (none when the
// pointer is null).
struct PlatformKey {
  EFI_GUID type;
  UINT32 size;
  UINT8 *bytes;
};

struct DigitalSignatureService {
  QelDigitalSignature protocol;
  // SMRAM pool in SMM, boot-services pool in the DXE twin: the platform key copy and the
  // certificate lists of operations 17 and 18 come from here.
  CryptoAllocatePool allocatePool;
  PlatformKey platformKey;
  SignedData *current;  // the one SignedData of the ProcessPkcs7 call in progress
  UINT8 rsaOutput[kRsaOutputSize];
};
DigitalSignatureService &SignatureService();

EFI_STATUS EFIAPI VerifyRsaSignature(const QelDigitalSignature *This, KeyBlobHandle *PublicKey, KeyBlobHandle *Hash,
                                     UINT8 *Signature, UINTN SignatureSize, UINT32 Flags);
EFI_STATUS EFIAPI ProcessPkcs7(const QelDigitalSignature *This, UINT8 *P7Data, UINTN P7Size, UINT8 *TrustCert,
                               UINTN TrustCertSize, void **Data, UINTN *DataSize, UINT8 Operation, UINT32 Flags);
EFI_STATUS EFIAPI ComputeHash(const QelDigitalSignature *This, const EFI_GUID *HashAlgorithm, UINTN Count,
                              UINT8 **Addresses, UINTN *Lengths, UINT8 *Digest);
EFI_STATUS EFIAPI GetPlatformKey(const QelDigitalSignature *This, KeyBlobHandle *Key, const EFI_GUID *KeyGuid,
                                 UINTN KeySize);
EFI_STATUS EFIAPI MatchPlatformKey(const QelDigitalSignature *This, const EFI_GUID *KeyGuid, KeyBlobHandle *Key);

// Finds the first PlatformKeyHob in the HOB list and keeps a pool copy of its key. A missing or
// malformed HOB, or a copy that cannot be allocated, leaves no key; that is not an error of the
// start-up. The list is bounded by its hand-off header's end.
void LoadPlatformKeyFromHobList(const void *hobList);
// The same, with the HOB list found among the system table's configuration tables.
void LoadPlatformKey(const EFI_SYSTEM_TABLE *systemTable);

// Fresh service state: the heap taken from `allocatePool`, the platform key loaded. A heap that
// cannot be had makes every later verification fail; the service is still offered.
void StartDigitalSignatureService(CryptoAllocatePool allocatePool, const EFI_SYSTEM_TABLE *systemTable);

// DigitalSignatureSmm's start: the service on SMRAM, installed as QelSmmDigitalSignature on a new
// handle of the SMM database. The installation's status is the entry's.
EFI_STATUS DigitalSignatureSmmEntry(EFI_SMM_SYSTEM_TABLE2 *smst, const EFI_SYSTEM_TABLE *systemTable);

}  // namespace crypto
