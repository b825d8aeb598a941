// The resource-allocation protocol: list validation, the phase table, bus numbers, placement in
// the GCD maps with its apertures, and requests that found no room.
#include <cstring>

#include "host/core/reset.h"
#include "host/memory/address_map.h"
#include "host/testing/reset_matchers.h"
#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace pci::testing {
namespace {

constexpr UINT8 kMem = ACPI_ADDRESS_SPACE_TYPE_MEM, kIo = ACPI_ADDRESS_SPACE_TYPE_IO, kBus = ACPI_ADDRESS_SPACE_TYPE_BUS;

struct ListCase {
  const char *name;
  ListKind kind;
  std::vector<UINT8> list;
  bool valid;
};

TEST_F(PciTest, DescriptorListsAreCheckedWhole) {
  // Spoils one field of a good descriptor: the tag (0x8A in a QWORD descriptor), the length (0x2B)
  // or the resource type, where 0 to 2 are memory, I/O and bus.
  auto bad = [](EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d, int field) {
    if (field == 0) d.Desc = 0x8B;
    if (field == 1) d.Len = 0x2C;
    if (field == 2) d.ResType = 3;
    return d;
  };
  // A QWORD descriptor is 3 bytes of tag and length plus 0x2B = 46 bytes, and the end tag takes 2.
  // The loop runs to kMaxDescriptors inclusive, so each descriptor is good and only their number
  // is too high.
  std::vector<UINT8> noTag((kMaxDescriptors + 1) * 46 + 2, 0);
  for (UINTN i = 0; i <= kMaxDescriptors; ++i) {
    auto d = Qword(kIo, 16, 0, 0xFFF, 0x1000);
    std::memcpy(noTag.data() + i * 46, &d, 46);
  }
  noTag[(kMaxDescriptors + 1) * 46] = 0x79;  // one descriptor too many before the tag
  // For buses, the length must match the range when a maximum is given: 0x1F - 0x10 + 1 = 0x10.
  // Without one, minimum plus length may not pass 0x100: 0x80 + 0x81 = 0x101 fails. Sums that wrap
  // would look small: 0x10 + (~0 - 7) comes out as 8. For 0x20 down to 0x10 the wrapped difference
  // plus one is exactly ~0 - 14, so the length agrees and the order of the two bounds has to be
  // checked.
  const ListCase kCases[] = {
      {"empty", ListKind::Resources, List({}), true},
      {"memory and I/O", ListKind::Resources, List({Qword(kMem, 32, 0, 0xFFFFF, 0x100000), Qword(kIo, 16, 0, 0xFFF, 0x1000)}), true},
      {"bus among resources", ListKind::Resources, List({Qword(kBus, 1, 0, 0xFF, 0x100)}), false},
      {"memory among buses", ListKind::Bus, List({Qword(kMem, 32, 0, 0xFFF, 0x1000)}), false},
      {"not a QWORD descriptor", ListKind::Any, List({bad(Qword(kMem, 32, 0, 0, 1), 0)}), false},
      {"wrong length", ListKind::Any, List({bad(Qword(kMem, 32, 0, 0, 1), 1)}), false},
      {"unknown type", ListKind::Any, List({bad(Qword(kMem, 32, 0, 0, 1), 2)}), false},
      {"buses 0x80 + 0x81 pass 256", ListKind::Bus, List({Qword(kBus, 1, 0x80, 0, 0x81)}), false},
      {"buses from 0x80, no maximum, 0x10 of them", ListKind::Bus, List({Qword(kBus, 1, 0x80, 0, 0x10)}), true},
      {"buses 0x10-0x1F are 0x10, not 0x11", ListKind::Bus, List({Qword(kBus, 1, 0x10, 0x1F, 0x11)}), false},
      {"buses 0x10-0x1F", ListKind::Bus, List({Qword(kBus, 1, 0x10, 0x1F, 0x10)}), true},
      {"no maximum and no length", ListKind::Bus, List({Qword(kBus, 1, 0x10, 0, 0)}), false},
      {"a length that wraps the sum", ListKind::Bus, List({Qword(kBus, 1, 0x10, 0, ~0ull - 7)}), false},
      {"a minimum that wraps the sum", ListKind::Bus, List({Qword(kBus, 1, ~0ull, 0, 2)}), false},
      {"a maximum below the minimum", ListKind::Bus, List({Qword(kBus, 1, 0x20, 0x10, ~0ull - 14)}), false},
      {"no end tag in reach", ListKind::Resources, noTag, false},
  };
  // The result is the list's size in bytes, 0 when it is refused. An empty list is valid and still
  // counts its end tag.
  for (const ListCase &c : kCases) EXPECT_EQ(ValidateDescriptorList(c.kind, c.list.data()) != 0, c.valid) << c.name;
  // One descriptor of 46 bytes and the end tag of 2.
  EXPECT_EQ(ValidateDescriptorList(ListKind::Resources, List({Qword(kIo, 16, 0, 0xFFF, 0x1000)}).data()), 48u);
}

// Walks a host bridge to `last` and has `submitted` of its root bridges submit nothing at all.
struct PhaseCase {
  int last;         // -1: none yet
  int submitted;    // root bridges that submitted (of 4)
  UINT32 phase;
  EFI_STATUS expected;
};

TEST_F(PciTest, NotifyPhaseFollowsItsTable) {
  // Read a row as: last phase, submissions, phase asked for, answer. Phase 4 needs 3 before it, 5
  // needs 4, 7 needs 5 and 8 needs 7. Phases 4 and 5 also need all four root bridges submitted, or
  // the answer is EFI_NOT_READY. 0x100 would pass for phase 0 if it were cut to a byte.
  constexpr PhaseCase kCases[] = {
      {-1, 0, 0, EFI_SUCCESS}, {-1, 0, 3, EFI_SUCCESS}, {5, 4, 1, EFI_SUCCESS},
      {3, 4, 4, EFI_SUCCESS}, {3, 1, 4, EFI_NOT_READY}, {2, 4, 4, EFI_INVALID_PARAMETER}, {-1, 4, 4, EFI_INVALID_PARAMETER},
      {4, 4, 5, EFI_SUCCESS}, {4, 3, 5, EFI_NOT_READY}, {3, 4, 5, EFI_INVALID_PARAMETER},
      {-1, 0, 6, EFI_UNSUPPORTED}, {5, 4, 6, EFI_UNSUPPORTED},
      {5, 4, 7, EFI_SUCCESS}, {4, 4, 7, EFI_INVALID_PARAMETER},
      {7, 4, 8, EFI_SUCCESS}, {5, 4, 8, EFI_INVALID_PARAMETER},
      {-1, 0, 9, EFI_INVALID_PARAMETER}, {3, 4, 0x100, EFI_INVALID_PARAMETER},
  };
  const std::vector<UINT8> empty = List({});
  for (const PhaseCase &c : kCases) {
    BootAndStart();
    auto *a = Allocation();
    // The submissions come before the walk, so they have to survive phases 0 to 3; the row {3, 4,
    // 4} succeeds only because they do.
    for (int i = 0; i < c.submitted; ++i) ASSERT_EQ(a->SubmitResources(a, Root(i).Handle, const_cast<UINT8 *>(empty.data())), EFI_SUCCESS);
    // The straight road to `last`, with every root bridge submitted while it is walked.
    const bool pastSubmit = c.last >= 4;
    // The road goes through phase 4, which refuses to pass until all four have submitted, so the
    // others submit here too.
    if (pastSubmit) {
      for (int i = c.submitted; i < 4; ++i) ASSERT_EQ(a->SubmitResources(a, Root(i).Handle, const_cast<UINT8 *>(empty.data())), EFI_SUCCESS);
    }
    for (int p = 0; p <= c.last; ++p) {
      // Phase 6 is answered with EFI_UNSUPPORTED and would stop the walk.
      if (p == 6) continue;
      ASSERT_EQ(a->NotifyPhase(a, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE(p)), EFI_SUCCESS) << p;
    }
    // Only root bridge 3 is taken back, so a row with `last` at 4 or more can ask for 3 or 4
    // submissions, no fewer.
    if (pastSubmit && c.submitted < 4) Root(3).Submitted = 0;  // undo what the road needed
    const UINT32 before = Host().LastPhase;
    EXPECT_EQ(a->NotifyPhase(a, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE(c.phase)), c.expected) << c.last << " -> " << c.phase;
    EXPECT_EQ(Host().LastPhase, c.expected == EFI_SUCCESS ? c.phase : before) << "a refused phase changes nothing";
  }
}

struct BusCase {
  bool fixed;
  bool valid;
  EFI_STATUS expected;
  UINT64 storedMin;
};

TEST_F(PciTest, SetBusNumbersStoresValidRangesAndTheFixedSettingAnswersOutOfResources) {
  // An invalid list is answered with EFI_SUCCESS and dropped when the setting is off. With it on,
  // both lists answer EFI_OUT_OF_RESOURCES and yet both are stored, which the minimum of 1 in the
  // last row shows.
  constexpr BusCase kCases[] = {
      {false, true, EFI_SUCCESS, 0x00}, {false, false, EFI_SUCCESS, 0x00}, {true, true, EFI_OUT_OF_RESOURCES, 0x00}, {true, false, EFI_OUT_OF_RESOURCES, 0x01}};
  for (const BusCase &c : kCases) {
    Fresh();
    boardOptions.fixedBusNumbers = c.fixed;
    BootAndStart();
    auto *a = Allocation();
    // Buses 1 to 0x1F are 0x1F buses, so a length of 0x40 makes the second list invalid while its
    // minimum is still a possible bus number.
    const std::vector<UINT8> list = c.valid ? List({Qword(kBus, 1, 0, 0x1F, 0x20)}) : List({Qword(kBus, 1, 1, 0x1F, 0x40)});
    EXPECT_EQ(a->SetBusNumbers(a, Root(0).Handle, const_cast<UINT8 *>(list.data())), c.expected);
    void *config = nullptr;
    ASSERT_EQ(a->StartBusEnumeration(a, Root(0).Handle, &config), EFI_SUCCESS);
    auto buses = TakeList(config);
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(UINT64(buses[0].AddrRangeMin), c.storedMin);
    // Both invalid rows end at 0x40 for different reasons: with the setting on it is the list's
    // own length, otherwise the range from before. The stored minimum tells them apart.
    EXPECT_EQ(UINT64(buses[0].AddrLen), c.valid ? 0x20u : c.fixed ? 0x40u : 0x40u) << "the first descriptor kept; the old range otherwise";
  }
  // Lenient storing never takes a block that is no bus range.
  Fresh();
  boardOptions.fixedBusNumbers = true;
  BootAndStart();
  auto *a = Allocation();
  // 0x300 is no bus number. The status is the same as for a stored list, so only reading the range
  // back shows that nothing was taken.
  const std::vector<UINT8> wild = List({Qword(kBus, 1, 0x300, 0, 5)});
  EXPECT_EQ(a->SetBusNumbers(a, Root(0).Handle, const_cast<UINT8 *>(wild.data())), EFI_OUT_OF_RESOURCES);
  void *config = nullptr;
  ASSERT_EQ(a->StartBusEnumeration(a, Root(0).Handle, &config), EFI_SUCCESS);
  EXPECT_EQ(UINT64(TakeList(config)[0].AddrRangeMin), 0u);
  boardOptions.fixedBusNumbers = false;
}

TEST_F(PciTest, MembersRefuseStrangersAndNulls) {
  BootAndStart();
  auto *a = Allocation();
  void *out = nullptr;
  UINT64 attributes = 0;
  const std::vector<UINT8> empty = List({});
  // `image` is a real handle that belongs to no root bridge, so it must be refused just like a
  // null one.
  EXPECT_EQ(a->GetAllocAttributes(a, image, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->GetAllocAttributes(a, Root(0).Handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->StartBusEnumeration(a, nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->SubmitResources(a, image, const_cast<UINT8 *>(empty.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->GetProposedResources(nullptr, Root(0).Handle, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->PreprocessController(a, Root(0).Handle, {}, EfiPciBeforeChildBusEnumeration), EFI_SUCCESS);
  EXPECT_EQ(a->PreprocessController(a, image, {}, EfiPciBeforeChildBusEnumeration), EFI_INVALID_PARAMETER);
  const std::vector<UINT8> bad = List({Qword(kBus, 1, 0, 0, 1)});
  EXPECT_EQ(a->SubmitResources(a, Root(0).Handle, const_cast<UINT8 *>(bad.data())), EFI_INVALID_PARAMETER);
  // A refused list must not count as a submission, or phase 4 could go ahead without this root
  // bridge's requests.
  EXPECT_FALSE(Root(0).Submitted);
  // Exactly "combine" and a prefetchable first request: refused.
  Host().AllocAttributes = EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM;
  const std::vector<UINT8> pref = List({Qword(kMem, 32, 0, 0xFFFFF, 0x100000, 6)});
  EXPECT_EQ(a->SubmitResources(a, Root(2).Handle, const_cast<UINT8 *>(pref.data())), EFI_INVALID_PARAMETER);
}

struct ApertureStep {
  UINT64 base, length, mask;
  UINT64 expectBase, expectLength, expectAlignment;
};

TEST_F(PciTest, AperturesGrowOverWhatIsPlacedAndKeepTheirAlignment) {
  // The first step fills an empty aperture, the second extends it upward, the third downward. The
  // fourth places 4 KB well below: the window spans the gap, 0xFE200000 - 0xFD000000 = 0x1200000,
  // and keeps the larger mask 0xFFFFF rather than taking 0xFFF.
  constexpr ApertureStep kSteps[] = {
      {0xFE000000, 0x100000, 0xFFFFF, 0xFE000000, 0x100000, 0xFFFFF},
      {0xFE100000, 0x100000, 0xFFFFF, 0xFE000000, 0x200000, 0xFFFFF},
      {0xFDF00000, 0x100000, 0xFFFFF, 0xFDF00000, 0x300000, 0xFFFFF},
      {0xFD000000, 0x1000, 0xFFF, 0xFD000000, 0x1200000, 0xFFFFF},
  };
  QEL_ROOT_BRIDGE_APERTURE a{};
  for (const ApertureStep &s : kSteps) {
    UpdateAperture(&a, s.base, s.length, s.mask);
    EXPECT_EQ(a.Base, s.expectBase);
    EXPECT_EQ(a.Length, s.expectLength) << std::hex << s.base;
    EXPECT_EQ(a.Alignment, s.expectAlignment);
    EXPECT_EQ(a.Limit, a.Base + a.Length - 1);
  }
  QEL_ROOT_BRIDGE_APERTURE odd{};
  // 0x1800 & 0xFFF = 0x800, so the length goes up to the next multiple of 0x1000.
  UpdateAperture(&odd, 0x10000, 0x1800, 0xFFF);
  EXPECT_EQ(odd.Length, 0x2000u) << "a length that shares bits with the alignment is rounded up";
}

QEL_OUT_OF_RES ReadOutOfRes(EFI_STATUS *status) {
  // Zeroed first, so a failed read hands back an empty record; the caller has to look at status to
  // tell that from a real one.
  QEL_OUT_OF_RES r{};
  UINTN size = sizeof(r);
  UINT32 attributes = 0;
  *status = gRT->GetVariable(kQelOutOfResName, &kQelOutOfResGuid, &attributes, &size, &r);
  if (*status == EFI_SUCCESS) {
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  }
  return r;
}

TEST_F(PciTest, TheSecondOfThreeFailingLeavesTheFirstPlacedAndTheThirdUnplaced) {
  BootAndStart();
  QEL_ROOT_BRIDGE_PRIVATE &rb = Root(2);
  // The second request needs 2 GB aligned to 2 GB under 4 GB. That leaves 0 and 0x80000000 as
  // bases, and the upper one would cover ECAM. The third is small enough to fit, so its staying at
  // 0 shows that the pass stops at the first failure.
  const std::vector<UINT8> list = List({Qword(kMem, 32, 0, 0xFFFFF, 0x100000), Qword(kMem, 32, 0, 0x7FFFFFFF, 0x80000000),
                                        Qword(kIo, 16, 0, 0xFF, 0x100)});
  for (UINT64 pass = 0; pass < 2; ++pass) {
    // Replacing the list clears the addresses of the last pass but gives back none of its space,
    // so the second pass places another 1 MB.
    ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, list.data()), EFI_SUCCESS);
    EXPECT_EQ(AllocateResourcesGcd(&rb), EFI_NOT_FOUND) << "the GCD's answer";
    auto *d = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **>(rb.Descriptors.Items);
    // Item 0 is the bus descriptor, so the three requests are items 1 to 3. A minimum of 0 stands
    // for not placed.
    ASSERT_EQ(rb.Descriptors.Count, 4u);
    EXPECT_NE(UINT64(d[1]->AddrRangeMin), 0u);
    EXPECT_LE(UINT64(d[1]->AddrRangeMin) + 0x100000, 0x100000000ull);
    EXPECT_EQ(UINT64(d[2]->AddrRangeMin), 0u) << "a failed placement never looks placed";
    EXPECT_EQ(UINT64(d[3]->AddrRangeMin), 0u);
    EFI_STATUS status;
    QEL_OUT_OF_RES r = ReadOutOfRes(&status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(UINT64(r.Descriptor.AddrLen), 0x80000000u);
    EXPECT_EQ(UINT64(r.Descriptor.AddrRangeMin), 0u);
    EXPECT_EQ(UINT64(r.Counter), pass) << "0 at the first failure of the boot, one more at each later pass";
  }
  EXPECT_EQ(Root(2).Apertures[kApertureMem32].Length, 0x200000u) << "each pass placed the first request";
  // A record that is not ours (of another size) does not count on.
  const UINT8 stale[10] = {};
  // The passes above left the counter at 1. Ten bytes cannot hold a QEL_OUT_OF_RES, whose
  // descriptor alone is 46, so the count below starts at 0 again instead of going on.
  ASSERT_EQ(gRT->SetVariable(kQelOutOfResName, &kQelOutOfResGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(stale), stale), EFI_SUCCESS);
  ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, List({Qword(kMem, 32, 0, 0xFFE, 0x1000)}).data()), EFI_SUCCESS);
  EXPECT_EQ(AllocateResourcesGcd(&rb), EFI_INVALID_PARAMETER) << "alignment mask 0xFFE is no 2^n - 1";
  ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, List({Qword(kMem, 48, 0, 0xFFF, 0x1000)}).data()), EFI_SUCCESS);
  EXPECT_EQ(AllocateResourcesGcd(&rb), EFI_INVALID_PARAMETER) << "granularity 48";
  // 16-bit I/O space has 0x10000 ports, so 0x20000 can fit nowhere. Unlike the two requests before
  // it this one is well formed, and the answer is the GCD's.
  ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, List({Qword(kIo, 16, 0, 0xFFF, 0x20000)}).data()), EFI_SUCCESS);
  EXPECT_EQ(AllocateResourcesGcd(&rb), EFI_NOT_FOUND);
  EFI_STATUS status;
  EXPECT_EQ(UINT64(ReadOutOfRes(&status).Counter), 0u);
}

