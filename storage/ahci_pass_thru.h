// The security erase driver's own ATA pass-thru for AHCI controllers, installed under
// kEfiAtaPassThruProtocolGuid2 (which no platform driver binds to) on a controller that carries
// the IDE controller init protocol, for as long as the driver's entry runs. Blocking commands on
// command slot 0 to directly attached disks, over the AHCI 1.3 registers behind BAR 5 reached
// through the controller's PCI I/O.
//
// Two forms of transfer structures: the controller's ports already programmed by the platform's
// AHCI driver are used as it left them (its command lists and received-FIS areas, upper halves
// included, with a command table of our own: the shared form); a controller that comes out of
// reset gets a received-FIS area and a command list of ours (the own form). The stop puts back
// every port's PxCMD (and, in the own form, its list and FIS addresses) and the controller's PCI
// attributes as they were before the start.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/ata_pass_thru.h"
#include "uefi/protocol/ide_controller_init.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"

namespace storage {

inline constexpr UINT32 kAhciPassThruSignature = 0x74706161;  // "aapt"
inline constexpr UINT32 kAtaDeviceSignature = 0x76656461;     // "adev"
inline constexpr UINT32 kAhciMode = 1;
inline constexpr UINTN kAhciMaxPorts = 32;
// Command FIS 64 bytes, ATAPI command 16, reserved 48, then 65535 PRD entries of 16 bytes.
inline constexpr UINTN kAhciCommandTableSize = 0x100070;
inline constexpr UINT32 kAhciDeviceTypeHardDisk = 1;

// A disk found at the start: its port (the port multiplier port is always 0xFFFF) and a pool copy
// of its IDENTIFY data.
struct AtaDeviceRecord {
  UINT32 Signature;
  AtaDeviceRecord *Next;
  UINT16 Port;
  UINT16 PortMultiplierPort;
  UINT32 Type;
  UINT8 *IdentifyData;
};

struct AhciTransferRecord {
  UINT64 FisHost[kAhciMaxPorts];
  UINT64 CommandListHost[kAhciMaxPorts];
  UINT64 CommandTableHost;
  UINT64 FisBus[kAhciMaxPorts];
  UINT64 CommandListBus[kAhciMaxPorts];
  UINT64 CommandTableBus;
  UINTN CommandListSize;
  UINTN CommandTableSize;
  UINTN FisSize;
  void *FisMapping;
  void *CommandListMapping;
  void *CommandTableMapping;
  UINT8 OwnForm;  // 1: our own list and FIS area; 0: the platform driver's
};

// What the stop puts back on each port.
struct AhciSavedPort {
  UINT32 Command;
  UINT32 Clb, Clbu, Fb, Fbu;
};

struct AhciPassThruInstance {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_IDE_CONTROLLER_INIT_PROTOCOL *IdeInit;
  EFI_ATA_PASS_THRU_MODE Mode;
  EFI_ATA_PASS_THRU_PROTOCOL PassThru;  // the interface handed out
  UINT32 ControllerMode;
  AhciTransferRecord Transfer;
  AtaDeviceRecord *Devices;
  UINT64 OriginalAttributes;
  UINT16 LastPort;
  UINT16 LastPortMultiplierPort;
  // Kept from the start for the commands and the stop.
  UINT32 Capabilities;
  UINT32 Implemented;
  UINT32 UsablePorts;  // implemented ports this instance may use (and restores at the stop)
  AhciSavedPort Saved[kAhciMaxPorts];
  AhciPassThruInstance *NextInstance;  // the image's live instances
};

// The instance behind a pass-thru interface, or NULL when the interface is not one of ours (only
// the live instances are looked at, so a foreign interface is never read around).
AhciPassThruInstance *AhciInstanceFromPassThru(EFI_ATA_PASS_THRU_PROTOCOL *passThru);

// Creates the private pass-thru on Controller: EFI_UNSUPPORTED for a controller that is not AHCI
// (sub-class 0x06, or 0x04 of vendor 0x8086 on bus 0) or cannot be brought up; nothing is left
// behind then.
EFI_STATUS StartPrivateAhciPassThru(EFI_HANDLE imageHandle, EFI_HANDLE controller);
// Removes it again: every port back as it was, the interface uninstalled, memory and mappings
// freed, the PCI attributes restored. EFI_NOT_FOUND when Controller carries none.
EFI_STATUS StopPrivateAhciPassThru(EFI_HANDLE imageHandle, EFI_HANDLE controller);

// The members, in slot order.
EFI_STATUS EFIAPI AhciPassThru(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet,
                               EFI_EVENT Event);
EFI_STATUS EFIAPI AhciGetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port);
EFI_STATUS EFIAPI AhciGetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *PortMultiplierPort);
EFI_STATUS EFIAPI AhciBuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
EFI_STATUS EFIAPI AhciGetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 *Port, UINT16 *PortMultiplierPort);
EFI_STATUS EFIAPI AhciResetPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port);
EFI_STATUS EFIAPI AhciResetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort);

// Bounds of the waits the commands leave open. A command sent with timeout 0 waits for the drive:
// SECURITY ERASE UNIT for one and a half times the drive's own estimate (IDENTIFY words 89/90,
// the larger) plus ten minutes, or 24 hours when the drive gives none; every other command 30 s.
// Polling is every 100 us; such a long wait polls once a second after its first second.
inline constexpr UINT64 kEraseMarginUs = 10ull * 60 * 1000000;
inline constexpr UINT64 kEraseWithoutEstimateUs = 24ull * 3600 * 1000000;
inline constexpr UINT64 kUntimedCommandUs = 30ull * 1000000;
// FR and CR follow FRE and ST within 500 ms on any working HBA.
inline constexpr UINT64 kEngineWaitUs = 500000;
UINT64 ZeroTimeoutBoundUs(UINT8 command, const UINT8 *identify);

}  // namespace storage
