// The one bounded reader through which the store reads anything that came from flash, a HOB or a
// caller's buffer. Every access names an offset and a length and is checked as sizes, so no
// combination of hostile bytes can move a read outside the span.
#pragma once

#include <cstring>
#include <span>

#include "uefi/base.h"

namespace variables {

class ByteReader {
 public:
  explicit ByteReader(std::span<const UINT8> bytes) : bytes_(bytes) {}

  UINT64 Size() const { return bytes_.size(); }
  // True when [offset, offset + length) lies inside the span.
  bool Has(UINT64 offset, UINT64 length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }

  bool U8(UINT64 offset, UINT8 &out) const {
    if (!Has(offset, 1)) return false;
    out = bytes_[offset];
    return true;
  }
  bool U16(UINT64 offset, UINT16 &out) const {
    if (!Has(offset, 2)) return false;
    out = UINT16(bytes_[offset] | (bytes_[offset + 1] << 8));
    return true;
  }
  bool U24(UINT64 offset, UINT32 &out) const {
    if (!Has(offset, 3)) return false;
    out = UINT32(bytes_[offset]) | (UINT32(bytes_[offset + 1]) << 8) | (UINT32(bytes_[offset + 2]) << 16);
    return true;
  }
  bool U32(UINT64 offset, UINT32 &out) const {
    if (!Has(offset, 4)) return false;
    std::memcpy(&out, bytes_.data() + offset, 4);
    return true;
  }
  bool U64(UINT64 offset, UINT64 &out) const {
    if (!Has(offset, 8)) return false;
    std::memcpy(&out, bytes_.data() + offset, 8);
    return true;
  }
  bool Guid(UINT64 offset, EFI_GUID &out) const {
    if (!Has(offset, sizeof(EFI_GUID))) return false;
    std::memcpy(&out, bytes_.data() + offset, sizeof(EFI_GUID));
    return true;
  }
  bool Bytes(UINT64 offset, UINT64 length, std::span<const UINT8> &out) const {
    if (!Has(offset, length)) return false;
    out = bytes_.subspan(offset, length);
    return true;
  }
  // True when every byte of the range is erased (0xFF); false also when it leaves the span.
  bool Erased(UINT64 offset, UINT64 length) const {
    if (!Has(offset, length)) return false;
    for (UINT64 i = 0; i < length; ++i)
      if (bytes_[offset + i] != 0xFF) return false;
    return true;
  }

 private:
  std::span<const UINT8> bytes_;
};

inline void StoreU16(UINT8 *at, UINT16 v) {
  at[0] = UINT8(v);
  at[1] = UINT8(v >> 8);
}
inline void StoreU24(UINT8 *at, UINT32 v) {
  at[0] = UINT8(v);
  at[1] = UINT8(v >> 8);
  at[2] = UINT8(v >> 16);
}
inline void StoreU32(UINT8 *at, UINT32 v) { std::memcpy(at, &v, 4); }
inline void StoreU64(UINT8 *at, UINT64 v) { std::memcpy(at, &v, 8); }

}  // namespace variables
