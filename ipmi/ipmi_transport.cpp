// EfiDxeIpmiTransport's members: a request goes down the list of back-ends until one serves the
// interface type; the answer comes back from the completion code on.
#include "lib/uefi_lib.h"
#include "ipmi/ipmi_transport.h"

namespace ipmi {

namespace {

// Further back-ends (BT, SSIF) join these lists; a NULL entry ends each.
constexpr BackEndInit kBackEndInits[] = {KcsInit, nullptr};
// Order is priority, and the null entry must stay last.
constexpr BackEndSend kBackEndSends[] = {KcsSendReceive, nullptr};

constexpr UINT8 kGetDeviceId = 0x01;
constexpr UINT8 kDeviceIdSize = 16;
constexpr UINT8 kDeviceIdFirmwareRevision = 3;  // bit 7: update or self-initialisation in progress

// Steps back from the interface to its instance and checks the signature, so callers get null for
// a null This and for an instance that TransportStart has not filled.
IpmiTransportInstance *Instance(EfiDxeIpmiTransport *This) {
  if (This == nullptr) return nullptr;
  IpmiTransportInstance *instance = InstanceFromInterface(This);
  return instance->Signature == kIpmiTransportSignature ? instance : nullptr;
}

EFI_STATUS SendThroughBackEnds(IpmiTransportInstance &instance, UINT8 netFunction, UINT8 lun, UINT8 command, const UINT8 *data,
                               UINT32 dataSize, UINT8 *response, UINT32 *responseSize, UINT8 *completionCode, UINT32 interfaceType) {
  // This is the answer when no back-end takes the type. Any other status ends the search, errors
  // included: a KCS record that is not ready yields EFI_NOT_READY, and no further back-end is
  // tried.
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (BackEndSend send : kBackEndSends) {
    if (send == nullptr) break;
    status = send(instance, netFunction, lun, command, data, dataSize, response, responseSize, completionCode, interfaceType);
    if (status != EFI_UNSUPPORTED) break;
  }
  return status;
}

// Takes the address of the pointer variable, not the pointer, because ConvertPointer rewrites it
// in place.
void Convert(void *slot) {
  // A pointer outside the virtual map (the image's code, a port) is left as it is.
  (void)gRT->ConvertPointer(0, static_cast<void **>(slot));
}

}  // namespace

bool BackEndReady(const IpmiTransportInstance &instance, UINT32 interfaceType) {
  switch (interfaceType) {
    case kIpmiInterfaceKcs: return instance.KcsRecord != nullptr && instance.KcsRecord->Ready == 1;
    default: return false;
  }
}

EFI_STATUS TransportStart(IpmiTransportInstance &instance) {
  if (instance.Signature != kIpmiTransportSignature) {
    instance.BmcState = kBmcStatusOk;
    instance.Signature = kIpmiTransportSignature;
    instance.Interface.SendIpmiCommand = SendIpmiCommand;
    instance.Interface.GetBmcStatus = GetBmcStatus;
    instance.Interface.SendIpmiCommandByInterface = SendIpmiCommandByInterface;
    instance.BmcSlaveAddress = kBmcSlaveAddress;
  }
  // The back-ends come after the block above because KcsInit already sends a request through
  // Interface.SendIpmiCommand, which needs both the member and the signature.
  for (BackEndInit init : kBackEndInits) {
    if (init == nullptr) break;
    // Only a lack of memory ends the start. Any other failure is passed over, and BackEndReady
    // shows afterwards whether the back-end can be used.
    if (init(instance) == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

void ConvertTransportPointers(IpmiTransportInstance *&instance) {
  if (instance == nullptr) return;
  // Inner pointers first, while the instance is still reached through its old address.
  if (KcsInterface *k = instance->KcsRecord; k != nullptr) {
    Convert(&k->Buffer);
    if (k->AccessType != kKcsAccessPortIo) Convert(&k->MmioBase);
  }
  // From here on the record can no longer be reached through this field until the new map is
  // active, so its own pointers had to be converted before. The same holds for the instance, whose
  // pointer goes last.
  Convert(&instance->KcsRecord);
  Convert(&instance->Interface.SendIpmiCommand);
  Convert(&instance->Interface.GetBmcStatus);
  Convert(&instance->Interface.SendIpmiCommandByInterface);
  Convert(&instance);
}

EFI_STATUS EFIAPI SendIpmiCommand(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command, UINT8 *CommandData,
                                  UINT8 CommandDataSize, UINT8 *ResponseData, UINT8 *ResponseDataSize) {
  IpmiTransportInstance *instance = Instance(This);
  if (instance == nullptr || ResponseDataSize == nullptr) return EFI_INVALID_PARAMETER;
  // The back-ends take a 32-bit size. They return no more than the capacity given, so narrowing
  // the result back to 8 bits loses nothing.
  UINT32 size = *ResponseDataSize;
  // No completion code pointer is passed: the caller finds the code in the first response byte,
  // also when a failing code cuts the answer to that one byte.
  EFI_STATUS status = SendThroughBackEnds(*instance, NetFunction, Lun, Command, CommandData, CommandDataSize, ResponseData, &size,
                                          nullptr, instance->SelectedInterface);
  *ResponseDataSize = static_cast<UINT8>(size);
  return status;
}

EFI_STATUS EFIAPI SendIpmiCommandByInterface(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                             UINT8 *CommandData, UINT32 CommandDataSize, UINT8 *ResponseData,
                                             UINT32 *ResponseDataSize, UINT8 *CompletionCode, UINT32 InterfaceType) {
  IpmiTransportInstance *instance = Instance(This);
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  // Type 0 stands for the selected interface. The type is checked before the size pointer, so an
  // out-of-range type gives EFI_UNSUPPORTED even when that pointer is null.
  const UINT32 type = InterfaceType == 0 ? instance->SelectedInterface : InterfaceType;
  if (type > kIpmiInterfaceTypeCount) return EFI_UNSUPPORTED;
  if (ResponseDataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Only KCS (and type 6) carry messages longer than 255 bytes.
  if (type != kIpmiInterfaceKcs && type != 6 && (CommandDataSize > 0xFF || *ResponseDataSize > 0xFF)) return EFI_UNSUPPORTED;
  return SendThroughBackEnds(*instance, NetFunction, Lun, Command, CommandData, CommandDataSize, ResponseData, ResponseDataSize,
                             CompletionCode, type);
}

// Asks the BMC for its device ID and turns the outcome into a state. A silent BMC is still
// EFI_SUCCESS here; the failure shows only in *BmcStatus.
EFI_STATUS EFIAPI GetBmcStatus(EfiDxeIpmiTransport *This, UINT32 *BmcStatus, IpmiComAddress *ComAddress) {
  IpmiTransportInstance *instance = Instance(This);
  if (instance == nullptr || BmcStatus == nullptr || ComAddress == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 reply[kDeviceIdSize] = {};
  UINT8 length = sizeof(reply);
  EFI_STATUS status = SendIpmiCommand(This, kIpmiNetFnApp, 0, kGetDeviceId, nullptr, 0, reply, &length);
  if (!EFI_ERROR(status)) {
    // An answer too short to hold the firmware revision says nothing of an update.
    const bool updating = length > kDeviceIdFirmwareRevision && (reply[kDeviceIdFirmwareRevision] & 0x80) != 0;
    instance->BmcState = updating ? kBmcStatusUpdateInProgress : kBmcStatusOk;
  } else {
    // KcsSendReceive has already counted a timeout of the request just sent: with nine earlier
    // errors, this one makes ten and the state becomes hard. A later answer sets the state by its
    // own content, whatever the count.
    const bool hard = instance->SelectedInterface == kIpmiInterfaceKcs && instance->KcsRecord != nullptr &&
                      instance->KcsRecord->ErrorCount >= kHardFailErrorCount;
    instance->BmcState = hard ? kBmcStatusHardFail : kBmcStatusSoftFail;
  }
  *BmcStatus = instance->BmcState;
  *ComAddress = IpmiComAddress{kIpmiChannelMediumSystemInterface, instance->BmcSlaveAddress, 0};
  return EFI_SUCCESS;
}

}  // namespace ipmi
