/*
 * Exercises Gcd, which keeps a map of memory and I/O address space, by adding, allocating,
 * freeing, removing and re-attributing ranges and then reading descriptors back. The fixture holds
 * one Gcd of 48 memory address bits and 16 I/O bits; the maps it hands out are malloc buffers that
 * the tests release with free. Several tests start from two memory-mapped windows with a hole
 * between them. A call is judged by its status and by how it splits or merges the map, so
 * descriptor counts are part of the expected results.
 */
#include "host/core/gcd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace host {
namespace {

// EFI_MEMORY_WB is not in this set, and AttributesStayWithinCapabilities depends on that when it
// expects WB to be refused.
constexpr UINT64 kCaps = EFI_MEMORY_UC | EFI_MEMORY_WT | EFI_MEMORY_RUNTIME;
// The handles are bare numbers with no object behind them and are compared by value alone. They
// must stay different from each other and from null, or swapped owners would go unnoticed.
EFI_HANDLE const kImage = reinterpret_cast<EFI_HANDLE>(0x1111);
EFI_HANDLE const kDevice = reinterpret_cast<EFI_HANDLE>(0x2222);

class GcdTest : public ::testing::Test {
 protected:
  int pools = 0;
  // The widths set the ends of the two spaces: memory stops at 1 << 48 and I/O at 1 << 16, which
  // is 0x10000. The range tests below count on both limits.
  Gcd gcd{48, 16, [this](UINTN size) {
            ++pools;
            return std::malloc(size);
          }};

  // Two MMIO windows with a hole between them.
  void AddWindows() {
    // The windows cover 0xC0000000 to 0xC00FFFFF and 0xD0000000 to 0xD00FFFFF, so the map becomes
    // five descriptors: gap, window, hole, window, gap. A failed ASSERT here leaves this helper
    // but not the test that called it.
    ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xC0000000, 0x100000, kCaps), EFI_SUCCESS);
    ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xD0000000, 0x100000, kCaps), EFI_SUCCESS);
  }
  // Copies the map into a vector and frees the raw buffer, so callers can compare snapshots taken
  // at different times without owning anything.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Map() {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
    EXPECT_EQ(gcd.GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> out(map, map + count);
    std::free(map);
    return out;
  }
};

TEST_F(GcdTest, AddChecksTypeRangeAndOverlap) {
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);
  // The first range ends at 0x1FFFFF, so a range starting at 0x1FF000 shares its last page. One
  // common page is enough to refuse the whole add.
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x1FF000, 0x2000, 0), EFI_ACCESS_DENIED) << "overlaps the first";
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0x300000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeMaximum, 0x300000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x300000, 0, 0), EFI_INVALID_PARAMETER);
  // The range starts one page below the limit and is two pages long, so its second page lies
  // outside.
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, (1ull << 48) - 0x1000, 0x2000, 0), EFI_UNSUPPORTED) << "past the address space";
  // The base is 0xFFFFFFFFFFFFF000, and adding 0x2000 wraps round to 0x1000. A check that compared
  // just the sum with the limit would let this through.
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, ~0ull - 0xFFF, 0x2000, 0), EFI_UNSUPPORTED) << "wraps";
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // Any address inside a range finds its descriptor: 0x180000 lies in the middle, yet the answer
  // starts at 0x100000. It also shows that the refused adds changed nothing.
  ASSERT_EQ(gcd.GetMemorySpaceDescriptor(0x180000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0x100000u);
  EXPECT_EQ(d.Length, 0x100000u);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.Capabilities, EFI_MEMORY_WB);
  // 1 << 48 is the first address outside the space, so no descriptor covers it, not even a
  // non-existent one.
  EXPECT_EQ(gcd.GetMemorySpaceDescriptor(1ull << 48, &d), EFI_NOT_FOUND);
  EXPECT_EQ(gcd.GetMemorySpaceDescriptor(0, nullptr), EFI_INVALID_PARAMETER);
}

struct AllocateCase {
  const char *name;
  EFI_GCD_ALLOCATE_TYPE type;
  EFI_GCD_MEMORY_TYPE memoryType;
  // Counted in low address bits that must be zero: 12 asks for a multiple of 0x1000, 20 for a
  // multiple of 0x100000. The value 64 is refused, being as wide as the address itself.
  UINTN alignment;
  UINT64 length;
  UINT64 base;  // the address or the maximum address the caller passes
  EFI_STATUS expected;
  // Read on success alone; the refused cases put 0 here.
  UINT64 expectedBase;
};

