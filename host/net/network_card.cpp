/*
 * Builds a network card's handles in the protocol database: the PCI function, a MAC child and the
 * boot children below it. Boot children are collected first, because Install walks the list once
 * and publishes what it finds. Each child's LoadFile then hands out whatever image is set on it at
 * the time of the call.
 */
#include "host/net/network_card.h"

#include <cstring>

#include "host/disk/device_paths.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

NetworkCard::NetworkCard(PciPlace place, std::vector<UINT8> mac, std::u16string name)
    : place_(std::move(place)), mac_(std::move(mac)), name_(std::move(name)) {
  // Uses the members, since the parameters have already been moved from.
  macPath_ = DevicePathBuilder().Append(place_.path).Mac(mac_, 1).Build();
}

NetworkCard::~NetworkCard() = default;

void NetworkCard::AddBootChild(NetworkBootConfig config) {
  // Children live on the heap so that the protocol address and owner pointer handed out stay valid
  // when the vector grows.
  auto child = std::make_unique<Child>();
  DevicePathBuilder path;
  path.Append(macPath_);
  if (config.ipv6)
    path.Ipv6();
  else
    path.Ipv4();
  // An HTTP child gets a URI node even when the URI is empty; config is read here, before it is
  // moved below.
  if (config.http) path.Uri(config.uri);
  child->path = path.Build();
  child->config = std::move(config);
  child->wrapper.protocol.LoadFile = LoadFile;
  child->wrapper.owner = child.get();
  children_.push_back(std::move(child));
}

PciIoDevice &NetworkCard::Prepare(PciConfigSpace &config) {
  // Only the first call adds the function to configuration space, so Install reuses what a bus
  // driver has already had prepared.
  if (!pci_) {
    AddPciFunction(config, place_);
    pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
  }
  return *pci_;
}

EFI_STATUS NetworkCard::Install(ProtocolDb &db, PciConfigSpace &config) {
  Prepare(config);
  driver_ = std::make_unique<HostDriver>(db);
  // Each step runs only if the one before succeeded, and the first error is returned. The order
  // matters: Manage needs the PCI handle, and AdoptChild needs the MAC handle as well.
  EFI_STATUS status = pci_->Publish(db);
  if (!EFI_ERROR(status)) status = driver_->Install();
  if (!EFI_ERROR(status)) status = driver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, name_);
  if (!EFI_ERROR(status)) status = db.InstallProtocolInterface(&macHandle_, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, macPath_.data());
  // The card's driver makes the MAC child and names it after the card.
  if (!EFI_ERROR(status)) status = driver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, macHandle_, name_);
  for (auto &child : children_) {
    if (EFI_ERROR(status)) break;
    const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, child->path.data()}, {&kEfiLoadFileProtocolGuid, &child->wrapper.protocol}};
    status = db.InstallMultipleProtocolInterfaces(&child->handle, list);
  }
  return status;
}

EFI_STATUS EFIAPI NetworkCard::LoadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *bufferSize, void *buffer) {
  Child *child = reinterpret_cast<Child::Wrapper *>(self)->owner;
  ++child->calls;
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // No image means no server answered, so even a size probe gets EFI_NOT_FOUND and not a size of
  // zero.
  if (child->image.empty()) return EFI_NOT_FOUND;
  if (buffer == nullptr || *bufferSize < child->image.size()) {
    *bufferSize = child->image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, child->image.data(), child->image.size());
  *bufferSize = child->image.size();
  return EFI_SUCCESS;
}

}  // namespace host
