/*
 * Serves key requests made through the EFI KMS protocol by passing them to a KmsBackend and
 * copying the answers into the caller's descriptors. The static protocol entry points recover the
 * service object from the interface pointer, and create, get and delete then share KeyCall, which
 * handles the descriptors one by one. A second, independent object answers the probe report: it
 * reads the result variable through the runtime services and keeps the text for later inspection.
 * That protocol passes no interface pointer, so its object is found through a file-level pointer.
 */
#include "host/kms/efi_kms.h"

#include <openssl/crypto.h>

#include <cstring>

#include "host/core/protocol_db.h"
#include "host/core/refusal.h"
#include "uefi/protocol/ip4_config2.h"
#include "uefi/storage_keys.h"

namespace host {

namespace {

// A bytewise comparison is enough because EFI_GUID has no padding between its fields.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

EfiKmsService::EfiKmsService(KmsBackend &backend, EFI_BOOT_SERVICES *bootServices) : backend_(backend), bs_(bootServices) {
  EFI_KMS_PROTOCOL &p = wrapper_.protocol;
  p.GetServiceStatus = GetServiceStatus;
  p.RegisterClient = Refuse<decltype(p.RegisterClient)>();
  p.CreateKey = CreateKey;
  p.GetKey = GetKey;
  p.AddKey = Refuse<decltype(p.AddKey)>();
  p.DeleteKey = DeleteKey;
  p.GetKeyAttributes = Refuse<decltype(p.GetKeyAttributes)>();
  p.AddKeyAttributes = Refuse<decltype(p.AddKeyAttributes)>();
  p.DeleteKeyAttributes = Refuse<decltype(p.DeleteKeyAttributes)>();
  p.GetKeyByAttributes = Refuse<decltype(p.GetKeyByAttributes)>();
  p.ProtocolVersion = EFI_KMS_PROTOCOL_VERSION;
  p.ServiceAvailable = TRUE;
  p.KeyIdVariableLenSupported = TRUE;
  p.KeyIdMaxSize = 255;
  // The protocol keeps a pointer to this array, and wrapper_ a pointer to this object, so the
  // service has to stay at one address while it is installed.
  formats_[0] = kEfiKmsFormatGeneric256Guid;
  p.KeyFormatsCount = 1;
  p.KeyFormats = formats_;
  // Of() casts the protocol pointer back to its Wrapper, which works because protocol is the
  // Wrapper's first member.
  wrapper_.owner = this;
}

EFI_STATUS EfiKmsService::Install(ProtocolDb &db) { return db.InstallProtocolInterface(&handle_, &kEfiKmsProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol); }

// The lookup is repeated at every request, so a network interface that is connected later takes
// effect without any notification.
bool EfiKmsService::Ready() const {
  if (!needsNetwork) return true;
  void *config = nullptr;
  return bs_ != nullptr && !EFI_ERROR(bs_->LocateProtocol(&kEfiIp4Config2ProtocolGuid, nullptr, &config));
}

EFI_STATUS EFIAPI EfiKmsService::GetServiceStatus(EFI_KMS_PROTOCOL *self) {
  EfiKmsService *s = Of(self);
  ++s->calls;
  if (!s->Ready()) return EFI_NOT_READY;
  return s->backend_.Query();
}

// Returns false just when the pool allocation fails. A buffer supplied by the caller is filled
// with key.size() bytes, so it must have room for them.
bool EfiKmsService::PutValue(EFI_KMS_KEY_DESCRIPTOR &d, const std::vector<UINT8> &key) {
  if (d.KeyValue == nullptr) {
    void *buffer = nullptr;
    if (EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, key.size(), &buffer))) return false;
    d.KeyValue = buffer;
  }
  std::memcpy(d.KeyValue, key.data(), key.size());
  return true;
}

