// The send routines a board driver carries to reach the BMC: each image links its own copy, with
// its own pointer to the transport. Requests go on LUN 0.
#pragma once

#include "uefi/protocol/ipmi_transport.h"

namespace ipmi {

inline constexpr UINT32 kBmcSendAttempts = 6;

struct BmcSendState {
  EfiDxeIpmiTransport *transport = nullptr;
  EFI_EVENT notifyEvent = nullptr;
  void *registration = nullptr;
};
BmcSendState &SendState();

// Locates the transport into the driver's pointer (cleared when it is not there).
EFI_STATUS LocateIpmiTransport();
// Fills the pointer as soon as the transport is installed, by a notification on its protocol.
EFI_STATUS WatchForIpmiTransport();

// Sends through SendIpmiCommand; EFI_NOT_READY without a transport. *responseSize is the
// capacity on entry and the bytes stored on return.
EFI_STATUS SendBmcCommand(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response, UINT8 *responseSize);
// Up to kBmcSendAttempts attempts, each with the caller's capacity; after every failed one (the
// last included) it stalls stallUs microseconds when that is not 0. The last status is returned.
EFI_STATUS SendBmcCommandRetry(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response,
                               UINT8 *responseSize, UINTN stallUs);
// Waits while the BMC reports its system boot options as being set (parameter 0, bits 1:0).
EFI_STATUS WaitBootOptionsSetComplete(EfiDxeIpmiTransport *transport);

}  // namespace ipmi
