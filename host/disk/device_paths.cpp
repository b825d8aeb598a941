/*
 * Builds binary device paths by appending encoded nodes to one byte vector. The typed methods lay
 * out a node's body and pass it to Node, which adds the header; they return the builder so that
 * calls chain in path order. Build closes a copy with an end node, and Append takes in the nodes
 * of a finished path so that it can be extended.
 */
#include "host/disk/device_paths.h"

#include <cstring>

namespace host {

namespace {

// Copies the value's bytes as they lie in memory, so the little-endian fields of a path rely on a
// little-endian host, and a type with padding would put it into the node.
template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(value));
}

}  // namespace

// The length counts the 4-byte header and is stored low byte first: a 2-byte body gives 6, written
// as 06 00. The field has 16 bits, so a body may be at most 65531 bytes.
DevicePathBuilder &DevicePathBuilder::Node(UINT8 type, UINT8 subType, const std::vector<UINT8> &body) {
  const UINTN length = 4 + body.size();
  nodes_.push_back(type);
  nodes_.push_back(subType);
  nodes_.push_back(static_cast<UINT8>(length));
  nodes_.push_back(static_cast<UINT8>(length >> 8));
  nodes_.insert(nodes_.end(), body.begin(), body.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::PciRoot(UINT32 uid) {
  std::vector<UINT8> body;
  Put(body, EISA_PNP_ID(0x0A03));
  Put(body, uid);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body);
}

// The function number comes first in the node, the reverse of the argument order.
DevicePathBuilder &DevicePathBuilder::Pci(UINT8 device, UINT8 function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }

DevicePathBuilder &DevicePathBuilder::Sata(UINT16 port, UINT16 multiplierPort, UINT16 lun) {
  std::vector<UINT8> body;
  Put(body, port);
  Put(body, multiplierPort);
  Put(body, lun);
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, body);
}

DevicePathBuilder &DevicePathBuilder::Nvme(UINT32 namespaceId, UINT64 eui64) {
  std::vector<UINT8> body;
  Put(body, namespaceId);
  Put(body, eui64);
  return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, body);
}

DevicePathBuilder &DevicePathBuilder::Usb(UINT8 parentPort, UINT8 interface) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {parentPort, interface}); }

// The body is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, making a 42-byte node. The size is a block count,
// not the last block.
DevicePathBuilder &DevicePathBuilder::HardDrive(UINT32 partitionNumber, UINT64 start, UINT64 size, const EFI_GUID &signature) {
  std::vector<UINT8> body;
  Put(body, partitionNumber);
  Put(body, start);
  Put(body, size);
  Put(body, signature);
  body.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  body.push_back(SIGNATURE_TYPE_GUID);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}

// The terminator is part of the node, so an empty path still makes a node of 6 bytes.
DevicePathBuilder &DevicePathBuilder::File(const std::u16string &path) {
  std::vector<UINT8> body;
  for (char16_t c : path) Put(body, static_cast<UINT16>(c));
  Put(body, UINT16{0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}

DevicePathBuilder &DevicePathBuilder::Bbs(UINT16 deviceType, const std::string &description) {
  std::vector<UINT8> body;
  Put(body, deviceType);
  Put(body, UINT16{0});
  body.insert(body.end(), description.begin(), description.end());
  body.push_back(0);
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, body);
}

// Stops at the first end node of either kind, so of a path with several instances only the first
// is taken.
DevicePathBuilder &DevicePathBuilder::Append(const std::vector<UINT8> &path) {
  const std::vector<UINT8> nodes = DevicePathNodesOf(path);
  nodes_.insert(nodes_.end(), nodes.begin(), nodes.end());
  return *this;
}

// Works on a copy, so the builder can be extended and built again.
std::vector<UINT8> DevicePathBuilder::Build() const {
  std::vector<UINT8> path = nodes_;
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<UINT8> DevicePathNodesOf(const std::vector<UINT8> &path) {
  std::vector<UINT8> out;
  for (size_t at = 0; at + 4 <= path.size();) {
    const UINT16 length = static_cast<UINT16>(path[at + 2] | path[at + 3] << 8);
    // A length below 4 would stall the walk, and one past the end would read outside the vector.
    // Either ends it with the nodes copied so far, and a path without an end node is accepted
    // whole.
    if (path[at] == END_DEVICE_PATH_TYPE || length < 4 || at + length > path.size()) break;
    out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(at), path.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

}  // namespace host
