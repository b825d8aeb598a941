/*
 * Measures, splits and matches device paths held as byte spans, so that lengths are checked before
 * a node's contents are read. A path from firmware becomes a span in PlatformPath, a list is cut
 * into paths by PathListWalker, and a path into instances by InstanceWalker. The matchers then
 * pick nodes by type and length, and the field readers copy from a matched node without measuring
 * it again. The locate functions hand the platform a pool copy, which is freed on return.
 */
#include "boot/path_nodes.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

// An END node is a bare header of 4 bytes, so this is also the size of the shortest path.
constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

EFI_HANDLE LocatePath(const EFI_GUID &protocol, Bytes path, bool wholePath) {
  if (path.empty()) return nullptr;
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data())));
  if (!copy) return nullptr;
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get());
  EFI_HANDLE handle = nullptr;
  // LocateDevicePath moves the pointer it is given past the nodes it matched, so it gets a second
  // pointer and the copy keeps its own for freeing.
  if (EFI_ERROR(gBS->LocateDevicePath(&protocol, &remaining, &handle))) return nullptr;
  if (wholePath && remaining->Type != END_DEVICE_PATH_TYPE) return nullptr;
  return handle;
}

// Both outputs stay unwritten when the path is empty or cannot be copied, so callers must look at
// the result first.
bool LocateCache::Locate(Bytes path, EFI_HANDLE *handle, UINTN *restAt) {
  if (const Answer *kept = answers_.Find(path); kept != nullptr) {
    *handle = kept->handle;
    *restAt = kept->restAt;
    return kept->found;
  }
  Answer answer{false, nullptr, 0};
  if (path.empty()) return false;
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data())));
  if (!copy) return false;
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get());
  EFI_HANDLE found = nullptr;
  if (!EFI_ERROR(gBS->LocateDevicePath(&protocol_, &remaining, &found))) {
    const auto *rest = reinterpret_cast<const UINT8 *>(remaining);
    // The rest is kept as an offset because the copy dies here; the offset fits the caller's own
    // bytes and any equal path later. With 30 bytes matched of 34, restAt is 30.
    if (rest >= copy.Get() && rest <= copy.Get() + path.size()) answer = {true, found, static_cast<UINTN>(rest - copy.Get())};
  }
  // Failures are kept too, so a path that leads nowhere is asked about once. If nothing can be
  // stored, the answer is still returned.
  answers_.Put(path, answer);
  *handle = answer.handle;
  *restAt = answer.restAt;
  return answer.found;
}

Bytes PlatformPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN size = 0;
  if (path == nullptr || EFI_ERROR(support::DevicePathSizeBounded(path, support::kMaxDevicePathBodySize + kHeader, &size)) || size < kHeader)
    return {};
  // A walk cut short by a node of length 0 has no END node: not a path to read.
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  if (bytes[size - kHeader] != END_DEVICE_PATH_TYPE || bytes[size - kHeader + 1] != END_ENTIRE_DEVICE_PATH_SUBTYPE) return {};
  return {bytes, size};
}

bool PathListWalker::Next(Bytes &path) {
  if (offset_ >= list_.size()) return false;
  UINTN size = 0;
  const Bytes rest = list_.subspan(offset_);
  if (EFI_ERROR(support::DevicePathSizeBounded(AsPath(rest), rest.size(), &size)) || size < kHeader) {
    // Without a valid size the start of the next path is unknown, so a bad path ends the whole
    // list.
    offset_ = list_.size();
    return false;
  }
  path = rest.first(size);
  offset_ += size;
  return true;
}

Bytes FirstPath(Bytes list) {
  PathListWalker walker(list);
  Bytes path;
  return walker.Next(path) ? path : Bytes{};
}

bool InstanceWalker::Next(Bytes &instance) {
  if (done_) return false;
  PathWalker walker(path_.subspan(offset_));
  PathNode node;
  while (walker.Next(node)) {
  }
  if (walker.Failed()) {
    done_ = true;
    return false;
  }
  const UINTN end = walker.Offset();
  // The offset is relative to this instance and stops before its END node. With 20 bytes of nodes
  // the instance is 24 bytes long, and the next one starts 24 bytes further on.
  instance = path_.subspan(offset_, end + kHeader);
  if (walker.AtInstanceEnd()) {
    offset_ += end + DevicePathNodeLength(AsPath(path_.subspan(offset_ + end)));
  } else {
    done_ = true;
  }
  return true;
}

bool IsNode(const PathNode &node, UINT8 type, UINT8 subType, UINTN minLength) {
  return node.type == type && node.subType == subType && node.Length() >= minLength;
}

