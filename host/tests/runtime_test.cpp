// Run-time services: the time of day on the CMOS clock, the switch to virtual addresses with
// pointer conversion, and reset.
#include <gtest/gtest.h>

#include <algorithm>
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
  // Zero-filled, so a test sets just the registers it cares about and the hour, minute and second
  // read as 0.
  std::array<UINT8, 128> cmos{};
  UINT8 index = 0;
  int updatingReads = 0;  // status A reports an update in progress this many times
  UINT64 Read(UINT64 offset, UINT32) override {
    if (offset == 0) return 0xFF;
    // Reading register 0x0A is what spends the count; reads of other registers leave it alone.
    // With updatingReads at 3, three reads show bit 7 set and the fourth shows the stored byte.
    if (index == 0x0A && updatingReads > 0) {
      --updatingReads;
      return cmos[index] | 0x80;
    }
    return cmos[index];
  }
  void Write(UINT64 offset, UINT32, UINT64 value) override {
    // The mask keeps the index within the 128 bytes of cmos: a write of 0x8B selects register
    // 0x0B.
    if (offset == 0)
      index = static_cast<UINT8>(value & 0x7F);
    else
      cmos[index] = static_cast<UINT8>(value);
  }
};

// One row: the format put into register B, and the time that must come back through GetTime in
// that format.
struct TimeCase {
  const char *name;
  UINT8 statusB;  // the clock's data mode: bit 2 binary, bit 1 24-hour
  RtcTime time;
};

// Each test gets a platform of its own, because leaving boot services and switching addresses
// cannot be undone on one. The platform member has to stay first: rt and bs are initialised from
// it.
class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostPlatform> platform = std::make_unique<HostPlatform>();
  EFI_RUNTIME_SERVICES *rt = platform->RuntimeServices();
  EFI_BOOT_SERVICES *bs = platform->BootServices();

  // The index goes out before the value, since port 0x71 reaches whichever register port 0x70
  // selected last.
  void WriteCmos(UINT8 index, UINT8 value) {
    platform->Io().IoWrite(1, 0x70, index);
    platform->Io().IoWrite(1, 0x71, value);
  }
};

// The operating system's side: leave boot services, then give every run-time range an address
// at the usual offset.
std::vector<EFI_MEMORY_DESCRIPTOR> ExitAndBuildVirtualMap(HostPlatform &platform) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform.Memory().MemoryMap();
  // The key is read inside the call itself, so it names the memory map as it stands at that
  // moment.
  EXPECT_EQ(platform.BootServices()->ExitBootServices(platform.Core().CoreImageHandle(), platform.Memory().MapKey()), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  // Each descriptor is a copy, so VirtualStart is filled in just for the returned list. Ranges
  // without the run-time attribute are left out, as the operating system takes those over.
  for (auto d : map)
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      d.VirtualStart = d.PhysicalStart + kVirtualOffset;
      runtime.push_back(d);
    }
  return runtime;
}

