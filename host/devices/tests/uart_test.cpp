/*
 * Exercises the serial port model through the bus at the COM1 addresses, as a driver would.
 * Register writes set up the line, and the tests read the result either from the registers or from
 * the decoded settings. Transmitted bytes collect in the model's output and received ones are
 * queued by the test. Several offsets change meaning with the divisor latch bit in LCR, so the
 * order of writes matters throughout.
 */
#include "host/devices/uart_16550.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace host {
namespace {

constexpr UINT64 kCom1 = 0x3F8;
// Offset 2 has two names because a read gives IIR and a write goes to FCR. With bit 7 of LCR
// (DLAB) set, kThr and kIer address the low and high byte of the divisor.
enum : UINT64 { kThr = 0, kIer = 1, kIir = 2, kFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

struct Com1 {
  IoBus bus;
  Uart16550 uart;
  // The default is the power-on state, with divisor 0, as the cases that write only LCR expect.
  explicit Com1(Uart16550::State s = Uart16550::State::PowerOn) : uart(s) { bus.MapPorts(kCom1, 8, &uart); }
  void Out(UINT64 reg, UINT8 v) { bus.IoWrite(1, kCom1 + reg, v); }
  UINT8 In(UINT64 reg) { return static_cast<UINT8>(bus.IoRead(1, kCom1 + reg)); }
};

struct ProgramCase {
  const char *name;
  std::vector<std::pair<UINT64, UINT8>> writes;
  // Divisor, data bits, parity and stop length. The last is counted in half bits: 2 is one stop
  // bit, 3 is one and a half and 4 is two.
  UartLineSettings expected;
};

// In 0x1A the low two bits are 2, for 7 data bits, bit 3 turns parity on and bits 4 and 5 select
// even. 0x2B selects mark in the same way and 0x3B space.
const ProgramCase kPrograms[] = {
    {"115200 8N1 as the status-code driver sets it",
     {{kLcr, 0x80}, {kIer, 0x00}, {kThr, 0x01}, {kLcr, 0x03}},
     {1, 8, UartParity::None, 2}},
    {"9600 7E1", {{kLcr, 0x80}, {kThr, 12}, {kIer, 0}, {kLcr, 0x1A}}, {12, 7, UartParity::Even, 2}},
    {"divisor high byte", {{kLcr, 0x80}, {kThr, 0x80}, {kIer, 0x01}, {kLcr, 0x03}}, {0x180, 8, UartParity::None, 2}},
    {"8O2", {{kLcr, 0x0F}}, {0, 8, UartParity::Odd, 4}},
    {"5 bits, one and a half stop bits", {{kLcr, 0x04}}, {0, 5, UartParity::None, 3}},
    {"mark parity", {{kLcr, 0x2B}}, {0, 8, UartParity::Mark, 2}},
    {"space parity", {{kLcr, 0x3B}}, {0, 8, UartParity::Space, 2}},
    {"divisor kept when DLAB drops", {{kLcr, 0x83}, {kThr, 6}, {kLcr, 0x03}, {kThr, 'x'}}, {6, 8, UartParity::None, 2}},
};

TEST(Uart16550, ProgrammingGivesTheLineSettings) {
  for (const auto &c : kPrograms) {
    Com1 com;
    for (auto [reg, v] : c.writes) com.Out(reg, v);
    EXPECT_EQ(com.uart.Settings(), c.expected) << c.name;
  }
  EXPECT_EQ((UartLineSettings{1, 8, UartParity::None, 2}).BaudRate(), 115200u);
  EXPECT_EQ((UartLineSettings{12, 8, UartParity::None, 2}).BaudRate(), 9600u);
}

TEST(Uart16550, DivisorLatchReadsBackOnlyWithDlab) {
  Com1 com;
  com.Out(kLcr, 0x80);
  com.Out(kThr, 0x34);
  com.Out(kIer, 0x12);
  EXPECT_EQ(com.In(kThr), 0x34);
  EXPECT_EQ(com.In(kIer), 0x12);
  com.Out(kLcr, 0x03);
  // With DLAB clear this goes to IER and must leave the divisor's high byte at 0x12.
  com.Out(kIer, 0xFF);
  EXPECT_EQ(com.In(kIer), 0x0F) << "IER has four interrupt enables";
  EXPECT_EQ(com.uart.Settings().divisor, 0x1234);
}

TEST(Uart16550, TransmittedBytesReachTheSinkButNotDivisorWrites) {
  Com1 com;
  std::string live;
  com.uart.OnTransmit([&](UINT8 c) { live.push_back(static_cast<char>(c)); });
  com.Out(kLcr, 0x80);
  // This is the divisor's low byte, so it must appear in neither Output nor the sink.
  com.Out(kThr, 0x01);
  com.Out(kLcr, 0x03);
  for (char c : std::string_view("POST\r\n")) com.Out(kThr, static_cast<UINT8>(c));
  EXPECT_EQ(com.uart.Output(), "POST\r\n");
  EXPECT_EQ(live, "POST\r\n");
  com.uart.ClearOutput();
  EXPECT_EQ(com.uart.Output(), "");
}

TEST(Uart16550, LineStatusAlwaysShowsTheTransmitterEmpty) {
  Com1 com;
  // 40 bytes are more than the 16 a real transmit FIFO holds, and the model still reports empty.
  for (int i = 0; i < 40; ++i) com.Out(kThr, 'a');
  EXPECT_EQ(com.In(kLsr) & 0x60, 0x60);
  com.Out(kLsr, 0x00);  // not the driver's to change
  EXPECT_EQ(com.In(kLsr), 0x60);
}

TEST(Uart16550, FifoControlShowsInTheIdentificationRegister) {
  Com1 com;
  // Bit 0 set means that no interrupt is pending.
  EXPECT_EQ(com.In(kIir), 0x01);
  com.Out(kFcr, 0x01);
  EXPECT_EQ(com.In(kIir) & 0xC0, 0xC0);
  com.Out(kIer, 0x02);
  EXPECT_EQ(com.In(kIir), 0xC2) << "transmitter-empty interrupt pending";
  com.Out(kFcr, 0x00);
  EXPECT_EQ(com.In(kIir) & 0xC0, 0x00);
}

TEST(Uart16550, ProgrammedStateIsWhatTheAlreadySetUpCheckAccepts) {
  Com1 com(Uart16550::State::Programmed);
  EXPECT_EQ(com.In(kLcr) & 0x3F, 3);
  EXPECT_EQ(com.In(kIir) & 0xC0, 0xC0);
  // Sets only DLAB and keeps the line format, so the divisor of 1 can be read without disturbing
  // the setup.
  com.Out(kLcr, com.In(kLcr) | 0x80);
  EXPECT_EQ(com.In(kThr) | com.In(kIer) << 8, 1);
}

TEST(Uart16550, ModemStatusShowsAConnectedTerminalAndLoopback) {
  Com1 com;
  EXPECT_EQ(com.In(kMsr), 0xB0) << "0x3FE must not read 0xFF on a board with COM1";
  com.Out(kMcr, 0x10 | 0x03);  // loop, DTR, RTS
  // In loopback DTR shows as DSR (0x20) and RTS as CTS (0x10), in place of the attached terminal's
  // lines.
  EXPECT_EQ(com.In(kMsr), 0x30);
  com.Out(kThr, 'L');
  EXPECT_EQ(com.uart.Output(), "") << "a looped byte left the UART";
  EXPECT_EQ(com.In(kLsr) & 0x01, 0x01);
  // Reading the byte takes it out of the queue, which clears data ready in the next check.
  EXPECT_EQ(com.In(kThr), 'L');
  EXPECT_EQ(com.In(kLsr) & 0x01, 0x00);
}

TEST(Uart16550, ReceivedBytesAreReadInOrder) {
  Com1 com;
  com.uart.Receive("ok");
  EXPECT_EQ(com.In(kThr), 'o');
  EXPECT_EQ(com.In(kThr), 'k');
  EXPECT_EQ(com.In(kLsr) & 0x01, 0);
  com.uart.Receive("zz");
  // Bit 0 keeps the FIFO enabled and bit 1 empties it, dropping both unread bytes.
  com.Out(kFcr, 0x03);  // clear the receive FIFO
  EXPECT_EQ(com.In(kLsr) & 0x01, 0);
}

TEST(Uart16550, ScratchRegisterHoldsItsByte) {
  Com1 com;
  com.Out(kScr, 0x5A);
  EXPECT_EQ(com.In(kScr), 0x5A);
}

TEST(Uart16550, WithoutLegacyDecodeEveryPortReadsAllOnes) {
  Com1 com;
  com.uart.SetDecoded(false);
  for (UINT64 reg = 0; reg < 8; ++reg) EXPECT_EQ(com.In(reg), 0xFF) << "register " << reg;
  com.Out(kThr, 'x');
  EXPECT_EQ(com.uart.Output(), "");
}

TEST(Uart16550, WiderAccessesAreSplitIntoRegisters) {
  Com1 com;
  // A word write at LCR sets LCR then MCR, as the LPC bus would deliver it.
  com.bus.IoWrite(2, kCom1 + kLcr, 0x0B03);
  EXPECT_EQ(com.uart.Lcr(), 0x03);
  EXPECT_EQ(com.uart.Mcr(), 0x0B);
}

}  // namespace
}  // namespace host
