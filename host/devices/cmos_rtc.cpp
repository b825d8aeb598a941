/*
 * Models a battery-backed clock and two 128-byte RAM banks behind index and data ports. Time is
 * held as nanoseconds since 1970: CmosRtc adds the elapsed board clock to a base taken from
 * CmosState and splits the sum into register fields on each read, while a written field is turned
 * back into a new base. When the clock is halted, held_ carries the fields and time stands still.
 * Sync, which the destructor also calls, returns the time to CmosState, so it has to run before
 * the state is saved.
 */
#include "host/devices/cmos_rtc.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace host {
namespace {

constexpr INT64 kNsPerSecond = 1000000000;
constexpr INT64 kSecondsPerDay = 86400;
constexpr UINT8 kRegA = 0x0A, kRegB = 0x0B, kRegC = 0x0C, kRegD = 0x0D, kCentury = 0x32;
constexpr UINT8 kRegBSet = 0x80, kRegBUpdateIrq = 0x10;
constexpr UINT8 kRegCIrq = 0x80, kRegCUpdate = 0x10;
constexpr char kFileMagic[4] = {'C', 'M', 'O', 'S'};
// The sum is 4 + 128 + 128 + 8 + 1 = 269 bytes; Load refuses any other size.
constexpr size_t kFileSize = sizeof kFileMagic + 128 + 128 + 8 + 1;

// Rounds down where plain division rounds toward zero: FloorDiv(-1, 400) is -1, not 0.
constexpr INT64 FloorDiv(INT64 a, INT64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 in the proleptic Gregorian calendar.
constexpr INT64 DaysFromCivil(INT64 y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const INT64 era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month term gives the days before the month, counted from March: April is (153 * 1 + 2) / 5
  // = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 is day 135080 of era 4: 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<INT64>(doe) - 719468;
}

struct Civil {
  INT64 y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(INT64 z) {
  z += 719468;
  const INT64 era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, a 29 February, gives 1459 / 365 = 3
  // and so stays in its own year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<INT64>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr INT64 kMinNs = 0;
const INT64 kMaxNs = RtcTimeToNs({2199, 12, 31, 23, 59, 59});

}  // namespace

// Clamps fields instead of failing, as firmware can write any byte: month 0 becomes January and
// hour 30 becomes 23. A day past the end of its month rolls over, so 30 February 2023 becomes 2
// March.
INT64 RtcTimeToNs(const RtcTime &t) {
  const unsigned month = std::clamp<unsigned>(t.month, 1, 12);
  const unsigned day = std::clamp<unsigned>(t.day, 1, 31);
  const INT64 days = DaysFromCivil(std::clamp<INT64>(t.year, 1970, 2199), month, day);
  const INT64 secs = days * kSecondsPerDay + std::min<INT64>(t.hour, 23) * 3600 + std::min<INT64>(t.minute, 59) * 60 +
                     std::min<INT64>(t.second, 59);
  return secs * kNsPerSecond;
}

RtcTime RtcTimeFromNs(INT64 ns) {
  const INT64 secs = FloorDiv(ns, kNsPerSecond);
  const INT64 days = FloorDiv(secs, kSecondsPerDay);
  const INT64 rest = secs - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  return {static_cast<UINT16>(c.y), static_cast<UINT8>(c.m), static_cast<UINT8>(c.d), static_cast<UINT8>(rest / 3600),
          static_cast<UINT8>(rest / 60 % 60), static_cast<UINT8>(rest % 60)};
}

UINT8 RtcDayOfWeek(INT64 ns) {
  const INT64 days = FloorDiv(FloorDiv(ns, kNsPerSecond), kSecondsPerDay);
  return static_cast<UINT8>((days + 4) % 7 + 1);  // 1970-01-01 was a Thursday
}

CmosState::CmosState() {
  bank0[kRegA] = 0x26;  // 32.768 kHz time base, 1024 Hz periodic rate
  bank0[kRegB] = 0x02;  // 24-hour, BCD
}

void CmosState::LoseBattery() {
  *this = CmosState();
  // The assignment above resets this flag too, so it has to be cleared afterwards.
  batteryGood = false;
}

bool CmosState::Save(const std::string &path) const {
  std::vector<char> out(std::begin(kFileMagic), std::end(kFileMagic));
  out.insert(out.end(), bank0.begin(), bank0.end());
  out.insert(out.end(), bank1.begin(), bank1.end());
  // The time goes out lowest byte first whatever the host's byte order, and Load joins it the same
  // way.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<UINT64>(rtcNs) >> (8 * i)));
  out.push_back(batteryGood ? 1 : 0);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

bool CmosState::Load(const std::string &path) {
  std::error_code ec;
  // On an error file_size returns a value that cannot match, so a missing file is refused here.
  if (std::filesystem::file_size(path, ec) != kFileSize || ec) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<char> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (in.size() != kFileSize || !std::equal(std::begin(kFileMagic), std::end(kFileMagic), in.begin())) return false;
  size_t at = sizeof kFileMagic;
  UINT64 ns = 0;
  // The inner cast keeps a char of 0x80 or more from being sign-extended over the higher bytes.
  for (int i = 0; i < 8; ++i) ns |= static_cast<UINT64>(static_cast<UINT8>(in[at + 256 + i])) << (8 * i);
  const INT64 time = static_cast<INT64>(ns);
  const UINT8 battery = static_cast<UINT8>(in[at + 264]);
  // The checks all come before the first assignment, so a refused file leaves the state as it was.
  if (time < kMinNs || time > kMaxNs || battery > 1) return false;
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), 128, bank0.begin());
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at + 128), 128, bank1.begin());
  rtcNs = time;
  batteryGood = battery == 1;
  return true;
}

