// The Secure Boot check of every image the DXE core loads: origin and policy, the image's
// signatures against dbx and db, its hashes against dbx and db, and what is recorded of it.
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "security/signature_list.h"
#include "security/win_certificate.h"
#include "uefi/variable.h"
#include "variables/auth_time.h"

namespace security {
namespace {

constexpr UINT32 kPkcs7Flags = 3;
constexpr UINT32 kDigestIndexFlags = 1;
constexpr EFI_IMAGE_EXECUTION_ACTION kActionPolicyRefused = EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT32 kLearnAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

ImagePolicy PolicyFor(ImageOrigin origin) {
  const ImageAuth &state = State();
  switch (origin) {
    case kOriginFirmwareVolume: return kPolicyAlwaysExecute;
    case kOriginOptionRom: return ImagePolicy(state.secureBootSetup[kSetupOptionRomPolicy]);
    case kOriginRemovableMedia: return ImagePolicy(state.secureBootSetup[kSetupRemovablePolicy]);
    case kOriginFixedMedia: return ImagePolicy(state.secureBootSetup[kSetupFixedPolicy]);
    default: return kPolicyDenyAccess;
  }
}

bool AuditModeOn() {
  UINT8 value = 0;
  UINTN size = sizeof(value);
  if (EFI_ERROR(gRT->GetVariable(u"AuditMode", &kEfiGlobalVariableGuid, nullptr, &size, &value)) || size != sizeof(value)) return false;
  return value != 0;
}

EFI_STATUS Refusal(ImagePolicy policy, bool audit) {
  if (audit) return EFI_SUCCESS;
  return policy == kPolicyDenyViolation ? EFI_SECURITY_VIOLATION : EFI_ACCESS_DENIED;
}

// The certificates of a list the signature service built (operations 17 and 18): a count, then
// 12-byte entries of a length and a pointer. Only certificates inside the signature are taken.
template <typename Visit>
void ForEachCertificate(std::span<const UINT8> list, std::span<const UINT8> pkcs7, Visit visit) {
  ByteReader in(list);
  UINT8 count = 0;
  if (!in.Read(count)) return;
  for (UINT8 i = 0; i < count; ++i) {
    UINT32 size = 0;
    UINT64 pointer = 0;
    if (!in.Read(size) || !in.Read(pointer)) return;
    const UINT64 start = reinterpret_cast<UINT64>(pkcs7.data());
    if (size == 0 || pointer < start || pointer - start > pkcs7.size() || size > pkcs7.size() - (pointer - start)) continue;
    if (!visit(pkcs7.subspan(pointer - start, size))) return;
  }
}

// A certificate list of the signature, freed when the view goes.
struct CertificateList {
  PoolPtr<void> buffer;
  std::span<const UINT8> bytes;
};

bool GetCertificateList(const QelDigitalSignature *service, std::span<const UINT8> pkcs7, UINT8 operation, CertificateList &out) {
  void *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(service->ProcessPkcs7(service, const_cast<UINT8 *>(pkcs7.data()), pkcs7.size(), nullptr, 0, &data, &size, operation, kPkcs7Flags)) ||
      data == nullptr)
    return false;
  out.buffer.Reset(data);
  out.bytes = {static_cast<const UINT8 *>(data), size};
  return true;
}

void RecordCertificate(EFI_IMAGE_EXECUTION_ACTION action, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *file, std::span<const UINT8> cert) {
  UINTN size = 0;
  PoolPtr<void> list(BuildSignatureList(kEfiCertX509Guid, cert, size));
  if (list) AddImageExecutionInfo(action, name, file, list.Get(), size);
}

// Adds one certificate of a refused image's chain to db. The variable services accept the
// unsigned append only while the platform has no PK (audit mode) or the administrator is
// present; anything else they answer is reported and stops the learning.
bool LearnCertificate(std::span<const UINT8> cert) {
  UINTN listSize = 0;
  PoolPtr<void> list(BuildSignatureList(kEfiCertX509Guid, cert, listSize));
  if (!list) return false;
  const UINTN size = sizeof(EFI_VARIABLE_AUTHENTICATION_2) + listSize;
  PoolPtr<UINT8> payload(static_cast<UINT8 *>(AllocatePool(size)));
  if (!payload) return false;
  // An unsigned append leads with the firmware's own empty descriptor stamped with the time now.
  UINT8 header[variables::kTimeBasedAuthHeaderSize];
  variables::CreateTimeBasedAuthHeader(gRT != nullptr ? gRT->GetTime : nullptr, header);
  CopyMem(payload.Get(), header, sizeof(header));
  CopyMem(payload.Get() + sizeof(header), list.Get(), listSize);
  const EFI_STATUS status = gRT->SetVariable(u"db", &kEfiImageSecurityDatabaseGuid, kLearnAttributes, size, payload.Get());
  if (EFI_ERROR(status)) {
    DEBUG((DEBUG_ERROR, "ImageAuth: db refused a learned certificate (%r)\n", status));
    return false;
  }
  return true;
}

// What the audit records of one signature: the certificates around the chain, the chain itself,
// and for a refused image with learning on, the chain into db.
void AuditSignature(const QelDigitalSignature *service, std::span<const UINT8> pkcs7, bool allowed, const CHAR16 *name,
                    const EFI_DEVICE_PATH_PROTOCOL *file) {
  const ImageAuth &state = State();
  CertificateList others;
  if (GetCertificateList(service, pkcs7, kPkcs7GetOthersList, others))
    ForEachCertificate(others.bytes, pkcs7, [&](std::span<const UINT8> cert) {
      RecordCertificate(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED, name, file, cert);
      return true;
    });
  CertificateList chain;
  if (!GetCertificateList(service, pkcs7, kPkcs7GetChainList, chain)) return;
  const EFI_IMAGE_EXECUTION_ACTION action = (allowed ? EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED) | EFI_IMAGE_EXECUTION_INITIALIZED;
  ForEachCertificate(chain.bytes, pkcs7, [&](std::span<const UINT8> cert) {
    RecordCertificate(action, name, file, cert);
    return true;
  });
  if (allowed || state.secureBootSetup[kSetupLearnByte] != 1) return;
  ForEachCertificate(chain.bytes, pkcs7, [](std::span<const UINT8> cert) { return LearnCertificate(cert); });
}

struct Verdict {
  EFI_IMAGE_EXECUTION_ACTION action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
  bool allowed = false;
  bool revoked = false;  // dbx spoke; nothing allows the image any more
};

// The signatures of the certificate table. False when the table does not lie in the file.
bool CheckSignatures(const QelDigitalSignature *service, std::span<const UINT8> image, const PeImageInfo &info, bool audit, const CHAR16 *name,
                     const EFI_DEVICE_PATH_PROTOCOL *file, Verdict &verdict) {
  ImageAuth &state = State();
  const UINT64 start = info.certificateTableOffset, size = info.certificateTableSize;
  if (start > image.size() || size > image.size() - start) return false;
  CertificateWalk walk(image.subspan(start, size));
  std::span<const UINT8> pkcs7;
  while (walk.Next(pkcs7)) {
    UINT8 *p7 = const_cast<UINT8 *>(pkcs7.data());
    // An MD-family digest leaves the index as it is: out of range, so the signature is passed over.
    UINT8 index = kHashNone;
    void *indexBuffer = &index;
    UINTN indexSize = sizeof(index);
    const bool usable = !EFI_ERROR(service->ProcessPkcs7(service, p7, pkcs7.size(), nullptr, 0, &indexBuffer, &indexSize, kPkcs7GetDigestIndex,
                                                        kDigestIndexFlags)) &&
                        index <= kHashSha512 && !EFI_ERROR(HashPeImage(service, image, index, state.hash));
    if (usable) {
      if (FindCertInSignatureDb(pkcs7, u"dbx", kPkcs7AnyCertificateOrContent)) {
        verdict.action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        verdict.revoked = true;
        verdict.allowed = false;
        state.dbMatchRemembered = false;
      } else if (!verdict.allowed && !verdict.revoked && FindCertInSignatureDb(pkcs7, u"db", kPkcs7Verify)) {
        verdict.allowed = true;
      }
      if (audit) AuditSignature(service, pkcs7, verdict.allowed, name, file);
    }
    service->ProcessPkcs7(service, p7, pkcs7.size(), nullptr, 0, nullptr, nullptr, kPkcs7Nothing, kPkcs7Flags);
    // Outside audit mode a revoked signature ends every check of the image.
    if (verdict.revoked && !audit) return true;
  }
  if (verdict.revoked) return true;
  if (!walk.EndedExactly()) {
    // Bytes no signature accounts for: only a hash of the image can still allow it.
    verdict.allowed = false;
    state.dbMatchRemembered = false;
  } else {
    verdict.action = verdict.allowed ? EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED : EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  }
  return true;
}

void CheckHashes(const QelDigitalSignature *service, std::span<const UINT8> image, bool audit, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *file,
                 Verdict &verdict) {
  ImageAuth &state = State();
  for (UINT8 algorithm : {kHashSha256, kHashSha384, kHashSha512}) {
    // An image already allowed is looked up in dbx only; a hash dbx cannot hold would change
    // nothing, and nothing is recorded of an image that runs outside audit mode.
    if (!audit && verdict.allowed && !verdict.revoked && !DatabaseMayHoldHash(u"dbx", algorithm)) continue;
    if (state.hash.algorithm != algorithm && EFI_ERROR(HashPeImage(service, image, algorithm, state.hash))) return;
    if (FindHashInSignatureDb(u"dbx")) {
      verdict.action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      verdict.revoked = true;
      verdict.allowed = false;
      state.dbMatchRemembered = false;
      if (!audit) return;
    } else if (!verdict.allowed && !verdict.revoked && FindHashInSignatureDb(u"db")) {
      verdict.allowed = true;
      verdict.action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    }
    if (audit) {
      UINTN size = 0;
      PoolPtr<void> list(BuildSignatureList(state.hash.signatureType, {state.hash.digest, state.hash.length}, size));
      if (list) AddImageExecutionInfo(verdict.action | EFI_IMAGE_EXECUTION_INITIALIZED, name, file, list.Get(), size);
    }
  }
}

// Policy decided without verification: a verification handler that could not be registered.
EFI_STATUS RefuseUnverified(const EFI_DEVICE_PATH_PROTOCOL *file) {
  const ImagePolicy policy = file != nullptr ? PolicyFor(ClassifyImageOrigin(file)) : kPolicyDenyAccess;
  if (policy == kPolicyAlwaysExecute) return EFI_SUCCESS;
  const bool audit = AuditModeOn();
  if (State().secureBootFlag == 0 && !audit) return EFI_SUCCESS;
  PoolPtr<CHAR16> name(DevicePathToText(file));
  AddImageExecutionInfo(kActionPolicyRefused, name.Get(), file, nullptr, 0);
  return Refusal(policy, audit);
}

}  // namespace

