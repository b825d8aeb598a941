// SmmCpuDriver: at SMM ready-to-lock, every range SMM has no business in becomes not present in
// the SMM page tables (by memory type, with the legacy BIOS's first megabyte kept), from the next
// SMI on; SMM code touching boot-services memory then faults.
#include "smm/smm_cpu_driver.h"

#include <vector>

#include "lib/uefi_lib.h"
#include "smm/tests/services_fixture.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/legacy_bios.h"

namespace smmtest {
namespace {

using Range = std::pair<UINT64, UINT64>;  // start, length

class SmmCpuTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // An empty bus (reads float high) beside the SMM page tables of the test's SMM core.
    platform.Revision = kHostPlatformProtocolRevision;
    platform.IoRead = [](UINT32, UINT64) -> UINT64 { return ~0ull; };
    platform.IoWrite = [](UINT32, UINT64, UINT64) {};
    platform.MmioRead = [](UINT32, UINT64) -> UINT64 { return ~0ull; };
    platform.MmioWrite = [](UINT32, UINT64, UINT64) {};
    platform.ReadMsr = [](UINT32) -> UINT64 { return 0; };
    platform.ReadTsc = []() -> UINT64 { return 0; };
    platform.ReadCs = []() -> UINT16 { return 0x38; };
    platform.SmmSetMemoryAttributes = [](UINT64 base, UINT64 length, UINT64 attributes) {
      return host::SmmCore::Current()->SetPageAttributes(base, length, attributes, true);
    };
    platform.SmmClearMemoryAttributes = [](UINT64 base, UINT64 length, UINT64 attributes) {
      return host::SmmCore::Current()->SetPageAttributes(base, length, attributes, false);
    };
    saved = gPlatform;
    gPlatform = &platform;
    ASSERT_EQ(InSmm([&] { return smm::SmmCpuDriverEntry(dxe.SystemTable(), core.Smst()); }), EFI_SUCCESS);
  }
  void TearDown() override {
    gPlatform = saved;
    smm::CpuState() = smm::SmmCpuState{};
  }
  static EFI_MEMORY_DESCRIPTOR D(UINT32 type, UINT64 base, UINT64 pages, UINT64 attribute = 0) {
    return EFI_MEMORY_DESCRIPTOR{type, base, 0, pages, attribute};
  }
  void InstallLegacyBios() { ASSERT_EQ(dxe.InstallProtocol(kEfiLegacyBiosProtocolGuid, &legacyBios), EFI_SUCCESS); }
  std::vector<Range> NotPresent() {
    std::vector<Range> out;
    for (const auto &r : core.NotPresentRanges()) out.emplace_back(r.start, r.length);
    return out;
  }
  std::vector<Range> Lock() {
    core.SignalReadyToLock();
    return NotPresent();
  }

  HostPlatformProtocol platform{};
  HostPlatformProtocol *saved = nullptr;
  UINT8 legacyBios[16] = {};
};

TEST_F(SmmCpuTest, RangesGoByMemoryType) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  std::vector<Range> expected;
  // One descriptor of every type, 16 pages apart.
  for (UINT32 type = EfiReservedMemoryType; type <= EfiPersistentMemory; ++type) {
    const UINT64 base = 0x40000000 + type * 0x10000;
    map.push_back(D(type, base, 2));
    const bool notSmms = (type >= EfiLoaderCode && type <= EfiBootServicesData) || type == EfiConventionalMemory || type == EfiUnusableMemory ||
                         type == EfiACPIReclaimMemory;
    if (notSmms) expected.push_back({base, 0x2000});
  }
  dxe.SetMemoryMap(map);
  EXPECT_EQ(Lock(), expected);
}