CmosRtc::Fields CmosRtc::FieldsFromNs(INT64 ns) {
  const RtcTime t = RtcTimeFromNs(ns);
  return {t.second, t.minute, t.hour, t.day, t.month, static_cast<UINT8>(t.year % 100), static_cast<UINT8>(t.year / 100)};
}

CmosRtc::CmosRtc(CmosState &state, Clock &clock)
    : state_(state), clock_(clock), baseNs_(state.rtcNs), attachNs_(clock.NowNs()), held_(FieldsFromNs(state.rtcNs)) {
  // Starting at the present second keeps the first read of register C from reporting an update
  // that never took place.
  lastFlagSecond_ = FloorDiv(NowNs(), kNsPerSecond);
}

CmosRtc::~CmosRtc() { Sync(); }

void CmosRtc::Sync() { state_.rtcNs = NowNs(); }

INT64 CmosRtc::NowNs() const {
  if (Halted()) {
    return RtcTimeToNs({static_cast<UINT16>(held_.century * 100 + held_.year), held_.month, held_.day, held_.hour,
                        held_.minute, held_.second});
  }
  // The cap keeps Sync from storing a time that Load would refuse.
  return std::min(baseNs_ + static_cast<INT64>(clock_.NowNs() - attachNs_), kMaxNs);
}

void CmosRtc::SetNow(const RtcTime &t) {
  baseNs_ = RtcTimeToNs(t);
  attachNs_ = clock_.NowNs();
  // A halted clock answers from held_, so it must be set as well for the new time to show.
  held_ = FieldsFromNs(baseNs_);
}

bool CmosRtc::UpdateInProgress() const {
  if (updateHeld_) return true;
  if (Halted()) return false;
  const INT64 frac = NowNs() - FloorDiv(NowNs(), kNsPerSecond) * kNsPerSecond;
  // The window lies around each second boundary: kUipBeforeNs before it and kUpdateNs after it.
  return frac >= kNsPerSecond - static_cast<INT64>(kUipBeforeNs) || frac < static_cast<INT64>(kUpdateNs);
}

CmosRtc::Fields CmosRtc::Current() const {
  return Halted() ? held_ : FieldsFromNs(NowNs());
}

// Makes the fields the new base. Keeping the fraction lets a write to a running clock leave the
// next tick where it was; without it the clock starts on a whole second.
void CmosRtc::Apply(const Fields &f, bool keepFraction) {
  const INT64 now = NowNs();
  const INT64 fraction = keepFraction ? now - FloorDiv(now, kNsPerSecond) * kNsPerSecond : 0;
  // A century byte the firmware never set reads 0; the board's clock runs in 19xx or 20xx.
  const UINT16 century = f.century >= 19 ? f.century : 20;
  baseNs_ = RtcTimeToNs({static_cast<UINT16>(century * 100 + f.year % 100), f.month, f.day, f.hour, f.minute, f.second}) +
            fraction;
  // Must move together with baseNs_, or the time already elapsed would be added a second time.
  attachNs_ = clock_.NowNs();
}

UINT8 CmosRtc::Encode(UINT8 v) const { return Binary() ? v : static_cast<UINT8>((v / 10) << 4 | (v % 10)); }

UINT8 CmosRtc::Decode(UINT8 v) const { return Binary() ? v : static_cast<UINT8>((v >> 4) * 10 + (v & 0x0F)); }

