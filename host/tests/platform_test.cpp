// The platform as drivers see it: the service tables, configuration tables, memory charged to the
// running image, console, watchdog, notifications through the boot services, and the phase
// change at ExitBootServices.
#include "host/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/core/crc32.h"
#include "host/testing/reset_matchers.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/security.h"

namespace host {
namespace {

// Drives a simulated UEFI platform through its service tables, as a driver would, and compares the
// results with the state that the host objects report. The fixture builds a new platform for each
// test, so tables, clock and events start over. Notification tests hand an event a counter as its
// context and read that counter after a signal, an install or a change of task priority. Once a
// test has left boot services, it may use only the run-time services and host objects; a boot
// service called then ends the process, which is checked in a child process.
constexpr EFI_GUID kTableGuid = {0x7AB1E000, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kTableGuid only in the last digit of Data1, so a comparison of the remaining fields
// alone would confuse the two.
constexpr EFI_GUID kOtherTableGuid = {0x7AB1E001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kMarkerGuid = {0x3A4C0001, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};

class PlatformTest : public ::testing::Test {
 protected:
  HostPlatform platform;
  // The three table pointers are read from platform, which therefore has to be declared before
  // them.
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();

  // Notification function shared by the tests. The context must point to an int that is alive
  // whenever the event is signalled.
  static void EFIAPI Count(EFI_EVENT, void *context) { ++*static_cast<int *>(context); }

  // Fetches the memory map just for its key, which ExitBootServices compares with the current map.
  // The first call, with size 0, only reports the space needed; the second delivers map and key.
  // Allocating or freeing firmware memory afterwards can make the key stale, so use it at once.
  UINTN MapKey() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    // Four spare descriptors allow for a map that grows between the calls. The buffer is not taken
    // from AllocatePool, because freeing it before the return could change the map and spoil the
    // key.
    std::vector<UINT8> map(size + 4 * descriptorSize);
    size = map.size();
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize, &version), EFI_SUCCESS);
    return key;
  }
};

TEST_F(PlatformTest, TablesCarryTheirSignaturesAndValidCrcs) {
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(st->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  for (const EFI_TABLE_HEADER *h : {&st->Hdr, &bs->Hdr, &rt->Hdr}) EXPECT_TRUE(TableCrcValid(h)) << std::hex << h->Signature;
  // Every slot is filled.
  const auto *slots = reinterpret_cast<void *const *>(reinterpret_cast<const UINT8 *>(bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < 44; ++i) {
    // Slot 17 is the reserved entry between HandleProtocol and RegisterProtocolNotify, so it may
    // be null.
    if (i != 17) {
      EXPECT_NE(slots[i], nullptr) << "boot-services slot " << i;
    }
  }
  // The system and run-time tables survive ExitBootServices; so does the vendor string.
  EFI_MEMORY_TYPE type{};
  for (const void *p : {static_cast<const void *>(st), static_cast<const void *>(rt), static_cast<const void *>(st->FirmwareVendor)}) {
    ASSERT_TRUE(platform.Memory().TypeOf(reinterpret_cast<UINT64>(p), 1, &type));
    EXPECT_EQ(type, EfiRuntimeServicesData);
  }
  // The system table has no field for the DXE services, so they are found by GUID among the
  // configuration tables.
  DXE_SERVICES *dxe = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == kEfiDxeServicesTableGuid) dxe = static_cast<DXE_SERVICES *>(st->ConfigurationTable[i].VendorTable);
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_TRUE(TableCrcValid(&dxe->Hdr));
}

TEST_F(PlatformTest, Crc32MatchesTheStandardVectorAndGzip) {
  const char vector[] = "123456789";
  UINT32 crc = 0;
  // Length 9 leaves out the literal's terminator. The value expected below is the usual CRC-32
  // check value for these nine digits.
  EXPECT_EQ(bs->CalculateCrc32(vector, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  // An empty range is an error here, not a CRC of zero.
  EXPECT_EQ(bs->CalculateCrc32(vector, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);

  // gzip stores the CRC-32 of what it compressed in its trailer.
  std::vector<UINT8> data(100'003);
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto &b : data) b = static_cast<UINT8>(random());
  const std::string path = ::testing::TempDir() + "crc32_input.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  FILE *gzip = popen(("gzip -c '" + path + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(gzip, nullptr);
  std::vector<UINT8> compressed;
  // c is an int so that EOF stays distinct from a byte of 0xFF.
  for (int c; (c = std::fgetc(gzip)) != EOF;) compressed.push_back(static_cast<UINT8>(c));
  const int exitCode = pclose(gzip);
  std::remove(path.c_str());
  if (exitCode != 0 || compressed.size() < 8) GTEST_SKIP() << "gzip is not available";
  // The last 8 bytes of a gzip stream are the CRC-32 and then the input length, each 32 bits with
  // the low byte first.
  const UINT8 *trailer = compressed.data() + compressed.size() - 8;
  // The bytes 26 39 F4 CB, for example, would give 0xCBF43926. The top byte is widened to unsigned
  // first, since 0x80 or more shifted by 24 does not fit a signed int.
  const UINT32 fromGzip = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<UINT32>(trailer[3]) << 24;
  ASSERT_EQ(bs->CalculateCrc32(data.data(), data.size(), &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, fromGzip);
}

TEST_F(PlatformTest, ConfigurationTablesAddReplaceAndDelete) {
  int notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Count, &notified, &kTableGuid, &event), EFI_SUCCESS);
  const UINTN before = st->NumberOfTableEntries;
  int table1 = 1, table2 = 2, other = 3;
  // A null table asks for deletion, and nothing is installed under this GUID yet.
  EXPECT_EQ(bs->InstallConfigurationTable(&kTableGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &table1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTableGuid, &table1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kOtherTableGuid, &other), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 2);
  EXPECT_TRUE(TableCrcValid(&st->Hdr)) << "the system table's CRC follows every change";
  ASSERT_EQ(bs->InstallConfigurationTable(&kTableGuid, &table2), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 2) << "a second install replaces";
  ASSERT_EQ(bs->InstallConfigurationTable(&kTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 1);
  // Index before is the first slot behind the tables that were there at the start. The deleted
  // entry held it, and the other table has moved down from before + 1.
  EXPECT_EQ(st->ConfigurationTable[before].VendorGuid, kOtherTableGuid) << "deleting closes the gap";
  EXPECT_EQ(st->ConfigurationTable[before].VendorTable, &other);
  EXPECT_TRUE(TableCrcValid(&st->Hdr));
  // The three signals are the install, the replacement and the deletion under kTableGuid. The
  // failed calls and the install under kOtherTableGuid add nothing.
  EXPECT_EQ(notified, 3) << "the group named by the table hears every change to it";
  // Many tables: the array grows and moves, the count stays right.
  std::vector<EFI_GUID> guids(40, kTableGuid);
  for (size_t i = 0; i < guids.size(); ++i) {
    // Data2 runs from 0x100 to 0x127, so all 40 GUIDs are distinct and none equals kTableGuid,
    // where it is 1.
    guids[i].Data2 = static_cast<UINT16>(0x100 + i);
    ASSERT_EQ(bs->InstallConfigurationTable(&guids[i], &table1), EFI_SUCCESS);
  }
  // The one table left from above and the 40 new ones.
  EXPECT_EQ(st->NumberOfTableEntries, before + 41);
  EXPECT_EQ(st->ConfigurationTable[before].VendorGuid, kOtherTableGuid);
  EXPECT_TRUE(TableCrcValid(&st->Hdr));
}

TEST_F(PlatformTest, ReplacedSlotsGetTheirCrcFixed) {
  // A driver that takes over a slot fixes the header; the host can do the same for a test.
  rt->GetNextHighMonotonicCount = nullptr;
  // The CRC covers the function slots as well as the header, so clearing a slot is enough to make
  // it wrong.
  EXPECT_FALSE(TableCrcValid(&rt->Hdr));
  platform.Core().RefreshTableCrcs();
  EXPECT_TRUE(TableCrcValid(&rt->Hdr));
}

TEST_F(PlatformTest, MemoryIsChargedToTheRunningImage) {
  EFI_HANDLE image = platform.CreateTestImage("Charged");
  void *pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  platform.RunAs(image, [&] {
    // A failing ASSERT leaves only the lambda; the test body carries on after RunAs.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &pages), EFI_SUCCESS);
  });
  const auto usage = platform.Memory().OutstandingFor(image);
  EXPECT_EQ(usage.pools, 1u);
  // The charge is the 100 bytes asked for, without any rounding by the allocator.
  EXPECT_EQ(usage.poolBytes, 100u);
  EXPECT_EQ(usage.pages, 3u);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(pages, 3), EFI_SUCCESS);
  EXPECT_EQ(platform.Memory().OutstandingFor(image).pools, 0u);

  // A notification runs as the image that created its event.
  struct Context {
    EFI_BOOT_SERVICES *bs;
    void *pool;
  } context{bs, nullptr};
  // Has no captures, so it converts to a plain function pointer; its state travels through the
  // context argument instead.
  auto allocate = [](EFI_EVENT, void *c) {
    auto *ctx = static_cast<Context *>(c);
    ctx->bs->AllocatePool(EfiBootServicesData, 8, &ctx->pool);
  };
  EFI_EVENT event = nullptr;
  platform.RunAs(image, [&] { ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, allocate, &context, &event), EFI_SUCCESS); });
  // Signalled outside RunAs, so the charge can only come from the image that was running when the
  // event was created.
  bs->SignalEvent(event);
  EXPECT_EQ(platform.Memory().OutstandingFor(image).pools, 1u);
  bs->FreePool(context.pool);
}

TEST_F(PlatformTest, ProtocolNotificationsRunWhenTheTplAllows) {
  int runs = 0;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Count, &runs, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kMarkerGuid, event, &registration), EFI_SUCCESS);
  EXPECT_EQ(bs->RegisterProtocolNotify(&kMarkerGuid, reinterpret_cast<EFI_EVENT>(0x1234), &registration), EFI_INVALID_PARAMETER);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kMarkerGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(runs, 1) << "from application level, the listener ran before the install returned";
  // A TPL_CALLBACK notification cannot run while the caller is at that same level. It stays
  // pending, with runs still 1, until RestoreTPL lowers the level.
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kMarkerGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(runs, 1);
  bs->RestoreTPL(old);
  EXPECT_EQ(runs, 2);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE found = nullptr;
  // Each lookup by registration reports the next new handle. Two were installed since the
  // registration, and this first lookup gets the older one.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, handle);
  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformTest, ConsoleCapturesOutputAndHandsOutKeys) {
  ASSERT_NE(st->ConOut, nullptr);
  EXPECT_EQ(st->ConOut->OutputString(st->ConOut, u"Boot \u00e9tape 1\r\n"), EFI_SUCCESS);
  // Output is captured as UTF-8, so the single unit U+00E9 comes back as the two bytes C3 A9.
  EXPECT_EQ(platform.Console().Output(), "Boot \xc3\xa9tape 1\r\n");
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(st->ConOut->QueryMode(st->ConOut, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  // UEFI requires only mode 0, with 80 columns and 25 rows; this console offers no mode 1.
  EXPECT_EQ(st->ConOut->QueryMode(st->ConOut, 1, &columns, &rows), EFI_UNSUPPORTED);
  void *out = nullptr;
  EXPECT_EQ(bs->HandleProtocol(st->ConsoleOutHandle, &kEfiSimpleTextOutProtocolGuid, &out), EFI_SUCCESS);
  EXPECT_EQ(out, st->ConOut);

  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  // The key has to be queued before the wait, which would otherwise have nothing to end it.
  platform.Console().PushText(u"y");
  // 9 is no valid index for a single event, so the 0 checked below must have been written by
  // WaitForEvent.
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(1, &st->ConIn->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
}

TEST_F(PlatformTest, WatchdogEndsTheBootWhenItExpires) {
  // UEFI keeps watchdog codes up to 0xFFFF for the firmware, so 0x10000 is the first one open to
  // other callers.
  EXPECT_EQ(bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  // Four of the five seconds pass, so the watchdog is still pending when the next call disarms it.
  bs->Stall(4'000'000);
  EXPECT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS) << "disarmed in time";
  EXPECT_NO_RESET(bs->Stall(10'000'000));
  // The clock stands at 4 + 10 = 14 seconds, so this watchdog expires at 16, one second before the
  // stall below would end at 17.
  EXPECT_EQ(bs->SetWatchdogTimer(2, 0x10001, 0, nullptr), EFI_SUCCESS);
  EXPECT_RESET_AND(bs->Stall(3'000'000), {
    EXPECT_EQ(reset.cause, ResetCause::Watchdog);
    EXPECT_EQ(reset.type, EfiResetCold);
  });
  EXPECT_EQ(platform.Clock().NowUs(), 16'000'000u) << "the reset came when the watchdog expired, not when the stall ended";
}

TEST_F(PlatformTest, MonotonicCounts) {
  UINT64 count = 0, next = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&next), EFI_SUCCESS);
  EXPECT_EQ(next, count + 1);
  UINT32 high = 0;
  // Raises the upper 32 bits of the count, so later values exceed all earlier ones even if the
  // lower half starts again.
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&next), EFI_SUCCESS);
  EXPECT_EQ(next >> 32, high);
  EXPECT_GT(next, count);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformTest, ExitBootServicesChecksTheKeyAndSignalsTheGroupOnce) {
  int before = 0, exiting = 0;
  EFI_EVENT e1 = nullptr, e2 = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Count, &before, &kEfiEventBeforeExitBootServicesGuid, &e1), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &Count, &exiting, &e2), EFI_SUCCESS);
  // Read before the allocation on purpose, so that the key is stale when it is first used.
  const UINTN key = MapKey();
  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  EFI_HANDLE image = platform.Core().CoreImageHandle();
  EXPECT_EQ(bs->ExitBootServices(image, key), EFI_INVALID_PARAMETER) << "the map changed since the key was read";
  // The refused call must not reach the exit event, because boot services go on after it.
  EXPECT_EQ(exiting, 0);
  // MapKey runs as part of the call, so the test changes nothing between reading the key and using
  // it.
  ASSERT_EQ(bs->ExitBootServices(image, MapKey()), EFI_SUCCESS);
  EXPECT_EQ(before, 1) << "the last-chance group is signalled once, even when a try failed";
  EXPECT_EQ(exiting, 1);
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  // Clearing the pointers above altered the table, so its CRC must have been computed again.
  EXPECT_TRUE(TableCrcValid(&st->Hdr));
  EXPECT_FALSE(platform.Core().BootServicesActive());
}

