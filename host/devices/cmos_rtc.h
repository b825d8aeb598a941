// CMOS RAM and the real-time clock: bank 0 at index/data ports 0x70/0x71 (128 bytes, bit 7 of the
// index masks NMI), bank 1 at 0x72/0x73 (128 bytes). Registers 0-9 and the century byte 0x32 show
// the clock, which runs from a base time on the virtual clock; registers A-D give the update flag,
// the data mode (BCD or binary, 12- or 24-hour) and the battery state. The bytes and the clock
// live in a CmosState that the runner keeps across resets, as the battery does.
#pragma once

#include <array>
#include <string>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

struct RtcTime {
  UINT16 year;  // full year, 1970-2199 (later years are clamped)
  UINT8 month, day, hour, minute, second;
  friend bool operator==(const RtcTime &, const RtcTime &) = default;
};

// Nanoseconds since 1970-01-01 00:00:00 of the board's local time (the RTC knows no zone).
INT64 RtcTimeToNs(const RtcTime &t);
RtcTime RtcTimeFromNs(INT64 ns);
// 1 (Sunday) to 7, as register 6 counts.
UINT8 RtcDayOfWeek(INT64 ns);

struct CmosState {
  std::array<UINT8, 128> bank0{};
  std::array<UINT8, 128> bank1{};
  INT64 rtcNs = RtcTimeToNs({2024, 1, 1, 0, 0, 0});
  bool batteryGood = true;

  CmosState();
  // A lost battery: the bytes are gone and register D says so.
  void LoseBattery();
  // The runner's file: both banks, the clock and the battery flag. Load refuses a file of any
  // other size and leaves the state unchanged.
  bool Save(const std::string &path) const;
  bool Load(const std::string &path);
};

class CmosRtc : public IoDevice {
 public:
  // The clock continues from state.rtcNs; the state is brought up to date on Sync and when the
  // device goes away (the end of a boot), so the next boot's clock goes on where this one stood.
  CmosRtc(CmosState &state, Clock &clock);
  ~CmosRtc() override;
  CmosRtc(const CmosRtc &) = delete;
  CmosRtc &operator=(const CmosRtc &) = delete;

  static constexpr UINT64 kPort = 0x70;
  static constexpr UINT64 kPorts = 4;
  // Reading register A takes this much virtual time, as a slow bus cycle does, so a loop that
  // waits for the update flag to fall makes progress.
  static constexpr UINT64 kRegisterAReadNs = 1000;
  // The update flag rises this long before each second and stays up through the update.
  static constexpr UINT64 kUipBeforeNs = 244000;
  static constexpr UINT64 kUpdateNs = 1984000;

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  bool Claims(UINT64, UINT32 width) override { return width == 1; }

  // Host side.
  INT64 NowNs() const;
  RtcTime Now() const { return RtcTimeFromNs(NowNs()); }
  void SetNow(const RtcTime &t);
  bool NmiMasked() const { return (index0_ & 0x80) != 0; }
  UINT8 Index0() const { return index0_; }
  UINT8 Index1() const { return index1_; }
  // A clock whose update flag never falls (a failing RTC), for code that waits on it.
  void HoldUpdateFlag(bool held) { updateHeld_ = held; }
  // Register A reads so far.
  UINT64 RegisterAReads() const { return registerAReads_; }
  void Sync();

 private:
  struct Fields {
    UINT8 second, minute, hour, day, month, year, century;
  };
  static Fields FieldsFromNs(INT64 ns);
  bool Binary() const { return (state_.bank0[0x0B] & 0x04) != 0; }
  bool Hour24() const { return (state_.bank0[0x0B] & 0x02) != 0; }
  bool Halted() const { return (state_.bank0[0x0B] & 0x80) != 0; }
  bool UpdateInProgress() const;
  Fields Current() const;
  void Apply(const Fields &f, bool keepFraction);
  UINT8 ReadBank0(UINT8 index);
  void WriteBank0(UINT8 index, UINT8 value);
  UINT8 Encode(UINT8 v) const;
  UINT8 Decode(UINT8 v) const;
  UINT8 EncodeHour(UINT8 h) const;
  UINT8 DecodeHour(UINT8 v) const;

  CmosState &state_;
  Clock &clock_;
  INT64 baseNs_;
  UINT64 attachNs_;
  Fields held_{};  // the registers being set while register B's SET bit is on
  INT64 lastFlagSecond_;
  UINT8 index0_ = 0, index1_ = 0;
  bool updateHeld_ = false;
  UINT64 registerAReads_ = 0;
};

}  // namespace host
