/*
 * Drives the CMOS clock chip through its index and data ports and checks time keeping, register
 * formats, the update flag and the two banks of bytes. The bytes, the time and the battery flag
 * live in a CmosState outside the device, so a test can destroy one Rtc and build another on the
 * same state to play a reset. Time passes only on the virtual clock. The calendar helpers are
 * checked first against the C library, because later tests use them to work out expected values.
 * The file tests at the end cover saving and loading that state.
 */
#include "host/devices/cmos_rtc.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace host {
namespace {

// The virtual clock counts in nanoseconds.
constexpr INT64 kSecond = 1000000000;

// One boot's view of the chip: a new clock and bus around a CmosState that the caller owns and
// must keep alive. Ports 0x70 to 0x73 form two index and data pairs, one for each bank.
struct Rtc {
  Clock clock;
  IoBus bus;
  CmosState &state;
  std::unique_ptr<CmosRtc> rtc;
  explicit Rtc(CmosState &s) : state(s), rtc(std::make_unique<CmosRtc>(s, clock)) { bus.MapPorts(0x70, 4, rtc.get()); }
  // Selects and then reads, so it leaves the index changed. Reading register 0x0C this way also
  // clears it.
  UINT8 Get(UINT8 index) {
    bus.IoWrite(1, 0x70, index);
    return static_cast<UINT8>(bus.IoRead(1, 0x71));
  }
  void Set(UINT8 index, UINT8 v) {
    bus.IoWrite(1, 0x70, index);
    bus.IoWrite(1, 0x71, v);
  }
  UINT8 Get1(UINT8 index) {
    bus.IoWrite(1, 0x72, index);
    return static_cast<UINT8>(bus.IoRead(1, 0x73));
  }
  void Set1(UINT8 index, UINT8 v) {
    bus.IoWrite(1, 0x72, index);
    bus.IoWrite(1, 0x73, v);
  }
};

// The calendar arithmetic checked against the C library's own.
TEST(RtcCalendar, AgreesWithTheCLibrary) {
  // Picked for the edges: the epoch, leap days in 2000 and 2024, 2100 which has no leap day, the
  // first second past a signed 32-bit time, and the last second of 2199.
  const std::time_t instants[] = {0,          951782400 /* 2000-02-29 */, 951868799,  978307199,
                                  1709251199 /* 2024-02-29 23:59:59 */,   2147483648, 4107542400 /* 2100-03-01 */,
                                  946684799,  1704067200,                 7258118399 /* 2199-12-31 23:59:59 */};
  for (std::time_t t : instants) {
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    const RtcTime r = RtcTimeFromNs(static_cast<INT64>(t) * kSecond);
    EXPECT_EQ(r, (RtcTime{static_cast<UINT16>(tm.tm_year + 1900), static_cast<UINT8>(tm.tm_mon + 1),
                          static_cast<UINT8>(tm.tm_mday), static_cast<UINT8>(tm.tm_hour),
                          static_cast<UINT8>(tm.tm_min), static_cast<UINT8>(tm.tm_sec)}))
        << t;
    // The C library counts Sunday as 0 and the chip counts it as 1.
    EXPECT_EQ(RtcDayOfWeek(static_cast<INT64>(t) * kSecond), tm.tm_wday + 1) << t;
    EXPECT_EQ(RtcTimeToNs(r), static_cast<INT64>(t) * kSecond) << t;
  }
}

// One moment and the register bytes that show it under a given register B. Bit 1 of regB selects
// 24-hour mode and bit 2 selects binary instead of BCD.
struct ModeCase {
  const char *name;
  UINT8 regB;
  RtcTime time;
  UINT8 sec, min, hour, day, month, year, century;
};

// In 12-hour mode bit 7 of the hour marks the afternoon, and both midnight and noon are hour 12.
// So 13:05 in BCD has hour 0x01 | 0x80 = 0x81, midnight is 0x12 and noon is 0x12 | 0x80 = 0x92.
const ModeCase kModes[] = {
    {"BCD 24-hour", 0x02, {2024, 2, 29, 13, 5, 9}, 0x09, 0x05, 0x13, 0x29, 0x02, 0x24, 0x20},
    {"binary 24-hour", 0x06, {2024, 2, 29, 13, 5, 9}, 9, 5, 13, 29, 2, 24, 20},
    {"BCD 12-hour afternoon", 0x00, {2024, 2, 29, 13, 5, 9}, 0x09, 0x05, 0x81, 0x29, 0x02, 0x24, 0x20},
    {"binary 12-hour afternoon", 0x04, {2024, 2, 29, 23, 59, 58}, 58, 59, 0x80 | 11, 29, 2, 24, 20},
    {"BCD 12-hour midnight", 0x00, {1999, 12, 31, 0, 30, 0}, 0x00, 0x30, 0x12, 0x31, 0x12, 0x99, 0x19},
    {"BCD 12-hour noon", 0x00, {2000, 1, 1, 12, 0, 0}, 0x00, 0x00, 0x92, 0x01, 0x01, 0x00, 0x20},
    {"binary 12-hour midnight", 0x04, {2100, 3, 1, 0, 0, 1}, 1, 0, 12, 1, 3, 0, 21},
};

TEST(CmosRtc, TimeRegistersFollowTheDataModeOfRegisterB) {
  for (const auto &c : kModes) {
    CmosState state;
    Rtc r(state);
    r.rtc->SetNow(c.time);
    // The mode changes after the time was set, so the same moment has to be shown in the new
    // format.
    r.Set(0x0B, c.regB);
    const UINT8 got[] = {r.Get(0), r.Get(2), r.Get(4), r.Get(7), r.Get(8), r.Get(9), r.Get(0x32)};
    const UINT8 want[] = {c.sec, c.min, c.hour, c.day, c.month, c.year, c.century};
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << c.name << ", field " << i;
    EXPECT_EQ(r.Get(6), RtcDayOfWeek(RtcTimeToNs(c.time))) << c.name;
  }
}

TEST(CmosRtc, SettingTheClockUnderSetTakesEffectWhenSetIsCleared) {
  for (const auto &c : kModes) {
    CmosState state;
    Rtc r(state);
    // Bit 7 is SET. The mode bits go in with the same write, so the fields below are already
    // written in the format they will be read in.
    r.Set(0x0B, c.regB | 0x80);
    r.Set(0, c.sec);
    r.Set(2, c.min);
    r.Set(4, c.hour);
    r.Set(7, c.day);
    r.Set(8, c.month);
    r.Set(9, c.year);
    r.Set(0x32, c.century);
    r.clock.Advance(5 * kSecond);  // the clock stands while SET is on
    // Clearing SET starts the clock from the written fields; the five seconds above must not
    // appear in the result.
    r.Set(0x0B, c.regB);
    EXPECT_EQ(r.rtc->Now(), c.time) << c.name;
    r.clock.Advance(2 * kSecond);
    EXPECT_EQ(r.rtc->NowNs(), RtcTimeToNs(c.time) + 2 * kSecond) << c.name;
  }
}

TEST(CmosRtc, ClockRunsOnVirtualTime) {
  CmosState state;
  Rtc r(state);
  r.rtc->SetNow({2024, 12, 31, 23, 59, 30});
  // 45 seconds after 23:59:30 on the last day of the year carries through every field up to the
  // year.
  r.clock.Advance(45 * kSecond);
  EXPECT_EQ(r.rtc->Now(), (RtcTime{2025, 1, 1, 0, 0, 15}));
  EXPECT_EQ(r.Get(9), 0x25);
  EXPECT_EQ(r.Get(0), 0x15);
}

TEST(CmosRtc, WritingOneFieldOutsideSetKeepsTheOthersAndTheFraction) {
  CmosState state;
  Rtc r(state);
  r.rtc->SetNow({2024, 6, 1, 10, 20, 30});
  r.clock.Advance(kSecond / 2);
  // SET is off, so this changes the running clock at once. The half second already passed must
  // survive: with the other half added below, the seconds go from 30 to 31.
  r.Set(2, 0x45);
  EXPECT_EQ(r.rtc->Now(), (RtcTime{2024, 6, 1, 10, 45, 30}));
  r.clock.Advance(kSecond / 2);
  EXPECT_EQ(r.rtc->Now().second, 31);
}

TEST(CmosRtc, GarbageInTheTimeRegistersStaysWithinTheCalendar) {
  CmosState state;
  Rtc r(state);
  // SET together with 24-hour BCD, so the bad fields are all in place before the clock takes them
  // over.
  r.Set(0x0B, 0x82);
  r.Set(8, 0x13);  // month 13
  r.Set(7, 0x99);  // day 99
  r.Set(4, 0x3F);
  // Century 0 would put the year before 1970, the lowest year accepted below.
  r.Set(0x32, 0x00);
  r.Set(0x0B, 0x02);
  // Only the ranges are checked; which valid date the garbage turns into is left open.
  const RtcTime t = r.rtc->Now();
  EXPECT_GE(t.year, 1970);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_LE(t.hour, 23);
}

TEST(CmosRtc, UpdateFlagRisesBeforeEachSecondAndAPollingLoopEnds) {
  CmosState state;
  Rtc r(state);
  const UINT64 second = static_cast<UINT64>(kSecond);
  // Stops 10000 ns short of the window in which the update flag is up, and the next Advance closes
  // that gap.
  r.clock.Advance(second - CmosRtc::kUipBeforeNs - 10000);
  EXPECT_EQ(r.Get(0x0A) & 0x80, 0) << "too early for the update flag";
  r.clock.Advance(10000);
  EXPECT_EQ(r.Get(0x0A) & 0x80, 0x80);
  // As the SMI hook waits: 0x8A selects register A with NMI masked, then poll.
  r.bus.IoWrite(1, 0x70, 0x8A);
  EXPECT_TRUE(r.rtc->NmiMasked());
  EXPECT_EQ(r.bus.IoRead(1, 0x70), 0x8Au) << "the index reads back for the SMI hook to restore";
  // The loop never calls Advance, so it can end only because the port reads themselves move
  // virtual time. The limit turns a flag that never falls into a failed test instead of a hang.
  int polls = 0;
  while ((r.bus.IoRead(1, 0x71) & 0x80) && polls < 100000) ++polls;
  EXPECT_LT(polls, 100000) << "update flag never fell";
  EXPECT_GE(r.clock.NowNs(), second + CmosRtc::kUpdateNs);
  r.Set(0x0B, 0x82);
  // Long enough to reach the next update window, had the clock not been stopped by SET.
  r.clock.Advance(second - CmosRtc::kUipBeforeNs);
  EXPECT_EQ(r.Get(0x0A) & 0x80, 0) << "no update while SET is on";
}

TEST(CmosRtc, RegisterAKeepsItsRateBitsAndRegistersCAndDAreTheChips) {
  CmosState state;
  Rtc r(state);
  // Half a second is well away from the update window, so bit 7 of register A reads 0.
  r.clock.Advance(kSecond / 2);
  EXPECT_EQ(r.Get(0x0A), 0x26);
  // Bit 7 is the chip's own update flag and is not stored: 0xA6 without it is 0x26.
  r.Set(0x0A, 0xA6);
  EXPECT_EQ(r.Get(0x0A), 0x26);
  EXPECT_EQ(r.Get(0x0D), 0x80) << "battery good";
  r.Set(0x0D, 0);
  EXPECT_EQ(r.Get(0x0D), 0x80);
  // This read throws away flags that are already pending, so the next one starts from 0.
  r.Get(0x0C);
  EXPECT_EQ(r.Get(0x0C), 0x00);
  r.clock.Advance(kSecond);
  // The second that has just passed left the update-ended flag, 0x10, pending. Once its interrupt
  // is enabled, the request bit 0x80 joins it, which gives 0x90.
  r.Set(0x0B, 0x12);  // update-ended interrupt enabled
  EXPECT_EQ(r.Get(0x0C), 0x90);
  EXPECT_EQ(r.Get(0x0C), 0x00) << "register C clears on read";
}

TEST(CmosRtc, BytesOfBothBanksSurviveAResetAndTheClockGoesOn) {
  CmosState state;
  {
    Rtc boot1(state);
    boot1.rtc->SetNow({2024, 3, 10, 8, 0, 0});
    boot1.Set(0x40, 0xA5);
    // 0xC0 & 0x7F is 0x40, so this overwrites the 0xA5 written just before.
    boot1.Set(0xC0, 0x5A);  // bit 7 masks NMI: still byte 0x40 of bank 0
    boot1.Set1(0x10, 0x77);
    boot1.Set1(0x90, 0x66);  // bank 1 has 128 bytes: 0x90 is byte 0x10
    boot1.clock.Advance(90 * kSecond);
  }  // the boot ends; the device goes with it
  // This Rtc has a clock of its own, so the 90 seconds from the first boot can only have come
  // through state.
  Rtc boot2(state);
  EXPECT_EQ(boot2.Get(0x40), 0x5A);
  EXPECT_EQ(boot2.Get1(0x10), 0x66);
  EXPECT_EQ(boot2.rtc->Now(), (RtcTime{2024, 3, 10, 8, 1, 30}));
  EXPECT_EQ(state.bank0[0x40], 0x5A);
}

TEST(CmosRtc, ALostBatteryClearsTheBytesAndRegisterDSaysSo) {
  CmosState state;
  state.bank0[0x50] = 1;
  state.LoseBattery();
  Rtc r(state);
  EXPECT_EQ(r.Get(0x50), 0);
  EXPECT_EQ(r.Get(0x0D), 0x00);
}

// Gives each test a directory named after the process and the test, so parallel runs do not share
// files, and removes it afterwards.
class CmosFile : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("cmos_test_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Path(const char *name) { return (dir / name).string(); }
};

TEST_F(CmosFile, SavesAndLoadsBothBanksTheClockAndTheBattery) {
  CmosState a;
  a.bank0[0x20] = 0x11;
  a.bank1[0x7F] = 0x22;
  // The extra 123 ns show that the file keeps the part below a second.
  a.rtcNs = RtcTimeToNs({2030, 1, 2, 3, 4, 5}) + 123;
  // A new CmosState starts with a good battery, so false after loading must have come from the
  // file.
  a.batteryGood = false;
  ASSERT_TRUE(a.Save(Path("cmos.bin")));
  CmosState b;
  ASSERT_TRUE(b.Load(Path("cmos.bin")));
  EXPECT_EQ(b.bank0, a.bank0);
  EXPECT_EQ(b.bank1, a.bank1);
  EXPECT_EQ(b.rtcNs, a.rtcNs);
  EXPECT_FALSE(b.batteryGood);
}

TEST_F(CmosFile, RefusesDamagedFilesAndKeepsItsState) {
  CmosState good;
  good.bank0[0x40] = 0x42;
  ASSERT_TRUE(good.Save(Path("good.bin")));
  std::ifstream in(Path("good.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Damage {
    const char *name;
    std::string bytes;
  };
  std::string badMagic = bytes;
  badMagic[0] = 'X';
  std::string farFuture = bytes;
  // The clock follows the 4 magic bytes and the 256 bytes of the banks; offset 7 is its highest
  // byte, the file being little-endian. The next case puts 0x80 there, which sets the sign bit.
  farFuture[4 + 256 + 7] = 0x7F;  // a clock past year 2199
  std::string negative = bytes;
  negative[4 + 256 + 7] = static_cast<char>(0x80);
  std::string badFlag = bytes;
  // The battery flag is the last byte, and 2 is neither true nor false.
  badFlag.back() = 2;
  const Damage damages[] = {{"empty", ""},          {"short", bytes.substr(0, bytes.size() - 1)},
                            {"long", bytes + "x"},  {"magic", badMagic},
                            {"future", farFuture},  {"negative", negative},
                            {"flag", badFlag}};
  for (const auto &d : damages) {
    {
      // The stream lives in its own block so that it is flushed and closed before Load opens the
      // file.
      std::ofstream out(Path("bad.bin"), std::ios::binary | std::ios::trunc);
      out << d.bytes;
    }
    CmosState s;
    // A marker: if a refused file changed anything before the error was found, this byte could
    // differ.
    s.bank0[0x40] = 0x99;
    EXPECT_FALSE(s.Load(Path("bad.bin"))) << d.name;
    EXPECT_EQ(s.bank0[0x40], 0x99) << d.name;
  }
  CmosState s;
  EXPECT_FALSE(s.Load(Path("missing.bin")));
}

}  // namespace
}  // namespace host
