/*
 * Works out counter values and outputs from the virtual clock when they are asked for, so nothing
 * has to run between port accesses. A control word unloads its channel, and the completed count
 * write reloads it and stamps the time. Ticks turns the time since then into input clock ticks,
 * from which Output and CounterValue derive what firmware reads. Changes to channel 2 or port 0x61
 * end in Track, which closes the current beep and opens the next.
 */
#include "host/devices/pit_speaker.h"

#include <algorithm>

namespace host {
namespace {

constexpr UINT8 kGate2 = 0x01, kSpeakerData = 0x02;
constexpr UINT8 kRefreshToggle = 0x10, kOut2 = 0x20;
constexpr UINT32 kRefreshTicks = 18;  // the refresh count set up before any firmware runs

UINT32 FromBcd(UINT16 v) { return ((v >> 12) & 0xF) * 1000u + ((v >> 8) & 0xF) * 100u + ((v >> 4) & 0xF) * 10u + (v & 0xF); }

}  // namespace

// A count of 0 means the full range, so the result is never 0 and can serve as a divisor. In BCD
// the count 0x0150 gives 150.
UINT32 PitSpeaker::Channel::Reload() const {
  if (bcd) {
    const UINT32 n = FromBcd(count);
    return n ? n : 10000;
  }
  return count ? count : 65536;
}

PitSpeaker::PitSpeaker(const Clock &clock) : clock_(clock) {}

UINT64 PitSpeaker::Ticks(int channel) const {
  const Channel &c = ch_[channel];
  UINT64 start = c.loadNs;
  // Channel 2 counts from the later of its load and the last rise of its gate.
  if (channel == 2) start = std::max(start, gateNs_);
  const UINT64 now = clock_.NowNs();
  if (now <= start) return 0;
  // The product needs 128 bits: in 64 it would overflow after about four hours of virtual time.
  return static_cast<UINT64>(static_cast<unsigned __int128>(now - start) * kInputHz / 1000000000u);
}

bool PitSpeaker::Output(int channel) const {
  const Channel &c = ch_[channel];
  const bool gated = channel != 2 || (port61_ & kGate2);
  if (!c.loaded) return c.mode != 0;
  const UINT64 reload = c.Reload();
  // Modes 6 and 7 are the 8254's other codes for modes 2 and 3.
  const UINT8 mode = c.mode > 5 ? c.mode - 4 : c.mode;
  if (!gated) return mode != 0 && mode != 1;
  const UINT64 t = Ticks(channel);
  switch (mode) {
    case 0:
    case 1:
      return t >= reload;
    case 2:
      return t % reload != reload - 1;
    case 3:
      // An odd count spends its extra tick high: 5 gives three ticks high and two low.
      return t % reload < (reload + 1) / 2;
    default:  // 4 and 5: one low tick at terminal count
      return t != reload;
  }
}

UINT16 PitSpeaker::CounterValue(int channel) const {
  const Channel &c = ch_[channel];
  if (!c.loaded) return 0;
  const UINT64 reload = c.Reload();
  const bool gated = channel != 2 || (port61_ & kGate2);
  if (!gated) return c.count;
  const UINT64 t = Ticks(channel);
  const UINT8 mode = c.mode > 5 ? c.mode - 4 : c.mode;
  UINT64 v;
  // Mode 3 falls by two per tick and runs through the count twice per period: 6 reads 6, 4, 2, 6,
  // 4, 2. A full count of 65536 reads as 0 in 16 bits.
  if (mode == 2)
    v = reload - t % reload;
  else if (mode == 3)
    v = (reload - (2 * t) % reload) & ~1ull;
  else
    v = (reload - t) & 0xFFFF;
  return static_cast<UINT16>(v);
}

void PitSpeaker::ControlWord(UINT8 value) {
  const int sel = value >> 6;
  if (sel == 3) {  // read-back: bit 5 clear latches counts, bit 4 clear latches status
    for (int i = 0; i < 3; ++i) {
      // Bits 1 to 3 choose channels 0 to 2. A latch still waiting to be read is kept, so a second
      // command does not replace it.
      if (!(value & (2 << i))) continue;
      Channel &c = ch_[i];
      if (!(value & 0x10) && !c.status)
        c.status = static_cast<UINT8>((Output(i) ? 0x80 : 0) | (c.loaded ? 0 : 0x40) | (c.access << 4) | (c.mode << 1) |
                                      (c.bcd ? 1 : 0));
      if (!(value & 0x20) && !c.latch) c.latch = CounterValue(i);
    }
    return;
  }
  Channel &c = ch_[sel];
  const UINT8 access = (value >> 4) & 3;
  if (access == 0) {  // counter latch command
    if (!c.latch) c.latch = CounterValue(sel);
    return;
  }
  // A new control word stops the counter until its count is written.
  c.access = access;
  c.mode = (value >> 1) & 7;
  c.bcd = value & 1;
  c.loaded = false;
  c.writeHigh = c.readHigh = false;
  c.latch.reset();
  c.status.reset();
  if (sel == 2) Track();
}

void PitSpeaker::WriteTimer(UINT64 offset, UINT8 value) {
  if (offset == 3) {
    ControlWord(value);
    return;
  }
  Channel &c = ch_[offset];
  bool complete = false;
  switch (c.access) {
    case 1:
      c.count = value;
      complete = true;
      break;
    case 2:
      c.count = static_cast<UINT16>(value << 8);
      complete = true;
      break;
    default:
      if (!c.writeHigh) {
        // The low byte waits aside, and a count already loaded keeps running until the high byte
        // arrives.
        c.lowPending = value;
        c.writeHigh = true;
      } else {
        c.count = static_cast<UINT16>(c.lowPending | (value << 8));
        c.writeHigh = false;
        complete = true;
      }
      break;
  }
  if (complete) {
    c.loaded = true;
    c.loadNs = clock_.NowNs();
    if (offset == 2) Track();
  }
}

UINT8 PitSpeaker::ReadTimer(UINT64 offset) {
  if (offset == 3) return 0xFF;  // the control word register cannot be read
  Channel &c = ch_[offset];
  // A latched status is handed out before a latched count.
  if (c.status) {
    const UINT8 s = *c.status;
    c.status.reset();
    return s;
  }
  const UINT16 v = c.latch ? *c.latch : CounterValue(static_cast<int>(offset));
  UINT8 out;
  bool done = true;
  switch (c.access) {
    case 1: out = static_cast<UINT8>(v); break;
    case 2: out = static_cast<UINT8>(v >> 8); break;
    default:
      out = c.readHigh ? static_cast<UINT8>(v >> 8) : static_cast<UINT8>(v);
      done = c.readHigh;
      c.readHigh = !c.readHigh;
      break;
  }
  // With two-byte access the latch is held until the high byte is read, so both halves belong to
  // one count.
  if (done) c.latch.reset();
  return out;
}

UINT8 PitSpeaker::ReadControl() const {
  const Channel &refresh = ch_[1];
  const UINT64 period = refresh.loaded ? refresh.Reload() : kRefreshTicks;
  const UINT64 ticks = static_cast<UINT64>(static_cast<unsigned __int128>(clock_.NowNs()) * kInputHz / 1000000000u);
  UINT8 v = port61_ & 0x0F;
  if ((ticks / period) & 1) v |= kRefreshToggle;
  if (Output(2)) v |= kOut2;
  return v;
}

void PitSpeaker::WriteControl(UINT8 value) {
  const bool gateWasOn = port61_ & kGate2;
  port61_ = value & 0x0F;
  // A rising gate restarts channel 2's count.
  if (!gateWasOn && (port61_ & kGate2)) gateNs_ = clock_.NowNs();
  Track();
}

std::optional<Beep> PitSpeaker::Sounding() const {
  if (!open_) return std::nullopt;
  Beep b = *open_;
  b.durationNs = clock_.NowNs() - b.startNs;
  return b;
}

void PitSpeaker::Track() {
  const Channel &c = ch_[2];
  const bool on = (port61_ & kGate2) && (port61_ & kSpeakerData);
  const UINT32 count = c.loaded ? c.Reload() : 0;
  // Rewriting the same settings, such as port 0x61 with unchanged bits, does not split the beep.
  if (open_ && on && open_->count == count && open_->mode == c.mode) return;
  const UINT64 now = clock_.NowNs();
  if (open_) {
    open_->durationNs = now - open_->startNs;
    // Nobody hears a stretch that took no time (the count being reloaded mid-beep).
    if (open_->durationNs) beeps_.push_back(*open_);
    open_.reset();
  }
  if (on) {
    const double hz = count ? static_cast<double>(kInputHz) / count : 0.0;
    open_ = Beep{hz, count, c.mode, now, 0};
  }
}

}  // namespace host
