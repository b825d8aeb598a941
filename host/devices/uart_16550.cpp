/*
 * Models a 16550 serial port as a set of byte registers, with no timing. Written bytes go straight
 * to the output and an optional sink, so the transmitter is always reported empty. Received and
 * looped-back bytes wait in one queue that data reads drain. The divisor latch bit in LCR is
 * checked before the first two registers are used, since it redirects them to the divisor.
 */
#include "host/devices/uart_16550.h"

namespace host {
namespace {

enum : UINT64 { kData = 0, kIer = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

constexpr UINT8 kLsrDataReady = 0x01, kLsrThrEmpty = 0x20, kLsrTxEmpty = 0x40;
constexpr UINT8 kMcrLoop = 0x10;
// A terminal is attached: clear to send, data set ready, carrier detect.
constexpr UINT8 kMsrConnected = 0xB0;

}  // namespace

// Any other state leaves the members at their declared initial values. Programmed gives what a
// driver finds after an earlier setup: divisor 1, 8N1 and the FIFO on.
Uart16550::Uart16550(State state) {
  if (state == State::Programmed) {
    divisor_ = 1;
    lcr_ = 0x03;
    fifo_ = true;
    fcr_ = 0x01;
  }
}

UartLineSettings Uart16550::Settings() const {
  // Indexed by LCR bits 4 and 5, so the order matters: 0x1A gives index 1, even parity.
  static constexpr UartParity kParity[] = {UartParity::Odd, UartParity::Even, UartParity::Mark, UartParity::Space};
  const UINT8 dataBits = static_cast<UINT8>(5 + (lcr_ & 0x03));
  const UartParity parity = (lcr_ & 0x08) ? kParity[(lcr_ >> 4) & 0x03] : UartParity::None;
  // Counted in half bits. The long stop setting means one and a half bits with 5 data bits and two
  // bits otherwise.
  const UINT8 stop = (lcr_ & 0x04) ? (dataBits == 5 ? 3 : 4) : 2;
  return {divisor_, dataBits, parity, stop};
}

void Uart16550::Receive(std::string_view bytes) {
  for (char c : bytes) rx_.push_back(static_cast<UINT8>(c));
}

// Works out the pending interrupt afresh from ier_ and the queue, so reading the register
// acknowledges nothing. Received data comes before transmitter empty, and only the first match is
// reported.
UINT8 Uart16550::Iir() const {
  const UINT8 fifoBits = fifo_ ? 0xC0 : 0x00;
  if ((ier_ & 0x01) && !rx_.empty()) return fifoBits | 0x04;
  if (ier_ & 0x02) return fifoBits | 0x02;  // the transmitter is always empty
  return fifoBits | 0x01;
}

UINT8 Uart16550::Msr() const {
  // With DTR and RTS set, 0x01 << 5 and 0x02 << 3 give 0x30.
  if (mcr_ & kMcrLoop) {
    // Loopback wires DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD.
    return static_cast<UINT8>(((mcr_ & 0x01) << 5) | ((mcr_ & 0x02) << 3) | ((mcr_ & 0x04) << 4) | ((mcr_ & 0x08) << 4));
  }
  return kMsrConnected;
}

UINT64 Uart16550::Read(UINT64 offset, UINT32) {
  if (!decoded_) return 0xFF;
  switch (offset) {
    case kData:
      // Tested first so that reading the divisor doesn't consume a received byte.
      if (Dlab()) return divisor_ & 0xFF;
      // front() is undefined on an empty queue, so this check has to come before it.
      if (rx_.empty()) return 0;
      {
        const UINT8 c = rx_.front();
        rx_.pop_front();
        return c;
      }
    case kIer:
      return Dlab() ? divisor_ >> 8 : ier_;
    case kIirFcr:
      return Iir();
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr:
      return kLsrThrEmpty | kLsrTxEmpty | (rx_.empty() ? 0 : kLsrDataReady);
    case kMsr:
      return Msr();
    case kScr:
      return scr_;
  }
  return 0xFF;
}

void Uart16550::Write(UINT64 offset, UINT32, UINT64 value) {
  if (!decoded_) return;
  // The access width is ignored and only the low byte is used. Wider accesses have to be split
  // before they get here.
  const UINT8 v = static_cast<UINT8>(value);
  switch (offset) {
    case kData:
      if (Dlab()) {
        // Replaces one half and keeps the other, so the two bytes can be written in either order.
        divisor_ = static_cast<UINT16>((divisor_ & 0xFF00) | v);
      } else if (mcr_ & kMcrLoop) {
        // A looped byte becomes received data and reaches neither output_ nor the sink.
        rx_.push_back(v);
      } else {
        output_.push_back(static_cast<char>(v));
        // The byte is already in output_ when the sink runs.
        if (sink_) sink_(v);
      }
      break;
    case kIer:
      if (Dlab())
        divisor_ = static_cast<UINT16>((divisor_ & 0x00FF) | (v << 8));
      else
        ier_ = v & 0x0F;
      break;
    case kIirFcr:
      fcr_ = v;
      fifo_ = (v & 0x01) != 0;
      // Only bit 1 drops queued bytes; turning the FIFO off through bit 0 leaves them readable.
      if (v & 0x02) rx_.clear();
      break;
    case kLcr:
      lcr_ = v;
      break;
    case kMcr:
      // Keeps DTR, RTS, OUT1, OUT2 and loop, the bits that exist.
      mcr_ = v & 0x1F;
      break;
    case kScr:
      scr_ = v;
      break;
    default:  // line and modem status are the UART's own
      break;
  }
}

}  // namespace host
