/*
 * Fills an EFI_TCG2_PROTOCOL table and answers its calls for a TpmDevice. The constructor puts
 * refusing functions in the slots it does not serve, and Install publishes the table in a protocol
 * database. Callers pass the table back as self; the owner pointer stored beside it leads
 * SubmitCommand to the service and its device, so the service must stay alive and in place while
 * the table is in use.
 */
#include "host/tpm/efi_tcg2.h"

#include <cstring>

#include "host/core/refusal.h"

namespace host {

EfiTcg2Service::EfiTcg2Service(TpmDevice &device) : device_(device) {
  EFI_TCG2_PROTOCOL &p = wrapper_.protocol;
  p.GetCapability = GetCapability;
  p.GetEventLog = Refuse<decltype(p.GetEventLog)>();
  p.HashLogExtendEvent = Refuse<decltype(p.HashLogExtendEvent)>();
  p.SubmitCommand = SubmitCommand;
  p.GetActivePcrBanks = Refuse<decltype(p.GetActivePcrBanks)>();
  p.SetActivePcrBanks = Refuse<decltype(p.SetActivePcrBanks)>();
  p.GetResultOfSetActivePcrBanks = Refuse<decltype(p.GetResultOfSetActivePcrBanks)>();
  wrapper_.owner = this;
}

EFI_STATUS EfiTcg2Service::Install(ProtocolDb &db) { return db.InstallProtocolInterface(&handle_, &kEfiTcg2ProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol); }

EFI_STATUS EFIAPI EfiTcg2Service::GetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  // A Size below the full structure is refused, which keeps the copy at the end within the
  // caller's buffer.
  if (capability == nullptr || capability->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)) return EFI_INVALID_PARAMETER;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
  c.Size = sizeof(c);
  c.StructureVersion = {1, 1};
  c.ProtocolVersion = {1, 1};
  c.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  c.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  c.TPMPresentFlag = 1;
  c.MaxCommandSize = 4096;
  c.MaxResponseSize = 4096;
  c.NumberOfPCRBanks = 1;
  c.ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  std::memcpy(capability, &c, sizeof(c));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EfiTcg2Service::SubmitCommand(EFI_TCG2_PROTOCOL *self, UINT32 inputSize, UINT8 *input, UINT32 outputSize, UINT8 *output) {
  EfiTcg2Service *service = Of(self);
  if (input == nullptr || output == nullptr || inputSize == 0) return EFI_INVALID_PARAMETER;
  // Counts what goes to the device, including commands that then fail; calls refused above are not
  // counted.
  ++service->submissions_;
  std::vector<UINT8> response;
  if (!service->device_.Execute(std::span<const UINT8>(input, inputSize), response)) return EFI_DEVICE_ERROR;
  // The TPM has already carried out the command here, so a retry with a larger buffer runs it
  // again: a PCR extend would count twice.
  if (response.size() > outputSize) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(output, response.data(), response.size());
  return EFI_SUCCESS;
}

}  // namespace host