TEST_F(PlatformTest, BootServicesAfterExitBootServicesAreAFirmwareBug) {
  // Firmware memory is a shared mapping: the dying child must not share it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs this test again from its start, so it leaves boot
  // services itself before it reaches the fatal call.
  ASSERT_EQ(bs->ExitBootServices(platform.Core().CoreImageHandle(), MapKey()), EFI_SUCCESS);
  void *pool = nullptr;
  // Uses the pointer saved by the fixture, since st->BootServices is null by now. The text is
  // matched against what the dying child writes to stderr.
  EXPECT_DEATH(bs->AllocatePool(EfiBootServicesData, 8, &pool), "boot service AllocatePool called after ExitBootServices");
  EXPECT_DEATH(bs->LocateProtocol(&kMarkerGuid, nullptr, &pool), "boot service LocateProtocol called after ExitBootServices");
  // Run-time services go on.
  UINT32 high = 0;
  EXPECT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
}

TEST(PlatformLifetime, OnePlatformAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    // The inner block destroys this platform before the checks that follow it.
    HostPlatform first;
    EXPECT_EQ(&HostPlatform::Current(), &first);
    EXPECT_DEATH(HostPlatform second, "a second platform was started");
  }
  EXPECT_EQ(HostPlatform::CurrentOrNull(), nullptr);
  HostPlatform again;  // the arena's address is free again
  EXPECT_NE(again.SystemTable(), nullptr);
}

