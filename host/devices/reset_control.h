// The reset control register at port 0xCF9. Bit 1 asks for a hard (platform) reset, bit 3 for a
// full power cycle; setting bit 2 carries the reset out, which ends the boot. A write without
// bit 2 only arms the type bits. With bit 1 clear the reset is the processor's INIT, which
// restarts the firmware like a warm reset.
#pragma once

#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

class ResetControl : public IoDevice {
 public:
  static constexpr UINT64 kPort = 0xCF9;

  UINT64 Read(UINT64, UINT32) override { return value_; }
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  bool Claims(UINT64 offset, UINT32 width) override { return offset == 0 && width == 1; }

  UINT8 Value() const { return value_; }

 private:
  UINT8 value_ = 0;
};

}  // namespace host
