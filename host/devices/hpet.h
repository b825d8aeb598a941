// The HPET at 0xFED00000: capabilities, general configuration (bit 0 runs the counter), the
// interrupt status, a 32-bit main counter at 14.31818 MHz on the virtual clock, and three timers
// whose registers are kept but never fire.
#pragma once

#include "host/core/clock.h"
#include "host/devices/register_file.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

class Hpet : public IoDevice {
 public:
  static constexpr UINT64 kBase = 0xFED00000;
  static constexpr UINT64 kSize = 0x400;
  static constexpr UINT64 kPeriodFs = 69841279;  // 14.31818 MHz
  static constexpr UINT64 kCapabilities = kPeriodFs << 32 | 0x1022u << 16 | 0x8201;  // AMD, 3 timers, legacy route
  static constexpr UINT16 kGeneralConfig = 0x10, kInterruptStatus = 0x20, kMainCounter = 0xF0;

  // Running when the board hands over, as the earlier boot phase left it.
  explicit Hpet(const Clock &clock, bool running = true);

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;

  bool Running() const { return regs_.Read(kGeneralConfig, 1) & 1; }
  UINT32 Counter() const;
  UINT64 GeneralConfig() const { return regs_.Read(kGeneralConfig, 8); }
  UINT64 Peek(UINT16 offset, UINT32 width) const { return regs_.Read(offset, width); }

 private:
  const Clock &clock_;
  MaskedRegisters regs_{kSize, 0, 0};
  UINT64 sinceNs_;
};

}  // namespace host
