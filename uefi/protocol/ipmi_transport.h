// The BMC transport. Every response handed back starts with the IPMI completion code; completion
// codes 0x7F and 0xBF and above fail with EFI_DEVICE_ERROR and a one-byte response holding the
// code.
#pragma once

#include "uefi/base.h"

// Interface types, as the SPMI table and the SMBIOS IPMI record number them.
inline constexpr UINT32 kIpmiInterfaceKcs = 1;
inline constexpr UINT32 kIpmiInterfaceSmic = 2;
inline constexpr UINT32 kIpmiInterfaceBt = 3;
inline constexpr UINT32 kIpmiInterfaceSsif = 4;
inline constexpr UINT32 kIpmiInterfaceTypeCount = 8;

// BMC states GetBmcStatus reports.
inline constexpr UINT32 kBmcStatusOk = 0;
inline constexpr UINT32 kBmcStatusSoftFail = 1;
inline constexpr UINT32 kBmcStatusHardFail = 2;
inline constexpr UINT32 kBmcStatusUpdateInProgress = 3;

// Where the BMC sits: the channel medium (12 = system interface) and its slave address.
struct IpmiComAddress {
  UINT32 ChannelMediumType;
  UINT8 SlaveAddress;
  UINT8 Lun;
};
inline constexpr UINT32 kIpmiChannelMediumSystemInterface = 12;

// The network function of the application commands (Get Device ID, the interface's capabilities).
inline constexpr UINT8 kIpmiNetFnApp = 0x06;

struct EfiDxeIpmiTransport {
  UINT64 Revision;
  // *ResponseDataSize: capacity on entry, bytes stored on return.
  EFI_STATUS(EFIAPI *SendIpmiCommand)(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                      UINT8 *CommandData, UINT8 CommandDataSize, UINT8 *ResponseData, UINT8 *ResponseDataSize);
  EFI_STATUS(EFIAPI *GetBmcStatus)(EfiDxeIpmiTransport *This, UINT32 *BmcStatus, IpmiComAddress *ComAddress);
  // InterfaceType 0 is the interface chosen in setup.
  EFI_STATUS(EFIAPI *SendIpmiCommandByInterface)(EfiDxeIpmiTransport *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                                 UINT8 *CommandData, UINT32 CommandDataSize, UINT8 *ResponseData,
                                                 UINT32 *ResponseDataSize, UINT8 *CompletionCode, UINT32 InterfaceType);
};
inline constexpr UINT64 kEfiDxeIpmiTransportRevision = 0x101;
inline constexpr EFI_GUID kEfiDxeIpmiTransportGuid = {0x4A1D0E66, 0x5271, 0x4E22, {0x83, 0xFE, 0x90, 0x92, 0x1B, 0x74, 0x82, 0x13}};
