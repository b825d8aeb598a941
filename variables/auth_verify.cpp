#include "variables/auth_verify.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/x509.h"
#include "variables/auth_signature_list.h"
#include "variables/auth_time.h"
#include "variables/byte_reader.h"
#include "variables/secure_boot.h"
#include "variables/secure_boot_internal.h"

namespace variables {
namespace {

// What the variable services tell the signature service; it reads nothing of it.
constexpr UINT32 kPkcs7Flags = 2;
constexpr UINT8 kNoDigestIndex = 0xFF;
constexpr UINTN kMaxDigest = 64;

bool IsUpperHex(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

UINTN NameBytes(const CHAR16 *name) {
  UINTN n = 0;
  while (name[n] != 0) ++n;
  return n * sizeof(CHAR16);
}

struct TimeBasedDescriptor {
  EFI_TIME timeStamp;
  UINT8 *p7;
  UINTN p7Size;
  const UINT8 *payload;
  UINTN payloadSize;
  UINTN size;  // the descriptor's bytes in front of the payload
};

EFI_STATUS ReadTimeBasedDescriptor(const UINT8 *data, UINTN size, TimeBasedDescriptor &out) {
  const ByteReader in(std::span<const UINT8>(data, size));
  UINT32 length = 0;
  UINT16 type = 0;
  EFI_GUID certType{};
  if (size < sizeof(EFI_VARIABLE_AUTHENTICATION_2) || !in.U32(16, length) || !in.U16(22, type) ||
      !in.Guid(24, certType))
    return EFI_SECURITY_VIOLATION;
  if (length < sizeof(WIN_CERTIFICATE_UEFI_GUID) || length > size - sizeof(EFI_TIME)) return EFI_SECURITY_VIOLATION;
  if (type != WIN_CERT_TYPE_EFI_GUID || !(certType == kEfiCertTypePkcs7Guid)) return EFI_SECURITY_VIOLATION;
  std::memcpy(&out.timeStamp, data, sizeof(EFI_TIME));
  out.size = sizeof(EFI_TIME) + length;
  // The service takes its input as writable bytes; it never writes them.
  out.p7 = const_cast<UINT8 *>(data) + sizeof(EFI_VARIABLE_AUTHENTICATION_2);
  out.p7Size = length - sizeof(WIN_CERTIFICATE_UEFI_GUID);
  out.payload = data + out.size;
  out.payloadSize = size - out.size;
  return EFI_SUCCESS;
}

bool CalendarFieldsZero(const EFI_TIME &t) {
  return t.Year == 0 && t.Month == 0 && t.Day == 0 && t.Hour == 0 && t.Minute == 0 && t.Second == 0;
}

bool OtherTimeFieldsZero(const EFI_TIME &t) {
  return t.Pad1 == 0 && t.Nanosecond == 0 && t.TimeZone == 0 && t.Daylight == 0 && t.Pad2 == 0;
}

struct Digest {
  UINT8 bytes[kMaxDigest];
  UINTN length;
};

// The digest the signer signed: name (no terminator), vendor GUID, attributes, time stamp and
// payload, by the signer's own digest algorithm.
EFI_STATUS DigestOfWrite(const SecureBootState &state, const NvarAuthRequest &request, const TimeBasedDescriptor &d,
                         Digest &out) {
  const QelDigitalSignature *service = state.signature;
  UINT8 index = kNoDigestIndex;
  void *indexData = &index;
  UINTN indexSize = sizeof(index);
  if (EFI_ERROR(service->ProcessPkcs7(service, d.p7, d.p7Size, nullptr, 0, &indexData, &indexSize,
                                      kPkcs7GetDigestIndex, kPkcs7Flags)))
    return EFI_SECURITY_VIOLATION;
  const EFI_GUID *algorithm = nullptr;
  switch (index) {
    case 1: algorithm = &kEfiHashAlgorithmSha256Guid, out.length = 32; break;
    case 2: algorithm = &kEfiHashAlgorithmSha384Guid, out.length = 48; break;
    case 3: algorithm = &kEfiHashAlgorithmSha512Guid, out.length = 64; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT32 attributes = request.attributes;
  EFI_TIME stamp = d.timeStamp;
  UINT8 *chunks[] = {
      reinterpret_cast<UINT8 *>(const_cast<CHAR16 *>(request.name)), reinterpret_cast<UINT8 *>(const_cast<EFI_GUID *>(request.guid)),
      reinterpret_cast<UINT8 *>(&attributes), reinterpret_cast<UINT8 *>(&stamp), const_cast<UINT8 *>(d.payload)};
  UINTN lengths[] = {NameBytes(request.name), sizeof(EFI_GUID), sizeof(attributes), sizeof(stamp), d.payloadSize};
  if (EFI_ERROR(service->ComputeHash(service, algorithm, 5, chunks, lengths, out.bytes))) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// One call of the signature service with the digest as the content it checks. The digest is
// copied, since some operations write their result over it.
EFI_STATUS CallPkcs7(const SecureBootState &state, const TimeBasedDescriptor &d, const Digest &digest,
                     const UINT8 *trust, UINTN trustSize, UINT8 operation, Digest &scratch, void *&result,
                     UINTN &resultSize) {
  scratch = digest;
  result = scratch.bytes;
  resultSize = digest.length;
  return state.signature->ProcessPkcs7(state.signature, d.p7, d.p7Size, const_cast<UINT8 *>(trust), trustSize,
                                       &result, &resultSize, operation, kPkcs7Flags);
}

// The certificate of the signer whose signature over the write's digest verifies, with no anchor:
// the caller decides what that signer must be. It lies inside the descriptor's PKCS#7.
bool VerifiedSigner(const SecureBootState &state, const TimeBasedDescriptor &d, const Digest &digest,
                    std::span<const UINT8> &certificate) {
  Digest scratch;
  void *result = nullptr;
  UINTN resultSize = 0;
  if (EFI_ERROR(CallPkcs7(state, d, digest, nullptr, 0, kPkcs7VerifyGetSigner, scratch, result, resultSize)))
    return false;
  const auto *start = static_cast<const UINT8 *>(result);
  if (start < d.p7 || start > d.p7 + d.p7Size || resultSize == 0 || resultSize > UINTN(d.p7 + d.p7Size - start))
    return false;
  certificate = {start, resultSize};
  return true;
}

// The signer's public key as two spans into the PKCS#7: its modulus and, for a key whose exponent
// is not 65537, the whole RSAPublicKey.
struct SignerKey {
  std::span<const UINT8> modulus;
  std::span<const UINT8> wholeKey;  // empty for the exponent 65537
};

bool ReadSignerKey(SecureBootState &state, std::span<const UINT8> certificate, SignerKey &key) {
  PrepareCryptoHeap(state);
  crypto::CryptoHeapSession session;
  if (EFI_ERROR(session.Status())) return false;
  const crypto::X509Certificate *parsed = crypto::ParseX509Certificate(certificate.data(), certificate.size());
  crypto::RsaPublicKeyBytes bytes;
  if (parsed == nullptr || crypto::GetRsaPublicKey(*parsed, bytes) != crypto::kCryptoOk) return false;
  key.modulus = bytes.modulus;
  key.wholeKey = crypto::IsStandardExponent(bytes.exponent) ? std::span<const UINT8>()
                                                            : std::span<const UINT8>(parsed->publicKey, parsed->publicKeyLength);
  return true;
}

// PK's first entry is the only key that signs PK and KEK: an RSA-2048 key (the modulus, with the
// exponent 65537 it stands for) or a certificate that must itself be the signer.
bool SignedByPk(SecureBootState &state, const TimeBasedDescriptor &d, const Digest &digest) {
  StoredVariable pk;
  SignatureListView list;
  if (!FindStored(*state.engine, kPkName, kEfiGlobalVariableGuid, pk) || !ReadSignatureList(pk.data, 0, list))
    return false;
  const UINT8 *entry = pk.data.data() + list.EntryOffset(0) + kSignatureOwnerSize;
  const UINTN entrySize = list.signatureSize - kSignatureOwnerSize;
  if (list.type == kEfiCertRsa2048Guid) {
    // The signer's modulus alone would let a certificate with PK's modulus and another exponent
    // stand in for PK: the whole key must be PK's.
    std::span<const UINT8> certificate;
    SignerKey key;
    return VerifiedSigner(state, d, digest, certificate) && ReadSignerKey(state, certificate, key) &&
           key.wholeKey.empty() && key.modulus.size() == entrySize &&
           std::memcmp(key.modulus.data(), entry, entrySize) == 0;
  }
  if (!(list.type == kEfiCertX509Guid)) return false;
  Digest scratch;
  void *result = nullptr;
  UINTN resultSize = 0;
  if (EFI_ERROR(CallPkcs7(state, d, digest, entry, entrySize, kPkcs7VerifyGetSigner, scratch, result, resultSize)))
    return false;
  return result != nullptr && resultSize == entrySize && std::memcmp(result, entry, entrySize) == 0;
}

// Any certificate of the variable's EFI_CERT_X509 lists that anchors the signer's chain.
bool SignedByCertificateIn(SecureBootState &state, const CHAR16 *name, const EFI_GUID &guid,
                           const TimeBasedDescriptor &d, const Digest &digest) {
  StoredVariable holder;
  if (!FindStored(*state.engine, name, guid, holder)) return false;
  bool verified = false;
  ForEachSignatureList(holder.data, [&](const SignatureListView &list) {
    if (!(list.type == kEfiCertX509Guid)) return true;
    for (UINT32 i = 0; i < list.Count() && !verified; ++i) {
      Digest scratch;
      void *result = nullptr;
      UINTN resultSize = 0;
      verified = !EFI_ERROR(CallPkcs7(state, d, digest, holder.data.data() + list.EntryOffset(i) + kSignatureOwnerSize,
                                      list.signatureSize - kSignatureOwnerSize, kPkcs7Verify, scratch, result,
                                      resultSize));
    }
    return !verified;
  });
  return verified;
}

// The owner of a private variable is its first signer's public key, kept as a 32-byte digest: the
// SHA-256 of the modulus for a key with the exponent 65537 (the form every stored owner has), the
// SHA-256 of the whole RSAPublicKey for any other. So the same modulus under another exponent is
// another owner, and variables stored before keep theirs.
EFI_STATUS VerifyPrivateSigner(SecureBootState &state, const NvarAuthRequest &request, const TimeBasedDescriptor &d,
                               const Digest &digest, UINT8 (&owner)[kNvarDigestSize]) {
  std::span<const UINT8> certificate;
  SignerKey key;
  if (!VerifiedSigner(state, d, digest, certificate) || !ReadSignerKey(state, certificate, key))
    return EFI_SECURITY_VIOLATION;
  const std::span<const UINT8> identity = key.wholeKey.empty() ? key.modulus : key.wholeKey;
  UINT8 *address = const_cast<UINT8 *>(identity.data());
  UINTN length = identity.size();
  if (EFI_ERROR(state.signature->ComputeHash(state.signature, &kEfiHashAlgorithmSha256Guid, 1, &address, &length, owner)))
    return EFI_SECURITY_VIOLATION;
  const bool existing = request.exists && (request.existingAttributes & kAttrTimeBased) != 0;
  if (existing && std::memcmp(owner, request.fields.digest, kNvarDigestSize) != 0) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

EFI_STATUS VerifySigner(SecureBootState &state, const NvarAuthRequest &request, KeyClass keyClass,
                        const TimeBasedDescriptor &d, UINT8 (&owner)[kNvarDigestSize], bool &ownerSet) {
  Digest digest;
  EFI_STATUS status = DigestOfWrite(state, request, d, digest);
  if (EFI_ERROR(status)) return status;
  bool verified = false;
  switch (keyClass) {
    case KeyClass::Pk:
    case KeyClass::Kek: verified = SignedByPk(state, d, digest); break;
    case KeyClass::SecurityDatabase:
      verified = SignedByCertificateIn(state, kKekName, kEfiGlobalVariableGuid, d, digest) || SignedByPk(state, d, digest);
      break;
    case KeyClass::OsRecovery:
      verified = SignedByCertificateIn(state, kDbrName, kEfiImageSecurityDatabaseGuid, d, digest) ||
                 SignedByCertificateIn(state, kKekName, kEfiGlobalVariableGuid, d, digest) ||
                 SignedByPk(state, d, digest);
      break;
    case KeyClass::Private:
      status = VerifyPrivateSigner(state, request, d, digest, owner);
      ownerSet = !EFI_ERROR(status);
      return status;
  }
  return verified ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

}  // namespace

KeyClass KeyClassOf(const CHAR16 *name, const EFI_GUID &guid) {
  if (guid == kEfiGlobalVariableGuid) {
    if (NameIs(name, kPkName)) return KeyClass::Pk;
    if (NameIs(name, kKekName)) return KeyClass::Kek;
    if (NameIs(name, u"OsRecoveryOrder")) return KeyClass::OsRecovery;
  }
  if (guid == kEfiImageSecurityDatabaseGuid) return KeyClass::SecurityDatabase;
  constexpr CHAR16 kPrefix[] = u"OsRecovery";
  constexpr UINTN kPrefixLength = sizeof(kPrefix) / sizeof(CHAR16) - 1;
  UINTN i = 0;
  while (i < kPrefixLength && name[i] == kPrefix[i]) ++i;
  if (i == kPrefixLength) {
    UINTN digits = 0;
    while (digits < 4 && IsUpperHex(name[i + digits])) ++digits;
    if (digits == 4 && name[i + 4] == 0) return KeyClass::OsRecovery;
  }
  return KeyClass::Private;
}

EFI_STATUS VerifyAuthenticatedWrite(SecureBootState &state, NvarAuthRequest &request) {
  const UINT32 requested = request.attributes & kAttrAuthBits;
  const UINT32 existing = request.exists ? request.existingAttributes & kAttrAuthBits : 0;
  // Count-based variables are no longer created; the ones that exist can still be updated.
  if ((requested & kAttrCountBased) != 0 && existing == 0) return EFI_UNSUPPORTED;
  if (requested == 0 && existing == 0) return EFI_SUCCESS;
  if (requested == kAttrAuthBits) return EFI_INVALID_PARAMETER;
  if (existing != 0 && request.attributes != 0 && (request.attributes & existing) == 0) return EFI_SECURITY_VIOLATION;
  if (request.data == nullptr || request.dataSize == 0) return EFI_SECURITY_VIOLATION;
  if (((requested | existing) & kAttrTimeBased) != 0) return VerifyTimeBasedAuth(state, request);
  return VerifyCountBasedAuth(state, request, existing);
}

EFI_STATUS VerifyTimeBasedAuth(SecureBootState &state, NvarAuthRequest &request) {
  if ((request.attributes & kAttrTimeBased) == 0) return EFI_INVALID_PARAMETER;
  TimeBasedDescriptor d;
  EFI_STATUS status = ReadTimeBasedDescriptor(static_cast<const UINT8 *>(request.data), request.dataSize, d);
  if (EFI_ERROR(status)) return status;

  const bool append = (request.attributes & kAttrAppendWrite) != 0;
  const bool present = IsPhysicalPresenceAsserted(state);
  const bool physicalDelete = present && request.exists && d.payloadSize == 0;
  const bool stored = request.exists && (request.existingAttributes & kAttrTimeBased) != 0;
  const UINT64 storedTime = request.fields.count;
  UINT64 newTime = storedTime;
  if (!physicalDelete) {
    UINT64 seconds = 0;
    if (EFI_ERROR(EfiTimeToSeconds(d.timeStamp, seconds))) {
      if (!CalendarFieldsZero(d.timeStamp) && !append) return EFI_SECURITY_VIOLATION;
      seconds = 0;
    }
    if (append) {
      newTime = std::max(storedTime, seconds);
    } else {
      if (!OtherTimeFieldsZero(d.timeStamp)) return EFI_SECURITY_VIOLATION;
      if (stored && seconds <= storedTime) return EFI_SECURITY_VIOLATION;
      newTime = seconds;
    }
  }

  const KeyClass keyClass = KeyClassOf(request.name, *request.guid);
  const bool keyDatabase = keyClass != KeyClass::Private;
  if (keyDatabase && (request.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
  // Nothing is verified where nothing can be: no PK yet, an administrator at the console, or the
  // console's own delete. The digest would only be computed to be thrown away, and an unsigned
  // descriptor (the firmware's own, the out-of-band enrollment's) has no signer to ask about.
  const bool verify = keyDatabase ? !(present || !PkPresent(*state.engine)) : !physicalDelete;
  UINT8 owner[kNvarDigestSize];
  bool ownerSet = false;
  if (verify) {
    if (state.signature == nullptr) return EFI_UNSUPPORTED;
    status = VerifySigner(state, request, keyClass, d, owner, ownerSet);
    if (EFI_ERROR(status)) return status;
  }

  // Everything checked: the new record carries the new time (and owner) without the descriptor.
  request.fields.count = newTime;
  if (ownerSet) std::memcpy(request.fields.digest, owner, kNvarDigestSize);
  request.data = d.payload;
  request.dataSize = d.payloadSize;
  if (d.payloadSize == 0 || keyClass == KeyClass::OsRecovery || keyClass == KeyClass::Private) return EFI_SUCCESS;

  UINT32 lists = 0;
  PrepareCryptoHeap(state);
  status = ValidateSignatureLists(d.payload, d.payloadSize, lists);
  if (EFI_ERROR(status)) return status;
  if (keyClass == KeyClass::Pk && lists != 1) return EFI_INVALID_PARAMETER;
  if (!append) return EFI_SUCCESS;
  if (keyClass == KeyClass::Pk) return EFI_INVALID_PARAMETER;
  if (state.mergeBuffer == nullptr || d.payloadSize > state.mergeBufferSize) return EFI_OUT_OF_RESOURCES;
  std::memcpy(state.mergeBuffer, d.payload, d.payloadSize);
  UINTN merged = d.payloadSize;
  const std::span<const UINT8> current = request.exists ? request.existingData : std::span<const UINT8>();
  if (MergeSignatureLists(state.mergeBuffer, merged, current) == EFI_ALREADY_STARTED) {
    if (newTime == storedTime) return EFI_ALREADY_STARTED;
    merged = 0;  // only the time stamp moves on
  }
  request.data = state.mergeBuffer;
  request.dataSize = merged;
  return EFI_SUCCESS;
}

EFI_STATUS VerifyCountBasedAuth(SecureBootState &state, NvarAuthRequest &request, UINT32 existingBits) {
  if (((request.attributes | existingBits) & kAttrCountBased) == 0) return EFI_INVALID_PARAMETER;
  if (state.signature == nullptr) return EFI_UNSUPPORTED;
  const auto *data = static_cast<const UINT8 *>(request.data);
  const ByteReader in(std::span<const UINT8>(data, request.dataSize));
  UINT64 count = 0;
  UINT16 type = 0;
  EFI_GUID certType{};
  if (request.dataSize < kCountBasedDescriptorSize || !in.U64(0, count) || !in.U16(14, type) || !in.Guid(16, certType))
    return EFI_SECURITY_VIOLATION;
  if (type != WIN_CERT_TYPE_EFI_GUID || !(certType == kEfiCertTypeRsa2048Sha256Guid)) return EFI_SECURITY_VIOLATION;
  if (KeyClassOf(request.name, *request.guid) != KeyClass::Private) return EFI_INVALID_PARAMETER;

  const bool append = (request.attributes & kAttrAppendWrite) != 0;
  const bool stored = (existingBits & kAttrCountBased) != 0;
  const UINT64 storedCount = request.fields.count;
  if (!append && stored && count <= storedCount) return EFI_SECURITY_VIOLATION;
  const UINT64 newCount = append ? std::max(storedCount, count) : count;

  constexpr UINTN kPublicKeyOffset = 48, kSignatureOffset = 304, kKeySize = 256;
  UINT8 *publicKey = const_cast<UINT8 *>(data) + kPublicKeyOffset;
  UINT8 *signature = const_cast<UINT8 *>(data) + kSignatureOffset;
  const QelDigitalSignature *service = state.signature;
  UINT8 digest[32];
  UINT64 countBytes = count;
  UINT8 *chunks[] = {const_cast<UINT8 *>(data) + kCountBasedDescriptorSize, reinterpret_cast<UINT8 *>(&countBytes)};
  UINTN lengths[] = {request.dataSize - kCountBasedDescriptorSize, sizeof(countBytes)};
  if (EFI_ERROR(service->ComputeHash(service, &kEfiHashAlgorithmSha256Guid, 2, chunks, lengths, digest)))
    return EFI_SECURITY_VIOLATION;
  KeyBlobHandle key{kEfiCertRsa2048Guid, UINT32(kKeySize), publicKey};
  KeyBlobHandle hash{kEfiHashAlgorithmSha256Guid, UINT32(sizeof(digest)), digest};
  if (EFI_ERROR(service->VerifyRsaSignature(service, &key, &hash, signature, kKeySize, kQelRsaPkcs1v15)))
    return EFI_SECURITY_VIOLATION;

  UINT8 keyDigest[kNvarDigestSize];
  UINTN keyLength = kKeySize;
  if (EFI_ERROR(service->ComputeHash(service, &kEfiHashAlgorithmSha256Guid, 1, &publicKey, &keyLength, keyDigest)))
    return EFI_SECURITY_VIOLATION;
  if (stored && std::memcmp(keyDigest, request.fields.digest, kNvarDigestSize) != 0) return EFI_SECURITY_VIOLATION;

  std::memcpy(request.fields.digest, keyDigest, kNvarDigestSize);
  request.fields.count = newCount;
  request.data = data + kCountBasedDescriptorSize;
  request.dataSize -= kCountBasedDescriptorSize;
  return EFI_SUCCESS;
}

}  // namespace variables
