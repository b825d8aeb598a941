// VariableServicesRt on the default board: its start-up rules, the variable HOB it reads through,
// the run-time rules after ExitBootServices, and the critical section a nested call meets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host/board/flash_layout.h"
#include "host/devices/hpet.h"
#include "uefi/hob.h"
#include "uefi/board_variables.h"
#include "uefi/nvram.h"
#include "uefi/protocol/status_code.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/smm.h"
#include "uefi/variable.h"
#include "variables/tests/variable_board.h"

namespace vartest {
namespace {


// The process id keeps test processes that run side by side apart. Clearing the directory first
// matters because a flash image left in it would bring its old variables into the boot.
std::filesystem::path TempDir(const std::string &name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("vardrv_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The board's Setup default, as its defaults volume carries it.
Bytes DefaultSetup() {
  for (const host::DefaultVariable &v : host::BoardStdDefaults())
    if (v.name == u"Setup") return Bytes(v.data.begin(), v.data.end());
  // Empty when the defaults carry no Setup, so a comparison with a stored Setup that has data
  // fails instead of passing unnoticed.
  return {};
}

// ---- Start-up ---------------------------------------------------------------------------------

struct SetupSizeCase {
  UINTN setupSize;  // 0: no Setup written
  bool reset;
};
// 3892 bytes is the size the front end accepts. One byte less or more resets the store, while a
// Setup that was not written at all resets nothing and reads as the default.
constexpr SetupSizeCase kSetupSizes[] = {{3891, true}, {3893, true}, {3892, false}, {0, false}};

// The size is checked at start-up, so each row takes two boots of one board: the first to write
// the variables, the second to judge the Setup it finds.
TEST(FrontEndStart, SetupOfAnotherSizeResetsTheStoreToTheDefaults) {
  for (const auto &c : kSetupSizes) {
    SCOPED_TRACE(c.setupSize);
    VariableBoard b(Options(LocalImages()));
    b.Boot();
    ASSERT_EQ(b.Set(u"Kept", kVendor, kNvBsRt, Text("mine")), EFI_SUCCESS);
    const Bytes written(c.setupSize, 0x5A);
    // SetVariable with no data is a delete, so the row without a Setup skips the call.
    if (c.setupSize != 0) {
      ASSERT_EQ(b.Set(u"Setup", kSetupVariableGuid, kNvBsRt, written), EFI_SUCCESS);
    }
    b.Boot();
    EXPECT_EQ(b.Get(u"Kept", kVendor).has_value(), !c.reset) << "a reset keeps nothing but the defaults";
    // With 3891 or 3893 the default replaces the written bytes, with 3892 the written 0x5A bytes
    // stay, and with 0 the default is all there is to find.
    const Bytes expected = (c.reset || c.setupSize == 0) ? DefaultSetup() : written;
    EXPECT_EQ(b.Get(u"Setup", kSetupVariableGuid), expected);
    EXPECT_TRUE(b.Get(u"StdDefaults", kNvramDefaultsVendorGuid).has_value());
  }
}

TEST(FrontEndStart, MissingStdDefaultsAreRefilledAndVariablesWithoutDefaultsSurvive) {
  const auto dir = TempDir("refill");
  host::BoardOptions options = Options(LocalImages());
  // The flash file carries the store from the first board to the second. The inner block ends the
  // first board before the second one opens the same file.
  options.flashFile = (dir / "flash.img").string();
  {
    // A firmware without a defaults volume: the store has no StdDefaults.
    host::BoardOptions bare = options;
    bare.stdDefaults.clear();
    VariableBoard b(bare);
    b.Boot();
    EXPECT_FALSE(b.Get(u"StdDefaults", kNvramDefaultsVendorGuid).has_value());
    ASSERT_EQ(b.Set(u"Kept", kVendor, kNvBsRt, Text("mine")), EFI_SUCCESS);
    // This Setup has the accepted size, so its fall back to the default on the next board comes
    // from the missing StdDefaults and not from the size rule.
    ASSERT_EQ(b.Set(u"Setup", kSetupVariableGuid, kNvBsRt, Bytes(3892, 0x77)), EFI_SUCCESS);
  }
  VariableBoard b(options);
  b.Boot();
  EXPECT_TRUE(b.Get(u"StdDefaults", kNvramDefaultsVendorGuid).has_value()) << "taken from NvramDefaultsFile";
  EXPECT_EQ(b.Get(u"Kept", kVendor), Text("mine")) << "a variable without a default survives the refill";
  EXPECT_EQ(b.Get(u"Setup", kSetupVariableGuid), DefaultSetup()) << "a variable with a default falls back to it";
  b.Boot();
  EXPECT_EQ(b.Get(u"Kept", kVendor), Text("mine")) << "the refilled store is on flash";
  std::filesystem::remove_all(dir);
}

TEST(FrontEndStart, TheResetRequestOfThePreDxePhaseIsConsumedOnce) {
  const auto dir = TempDir("reset");
  host::BoardOptions options = Options(EarlyWriterImages());
  options.flashFile = (dir / "flash.img").string();
  {
    VariableBoard b(options);
    b.Boot();
    ASSERT_EQ(b.Set(u"Gone", kVendor, kNvBsRt, Text("x")), EFI_SUCCESS);
  }
  // The request is set for the second board alone, so that Gone is first stored by an ordinary
  // boot and there is something to drop.
  options.nvramModeFlags = kNvramModeResetToDefaults;
  VariableBoard b(options);
  b.Boot();
  // Without SMM nothing would load the areas a second time, and the EarlyNv check below would
  // prove nothing.
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  EXPECT_FALSE(b.Get(u"Gone", kVendor).has_value()) << "the reset drops every variable";
  // EarlyNv was written after the front end's reset and before SMM loaded the areas again: a
  // second reset would have dropped it.
  EXPECT_EQ(b.Get(u"EarlyNv", kVendor), Text("nv"));
  std::filesystem::remove_all(dir);
}


TEST(FrontEndStart, AFailedStartLeavesNothingOfTheDriver) {
  host::BoardOptions options = Options(LocalImages());
  options.nvramAreaSize = 128;  // too small for any area: the load fails
  VariableBoard b(options);
  b.Boot();
  EXPECT_FALSE(b.Started("VariableServicesRt"));
  void *arch = nullptr;
  EXPECT_EQ(b.Platform().BootServices()->LocateProtocol(&kEfiVariableArchProtocolGuid, nullptr, &arch), EFI_NOT_FOUND);
  // The header's checksum is defined with its own field taken as zero. Working on a copy allows
  // that field to be cleared without disturbing the live table.
  EFI_RUNTIME_SERVICES before = *b.Platform().RuntimeServices();
  UINT32 crc = 0;
  before.Hdr.CRC32 = 0;
  b.Platform().BootServices()->CalculateCrc32(&before, before.Hdr.HeaderSize, &crc);
  EXPECT_EQ(crc, b.Platform().RuntimeServices()->Hdr.CRC32) << "the table is whole";
  Bytes out;
  EXPECT_NE(b.Read(u"Setup", kSetupVariableGuid, out), EFI_SUCCESS) << "the variable slots are the platform's again";
  // No event of the unloaded image is left to fire: neither the driver's nor its libraries'.
  b.EnterOs();
}

// ---- The EDK II variable HOB ------------------------------------------------------------------

struct HobVariable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  // 0x3F is an added variable, 0x3E one in transition to deletion.
  UINT8 state;
  Bytes data;
  // 0 writes the true size. Another value goes into the header alone, while the name is still
  // stored at its real length.
  UINT32 nameSizeOverride = 0;  // a hostile NameSize
};

// An authenticated-format variable store as the pre-DXE phase hands it over.
Bytes VariableStoreHob(const std::vector<HobVariable> &variables, UINT8 storeState = 0xFE) {
  // The store header is 28 bytes: the format's GUID at 0, the total size at 16, the format byte at
  // 20 and the state byte at 21, where 0xFE means healthy.
  Bytes store(28, 0);
  std::memcpy(store.data(), &kEfiAuthenticatedVariableGuid, 16);
  store[20] = 0x5A;
  store[21] = storeState;
  for (const auto &v : variables) {
    while (store.size() % 4) store.push_back(0xFF);
    // The authenticated variable header is 60 bytes, with the state at 2, the attributes at 4, the
    // name size at 36, the data size at 40 and the vendor GUID at 44. The count, time stamp and
    // key index between them stay zero.
    Bytes header(60, 0);
    header[0] = 0xAA;
    header[1] = 0x55;
    header[2] = v.state;
    std::memcpy(&header[4], &v.attributes, 4);
    // The size is in bytes and includes the terminator: HobOnly has 7 characters, so 2 * (7 + 1) =
    // 16.
    const UINT32 nameSize = v.nameSizeOverride ? v.nameSizeOverride : UINT32(2 * (v.name.size() + 1));
    const UINT32 dataSize = UINT32(v.data.size());
    std::memcpy(&header[36], &nameSize, 4);
    std::memcpy(&header[40], &dataSize, 4);
    std::memcpy(&header[44], &v.guid, 16);
    store.insert(store.end(), header.begin(), header.end());
    const auto *name = reinterpret_cast<const UINT8 *>(v.name.c_str());
    store.insert(store.end(), name, name + 2 * (v.name.size() + 1));
    while (store.size() % 4) store.push_back(0);
    // Data and headers start at multiples of 4 from the store's start. In kHobVariables the header
    // of Shadowed is at 112 and its 18-byte name ends at 190, so two zero bytes put the data at
    // 192; the data ends at 195 and the next header starts at 196.
    store.insert(store.end(), v.data.begin(), v.data.end());
  }
  // The total is known once all variables are in, so it is patched into the header last. It counts
  // the bytes really stored, whatever an overridden name size claims.
  const UINT32 size = UINT32(store.size());
  std::memcpy(&store[16], &size, 4);
  return store;
}

host::BoardOptions WithVariableHob(std::vector<std::string> images, Bytes store) {
  host::BoardOptions options = Options(std::move(images));
  // The store is captured by value because the hook runs after this function has returned.
  options.customize = [store](host::HostPlatform &platform) { ASSERT_EQ(platform.Hobs().AddGuid(kEfiAuthenticatedVariableGuid, store), EFI_SUCCESS); };
  return options;
}

// The order matters: AfterHostile is well formed and can be missed only because the walk ends at
// Hostile before it. The size 0xFFFFFFF0 also wraps a 32-bit sum, as 200 + 0xFFFFFFF0 gives 184,
// so a bound checked that way would not catch it.
const std::vector<HobVariable> kHobVariables = {
    {u"HobOnly", kVendor, kNvBsRt, 0x3F, Text("from pei")},
    {u"Shadowed", kVendor, kNvBsRt, 0x3F, Text("hob")},
    {u"InTransition", kVendor, kNvBsRt, 0x3E, Text("half")},
    {u"Hostile", kVendor, kNvBsRt, 0x3F, Text("x"), 0xFFFFFFF0},  // its name runs past the store
    {u"AfterHostile", kVendor, kNvBsRt, 0x3F, Text("unreached")},
};

TEST(FrontEndVariableHob, AnswersGetVariableUntilBootEnds) {
  VariableBoard b(WithVariableHob(LocalImages(), VariableStoreHob(kHobVariables)));
  b.Boot();
  // The text differs from the HOB's, so the value read back tells which source answered.
  ASSERT_EQ(b.Set(u"Shadowed", kVendor, kNvBsRt, Text("store")), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(b.Get(u"HobOnly", kVendor, &attributes), Text("from pei"));
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(b.Get(u"InTransition", kVendor), Text("half")) << "whatever its state byte says";
  EXPECT_EQ(b.Get(u"Shadowed", kVendor), Text("store")) << "the stores answer first";
  EXPECT_FALSE(b.Get(u"AfterHostile", kVendor).has_value()) << "the walk stops at a variable that leaves the store";
  // Two bytes cannot hold the 8 of "from pei". The call must report the size needed, just as it
  // does for a stored variable.
  UINT8 small[2];
  UINTN size = sizeof small;
  EXPECT_EQ(b.Rt()->GetVariable(u"HobOnly", &kVendor, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_FALSE(b.Lists(u"HobOnly", kVendor)) << "the HOB is not enumerated";
  b.EnterOs();
  EXPECT_FALSE(b.Get(u"HobOnly", kVendor).has_value()) << "forgotten at ExitBootServices";
}

TEST(FrontEndVariableHob, IsForgottenWhenSmmAdoptsTheStores) {
  VariableBoard b(WithVariableHob(SmmImages(), VariableStoreHob(kHobVariables)));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  EXPECT_EQ(b.Get(u"HobOnly", kVendor), Text("from pei")) << "SMM committed the added variable to the store";
  EXPECT_FALSE(b.Get(u"InTransition", kVendor).has_value()) << "neither committed nor served from the HOB any more";
  // The HOB itself is not enumerated, so being listed shows that the variable now lives in the
  // store.
  EXPECT_TRUE(b.Lists(u"HobOnly", kVendor));
}

// A state byte of 0x00 in place of 0xFE marks the whole HOB unhealthy. Read is used for its
// status, since Get would show no more than a missing value.
TEST(FrontEndVariableHob, AnUnhealthyHobAnswersInvalidParameter) {
  VariableBoard b(WithVariableHob(LocalImages(), VariableStoreHob(kHobVariables, 0x00)));
  b.Boot();
  Bytes out;
  EXPECT_EQ(b.Read(u"HobOnly", kVendor, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.Set(u"Mine", kVendor, kNvBsRt, Text("1")), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"Mine", kVendor), Text("1")) << "the stores are not affected";
}

// ---- Run time ---------------------------------------------------------------------------------

struct RevisionCase {
  UINT32 revision;
  EFI_STATUS countBased;
};
// The major version is in the high 16 bits and the minor in the low ones, so 2.70 is 0x20046. The
// 2.60 row is the control: the same attributes are accepted there, so it is the revision that
// decides.
constexpr RevisionCase kRevisions[] = {{(2 << 16) | 70, EFI_UNSUPPORTED}, {(2 << 16) | 80, EFI_UNSUPPORTED}, {(2 << 16) | 60, EFI_SUCCESS}};

TEST(FrontEndRunTime, QueryVariableInfoRefusesCountBasedWritesFromUefi270On) {
  for (const auto &c : kRevisions) {
    SCOPED_TRACE(c.revision);
    host::BoardOptions options = Options(LocalImages());
    // Capturing by reference holds here because the board and its hook end with this round of the
    // loop, while c is still alive.
    options.customize = [&](host::HostPlatform &platform) { platform.SystemTable()->Hdr.Revision = c.revision; };
    VariableBoard b(options);
    b.Boot();
    UINT64 storage = 0, remaining = 0, largest = 0;
    // 0x17 is non-volatile, boot service and run-time access (0x07) plus count-based authenticated
    // write access (0x10). The call with 0x07 must succeed at each revision, and it is the one
    // that fills in storage for the last check.
    EXPECT_EQ(b.Rt()->QueryVariableInfo(0x17, &storage, &remaining, &largest), c.countBased);
    EXPECT_EQ(b.Rt()->QueryVariableInfo(0x07, &storage, &remaining, &largest), EFI_SUCCESS);
    EXPECT_EQ(storage, host::kNvramAreaSize);
  }
}

TEST(FrontEndRunTime, BootServiceVariablesAreGoneForTheOperatingSystem) {
  // Without SMM the front end writes flash itself, with SMM it hands the write over; the caller
  // must see the same rules either way.
  for (const auto &images : {LocalImages(), SmmImages()}) {
    SCOPED_TRACE(images.size());
    VariableBoard b(Options(images));
    b.Boot();
    ASSERT_EQ(b.Set(u"BootOnly", kVendor, kNvBs, Text("bs")), EFI_SUCCESS);
    ASSERT_EQ(b.Set(u"Shared", kVendor, kNvBsRt, Text("rt")), EFI_SUCCESS);
    b.EnterOs();
    EXPECT_EQ(b.Set(u"BootOnly", kVendor, kNvBs, Text("os")), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(b.Get(u"BootOnly", kVendor).has_value());
    EXPECT_FALSE(b.Lists(u"BootOnly", kVendor));
    EXPECT_TRUE(b.Lists(u"Shared", kVendor));
    EXPECT_EQ(b.Set(u"Shared", kVendor, kNvBsRt, Text("os")), EFI_SUCCESS);
    EXPECT_EQ(b.Get(u"Shared", kVendor), Text("os"));
    b.Boot();
    EXPECT_EQ(b.Get(u"Shared", kVendor), Text("os")) << "written at run time, found at the next boot";
    // Run time hid the variable without deleting it, and the refused write left the old value
    // alone.
    EXPECT_EQ(b.Get(u"BootOnly", kVendor), Text("bs"));
  }
}

// ---- The critical section ---------------------------------------------------------------------

// What a handler of the status-code router saw when it called back into the variable services
// while a write was in progress.
struct NestedCall {
  host::HostPlatform *platform = nullptr;
  bool seen = false;
  // Starts as the opposite of the expected refusal, as do the masks at 0 and hpetRunning at true,
  // so a field the handler never filled in cannot pass for a result.
  EFI_STATUS status = EFI_SUCCESS;
  UINT8 master = 0, slave = 0, smiControl = 0, smiSource = 0;
  bool hpetRunning = true;
};
// Global because the handler's signature has no context argument to pass it through.
NestedCall gNested;

EFI_STATUS EFIAPI CallBackIntoVariables(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *, const EFI_STATUS_CODE_DATA *) {
  // The engine reports the start of a commit from inside the write.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE || value != 0x03108001 || gNested.seen) return EFI_SUCCESS;
  host::HostPlatform &p = *gNested.platform;
  // Set before the nested call, so that a report made from within that call returns at once
  // instead of recursing. It also keeps the record to the first commit.
  gNested.seen = true;
  UINT8 data[8];
  UINTN size = sizeof data;
  gNested.status = p.RuntimeServices()->GetVariable(u"Anything", &kVendor, nullptr, &size, data);
  // The hardware is sampled after the refused call, so a refusal that released the section on its
  // way out would show here.
  gNested.master = p.Devices().pic.master.Mask();
  gNested.slave = p.Devices().pic.slave.Mask();
  gNested.smiControl = UINT8(p.Devices().acpiMmio.Peek(0x29B, 1));
  gNested.smiSource = UINT8(p.Devices().acpiMmio.Peek(0x2B2, 1));
  gNested.hpetRunning = p.Devices().hpet.Running();
  return EFI_SUCCESS;
}

TEST(FrontEndCriticalSection, ANestedCallIsRefusedAndTheHardwareComesBackAsItWas) {
  host::BoardOptions options = Options(LocalImages());
  options.nvramAreaSize = 0x4000;  // small enough that a few writes need a reclaim and a commit
  VariableBoard b(options);
  b.Boot();
  host::HostPlatform &p = b.Platform();
  // Clears what an earlier run in this process recorded; a seen left at true would keep the
  // handler from acting.
  gNested = NestedCall{};
  gNested.platform = &p;
  EfiRscHandler *router = nullptr;
  ASSERT_EQ(p.BootServices()->LocateProtocol(&kEfiRscHandlerGuid, nullptr, reinterpret_cast<void **>(&router)), EFI_SUCCESS);
  // At TPL_HIGH_LEVEL the router calls the handler directly from the report. At a lower level the
  // call would be queued and could come after the write had left the section.
  ASSERT_EQ(router->Register(CallBackIntoVariables, TPL_HIGH_LEVEL), EFI_SUCCESS);

  // Values the section must give back exactly, none of them its own.
  p.Io().IoWrite(1, 0x21, 0xB8);
  // The two masks differ from each other and from 0xFF, so a restore that swapped the controllers
  // or skipped one would be noticed.
  p.Io().IoWrite(1, 0xA1, 0x6E);
  // Both bytes start in the state the section has to change: 0x11 has bit 0x80 clear and becomes
  // 0x91 inside, and 0x45 has bit 0x40 set and becomes 0x05.
  p.Devices().acpiMmio.Registers().Poke(0x29B, 1, 0x11);
  p.Devices().acpiMmio.Registers().Poke(0x2B2, 1, 0x45);
  const UINT64 hpetConfig = p.Devices().hpet.GeneralConfig();
  // A timer already stopped would make the check inside the section meaningless.
  ASSERT_TRUE(p.Devices().hpet.Running());

  // Forty values of 900 bytes are 36000 bytes against an area of 16384, so replaced records must
  // be reclaimed before the loop runs out. The fill byte changes each round to make each write a
  // real change.
  for (int i = 0; i < 40 && !gNested.seen; ++i) ASSERT_EQ(b.Set(u"Filler", kVendor, kNvBsRt, Bytes(900, UINT8(i))), EFI_SUCCESS) << i;
  ASSERT_TRUE(gNested.seen) << "no commit happened";
  EXPECT_EQ(gNested.status, EFI_ACCESS_DENIED);
  EXPECT_EQ(gNested.master, 0xFF);
  EXPECT_EQ(gNested.slave, 0xFF);
  EXPECT_EQ(gNested.smiControl & 0x80, 0x80) << "SMI generation off while the front end writes flash";
  EXPECT_EQ(gNested.smiSource & 0x40, 0);
  EXPECT_FALSE(gNested.hpetRunning);

  // By now the outer SetVariable has returned, so these are the values the section put back on
  // leaving.
  EXPECT_EQ(p.Devices().pic.master.Mask(), 0xB8);
  EXPECT_EQ(p.Devices().pic.slave.Mask(), 0x6E);
  EXPECT_EQ(p.Devices().acpiMmio.Peek(0x29B, 1), 0x11u);
  EXPECT_EQ(p.Devices().acpiMmio.Peek(0x2B2, 1), 0x45u);
  EXPECT_EQ(p.Devices().hpet.GeneralConfig(), hpetConfig);
  router->Unregister(CallBackIntoVariables);
  EXPECT_EQ(b.Get(u"Filler", kVendor)->size(), 900u) << "the outer call went through";
}


// ---- Events -----------------------------------------------------------------------------------

void Signal(host::HostPlatform &p, const EFI_GUID &marker) {
  // A null handle asks for a new one. Installing the marker protocol, which needs no interface,
  // fires the events registered for its GUID.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(p.BootServices()->InstallProtocolInterface(&handle, &marker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
}

struct LegacyCase {
  const char *what;
  int legacyByte;  // byte 129 of FixedBootPriorities; -1: no such variable
  bool endsBootTime;
};
// Only the row with byte 1 keeps boot time going; a missing variable counts the same as a 0.
constexpr LegacyCase kLegacy[] = {{"no fixed boot order", -1, true}, {"legacy boot not chosen", 0, true}, {"legacy boot chosen", 1, false}};

TEST(FrontEndEvents, ALegacyBootEndsBootTimeUnlessTheFixedBootOrderSaysOtherwise) {
  for (const auto &c : kLegacy) {
    SCOPED_TRACE(c.what);
    VariableBoard b(Options(LocalImages()));
    b.Boot();
    ASSERT_EQ(b.Set(u"BootOnly", kVendor, kNvBs, Text("bs")), EFI_SUCCESS);
    if (c.legacyByte >= 0) {
      // 130 bytes make offset 129 the last one.
      Bytes priorities(130, 0);
      priorities[129] = UINT8(c.legacyByte);
      ASSERT_EQ(b.Set(u"FixedBootPriorities", kFixedBootOrderGuid, kNvBsRt, priorities), EFI_SUCCESS);
    }
    b.Boot();  // the front end reads FixedBootPriorities at its start
    Signal(b.Platform(), kQelLegacyBootGuid);
    // BootOnly lacks run-time access, so whether it can still be read tells if the front end takes
    // boot time as over. EnterOs is not called, which leaves the signal as the sole cause.
    EXPECT_EQ(b.Get(u"BootOnly", kVendor).has_value(), !c.endsBootTime);
  }
}

TEST(FrontEndEvents, ReadyToLockWithoutSmmLeavesTheStoresReadOnly) {
  VariableBoard b(Options(LocalImages()));
  b.Boot();
  ASSERT_EQ(b.Set(u"Before", kVendor, kNvBsRt, Text("1")), EFI_SUCCESS);
  // No SMM image is loaded on this board, so nobody takes over the writes that the front end gives
  // up at this signal. Reads go on from its own stores.
  Signal(b.Platform(), kEfiDxeSmmReadyToLockProtocolGuid);
  EXPECT_EQ(b.Set(u"After", kVendor, kNvBsRt, Text("2")), EFI_UNSUPPORTED) << "writes belong to SMM now, which never came";
  EXPECT_EQ(b.Get(u"Before", kVendor), Text("1"));
}

// Null when the protocol is not found.
EfiStatusCodeRuntime *Router(host::HostPlatform &p) {
  EfiStatusCodeRuntime *router = nullptr;
  p.BootServices()->LocateProtocol(&kEfiStatusCodeRuntimeGuid, nullptr, reinterpret_cast<void **>(&router));
  return router;
}

TEST(FrontEndEvents, ThePlatformsProgressCodeReachesSmmOnce) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  EfiStatusCodeRuntime *router = Router(b.Platform());
  ASSERT_NE(router, nullptr);
  // Booting raises SMIs of its own, so the count is taken after it and compared by difference.
  UINTN before = b.Smis();
  router->ReportStatusCode(EFI_PROGRESS_CODE, 0x03090001, 0, nullptr, nullptr);
  EXPECT_EQ(b.Smis(), before) << "other codes are not the front end's";
  router->ReportStatusCode(EFI_PROGRESS_CODE, 0x03090002, 0, nullptr, nullptr);
  EXPECT_EQ(b.Smis(), before + 1);
  router->ReportStatusCode(EFI_PROGRESS_CODE, 0x03090002, 0, nullptr, nullptr);
  EXPECT_EQ(b.Smis(), before + 1) << "the handler is gone after the first";
}

// Another processor's calls while a SetVariable is inside SMM with the communication buffer.
struct Racer {
  VariableBoard *board = nullptr;
  bool done = false;
  // Starts as success so that the expected refusal has to come from the call.
  EFI_STATUS query = EFI_SUCCESS;
};
Racer gRacer;

TEST(FrontEndEvents, CallsThatMeetAWriteInProgressNeverShareTheBuffer) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  gRacer = Racer{&b};
  EfiStatusCodeRuntime *router = Router(b.Platform());
  b.Platform().Smm().SetCommunicateRaceHook([router](void *, UINTN) {
    if (gRacer.done) return;
    // Set before the calls below, which may reach SMM services and so this hook again.
    gRacer.done = true;
    UINT64 storage = 0, remaining = 0, largest = 0;
    gRacer.query = gRacer.board->Platform().RuntimeServices()->QueryVariableInfo(0x07, &storage, &remaining, &largest);
    // Outside a write this code raises an SMI at once. Here the communication buffer is in use, so
    // the event has to wait.
    router->ReportStatusCode(EFI_PROGRESS_CODE, 0x03090002, 0, nullptr, nullptr);
  });
  // Two SMIs are due from here: one for the write and one for the postponed event. The refused
  // query adds none.
  const UINTN before = b.Smis();
  // Larger than the SMM handler's scratch: its copies are pool blocks, and the SMM services they
  // take are where the other processor comes in.
  const Bytes intact(0x2100, 'i');
  EXPECT_EQ(b.Set(u"Outer", kVendor, kNvBsRt, intact), EFI_SUCCESS);
  // The hook is removed before the value is read back, so the checks below run without
  // interference.
  b.Platform().Smm().SetCommunicateRaceHook({});
  ASSERT_TRUE(gRacer.done);
  EXPECT_EQ(gRacer.query, EFI_ACCESS_DENIED) << "QueryVariableInfo takes the section like every entry";
  EXPECT_EQ(b.Smis(), before + 2) << "the progress event was sent once the write had left the section";
  // 0x2100 equal bytes come back unchanged, so neither of the other processor's calls wrote over
  // the request in the buffer.
  EXPECT_EQ(b.Get(u"Outer", kVendor), intact);
}

}  // namespace
}  // namespace vartest
