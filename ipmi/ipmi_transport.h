// The transport behind EfiDxeIpmiTransport: one instance per driver, the list of back-ends it
// sends through, and the KCS back-end (the only one this board has).
#pragma once

#include <cstddef>

#include "uefi/protocol/ipmi_transport.h"

namespace ipmi {

// The KCS back-end's record, in run-time pool for the life of the system.
struct KcsInterface {
  UINT8 Ready;
  UINT16 DataPort;
  UINT16 CommandStatusPort;
  UINT64 MmioBase;            // MMIO variant: the data register
  UINT64 MmioRegisterOffset;  // MMIO variant: command/status = MmioBase + this
  UINT8 AccessType;           // kKcsAccessPortIo, anything else MMIO
  UINT16 PollCount;           // polls per wait, kKcsPollIntervalUs apart
  UINT8 ErrorCount;           // failed transactions; stops at 255
  UINT8 Busy;                 // a transaction is in progress
  UINT32 BufferSize;          // largest request data and response accepted
  UINT8 *Buffer;              // staging area: BufferSize + kKcsWireHeader bytes
};

inline constexpr UINT16 kKcsDataPort = 0xCA2;
inline constexpr UINT16 kKcsCommandStatusPort = 0xCA3;
inline constexpr UINT8 kKcsAccessPortIo = 1;
inline constexpr UINT16 kKcsPollCount = 50000;
inline constexpr UINTN kKcsPollIntervalUs = 100;
inline constexpr UINT32 kKcsSmallBuffer = 255;
inline constexpr UINT32 kKcsLargeBuffer = 4096;
// The staging area holds a whole request (NetFn/LUN, command, BufferSize data bytes) and a whole
// response (NetFn/LUN, command, BufferSize bytes from the completion code on).
inline constexpr UINT32 kKcsWireHeader = 2;
// A BMC that keeps failing aborts gets this many tries.
inline constexpr UINT32 kKcsAbortPasses = 10;
// Replies to other requests (late answers) dropped while one request waits for its own, at most.
inline constexpr UINT32 kKcsStaleReplies = 8;

inline constexpr UINT64 kIpmiTransportSignature = 0x494D5049;  // "IPMI" and four zero bytes
inline constexpr UINT8 kBmcSlaveAddress = 0x20;
// ErrorCount at which GetBmcStatus calls a silent BMC a hard failure.
inline constexpr UINT8 kHardFailErrorCount = 10;

struct IpmiTransportInstance {
  UINT64 Signature;
  UINT8 BmcSlaveAddress;
  UINT32 BmcState;
  EfiDxeIpmiTransport Interface;  // what callers see
  KcsInterface *KcsRecord;
  UINT32 SelectedInterface;
};

// Member functions reach their instance by the fixed distance from the interface.
inline IpmiTransportInstance *InstanceFromInterface(EfiDxeIpmiTransport *interface) {
  return reinterpret_cast<IpmiTransportInstance *>(reinterpret_cast<UINT8 *>(interface) - offsetof(IpmiTransportInstance, Interface));
}

// ---- Back-ends -------------------------------------------------------------------------------

// Initialises a back-end's record in the instance; run once at start.
using BackEndInit = EFI_STATUS (*)(IpmiTransportInstance &instance);
// Sends one request; EFI_UNSUPPORTED when the interface type is not this back-end's.
using BackEndSend = EFI_STATUS (*)(IpmiTransportInstance &instance, UINT8 netFunction, UINT8 lun, UINT8 command,
                                   const UINT8 *data, UINT32 dataSize, UINT8 *response, UINT32 *responseSize,
                                   UINT8 *completionCode, UINT32 interfaceType);

EFI_STATUS KcsInit(IpmiTransportInstance &instance);
EFI_STATUS KcsSendReceive(IpmiTransportInstance &instance, UINT8 netFunction, UINT8 lun, UINT8 command, const UINT8 *data,
                          UINT32 dataSize, UINT8 *response, UINT32 *responseSize, UINT8 *completionCode, UINT32 interfaceType);
// Brings a KCS interface in the wrong state back to IDLE: EFI_ABORTED after a clean abort,
// EFI_TIMEOUT when the BMC stops answering, EFI_DEVICE_ERROR after kKcsAbortPasses passes.
EFI_STATUS KcsErrorExit(const KcsInterface &record);
// True when the interface type's back-end record exists and is initialised.
bool BackEndReady(const IpmiTransportInstance &instance, UINT32 interfaceType);

// Completion codes that fail the exchange, and those of them that count against the BMC.
constexpr bool IsErrorCompletion(UINT8 code) { return code == 0x7F || code >= 0xBF; }
constexpr bool CountsAsBmcError(UINT8 code) {
  return code == 0xC0 || code == 0xC3 || code == 0xC4 || code == 0xC9 || code == 0xCE || code == 0xCF || code == 0xFF;
}

// ---- The transport ---------------------------------------------------------------------------

// Fills the member functions and signature of a fresh instance (one that already carries the
// signature keeps its state) and runs every back-end's initialiser; EFI_OUT_OF_RESOURCES from one
// of them ends the start.
EFI_STATUS TransportStart(IpmiTransportInstance &instance);
// Converts every pointer the instance holds, and then the caller's pointer to it, for the
// virtual address map; port I/O addresses stay.
void ConvertTransportPointers(IpmiTransportInstance *&instance);

EFI_STATUS EFIAPI SendIpmiCommand(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                  UINT8 *CommandData, UINT8 CommandDataSize, UINT8 *ResponseData, UINT8 *ResponseDataSize);
EFI_STATUS EFIAPI GetBmcStatus(EfiDxeIpmiTransport *This, UINT32 *BmcStatus, IpmiComAddress *ComAddress);
EFI_STATUS EFIAPI SendIpmiCommandByInterface(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                             UINT8 *CommandData, UINT32 CommandDataSize, UINT8 *ResponseData,
                                             UINT32 *ResponseDataSize, UINT8 *CompletionCode, UINT32 InterfaceType);

}  // namespace ipmi
