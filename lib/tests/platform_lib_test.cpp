// The platform libraries against a small stand-in for the boot services: just enough to see where
// each call goes (pool or SMRAM, Stall or the TSC, platform log or debug hook) and that a run-time
// image converts what it keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/debug.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/loaded_image.h"

namespace {

// Thrown by the fake DeadLoop, since a real one would hang the test: the exception leaves the code
// that must not go on, and the test catches it.
struct DeadLoopReached {
  std::string reason;
};

// The service tables hold plain function pointers, so the lambdas capture nothing and reach their
// state through `current`, which is the Fake built last. The library keeps pointers into the
// object's tables, so it must stay in place until its destructor has reset the library.
struct Fake {
  static Fake *current;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  HostPlatformProtocol platform{};
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  EFI_SMM_BASE2_PROTOCOL smmBase{};
  EFI_SMM_SYSTEM_TABLE2 smst{};
  // Set these before PlatformLibInit, which looks the protocols up. The lambdas read them at each
  // call, so changing them after construction works.
  bool havePlatform = true, haveSmmBase = false, inSmm = false;

  // Blocks now allocated from each pool: allocation inserts, freeing erases. poolTypes keeps its
  // entry after a free, so it says nothing about whether a block is live.
  std::set<void *> bootPools, smmPools;
  std::map<void *, EFI_MEMORY_TYPE> poolTypes;
  std::vector<std::pair<UINT32, EFI_EVENT_NOTIFY>> events;
  UINT64 stalledUs = 0, tsc = 0, pauses = 0;
  std::string log;
  std::vector<std::pair<UINT32, UINT64>> portReads;

  Fake() {
    current = this;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    bs.LocateProtocol = [](const EFI_GUID *guid, void *, void **out) -> EFI_STATUS {
      if (*guid == kHostPlatformProtocolGuid && current->havePlatform) {
        *out = &current->platform;
        return EFI_SUCCESS;
      }
      if (*guid == kEfiSmmBase2ProtocolGuid && current->haveSmmBase) {
        *out = &current->smmBase;
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    };
    bs.HandleProtocol = [](EFI_HANDLE, const EFI_GUID *guid, void **out) -> EFI_STATUS {
      if (*guid != kEfiLoadedImageProtocolGuid) return EFI_UNSUPPORTED;
      *out = &current->loadedImage;
      return EFI_SUCCESS;
    };
    bs.CreateEvent = [](UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY fn, void *, EFI_EVENT *event) -> EFI_STATUS {
      current->events.emplace_back(type, fn);
      *event = reinterpret_cast<EFI_EVENT>(current->events.size());
      return EFI_SUCCESS;
    };
    bs.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void **out) -> EFI_STATUS {
      *out = std::malloc(size ? size : 1);
      current->bootPools.insert(*out);
      current->poolTypes[*out] = type;
      return EFI_SUCCESS;
    };
    bs.FreePool = [](void *p) -> EFI_STATUS {
      // Only blocks this pool handed out are freed, so a block sent to the wrong pool yields an
      // error and stays in its own set.
      if (!current->bootPools.erase(p)) return EFI_INVALID_PARAMETER;
      std::free(p);
      return EFI_SUCCESS;
    };
    bs.Stall = [](UINTN us) -> EFI_STATUS {
      current->stalledUs += us;
      return EFI_SUCCESS;
    };
    // A fixed shift makes conversions countable: converting once adds 0x1000, twice 0x2000. The
    // results are compared, not dereferenced.
    rt.ConvertPointer = [](UINTN, void **address) -> EFI_STATUS {
      *address = static_cast<UINT8 *>(*address) + 0x1000;
      return EFI_SUCCESS;
    };
    smmBase.InSmm = [](const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in) -> EFI_STATUS {
      *in = current->inSmm;
      return EFI_SUCCESS;
    };
    smmBase.GetSmstLocation = [](const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **out) -> EFI_STATUS {
      *out = &current->smst;
      return EFI_SUCCESS;
    };
    smst.SmmAllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **out) -> EFI_STATUS {
      *out = std::malloc(size ? size : 1);
      current->smmPools.insert(*out);
      return EFI_SUCCESS;
    };
    smst.SmmFreePool = [](void *p) -> EFI_STATUS {
      if (!current->smmPools.erase(p)) return EFI_INVALID_PARAMETER;
      std::free(p);
      return EFI_SUCCESS;
    };
    platform.Revision = kHostPlatformProtocolRevision;
    platform.TscFrequency = 2000000000;  // 2 GHz: 2 ticks a nanosecond
    platform.ReadTsc = []() -> UINT64 { return current->tsc; };
    // During a delay, time passes only when code pauses, 1000 ticks or 500 ns each time. A delay
    // loop that polled ReadTsc without pausing would never end.
    platform.CpuPause = []() {
      current->tsc += 1000;
      ++current->pauses;
    };
    platform.DebugLog = [](const CHAR8 *text) { current->log += text; };
    platform.DeadLoop = [](const CHAR8 *reason) { throw DeadLoopReached{reason}; };
    platform.IoRead = [](UINT32 width, UINT64 port) -> UINT64 {
      current->portReads.emplace_back(width, port);
      return 0x1234;
    };
  }
  // Frees what a failed test left behind, then resets the library's hooks, level and tables, which
  // would otherwise carry into the next test. It uses its own members rather than `current`, which
  // a second Fake, destroyed first, has already set to null.
  ~Fake() {
    for (void *p : bootPools) std::free(p);
    for (void *p : smmPools) std::free(p);
    SetDebugOutput(nullptr, nullptr);
    SetDebugPrintLevel(DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO);
    PlatformLibInit(nullptr, nullptr);
    current = nullptr;
  }
  void Signal(UINT32 type) {
    for (auto &[t, fn] : events)
      if (t == type) fn(nullptr, nullptr);
  }
};
Fake *Fake::current = nullptr;