TEST_F(GcdTest, AllocationFollowsTheSearchRules) {
  // Top down, 0x1000 bytes below the window end 0xD0100000 give 0xD00FF000; with 20 alignment bits
  // that rounds down to 0xD0000000. The ceiling is the last usable byte: 0xC00FFFFF leaves room
  // for 0x2000 bytes at 0xC00FE000, already a multiple of 0x2000. A request at 0xC00FF000 for
  // 0x2000 bytes would end at 0xC0101000, past the window, and is not found. A misaligned exact
  // address is also not found, not an invalid parameter.
  const AllocateCase cases[] = {
      {"any, bottom up", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0, EFI_SUCCESS, 0xC0000000},
      {"any, top down", EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0, EFI_SUCCESS, 0xD00FF000},
      {"top down below a ceiling", EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 13, 0x2000, 0xC00FFFFF, EFI_SUCCESS, 0xC00FE000},
      {"ceiling below everything", EfiGcdAllocateMaxAddressSearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, 0xBFFFFFFF, EFI_NOT_FOUND, 0},
      {"ceiling inside a window", EfiGcdAllocateMaxAddressSearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, 0xD0000FFF, EFI_SUCCESS, 0xC0000000},
      {"top down with a large alignment", EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 20, 0x1000, 0, EFI_SUCCESS, 0xD0000000},
      {"exact address", EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0xD0001000, EFI_SUCCESS, 0xD0001000},
      {"exact address, misaligned", EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0xD0000800, EFI_NOT_FOUND, 0},
      {"exact address across the hole", EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x2000, 0xC00FF000, EFI_NOT_FOUND, 0},
      {"too long for any window", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x200000, 0, EFI_NOT_FOUND, 0},
      {"no space of that type", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, 0, EFI_NOT_FOUND, 0},
      {"alignment out of range", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 64, 0x1000, 0, EFI_INVALID_PARAMETER, 0},
      {"zero length", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"unknown search", EfiGcdMaxAllocateType, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case keeps the expected addresses independent. With a shared one, the
    // first case would hold 0xC0000000 and the later bottom-up case that expects the same address
    // would get a higher one.
    Gcd fresh{48, 16, [](UINTN size) { return std::malloc(size); }};
    gcd = std::move(fresh);
    AddWindows();
    // The call reads the wanted address or the ceiling from this variable and writes the result
    // back into it, so the table entry is copied first.
    EFI_PHYSICAL_ADDRESS base = c.base;
    EXPECT_EQ(gcd.AllocateMemorySpace(c.type, c.memoryType, c.alignment, c.length, &base, kImage, kDevice), c.expected);
    if (c.expected != EFI_SUCCESS) continue;
    EXPECT_EQ(base, c.expectedBase);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(gcd.GetMemorySpaceDescriptor(base, &d), EFI_SUCCESS);
    // The allocation must be cut out of the window as a descriptor of its own, with exactly the
    // requested length and both owners.
    EXPECT_EQ(d.BaseAddress, base);
    EXPECT_EQ(d.Length, c.length);
    EXPECT_EQ(d.ImageHandle, kImage);
    EXPECT_EQ(d.DeviceHandle, kDevice);
  }
}

TEST_F(GcdTest, AllocationsNeverOverlapAndFreeingMergesBack) {
  AddWindows();
  const size_t pristine = Map().size();
  std::vector<EFI_PHYSICAL_ADDRESS> taken;
  for (int i = 0; i < 3; ++i) {
    EFI_PHYSICAL_ADDRESS base = 0;
    // Top down from 0xD0100000, the three blocks land at 0xD00FD000, 0xD00FA000 and 0xD00F7000, so
    // they touch each other, the arrangement in which an off-by-one would show.
    ASSERT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x3000, &base, kImage, nullptr), EFI_SUCCESS);
    // Two ranges are apart when one ends at or before the start of the other; touching ends are
    // allowed.
    for (EFI_PHYSICAL_ADDRESS other : taken) EXPECT_TRUE(base + 0x3000 <= other || other + 0x3000 <= base);
    taken.push_back(base);
  }
  // The middle block lies between two other allocations. The same request is made again after the
  // frees and must then succeed.
  EFI_PHYSICAL_ADDRESS again = taken[1];
  EXPECT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &again, kImage, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gcd.FreeMemorySpace(0xC0000000, 0x1000), EFI_NOT_FOUND) << "never allocated";
  // The last block taken is the lowest, so one page below it is free. The range begins there and
  // runs into the block, and must be refused as a whole.
  EXPECT_EQ(gcd.FreeMemorySpace(taken.back() - 0x1000, 0x2000), EFI_NOT_FOUND) << "starts in space nobody allocated";
  for (EFI_PHYSICAL_ADDRESS base : taken) EXPECT_EQ(gcd.FreeMemorySpace(base, 0x3000), EFI_SUCCESS);
  EXPECT_EQ(Map().size(), pristine) << "freed neighbours merge into one descriptor again";
  EXPECT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &again, kImage, nullptr), EFI_SUCCESS);
}