EFI_STATUS InitSecureBootPolicy() {
  ImageAuth &state = State();
  CopyMem(state.secureBootSetup, kSecureBootSetupDefault, sizeof(state.secureBootSetup));
  UINT8 setup[kSecureBootSetupSize] = {};
  UINTN size = sizeof(setup);
  if (!EFI_ERROR(gRT->GetVariable(u"SecureBootSetup", &kSecureBootSetupGuid, nullptr, &size, setup)) && size == sizeof(setup))
    CopyMem(state.secureBootSetup, setup, sizeof(setup));
  // Every origin outside the trusted volumes is verified, whatever setup holds.
  state.secureBootSetup[kSetupOptionRomPolicy] = kPolicyDenyAccess;
  state.secureBootSetup[kSetupRemovablePolicy] = kPolicyDenyAccess;
  state.secureBootSetup[kSetupFixedPolicy] = kPolicyDenyAccess;

  UINT8 secureBoot = 1;
  UINT32 attributes = 0;
  size = sizeof(secureBoot);
  if (EFI_ERROR(gRT->GetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, &attributes, &size, &secureBoot)) || size != sizeof(secureBoot) ||
      attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    secureBoot = 1;
  state.secureBootFlag = secureBoot;

  void *service = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service))) service = nullptr;
  state.signatureService = static_cast<const QelDigitalSignature *>(service);
  state.policyReady = true;

  const EFI_STATUS status = RegisterSecurity2Handler(VerifyImageHandler, kVerificationMask);
  if (EFI_ERROR(status)) {
    state.verificationMissing = true;
    DEBUG((DEBUG_ERROR, "ImageAuth: the verification handler could not be registered (%r); unverified images are refused\n", status));
  }
  return status;
}