TEST_F(RuntimeTest, GetTimeReadsTheBoardClockInEveryFormat) {
  // The 12-hour rows hold the awkward hours: 13:00 is kept as 1 with the afternoon bit, 00:15 as
  // 12 without it, noon as 12 with it. The leap day of 2028 and the year 2101 check the calendar
  // and the century.
  const TimeCase cases[] = {
      {"BCD, 24 hours", 0x02, {2024, 12, 31, 23, 30, 59}},
      {"binary, 24 hours", 0x06, {2028, 2, 29, 9, 7, 5}},
      {"BCD, 12 hours, afternoon", 0x00, {2030, 1, 1, 13, 0, 0}},
      {"BCD, 12 hours, midnight", 0x00, {2030, 1, 1, 0, 15, 0}},
      {"binary, 12 hours, noon", 0x04, {2030, 1, 1, 12, 0, 1}},
      {"next century", 0x02, {2101, 3, 1, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The format is chosen first and the clock is then set directly on the device, so GetTime is
    // judged against a time that SetTime had no part in.
    WriteCmos(0x0B, c.statusB);
    platform->Devices().cmos.SetNow(c.time);
    EFI_TIME time{};
    EFI_TIME_CAPABILITIES caps{};
    ASSERT_EQ(rt->GetTime(&time, &caps), EFI_SUCCESS);
    EXPECT_EQ(time.Year, c.time.year);
    EXPECT_EQ(time.Month, c.time.month);
    EXPECT_EQ(time.Day, c.time.day);
    EXPECT_EQ(time.Hour, c.time.hour);
    EXPECT_EQ(time.Minute, c.time.minute);
    EXPECT_EQ(time.Second, c.time.second);
    // The clock's registers have no place for a time zone and no SetTime has given one, so it must
    // be reported as unspecified.
    EXPECT_EQ(time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
    EXPECT_EQ(caps.Resolution, 1u);
  }
}

TEST_F(RuntimeTest, SetTimeRoundTripsThroughTheBoardClock) {
  // The hour is 18, so the last format, BCD with 12 hours, must store it as 6 with the afternoon
  // bit and still give 18 back.
  for (UINT8 statusB : {UINT8{0x02}, UINT8{0x06}, UINT8{0x00}}) {
    SCOPED_TRACE(statusB);
    WriteCmos(0x0B, statusB);
    // Time zone -60 and daylight 1 are not part of the clock's own time, so getting them back
    // shows that the firmware keeps them elsewhere.
    EFI_TIME set{2031, 7, 4, 18, 45, 30, 0, 0, -60, 1, 0};
    ASSERT_EQ(rt->SetTime(&set), EFI_SUCCESS);
    EXPECT_EQ(platform->Devices().cmos.Now(), (RtcTime{2031, 7, 4, 18, 45, 30}));
    EFI_TIME got{};
    ASSERT_EQ(rt->GetTime(&got, nullptr), EFI_SUCCESS);
    EXPECT_EQ(got.Year, 2031);
    EXPECT_EQ(got.Hour, 18);
    EXPECT_EQ(got.Second, 30);
    EXPECT_EQ(got.TimeZone, -60);
    EXPECT_EQ(got.Daylight, 1);
  }
  // The clock goes on with virtual time.
  platform->BootServices()->Stall(61'000'000);
  // Stall counts microseconds: 61,000,000 are 61 seconds, which take 18:45:30 past the minute to
  // 18:46:31.
  EXPECT_EQ(platform->Devices().cmos.Now(), (RtcTime{2031, 7, 4, 18, 46, 31}));
  // 2031 is no leap year, so it has no 29 February. The next two values break one field each: a
  // zone beyond 1440 minutes that is not the unspecified value either, and an hour past 23.
  EFI_TIME bad{2031, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER);
  bad = {2031, 1, 1, 0, 0, 0, 0, 0, 2000, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER) << "time zone out of range";
  bad = {2031, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rt->SetTime(&bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  BOOLEAN enabled = 0, pending = 0;
  EFI_TIME wake{};
  // All three pointers are good, so the refusal is about the wake-up timer itself and not about
  // the arguments.
  EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &wake), EFI_UNSUPPORTED);
}

TEST_F(RuntimeTest, GetTimeRefusesWhatAClockCannotMean) {
  // A clock that answers nonsense, over the board's own.
  TestRtc rtc;
  // Covers both the index and the data port, so GetTime now reads the registers filled in below,
  // as BCD with 24 hours.
  platform->Io().MapPorts(0x70, 2, &rtc);
  rtc.cmos[0x0B] = 0x02;
  rtc.cmos[0x07] = 0x31;
  rtc.cmos[0x08] = 0x02;  // 31 February
  rtc.cmos[0x09] = 0x25;
  EFI_TIME time{};
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
  // The low digit of 0x1A is 10, which BCD does not have, so the byte must be refused before it is
  // taken for a month.
  rtc.cmos[0x08] = 0x1A;  // not BCD
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // An update in progress is waited out; a clock stuck updating is a device error.
  rtc.cmos[0x08] = 0x02;
  // 28 February is a real date, so from here on the update flag alone decides the outcome.
  rtc.cmos[0x07] = 0x28;
  rtc.updatingReads = 3;
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_SUCCESS);
  // Far more reads than GetTime is ready to spend: its wait has a limit, and reaching that must
  // give an error instead of a hang.
  rtc.updatingReads = 1'000'000;
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_DEVICE_ERROR);
  // rtc is local to this test and dies before the fixture's platform, so the ports must let go of
  // it first.
  platform->Io().Unmap(&rtc);
}

TEST_F(RuntimeTest, SetVirtualAddressMapOnlyOnceAndOnlyAfterExitBootServices) {
  // Boot services still run here, which is what EFI_UNSUPPORTED answers; the zeroed descriptor
  // just gives the call something to point at.
  std::vector<EFI_MEMORY_DESCRIPTOR> early(1);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, early.data()), EFI_UNSUPPORTED);
  // Run-time code beside the core's run-time data: two ranges that each need an address.
  EFI_PHYSICAL_ADDRESS code = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &code), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ExitAndBuildVirtualMap(*platform);
  ASSERT_GE(map.size(), 2u);
  // Run-time data goes to the front, so the last descriptor is of another type. The call below
  // that passes one descriptor less then leaves out a range that needs an address, while the
  // core's data stays covered.
  std::stable_partition(map.begin(), map.end(), [](const EFI_MEMORY_DESCRIPTOR &d) { return d.Type == EfiRuntimeServicesData; });
  const UINTN bytes = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  // The refused calls spoil one argument each: version 2 instead of 1, a descriptor size of 16,
  // too small for the structure, then a list one entry short. They must change nothing, because
  // the correct call after them still has to succeed.
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 2, map.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes, 16, 1, map.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(bytes - sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_NO_MAPPING)
      << "a run-time range without an address";
  // Both addresses are saved as plain numbers, to be compared once the physical view has gone.
  const UINT64 physicalSt = reinterpret_cast<UINT64>(platform->SystemTable());
  const UINT64 physicalRt = reinterpret_cast<UINT64>(rt);
  ASSERT_EQ(rt->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  // From now on only the new view is open: the host follows the tables there.
  EFI_SYSTEM_TABLE *st = platform->SystemTable();
  EXPECT_EQ(reinterpret_cast<UINT64>(st), physicalSt + kVirtualOffset);
  EXPECT_EQ(reinterpret_cast<UINT64>(st->RuntimeServices), physicalRt + kVirtualOffset);
  // Moving the table is not enough: the pointers stored inside it must have been converted as
  // well.
  EXPECT_GE(reinterpret_cast<UINT64>(st->ConfigurationTable), kVirtualOffset);
  EXPECT_GE(reinterpret_cast<UINT64>(st->FirmwareVendor), kVirtualOffset);
  EXPECT_EQ(std::u16string(st->FirmwareVendor).empty(), false);
  // Converting the pointers changes the bytes of both tables, so their checksums have to be
  // computed again afterwards.
  EXPECT_TRUE(TableCrcValid(&st->Hdr));
  EXPECT_TRUE(TableCrcValid(&st->RuntimeServices->Hdr));
  // The call goes through the table at its new address, since rt still holds the physical one. A
  // second switch is refused even with the map that worked.
  EXPECT_EQ(st->RuntimeServices->SetVirtualAddressMap(bytes, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_UNSUPPORTED);
  void *pointer = st;
  EXPECT_EQ(st->RuntimeServices->ConvertPointer(0, &pointer), EFI_NOT_FOUND) << "conversion happens only during the change";
}

// Builds its own platform instead of using the fixture's, because the images are named in the
// options before construction. The evidence is the report found through LocateProtocol: located
// before the switch, read after it.
TEST(RuntimeImages, RunTimeDriverConvertsItsPointers) {
  HostPlatformOptions options;
  options.imageFolder = FW_TEST_IMAGE_DIR;
  options.images = {"HostTestProducer", "HostTestConsumer"};
  HostPlatform platform(options);
  ASSERT_EQ(platform.Dispatch(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  HostTestConsumed *report = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kHostTestConsumedGuid, nullptr, reinterpret_cast<void **>(&report)), EFI_SUCCESS);
  // Saved now, because report cannot be followed once the switch is made.
  void *const own = report->own;
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ExitAndBuildVirtualMap(platform);
  ASSERT_EQ(platform.RuntimeServices()->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  // The physical view is closed now; the report is read where the operating system sees it.
  auto *seen = reinterpret_cast<HostTestConsumed *>(reinterpret_cast<UINT64>(report) + kVirtualOffset);
  EXPECT_EQ(seen->conversions, 1u);
  EXPECT_EQ(seen->poolStatus, EFI_SUCCESS);
  // The pool field must hold the report's own new address: a report at P is seen at P +
  // kVirtualOffset, and the converted pointer must say the same.
  EXPECT_EQ(seen->pool, seen) << "run-time pool moves";
  EXPECT_EQ(seen->ownStatus, EFI_SUCCESS);
  EXPECT_EQ(seen->own, own) << "the image's own globals are mapped alike everywhere";
}

TEST_F(RuntimeTest, ConvertPointerRules) {
  // ConvertPointer works just while the switch is under way, so the calls are made from an event
  // handler, which leaves its results here for the checks after the switch.
  struct Probe {
    EFI_RUNTIME_SERVICES *rt;
    EFI_STATUS nullOptional, nullRequired, outside, nullAddress;
  } probe{rt, 0, 0, 0, 0};
  // Without captures the lambda can serve as a plain notify function, so the probe has to come in
  // through context.
  auto check = [](EFI_EVENT, void *context) {
    auto *p = static_cast<Probe *>(context);
    void *pointer = nullptr;
    // The same null pointer is tried twice: accepted when flagged optional, refused when not.
    p->nullOptional = p->rt->ConvertPointer(EFI_OPTIONAL_PTR, &pointer);
    p->nullRequired = p->rt->ConvertPointer(0, &pointer);
    int onTheStack = 0;
    pointer = &onTheStack;
    p->outside = p->rt->ConvertPointer(0, &pointer);
    p->nullAddress = p->rt->ConvertPointer(0, nullptr);
  };
  EFI_EVENT event = nullptr;
  // Created before the helper runs, because CreateEvent is a boot service and is gone after the
  // exit.
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, check, &probe, &event), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ExitAndBuildVirtualMap(*platform);
  ASSERT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  // The probe starts out as zeros, which equal EFI_SUCCESS, so this check alone would pass without
  // the handler; the three expected errors show that it ran.
  EXPECT_EQ(probe.nullOptional, EFI_SUCCESS);
  EXPECT_EQ(probe.nullRequired, EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe.outside, EFI_NOT_FOUND) << "the host's stack is no firmware memory";
  EXPECT_EQ(probe.nullAddress, EFI_INVALID_PARAMETER);
}

// One row: the arguments for ResetSystem, then the cause and the text the host must report for
// them.
struct ResetCase {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  const char16_t *why;
  ResetCause cause;
  const char *reason;
};

TEST_F(RuntimeTest, ResetSystemEndsTheBoot) {
  // Null and an empty text give the same form, with no colon after the reset type.
  const ResetCase cases[] = {
      {EfiResetCold, EFI_SUCCESS, nullptr, ResetCause::ResetSystem, "ResetSystem(cold)"},
      {EfiResetWarm, EFI_DEVICE_ERROR, u"flash update", ResetCause::ResetSystem, "ResetSystem(warm): flash update"},
      {EfiResetShutdown, EFI_SUCCESS, u"", ResetCause::Shutdown, "ResetSystem(shutdown)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    // The size is in bytes and includes the terminator: "flash update" has 12 characters, so (12 +
    // 1) * 2 = 26. An empty text gives 2, null gives 0.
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
  // Four bytes are two characters, so the reason ends at "ab" although the array goes on.
  EXPECT_RESET_AND(rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 4, unterminated), EXPECT_EQ(reset.reason, "ResetSystem(cold): ab"));
}

}  // namespace
}  // namespace host
