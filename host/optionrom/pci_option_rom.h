// A PCI function with an option ROM, as the PCI bus driver leaves it for the rest of the boot: a
// handle with the function's device path and PCI I/O, whose attributes say whether the ROM came
// from the platform's own flash (embedded) or from the card. Loading its EFI images is the bus
// driver's part: each one goes to LoadImage from a buffer, named by the function's path and the
// image's offsets in the ROM.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "uefi/protocol/pci_io.h"

namespace host {

class PciOptionRom {
 public:
  struct Options {
    UINT8 rootUid = 0;
    UINT8 device = 3;
    UINT8 function = 0;
    bool embedded = false;                       // EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM
    std::vector<std::vector<UINT8>> images;      // the ROM's EFI images, in ROM order
  };

  explicit PciOptionRom(Options options);
  ~PciOptionRom();
  PciOptionRom(const PciOptionRom &) = delete;
  PciOptionRom &operator=(const PciOptionRom &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  EFI_HANDLE Handle() const { return handle_; }
  // PciRoot(uid)/Pci(device,function)/END
  std::vector<UINT8> DevicePath() const;
  // The function's path with Offset(start,end) of image `index`: what the image is loaded by.
  std::vector<UINT8> ImagePath(UINTN index) const;

  // LoadImage for every image of the ROM, parented by `parent`; one status (and handle) each.
  std::vector<EFI_STATUS> LoadImages(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE parent, std::vector<EFI_HANDLE> *handles = nullptr);

 private:
  struct PciIo;
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes, UINT64 *result);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);

  Options options_;
  std::vector<UINT8> rom_;            // the images side by side, each 512-byte aligned
  std::vector<UINTN> offsets_;
  std::unique_ptr<PciIo> pciIo_;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  void *devicePath_ = nullptr;
};

}  // namespace host
