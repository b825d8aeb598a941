/*
 * Programs the timer and speaker ports as a driver would and checks the log of tones the model
 * builds from them. Time moves only when a test advances the clock, so start times and durations
 * can be compared exactly. A tone enters the log once it ends, either because port 0x61 is cleared
 * or because a new count replaces it; until then it is seen through Sounding. Other tests cover
 * what software reads back: channel 2's output, the refresh bit and latched counts.
 */
#include "host/devices/pit_speaker.h"

#include <gtest/gtest.h>

#include <cmath>

namespace host {
namespace {

constexpr UINT64 kMs = 1000000;

// The clock is declared before pit because members are built in that order and pit is constructed
// from it.
struct Speaker {
  Clock clock;
  IoBus bus;
  PitSpeaker pit{clock};
  Speaker() {
    bus.MapPorts(0x40, 4, &pit.TimerPorts());
    bus.MapPorts(0x61, 1, &pit.ControlPort());
  }
  void Out(UINT64 port, UINT8 v) { bus.IoWrite(1, port, v); }
  UINT8 In(UINT64 port) { return static_cast<UINT8>(bus.IoRead(1, port)); }
  // The status-code driver's beep: frequency in hundredths of Hz, duration in microseconds.
  void Beep(UINT32 centiHz, UINT64 us) {
    // Rounds to the nearest divisor: 58732 gives 119347566 / 58732 = 2032. centiHz has to be at
    // least 1821, or the result no longer fits the two bytes written below.
    const UINT32 divisor = (119318200 + centiHz / 2) / centiHz;
    // Channel 1, low byte only, mode 2. Its count of 0x12 is what the tests look up as 18.
    Out(0x43, 0x54);
    Out(0x41, 0x12);
    // Channel 2, low byte then high byte, mode 3. The two writes to 0x42 have to follow in that
    // order.
    Out(0x43, 0xB6);
    Out(0x42, static_cast<UINT8>(divisor));
    Out(0x42, static_cast<UINT8>(divisor >> 8));
    // Sets gate and speaker together and keeps the other bits. The tone starts here, after the
    // count is complete.
    Out(0x61, In(0x61) | 0x03);
    clock.Advance(us * 1000);
    Out(0x61, In(0x61) & ~0x03);
  }
};

struct BeepCase {
  const char *name;
  UINT32 centiHz;
  UINT64 us;
  UINT32 count;
  double hz;
};

const BeepCase kBeeps[] = {
    {"table beep", 58732, 400000, 2032, 587.196},
    {"value beep", 209304, 40000, 570, 2093.302},
    {"1 kHz", 100000, 1000, 1193, 1000.153},
    {"lowest tone", 1821, 250, 65523, 18.210},
};

TEST(PitSpeaker, EachBeepIsLoggedWithFrequencyAndDuration) {
  for (const auto &c : kBeeps) {
    Speaker s;
    // A start away from zero shows that startNs is taken from the clock.
    s.clock.Advance(7 * kMs);
    s.Beep(c.centiHz, c.us);
    ASSERT_EQ(s.pit.Beeps().size(), 1u) << c.name;
    const Beep &b = s.pit.Beeps()[0];
    EXPECT_EQ(b.count, c.count) << c.name;
    EXPECT_NEAR(b.frequencyHz, c.hz, 0.001) << c.name;
    EXPECT_EQ(b.mode, 3) << c.name;
    EXPECT_EQ(b.startNs, 7 * kMs) << c.name;
    EXPECT_EQ(b.durationNs, c.us * 1000) << c.name;
    EXPECT_EQ(s.pit.Count(1), 18u) << c.name;
  }
}

TEST(PitSpeaker, APatternOfBeepsKeepsItsRhythm) {
  Speaker s;
  for (int i = 0; i < 4; ++i) {
    s.Beep(58732, 400000);
    s.clock.Advance(100 * kMs);
  }
  ASSERT_EQ(s.pit.Beeps().size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // 400 ms of tone and 100 ms of silence make a period of 500 ms.
    EXPECT_EQ(s.pit.Beeps()[i].startNs, i * 500 * kMs);
    EXPECT_EQ(s.pit.Beeps()[i].durationNs, 400 * kMs);
  }
}

struct GateCase {
  const char *name;
  UINT8 bits;
  bool sounds;
};
// 0x0C sets the two other writable bits of port 0x61, which must not sound either.
constexpr GateCase kGates[] = {
    {"gate and speaker", 0x03, true}, {"gate only", 0x01, false}, {"speaker only", 0x02, false}, {"neither", 0x0C, false}};

TEST(PitSpeaker, OnlyGateAndSpeakerBitsTogetherSound) {
  for (const auto &c : kGates) {
    Speaker s;
    s.Out(0x43, 0xB6);
    s.Out(0x42, 0x00);
    s.Out(0x42, 0x10);
    s.Out(0x61, c.bits);
    s.clock.Advance(kMs);
    // Ends the tone, if there is one, so that it reaches the log.
    s.Out(0x61, 0);
    EXPECT_EQ(s.pit.Beeps().size(), c.sounds ? 1u : 0u) << c.name;
  }
}

TEST(PitSpeaker, ANewCountWhileSoundingStartsANewTone) {
  Speaker s;
  s.Out(0x43, 0xB6);
  s.Out(0x42, 0xA9);
  s.Out(0x42, 0x04);  // 1193: 1 kHz
  s.Out(0x61, 0x03);
  s.clock.Advance(10 * kMs);
  ASSERT_TRUE(s.pit.Sounding().has_value());
  EXPECT_EQ(s.pit.Sounding()->durationNs, 10 * kMs);
  // The gate stays on while the count is replaced. No time passes during the reload, so the second
  // tone starts exactly where the first ends, at 10 ms.
  s.Out(0x43, 0xB6);
  s.Out(0x42, 0x54);
  s.Out(0x42, 0x02);  // 596: 2 kHz
  s.clock.Advance(5 * kMs);
  s.Out(0x61, 0x00);
  ASSERT_EQ(s.pit.Beeps().size(), 2u);
  EXPECT_NEAR(s.pit.Beeps()[0].frequencyHz, 1000.15, 0.01);
  EXPECT_EQ(s.pit.Beeps()[0].durationNs, 10 * kMs);
  EXPECT_NEAR(s.pit.Beeps()[1].frequencyHz, 2001.98, 0.01);
  EXPECT_EQ(s.pit.Beeps()[1].startNs, 10 * kMs);
  EXPECT_FALSE(s.pit.Sounding().has_value());
}

TEST(PitSpeaker, Port61ShowsChannel2OutputForDelayLoops) {
  Speaker s;
  s.Out(0x61, 0x00);
  s.Out(0x43, 0xB0);  // channel 2, LSB then MSB, mode 0
  s.Out(0x42, 0xE8);
  s.Out(0x42, 0x03);  // 1000 ticks, 838 us
  s.Out(0x61, 0x01);  // gate on: counting starts
  EXPECT_EQ(s.In(0x61) & 0x20, 0);
  // 830 us is about 990 of the 1000 ticks, and the 10 us added below make it about 1002. In mode 0
  // the output stays low until the count runs out.
  s.clock.Advance(830000);
  EXPECT_EQ(s.In(0x61) & 0x20, 0) << "terminal count too early";
  s.clock.Advance(10000);
  EXPECT_EQ(s.In(0x61) & 0x20, 0x20);
  EXPECT_EQ(s.In(0x61) & 0x0F, 0x01) << "written bits read back";
  s.Out(0x61, 0xF1);
  EXPECT_EQ(s.In(0x61) & 0xC0, 0) << "upper bits are status, not storage";
}

TEST(PitSpeaker, RefreshBitToggles) {
  Speaker s;
  const UINT8 first = s.In(0x61) & 0x10;
  bool toggled = false;
  // Sampling stops at the first change, so the test needs some toggle within 50 us but not an
  // exact period.
  for (int i = 0; i < 10 && !toggled; ++i) {
    s.clock.Advance(5000);
    toggled = (s.In(0x61) & 0x10) != first;
  }
  EXPECT_TRUE(toggled);
}

TEST(PitSpeaker, LatchedCountReadsLowThenHigh) {
  Speaker s;
  s.Out(0x43, 0x34);  // channel 0, LSB then MSB, mode 2
  s.Out(0x40, 0x10);
  s.Out(0x40, 0x27);  // 10000
  s.clock.Advance(838 * 1000);  // about 1000 ticks
  s.Out(0x43, 0x00);  // latch channel 0
  s.clock.Advance(838 * 1000);  // the latch holds while time goes on
  const UINT16 v = static_cast<UINT16>(s.In(0x40) | s.In(0x40) << 8);
  // Without the latch the second wait would have brought the count down to about 8000.
  EXPECT_NEAR(v, 9000, 2);
  // Bit 5 is set, so no count is latched, and bit 4 is clear, so the status is. The next read of
  // 0x40 therefore returns the status byte.
  s.Out(0x43, 0xE2);  // read-back: status of channel 0
  const UINT8 status = s.In(0x40);
  // The mask drops bit 7, the output level, and bit 6, the null count flag, which depend on
  // timing.
  EXPECT_EQ(status & 0x3F, 0x34) << "access and mode";
}

}  // namespace
}  // namespace host
