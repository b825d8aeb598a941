// A stand-in for the platform's USB stack (QelUsb): its global data and controller tables in
// run-time memory, the interface with member 5, and its SMM side, a software-SMI handler that
// takes the controllers the boot manager prepared and checks what it got: the request bytes, the
// counts, every record's memory, scratchpads and regions. Members take no interface pointer, so
// one stand-in is installed at a time.
#pragma once

#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/smm/smm_core.h"
#include "uefi/protocol/qel_usb.h"
#include "uefi/system_table.h"

namespace host {

struct UsbStackConfig {
  UINT32 flags = 0;
  UINT32 flags2 = 0;
  UINT8 smiHandOff = 1;
  UINT8 swSmiValue = 0x31;
  UINT8 allocationFlags = 0;
  UINT8 publishFlags = 0;
  UINT8 smiCall = 1;
  bool tables = true;       // false: the global data names no controller tables
  bool requestArea = true;  // false: the tables hold no request area
};

class UsbStackStandIn {
 public:
  explicit UsbStackStandIn(UsbStackConfig config = {});
  ~UsbStackStandIn();
  UsbStackStandIn(const UsbStackStandIn &) = delete;
  UsbStackStandIn &operator=(const UsbStackStandIn &) = delete;

  // The data in run-time pool, QelUsb in the DXE database, the SMM side on its software SMI.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, SmmCore &smm);

  QelUsb *Protocol() { return &protocol_; }
  QelUsbGlobalData *GlobalData() { return global_; }
  QelUsbControllerTables *Tables() { return tables_; }

  // One hand-off as the SMM side received it.
  struct HandOff {
    UINT8 function = 0, subFunction = 0;
    std::vector<QelUsbXhciRecord> xhci;
    std::vector<std::vector<UINT32>> protocols;  // each controller's USB 3.x protocol entries
    std::vector<QelUsbEhciRecord> ehci;
    std::vector<std::string> problems;  // what did not hold together
  };
  const std::vector<HandOff> &HandOffs() const { return handOffs_; }
  int BeforeBootOptionsCalls() const { return beforeBootOptionsCalls_; }
  // What the stack got, one line each, as the runner lists it.
  std::vector<std::string> Describe() const;

 private:
  static UsbStackStandIn *current_;
  static EFI_STATUS EFIAPI SwSmi(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
  static EFI_STATUS EFIAPI BeforeBootOptions();
  void Receive();
  void CheckXhci(HandOff &h, const QelUsbXhciRecord &r, UINTN index);

  UsbStackConfig config_;
  QelUsb protocol_{};
  QelUsbGlobalData *global_ = nullptr;
  QelUsbControllerTables *tables_ = nullptr;
  UINT8 *request_ = nullptr;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<HandOff> handOffs_;
  int beforeBootOptionsCalls_ = 0;
};

}  // namespace host
