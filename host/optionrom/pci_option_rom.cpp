/*
 * Models one PCI function with an option ROM and plays the bus driver's part for it. The
 * constructor lays the images side by side in one buffer and fills a PCI I/O table that points
 * into it; Install puts that table and a device path on a new handle, and LoadImages passes each
 * image to LoadImage from the same buffer. The static protocol calls receive only the table's
 * address and reach the object through the owner stored behind it. The destructor withdraws the
 * protocols only while boot services still run.
 */
#include "host/optionrom/pci_option_rom.h"

#include <cstring>

#include "host/core/dxe_core.h"
#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

// The table must stay the first member: GetLocation and Attributes get its address as self and
// cast it back to PciIo to find the owner.
struct PciOptionRom::PciIo {
  EFI_PCI_IO_PROTOCOL protocol;
  PciOptionRom *owner;
};

namespace {

constexpr UINTN kRomImageAlignment = 512;

// Appends the value's bytes in host order, so T alone sets the field's width: a UINT32 adds four
// bytes, a UINT64 eight.
template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Every member a driver of the card might call that this model does not play.
EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AccessUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConfigUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CopyUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, void *, UINTN *, EFI_PHYSICAL_ADDRESS *, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_IO_PROTOCOL *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void **, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FreeUnsupported(EFI_PCI_IO_PROTOCOL *, UINTN, void *) { return EFI_UNSUPPORTED; }
// The access calls above all refuse, so no write can be pending and a flush can succeed.
EFI_STATUS EFIAPI FlushNothing(EFI_PCI_IO_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BarUnsupported(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetBarUnsupported(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

}  // namespace

PciOptionRom::PciOptionRom(Options options) : options_(std::move(options)), pciIo_(std::make_unique<PciIo>()) {
  for (const auto &image : options_.images) {
    // The offset is taken before the image goes in and the padding follows it, so offsets stay
    // multiples of 512. Images of 700 and 512 bytes start at 0 and 1024 and give a ROM of 1536
    // bytes.
    offsets_.push_back(rom_.size());
    rom_.insert(rom_.end(), image.begin(), image.end());
    rom_.resize((rom_.size() + kRomImageAlignment - 1) / kRomImageAlignment * kRomImageAlignment, 0);
  }
  // Filled by position, so the order must match the protocol's members. It comes after the loop
  // because the last two entries need the final size and address of rom_; growing rom_ later could
  // leave the table with a stale pointer.
  pciIo_->protocol = {PollUnsupported,
                      PollUnsupported,
                      {AccessUnsupported, AccessUnsupported},
                      {AccessUnsupported, AccessUnsupported},
                      {ConfigUnsupported, ConfigUnsupported},
                      CopyUnsupported,
                      MapUnsupported,
                      UnmapUnsupported,
                      AllocateUnsupported,
                      FreeUnsupported,
                      FlushNothing,
                      GetLocation,
                      Attributes,
                      BarUnsupported,
                      SetBarUnsupported,
                      rom_.size(),
                      rom_.empty() ? nullptr : rom_.data()};
  pciIo_->owner = this;
}

PciOptionRom::~PciOptionRom() {
  const DxeCore *core = DxeCore::CurrentOrNull();
  // A null handle_ means no Install succeeded, so there is nothing to withdraw. After boot
  // services end, their table must not be called.
  if (handle_ != nullptr && core != nullptr && core->BootServicesActive()) {
    bootServices_->UninstallProtocolInterface(handle_, &kEfiPciIoProtocolGuid, &pciIo_->protocol);
    bootServices_->UninstallProtocolInterface(handle_, &kEfiDevicePathProtocolGuid, devicePath_);
    // Freed last, because the handle refers to this memory until the path is uninstalled.
    bootServices_->FreePool(devicePath_);
  }
}

// Gives 22 bytes: an ACPI node of 12, a PCI node of 6 and an end node of 4. Each node's length is
// written out as low byte, high byte, so it must change with the fields.
std::vector<UINT8> PciOptionRom::DevicePath() const {
  std::vector<UINT8> path = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0};
  Put(path, EISA_PNP_ID(0x0A03));
  Put(path, UINT32(options_.rootUid));
  // The PCI node stores the function before the device, the reverse of how the address is usually
  // spoken.
  path.insert(path.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, options_.function, options_.device});
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<UINT8> PciOptionRom::ImagePath(UINTN index) const {
  std::vector<UINT8> path = DevicePath();
  // Removes the 4-byte end node so that the range node can follow the PCI node: 22 bytes become
  // 18, then 42, then 46 with the new end.
  path.resize(path.size() - 4);
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, 0});
  // The node's reserved field; header, reserved field and two offsets make 4 + 4 + 8 + 8 = 24
  // bytes.
  Put(path, UINT32(0));
  Put(path, UINT64(offsets_.at(index)));
  // The end offset is inclusive and leaves out the padding: 512 bytes at offset 1024 end at 1535.
  Put(path, UINT64(offsets_.at(index) + options_.images.at(index).size() - 1));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

EFI_STATUS PciOptionRom::Install(EFI_BOOT_SERVICES *bootServices) {
  // A second Install is refused while the handle exists, since it would overwrite the only pointer
  // to the first path.
  if (bootServices == nullptr || handle_ != nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> path = DevicePath();
  if (EFI_ERROR(bootServices->AllocatePool(EfiBootServicesData, path.size(), &devicePath_))) return EFI_OUT_OF_RESOURCES;
  // The handle keeps the pointer it is given, so the path is copied to pool memory that outlives
  // the local vector.
  std::memcpy(devicePath_, path.data(), path.size());
  bootServices_ = bootServices;
  EFI_STATUS status = bootServices->InstallMultipleProtocolInterfaces(&handle_, &kEfiDevicePathProtocolGuid, devicePath_, &kEfiPciIoProtocolGuid,
                                                                     &pciIo_->protocol, nullptr);
  // Clearing both members lets Install be tried again and keeps the destructor from touching a
  // freed path.
  if (EFI_ERROR(status)) {
    bootServices->FreePool(devicePath_);
    devicePath_ = nullptr;
    handle_ = nullptr;
  }
  return status;
}

std::vector<EFI_STATUS> PciOptionRom::LoadImages(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE parent, std::vector<EFI_HANDLE> *handles) {
  std::vector<EFI_STATUS> statuses;
  for (UINTN i = 0; i < options_.images.size(); ++i) {
    std::vector<UINT8> path = ImagePath(i);
    EFI_HANDLE image = nullptr;
    statuses.push_back(bootServices->LoadImage(FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), rom_.data() + offsets_[i],
                                               options_.images[i].size(), &image));
    // Pushed whatever the status, so entry i of both results belongs to image i, provided the
    // caller's vector came in empty.
    if (handles != nullptr) handles->push_back(image);
  }
  return statuses;
}

EFI_STATUS EFIAPI PciOptionRom::Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64, UINT64 *result) {
  const PciOptionRom *rom = reinterpret_cast<PciIo *>(self)->owner;
  const UINT64 attributes = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | (rom->options_.embedded ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0);
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = attributes;
      return EFI_SUCCESS;
    // Accepted without recording anything: a later Get returns the same attributes as before.
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI PciOptionRom::GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  const PciOptionRom *rom = reinterpret_cast<PciIo *>(self)->owner;
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) return EFI_INVALID_PARAMETER;
  *segment = 0;
  *bus = 0;
  *device = rom->options_.device;
  *function = rom->options_.function;
  return EFI_SUCCESS;
}

}  // namespace host
