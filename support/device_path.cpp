// Device-path arithmetic: size, validation, copies, appends and the last node.
#include <cstring>
#include <limits>

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {
namespace {

constexpr UINTN kNodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kUnbounded = std::numeric_limits<UINTN>::max();

const EFI_DEVICE_PATH_PROTOCOL *NodeAt(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(path) + offset);
}

bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool IsEndOfInstanceOrPath(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE &&
         (node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

// Where a walk to the first END_ENTIRE node stopped: `body` bytes of nodes before it, and the
// length of the END node itself (0 when a node of type 0 or length 0 cut the walk short).
struct PathExtent {
  UINTN body = 0;
  UINTN endLength = 0;
};

// The one walk behind DevicePathSize and its bounded form; with a limit it never reads a header
// or a node that does not lie wholly inside the first `limit` bytes.
EFI_STATUS WalkToEnd(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit, PathExtent *extent) {
  UINTN offset = 0;
  for (;;) {
    if (limit - offset < kNodeHeaderSize) return EFI_INVALID_PARAMETER;
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(path, offset);
    const UINTN length = DevicePathNodeLength(node);
    if (node->Type == 0 || length == 0) {
      *extent = {offset, 0};
      return EFI_SUCCESS;
    }
    if (length > limit - offset) return EFI_INVALID_PARAMETER;
    if (IsEndEntire(node)) {
      *extent = {offset, length};
      return EFI_SUCCESS;
    }
    offset += length;
  }
}

PathExtent Extent(const EFI_DEVICE_PATH_PROTOCOL *path) {
  PathExtent extent;
  if (path != nullptr) WalkToEnd(path, kUnbounded, &extent);
  return extent;
}

void WriteEndNode(UINT8 *at, UINT8 subType) {
  auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(at);
  node->Type = END_DEVICE_PATH_TYPE;
  node->SubType = subType;
  SetDevicePathNodeLength(node, kNodeHeaderSize);
}

bool IsAcceptedNodeType(UINT8 type) {
  switch (type) {
    case HARDWARE_DEVICE_PATH:
    case ACPI_DEVICE_PATH:
    case MESSAGING_DEVICE_PATH:
    case MEDIA_DEVICE_PATH:
    case BBS_DEVICE_PATH:
    case END_DEVICE_PATH_TYPE:
      return true;
    default:
      return false;
  }
}

}  // namespace

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const PathExtent extent = Extent(path);
  return extent.body + extent.endLength;
}

EFI_STATUS DevicePathSizeBounded(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize, UINTN *size) {
  if (path == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  PathExtent extent;
  const EFI_STATUS status = WalkToEnd(path, maxSize, &extent);
  if (EFI_ERROR(status)) return status;
  *size = extent.body + extent.endLength;
  return EFI_SUCCESS;
}

EFI_STATUS ValidateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize) {
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  UINTN offset = 0;
  for (;;) {
    if (maxSize - offset < kNodeHeaderSize) return EFI_INVALID_PARAMETER;
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(path, offset);
    const UINTN length = DevicePathNodeLength(node);
    if (length < kNodeHeaderSize || length > maxSize - offset) return EFI_INVALID_PARAMETER;
    if (!IsAcceptedNodeType(node->Type)) return EFI_INVALID_PARAMETER;
    if (IsEndEntire(node)) return EFI_SUCCESS;
    offset += length;
    // Checked as the walk goes, so an endless run of nodes is cut off here too.
    if (offset > kMaxDevicePathBodySize) return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS ValidateDevicePath(std::span<const UINT8> bytes) {
  if (bytes.empty()) return EFI_INVALID_PARAMETER;
  return ValidateDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()), bytes.size());
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const UINTN size = DevicePathSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(size, path));
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (node == nullptr) {
    if (path != nullptr) return DevicePathDuplicate(path);
    auto *end = static_cast<UINT8 *>(AllocatePool(kNodeHeaderSize));
    if (end == nullptr) return nullptr;
    WriteEndNode(end, END_ENTIRE_DEVICE_PATH_SUBTYPE);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end);
  }
  // A node that claims less than its header would make the result unwalkable.
  const UINTN nodeLength = DevicePathNodeLength(node);
  if (nodeLength < kNodeHeaderSize) return nullptr;
  const UINTN body = Extent(path).body;
  auto *result = static_cast<UINT8 *>(AllocatePool(body + nodeLength + kNodeHeaderSize));
  if (result == nullptr) return nullptr;
  if (body != 0) std::memcpy(result, path, body);
  std::memcpy(result + body, node, nodeLength);
  WriteEndNode(result + body + nodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *path1, const EFI_DEVICE_PATH_PROTOCOL *path2) {
  if (path1 == nullptr) return DevicePathDuplicate(path2);
  if (path2 == nullptr) return DevicePathDuplicate(path1);
  // Both ends are written fresh, so the result is well formed even when an input's END node was
  // longer than a header or missing.
  const UINTN body1 = Extent(path1).body;
  const UINTN body2 = Extent(path2).body;
  auto *result = static_cast<UINT8 *>(AllocatePool(body1 + body2 + 2 * kNodeHeaderSize));
  if (result == nullptr) return nullptr;
  if (body1 != 0) std::memcpy(result, path1, body1);
  WriteEndNode(result + body1, END_INSTANCE_DEVICE_PATH_SUBTYPE);
  if (body2 != 0) std::memcpy(result + body1 + kNodeHeaderSize, path2, body2);
  WriteEndNode(result + body1 + kNodeHeaderSize + body2, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result);
}

const EFI_DEVICE_PATH_PROTOCOL *DevicePathLastNode(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  // A node of type 0 or length 0 ends the path as DevicePathSize sees it.
  while (!IsEndOfInstanceOrPath(node) && node->Type != 0 && DevicePathNodeLength(node) != 0) {
    last = node;
    node = NodeAt(node, DevicePathNodeLength(node));
  }
  return last;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathLastNode(EFI_DEVICE_PATH_PROTOCOL *path) {
  return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePathLastNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path)));
}

}  // namespace support
