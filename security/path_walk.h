// Node-by-node reading of a device path handed to the driver: the path is measured once, and no
// node is read outside what was measured or shorter than its own header.
#pragma once

#include <span>

#include "support/support.h"
#include "uefi/device_path.h"

namespace security {

struct PathNode {
  UINT8 type = 0;
  UINT8 subType = 0;
  UINTN offset = 0;             // from the start of the path
  std::span<const UINT8> bytes;  // the whole node, header included

  bool Is(UINT8 t, UINT8 s) const { return type == t && subType == s; }
  bool IsEnd() const { return type == END_DEVICE_PATH_TYPE && subType == END_ENTIRE_DEVICE_PATH_SUBTYPE; }
};

class PathWalk {
 public:
  explicit PathWalk(const EFI_DEVICE_PATH_PROTOCOL *path)
      : bytes_(reinterpret_cast<const UINT8 *>(path), path == nullptr ? 0 : support::DevicePathSize(path)) {}

  std::span<const UINT8> Bytes() const { return bytes_; }

  // The node at `offset`; false past the end or for a node that does not fit.
  bool NodeAt(UINTN offset, PathNode &node) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    const UINT16 length = UINT16(bytes_[offset + 2] | (bytes_[offset + 3] << 8));
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > bytes_.size() - offset) return false;
    node.type = bytes_[offset];
    node.subType = bytes_[offset + 1];
    node.offset = offset;
    node.bytes = bytes_.subspan(offset, length);
    return true;
  }
  // The node after `node`, by its length.
  bool After(const PathNode &node, PathNode &next) const { return NodeAt(node.offset + node.bytes.size(), next); }

  const EFI_DEVICE_PATH_PROTOCOL *At(UINTN offset) const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data() + offset);
  }

 private:
  std::span<const UINT8> bytes_;
};

}  // namespace security
