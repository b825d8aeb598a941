#include "host/devices/hpet.h"

namespace host {

Hpet::Hpet(const Clock &clock, bool running) : clock_(clock), sinceNs_(clock.NowNs()) {
  regs_.Define(0x00, 8, kCapabilities, 0);
  regs_.Define(kGeneralConfig, 8, running ? 1 : 0, 0x3);  // enable, legacy replacement route
  regs_.Define(kInterruptStatus, 8, 0, 0, 0x7);
  regs_.Define(kMainCounter, 4, 0, 0xFFFFFFFF);  // the upper half of a 32-bit counter reads 0
  for (UINT16 t = 0; t < 3; ++t) {
    const UINT16 at = static_cast<UINT16>(0x100 + 0x20 * t);
    // Timer 0 can be periodic; each can be routed to IRQ 20-23.
    const UINT64 caps = UINT64{0x00F00000} << 32 | (t == 0 ? 0x10 : 0);
    regs_.Define(at, 8, caps, 0x7F4E);
    regs_.Define(at + 8, 8, 0xFFFFFFFF, 0xFFFFFFFF);
    regs_.Define(at + 0x10, 8, 0, ~0ull);
  }
}

UINT32 Hpet::Counter() const {
  const UINT64 base = regs_.Read(kMainCounter, 4);
  if (!Running()) return static_cast<UINT32>(base);
  const UINT64 ns = clock_.NowNs() - sinceNs_;
  // In 64 bits while the product fits (five hours of running); the same quotient either way.
  constexpr UINT64 kFsPerNs = 1000000;
  const UINT64 ticks = ns <= ~0ull / kFsPerNs ? ns * kFsPerNs / kPeriodFs : static_cast<UINT64>(static_cast<unsigned __int128>(ns) * kFsPerNs / kPeriodFs);
  return static_cast<UINT32>(base + ticks);
}

UINT64 Hpet::Read(UINT64 offset, UINT32 width) {
  UINT64 v = regs_.Read(offset, width);
  if (offset >= kMainCounter + 4 || offset + width <= kMainCounter) return v;
  const UINT64 counter = Counter();
  for (UINT32 i = 0; i < width; ++i) {
    const UINT64 at = offset + i;
    if (at >= kMainCounter && at < kMainCounter + 4) {
      v &= ~(0xFFull << (8 * i));
      v |= ((counter >> (8 * (at - kMainCounter))) & 0xFF) << (8 * i);
    }
  }
  return v;
}

void Hpet::Write(UINT64 offset, UINT32 width, UINT64 value) {
  // Fold the time run so far into the counter, so a stop, a start or a write of the counter
  // takes effect from this moment.
  regs_.Poke(kMainCounter, 4, Counter());
  sinceNs_ = clock_.NowNs();
  regs_.Write(offset, width, value);
}

}  // namespace host
