// The ATA pass-thru protocol of the UEFI specification: ATA commands sent to a device on a port
// (and port multiplier port) of an ATA controller, with the device's registers returned. The
// platform's AHCI driver installs it under the UEFI GUID; the security erase driver brings a
// private instance of its own under a second GUID that no platform driver binds to.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_ATA_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;  // 0 and 1: any address; otherwise buffers must be aligned to it
};
static_assert(sizeof(EFI_ATA_PASS_THRU_MODE) == 8);

inline constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;

// The device's registers after a command; the layout of a device-to-host register FIS.
struct EFI_ATA_STATUS_BLOCK {
  UINT8 Reserved1[2];
  UINT8 AtaStatus;
  UINT8 AtaError;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 Reserved2;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved3[6];
};
static_assert(sizeof(EFI_ATA_STATUS_BLOCK) == 20);

// The registers of a command; LBA low, mid and high are the sector number and cylinder registers.
struct EFI_ATA_COMMAND_BLOCK {
  UINT8 Reserved1[2];
  UINT8 AtaCommand;
  UINT8 AtaFeatures;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 AtaFeaturesExp;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved2[6];
};
static_assert(sizeof(EFI_ATA_COMMAND_BLOCK) == 20);

using EFI_ATA_PASS_THRU_CMD_PROTOCOL = UINT8;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_HARDWARE_RESET = 0x00;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_SOFTWARE_RESET = 0x01;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA = 0x02;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN = 0x04;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT = 0x05;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DMA = 0x06;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DMA_QUEUED = 0x07;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_DIAGNOSTIC = 0x08;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_RESET = 0x09;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN = 0x0A;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT = 0x0B;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_FPDMA = 0x0C;
inline constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_RETURN_RESPONSE = 0xFF;

// The packet's Length field: where the transfer length is and in what unit.
using EFI_ATA_PASS_THRU_LENGTH = UINT8;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_BYTES = 0x80;  // transfer lengths count bytes, not sectors
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_MASK = 0x70;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_NO_DATA_TRANSFER = 0x00;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_FEATURES = 0x10;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT = 0x20;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_TPSIU = 0x30;
inline constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_COUNT = 0x0F;

struct EFI_ATA_PASS_THRU_COMMAND_PACKET {
  EFI_ATA_STATUS_BLOCK *Asb;
  EFI_ATA_COMMAND_BLOCK *Acb;
  UINT64 Timeout;  // 100 ns units; 0 waits without limit
  void *InDataBuffer;
  void *OutDataBuffer;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol;
  EFI_ATA_PASS_THRU_LENGTH Length;
};
static_assert(offsetof(EFI_ATA_PASS_THRU_COMMAND_PACKET, InTransferLength) == 40);
static_assert(offsetof(EFI_ATA_PASS_THRU_COMMAND_PACKET, Protocol) == 48);

struct EFI_ATA_PASS_THRU_PROTOCOL {
  EFI_ATA_PASS_THRU_MODE *Mode;
  EFI_STATUS(EFIAPI *PassThru)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet,
                               EFI_EVENT Event);
  EFI_STATUS(EFIAPI *GetNextPort)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port);
  EFI_STATUS(EFIAPI *GetNextDevice)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *PortMultiplierPort);
  EFI_STATUS(EFIAPI *BuildDevicePath)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort,
                                      EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS(EFIAPI *GetDevice)(EFI_ATA_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 *Port, UINT16 *PortMultiplierPort);
  EFI_STATUS(EFIAPI *ResetPort)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port);
  EFI_STATUS(EFIAPI *ResetDevice)(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort);
};
static_assert(offsetof(EFI_ATA_PASS_THRU_PROTOCOL, ResetDevice) == 7 * 8);

// The UEFI ATA pass-thru, which the platform's AHCI driver installs.
inline constexpr EFI_GUID kEfiAtaPassThruProtocolGuid = {0x1D3DE7F0, 0x0807, 0x424F, {0xAA, 0x69, 0x11, 0xA5, 0x4E, 0x19, 0xA4, 0x6F}};
// The security erase driver's private instance: the same members under a GUID no platform driver
// binds to.
inline constexpr EFI_GUID kEfiAtaPassThruProtocolGuid2 = {0x04B5FDA5, 0x9A51, 0x4376, {0x94, 0xB1, 0x7A, 0x69, 0x30, 0xFC, 0x3B, 0x83}};
// The caller of the private pass-thru's status codes.
inline constexpr EFI_GUID kAhciPassThruCallerIdGuid = {0x2B7C2FD1, 0xC1CF, 0xAB1D, {0xC3, 0xBB, 0xD1, 0xD6, 0x91, 0xFB, 0x13, 0x1E}};