// In 12-hour mode bit 7 marks the afternoon: in BCD, hour 0 reads 0x12 and hour 13 reads 0x81.
UINT8 CmosRtc::EncodeHour(UINT8 h) const {
  if (Hour24()) return Encode(h);
  const UINT8 twelve = h % 12 == 0 ? 12 : h % 12;
  return static_cast<UINT8>(Encode(twelve) | (h >= 12 ? 0x80 : 0));
}

UINT8 CmosRtc::DecodeHour(UINT8 v) const {
  if (Hour24()) return Decode(v);
  const UINT8 twelve = Decode(v & 0x7F);
  // The remainder turns 12 into 0 before the afternoon offset: BCD 0x12 gives hour 0 and 0x92
  // gives hour 12.
  return static_cast<UINT8>(twelve % 12 + ((v & 0x80) ? 12 : 0));
}

UINT8 CmosRtc::ReadBank0(UINT8 index) {
  const Fields f = Current();
  switch (index) {
    case 0x00: return Encode(f.second);
    case 0x02: return Encode(f.minute);
    case 0x04: return EncodeHour(f.hour);
    case 0x06: return RtcDayOfWeek(NowNs());
    case 0x07: return Encode(f.day);
    case 0x08: return Encode(f.month);
    case 0x09: return Encode(f.year);
    case kCentury: return Encode(f.century);
    case kRegA: {
      ++registerAReads_;
      const UINT8 v = static_cast<UINT8>((state_.bank0[kRegA] & 0x7F) | (UpdateInProgress() ? 0x80 : 0));
      // Each read costs clock time, so a loop polling this register moves a running clock forward.
      // The bit is sampled before the advance.
      clock_.Advance(kRegisterAReadNs);
      return v;
    }
    case kRegC: {
      const INT64 second = FloorDiv(NowNs(), kNsPerSecond);
      UINT8 flags = 0;
      // Set once if the second has changed since the last read, however many seconds went by;
      // storing the second below clears it.
      if (!Halted() && second != lastFlagSecond_) flags |= kRegCUpdate;
      // The update flag and its interrupt enable are both bit 0x10, so one chain of ANDs tests the
      // two.
      if (flags & kRegCUpdate & state_.bank0[kRegB] & kRegBUpdateIrq) flags |= kRegCIrq;
      lastFlagSecond_ = second;
      return flags;
    }
    case kRegD: return state_.batteryGood ? 0x80 : 0x00;
    default: return state_.bank0[index];
  }
}

void CmosRtc::WriteBank0(UINT8 index, UINT8 value) {
  Fields f = Current();
  UINT8 *field = nullptr;
  switch (index) {
    case 0x00: field = &f.second; break;
    case 0x02: field = &f.minute; break;
    case 0x04:
      f.hour = DecodeHour(value);
      break;
    case 0x07: field = &f.day; break;
    case 0x08: field = &f.month; break;
    case 0x09: field = &f.year; break;
    case kCentury: field = &f.century; break;
    case 0x06:  // the day of the week follows the date
    case kRegC:
    case kRegD:
      return;
    case kRegA:
      // Bit 7 is worked out on each read, so a written one is dropped.
      state_.bank0[kRegA] = value & 0x7F;
      return;
    case kRegB: {
      const bool wasHalted = Halted();
      // Must come before register B is stored: once halted, Current() returns held_ itself and the
      // running time would be lost.
      if (!wasHalted && (value & kRegBSet)) held_ = Current();
      state_.bank0[kRegB] = value;
      if (wasHalted && !(value & kRegBSet)) Apply(held_, false);
      return;
    }
    default:
      state_.bank0[index] = value;
      return;
  }
  // The hour is already decoded, as its afternoon bit needs DecodeHour, and leaves field null.
  if (field) *field = Decode(value);
  // A halted clock collects the fields as written, so a date may be incomplete between writes; a
  // running one converts and clamps after each write.
  if (Halted())
    held_ = f;
  else
    Apply(f, true);
}

UINT64 CmosRtc::Read(UINT64 offset, UINT32) {
  switch (offset) {
    case 0: return index0_;
    // Only the low seven bits select a register, though the index port reads back what was
    // written.
    case 1: return ReadBank0(index0_ & 0x7F);
    case 2: return index1_;
    default: return state_.bank1[index1_ & 0x7F];
  }
}

void CmosRtc::Write(UINT64 offset, UINT32, UINT64 value) {
  const UINT8 v = static_cast<UINT8>(value);
  switch (offset) {
    case 0: index0_ = v; break;
    case 1: WriteBank0(index0_ & 0x7F, v); break;
    case 2: index1_ = v; break;
    default: state_.bank1[index1_ & 0x7F] = v; break;
  }
}

}  // namespace host
