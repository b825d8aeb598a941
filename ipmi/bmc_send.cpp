#include "ipmi/bmc_send.h"

#include "lib/timer.h"
#include "lib/uefi_lib.h"

namespace ipmi {

namespace {

constexpr UINT8 kNetFnChassis = 0x00;
constexpr UINT8 kGetSystemBootOptions = 0x09;
constexpr UINT8 kSetInProgressByte = 3;  // response: completion code, version, parameter, data
constexpr UINT32 kSetInProgressRetries = 10;
constexpr UINTN kSetInProgressStallUs = 1000;

void EFIAPI OnTransportInstalled(EFI_EVENT, void *) { (void)LocateIpmiTransport(); }

}  // namespace

BmcSendState &SendState() {
  static BmcSendState state;
  return state;
}

EFI_STATUS LocateIpmiTransport() {
  BmcSendState &state = SendState();
  // Boot services are gone at run time; what was found before is all there is.
  if (EfiAtRuntime()) return state.transport != nullptr ? EFI_SUCCESS : EFI_NOT_READY;
  void *found = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiDxeIpmiTransportGuid, nullptr, &found);
  if (EFI_ERROR(status) || found == nullptr) {
    state.transport = nullptr;
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  state.transport = static_cast<EfiDxeIpmiTransport *>(found);
  // A run-time image keeps calling through it after the virtual address change.
  (void)RegisterRuntimePointer(reinterpret_cast<void **>(&state.transport));
  return EFI_SUCCESS;
}

EFI_STATUS WatchForIpmiTransport() {
  BmcSendState &state = SendState();
  if (state.notifyEvent != nullptr) return EFI_SUCCESS;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTransportInstalled, nullptr, &state.notifyEvent);
  if (EFI_ERROR(status)) return status;
  status = gBS->RegisterProtocolNotify(&kEfiDxeIpmiTransportGuid, state.notifyEvent, &state.registration);
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(state.notifyEvent);
    state.notifyEvent = nullptr;
  }
  return status;
}

EFI_STATUS SendBmcCommand(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response, UINT8 *responseSize) {
  BmcSendState &state = SendState();
  if (state.transport == nullptr && EFI_ERROR(LocateIpmiTransport())) return EFI_NOT_READY;
  return state.transport->SendIpmiCommand(state.transport, netFunction, 0, command, data, dataSize, response, responseSize);
}

EFI_STATUS SendBmcCommandRetry(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response,
                               UINT8 *responseSize, UINTN stallUs) {
  if (responseSize == nullptr) return EFI_INVALID_PARAMETER;
  // A failed attempt may leave the size at 1 (an error completion code); every attempt gets the
  // caller's whole capacity again.
  const UINT8 capacity = *responseSize;
  EFI_STATUS status = EFI_NOT_READY;
  for (UINT32 attempt = 0; attempt < kBmcSendAttempts; attempt++) {
    *responseSize = capacity;
    status = SendBmcCommand(netFunction, command, data, dataSize, response, responseSize);
    if (!EFI_ERROR(status)) return status;
    if (stallUs != 0) MicroSecondDelay(stallUs);
  }
  return status;
}

EFI_STATUS WaitBootOptionsSetComplete(EfiDxeIpmiTransport *transport) {
  if (transport == nullptr) return EFI_NOT_READY;
  UINT8 request[] = {0x00, 0x00, 0x00};  // parameter 0 (set in progress), set 0, block 0
  for (UINT32 asked = 0;; asked++) {
    UINT8 reply[4] = {};
    UINT8 length = sizeof(reply);
    EFI_STATUS status = transport->SendIpmiCommand(transport, kNetFnChassis, 0, kGetSystemBootOptions, request, sizeof(request), reply, &length);
    if (EFI_ERROR(status)) return status;
    // Only the parameter's own data can say a set is in progress; a BMC that answers without it
    // (parameter not supported, say) is not holding one.
    if (reply[0] != 0 || length <= kSetInProgressByte || (reply[kSetInProgressByte] & 3) == 0) return EFI_SUCCESS;
    if (asked == kSetInProgressRetries) return EFI_TIMEOUT;
    MicroSecondDelay(kSetInProgressStallUs);
  }
}

}  // namespace ipmi