// One bad descriptor does not stop the rest: each gets its own KeyStatus, and the return value is
// the last failure seen. With three keys where the first is not found and the third has another
// format, the second is still served and the call returns EFI_UNSUPPORTED.
EFI_STATUS EfiKmsService::KeyCall(Kind kind, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys) {
  ++calls;
  if (count == nullptr || keys == nullptr || *count == 0) return EFI_INVALID_PARAMETER;
  if (!Ready()) return EFI_NOT_READY;
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT16 i = 0; i < *count; ++i) {
    EFI_KMS_KEY_DESCRIPTOR &d = keys[i];
    if (!SameGuid(d.KeyFormat, kEfiKmsFormatGeneric256Guid)) {
      d.KeyStatus = EFI_UNSUPPORTED;
      result = EFI_UNSUPPORTED;
      continue;
    }
    std::vector<UINT8> key;
    EFI_STATUS status;
    if (kind == Kind::Create) {
      std::string identifier;
      status = backend_.Create(identifier, key);
      // KeyIdentifierSize is a UINT8, so 255 is the longest identifier it can describe; 256 would
      // be stored as 0.
      if (!EFI_ERROR(status) && (identifier.empty() || identifier.size() > 255)) status = EFI_DEVICE_ERROR;
      if (!EFI_ERROR(status) && !faults.noIdentifier) {
        void *buffer = nullptr;
        if (EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, identifier.size(), &buffer))) {
          status = EFI_OUT_OF_RESOURCES;
        } else {
          // The identifier is copied without a terminator; its length is carried by
          // KeyIdentifierSize alone.
          std::memcpy(buffer, identifier.data(), identifier.size());
          d.KeyIdentifier = buffer;
          d.KeyIdentifierSize = static_cast<UINT8>(identifier.size());
        }
      }
    } else {
      if (d.KeyIdentifier == nullptr || d.KeyIdentifierSize == 0) {
        d.KeyStatus = EFI_INVALID_PARAMETER;
        result = EFI_INVALID_PARAMETER;
        continue;
      }
      const std::string identifier(static_cast<const char *>(d.KeyIdentifier), d.KeyIdentifierSize);
      status = kind == Kind::Get ? backend_.Get(identifier, key) : backend_.Destroy(identifier);
    }
    // Delete is left out because it produces no value to hand over.
    if (!EFI_ERROR(status) && kind != Kind::Delete && !faults.noValue && !PutValue(d, key)) status = EFI_OUT_OF_RESOURCES;
    // The local copy of the key is wiped on failure as well as on success, before the vector
    // releases its memory.
    OPENSSL_cleanse(key.data(), key.size());
    // An injected keyStatus changes the descriptor alone; the call itself still returns success.
    d.KeyStatus = EFI_ERROR(status) ? status : faults.keyStatus;
    if (EFI_ERROR(status)) result = status;
  }
  return result;
}

EFI_STATUS EFIAPI EfiKmsService::CreateKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *, void **) {
  return Of(self)->KeyCall(Kind::Create, count, keys);
}
EFI_STATUS EFIAPI EfiKmsService::GetKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *, void **) {
  return Of(self)->KeyCall(Kind::Get, count, keys);
}
EFI_STATUS EFIAPI EfiKmsService::DeleteKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *, void **) {
  return Of(self)->KeyCall(Kind::Delete, count, keys);
}

// ---- KmsProbeReport -----------------------------------------------------------------------------

namespace {
KmsProbeReportStandIn *gProbeReport = nullptr;  // the protocol's member takes no interface pointer
}  // namespace

KmsProbeReportStandIn::KmsProbeReportStandIn(EFI_RUNTIME_SERVICES *runtime) : runtime_(runtime) {
  protocol_.Report = Report;
  gProbeReport = this;
}

KmsProbeReportStandIn::~KmsProbeReportStandIn() {
  // The newest object takes over the pointer, so destroying an older one must not unregister its
  // successor.
  if (gProbeReport == this) gProbeReport = nullptr;
}

EFI_STATUS KmsProbeReportStandIn::Install(ProtocolDb &db) { return db.InstallProtocolInterface(&handle_, &kKmsProbeReportGuid, EFI_NATIVE_INTERFACE, &protocol_); }

EFI_STATUS EFIAPI KmsProbeReportStandIn::Report() {
  KmsProbeReportStandIn *s = gProbeReport;
  if (s == nullptr) return EFI_NOT_STARTED;
  CHAR16 text[kKmsProbeResultSize / 2] = {};
  UINTN size = sizeof(text);
  UINT32 attributes = 0;
  // GetVariable fails when the variable is larger than text, so an oversized result ends as
  // EFI_NOT_FOUND and is not recorded.
  if (EFI_ERROR(s->runtime_->GetVariable(u"KmsServerProbeResult_for_OOB", &kKmsServerProbeGuid, &attributes, &size, text))) return EFI_NOT_FOUND;
  std::u16string result;
  // Stops at the returned size or at the first zero, so the stored text need not be terminated.
  for (size_t i = 0; i < size / 2 && text[i] != 0; ++i) result.push_back(static_cast<char16_t>(text[i]));
  s->results_.push_back(result);
  return s->answer;
}

}  // namespace host