// Every operation, refused or not, leaves the map tiled and with no two alike neighbours: the
// merge after an operation looks only around the range it changed, so the changes here reach the
// edges of that range and the segments inside it.
TEST_F(GcdTest, MapStaysMergedAfterEveryOperation) {
  AddWindows();
  // Checks each neighbouring pair: one must end where the next begins, and they must differ in
  // type, capabilities, attributes or an owner.
  auto expectMerged = [&](const char *after) {
    const auto map = Map();
    for (size_t i = 1; i < map.size(); ++i) {
      const auto &a = map[i - 1], &b = map[i];
      EXPECT_EQ(a.BaseAddress + a.Length, b.BaseAddress) << after;
      EXPECT_FALSE(a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities && a.Attributes == b.Attributes && a.ImageHandle == b.ImageHandle &&
                   a.DeviceHandle == b.DeviceHandle)
          << after << ": descriptors " << i - 1 << " and " << i << " alike";
    }
  };
  // Three pages with their own attributes, then one call over all of them and their neighbours.
  for (UINT64 page : {0xC0001000ull, 0xC0003000ull, 0xC0005000ull}) ASSERT_EQ(gcd.SetMemorySpaceAttributes(page, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Page 0xC0002000 gets WT between two UC pages, so the window now has seven segments: plain, UC,
  // WT, UC, plain, UC, plain.
  ASSERT_EQ(gcd.SetMemorySpaceAttributes(0xC0002000, 0x1000, EFI_MEMORY_WT), EFI_SUCCESS);
  expectMerged("attributes page by page");
  // All seven segments become alike, so the boundaries inside the range must go too, not just
  // those at its two ends.
  ASSERT_EQ(gcd.SetMemorySpaceAttributes(0xC0000000, 0x100000, EFI_MEMORY_UC), EFI_SUCCESS);
  expectMerged("attributes over the window");
  EXPECT_EQ(Map().size(), 5u) << "the first window is one descriptor again";
  // A refused add must not leave the window cut at 0xC0080000 or 0xC0081000.
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xC0080000, 0x1000, kCaps), EFI_ACCESS_DENIED);
  expectMerged("a refused add inside the window");
  EFI_PHYSICAL_ADDRESS at = 0xC0000000;
  ASSERT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x2000, &at, kImage, kDevice), EFI_SUCCESS);
  at = 0xC0002000;
  // This page follows the first allocation and has the same owners, so the two become one
  // descriptor of 0x3000 bytes. That is why a single free can release both.
  ASSERT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, kImage, kDevice), EFI_SUCCESS);
  expectMerged("two allocations side by side");
  EXPECT_EQ(gcd.FreeMemorySpace(0xC0000000, 0x3000), EFI_SUCCESS) << "the two as one range";
  expectMerged("freeing both at once");
  // Clearing the attributes comes first, because the page added back below merges with the window
  // just when its attributes agree with the rest.
  ASSERT_EQ(gcd.SetMemorySpaceAttributes(0xC0000000, 0x100000, 0), EFI_SUCCESS);
  EXPECT_EQ(gcd.RemoveMemorySpace(0xC00FF000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xC00FF000, 0x1000, kCaps), EFI_SUCCESS);
  expectMerged("a page removed and added back");
  EXPECT_EQ(Map().size(), 5u) << "non-existent, window, non-existent, window, non-existent";
}

