// EfiTimeToSeconds against known epochs and against the C library's timegm, and the firmware's
// own 40-byte descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "variables/auth_time.h"

namespace {

using variables::EfiTimeToSeconds;

// Whatever is not named stays zero: nanoseconds, time zone, daylight and pad bytes. Month and day
// count from 1.
EFI_TIME At(UINT16 y, UINT8 mo, UINT8 d, UINT8 h = 0, UINT8 mi = 0, UINT8 s = 0) {
  EFI_TIME t{};
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  t.Minute = mi;
  t.Second = s;
  return t;
}

struct EpochCase {
  EFI_TIME time;
  UINT64 seconds;
};

// The rows sit on both sides of the places where calendar arithmetic goes wrong. 1972-02-29 is 2 *
// 365 + 31 + 28 = 789 days after the epoch, and 789 * 86400 = 68169600; the next day must be 1
// March, 86400 more.
const EpochCase kEpochs[] = {
    {At(1970, 1, 1), 0},
    {At(1970, 1, 2), 86400},
    {At(1972, 2, 29), 68169600},  // the first leap day after the epoch
    {At(1972, 3, 1), 68256000},
    {At(1973, 1, 1), 94694400},
    {At(2000, 2, 29, 12), 951825600},  // divisible by 400: a leap year
    {At(2000, 3, 1), 951868800},
    {At(2038, 1, 19, 3, 14, 7), 2147483647},
    {At(2038, 1, 19, 3, 14, 8), 2147483648},   // past 31 bits
    {At(2100, 2, 28, 23, 59, 59), 4107542399},  // divisible by 100: not a leap year
    {At(2100, 3, 1), 4107542400},
    {At(2106, 2, 7, 6, 28, 16), 4294967296},  // past 32 bits
    {At(2400, 2, 29), 13574563200},
    {At(2025, 1, 1, 10), 1735725600},
    {At(2016, 12, 31, 23, 59, 60), 1483228800},  // a leap second reads as the next second
    {At(9999, 12, 31, 23, 59, 59), 253402300799},
};

TEST(EfiTimeToSeconds, KnownEpochs) {
  for (const EpochCase &c : kEpochs) {
    UINT64 seconds = 0;
    ASSERT_EQ(EfiTimeToSeconds(c.time, seconds), EFI_SUCCESS) << c.time.Year << "-" << +c.time.Month;
    EXPECT_EQ(seconds, c.seconds) << c.time.Year << "-" << +c.time.Month << "-" << +c.time.Day;
  }
}

// Every day from 1970 to 2500 at a time of day that moves, against glibc's own calendar.
TEST(EfiTimeToSeconds, AgreesWithTimegmAcrossCenturies) {
  std::tm tm{};
  tm.tm_year = 70;
  tm.tm_mday = 1;
  // 531 * 365 = 193815 days, which reaches into 2500.
  for (int day = 0; day < 531 * 365; day += 1) {
    std::tm t = tm;
    // Runs past the end of the month on purpose: day 59 asks for 60 January, which timegm turns
    // into 1 March 1970.
    t.tm_mday = 1 + day;
    t.tm_hour = day % 24;
    t.tm_min = (day * 7) % 60;
    t.tm_sec = (day * 13) % 60;
    // Has to come before At, which reads the fields that timegm has brought into range.
    const time_t expected = timegm(&t);  // normalises t into a calendar date
    const EFI_TIME e = At(UINT16(t.tm_year + 1900), UINT8(t.tm_mon + 1), UINT8(t.tm_mday), UINT8(t.tm_hour),
                          UINT8(t.tm_min), UINT8(t.tm_sec));
    UINT64 seconds = 0;
    ASSERT_EQ(EfiTimeToSeconds(e, seconds), EFI_SUCCESS);
    ASSERT_EQ(seconds, UINT64(expected)) << e.Year << "-" << +e.Month << "-" << +e.Day;
  }
}

TEST(EfiTimeToSeconds, RefusesFieldsOutsideTheirRange) {
  // Second 61 is out, while 60 is taken as a leap second in kEpochs. The last row is a time with
  // all fields zero.
  const EFI_TIME bad[] = {
      At(1969, 12, 31, 23, 59, 59), At(2025, 0, 1), At(2025, 13, 1), At(2025, 1, 0), At(2025, 1, 32),
      At(2025, 1, 1, 24),           At(2025, 1, 1, 0, 60), At(2025, 1, 1, 0, 0, 61), At(0, 0, 0),
  };
  for (const EFI_TIME &t : bad) {
    UINT64 seconds = 77;
    EXPECT_EQ(EfiTimeToSeconds(t, seconds), EFI_INVALID_PARAMETER)
        << t.Year << "-" << +t.Month << "-" << +t.Day << " " << +t.Hour << ":" << +t.Minute << ":" << +t.Second;
    EXPECT_EQ(seconds, 77u) << "nothing written on failure";
  }
}

TEST(EfiTimeToSeconds, IgnoresTheFieldsOutsideTheCalendar) {
  EFI_TIME t = At(2025, 1, 1, 10);
  t.Nanosecond = 999999999;
  // The zone is not applied: the result is the same 1735725600 that kEpochs has for this time with
  // no zone set.
  t.TimeZone = -480;
  t.Daylight = 1;
  t.Pad1 = 7;
  UINT64 seconds = 0;
  ASSERT_EQ(EfiTimeToSeconds(t, seconds), EFI_SUCCESS);
  EXPECT_EQ(seconds, 1735725600u);
}

// The clock is a plain function pointer with no context argument, so its answer has to sit in
// globals.
EFI_TIME gClock;
EFI_STATUS gClockStatus = EFI_SUCCESS;
EFI_STATUS EFIAPI TestClock(EFI_TIME *time, EFI_TIME_CAPABILITIES *) {
  *time = gClock;
  // The time is filled in even when an error is returned, so a caller that overlooked the status
  // would stamp gClock and not the fallback.
  return gClockStatus;
}

TEST(CreateTimeBasedAuthHeader, StampsTheClockWithTheNonCalendarFieldsCleared) {
  gClock = At(2026, 6, 30, 8, 15, 42);
  gClock.Nanosecond = 123;
  gClock.TimeZone = 60;
  gClock.Daylight = 1;
  gClock.Pad1 = gClock.Pad2 = 9;
  gClockStatus = EFI_SUCCESS;
  UINT8 header[40];
  variables::CreateTimeBasedAuthHeader(TestClock, header);
  EFI_VARIABLE_AUTHENTICATION_2 h;
  // Copied out, because a byte array need not be aligned for the structure.
  std::memcpy(&h, header, sizeof(h));
  EXPECT_EQ(h.TimeStamp.Year, 2026);
  EXPECT_EQ(h.TimeStamp.Month, 6);
  EXPECT_EQ(h.TimeStamp.Day, 30);
  EXPECT_EQ(h.TimeStamp.Hour, 8);
  EXPECT_EQ(h.TimeStamp.Minute, 15);
  EXPECT_EQ(h.TimeStamp.Second, 42);
  EXPECT_EQ(h.TimeStamp.Nanosecond, 0u);
  EXPECT_EQ(h.TimeStamp.TimeZone, 0);
  EXPECT_EQ(h.TimeStamp.Daylight, 0);
  EXPECT_EQ(h.TimeStamp.Pad1, 0);
  EXPECT_EQ(h.TimeStamp.Pad2, 0);
  // The 8-byte certificate header and the 16-byte CertType, with no certificate data behind them.
  EXPECT_EQ(h.AuthInfo.Hdr.dwLength, 24u);
  EXPECT_EQ(h.AuthInfo.Hdr.wRevision, 0x0200);
  EXPECT_EQ(h.AuthInfo.Hdr.wCertificateType, 0x0EF1);
  EXPECT_TRUE(h.AuthInfo.CertType == kEfiCertTypePkcs7Guid);
}

TEST(CreateTimeBasedAuthHeader, FallsBackToAFixedPastTimeWithoutAClock) {
  gClockStatus = EFI_DEVICE_ERROR;
  // The cast gives null the same type as TestClock, which the braced list needs. A failing clock
  // and a missing one must lead to the same stamp.
  for (auto clock : {TestClock, static_cast<decltype(&TestClock)>(nullptr)}) {
    UINT8 header[40];
    variables::CreateTimeBasedAuthHeader(clock, header);
    EFI_TIME stamp;
    std::memcpy(&stamp, header, sizeof(stamp));
    EXPECT_EQ(stamp.Year, 2024);
    EXPECT_EQ(stamp.Month, 4);
    EXPECT_EQ(stamp.Day, 26);
    EXPECT_EQ(stamp.Hour, 9);
    EXPECT_EQ(stamp.Minute, 20);
    EXPECT_EQ(stamp.Second, 29);
  }
  // The status is shared between tests, so it goes back to success for whichever runs next.
  gClockStatus = EFI_SUCCESS;
}

}  // namespace