// The security policy is asked before any driver meets a controller.
struct FakeSecurity2 {
  // Must stay first, in the slot where the real protocol has its function. The members behind it
  // have defaults, so a test needs to supply only the function pointer.
  EFI_STATUS(EFIAPI *FileAuthentication)(const FakeSecurity2 *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN);
  int calls = 0;
  UINTN pathSize = 0;
  EFI_STATUS answer = EFI_SUCCESS;
};

// Counts the call and records the length of the path it was given, then returns the answer chosen
// by the test. The const_cast is valid because the object that the test installs is not const
// itself.
EFI_STATUS EFIAPI FakeFileAuthentication(const FakeSecurity2 *self, const EFI_DEVICE_PATH_PROTOCOL *file, void *buffer, UINTN, BOOLEAN) {
  auto *me = const_cast<FakeSecurity2 *>(self);
  ++me->calls;
  EXPECT_EQ(buffer, nullptr) << "a connection has no file buffer";
  DevicePathTotalSize(file, &me->pathSize);
  return me->answer;
}

TEST_F(PlatformTest, ConnectControllerAsksTheSecurityPolicy) {
  FakeSecurity2 security{&FakeFileAuthentication};
  EFI_HANDLE securityHandle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&securityHandle, &kEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE, &security), EFI_SUCCESS);
  // A PCI node of 6 bytes (type, subtype, two length bytes, function 0, device 3) and an end node
  // of 4, so the policy should see a path of 10 bytes.
  const UINT8 path[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 3, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(path)), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND) << "allowed, but no driver";
  EXPECT_EQ(security.calls, 1);
  EXPECT_EQ(security.pathSize, sizeof(path));
  security.answer = EFI_SECURITY_VIOLATION;
  // The policy's status replaces the EFI_NOT_FOUND of the first try, which shows that a refusal
  // takes precedence over the missing driver.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace host
