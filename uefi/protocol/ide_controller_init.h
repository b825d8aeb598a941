// The IDE controller init protocol of the PI specification: the controller's own driver tells the
// ATA bus driver how many channels it has, is told the phases of the bus enumeration, receives
// each device's IDENTIFY data and computes the transfer modes the device and the controller share.
// On an AHCI controller a channel is a port.
#pragma once

#include "uefi/base.h"

enum EFI_IDE_CONTROLLER_ENUM_PHASE : UINT32 {
  EfiIdeBeforeChannelEnumeration,
  EfiIdeAfterChannelEnumeration,
  EfiIdeBeforeChannelReset,
  EfiIdeAfterChannelReset,
  EfiIdeBusBeforeDevicePresenceDetection,
  EfiIdeBusAfterDevicePresenceDetection,
  EfiIdeResetMode,
  EfiIdeBusPhaseMaximum
};

struct EFI_ATA_TRANSFER_MODE {
  BOOLEAN Valid;
  UINT32 Mode;
};

struct EFI_ATA_EXTENDED_TRANSFER_MODE {
  UINT32 TransferType;
  UINT32 Mode;
};

struct EFI_ATA_COLLECTIVE_MODE {
  EFI_ATA_TRANSFER_MODE PioMode;
  EFI_ATA_TRANSFER_MODE MultiWordDmaMode;
  EFI_ATA_TRANSFER_MODE UdmaMode;
  UINT32 ExtModeCount;
  EFI_ATA_EXTENDED_TRANSFER_MODE ExtMode[1];
};

// The 512 bytes of an IDENTIFY DEVICE (or IDENTIFY PACKET DEVICE) answer.
struct EFI_IDENTIFY_DATA {
  UINT16 Words[256];
};
static_assert(sizeof(EFI_IDENTIFY_DATA) == 512);

struct EFI_IDE_CONTROLLER_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetChannelInfo)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, UINT8 Channel, BOOLEAN *Enabled, UINT8 *MaxDevices);
  EFI_STATUS(EFIAPI *NotifyPhase)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, EFI_IDE_CONTROLLER_ENUM_PHASE Phase, UINT8 Channel);
  EFI_STATUS(EFIAPI *SubmitData)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, UINT8 Channel, UINT8 Device, EFI_IDENTIFY_DATA *IdentifyData);
  EFI_STATUS(EFIAPI *DisqualifyMode)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, UINT8 Channel, UINT8 Device, EFI_ATA_COLLECTIVE_MODE *BadModes);
  // *SupportedModes comes from the boot-services pool; the caller frees it.
  EFI_STATUS(EFIAPI *CalculateMode)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, UINT8 Channel, UINT8 Device, EFI_ATA_COLLECTIVE_MODE **SupportedModes);
  EFI_STATUS(EFIAPI *SetTiming)(EFI_IDE_CONTROLLER_INIT_PROTOCOL *This, UINT8 Channel, UINT8 Device, EFI_ATA_COLLECTIVE_MODE *Modes);
  BOOLEAN EnumAll;
  UINT8 ChannelCount;
};
static_assert(offsetof(EFI_IDE_CONTROLLER_INIT_PROTOCOL, EnumAll) == 48);

inline constexpr EFI_GUID kEfiIdeControllerInitProtocolGuid = {0xA1E37052, 0x80D9, 0x4E65, {0xA3, 0x17, 0x3E, 0x9A, 0x55, 0xC4, 0x3E, 0xC9}};
