// The POST-code port 0x80 (decoded as a 32-bit latch over 0x80-0x83) and the board's 32-bit POST
// mirror register at MMIO 0xFED40F80. Both log every write with the virtual time it was made.
#pragma once

#include <vector>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

struct PostCode {
  UINT64 timeNs;
  UINT32 value;  // the latch after the write
  UINT8 width;   // of the write
  UINT8 offset;  // byte of the latch the write started at
  UINT8 Code() const { return static_cast<UINT8>(value); }
  friend bool operator==(const PostCode &, const PostCode &) = default;
};

// One 32-bit latch; a narrower write replaces only the bytes it covers.
class PostLatch : public IoDevice {
 public:
  explicit PostLatch(const Clock &clock) : clock_(clock) {}

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;

  UINT32 Value() const { return latch_; }
  const std::vector<PostCode> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The low byte of each write, in order: the codes as a POST card shows them.
  std::vector<UINT8> Codes() const;

 private:
  const Clock &clock_;
  UINT32 latch_ = 0;
  std::vector<PostCode> log_;
};

struct PostCodePorts {
  static constexpr UINT64 kPort = 0x80;
  static constexpr UINT64 kPorts = 4;
  static constexpr UINT64 kMirror = 0xFED40F80;
  static constexpr UINT64 kMirrorSize = 4;
};

}  // namespace host