// A display's frame buffer and registers, placed top-down right under the chip's MMIO at
// 0xFEC00000: rounding the window to the frame buffer's 8 MB alignment used to carry it up to
// 0xFEFFFFFF, over the IOAPIC and HPET. Both placement paths keep it below.
TEST_F(PciTest, AWindowNeverCoversTheChipsMmio) {
  for (const bool fabric : {false, true}) {
    SCOPED_TRACE(fabric ? "fabric" : "GCD");
    Fresh();
    BootAndStart();
    QEL_ROOT_BRIDGE_PRIVATE &rb = Root(0);
    // Under 0xFEC00000 the highest 8 MB boundary with room is 0xFE000000, and the registers go to
    // 0xFEBE0000. Together they span 0xC00000, rounded to 0x1000000. Padding above would end at
    // 0xFEFFFFFF; padding below gives 0xFDC00000-0xFEBFFFFF.
    const std::vector<UINT8> list = List({Qword(kMem, 32, 0, 0x7FFFFF, 0x800000, 0x06), Qword(kMem, 32, 0, 0x1FFFF, 0x20000)});
    if (fabric) {
      auto *a = Allocation();
      for (int p = 0; p <= 3; ++p) ASSERT_EQ(a->NotifyPhase(a, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE(p)), EFI_SUCCESS);
      // On this path the submission itself places the requests; phase 4 is never reached here, yet
      // the addresses are checked below.
      ASSERT_EQ(a->SubmitResources(a, rb.Handle, const_cast<UINT8 *>(list.data())), EFI_SUCCESS);
    } else {
      ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, list.data()), EFI_SUCCESS);
      ASSERT_EQ(AllocateResourcesGcd(&rb), EFI_SUCCESS);
    }
    auto *d = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **>(rb.Descriptors.Items);
    const QEL_ROOT_BRIDGE_APERTURE &w = rb.Apertures[kApertureMem32];
    for (UINT64 i = 0; i < rb.Descriptors.Count; ++i) {
      // The list also holds the bus descriptor, which has no place in a memory window.
      if (d[i]->ResType != kMem) continue;
      const UINT64 at = d[i]->AddrRangeMin, end = at + d[i]->AddrLen - 1;
      ASSERT_NE(at, 0u);
      EXPECT_TRUE(at >= w.Base && end <= w.Limit) << std::hex << at << " outside the window " << w.Base << "-" << w.Limit;
    }
    EXPECT_LT(w.Limit, host::kChipMmioBase) << std::hex << w.Base << "-" << w.Limit;
    EXPECT_EQ(w.Limit, w.Base + w.Length - 1);
    EXPECT_EQ(w.Length & w.Alignment, 0u) << "the padding went below, the length stays rounded";
  }
}

