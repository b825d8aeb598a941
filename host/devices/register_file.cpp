#include "host/devices/register_file.h"

namespace host {

MaskedRegisters::MaskedRegisters(UINT64 size, UINT8 fill, UINT8 writable)
    : value_(size, fill), writable_(size, writable), w1c_(size, 0) {}

void MaskedRegisters::Define(UINT64 offset, UINT32 width, UINT64 value, UINT64 writable, UINT64 w1c) {
  for (UINT32 i = 0; i < width; ++i) {
    if (offset + i >= value_.size()) break;
    value_[offset + i] = static_cast<UINT8>(value >> (8 * i));
    w1c_[offset + i] = static_cast<UINT8>(w1c >> (8 * i));
    writable_[offset + i] = static_cast<UINT8>((writable & ~w1c) >> (8 * i));
  }
}

UINT64 MaskedRegisters::Read(UINT64 offset, UINT32 width) const {
  UINT64 v = 0;
  for (UINT32 i = 0; i < width; ++i) {
    UINT64 byte = offset < value_.size() && value_.size() - offset > i ? value_[offset + i] : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

void MaskedRegisters::Write(UINT64 offset, UINT32 width, UINT64 value) {
  for (UINT32 i = 0; i < width; ++i) {
    if (offset >= value_.size() || value_.size() - offset <= i) break;
    const UINT64 at = offset + i;
    const UINT8 in = static_cast<UINT8>(value >> (8 * i));
    value_[at] = static_cast<UINT8>((value_[at] & ~writable_[at] & ~(w1c_[at] & in)) | (in & writable_[at]));
  }
}

void MaskedRegisters::Poke(UINT64 offset, UINT32 width, UINT64 value) {
  for (UINT32 i = 0; i < width; ++i) {
    if (offset >= value_.size() || value_.size() - offset <= i) break;
    value_[offset + i] = static_cast<UINT8>(value >> (8 * i));
  }
}

void RegisterFile::Write(UINT64 offset, UINT32 width, UINT64 value) {
  regs_.Write(offset, width, value);
  if (onWrite_) onWrite_(offset, width, value);
}

IndexDataPair::IndexDataPair()
    : own_(std::make_unique<MaskedRegisters>(256)), storage_(own_.get()), base_(0) {}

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
