/*
 * Applies per-bit write rules to a block of bytes held in three parallel arrays: values, writable
 * bits and write-1-to-clear bits. Accesses inside the block go as one word, while those that run
 * past its end go byte by byte under the same rules. RegisterFile adds a callback after each
 * write, and IndexDataPair reaches single bytes through an index register.
 */
#include "host/devices/register_file.h"

#include <cstring>

namespace host {

MaskedRegisters::MaskedRegisters(UINT64 size, UINT8 fill, UINT8 writable)
    : value_(size, fill), writable_(size, writable), w1c_(size, 0) {}

void MaskedRegisters::Define(UINT64 offset, UINT32 width, UINT64 value, UINT64 writable, UINT64 w1c) {
  // A bit given as both writable and write-1-to-clear becomes the latter: writable 0xFF with w1c
  // 0x0F leaves 0xF0 writable.
  for (UINT32 i = 0; i < width; ++i) {
    if (offset + i >= value_.size()) break;
    value_[offset + i] = static_cast<UINT8>(value >> (8 * i));
    w1c_[offset + i] = static_cast<UINT8>(w1c >> (8 * i));
    writable_[offset + i] = static_cast<UINT8>((writable & ~w1c) >> (8 * i));
  }
}

namespace {

// The little-endian word of `width` bytes at `at`, by a copy of a size the compiler knows.
UINT64 Load(const UINT8 *at, UINT32 width) {
  UINT8 b1;
  UINT16 b2;
  UINT32 b4;
  UINT64 b8;
  switch (width) {
    case 1: std::memcpy(&b1, at, 1); return b1;
    case 2: std::memcpy(&b2, at, 2); return b2;
    case 4: std::memcpy(&b4, at, 4); return b4;
    case 8: std::memcpy(&b8, at, 8); return b8;
    default: {
      UINT64 v = 0;
      for (UINT32 i = 0; i < width; ++i) v |= UINT64(at[i]) << (8 * i);
      return v;
    }
  }
}

void Store(UINT8 *at, UINT32 width, UINT64 value) {
  const UINT8 b1 = static_cast<UINT8>(value);
  const UINT16 b2 = static_cast<UINT16>(value);
  const UINT32 b4 = static_cast<UINT32>(value);
  switch (width) {
    case 1: std::memcpy(at, &b1, 1); return;
    case 2: std::memcpy(at, &b2, 2); return;
    case 4: std::memcpy(at, &b4, 4); return;
    case 8: std::memcpy(at, &value, 8); return;
    default:
      for (UINT32 i = 0; i < width; ++i) at[i] = static_cast<UINT8>(value >> (8 * i));
  }
}

}  // namespace

// An access that lies inside the block (nearly all) is taken as one word; the bytes' rules are
// the same bitwise.
bool MaskedRegisters::Inside(UINT64 offset, UINT32 width) const {
  // Subtracting only after offset is known to be below the size keeps a huge offset from wrapping
  // round.
  return width <= sizeof(UINT64) && offset < value_.size() && value_.size() - offset >= width;
}

UINT64 MaskedRegisters::Read(UINT64 offset, UINT32 width) const {
  UINT64 v = 0;
  if (Inside(offset, width)) return Load(value_.data() + offset, width);
  for (UINT32 i = 0; i < width; ++i) {
    // Bytes past the end read as ones: four bytes from offset 255 of a 256-byte block give
    // 0xFFFFFF in the upper three.
    UINT64 byte = offset < value_.size() && value_.size() - offset > i ? value_[offset + i] : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

void MaskedRegisters::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (Inside(offset, width)) {
    const UINT64 now = Load(value_.data() + offset, width), writable = Load(writable_.data() + offset, width);
    const UINT64 w1c = Load(w1c_.data() + offset, width);
    // With 0x5A held, writable 0xF0 and w1c 0x0F, writing 0x32 takes 3 for the high digit and
    // clears bit 1 of the low one, giving 0x38.
    Store(value_.data() + offset, width, (now & ~writable & ~(w1c & value)) | (value & writable));
    return;
  }
  for (UINT32 i = 0; i < width; ++i) {
    if (offset >= value_.size() || value_.size() - offset <= i) break;
    const UINT64 at = offset + i;
    const UINT8 in = static_cast<UINT8>(value >> (8 * i));
    value_[at] = static_cast<UINT8>((value_[at] & ~writable_[at] & ~(w1c_[at] & in)) | (in & writable_[at]));
  }
}

// Sets the value alone, so read-only bits change too and the rules for later writes stay.
void MaskedRegisters::Poke(UINT64 offset, UINT32 width, UINT64 value) {
  for (UINT32 i = 0; i < width; ++i) {
    if (offset >= value_.size() || value_.size() - offset <= i) break;
    value_[offset + i] = static_cast<UINT8>(value >> (8 * i));
  }
}

void RegisterFile::Write(UINT64 offset, UINT32 width, UINT64 value) {
  regs_.Write(offset, width, value);
  // The callback comes after the update, so it finds the new contents; it gets the raw value,
  // before any masking.
  if (onWrite_) onWrite_(offset, width, value);
}

IndexDataPair::IndexDataPair()
    : own_(std::make_unique<MaskedRegisters>(256)), storage_(own_.get()), base_(0) {}

// The block is borrowed and must outlive the pair; the index then counts from storageOffset.
IndexDataPair::IndexDataPair(MaskedRegisters &storage, UINT64 storageOffset) : storage_(&storage), base_(storageOffset) {}

UINT64 IndexDataPair::Read(UINT64 offset, UINT32) {
  return offset == 0 ? index_ : storage_->Read(base_ + index_, 1);
}

void IndexDataPair::Write(UINT64 offset, UINT32, UINT64 value) {
  if (offset == 0)
    index_ = static_cast<UINT8>(value);
  else
    storage_->Write(base_ + index_, 1, value & 0xFF);
}

}  // namespace host
