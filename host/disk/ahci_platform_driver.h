// The platform's AHCI driver, as it has left the controller by the time the system's drivers run:
// decoding and bus mastering on, GHC.AE set, and for every implemented port a command list and a
// received-FIS area of its own in firmware memory (mapped through PCI I/O) programmed into
// PxCLB/PxCLBU and PxFB/PxFBU, with FIS receive on. It publishes the UEFI ATA pass-thru on the
// controller's handle: blocking commands on slot 0 of its own command list, the command engine
// started for each command and stopped after it, PIO, DMA and non-data protocols, with the status
// block taken from the received register FIS.
#pragma once

#include <vector>

#include "host/core/protocol_db.h"
#include "host/disk/ahci_hba.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/ata_pass_thru.h"
#include "uefi/system_table.h"

namespace host {

class AhciPlatformDriver {
 public:
  AhciPlatformDriver(EFI_BOOT_SERVICES *bootServices, PciIoDevice &function, const AhciHbaConfig &config);
  ~AhciPlatformDriver();
  AhciPlatformDriver(const AhciPlatformDriver &) = delete;
  AhciPlatformDriver &operator=(const AhciPlatformDriver &) = delete;

  // Programs the controller, then installs the pass-thru on the function's handle.
  EFI_STATUS Start(ProtocolDb &db);
  EFI_ATA_PASS_THRU_PROTOCOL *PassThru() { return &wrapper_.protocol; }
  // IDENTIFY DEVICE through the pass-thru; empty when the port has no ATA device that answers.
  std::vector<UINT8> Identify(UINT16 port);
  // What the driver programmed into a port (bus addresses).
  UINT64 CommandList(UINT16 port) const { return port < ports_.size() ? ports_[port].commandList : 0; }
  UINT64 FisArea(UINT16 port) const { return port < ports_.size() ? ports_[port].fisArea : 0; }
  // The port's received-FIS area as the driver sees it in memory (NULL for a port it did not set up).
  UINT8 *FisHost(UINT16 port) const;

 private:
  struct PortMemory {
    void *page = nullptr;
    void *mapping = nullptr;
    UINT64 bus = 0;
    UINT64 fisArea = 0, commandList = 0, commandTable = 0;
  };
  struct Wrapper {
    EFI_ATA_PASS_THRU_PROTOCOL protocol;
    AhciPlatformDriver *owner;
  };
  static AhciPlatformDriver *Of(EFI_ATA_PASS_THRU_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI PassThruCall(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT);
  static EFI_STATUS EFIAPI GetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 *port);
  static EFI_STATUS EFIAPI GetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 *pmp);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp, EFI_DEVICE_PATH_PROTOCOL **path);
  static EFI_STATUS EFIAPI GetDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, UINT16 *port, UINT16 *pmp);
  static EFI_STATUS EFIAPI ResetPort(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port);
  static EFI_STATUS EFIAPI ResetDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp);

  UINT32 Reg(UINT64 offset);
  void SetReg(UINT64 offset, UINT32 value);
  UINT32 PortReg(UINT16 port, UINT64 reg) { return Reg(ahci::kPortBase + ahci::kPortStride * port + reg); }
  void SetPortReg(UINT16 port, UINT64 reg, UINT32 value) { SetReg(ahci::kPortBase + ahci::kPortStride * port + reg, value); }
  // Polls until (register & mask) == value, in 10 us steps, for at most timeoutUs.
  bool WaitPort(UINT16 port, UINT64 reg, UINT32 mask, UINT32 value, UINT64 timeoutUs);
  bool HasDevice(UINT16 port);
  EFI_STATUS Run(UINT16 port, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet);

  EFI_BOOT_SERVICES *bs_;
  PciIoDevice &function_;
  AhciHbaConfig config_;
  std::vector<PortMemory> ports_;
  EFI_ATA_PASS_THRU_MODE mode_{EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL, 2};
  Wrapper wrapper_{};
  UINT16 lastPort_ = 0xFFFF;
};

}  // namespace host
