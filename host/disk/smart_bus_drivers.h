// The platform's storage bus drivers as the SMART driver meets them: once QelHddSmartInit is
// installed, the AHCI driver hands it each hard disk it brought up (its port, IDENTIFY, received-FIS
// area and its non-data and PIO commands through its ATA pass-thru) and the NVMe driver each
// namespace; the NVMe driver also marks its controller with QelNvmeController. For each device
// they call InstallSmartProtocol, then InitAndCheckSmart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/disk/storage_controllers.h"
#include "uefi/protocol/hdd_smart.h"

namespace host {

class SmartBusDrivers {
 public:
  explicit SmartBusDrivers(EFI_BOOT_SERVICES *bootServices);
  ~SmartBusDrivers();
  SmartBusDrivers(const SmartBusDrivers &) = delete;
  SmartBusDrivers &operator=(const SmartBusDrivers &) = delete;

  // The controllers whose disks go to QelHddSmartInit, once each controller has made its disks
  // (a bus driver's Start); a controller added after Install is handed over at once when the SMART
  // driver is already there.
  void AddSata(SataController &controller);
  void AddNvme(NvmeController &controller, std::u16string name);
  // Waits for QelHddSmartInit (or calls it at once when it is there).
  EFI_STATUS Install();

  // What the calls answered, in order ("InstallSmartProtocol port 0: Success").
  const std::vector<std::string> &Log() const { return log_; }
  std::vector<QelSmartAtaDevice *> AtaDevices();

 private:
  struct AtaDevice {
    QelSmartAtaDevice record;  // first: the SMART driver is handed its address
    SmartBusDrivers *owner;
    SataController *controller;
    std::u16string name;
    bool handedOver = false;
  };
  struct NvmeDevice {
    QelSmartNvmeDevice record;
    std::u16string name;
    bool handedOver = false;
  };
  static void EFIAPI OnSmartInit(EFI_EVENT event, void *context);
  void CallSmart();
  EFI_STATUS MarkNvmeController(NvmeController &controller);
  static EFI_STATUS Run(QelSmartAtaDevice *device, const QelAtaCommand *command, UINT8 protocol, void *in, const void *out, UINT32 length);
  static EFI_STATUS EFIAPI NonData(QelSmartAtaDevice *device, const QelAtaCommand *command);
  static EFI_STATUS EFIAPI PioIn(QelSmartAtaDevice *device, const QelAtaCommand *command, void *buffer, UINT32 length);
  static EFI_STATUS EFIAPI PioOut(QelSmartAtaDevice *device, const QelAtaCommand *command, const void *buffer, UINT32 length);

  EFI_BOOT_SERVICES *bs_;
  std::vector<std::unique_ptr<AtaDevice>> ata_;
  std::vector<std::unique_ptr<NvmeDevice>> nvme_;
  std::vector<NvmeController *> nvmeControllers_;
  EFI_EVENT event_ = nullptr;
  void *registration_ = nullptr;
  bool installed_ = false;
  std::vector<std::string> log_;
};

}  // namespace host
