// Run-time services: the time of day on the CMOS clock, the switch to virtual addresses with
// pointer conversion, and reset.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "host/core/crc32.h"
#include "host/memory/address_map.h"
#include "host/platform.h"
#include "host/testing/reset_matchers.h"
#include "host/tests/images/test_protocols.h"

namespace host {
namespace {

// A bare CMOS clock for these tests: 128 bytes behind 0x70/0x71; the time registers hold
// whatever was written, in the format register B names.
class TestRtc : public IoDevice {
 public:
  std::array<UINT8, 128> cmos{};
  UINT8 index = 0;
  int updatingReads = 0;  // status A reports an update in progress this many times
  UINT64 Read(UINT64 offset, UINT32) override {
    if (offset == 0) return 0xFF;
    if (index == 0x0A && updatingReads > 0) {
      --updatingReads;
      return cmos[index] | 0x80;
    }
    return cmos[index];
  }
  void Write(UINT64 offset, UINT32, UINT64 value) override {
    if (offset == 0)
      index = static_cast<UINT8>(value & 0x7F);
    else
      cmos[index] = static_cast<UINT8>(value);
  }
};

struct TimeCase {
  const char *name;
  UINT8 statusB;
  UINT8 seconds, minutes, hours, day, month, year, century;
  EFI_TIME expected;
};

class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostPlatform> platform = std::make_unique<HostPlatform>();
  TestRtc rtc;
  EFI_RUNTIME_SERVICES *rt = platform->RuntimeServices();
  EFI_BOOT_SERVICES *bs = platform->BootServices();

  void SetUp() override { platform->Io().MapPorts(0x70, 2, &rtc); }
  void TearDown() override {
    if (platform) platform->Io().Unmap(&rtc);
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap(UINTN *key) {
    UINTN size = 0, descriptorSize = 0;
    UINT32 version = 0;
    bs->GetMemoryMap(&size, nullptr, key, &descriptorSize, &version);
    std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR) + 8);
    size = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
    EXPECT_EQ(bs->GetMemoryMap(&size, map.data(), key, &descriptorSize, &version), EFI_SUCCESS);
    map.resize(size / sizeof(EFI_MEMORY_DESCRIPTOR));
    return map;
  }
  // The operating system's side: leave boot services, then give every run-time range an
  // address at the usual offset.
  std::vector<EFI_MEMORY_DESCRIPTOR> ExitAndBuildVirtualMap() {
    UINTN key = 0;
    std::vector<EFI_MEMORY_DESCRIPTOR> map = MemoryMap(&key);
    EXPECT_EQ(bs->ExitBootServices(platform->Core().CoreImageHandle(), key), EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
    for (auto d : map)
      if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
        d.VirtualStart = d.PhysicalStart + kVirtualOffset;
        runtime.push_back(d);
      }
    return runtime;
  }
};

