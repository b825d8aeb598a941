// The SMM buffer check: SMRAM is never shared, and after ready-to-lock only memory the operating
// system may share with SMM passes, range by range.
#include "smm/buffer_check.h"

#include "smm/tests/services_fixture.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/legacy_bios_platform.h"

namespace smmtest {
namespace {

using host::kSmramBase;
using host::kSmramSize;

struct CheckCase {
  const char *what;
  UINT64 buffer, length;
  EFI_STATUS expected;
};

// Ranges are half-open, here 0x1000 to 0x2000 and 0x2000 to 0x3000. The two functions are not
// opposites: 0x1F00 with length 0x200 ends at 0x2100, so it overlaps both ranges yet lies inside
// neither, and both functions refuse it. An empty buffer counts as a point, so 0x2000 is inside
// the second range while 0xFFF is outside both.
TEST(CheckRanges, ListTests) {
  const smm::SmmRange list[] = {{0x1000, 0x1000}, {0x2000, 0x1000}};
  struct Case {
    const char *what;
    UINT64 buffer, length;
    EFI_STATUS noOverlap, inside;
  } cases[] = {
      {"inside the first", 0x1100, 0x100, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"the whole first", 0x1000, 0x1000, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"across the two adjacent ranges", 0x1F00, 0x200, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"ends where the first begins", 0x800, 0x800, EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"one byte into the first", 0x800, 0x801, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"starts after the last", 0x3000, 0x10, EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"zero length at a range's start", 0x2000, 0, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"zero length just below", 0xFFF, 0, EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"covers every range", 0x10, 0x10000, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"address 0", 0, 0x10, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"wraps the address space", 0xFFFFFFFFFFFFF000ull, 0x1001, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"ends at the last address", 0xFFFFFFFFFFFFF000ull, 0x1000, EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"length beyond a range's end by the whole space", 0x1800, ~UINT64(0) - 0x1800, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
  };
  // Both functions see the same buffer and list, which keeps their answers comparable row by row.
  // The last row does not wrap, as 0x1800 plus its length is exactly the top address, so it must
  // be denied and not called invalid.
  for (const Case &c : cases) {
    EXPECT_EQ(smm::CheckRangesNoOverlap(c.buffer, c.length, list, 2), c.noOverlap) << c.what;
    EXPECT_EQ(smm::CheckRangesInside(c.buffer, c.length, list, 2), c.inside) << c.what;
  }
  // A missing list has its own answer, EFI_NOT_FOUND, which the tests after ready-to-lock rely on
  // to tell a list that could not be built from a buffer that was refused.
  EXPECT_EQ(smm::CheckRangesNoOverlap(0x1000, 1, nullptr, 0), EFI_NOT_FOUND) << "a missing list";
  EXPECT_EQ(smm::CheckRangesInside(0x1000, 1, nullptr, 0), EFI_NOT_FOUND) << "a missing list";
  EXPECT_EQ(smm::CheckRangesInside(0, 1, nullptr, 0), EFI_INVALID_PARAMETER) << "address 0 is tested first";
  // Base plus length would wrap to 0x1000 here. Code that compared end addresses would miss the
  // buffer at 0xFFFFFFFFFFFFF800, whose 0x800 bytes reach the top of the address space and lie in
  // the range.
  const smm::SmmRange top[] = {{0xFFFFFFFFFFFFF000ull, 0x2000}};  // a range whose end would wrap
  EXPECT_EQ(smm::CheckRangesNoOverlap(0x1000, 0x10, top, 1), EFI_SUCCESS);
  EXPECT_EQ(smm::CheckRangesInside(0xFFFFFFFFFFFFF800ull, 0x800, top, 1), EFI_SUCCESS);
}

using BufferCheckTest = ServicesTest;

// These answers hold before ready-to-lock, when SMRAM is the only memory refused. The rows step
// over both edges: 16 bytes from 16 below the base end exactly at SMRAM and pass, 17 take its
// first byte and fail. An empty buffer is refused at the base but passes at the first address
// after the end.
TEST_F(BufferCheckTest, SmramIsNeverShared) {
  const UINT64 bsData = Allocate(EfiBootServicesData, 1);
  const CheckCase cases[] = {
      {"address 0", 0, 16, EFI_INVALID_PARAMETER},
      {"zero length inside SMRAM", kSmramBase, 0, EFI_ACCESS_DENIED},
      {"zero length right after SMRAM", kSmramBase + kSmramSize, 0, EFI_SUCCESS},
      {"ends where SMRAM begins", kSmramBase - 16, 16, EFI_SUCCESS},
      {"one byte more", kSmramBase - 16, 17, EFI_ACCESS_DENIED},
      {"last byte of SMRAM", kSmramBase + kSmramSize - 1, 1, EFI_ACCESS_DENIED},
      {"spans SMRAM", kSmramBase - 0x1000, kSmramSize + 0x2000, EFI_ACCESS_DENIED},
      {"wraps", 0xFFFFFFFFFFFFFFF0ull, 0x20, EFI_INVALID_PARAMETER},
      {"boot-services data before ready-to-lock", bsData, 0x1000, EFI_SUCCESS},
      {"anything outside SMRAM before ready-to-lock", 0x500, 0x10, EFI_SUCCESS},
  };
  for (const CheckCase &c : cases) EXPECT_EQ(CheckMemory(c.buffer, c.length), c.expected) << c.what;
  EXPECT_EQ(CheckMmio(0xFED00000, 0x400), EFI_SUCCESS) << "any non-SMRAM MMIO before ready-to-lock";
  EXPECT_EQ(CheckMmio(kSmramBase + 0x100, 4), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckSmram(kSmramBase + 0x100, 0x100), EFI_SUCCESS);
  // The buffer starts 8 bytes before the end and is 16 long, so 8 bytes lie outside. The SMRAM
  // check wants the whole buffer inside, while the memory check refuses a single shared byte.
  EXPECT_EQ(CheckSmram(kSmramBase + kSmramSize - 8, 16), EFI_ACCESS_DENIED) << "half in SMRAM is not in SMRAM";
  EXPECT_EQ(CheckSmram(bsData, 16), EFI_ACCESS_DENIED);
}

// Calls the members through the installed protocol, as its users do. On the same SMRAM byte the
// third member answers the opposite of the first two, so an SMRAM test placed in one of their
// slots would show.
TEST_F(BufferCheckTest, InstalledForTheSmmCoreWithThreeMembers) {
  auto *check = static_cast<SmmBufferCheck *>(SmmProtocol(kSmmBufferCheckGuid));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(InSmm([&] { return check->CheckMemoryBuffer(kSmramBase, 1); }), EFI_ACCESS_DENIED);
  EXPECT_EQ(InSmm([&] { return check->CheckMmioBuffer(kSmramBase, 1); }), EFI_ACCESS_DENIED);
  EXPECT_EQ(InSmm([&] { return check->CheckSmramBuffer(kSmramBase, 1); }), EFI_SUCCESS);
}

// The board after ready-to-lock: a memory map, GCD types under its reserved ranges, a memory
// attributes table and MMIO.
class LockedBufferCheckTest : public ServicesTest {
 protected:
  // The addresses carry meaning: run-time data is two pages from 0x20010000 and so ends at
  // 0x20012000, where run-time code begins. A case below needs these neighbours to touch.
  static constexpr UINT64 kBsData = 0x20000000, kRtData = 0x20010000, kRtCode = 0x20012000, kReservedRam = 0x20020000,
                          kReservedReserved = 0x20030000, kReservedMmio = 0x20040000, kReservedPersistent = 0x20050000,
                          kReservedNoGcd = 0x20060000, kNvs = 0x20070000, kReclaim = 0x20080000, kMmio = 0xFED00000;

  static EFI_MEMORY_DESCRIPTOR D(UINT32 type, UINT64 base, UINT64 pages) { return EFI_MEMORY_DESCRIPTOR{type, base, 0, pages, 0}; }
  static EFI_GCD_MEMORY_SPACE_DESCRIPTOR G(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR g{};
    g.BaseAddress = base;
    g.Length = length;
    g.GcdMemoryType = type;
    return g;
  }

  void SetUp() override {
    ServicesTest::SetUp();
    // Each reserved descriptor is one page that differs from the others in the GCD type beneath
    // it. The last descriptor has two pages from 0xFFFFFFFFFFFFF000, so its end passes the top of
    // the address space.
    dxe.SetMemoryMap({D(EfiBootServicesData, kBsData, 4), D(EfiRuntimeServicesData, kRtData, 2), D(EfiRuntimeServicesCode, kRtCode, 2),
                      D(EfiReservedMemoryType, kReservedRam, 1), D(EfiReservedMemoryType, kReservedReserved, 1),
                      D(EfiReservedMemoryType, kReservedMmio, 1), D(EfiReservedMemoryType, kReservedPersistent, 1),
                      D(EfiReservedMemoryType, kReservedNoGcd, 1), D(EfiACPIMemoryNVS, kNvs, 1), D(EfiACPIReclaimMemory, kReclaim, 1),
                      D(EfiRuntimeServicesData, 0xFFFFFFFFFFFFF000ull, 2)});
    // The first entry ends at 0x20030000 and so covers the first reserved page but not the second.
    // The entry at kNvs covers 0x20070000 to 0x20090000, which takes in the ACPI reclaim page too.
    // Nothing covers 0x20060000, and that gap is the case of a reserved range with no GCD
    // descriptor.
    dxe.SetGcdMap({G(EfiGcdMemoryTypeSystemMemory, 0x20000000, 0x30000), G(EfiGcdMemoryTypeReserved, kReservedReserved, 0x1000),
                   G(EfiGcdMemoryTypeMemoryMappedIo, kReservedMmio, 0x1000), G(EfiGcdMemoryTypePersistent, kReservedPersistent, 0x1000),
                   G(EfiGcdMemoryTypeSystemMemory, kNvs, 0x20000), G(EfiGcdMemoryTypeMemoryMappedIo, kMmio, 0x1000)});
  }

  // Must run before Lock(), because the table is read when the lists are built. Only the first
  // entry has the read-only attribute; the second is there to show that an entry without it
  // refuses nothing.
  void InstallReadOnlyRuntime(UINT64 base, UINT64 pages) {
    struct {
      EFI_MEMORY_ATTRIBUTES_TABLE header;
      UINT8 entries[2][48];
    } table{};
    // The header gives version 1, two entries and a descriptor size of 48, which is more than the
    // 40 bytes of EFI_MEMORY_DESCRIPTOR. Code that stepped by sizeof instead of the stated size
    // would read the second entry from the wrong place.
    table.header = {1, 2, 48, 0};
    const EFI_MEMORY_DESCRIPTOR ro{EfiRuntimeServicesCode, base, 0, pages, EFI_MEMORY_RO | EFI_MEMORY_RUNTIME};
    const EFI_MEMORY_DESCRIPTOR rw{EfiRuntimeServicesData, kRtData, 0, 1, EFI_MEMORY_XP | EFI_MEMORY_RUNTIME};
    std::memcpy(table.entries[0], &ro, sizeof ro);
    std::memcpy(table.entries[1], &rw, sizeof rw);
    void *copy = nullptr;
    ASSERT_EQ(arena.AllocatePool(EfiBootServicesData, sizeof table, &copy), EFI_SUCCESS);
    std::memcpy(copy, &table, sizeof table);
    dxe.InstallConfigurationTable(kEfiMemoryAttributesTableGuid, copy);
  }

  void Lock() { core.SignalReadyToLock(); }
};

TEST_F(LockedBufferCheckTest, OnlySharedMemoryPassesAfterReadyToLock) {
  EXPECT_EQ(CheckMemory(kBsData, 0x100), EFI_SUCCESS) << "before ready-to-lock";
  Lock();
  // Run-time data and run-time code each pass alone, but 0x200 bytes from kRtData + 0x1F00 go
  // 0x100 into the code range and are refused: one range has to hold the whole buffer.
  const CheckCase cases[] = {
      {"boot-services data", kBsData, 0x100, EFI_ACCESS_DENIED},
      {"run-time data", kRtData + 0x10, 0x100, EFI_SUCCESS},
      {"all of run-time data", kRtData, 0x2000, EFI_SUCCESS},
      {"run-time code", kRtCode, 0x2000, EFI_SUCCESS},
      {"from run-time data into the adjacent run-time code", kRtData + 0x1F00, 0x200, EFI_ACCESS_DENIED},
      {"reserved over system memory", kReservedRam, 0x1000, EFI_SUCCESS},
      {"reserved over reserved address space", kReservedReserved, 0x10, EFI_ACCESS_DENIED},
      {"reserved over MMIO", kReservedMmio, 0x10, EFI_ACCESS_DENIED},
      {"reserved over persistent memory", kReservedPersistent, 0x10, EFI_SUCCESS},
      {"reserved with no GCD descriptor", kReservedNoGcd, 0x10, EFI_ACCESS_DENIED},
      {"ACPI NVS", kNvs + 0x800, 0x800, EFI_SUCCESS},
      {"ACPI reclaim", kReclaim, 0x10, EFI_ACCESS_DENIED},
      {"legacy low memory without a legacy BIOS", 0x500, 0x10, EFI_ACCESS_DENIED},
      {"SMRAM", kSmramBase, 0x10, EFI_ACCESS_DENIED},
      {"a descriptor whose end wraps is left out", 0xFFFFFFFFFFFFF000ull, 0x10, EFI_ACCESS_DENIED},
  };
  for (const CheckCase &c : cases) EXPECT_EQ(CheckMemory(c.buffer, c.length), c.expected) << c.what;
  EXPECT_EQ(CheckMmio(kMmio + 0x10, 0x10), EFI_SUCCESS);
  // The buffer ends at kMmio + 0x1010, which is 0x10 past the single MMIO page.
  EXPECT_EQ(CheckMmio(kMmio + 0xFF0, 0x20), EFI_ACCESS_DENIED) << "past the MMIO range";
  EXPECT_EQ(CheckMmio(kRtData, 0x10), EFI_ACCESS_DENIED) << "memory is not MMIO";
}

TEST_F(LockedBufferCheckTest, ListsAreTakenOnceAtReadyToLock) {
  Lock();
  // The new map turns the boot-services pages into run-time data, so a rebuilt list would let the
  // buffer through. The builder is tried both by a second signal and by a direct call, and neither
  // may replace the first lists.
  dxe.SetMemoryMap({D(EfiRuntimeServicesData, kBsData, 4)});
  core.SignalReadyToLock();
  InSmm([&] { smm::BuildBufferCheckLists(&kEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); });
  EXPECT_EQ(CheckMemory(kBsData, 0x100), EFI_ACCESS_DENIED) << "a later change of the memory map is not seen";
}

TEST_F(LockedBufferCheckTest, ReadOnlyRuntimeMemoryIsRefused) {
  // One page of the two-page code range is marked read-only. The memory map still describes both
  // as one range, so the refusal has to come from the attributes table and must stop at the page
  // boundary.
  InstallReadOnlyRuntime(kRtCode, 1);
  Lock();
  EXPECT_EQ(CheckMemory(kRtCode, 0x10), EFI_ACCESS_DENIED) << "read-only run-time code";
  EXPECT_EQ(CheckMemory(kRtCode + 0x1000, 0x10), EFI_SUCCESS) << "its writable second page";
  EXPECT_EQ(CheckMemory(kRtData, 0x10), EFI_SUCCESS) << "a run-time entry without the read-only attribute";
}

// The answer sits in a global because the protocol member is a plain function pointer and can
// carry no test state of its own.
struct LegacyPlatform {
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL protocol{};
  EFI_STATUS answer = EFI_SUCCESS;
  UINTN endOfShadow = 0;
};
LegacyPlatform gLegacy;

EFI_STATUS EFIAPI LegacyGetPlatformInfo(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL *, EFI_GET_PLATFORM_INFO_MODE mode, void **, UINTN *, UINTN *location,
                                        UINTN *, UINT16, UINT16) {
  // The test answers a single query, the end of the option ROM shadow area, and reports other
  // modes as unsupported.
  if (mode != EfiGetPlatformEndOpromShadowAddr) return EFI_UNSUPPORTED;
  *location = gLegacy.endOfShadow;
  return gLegacy.answer;
}

// With a legacy BIOS, low memory is shared from 0x400 up to 0xA0000 (0x400 + 0x9FC00). The shadow
// end is the address of the last byte, so 0xEFFFF makes the upper range start at 0xF0000 and run
// to 1 MB. The answer 0xE0000 lies just under the accepted minimum of 0xE0001, so the range then
// starts at 0xE0000, as it does without an answer.
TEST_F(LockedBufferCheckTest, LegacyRangesWithALegacyBios) {
  struct Case {
    const char *what;
    EFI_STATUS answer;
    UINTN endOfShadow;
    std::vector<CheckCase> checks;
  } cases[] = {
      {"shadow area ends at 0xEFFFF",
       EFI_SUCCESS,
       0xEFFFF,
       {{"low memory", 0x400, 0x9FC00, EFI_SUCCESS},
        {"below 0x400", 0x300, 0x10, EFI_ACCESS_DENIED},
        {"across 0xA0000", 0x9FFF0, 0x20, EFI_ACCESS_DENIED},
        {"shadowed option ROMs", 0xE8000, 0x10, EFI_ACCESS_DENIED},
        {"above the shadow area", 0xF0000, 0x10000, EFI_SUCCESS},
        {"past 1 MB", 0xFFFF0, 0x20, EFI_ACCESS_DENIED}}},
      {"no answer: the whole of 0xE0000..0xFFFFF", EFI_NOT_FOUND, 0, {{"0xE0000", 0xE0000, 0x20000, EFI_SUCCESS}}},
      {"an answer outside 0xE0001..0xFFFFF is ignored", EFI_SUCCESS, 0xE0000, {{"0xE0000", 0xE0000, 0x20000, EFI_SUCCESS}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The lists are taken once per state, so each case needs a fresh state; otherwise the first
    // case's lists would answer for the later ones.
    smm::State() = smm::SmmCoreServices{};
    gLegacy = LegacyPlatform{};
    gLegacy.protocol.GetPlatformInfo = LegacyGetPlatformInfo;
    gLegacy.answer = c.answer;
    gLegacy.endOfShadow = c.endOfShadow;
    // Installed once only. The protocol database keeps the address of the global, and the later
    // cases change that object in place.
    if (dxe.Find(kEfiLegacyBiosPlatformProtocolGuid) == nullptr) dxe.InstallProtocol(kEfiLegacyBiosPlatformProtocolGuid, &gLegacy.protocol);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    InSmm([&] { smm::BuildBufferCheckLists(&kEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); });
    for (const CheckCase &check : c.checks) EXPECT_EQ(CheckMemory(check.buffer, check.length), check.expected) << check.what;
  }
}

// A list that cannot be built must not leave the check as open as it was before the lock. The
// first SMRAM allocation at ready-to-lock serves the memory-map list, so failing one leaves the
// MMIO list usable, while failing three loses that as well.
TEST_F(LockedBufferCheckTest, MissingListsRefuseAndStillLock) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    EFI_STATUS memory, mmio;
  } cases[] = {
      {"no SMRAM for the memory-map list", [&] { smram.InjectAllocationFailure(0, 1); }, EFI_NOT_FOUND, EFI_SUCCESS},
      {"no SMRAM for any list", [&] { smram.InjectAllocationFailure(0, 3); }, EFI_NOT_FOUND, EFI_NOT_FOUND},
      {"the memory map answers a size query with success", [&] { dxe.memoryMapFirstAnswer = EFI_SUCCESS; }, EFI_NOT_FOUND, EFI_SUCCESS},
      {"no pool for the memory map", [&] { arena.InjectAllocationFailure(0, 1); }, EFI_NOT_FOUND, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    smm::State() = smm::SmmCoreServices{};
    // Undoes what the case with the changed size query set, so the next case starts from the
    // normal first answer.
    dxe.memoryMapFirstAnswer = EFI_BUFFER_TOO_SMALL;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // Arranged after Start(), so that the injected failures hit the allocations made at
    // ready-to-lock and not those of the start.
    c.arrange();
    InSmm([&] { smm::BuildBufferCheckLists(&kEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); });
    smram.InjectAllocationFailure(0, 0);
    arena.InjectAllocationFailure(0, 0);
    EXPECT_EQ(CheckMemory(kRtData, 0x10), c.memory) << "a buffer the memory map would allow";
    // c.memory is EFI_NOT_FOUND in these cases, so boot-services data, which passed before the
    // lock, must now give that answer too.
    EXPECT_EQ(CheckMemory(kBsData, 0x10), c.memory == EFI_SUCCESS ? EFI_ACCESS_DENIED : c.memory) << "locked all the same";
    EXPECT_EQ(CheckMmio(kMmio, 0x10), c.mmio);
    // This list is built at the start, before the failures were injected, so SMRAM is still told
    // apart as denied and not merely not found.
    EXPECT_EQ(CheckMemory(kSmramBase, 0x10), EFI_ACCESS_DENIED) << "SMRAM is refused whatever is missing";
  }
}

TEST_F(LockedBufferCheckTest, SmmCoreRefusesCommunicationBuffersTheCheckRefuses) {
  // Static, because the handler below has to be a lambda without captures to convert to a function
  // pointer. It is reset since a static keeps its value when the test is repeated.
  static int calls;
  calls = 0;
  static constexpr EFI_GUID kProbe = {0x1234ABCD, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  InSmm([&] {
    EFI_HANDLE handle = nullptr;
    return core.Smst()->SmiHandlerRegister([](EFI_HANDLE, const void *, void *, UINTN *) -> EFI_STATUS { ++calls; return EFI_SUCCESS; }, &kProbe, &handle);
  });
  // The map now reflects the arena's real allocations, so the two pages allocated next appear
  // under their own types. Both must exist before Lock() takes the map.
  dxe.UseArenaMemoryMap();
  const UINT64 bsData = Allocate(EfiBootServicesData, 1), rtData = Allocate(EfiRuntimeServicesData, 1);
  Lock();
  for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiRuntimeServicesData}) {
    auto *buffer = reinterpret_cast<EFI_MM_COMMUNICATE_HEADER *>(type == EfiBootServicesData ? bsData : rtData);
    buffer->HeaderGuid = kProbe;
    buffer->MessageLength = 16;
    // The 16-byte GUID and the 8-byte length make 24 bytes, and the 16-byte message brings the
    // total to 40.
    UINTN size = 40;
    const EFI_STATUS status = core.Communicate(buffer, &size);
    if (type == EfiBootServicesData) {
      // The refused type comes first in the loop, so a count of 0 here and 1 afterwards shows that
      // the handler ran for the run-time buffer alone.
      EXPECT_EQ(status, EFI_ACCESS_DENIED);
      EXPECT_EQ(calls, 0) << "the handler must not see a refused buffer";
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(calls, 1);
    }
  }
}

// The start is left to each test, so that failures can be arranged and counts taken before it.
class BufferCheckStartTest : public ServicesTest {
 protected:
  BufferCheckStartTest() { startInSetUp = false; }
};

TEST_F(BufferCheckStartTest, FailedStartInstallsNothing) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    EFI_STATUS expected;
  } cases[] = {
      {"no SMRAM for the SMRAM list", [&] { smram.InjectAllocationFailure(0, 1); }, EFI_OUT_OF_RESOURCES},
      {"the SMRAM map query fails", [&] {
         auto *access = dxe.Find(kEfiSmmAccess2ProtocolGuid);
         static EFI_SMM_ACCESS2_PROTOCOL broken;
         broken = *static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(access);
         broken.GetCapabilities = [](const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *, EFI_SMRAM_DESCRIPTOR *) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
         // The installed protocol itself is changed and is not put back, so this case has to stay
         // last.
         static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(access)->GetCapabilities = broken.GetCapabilities;
       },
       EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    smm::State() = smm::SmmCoreServices{};
    c.arrange();
    EXPECT_EQ(Start(), c.expected);
    // Clears an injection that was not used up, so it cannot reach the next case.
    smram.InjectAllocationFailure(0, 0);
    EXPECT_EQ(SmmProtocol(kSmmBufferCheckGuid), nullptr);
    EXPECT_EQ(SmmProtocol(kQelSmmCommunicationGuid), nullptr);
    EXPECT_FALSE(acpi.Find(smm::kSmmCommAcpiSignature));
  }
}

TEST_F(BufferCheckStartTest, StopUndoesTheCheckAndTheMailbox) {
  // Taken before the start, so the comparison after the stop covers the SMRAM pools the services
  // allocated in between.
  const auto before = smram.OutstandingFor(nullptr);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(SmmProtocol(kSmmBufferCheckGuid), nullptr);
  ASSERT_TRUE(acpi.Find(smm::kSmmCommAcpiSignature));
  InSmm([] { smm::SmmCoreServicesStop(); });
  EXPECT_EQ(SmmProtocol(kSmmBufferCheckGuid), nullptr);
  EXPECT_EQ(SmmProtocol(kQelSmmCommunicationGuid), nullptr);
  EXPECT_FALSE(acpi.Find(smm::kSmmCommAcpiSignature)) << "no table may point at a freed mailbox";
  EXPECT_EQ(smram.OutstandingFor(nullptr).pools, before.pools) << "the lists are freed";
  core.SignalReadyToLock();  // the cancelled registration never runs
  EXPECT_FALSE(smm::State().check.locked);
}

// The table is a 16-byte header followed by one 40-byte descriptor, 56 bytes in all. The
// descriptor calls the four pages conventional memory, while the arena must show both them and the
// table as reserved, so the type published and the type allocated differ on purpose.
TEST_F(BufferCheckStartTest, RegionTableForOrdinaryCommunication) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto *table = static_cast<const UINT8 *>(dxe.ConfigurationTable(kEdkiiPiSmmCommunicationRegionTableGuid));
  ASSERT_NE(table, nullptr);
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE header;
  std::memcpy(&header, table, sizeof header);
  EXPECT_EQ(header.Version, 1u);
  EXPECT_EQ(header.NumberOfEntries, 1u);
  EXPECT_EQ(header.DescriptorSize, 40u);
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, table + 16, sizeof d);
  EXPECT_EQ(d.Type, UINT32(EfiConventionalMemory));
  EXPECT_EQ(d.NumberOfPages, 4u);
  EXPECT_EQ(d.VirtualStart, 0u);
  EFI_MEMORY_TYPE type;
  ASSERT_TRUE(arena.TypeOf(d.PhysicalStart, 4 * EFI_PAGE_SIZE, &type));
  EXPECT_EQ(type, EfiReservedMemoryType);
  ASSERT_TRUE(arena.TypeOf(reinterpret_cast<UINT64>(table), 56, &type));
  EXPECT_EQ(type, EfiReservedMemoryType);
}

TEST_F(BufferCheckStartTest, NoRegionTableWithoutItsPages) {
  const size_t pools = dxe.OutstandingAllocations();
  // The first argument is how many allocations still succeed and the second how many then fail, so
  // (1, 1) spares the pool and fails the pages.
  arena.InjectAllocationFailure(1, 1);  // the pool is had, the pages are not
  // This test does not call Start(), so the boot services the function needs are set by hand.
  smm::State().bootServices = dxe.BootServices();
  EXPECT_EQ(smm::InstallCommunicationRegionTable(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(dxe.ConfigurationTable(kEdkiiPiSmmCommunicationRegionTableGuid), nullptr);
  EXPECT_EQ(dxe.OutstandingAllocations(), pools) << "the pool is freed again";
}

}  // namespace
}  // namespace smmtest
