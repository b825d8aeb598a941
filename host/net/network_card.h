// A network card as its UEFI drivers publish it: the PCI function, the MAC child that the card's
// driver makes and names, and a boot child per address family and protocol (PXE, or HTTP with a
// URI) carrying the load-file protocol, which hands out the image a boot server would send.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/disk/storage_controllers.h"
#include "host/pci/host_driver.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/load_file.h"

namespace host {

struct NetworkBootConfig {
  bool ipv6 = false;
  bool http = false;
  std::string uri;  // HTTP only; empty: the address comes from DHCP
};

class NetworkCard {
 public:
  NetworkCard(PciPlace place, std::vector<UINT8> mac, std::u16string name);
  ~NetworkCard();
  NetworkCard(const NetworkCard &) = delete;
  NetworkCard &operator=(const NetworkCard &) = delete;

  void AddBootChild(NetworkBootConfig config);
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config);
  // The function and its PCI I/O before Install, for a bus driver to publish first.
  PciIoDevice &Prepare(PciConfigSpace &config);

  PciIoDevice &Pci() { return *pci_; }
  EFI_HANDLE MacHandle() const { return macHandle_; }
  const std::vector<UINT8> &MacPath() const { return macPath_; }
  size_t BootChildCount() const { return children_.size(); }
  EFI_HANDLE BootHandle(size_t index) const { return children_.at(index)->handle; }
  const std::vector<UINT8> &BootPath(size_t index) const { return children_.at(index)->path; }
  // What LoadFile of a child hands out; empty (the default): no boot server answers.
  void SetBootImage(size_t index, std::vector<UINT8> image) { children_.at(index)->image = std::move(image); }
  int LoadFileCalls(size_t index) const { return children_.at(index)->calls; }

 private:
  struct Child {
    struct Wrapper {
      EFI_LOAD_FILE_PROTOCOL protocol;
      Child *owner;
    };
    NetworkBootConfig config;
    std::vector<UINT8> path;
    std::vector<UINT8> image;
    Wrapper wrapper{};
    EFI_HANDLE handle = nullptr;
    int calls = 0;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN bootPolicy, UINTN *bufferSize,
                                    void *buffer);

  PciPlace place_;
  std::vector<UINT8> mac_;
  std::u16string name_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostDriver> driver_;
  std::vector<UINT8> macPath_;
  EFI_HANDLE macHandle_ = nullptr;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace host
