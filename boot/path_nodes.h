// Device paths as the boot manager reads them: the support library's bounded walker over a span,
// and accessors that accept a node only when it is long enough for what is read from it. Stored
// paths come from Boot#### variables that the operating system writes at run time without
// authentication, so the matchers, names and fix-ups look only at nodes that passed here.
#pragma once

#include <span>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "support/path_walk.h"
#include "uefi/base.h"
#include "uefi/device_path.h"

namespace boot {

using Bytes = std::span<const UINT8>;
// The bounded walker every driver of ours reads outside paths with.
using support::PathNode;
using support::PathWalker;
using support::AsPath;

// The bytes of a path the platform handed out (a handle's device path), END_ENTIRE included;
// empty for NULL or a path that does not end within the longest path there may be.
Bytes PlatformPath(const EFI_DEVICE_PATH_PROTOCOL *path);

// The device paths of a file path list, one after the other (each up to its END_ENTIRE node).
class PathListWalker {
 public:
  explicit PathListWalker(Bytes list) : list_(list) {}
  bool Next(Bytes &path);

 private:
  Bytes list_;
  UINTN offset_ = 0;
};

// The handle with `protocol` that a pool copy of the path leads to; with wholePath, only when the
// handle's own path is all of it. NULL when there is none.
EFI_HANDLE LocatePath(const EFI_GUID &protocol, Bytes path, bool wholePath);

// What the platform answered about paths, kept by each path's exact bytes: a step that asks the
// same question about many options whose paths repeat asks the platform once per distinct path.
// The answers hold only while the handles stay as they are, so a cache lives within one step,
// over work that installs and removes nothing. Without memory a cache keeps nothing and every
// question goes to the platform, as it would without it.
template <typename Value>
class PathCache {
 public:
  PathCache() = default;
  PathCache(const PathCache &) = delete;
  PathCache &operator=(const PathCache &) = delete;
  ~PathCache() {
    for (UINTN i = 0; i < capacity_; ++i) FreePool(slots_[i].key);
    FreePool(slots_);
  }

  // The value kept for the path, or NULL.
  Value *Find(Bytes path) { return const_cast<Value *>(static_cast<const PathCache *>(this)->Find(path)); }
  const Value *Find(Bytes path) const {
    if (used_ == 0) return nullptr;
    const UINT64 hash = Hash(path);
    for (UINTN i = hash & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      const Slot &slot = slots_[i];
      if (slot.key == nullptr) return nullptr;
      if (slot.hash == hash && slot.size == path.size() && CompareMem(slot.key, path.data(), path.size()) == 0) return &slot.value;
    }
  }

  // Keeps a copy of the path with its value (a path already kept keeps its first value); false
  // when nothing could be kept.
  bool Put(Bytes path, const Value &value) {
    if (path.empty() || Find(path) != nullptr || !Reserve()) return false;
    UINT8 *key = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
    if (key == nullptr) return false;
    Insert(Slot{key, path.size(), Hash(path), value});
    return true;
  }

 private:
  struct Slot {
    UINT8 *key;
    UINTN size;
    UINT64 hash;
    Value value;
  };

  static UINT64 Hash(Bytes path) {
    UINT64 hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (const UINT8 byte : path) hash = (hash ^ byte) * 0x100000001B3ull;
    return hash;
  }

  void Insert(const Slot &slot) {
    UINTN i = slot.hash & (capacity_ - 1);
    while (slots_[i].key != nullptr) i = (i + 1) & (capacity_ - 1);
    slots_[i] = slot;
    ++used_;
  }

  // Room for one more at most half full; false without memory.
  bool Reserve() {
    if ((used_ + 1) * 2 <= capacity_) return true;
    const UINTN capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto *slots = static_cast<Slot *>(AllocateZeroPool(capacity * sizeof(Slot)));
    if (slots == nullptr) return false;
    Slot *old = slots_;
    const UINTN oldCapacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    used_ = 0;
    for (UINTN i = 0; i < oldCapacity; ++i)
      if (old[i].key != nullptr) Insert(old[i]);
    FreePool(old);
    return true;
  }