EFI_HANDLE const kImage = reinterpret_cast<EFI_HANDLE>(0x100);

TEST(PlatformLib, InitCachesTablesAndPlatform) {
  Fake fake;
  fake.loadedImage.ImageCodeType = EfiBootServicesCode;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, kImage);
  EXPECT_EQ(gST, &fake.st);
  EXPECT_EQ(gBS, &fake.bs);
  EXPECT_EQ(gRT, &fake.rt);
  EXPECT_EQ(gPlatform, &fake.platform);
  EXPECT_EQ(gSmst, nullptr);
  EXPECT_TRUE(fake.events.empty()) << "a boot-services image needs no conversion events";
  EXPECT_EQ(IoRead16(0x3F8), 0x1234);
  ASSERT_EQ(fake.portReads.size(), 1u);
  // The width arrives in bytes, so a 16-bit read passes 2.
  EXPECT_EQ(fake.portReads[0], std::make_pair(2u, UINT64(0x3F8)));
}

TEST(PlatformLib, InitWithoutPlatformFails) {
  Fake fake;
  fake.havePlatform = false;
  EXPECT_EQ(PlatformLibInit(kImage, &fake.st), EFI_NOT_FOUND);
  EXPECT_EQ(gPlatform, nullptr);
  EXPECT_EQ(IoRead8(0x80), 0xFF) << "no platform: reads float high";
  EXPECT_EQ(PlatformLibInit(kImage, nullptr), EFI_INVALID_PARAMETER);
}

