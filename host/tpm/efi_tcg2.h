// EfiTcg2 as the platform's TCG2 driver publishes it, over a TpmDevice: SubmitCommand passes the
// command to the TPM and its response back; GetCapability reports a TPM 2.0 with the SHA-256
// bank. The event-log members are not played here (EFI_UNSUPPORTED).
#pragma once

#include "host/core/protocol_db.h"
#include "host/tpm/tpm_device.h"
#include "uefi/protocol/tcg.h"

namespace host {

class EfiTcg2Service {
 public:
  explicit EfiTcg2Service(TpmDevice &device);
  EFI_STATUS Install(ProtocolDb &db);
  EFI_TCG2_PROTOCOL *Protocol() { return &wrapper_.protocol; }
  UINT32 Submissions() const { return submissions_; }

 private:
  struct Wrapper {
    EFI_TCG2_PROTOCOL protocol;
    EfiTcg2Service *owner;
  };
  static EfiTcg2Service *Of(EFI_TCG2_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
  static EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL *self, UINT32 inputSize, UINT8 *input, UINT32 outputSize, UINT8 *output);

  TpmDevice &device_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  UINT32 submissions_ = 0;
};

}  // namespace host