  Slot *slots_ = nullptr;
  UINTN capacity_ = 0;
  UINTN used_ = 0;
};

// LocateDevicePath for `protocol` over a pool copy of a path, the answers kept by the path's
// bytes (see PathCache): the handle found and the offset in the path of what is left of it.
class LocateCache {
 public:
  explicit LocateCache(const EFI_GUID &protocol) : protocol_(protocol) {}
  // False when LocateDevicePath fails, or leaves its remaining pointer outside the path.
  bool Locate(Bytes path, EFI_HANDLE *handle, UINTN *restAt);

 private:
  struct Answer {
    bool found;
    EFI_HANDLE handle;
    UINTN restAt;
  };
  const EFI_GUID &protocol_;
  PathCache<Answer> answers_;
};

// The first path of a list; empty when the list holds none.
Bytes FirstPath(Bytes list);

// The instances of one path, each up to (and with) its END node of either kind.
class InstanceWalker {
 public:
  explicit InstanceWalker(Bytes path) : path_(path) {}
  bool Next(Bytes &instance);

 private:
  Bytes path_;
  UINTN offset_ = 0;
  bool done_ = false;
};

// ---- Node kinds and the least length each must have ----------------------------------------

inline constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);  // 42
inline constexpr UINTN kFileNodeMinLength = 6;                                // header and a NUL
inline constexpr UINTN kVendorNodeMinLength = sizeof(VENDOR_DEVICE_PATH);     // 20
inline constexpr UINTN kLegacyDeviceNodeLength = 26;
inline constexpr UINTN kNameNodeMinLength = 22;
inline constexpr UINTN kBbsNodeMinLength = sizeof(BBS_BBS_DEVICE_PATH);  // 8
inline constexpr UINTN kMacNodeMinLength = sizeof(MAC_ADDR_DEVICE_PATH);
inline constexpr UINTN kUsbClassNodeLength = sizeof(USB_CLASS_DEVICE_PATH);
inline constexpr UINTN kFvFileNodeLength = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);

bool IsNode(const PathNode &node, UINT8 type, UINT8 subType, UINTN minLength = sizeof(EFI_DEVICE_PATH_PROTOCOL));
bool IsHardDriveNode(const PathNode &node);
bool IsFilePathNode(const PathNode &node);
bool IsBbsNode(const PathNode &node);
bool IsMacNode(const PathNode &node);
bool IsUriNode(const PathNode &node);
bool IsMessagingNode(const PathNode &node, UINT8 subType);
// A hardware vendor node of that GUID, at least minLength bytes long.
bool IsHardwareVendorNode(const PathNode &node, const EFI_GUID &guid, UINTN minLength);

// The first node of a path (the path's own first node, or an END node); false for a bad node.
bool FirstNode(Bytes path, PathNode &node);
// The first node of a path that satisfies the test; false when none does.
template <typename Test>
bool FindNode(Bytes path, PathNode &found, Test test) {
  PathWalker walker(path);
  PathNode node;
  while (walker.Next(node))
    if (test(node)) {
      found = node;
      return true;
    }
  return false;
}
// The last node before the END of the first instance; false for an empty or bad path.
bool LastNode(Bytes path, PathNode &last);

// Fields of accepted nodes (or of nodes at least as long as their fixed part), copied out of the
// path where they lie unaligned.
UINT16 BbsDeviceType(const PathNode &bbsNode);
UINT16 BbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *bbsNode);
HARDDRIVE_DEVICE_PATH HardDriveFields(const PathNode &hd);
HARDDRIVE_DEVICE_PATH HardDriveFields(const EFI_DEVICE_PATH_PROTOCOL *hd);
UINT32 HardDrivePartitionNumber(const PathNode &hd);
UINT8 HardDriveMbrType(const PathNode &hd);
// Partition number, signature type and signature agree.
bool SamePartition(const PathNode &a, const PathNode &b);

// The name of a file-path node, cut at its NUL or at the node's end, into buffer (capacity
// characters, terminator included); false when it does not fit.
bool FilePathName(const PathNode &file, CHAR16 *buffer, UINTN capacity);
// Compares CHAR16 strings ignoring the case of A-Z only.
bool FileNamesEqual(const CHAR16 *a, const CHAR16 *b);

// Bytes of a path up to (without) its first END node; 0 for a bad path.
UINTN PathNodesSize(Bytes path);

}  // namespace boot
