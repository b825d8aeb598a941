// What IpmiTransportRt keeps between calls, and its start: the transport instance in run-time
// pool, the handle the protocol sits on and the event that converts the transport's pointers.
#pragma once

#include "ipmi/ipmi_transport.h"
#include "uefi/system_table.h"

namespace ipmi {

struct TransportDriver {
  IpmiTransportInstance *instance = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
};
TransportDriver &Driver();

// Allocates the instance, starts the transport on the KCS interface and, when the interface is
// ready, installs EfiDxeIpmiTransport. EFI_SUCCESS with nothing installed when it is not.
EFI_STATUS IpmiTransportEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

}  // namespace ipmi