EFI_STATUS VerifyImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize, BOOLEAN) {
  ImageAuth &state = State();
  const ImagePolicy policy = file != nullptr ? PolicyFor(ClassifyImageOrigin(file)) : kPolicyDenyAccess;
  if (policy == kPolicyAlwaysExecute) return EFI_SUCCESS;
  const bool audit = AuditModeOn();
  if (state.secureBootFlag == 0 && !audit) return EFI_SUCCESS;
  PoolPtr<CHAR16> name(DevicePathToText(file));
  const QelDigitalSignature *service = state.signatureService;

  if (policy == kPolicyNeverExecute || service == nullptr || service->ProcessPkcs7 == nullptr || service->ComputeHash == nullptr ||
      fileBuffer == nullptr) {
    AddImageExecutionInfo(kActionPolicyRefused, name.Get(), file, nullptr, 0);
    return Refusal(policy, audit);
  }
  const std::span<const UINT8> image(static_cast<const UINT8 *>(fileBuffer), fileSize);
  PeImageInfo info;
  if (EFI_ERROR(ReadPeImageInfo(image, info)) || image.size() < kPeMinimumFile || UINT64(info.peOffset) + kPeNtHeadersPe32 > image.size()) {
    AddImageExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_UNTESTED, name.Get(), file, nullptr, 0);
    return Refusal(policy, audit);
  }

  state.hash = ImageHashContext{};
  state.dbMatchRemembered = false;
  Verdict verdict;
  if (info.hasSecurityDirectory && info.certificateTableSize != 0 && !CheckSignatures(service, image, info, audit, name.Get(), file, verdict)) {
    AddImageExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, name.Get(), file, nullptr, 0);
    return Refusal(policy, audit);
  }
  if (!(verdict.revoked && !audit)) CheckHashes(service, image, audit, name.Get(), file, verdict);

  if (verdict.allowed && !verdict.revoked) {
    PublishDbMatch();
    return EFI_SUCCESS;
  }
  state.dbMatchRemembered = false;
  EFI_IMAGE_EXECUTION_ACTION action = verdict.action;
  if (action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  UINTN listSize = 0;
  PoolPtr<void> list;
  if (state.hash.algorithm != kHashNone) list.Reset(BuildSignatureList(state.hash.signatureType, {state.hash.digest, state.hash.length}, listSize));
  AddImageExecutionInfo(action, name.Get(), file, list.Get(), list ? listSize : 0);
  return Refusal(policy, audit);
}

EFI_STATUS CheckUnverifiedImage(const EFI_DEVICE_PATH_PROTOCOL *file) { return RefuseUnverified(file); }

}  // namespace security
