/*
 * Reads device-path nodes out of a raw byte span, accepting a node only when its header and its
 * stated length both fit. The in-order walk moves by lengths checked this way, so its offset never
 * passes the end of the span, and one bad node ends the walk for good.
 */
#include "support/path_walk.h"

#include "support/support.h"

namespace support {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

bool PathWalker::NodeAt(UINTN offset, PathNode &node) const {
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > bytes_.size() || bytes_.size() - offset < kHeader) return false;
  const UINTN length = static_cast<UINTN>(bytes_[offset + 2] | bytes_[offset + 3] << 8);
  if (length < kHeader || length > bytes_.size() - offset) return false;
  node.type = bytes_[offset];
  node.subType = bytes_[offset + 1];
  node.offset = offset;
  node.bytes = bytes_.subspan(offset, length);
  return true;
}

bool PathWalker::Next(PathNode &node) {
  if (failed_) return false;
  PathNode next;
  if (!NodeAt(offset_, next)) {
    failed_ = true;
    return false;
  }
  // The offset stays on the END node, so AtInstanceEnd can still read its subtype.
  if (next.type == END_DEVICE_PATH_TYPE) return false;
  node = next;
  offset_ += next.Length();
  return true;
}

bool PathWalker::AtInstanceEnd() const {
  return !failed_ && bytes_.size() - offset_ >= kHeader && bytes_[offset_] == END_DEVICE_PATH_TYPE &&
         bytes_[offset_ + 1] == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

std::span<const UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return {};
  return {reinterpret_cast<const UINT8 *>(path), DevicePathSize(path)};
}

}  // namespace support