TEST_F(SmmCpuTest, TheLegacyBiosKeepsTheFirstMegabyte) {
  struct Case {
    const char *what;
    bool legacy;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    std::vector<Range> expected;
  } cases[] = {
      {"across 1 MB, with the legacy BIOS", true, {D(EfiBootServicesData, 0x80000, 0x100)}, {{0x100000, 0x80000}}},
      {"across 1 MB, without it", false, {D(EfiBootServicesData, 0x80000, 0x100)}, {{0x80000, 0x100000}}},
      {"ending at 1 MB", true, {D(EfiConventionalMemory, 0x0, 0x100)}, {}},
      {"starting at 1 MB", true, {D(EfiLoaderData, 0x100000, 1)}, {{0x100000, 0x1000}}},
  };
  // The lock happens once a boot: each case hands ProtectNonSmmMemoryRanges its capture directly.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    smm::CpuState().legacyBios = c.legacy;
    smm::CpuState().captured = true;
    std::vector<smm::SmmRange> ranges;
    for (const auto &d : c.map) ranges.push_back({d.PhysicalStart, d.NumberOfPages * 0x1000});
    smm::CpuState().memoryMap = smm::RangeCapture{ranges.data(), ranges.size()};
    InSmm([&] {
      for (const auto &r : core.NotPresentRanges()) core.SetPageAttributes(r.start, r.length, EFI_MEMORY_RP, false);
      smm::ProtectNonSmmMemoryRanges();
    });
    EXPECT_EQ(NotPresent(), c.expected);
    smm::CpuState().memoryMap = smm::RangeCapture{};
  }
}

TEST_F(SmmCpuTest, TheLegacyFlagIsTakenAtTheLockFromTheLegacyBiosProtocol) {
  InstallLegacyBios();
  dxe.SetMemoryMap({D(EfiBootServicesData, 0x80000, 0x100)});
  EXPECT_EQ(Lock(), (std::vector<Range>{{0x100000, 0x80000}}));
  EXPECT_TRUE(smm::CpuState().legacyBios);
}

TEST_F(SmmCpuTest, UntestedMemoryAndReadOnlyRuntimeRangesGoToo) {
  constexpr UINT64 kRuntime = 0x48000000;
  dxe.SetMemoryMap({D(EfiRuntimeServicesCode, kRuntime, 4), D(EfiRuntimeServicesData, kRuntime + 0x4000, 4), D(EfiBootServicesData, 0x50000000, 1),
                    D(EfiRuntimeServicesData, 0x50001000, 1)});
  // System memory the memory map does not describe: 0x50002000 up to the range's end.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR system{};
  system.BaseAddress = 0x50000000;
  system.Length = 0x10000;
  system.GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR mmio = system;
  mmio.BaseAddress = 0xFED00000;
  mmio.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  dxe.SetGcdMap({system, mmio});
  // The attributes table: run-time code read-only, run-time data writable.
  struct {
    EFI_MEMORY_ATTRIBUTES_TABLE header;
    UINT8 entries[2][48];
  } table{};
  table.header = {1, 2, 48, 0};
  const EFI_MEMORY_DESCRIPTOR code = D(EfiRuntimeServicesCode, kRuntime, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO);
  const EFI_MEMORY_DESCRIPTOR data = D(EfiRuntimeServicesData, kRuntime + 0x4000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP);
  std::memcpy(table.entries[0], &code, sizeof code);
  std::memcpy(table.entries[1], &data, sizeof data);
  void *copy = nullptr;
  ASSERT_EQ(arena.AllocatePool(EfiBootServicesData, sizeof table, &copy), EFI_SUCCESS);
  std::memcpy(copy, &table, sizeof table);
  ASSERT_EQ(dxe.InstallConfigurationTable(kEfiMemoryAttributesTableGuid, copy), EFI_SUCCESS);
  EXPECT_EQ(Lock(), (std::vector<Range>{{kRuntime, 0x4000}, {0x50000000, 0x1000}, {0x50002000, 0xE000}}));
}

// From the first SMI after the lock, SMM touching boot-services memory faults; the lock's own SMI
// (whose other notifications may still read the boot's tables) is spared.
TEST_F(SmmCpuTest, SmmCodeTouchingBootServicesMemoryFaultsAfterTheLock) {
  dxe.UseArenaMemoryMap();
  auto *bootServices = reinterpret_cast<volatile UINT8 *>(Allocate(EfiBootServicesData, 1));
  auto *runtime = reinterpret_cast<volatile UINT8 *>(Allocate(EfiRuntimeServicesData, 1));
  bootServices[0] = 0x5A;
  runtime[0] = 0xA5;
  core.SignalReadyToLock();
  ASSERT_FALSE(core.NotPresentRanges().empty());
  EXPECT_EQ(InSmm([&] { return UINT8(runtime[0]); }), 0xA5) << "run-time memory stays SMM's to share";
  EXPECT_EQ(bootServices[0], 0x5A) << "outside SMM, DXE still has it";
  EXPECT_DEATH(InSmm([&] { return UINT8(bootServices[0]); }), "SEGV");
}

}  // namespace
}  // namespace smmtest
