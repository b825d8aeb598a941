// Node-by-node reading of a device path that came from outside (a variable, a handle another
// driver installed, an image's file path): every node must be at least a header long and fit in
// the bytes being walked, so no node is read outside them or shorter than its own header. The
// walker serves both in order (Next, which stops at the END node of the instance) and by offset
// (NodeAt, After).
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/device_path.h"

namespace support {

struct PathNode {
  UINT8 type = 0;
  UINT8 subType = 0;
  UINTN offset = 0;              // from the start of the walked bytes
  std::span<const UINT8> bytes;  // the whole node, header included

  UINTN Length() const { return bytes.size(); }
  const UINT8 *Data() const { return bytes.data(); }
  bool Is(UINT8 t, UINT8 s) const { return type == t && subType == s; }
  bool IsEnd() const { return Is(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
};

class PathWalker {
 public:
  explicit PathWalker(std::span<const UINT8> bytes) : bytes_(bytes) {}

  std::span<const UINT8> Bytes() const { return bytes_; }

  // The node at `offset`; false past the end or for a node that does not fit.
  bool NodeAt(UINTN offset, PathNode &node) const;
  // The node after `node`, by its length.
  bool After(const PathNode &node, PathNode &next) const { return NodeAt(node.offset + node.Length(), next); }

  // The next node before the END node of the instance; false at the END node (of either kind) or
  // on a node that does not fit, which fails the walk.
  bool Next(PathNode &node);
  // The walk stopped at a bad node (or ran out of bytes) rather than at an END node.
  bool Failed() const { return failed_; }
  // Offset of the node the walker stands on (the END node once Next returned false cleanly).
  UINTN Offset() const { return offset_; }
  // The END node reached was END_INSTANCE.
  bool AtInstanceEnd() const;

 private:
  std::span<const UINT8> bytes_;
  UINTN offset_ = 0;
  bool failed_ = false;
};

// The bytes of a path built in memory by a trusted party (the DXE core's own paths), as far as
// DevicePathSize measures them; empty for NULL.
std::span<const UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(std::span<const UINT8> bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

}  // namespace support