TEST(PlatformLib, RuntimeImageConvertsItsPointersAtVirtualAddressChange) {
  Fake fake;
  fake.loadedImage.ImageCodeType = EfiRuntimeServicesCode;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  EXPECT_TRUE(EfiIsRuntimeImage());
  // One event for ExitBootServices and one for the virtual address change; the test fires them in
  // that order below.
  ASSERT_EQ(fake.events.size(), 2u);

  static UINT8 object[8];
  void *kept = object;
  void *other = object;
  ASSERT_EQ(RegisterRuntimePointer(&kept), EFI_SUCCESS);
  ASSERT_EQ(RegisterRuntimePointer(&other), EFI_SUCCESS);
  ASSERT_EQ(RegisterRuntimePointer(&kept), EFI_SUCCESS) << "registering twice converts once";
  ASSERT_EQ(UnregisterRuntimePointer(&other), EFI_SUCCESS);
  EXPECT_EQ(UnregisterRuntimePointer(&other), EFI_NOT_FOUND);

  EXPECT_FALSE(EfiAtRuntime());
  MicroSecondDelay(5);
  EXPECT_EQ(fake.stalledUs, 5u) << "before ExitBootServices a delay is a Stall";

  fake.Signal(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EXPECT_TRUE(EfiAtRuntime());
  MicroSecondDelay(3);
  EXPECT_EQ(fake.stalledUs, 5u) << "boot services are gone: no Stall";
  EXPECT_GE(fake.tsc, 6000u) << "3 us at 2 GHz is 6000 ticks";

  // Taken before the signal, because gST and gRT themselves change. Afterwards they point 0x1000
  // past the fake tables and can only be compared.
  auto *st = gST;
  auto *rt = gRT;
  fake.Signal(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  EXPECT_TRUE(EfiGoneVirtual());
  EXPECT_EQ(reinterpret_cast<UINTN>(kept), reinterpret_cast<UINTN>(object) + 0x1000);
  EXPECT_EQ(other, static_cast<void *>(object)) << "an unregistered pointer must be left alone";
  EXPECT_EQ(reinterpret_cast<UINT8 *>(gST), reinterpret_cast<UINT8 *>(st) + 0x1000);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(gRT), reinterpret_cast<UINT8 *>(rt) + 0x1000);
}

TEST(PlatformLib, ConversionRegistryIsBounded) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  // Static, because the library keeps the slots' addresses. The slots have distinct addresses, as
  // a repeated one need not take up a new place.
  static void *slots[kMaxRuntimePointers + 1];
  for (UINTN i = 0; i < kMaxRuntimePointers; ++i) ASSERT_EQ(RegisterRuntimePointer(&slots[i]), EFI_SUCCESS);
  EXPECT_EQ(RegisterRuntimePointer(&slots[kMaxRuntimePointers]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RegisterRuntimePointer(nullptr), EFI_INVALID_PARAMETER);
}

TEST(MemoryLib, DxeAndSmmImagesAllocateFromTheirOwnPools) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  void *boot = AllocateZeroPool(16);
  void *runtime = AllocateRuntimePool(16);
  void *reserved = AllocateReservedPool(16);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(fake.poolTypes[boot], EfiBootServicesData);
  EXPECT_EQ(fake.poolTypes[runtime], EfiRuntimeServicesData);
  EXPECT_EQ(fake.poolTypes[reserved], EfiReservedMemoryType);
  EXPECT_EQ(static_cast<UINT8 *>(boot)[15], 0);
  const char text[] = "copy";
  char *copy = static_cast<char *>(AllocateCopyPool(sizeof text, text));
  EXPECT_STREQ(copy, "copy");
  for (void *p : {boot, runtime, reserved, static_cast<void *>(copy)}) FreePool(p);
  EXPECT_TRUE(fake.bootPools.empty());

  // Building a second Fake redirects `current`, so from here on the library calls act on smm. The
  // first pool was emptied above, while its own Fake was still current.
  Fake smm;
  smm.haveSmmBase = smm.inSmm = true;
  ASSERT_EQ(PlatformLibInit(kImage, &smm.st), EFI_SUCCESS);
  EXPECT_EQ(gSmst, &smm.smst);
  void *smram = AllocatePool(32);
  EXPECT_EQ(smm.smmPools.count(smram), 1u);
  EXPECT_TRUE(smm.bootPools.empty());
  FreePool(smram);
  EXPECT_TRUE(smm.smmPools.empty());

  // A buffer the boot services handed the SMM driver's entry goes back to them.
  void *fromBoot = nullptr;
  // Goes round the library, so the block belongs to the boot pool although the image runs in SMM.
  // FreePool must pick the pool by owner, not by image type.
  ASSERT_EQ(smm.bs.AllocatePool(EfiBootServicesData, 8, &fromBoot), EFI_SUCCESS);
  FreePool(fromBoot);
  EXPECT_TRUE(smm.bootPools.empty());
}

