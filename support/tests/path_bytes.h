// Device paths written byte by byte, so a test can make any path, well formed or not.
#pragma once

#include <vector>

#include "uefi/device_path.h"

namespace support::testing {

class PathBytes {
 public:
  // A node of the given length; the bytes after its header are numbered so copies can be told
  // apart from their originals.
  PathBytes &Node(UINT8 type, UINT8 subType, UINT16 length) {
    bytes_.push_back(type);
    bytes_.push_back(subType);
    bytes_.push_back(static_cast<UINT8>(length));
    bytes_.push_back(static_cast<UINT8>(length >> 8));
    for (UINT32 i = 4; i < length; ++i) bytes_.push_back(static_cast<UINT8>(serial_++));
    return *this;
  }
  PathBytes &Acpi() { return Node(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH)); }
  PathBytes &Pci() { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH)); }
  PathBytes &Sata() { return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)); }
  PathBytes &HardDrive() { return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)); }
  PathBytes &Vendor(UINT16 length) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, length); }
  PathBytes &EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4); }
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
  PathBytes &Raw(std::vector<UINT8> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  const std::vector<UINT8> &Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }
  const EFI_DEVICE_PATH_PROTOCOL *Path() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
  EFI_DEVICE_PATH_PROTOCOL *Path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }

 private:
  std::vector<UINT8> bytes_;
  UINT32 serial_ = 0x10;
};

inline std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) {
  const auto *p = reinterpret_cast<const UINT8 *>(path);
  return std::vector<UINT8>(p, p + size);
}

}  // namespace support::testing
