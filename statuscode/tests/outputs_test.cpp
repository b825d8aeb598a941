// The board outputs against the real device models: UART set-up and serial text on the 16550, the
// POST-code latch and its mirror, beeps on timer channel 2 and the speaker gate.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "lib/io.h"
#include "statuscode/outputs.h"
#include "statuscode/tests/board_fixture.h"

namespace statuscode {
namespace {

using testing::BoardFixture;
using testing::FixedPort;

// The fixture builds a default board before each test; a test that needs another UART state calls
// Build again.
struct OutputsTest : BoardFixture {};

// ---- UART set-up ----------------------------------------------------------------------------

struct UartCase {
  const char *name;
  host::Uart16550::State state;
  // Whether the chip passes the COM1 ports on to the UART when the driver starts.
  bool decoded;
  std::function<void(host::IoBus &)> before;  // what an earlier phase left in the UART
  bool programmed;                            // the driver writes the line settings
};

// Bit 7 of the line control register turns ports 0x3F8 and 0x3F9 into the divisor's low and high
// bytes. The last write closes that latch again, provided `lcr` has bit 7 clear. Divisor 12 gives
// 115200 / 12 = 9600 baud.
void SetDivisor(host::IoBus &bus, UINT16 divisor, UINT8 lcr) {
  bus.IoWrite(1, 0x3FB, 0x80);
  bus.IoWrite(1, 0x3F8, divisor & 0xFF);
  bus.IoWrite(1, 0x3F9, divisor >> 8);
  bus.IoWrite(1, 0x3FB, lcr);
}

// Each case that starts from Programmed spoils at most one setting, so a failure names the check
// that missed it. The break case writes 0x43, which is 8N1 (0x03) plus the break bit 0x40, and
// expects no reprogramming. 0x02 selects 7 data bits and 0x1B selects 8 bits with even parity.
const UartCase kUartCases[] = {
    {"power-on registers", host::Uart16550::State::PowerOn, true, nullptr, true},
    {"already 115200 8N1 with FIFOs", host::Uart16550::State::Programmed, true, nullptr, false},
    {"already set up, break bit on", host::Uart16550::State::Programmed, true, [](host::IoBus &b) { b.IoWrite(1, 0x3FB, 0x43); }, false},
    {"9600 baud", host::Uart16550::State::Programmed, true, [](host::IoBus &b) { SetDivisor(b, 12, 0x03); }, true},
    {"7 data bits", host::Uart16550::State::Programmed, true, [](host::IoBus &b) { b.IoWrite(1, 0x3FB, 0x02); }, true},
    {"even parity", host::Uart16550::State::Programmed, true, [](host::IoBus &b) { b.IoWrite(1, 0x3FB, 0x1B); }, true},
    {"FIFOs off", host::Uart16550::State::Programmed, true, [](host::IoBus &b) { b.IoWrite(1, 0x3FA, 0x00); }, true},
    {"nothing decodes COM1", host::Uart16550::State::PowerOn, false, nullptr, true},
};

TEST_F(OutputsTest, UartSetUp) {
  for (const auto &c : kUartCases) {
    Build({.uartState = c.state, .uartDecoded = c.decoded});
    // Sets every bit first, so that bits 6 and 7 reading 0 later proves the driver cleared them.
    devices->Lpc().ConfigWrite(0x44, 4, 0xFFFFFFFF);
    if (c.before) c.before(bus);
    // Recording starts after the case's own set-up writes, which would otherwise count as the
    // driver's.
    bus.StartRecording();
    EXPECT_TRUE(SerialPortInit()) << c.name;
    const auto accesses = bus.StopRecording();

    bool chipEnable = false;
    for (const auto &a : accesses)
      if (a.space == host::IoAccess::Space::Mmio && a.write && a.address == 0xFEC20040 && a.width == 4 && a.value == 4) chipEnable = true;
    EXPECT_EQ(chipEnable, !c.decoded) << c.name << ": the chip's enable is written only when 0x3FE reads 0xFF";
    EXPECT_EQ(devices->Lpc().ConfigRead(0x44, 4) & 0xC0, 0u) << c.name;

    bool programmed = false;
    // Only the FIFO and modem control ports count as programming. Writes to 0x3FB do not, because
    // merely reading the divisor needs the latch opened there.
    for (const auto &a : accesses)
      if (a.space == host::IoAccess::Space::Port && a.write && (a.address == 0x3FA || a.address == 0x3FC)) programmed = true;
    EXPECT_EQ(programmed, c.programmed) << c.name;
    // With COM1 not decoded at the start, only the bus accesses are checked, not the UART's state.
    if (!c.decoded) continue;
    const host::UartLineSettings settings = devices->uart.Settings();
    EXPECT_EQ(settings.divisor, 1) << c.name;
    EXPECT_EQ(settings.dataBits, 8) << c.name;
    EXPECT_EQ(settings.parity, host::UartParity::None) << c.name;
    // Stop bits are counted in halves, so 2 means one stop bit.
    EXPECT_EQ(settings.stopHalves, 2) << c.name;
    EXPECT_TRUE(devices->uart.FifoEnabled()) << c.name;
    EXPECT_EQ(devices->uart.Lcr() & 0x80, 0) << c.name << ": the divisor latch is closed again";
    // A UART found already set up is not reprogrammed, so its interrupt and modem registers are
    // checked only where programming was expected.
    if (c.programmed) {
      EXPECT_EQ(devices->uart.Ier(), 0) << c.name;
      EXPECT_EQ(devices->uart.Mcr(), 0) << c.name;
    }
  }
}

TEST_F(OutputsTest, LpcDecodeIsLeftAloneWhenTheConfigurationWindowIsOff) {
  Build({});
  devices->Lpc().ConfigWrite(0x44, 4, 0xFFFFFFFF);
  // Bit 0 of 0xE0000020 is 0 while the base address is still present, so the driver has to test
  // the enable bit and not just for a nonzero value.
  cpu.DefineMsr(0xC0010058, 0xE0000020);  // the window's enable bit clear
  EXPECT_TRUE(SerialPortInit());
  EXPECT_EQ(devices->Lpc().ConfigRead(0x44, 4), 0xFFFFFFFFu) << "nothing decodes the register's address";
}

TEST_F(OutputsTest, UartThatNeverBecomesReadyIsLeftAlone) {
  FixedPort stuck(0x00);
  // Only the line status port is shadowed. It reads 0, so the transmitter never looks empty, while
  // the other UART ports still reach the model.
  bus.MapPorts(0x3FD, 1, &stuck);
  bus.StartRecording();
  EXPECT_FALSE(SerialPortInit());
  const auto accesses = bus.StopRecording();
  UINTN polls = 0;
  for (const auto &a : accesses) {
    if (!a.write && a.address == 0x3FD) ++polls;
    EXPECT_FALSE(a.write && a.address == 0x3FA) << "no programming after a timeout";
  }
  // The exact count shows that the wait is bounded and gives up after a single round of polling.
  EXPECT_EQ(polls, kSerialPollLimit);
  // The bus outlives this local device, so the mapping must go before `stuck` is destroyed.
  bus.Unmap(&stuck);
}

// ---- Serial text ----------------------------------------------------------------------------

struct SerialCase {
  std::string_view text;
  std::string_view wire;
};
// Only a line feed without a carriage return before it gains one: "\r\n" stays as it is instead of
// becoming "\r\r\n", and a lone "\r" passes through unchanged.
constexpr SerialCase kSerialCases[] = {
    {"AB", "AB"},
    {"line\n", "line\r\n"},
    {"one\ntwo\r\n", "one\r\ntwo\r\n"},
    {"\n\n", "\r\n\r\n"},
    {"\r\n", "\r\n"},
    {"a\rb", "a\rb"},
    {"", ""},
};

TEST_F(OutputsTest, SerialTextMakesLoneLineFeedsCrLf) {
  for (const auto &c : kSerialCases) {
    // All cases share one UART model, so the previous case's output has to be cleared.
    devices->uart.ClearOutput();
    SerialSendText(c.text);
    EXPECT_EQ(devices->uart.Output(), c.wire) << "text '" << c.text << "'";
  }
}

TEST_F(OutputsTest, SerialWriteWaitsBeforeEachBurstOfSixteen) {
  // 40 bytes split into 16 + 16 + 8, so both full bursts and a short last one are covered.
  std::string text(40, 'x');
  bus.StartRecording();
  EXPECT_EQ(SerialWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size()), text.size());
  std::string pattern;
  for (const auto &a : bus.StopRecording()) {
    // Reduces the bus traffic to one letter per status read or data write, which lets a single
    // string comparison check both counts and order. The model is ready at once, so each wait is
    // one read.
    if (!a.write && a.address == 0x3FD) pattern += 'w';
    if (a.write && a.address == 0x3F8) pattern += 'b';
  }
  EXPECT_EQ(pattern, "w" + std::string(16, 'b') + "w" + std::string(16, 'b') + "w" + std::string(8, 'b'));
  EXPECT_EQ(devices->uart.Output(), text);
}

TEST_F(OutputsTest, SerialWriteEdgeCases) {
  // A null buffer sends nothing even when the length is not 0.
  EXPECT_EQ(SerialWrite(nullptr, 5), 0u);
  const UINT8 byte = 'z';
  bus.StartRecording();
  EXPECT_EQ(SerialWrite(&byte, 0), 0u);
  const auto accesses = bus.StopRecording();
  ASSERT_EQ(accesses.size(), 1u) << "length 0 only waits for the transmitter";
  EXPECT_EQ(accesses[0].address, 0x3FDu);
  EXPECT_EQ(devices->uart.Output(), "");
}

TEST_F(OutputsTest, StalledTransmitterLosesTheRestOfTheWrite) {
  FixedPort stuck(0x00);
  bus.MapPorts(0x3FD, 1, &stuck);
  // The result is the number of bytes sent, so a timeout before the first burst gives 0.
  EXPECT_EQ(SerialWrite(reinterpret_cast<const UINT8 *>("abc"), 3), 0u);
  SerialSendText("one\ntwo\n");
  bus.Unmap(&stuck);
  // The data port was not shadowed, so any byte written despite the timeout would show up here.
  EXPECT_EQ(devices->uart.Output(), "");
}

// ---- POST codes -----------------------------------------------------------------------------

TEST_F(OutputsTest, PostCodeOnThePortAndTheMirror) {
  struct Case {
    UINT8 code;
    bool mirrored;
  };
  // 0xB0 and 0xB1 are kept off the mirror; 0xB2 right after them checks that the exclusion ends
  // there.
  for (const Case c : {Case{0x60, true}, Case{0xB0, false}, Case{0xB1, false}, Case{0xB2, true}, Case{0xD3, true}}) {
    devices->post.ClearLog();
    devices->postMirror.ClearLog();
    WritePostCode(c.code);
    ASSERT_EQ(devices->post.Log().size(), 1u);
    // The port gets one 32-bit write with the code in the low byte, such as 0xB2020060 for code
    // 0x60, while the mirror gets the bare byte.
    EXPECT_EQ(devices->post.Log()[0].value, 0xB2020000u | c.code);
    EXPECT_EQ(devices->post.Log()[0].width, 4);
    EXPECT_EQ(devices->postMirror.Log().size(), c.mirrored ? 1u : 0u) << std::hex << +c.code;
    if (c.mirrored) {
      EXPECT_EQ(devices->postMirror.Log()[0].Code(), c.code);
      EXPECT_EQ(devices->postMirror.Log()[0].width, 1);
    }
  }
}

// ---- Beeps ----------------------------------------------------------------------------------

struct Tone {
  double hz;
  UINT64 durationUs;
  UINT64 gapUs;  // from the end of this beep to the start of the next, or to the end of the call
};

// Turns the speaker's recorded beeps into durations and gaps in microseconds. `endNs` must not lie
// before the end of the last beep, or the unsigned subtraction wraps.
std::vector<Tone> Tones(const host::PitSpeaker &pit, UINT64 endNs) {
  std::vector<Tone> tones;
  const auto &beeps = pit.Beeps();
  for (UINTN i = 0; i < beeps.size(); ++i) {
    const UINT64 end = beeps[i].startNs + beeps[i].durationNs;
    // The last beep has no successor, so its gap runs to the end of the call and includes any
    // closing wait.
    const UINT64 next = i + 1 < beeps.size() ? beeps[i + 1].startNs : endNs;
    tones.push_back({beeps[i].frequencyHz, beeps[i].durationNs / 1000, (next - end) / 1000});
  }
  return tones;
}

// Rows with a count of 0 leave the tone fields at 0, since the tone loop then has nothing to
// compare; their total time is still checked.
struct BeepCase {
  const char *name;
  std::function<void()> sound;
  UINTN count;
  double hz;
  UINT64 durationUs, gapUs, lastGapUs;
  UINT64 totalUs;
};

TEST_F(OutputsTest, BeepPatterns) {
  // 1193182 Hz is the timer's input clock. Dividing it by the whole-number divisor gives the tone
  // really produced, which differs slightly from the requested one.
  const double tableHz = 1193182.0 / BeepDivisor(kTableBeep.frequency);
  const double valueHz = 1193182.0 / BeepDivisor(kValueBeep.frequency);
  // A table beep lasts 400 ms with a 100 ms gap, and the call ends with a further second of
  // waiting. Four beeps take 4 * 500 ms + 1 s = 3 s, and the last gap is 100 ms + 1 s = 1.1 s.
  // That second also passes for an error without a row, but not for progress or debug types. Value
  // beeps take 40 + 100 ms each and have no closing wait.
  const BeepCase cases[] = {
      {"error 0x03041000 from the table", [] { BeepByTableFor(EFI_ERROR_CODE, 0x03041000); }, 4, tableHz, 400000, 100000, 1100000,
       4 * 500000 + 1000000},
      {"error 0x02010009 from the table", [] { BeepByTableFor(EFI_ERROR_CODE, 0x02010009); }, 8, tableHz, 400000, 100000, 1100000,
       8 * 500000 + 1000000},
      {"error without a row still waits", [] { BeepByTableFor(EFI_ERROR_CODE, 0x01020003); }, 0, 0, 0, 0, 0, 1000000},
      {"progress with an error's value", [] { BeepByTableFor(EFI_PROGRESS_CODE, 0x03041000); }, 0, 0, 0, 0, 0, 0},
      {"debug type", [] { BeepByTableFor(EFI_DEBUG_CODE, 0x03041000); }, 0, 0, 0, 0, 0, 0},
      {"value 0x00008103", [] { BeepByValueFor(0x00008103); }, 3, valueHz, 40000, 100000, 100000, 3 * 140000},
      {"value 0xFFFF8101 (upper bits ignored)", [] { BeepByValueFor(0xFFFF8101); }, 1, valueHz, 40000, 100000, 100000, 140000},
      {"value 0x00008100 (count 0)", [] { BeepByValueFor(0x00008100); }, 0, 0, 0, 0, 0, 0},
      {"value 0x00008203", [] { BeepByValueFor(0x00008203); }, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    devices->pit.ClearBeeps();
    // Time comes from the simulated clock, which stalls move forward, so totals can be compared
    // exactly.
    const UINT64 start = clock.NowNs();
    c.sound();
    const UINT64 end = clock.NowNs();
    EXPECT_EQ((end - start) / 1000, c.totalUs) << c.name;
    const auto tones = Tones(devices->pit, end);
    // Has to stop the test on a mismatch, because the loop below takes its length from the tones
    // found.
    ASSERT_EQ(tones.size(), c.count) << c.name;
    for (UINTN i = 0; i < tones.size(); ++i) {
      EXPECT_NEAR(tones[i].hz, c.hz, 0.01) << c.name;
      EXPECT_EQ(tones[i].durationUs, c.durationUs) << c.name;
      EXPECT_EQ(tones[i].gapUs, i + 1 < tones.size() ? c.gapUs : c.lastGapUs) << c.name << " beep " << i;
    }
    // Bits 0 and 1 of port 0x61 are the gate of timer channel 2 and the speaker data enable; both
    // must be off.
    EXPECT_EQ(bus.IoRead(1, 0x61) & 0x03, 0u) << c.name << ": the speaker is off afterwards";
  }
}

TEST_F(OutputsTest, BeepProgramsBothTimerChannels) {
  Beep(kTableBeep.frequency, 1000);
  // Channel 1 runs as a rate generator (mode 2) with a period of 18 clocks, about 15 microseconds;
  // channel 2 makes the square wave (mode 3) for the speaker.
  EXPECT_EQ(devices->pit.Mode(1), 2);
  EXPECT_EQ(devices->pit.Count(1), 18u);
  EXPECT_EQ(devices->pit.Mode(2), 3);
  EXPECT_EQ(devices->pit.Count(2), BeepDivisor(kTableBeep.frequency));
  // Frequencies are in hundredths of a hertz and the divisor is rounded to nearest: 119318200 /
  // 58732 is about 2031.6 and gives 2032, while 119318200 / 209304 is about 570.1 and gives 570.
  EXPECT_EQ(BeepDivisor(58732), 2032);
  EXPECT_EQ(BeepDivisor(209304), 570);
}

}  // namespace
}  // namespace statuscode