TEST(MemoryLib, SmmBaseOutsideSmmIsADxeImage) {
  Fake fake;
  fake.haveSmmBase = true;
  fake.inSmm = false;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  EXPECT_EQ(gSmst, nullptr);
}

TEST(MemoryLib, PoolPtrFreesOnEveryPath) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  {
    PoolPtr<UINT8> buffer(static_cast<UINT8 *>(AllocatePool(8)));
    ASSERT_TRUE(buffer);
    // The move empties `buffer`, leaving one owner for the block. If both kept it, the end of the
    // scope would free it twice.
    PoolPtr<UINT8> moved = std::move(buffer);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(fake.bootPools.size(), 1u);
  }
  EXPECT_TRUE(fake.bootPools.empty());
  PoolPtr<void> kept(AllocatePool(8));
  void *handedOn = kept.Release();
  EXPECT_EQ(fake.bootPools.count(handedOn), 1u);
  FreePool(handedOn);

  PoolPtr<void> out(AllocatePool(4));
  void **slot = out.Out();
  EXPECT_TRUE(fake.bootPools.empty()) << "Out() frees what was held before handing out the slot";
  // The slot lies inside `out`, so the new block is freed with it. `out` was declared after `fake`
  // and is destroyed first, while the pool still works.
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 4, slot), EFI_SUCCESS);
  EXPECT_EQ(fake.bootPools.size(), 1u);
}

std::vector<std::string> hooked;
bool hookHasService = true;
// Returns true once it has taken the text. When it declines it returns before touching `marker`,
// so the caller can still format the message. vsnprintf follows C rules, where %a is a
// floating-point number, so only formats such as %d may reach it here.
bool Hook(UINTN level, const CHAR8 *format, va_list marker) {
  if (!hookHasService) return false;
  char text[128];
  vsnprintf(text, sizeof text, format, marker);
  hooked.push_back(std::to_string(level) + ":" + text);
  return true;
}
bool AssertHookWithoutService(const CHAR8 *, UINTN, const CHAR8 *) { return false; }

TEST(Debug, PlatformLogUntilHookedThenTheHook) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  // The inner parentheses make level, format and arguments a single macro argument. %a takes a
  // char string and %r a status, printed as text.
  DEBUG((DEBUG_INFO, "start %a %r\n", "x", EFI_NOT_FOUND));
  DEBUG((DEBUG_VERBOSE, "not shown\n"));
  EXPECT_EQ(fake.log, "start x Not Found\n");
  // The mask is replaced, not extended: with only the verbose bit set, errors are dropped too.
  SetDebugPrintLevel(DEBUG_VERBOSE);
  DEBUG((DEBUG_VERBOSE, "verbose\n"));
  DEBUG((DEBUG_ERROR, "masked off now\n"));
  EXPECT_EQ(fake.log, "start x Not Found\nverbose\n");

  // hooked is a global that a Fake does not reset, so entries from an earlier run are dropped
  // first.
  hooked.clear();
  SetDebugOutput(Hook, nullptr);
  SetDebugPrintLevel(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "%d-%d", 4, 2));
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], std::to_string(DEBUG_ERROR) + ":4-2") << "the hook gets the caller's own arguments";
  EXPECT_EQ(fake.log, "start x Not Found\nverbose\n");

  // A hook with no debug service to hand the text to yet leaves it to the platform log, formatted
  // from the same arguments.
  hookHasService = false;
  DEBUG((DEBUG_ERROR, "early %d %a\n", 7, "text"));
  hookHasService = true;
  EXPECT_EQ(hooked.size(), 1u);
  EXPECT_EQ(fake.log, "start x Not Found\nverbose\nearly 7 text\n");
}

