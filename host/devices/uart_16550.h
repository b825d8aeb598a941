// A 16550 UART (COM1 at 0x3F8 on this board). Transmission is instant, so the line status always
// shows the transmitter empty; what the firmware sends collects in a host buffer the runner
// prints, and the line settings it programmed can be checked.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

enum class UartParity : UINT8 { None, Odd, Even, Mark, Space };

struct UartLineSettings {
  UINT16 divisor;
  UINT8 dataBits;    // 5 to 8
  UartParity parity;
  UINT8 stopHalves;  // stop bits in halves: 2 (one), 3 (one and a half), 4 (two)
  UINT32 BaudRate() const { return divisor ? 115200 / divisor : 0; }
  friend bool operator==(const UartLineSettings &, const UartLineSettings &) = default;
};

class Uart16550 : public IoDevice {
 public:
  enum class State {
    PowerOn,    // registers as after reset: LCR 0, divisor 0, FIFO off
    Programmed  // as an earlier boot phase left it: 115200 baud, 8N1, FIFO on
  };
  explicit Uart16550(State state = State::PowerOn);

  static constexpr UINT64 kCom1 = 0x3F8;
  static constexpr UINT64 kPorts = 8;

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  bool Claims(UINT64, UINT32 width) override { return width == 1; }

  // A board without the legacy UART decoded: every port reads 0xFF and writes vanish.
  void SetDecoded(bool decoded) { decoded_ = decoded; }
  bool Decoded() const { return decoded_; }

  // Host side.
  const std::string &Output() const { return output_; }
  void ClearOutput() { output_.clear(); }
  void OnTransmit(std::function<void(UINT8)> sink) { sink_ = std::move(sink); }
  void Receive(std::string_view bytes);  // bytes arriving from the terminal
  UartLineSettings Settings() const;
  UINT8 Lcr() const { return lcr_; }
  UINT8 Ier() const { return ier_; }
  UINT8 Mcr() const { return mcr_; }
  UINT8 Scratch() const { return scr_; }
  bool FifoEnabled() const { return fifo_; }

 private:
  bool Dlab() const { return (lcr_ & 0x80) != 0; }
  UINT8 Iir() const;
  UINT8 Msr() const;

  bool decoded_ = true;
  UINT16 divisor_ = 0;
  UINT8 ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, fcr_ = 0;
  bool fifo_ = false;
  std::deque<UINT8> rx_;
  std::string output_;
  std::function<void(UINT8)> sink_;
};

}  // namespace host