// Space someone else holds between two placements: one window cannot hold both, so the second
// request is not placed, its space goes back, and the first keeps its window.
TEST_F(PciTest, ARequestNoWindowCanHoldIsNotPlaced) {
  BootAndStart();
  DXE_SERVICES *ds = nullptr;
  ASSERT_EQ(support::GetDxeServicesTable(&ds), EFI_SUCCESS);
  // The first request takes 0xFEBF0000-0xFEBFFFFF. The second needs a 1 MB boundary, and this
  // block spoils 0xFEB00000, so it would land at 0xFEA00000. A window over both would run across
  // the held 64 KB.
  EFI_PHYSICAL_ADDRESS held = 0xFEB00000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x10000, &held, image, nullptr), EFI_SUCCESS);
  QEL_ROOT_BRIDGE_PRIVATE &rb = Root(0);
  ASSERT_EQ(ReplaceDescriptors(&rb, ListKind::Resources, List({Qword(kMem, 32, 0, 0xFFFF, 0x10000), Qword(kMem, 32, 0, 0xFFFFF, 0x100000)}).data()),
            EFI_SUCCESS);
  // Not the EFI_NOT_FOUND of a full map: the GCD had space for the second request, and the window
  // was what could not take it.
  EXPECT_EQ(AllocateResourcesGcd(&rb), EFI_OUT_OF_RESOURCES);
  auto *d = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **>(rb.Descriptors.Items);
  ASSERT_EQ(rb.Descriptors.Count, 3u) << "the bus descriptor and the two";
  EXPECT_EQ(UINT64(d[1]->AddrRangeMin), 0xFEBF0000u);
  EXPECT_EQ(UINT64(d[2]->AddrRangeMin), 0u) << "nothing placed";
  const QEL_ROOT_BRIDGE_APERTURE &w = rb.Apertures[kApertureMem32];
  EXPECT_EQ(w.Base, 0xFEBF0000u);
  EXPECT_EQ(w.Limit, 0xFEBFFFFFu);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR g{};
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xFEA00000, &g), EFI_SUCCESS);
  // No owner at 0xFEA00000 means the allocation was undone and does not stay lost behind a
  // descriptor that reads 0.
  EXPECT_EQ(g.ImageHandle, nullptr) << "the second request's space went back";
  EFI_STATUS status;
  EXPECT_EQ(UINT64(ReadOutOfRes(&status).Descriptor.AddrLen), 0x100000u);
}

