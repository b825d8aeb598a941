// Device paths for tests, built node by node into a byte vector.
#pragma once

#include <initializer_list>
#include <vector>

#include "uefi/device_path.h"

namespace host::testing {

// Lays device path nodes end to end in a byte vector that PathBytes owns; the pointer from get()
// goes stale once the vector grows or the object dies.
struct PathBytes {
  std::vector<UINT8> bytes;
  EFI_DEVICE_PATH_PROTOCOL *get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }
  UINTN size() const { return bytes.size(); }
};

inline void AppendNode(std::vector<UINT8> &out, UINT8 type, UINT8 subType, std::initializer_list<UINT8> body) {
  // Counts the four-byte header as well: a two-byte PCI body gives 6, stored low byte first as 06
  // 00.
  const UINTN length = 4 + body.size();
  out.push_back(type);
  out.push_back(subType);
  out.push_back(static_cast<UINT8>(length));
  out.push_back(static_cast<UINT8>(length >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

struct PciNode {
  UINT8 device, function;
};

// PciRoot(0) followed by PCI nodes and END.
inline PathBytes PciPath(std::initializer_list<PciNode> nodes) {
  PathBytes p;
  AppendNode(p.bytes, ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  // The node body holds function before device, the reverse of PciNode.
  for (const auto &n : nodes) AppendNode(p.bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, {n.function, n.device});
  AppendNode(p.bytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  return p;
}

}  // namespace host::testing
