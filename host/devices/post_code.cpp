/*
 * Merges each write into the latch byte by byte and logs the result, from which Codes recovers the
 * first byte of each write.
 */
#include "host/devices/post_code.h"

namespace host {

UINT64 PostLatch::Read(UINT64 offset, UINT32 width) {
  const UINT64 v = static_cast<UINT64>(latch_) >> (8 * offset);
  return width >= 4 ? v : v & ((1ull << (8 * width)) - 1);
}

void PostLatch::Write(UINT64 offset, UINT32 width, UINT64 value) {
  // Bytes beyond the latch are dropped: a dword at offset 2 changes only bytes 2 and 3.
  for (UINT32 i = 0; i < width && offset + i < 4; ++i) {
    const UINT32 shift = static_cast<UINT32>(8 * (offset + i));
    latch_ = (latch_ & ~(0xFFu << shift)) | (static_cast<UINT32>((value >> (8 * i)) & 0xFF) << shift);
  }
  log_.push_back({clock_.NowNs(), latch_, static_cast<UINT8>(width), static_cast<UINT8>(offset)});
}

std::vector<UINT8> PostLatch::Codes() const {
  std::vector<UINT8> codes;
  codes.reserve(log_.size());
  for (const auto &p : log_) codes.push_back(static_cast<UINT8>(p.value >> (8 * p.offset)));
  return codes;
}

}  // namespace host