TEST_F(RuntimeTest, GetTimeReadsTheCmosClockInEveryFormat) {
  const TimeCase cases[] = {
      {"BCD, 24 hours", 0x02, 0x59, 0x30, 0x23, 0x31, 0x12, 0x24, 0x20, {2024, 12, 31, 23, 30, 59, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
      {"binary, 24 hours", 0x06, 5, 7, 9, 29, 2, 28, 20, {2028, 2, 29, 9, 7, 5, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
      {"BCD, 12 hours, PM", 0x00, 0x00, 0x00, 0x81, 0x01, 0x01, 0x30, 0x20, {2030, 1, 1, 13, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
      {"BCD, 12 hours, midnight", 0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x30, 0x20, {2030, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
      {"BCD, 12 hours, noon", 0x00, 0x00, 0x00, 0x92, 0x01, 0x01, 0x30, 0x20, {2030, 1, 1, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
      {"century byte never set", 0x02, 0x00, 0x00, 0x00, 0x15, 0x06, 0x99, 0x00, {2099, 6, 15, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rtc.cmos[0x0B] = c.statusB;
    rtc.cmos[0x00] = c.seconds;
    rtc.cmos[0x02] = c.minutes;
    rtc.cmos[0x04] = c.hours;
    rtc.cmos[0x07] = c.day;
    rtc.cmos[0x08] = c.month;
    rtc.cmos[0x09] = c.year;
    rtc.cmos[0x32] = c.century;
    EFI_TIME time{};
    EFI_TIME_CAPABILITIES caps{};
    ASSERT_EQ(rt->GetTime(&time, &caps), EFI_SUCCESS);
    EXPECT_EQ(time.Year, c.expected.Year);
    EXPECT_EQ(time.Month, c.expected.Month);
    EXPECT_EQ(time.Day, c.expected.Day);
    EXPECT_EQ(time.Hour, c.expected.Hour);
    EXPECT_EQ(time.Minute, c.expected.Minute);
    EXPECT_EQ(time.Second, c.expected.Second);
    EXPECT_EQ(time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
    EXPECT_EQ(caps.Resolution, 1u);
  }
}

TEST_F(RuntimeTest, GetTimeRefusesWhatTheClockCannotMean) {
  rtc.cmos[0x0B] = 0x02;
  rtc.cmos[0x07] = 0x31;
  rtc.cmos[0x08] = 0x02;  // 31 February
  rtc.cmos[0x09] = 0x25;
  EFI_TIME time{};
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
  rtc.cmos[0x08] = 0x1A;  // not BCD
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // An update in progress is waited out; a clock stuck updating is a device error.
  rtc.cmos[0x08] = 0x02;
  rtc.cmos[0x07] = 0x28;
  rtc.updatingReads = 3;
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_SUCCESS);
  rtc.updatingReads = 1'000'000;
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(RuntimeTest, SetTimeWritesInTheClocksFormatAndRoundTrips) {
  for (UINT8 statusB : {UINT8{0x02}, UINT8{0x06}, UINT8{0x00}}) {
    SCOPED_TRACE(statusB);
    rtc.cmos[0x0B] = statusB;
    EFI_TIME set{2031, 7, 4, 18, 45, 30, 0, 0, -60, 1, 0};
    ASSERT_EQ(rt->SetTime(&set), EFI_SUCCESS);
    EXPECT_EQ(rtc.cmos[0x0B], statusB) << "updates run again afterwards";
    EFI_TIME got{};
    ASSERT_EQ(rt->GetTime(&got, nullptr), EFI_SUCCESS);
    EXPECT_EQ(got.Year, 2031);
    EXPECT_EQ(got.Hour, 18);
    EXPECT_EQ(got.Second, 30);
    EXPECT_EQ(got.TimeZone, -60);
    EXPECT_EQ(got.Daylight, 1);
    EXPECT_EQ(rtc.cmos[0x06], (statusB & 0x04) ? 6 : 0x06) << "4 July 2031 is a Friday";
  }
  EXPECT_EQ(rtc.cmos[0x04], 0x86) << "6 PM in the 12-hour BCD form";
  EFI_TIME bad{2031, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER);
  bad = {2031, 1, 1, 0, 0, 0, 0, 0, 2000, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER) << "time zone out of range";
  EXPECT_EQ(rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  BOOLEAN enabled = 0, pending = 0;
  EFI_TIME wake{};
  EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &wake), EFI_UNSUPPORTED);
}

TEST_F(RuntimeTest, SetVirtualAddressMapOnlyOnceAndOnlyAfterExitBootServices) {
  std::vector<EFI_MEMORY_DESCRIPTOR> early(1);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, early.data()), EFI_UNSUPPORTED);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ExitAndBuildVirtualMap();
  ASSERT_GE(map.size(), 2u);
  const UINTN bytes = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 2, map.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes, 16, 1, map.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes - sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_NO_MAPPING)
      << "a run-time range without an address";
  auto *physicalRt = rt;
  ASSERT_EQ(rt->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  EFI_SYSTEM_TABLE *st = platform->SystemTable();
  EXPECT_EQ(reinterpret_cast<UINT64>(st->RuntimeServices), reinterpret_cast<UINT64>(physicalRt) + kVirtualOffset);
  EXPECT_EQ(reinterpret_cast<UINT64>(st->ConfigurationTable) >= kVirtualOffset, true);
  EXPECT_TRUE(TableCrcValid(&st->Hdr));
  EXPECT_EQ(physicalRt->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_UNSUPPORTED);
  void *pointer = st;
  EXPECT_EQ(physicalRt->ConvertPointer(0, &pointer), EFI_NOT_FOUND) << "conversion happens only during the change";
}

TEST(RuntimeImages, RunTimeDriverConvertsItsPointers) {
  HostPlatformOptions options;
  options.imageFolder = FW_IMAGE_DIR;
  options.images = {"HostTestProducer", "HostTestConsumer"};
  HostPlatform platform(options);
  ASSERT_EQ(platform.Dispatch(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  HostTestConsumed *report = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kHostTestConsumedGuid, nullptr, reinterpret_cast<void **>(&report)), EFI_SUCCESS);
  void *const own = report->own;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR) + 8);
  size = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  ASSERT_EQ(bs->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_SUCCESS);
  map.resize(size / sizeof(EFI_MEMORY_DESCRIPTOR));
  ASSERT_EQ(bs->ExitBootServices(platform.Core().CoreImageHandle(), key), EFI_SUCCESS);
  std::erase_if(map, [](const EFI_MEMORY_DESCRIPTOR &d) { return (d.Attribute & EFI_MEMORY_RUNTIME) == 0; });
  for (auto &d : map) d.VirtualStart = d.PhysicalStart + kVirtualOffset;
  ASSERT_EQ(platform.RuntimeServices()->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  EXPECT_EQ(report->conversions, 1u);
  EXPECT_EQ(report->poolStatus, EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(report->pool), reinterpret_cast<UINT64>(report) + kVirtualOffset) << "run-time pool moves";
  EXPECT_EQ(report->ownStatus, EFI_SUCCESS);
  EXPECT_EQ(report->own, own) << "the image's own globals are mapped alike everywhere";
}

TEST_F(RuntimeTest, ConvertPointerRules) {
  struct Probe {
    EFI_RUNTIME_SERVICES *rt;
    EFI_STATUS nullOptional, nullRequired, outside, nullAddress;
  } probe{rt, 0, 0, 0, 0};
  auto check = [](EFI_EVENT, void *context) {
    auto *p = static_cast<Probe *>(context);
    void *pointer = nullptr;
    p->nullOptional = p->rt->ConvertPointer(EFI_OPTIONAL_PTR, &pointer);
    p->nullRequired = p->rt->ConvertPointer(0, &pointer);
    int onTheStack = 0;
    pointer = &onTheStack;
    p->outside = p->rt->ConvertPointer(0, &pointer);
    p->nullAddress = p->rt->ConvertPointer(0, nullptr);
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, check, &probe, &event), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ExitAndBuildVirtualMap();
  ASSERT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  EXPECT_EQ(probe.nullOptional, EFI_SUCCESS);
  EXPECT_EQ(probe.nullRequired, EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe.outside, EFI_NOT_FOUND) << "the host's stack is no firmware memory";
  EXPECT_EQ(probe.nullAddress, EFI_INVALID_PARAMETER);
}

struct ResetCase {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  const char16_t *why;
  ResetCause cause;
  const char *reason;
};

TEST_F(RuntimeTest, ResetSystemEndsTheBoot) {
  const ResetCase cases[] = {
      {EfiResetCold, EFI_SUCCESS, nullptr, ResetCause::ResetSystem, "ResetSystem(cold)"},
      {EfiResetWarm, EFI_DEVICE_ERROR, u"flash update", ResetCause::ResetSystem, "ResetSystem(warm): flash update"},
      {EfiResetShutdown, EFI_SUCCESS, u"", ResetCause::Shutdown, "ResetSystem(shutdown)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    const UINTN size = c.why ? (std::char_traits<char16_t>::length(c.why) + 1) * 2 : 0;
    EXPECT_RESET_AND(rt->ResetSystem(c.type, c.status, size, c.why), {
      EXPECT_EQ(reset.cause, c.cause);
      EXPECT_EQ(reset.type, c.type);
      EXPECT_EQ(reset.status, c.status);
      EXPECT_EQ(reset.reason, c.reason);
    });
  }
  // The reason is read no further than the data's size, terminator or not.
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  EXPECT_RESET_AND(rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 4, unterminated), EXPECT_EQ(reset.reason, "ResetSystem(cold): ab"));
}

}  // namespace
}  // namespace host