TEST_F(PciTest, AFlashUpdateBootReportsUnplacedRequestsAtAllocateResources) {
  boardOptions.bootMode = 0x20;
  BootAndStart();
  auto *a = Allocation();
  for (int p = 0; p <= 3; ++p) ASSERT_EQ(a->NotifyPhase(a, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE(p)), EFI_SUCCESS);
  const std::vector<UINT8> empty = List({});
  // 3 GB below 4 GB would have to start at 0x40000000 or lower, and no room is found for it.
  const std::vector<UINT8> huge = List({Qword(kMem, 32, 0, 0xFFFFFFF, 0xC0000000)});
  ASSERT_EQ(a->SubmitResources(a, Root(0).Handle, const_cast<UINT8 *>(huge.data())), EFI_SUCCESS) << "the fabric path keeps going";
  // All the others submit as well, or phase 4 would answer EFI_NOT_READY before it got to report
  // the missing space.
  for (int i = 1; i < 4; ++i) ASSERT_EQ(a->SubmitResources(a, Root(i).Handle, const_cast<UINT8 *>(empty.data())), EFI_SUCCESS);
  EXPECT_EQ(a->NotifyPhase(a, EfiPciHostBridgeAllocateResources), EFI_OUT_OF_RESOURCES);
  // Unlike a refused phase, which leaves LastPhase alone, this error comes with the phase
  // recorded. That is what lets SetResources succeed at the end of the test.
  EXPECT_EQ(Host().LastPhase, 4u) << "the phase is taken; the bus driver learns what failed from the proposal";
  void *proposed = nullptr;
  ASSERT_EQ(a->GetProposedResources(a, Root(0).Handle, &proposed), EFI_SUCCESS);
  auto placed = TakeList(proposed);
  // The bus descriptor and the one request, which stays in the proposal with its address at 0.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(UINT64(placed[1].AddrRangeMin), 0u);
  EFI_STATUS status;
  EXPECT_EQ(UINT64(ReadOutOfRes(&status).Descriptor.AddrLen), 0xC0000000u);
  void *resources = nullptr;
  EXPECT_EQ(Root(0).Io.Configuration(&Root(0).Io, &resources), EFI_SUCCESS);
  EXPECT_EQ(TakeList(resources).size(), 2u);
  EXPECT_EQ(a->NotifyPhase(a, EfiPciHostBridgeSetResources), EFI_SUCCESS);
}

}  // namespace
}  // namespace pci::testing