bool IsHardDriveNode(const PathNode &node) { return IsNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, kHardDriveNodeLength); }
bool IsFilePathNode(const PathNode &node) { return IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, kFileNodeMinLength); }
bool IsBbsNode(const PathNode &node) { return IsNode(node, BBS_DEVICE_PATH, BBS_BBS_DP, kBbsNodeMinLength); }
bool IsMacNode(const PathNode &node) { return IsNode(node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, kMacNodeMinLength); }
bool IsUriNode(const PathNode &node) { return IsNode(node, MESSAGING_DEVICE_PATH, MSG_URI_DP); }
bool IsMessagingNode(const PathNode &node, UINT8 subType) { return IsNode(node, MESSAGING_DEVICE_PATH, subType); }

bool IsHardwareVendorNode(const PathNode &node, const EFI_GUID &guid, UINTN minLength) {
  // The GUID fills bytes 4 to 19, so a smaller minimum is raised to 20, and the length test must
  // run before the comparison.
  return IsNode(node, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, minLength < kVendorNodeMinLength ? kVendorNodeMinLength : minLength) &&
         GuidEqual(node.Data() + kHeader, guid);
}

bool FirstNode(Bytes path, PathNode &node) {
  if (path.size() < kHeader) return false;
  // The length is little-endian: bytes 04 01 give 260.
  const UINTN length = static_cast<UINTN>(path[2] | path[3] << 8);
  if (length < kHeader || length > path.size()) return false;
  node.type = path[0];
  node.subType = path[1];
  node.bytes = path.first(length);
  return true;
}

bool LastNode(Bytes path, PathNode &last) {
  PathWalker walker(path);
  PathNode node;
  bool any = false;
  while (walker.Next(node)) {
    // Written during the walk, so the output may have changed even when the result is false.
    last = node;
    any = true;
  }
  return any && !walker.Failed();
}

UINT16 BbsDeviceType(const PathNode &bbsNode) { return BbsDeviceType(AsPath(bbsNode.bytes)); }
UINT16 BbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *bbsNode) {
  BBS_BBS_DEVICE_PATH fields;
  CopyMem(&fields, bbsNode, sizeof(fields));
  return fields.DeviceType;
}

HARDDRIVE_DEVICE_PATH HardDriveFields(const PathNode &hd) { return HardDriveFields(AsPath(hd.bytes)); }
// Copies the full structure unchecked; the node must have passed IsHardDriveNode or be known to be
// as long.
HARDDRIVE_DEVICE_PATH HardDriveFields(const EFI_DEVICE_PATH_PROTOCOL *hd) {
  HARDDRIVE_DEVICE_PATH fields;
  CopyMem(&fields, hd, sizeof(fields));
  return fields;
}
UINT32 HardDrivePartitionNumber(const PathNode &hd) { return HardDriveFields(hd).PartitionNumber; }
UINT8 HardDriveMbrType(const PathNode &hd) { return HardDriveFields(hd).MBRType; }

bool SamePartition(const PathNode &a, const PathNode &b) {
  const HARDDRIVE_DEVICE_PATH x = HardDriveFields(a), y = HardDriveFields(b);
  // Start and size are not compared, so a partition that was moved or resized still matches.
  return x.PartitionNumber == y.PartitionNumber && x.SignatureType == y.SignatureType && CompareMem(x.Signature, y.Signature, sizeof(x.Signature)) == 0;
}

bool FilePathName(const PathNode &file, CHAR16 *buffer, UINTN capacity) {
  if (capacity == 0) return false;
  UINTN count = 0;
  // An odd byte at the end of the node is ignored.
  for (UINTN at = kHeader; at + 2 <= file.Length(); at += 2) {
    const CHAR16 c = static_cast<CHAR16>(ReadUnaligned16(file.Data() + at));
    if (c == 0) break;
    // One place is held for the terminator: capacity 4 takes three characters and fails on a
    // fourth, leaving the buffer unterminated.
    if (count + 1 >= capacity) return false;
    buffer[count++] = c;
  }
  buffer[count] = 0;
  return true;
}

bool FileNamesEqual(const CHAR16 *a, const CHAR16 *b) {
  auto fold = [](CHAR16 c) { return c >= u'a' && c <= u'z' ? static_cast<CHAR16>(c - u'a' + u'A') : c; };
  for (;; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
    // The folded characters are equal here, so a NUL in one string is a NUL in both.
    if (*a == 0) return true;
  }
}

UINTN PathNodesSize(Bytes path) {
  PathWalker walker(path);
  PathNode node;
  while (walker.Next(node)) {
  }
  // A path that starts with its END node gives 0 as well, so 0 means no nodes or a bad path.
  return walker.Failed() ? 0 : walker.Offset();
}

}  // namespace boot
