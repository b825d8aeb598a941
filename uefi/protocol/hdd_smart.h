// The SMART interfaces: QelHddSmartInit, which the storage bus drivers call for each disk they
// bring up, and QelHddSmart, one per disk. The device records are the bus drivers': the SMART
// driver relies only on the fields declared here.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/nvme_pass_thru.h"

inline constexpr UINT32 kQelSmartBusAta = 1;
inline constexpr UINT32 kQelSmartBusNvme = 2;
inline constexpr UINT32 kQelAtaDeviceHardDisk = 0;

struct QelHddSmart;

// One ATA command of a bus driver: the registers, the timeout in 100 ns units.
struct QelAtaCommand {
  UINT8 Command;
  UINT8 Features;
  UINT8 SectorCount;
  UINT8 LbaLow;
  UINT8 LbaMid;
  UINT8 LbaHigh;
  UINT8 Device;
  UINT64 Timeout;
};

// What an AHCI bus driver keeps of one ATA device.
struct QelSmartAtaDevice {
  EFI_HANDLE DiskHandle;
  UINT16 Port;
  UINT16 PortMultiplierPort;
  UINT32 DeviceType;  // kQelAtaDeviceHardDisk for a hard disk
  UINT8 Identify[512];
  // The port's received-FIS area; the device-to-host register FIS lies at offset 0x40.
  UINT8 *ReceivedFis;
  EFI_STATUS(EFIAPI *NonDataCommand)(QelSmartAtaDevice *Device, const QelAtaCommand *Command);
  EFI_STATUS(EFIAPI *PioDataIn)(QelSmartAtaDevice *Device, const QelAtaCommand *Command, void *Buffer, UINT32 Length);
  EFI_STATUS(EFIAPI *PioDataOut)(QelSmartAtaDevice *Device, const QelAtaCommand *Command, const void *Buffer, UINT32 Length);
  const CHAR16 *Name;
  QelHddSmart *Smart;  // set by InstallSmartProtocol
};

// What an NVMe bus driver keeps of one namespace.
struct QelSmartNvmeDevice {
  EFI_HANDLE NamespaceHandle;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru;
  const CHAR16 *Name;  // the controller's name
  QelHddSmart *Smart;
};

struct QelHddSmartInit {
  EFI_STATUS(EFIAPI *InstallSmartProtocol)(void *Device, UINT32 BusType);
  EFI_STATUS(EFIAPI *UninstallSmartProtocol)(void *Device, UINT32 BusType);
  EFI_STATUS(EFIAPI *InitAndCheckSmart)(void *Device, UINT32 BusType);
  UINT64 Reserved;
};
static_assert(sizeof(QelHddSmartInit) == 32);
inline constexpr EFI_GUID kQelHddSmartInitGuid = {0x9401BD4F, 0x1A00, 0x4990, {0xAB, 0x56, 0xDA, 0xF0, 0xE4, 0xE3, 0x48, 0xDE}};

inline constexpr UINT32 kQelHddSmartSignature = 0x54524D53;  // "SMRT"
struct QelHddSmart {
  UINT8 Revision;  // 1
  UINT32 Signature;
  EFI_STATUS(EFIAPI *RunSelfTest)(QelHddSmart *This, BOOLEAN Extended, UINT16 *Minutes);
  EFI_STATUS(EFIAPI *GetSelfTestProgress)(QelHddSmart *This, UINT8 *Percent);
  EFI_STATUS(EFIAPI *CheckSmartStatus)(QelHddSmart *This, UINT8 *Bad);
  EFI_STATUS(EFIAPI *SendSmartSubcommand)(QelHddSmart *This, UINT8 Subcommand, UINT8 Count, UINT64 LbaLow);
  EFI_STATUS(EFIAPI *ReadSmartLog)(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count);
  EFI_STATUS(EFIAPI *WriteSmartLog)(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count);
  EFI_STATUS(EFIAPI *AbortSelfTest)(QelHddSmart *This);
  EFI_STATUS(EFIAPI *ReadSmartData)(QelHddSmart *This, UINT8 **Data);
  void *Device;  // the bus driver's QelSmartAtaDevice, or the namespace's NVMe pass-thru
  UINT16 ShortSelfTestMinutes;
  UINT16 ExtendedSelfTestMinutes;
  UINT32 BusType;
};
static_assert(offsetof(QelHddSmart, RunSelfTest) == 8);
static_assert(offsetof(QelHddSmart, Device) == 72);
inline constexpr EFI_GUID kQelHddSmartGuid = {0xFFBD9AD2, 0xF1DB, 0x4F92, {0xA6, 0x49, 0xEB, 0x9E, 0xED, 0xEA, 0x86, 0xB5}};

// Put by the platform's NVMe driver on the controllers it drives (and so calls QelHddSmartInit
// for); a marker without an interface.
inline constexpr EFI_GUID kQelNvmeControllerGuid = {0x4E2B7A19, 0x6C3D, 0x4F80, {0x9A, 0x51, 0x2D, 0x7E, 0x0B, 0xC4, 0x83, 0x16}};

// The status code of a disk whose SMART status is bad, and who reports it.
inline constexpr UINT32 kSmartBadStatusCode = 0x02081002;
inline constexpr EFI_GUID kHddSmartCallerIdGuid = {0xD57C852E, 0x809F, 0x45CF, {0xA3, 0x77, 0xD7, 0x7B, 0xC0, 0xCB, 0x78, 0xEE}};
