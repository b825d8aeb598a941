// The 8254 timer at ports 0x40-0x43 and the system control port 0x61 that gates timer channel 2
// (bit 0) onto the speaker (bit 1). The counters run on the virtual clock at 1193182 Hz; port 0x61
// shows the refresh toggle (bit 4) and channel 2's output (bit 5) that firmware delay loops poll.
// Every stretch of time during which the gate and the speaker bit are both on is logged as a beep,
// split where channel 2 is given a new count or mode.
#pragma once

#include <optional>
#include <vector>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

struct Beep {
  double frequencyHz;  // 1193182 / count; 0 when channel 2 holds no count
  UINT32 count;        // channel 2's reload value (0 programmed means 65536)
  UINT8 mode;
  UINT64 startNs;
  UINT64 durationNs;
};

class PitSpeaker {
 public:
  static constexpr UINT64 kTimerPort = 0x40;
  static constexpr UINT64 kTimerPorts = 4;
  static constexpr UINT64 kControlPort = 0x61;
  static constexpr UINT64 kInputHz = 1193182;

  explicit PitSpeaker(const Clock &clock);
  PitSpeaker(const PitSpeaker &) = delete;
  PitSpeaker &operator=(const PitSpeaker &) = delete;

  IoDevice &TimerPorts() { return timer_; }
  IoDevice &ControlPort() { return control_; }

  // Host side.
  const std::vector<Beep> &Beeps() const { return beeps_; }
  std::optional<Beep> Sounding() const;  // the beep still going on, its duration so far
  void ClearBeeps() { beeps_.clear(); }
  UINT8 Mode(int channel) const { return ch_[channel].mode; }
  UINT32 Count(int channel) const { return ch_[channel].loaded ? ch_[channel].Reload() : 0; }
  bool Loaded(int channel) const { return ch_[channel].loaded; }

 private:
  struct Channel {
    UINT8 mode = 0, access = 3;  // access: 1 LSB, 2 MSB, 3 LSB then MSB
    bool bcd = false;
    bool loaded = false;
    UINT16 count = 0;
    UINT8 lowPending = 0;
    bool writeHigh = false, readHigh = false;
    UINT64 loadNs = 0;
    std::optional<UINT16> latch;
    std::optional<UINT8> status;
    UINT32 Reload() const;
  };
  struct Timer : IoDevice {
    PitSpeaker &pit;
    explicit Timer(PitSpeaker &p) : pit(p) {}
    UINT64 Read(UINT64 offset, UINT32) override { return pit.ReadTimer(offset); }
    void Write(UINT64 offset, UINT32, UINT64 value) override { pit.WriteTimer(offset, static_cast<UINT8>(value)); }
    bool Claims(UINT64, UINT32 width) override { return width == 1; }
  };
  struct Control : IoDevice {
    PitSpeaker &pit;
    explicit Control(PitSpeaker &p) : pit(p) {}
    UINT64 Read(UINT64, UINT32) override { return pit.ReadControl(); }
    void Write(UINT64, UINT32, UINT64 value) override { pit.WriteControl(static_cast<UINT8>(value)); }
    bool Claims(UINT64, UINT32 width) override { return width == 1; }
  };

  UINT8 ReadTimer(UINT64 offset);
  void WriteTimer(UINT64 offset, UINT8 value);
  UINT8 ReadControl() const;
  void WriteControl(UINT8 value);
  void ControlWord(UINT8 value);
  UINT64 Ticks(int channel) const;
  UINT16 CounterValue(int channel) const;
  bool Output(int channel) const;
  // Closes the logged beep and opens a new one whenever what the speaker plays changes.
  void Track();

  const Clock &clock_;
  Timer timer_{*this};
  Control control_{*this};
  Channel ch_[3];
  UINT8 port61_ = 0;
  UINT64 gateNs_ = 0;
  std::optional<Beep> open_;
  std::vector<Beep> beeps_;
};

}  // namespace host