TEST_F(GcdTest, AttributesStayWithinCapabilities) {
  AddWindows();
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC0001000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Taken while the window is split in three, so it holds seven descriptors. The last check
  // expects two fewer, the five of AddWindows.
  auto map = Map();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(gcd.GetMemorySpaceDescriptor(0xC0001000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(d.Length, 0x1000u) << "the window split around the changed page";
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC0000000, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED) << "not a capability";
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC0000800, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER) << "not page aligned";
  // The window ends at 0xC0100000; the second page of this range already lies in the hole.
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC00FF000, 0x2000, EFI_MEMORY_UC), EFI_UNSUPPORTED) << "runs into non-existent space";
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC0000000, 0, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  // The page has UC set, and a capability set of WT alone would no longer cover it. Attributes
  // must be cleared before such a capability can go.
  EXPECT_EQ(gcd.SetMemorySpaceCapabilities(0xC0001000, 0x1000, EFI_MEMORY_WT), EFI_UNSUPPORTED) << "would drop an attribute in force";
  EXPECT_EQ(gcd.SetMemorySpaceAttributes(0xC0001000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(Map().size(), map.size() - 2) << "back to one window";
}

TEST_F(GcdTest, RemoveOnlyWhatExistsAndIsFree) {
  AddWindows();
  EFI_PHYSICAL_ADDRESS base = 0xC0000000;
  ASSERT_EQ(gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, kImage, nullptr), EFI_SUCCESS);
  // The first page is allocated and the second is free; one owned page blocks the whole removal.
  EXPECT_EQ(gcd.RemoveMemorySpace(0xC0000000, 0x2000), EFI_ACCESS_DENIED);
  EXPECT_EQ(gcd.RemoveMemorySpace(0xB0000000, 0x1000), EFI_NOT_FOUND);
  EXPECT_EQ(gcd.RemoveMemorySpace(0xD0000000, 0x100000), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // Removed space still has a descriptor, now of the non-existent type, so the lookup succeeds
  // instead of reporting not found.
  ASSERT_EQ(gcd.GetMemorySpaceDescriptor(0xD0000000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, 0xD0000000, 0x100000, 0), EFI_SUCCESS) << "removed space can be added again";
}

TEST_F(GcdTest, IoSpace) {
  EXPECT_EQ(gcd.AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x1000), EFI_SUCCESS);
  // The range would end at 0x11000, beyond 0x10000.
  EXPECT_EQ(gcd.AddIoSpace(EfiGcdIoTypeIo, 0xF000, 0x2000), EFI_UNSUPPORTED) << "the I/O space ends at 64 KiB";
  EXPECT_EQ(gcd.AddIoSpace(EfiGcdIoTypeReserved, 0x1800, 0x10), EFI_ACCESS_DENIED);
  EFI_PHYSICAL_ADDRESS base = 0;
  // The range ends at 0x2000, so 0x20 bytes from the top start at 0x1FE0, already a multiple of 16
  // as the 4 alignment bits ask.
  ASSERT_EQ(gcd.AllocateIoSpace(EfiGcdAllocateAnySearchTopDown, EfiGcdIoTypeIo, 4, 0x20, &base, kImage, kDevice), EFI_SUCCESS);
  EXPECT_EQ(base, 0x1FE0u);
  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(gcd.GetIoSpaceDescriptor(0x1FE0, &d), EFI_SUCCESS);
  EXPECT_EQ(d.DeviceHandle, kDevice);
  EXPECT_EQ(gcd.AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 0, 0x20, &base, nullptr, nullptr), EFI_INVALID_PARAMETER) << "needs an owner";
  UINTN count = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(gcd.GetIoSpaceMap(&count, &map), EFI_SUCCESS);
  // In numbers: 0 to 0xFFF, 0x1000 to 0x1FDF, 0x1FE0 to 0x1FFF, and 0x2000 to 0xFFFF.
  EXPECT_EQ(count, 4u);  // non-existent, I/O, the allocation, non-existent
  std::free(map);
  // Freeing comes before removing, since space that still has an owner cannot be removed.
  EXPECT_EQ(gcd.FreeIoSpace(0x1FE0, 0x20), EFI_SUCCESS);
  EXPECT_EQ(gcd.RemoveIoSpace(0x1000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(gcd.GetIoSpaceMap(nullptr, &map), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host
