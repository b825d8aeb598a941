// EfiKms as the platform's KMS driver publishes it, over a key server (KmsBackend). It answers
// EFI_NOT_READY until a network interface has been connected and carries EfiIp4Config2, as a KMS
// client with no network cannot reach its server.
//
// Who frees what: for CreateKey the service always hands out the identifier in a new boot-services
// pool buffer, which the caller frees. A key value goes into the caller's buffer when KeyValue
// points to one (32 bytes for GENERIC_256); when KeyValue is NULL the service hands out a new pool
// buffer, which the caller wipes and frees. GetKey and DeleteKey read the caller's identifier.
#pragma once

#include "host/kms/kms_backend.h"
#include "uefi/protocol/kms.h"
#include "uefi/storage_keys.h"
#include "uefi/system_table.h"

namespace host {

class ProtocolDb;

class EfiKmsService {
 public:
  EfiKmsService(KmsBackend &backend, EFI_BOOT_SERVICES *bootServices);
  EFI_STATUS Install(ProtocolDb &db);
  EFI_KMS_PROTOCOL *Protocol() { return &wrapper_.protocol; }

  // ---- Test side --------------------------------------------------------------------------
  struct Faults {
    bool noIdentifier = false;   // Create answers success without an identifier
    bool noValue = false;        // Create and Get answer success without a value
    EFI_STATUS keyStatus = EFI_SUCCESS;  // set as the descriptor's KeyStatus on success
  } faults;
  // Whether a connected network interface is needed (the board's stack installs EfiIp4Config2
  // when its card is connected); tests of the firmware alone may leave it out.
  bool needsNetwork = true;
  UINT32 calls = 0;

 private:
  struct Wrapper {
    EFI_KMS_PROTOCOL protocol;
    EfiKmsService *owner;
  };
  static EfiKmsService *Of(EFI_KMS_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI GetServiceStatus(EFI_KMS_PROTOCOL *self);
  static EFI_STATUS EFIAPI CreateKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *client, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *size,
                                     void **data);
  static EFI_STATUS EFIAPI GetKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *client, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *size,
                                  void **data);
  static EFI_STATUS EFIAPI DeleteKey(EFI_KMS_PROTOCOL *self, EFI_KMS_CLIENT_INFO *client, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys, UINTN *size,
                                     void **data);
  bool Ready() const;
  enum class Kind { Create, Get, Delete };
  EFI_STATUS KeyCall(Kind kind, UINT16 *count, EFI_KMS_KEY_DESCRIPTOR *keys);
  bool PutValue(EFI_KMS_KEY_DESCRIPTOR &d, const std::vector<UINT8> &key);

  KmsBackend &backend_;
  EFI_BOOT_SERVICES *bs_;
  Wrapper wrapper_{};
  EFI_GUID formats_[1];
  EFI_HANDLE handle_ = nullptr;
};

// The BMC side's KmsProbeReport: it reads the probe's result text when the firmware reports it.
class KmsProbeReportStandIn {
 public:
  explicit KmsProbeReportStandIn(EFI_RUNTIME_SERVICES *runtime);
  ~KmsProbeReportStandIn();
  EFI_STATUS Install(ProtocolDb &db);
  // Every text read at a report, in order.
  const std::vector<std::u16string> &Results() const { return results_; }
  EFI_STATUS answer = EFI_SUCCESS;

 private:
  static EFI_STATUS EFIAPI Report();
  EFI_RUNTIME_SERVICES *runtime_;
  ::KmsProbeReport protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::u16string> results_;
};

}  // namespace host