TEST(Debug, AssertReportsThenStops) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  // ASSERT reports its own line, two below this one, so keep the distance when editing.
  int line = __LINE__ + 2;
  try {
    ASSERT(1 + 1 == 3);
    FAIL() << "ASSERT returned";
  } catch (const DeadLoopReached &) {
  }
  EXPECT_EQ(fake.log, std::string("ASSERT ") + __FILE__ + "(" + std::to_string(line) + "): 1 + 1 == 3\n");

  // The same when the status-code library's hook has no debug service yet.
  fake.log.clear();
  SetDebugOutput(nullptr, AssertHookWithoutService);
  line = __LINE__ + 2;
  try {
    ASSERT(2 + 2 == 5);
    FAIL() << "ASSERT returned";
  } catch (const DeadLoopReached &) {
  }
  EXPECT_EQ(fake.log, std::string("ASSERT ") + __FILE__ + "(" + std::to_string(line) + "): 2 + 2 == 5\n");
}

// The processor's MMIO configuration base register: enable in bit 0, the bus count as a power of
// two in bits 5:2, the base from bit 20.
struct WindowCase {
  UINT64 msr;
  UINT64 size;
};
// Worked for 0xE0000021: bit 0 is set, bits 5:2 hold 8, so 2^8 = 256 buses of 1 MiB each make
// 0x10000000. In 0xE0000025 the field holds 9, or 512 buses, and the size is 0.
constexpr WindowCase kWindows[] = {
    {0xE0000021, 0x10000000},  // 256 buses
    {0xE0000001, 0x100000},    // one bus
    {0xE0000011, 0x1000000},   // 16 buses
    {0xE0000020, 0},           // off
    {0xF0000021, 0},           // somewhere else than the accessors reach
    {0xE0000025, 0},           // a bus range the register does not define
};

TEST(Io, PciExpressWindowFollowsTheProcessorsRegister) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  static UINT64 msr = 0;
  fake.platform.ReadMsr = [](UINT32 index) -> UINT64 { return index == 0xC0010058 ? msr : 0; };
  for (const auto &c : kWindows) {
    // The library was initialised before the loop, so the register must be read at each call; a
    // value cached at init would fail the rows.
    msr = c.msr;
    EXPECT_EQ(PciExpressWindowSize(), c.size) << std::hex << c.msr;
  }
}

TEST(Timer, CountsThroughTheTsc) {
  Fake fake;
  ASSERT_EQ(PlatformLibInit(kImage, &fake.st), EFI_SUCCESS);
  UINT64 start = 0, end = 0;
  EXPECT_EQ(GetPerformanceCounterProperties(&start, &end), 2000000000u);
  EXPECT_LT(start, end);
  EXPECT_EQ(GetTimeInNanoSecond(3000), 1500u);
  // Multiplying ticks by 1,000,000,000 before dividing by the frequency would pass 64 bits; at 2
  // GHz the right answer is just half the count.
  EXPECT_EQ(GetTimeInNanoSecond(~0ull), ~0ull / 2) << "no overflow on large counts";
  fake.tsc = 77;
  EXPECT_EQ(GetPerformanceCounter(), 77u);
  NanoSecondDelay(1);
  EXPECT_EQ(fake.stalledUs, 1u) << "a nanosecond delay still waits a whole microsecond of Stall";
}

}  // namespace
