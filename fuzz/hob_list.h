// A HOB list as the phase before DXE leaves it, around HOBs a fuzz input supplies: the hand-off
// header first (its end-of-list address names the end HOB), the input's bytes as they are, then
// the end HOB. The list sits in a heap block of exactly its size, so a walk that steps past the end
// HOB is caught; the input decides every length inside it, so a HOB may well claim to run past
// the end. Harnesses put the list where drivers look for it, and walk it themselves (bounded) to
// know what the drivers should have found.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "uefi/hob.h"

namespace fuzzing {

class HobList {
 public:
  explicit HobList(std::span<const uint8_t> hobs)
      : size_(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + hobs.size() + sizeof(EFI_HOB_GENERIC_HEADER)), bytes_(new UINT8[size_]) {
    EFI_HOB_HANDOFF_INFO_TABLE phit{};
    phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
    phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    phit.EfiEndOfHobList = reinterpret_cast<uintptr_t>(bytes_.get()) + size_ - sizeof(EFI_HOB_GENERIC_HEADER);
    std::memcpy(bytes_.get(), &phit, sizeof phit);
    if (!hobs.empty()) std::memcpy(bytes_.get() + sizeof phit, hobs.data(), hobs.size());
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof end, 0};
    std::memcpy(bytes_.get() + size_ - sizeof end, &end, sizeof end);
  }

  void *Start() const { return bytes_.get(); }
  std::span<const UINT8> Bytes() const { return {bytes_.get(), size_}; }

  // Every HOB after the hand-off header that lies wholly inside the list, in order, until the end
  // HOB or the first that does not fit (or is shorter than its header). visit(type, hob) gets the
  // whole HOB, header included, and returns false to stop.
  template <class Visit>
  void ForEach(Visit &&visit) const {
    for (size_t at = sizeof(EFI_HOB_HANDOFF_INFO_TABLE); size_ - at >= sizeof(EFI_HOB_GENERIC_HEADER);) {
      EFI_HOB_GENERIC_HEADER header;
      std::memcpy(&header, bytes_.get() + at, sizeof header);
      if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
      if (header.HobLength < sizeof header || header.HobLength > size_ - at) return;
      if (!visit(header.HobType, std::span<const UINT8>(bytes_.get() + at, header.HobLength))) return;
      at += header.HobLength;
    }
  }

  // The data of the first GUID HOB named `name`, as a bounded walk finds it; false when there is none.
  bool FirstGuidData(const EFI_GUID &name, std::span<const UINT8> &data) const {
    bool found = false;
    ForEach([&](UINT16 type, std::span<const UINT8> hob) {
      if (type != EFI_HOB_TYPE_GUID_EXTENSION || hob.size() < sizeof(EFI_HOB_GUID_TYPE) ||
          std::memcmp(hob.data() + sizeof(EFI_HOB_GENERIC_HEADER), &name, sizeof name) != 0)
        return true;
      data = hob.subspan(sizeof(EFI_HOB_GUID_TYPE));
      found = true;
      return false;
    });
    return found;
  }

 private:
  size_t size_;
  std::unique_ptr<UINT8[]> bytes_;
};

}  // namespace fuzzing
