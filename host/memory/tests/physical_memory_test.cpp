/*
 * Exercises PhysicalMemory on real mapped addresses: page and pool placement, the memory map and
 * its key, accounting by owner and type, injected failures, and the faults that closed or freed
 * memory must raise. Fixture tests share the shape of allocating, comparing status and address
 * with a table or a computed value, then checking that the map still tiles the arena. Tests that
 * expect a crash first switch to fresh-process death tests. SMRAM and kept-memory tests build
 * their own objects, since they need another range or control over when one object ends and the
 * next begins.
 */
#include "host/memory/physical_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/memory/address_map.h"

namespace host {
namespace {

// A small arena at the real address keeps the maps short and the tests quick.
constexpr UINT64 kTestSize = 64ull << 20;
// First address past the arena. Placement runs from the top down, so expected addresses are
// counted back from here.
constexpr UINT64 kTop = kArenaBase + kTestSize;

// The arena is a shared mapping: a forked death-test child would write into the parent's memory.
// Death tests therefore re-run the test in a fresh process.
void UseFreshProcessForDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Every test gets its own arena at the same fixed address, so the previous one must have been
// destroyed before the next is constructed.
class PhysicalMemoryTest : public ::testing::Test {
 protected:
  PhysicalMemory mem{kArenaBase, kTestSize, "test-arena"};

  // The map must tile the range exactly, in address order, with every same-type neighbour merged.
  void ExpectWellFormedMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
    // Stops here on an empty map, because front() below would be undefined.
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(map.front().PhysicalStart, kArenaBase);
    // Holds the address where the next descriptor must start. A later start is a gap, an earlier
    // one an overlap, and after the loop it must equal the arena's end.
    UINT64 cursor = kArenaBase;
    for (size_t i = 0; i < map.size(); ++i) {
      const auto &d = map[i];
      EXPECT_EQ(d.PhysicalStart, cursor) << "descriptor " << i << " leaves a gap or overlaps";
      EXPECT_GT(d.NumberOfPages, 0u);
      EXPECT_EQ((d.Attribute & EFI_MEMORY_RUNTIME) != 0, IsRuntimeMemoryType(d.Type)) << "type " << d.Type;
      if (i > 0) {
        // Neighbours may share a type or an attribute, but not both, since such a pair should have
        // been one descriptor.
        EXPECT_FALSE(map[i - 1].Type == d.Type && map[i - 1].Attribute == d.Attribute) << "descriptors " << i - 1 << "/" << i << " not merged";
      }
      cursor = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    }
    EXPECT_EQ(cursor, kTop);
  }

  // Builds the map anew on each call, so the answer reflects the latest allocation. All ones means
  // that no descriptor covers the address, a value that none of the tests use as a type.
  UINT32 MapTypeAt(UINT64 address) {
    for (const auto &d : mem.MemoryMap())
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    return ~0u;
  }
};

struct PageCase {
  const char *what;
  EFI_ALLOCATE_TYPE allocate;
  // Held as a plain number because the OEM and loader types lie outside the enumeration's named
  // values.
  UINT32 type;
  UINTN pages;
  UINT64 address;  // in: for AllocateMaxAddress and AllocateAddress
  EFI_STATUS status;
  UINT64 expectedAt;  // 0: anything inside the arena
};
// A maximum address is the last byte the range may use. With the limit at offset 0x10FFF, two
// pages fit exactly at 0xF000 to 0x10FFF. With the limit at 0x10000, the page starting there would
// run past it, so one page lands at 0xF000. Every expected address assumes an otherwise empty
// arena.
constexpr PageCase kPageCases[] = {
    {"any pages come from the top", AllocateAnyPages, EfiBootServicesData, 4, 0, EFI_SUCCESS, kTop - 4 * EFI_PAGE_SIZE},
    {"run-time code", AllocateAnyPages, EfiRuntimeServicesCode, 1, 0, EFI_SUCCESS, kTop - EFI_PAGE_SIZE},
    {"ACPI NVS", AllocateAnyPages, EfiACPIMemoryNVS, 2, 0, EFI_SUCCESS, kTop - 2 * EFI_PAGE_SIZE},
    {"OEM type", AllocateAnyPages, 0x70000001, 1, 0, EFI_SUCCESS, kTop - EFI_PAGE_SIZE},
    {"OS loader type", AllocateAnyPages, 0x80000000, 1, 0, EFI_SUCCESS, kTop - EFI_PAGE_SIZE},
    {"below a limit: whole range under it", AllocateMaxAddress, EfiLoaderData, 2, kArenaBase + 0x10FFF, EFI_SUCCESS, kArenaBase + 0xF000},
    {"limit on a page start excludes that page", AllocateMaxAddress, EfiLoaderData, 1, kArenaBase + 0x10000, EFI_SUCCESS, kArenaBase + 0xF000},
    {"limit above the arena", AllocateMaxAddress, EfiLoaderData, 1, ~0ull, EFI_SUCCESS, kTop - EFI_PAGE_SIZE},
    {"limit below the arena", AllocateMaxAddress, EfiLoaderData, 1, kArenaBase - 1, EFI_OUT_OF_RESOURCES, 0},
    {"at an address", AllocateAddress, EfiReservedMemoryType, 3, kArenaBase + 0x200000, EFI_SUCCESS, kArenaBase + 0x200000},
    {"at the first page", AllocateAddress, EfiBootServicesCode, 1, kArenaBase, EFI_SUCCESS, kArenaBase},
    {"at the last page", AllocateAddress, EfiBootServicesCode, 1, kTop - EFI_PAGE_SIZE, EFI_SUCCESS, kTop - EFI_PAGE_SIZE},
    {"running past the end", AllocateAddress, EfiBootServicesCode, 2, kTop - EFI_PAGE_SIZE, EFI_NOT_FOUND, 0},
    {"outside the arena", AllocateAddress, EfiBootServicesCode, 1, 0x1000, EFI_NOT_FOUND, 0},
    {"not page aligned", AllocateAddress, EfiBootServicesCode, 1, kArenaBase + 0x10, EFI_NOT_FOUND, 0},
    {"more than there is", AllocateAnyPages, EfiBootServicesData, kTestSize / EFI_PAGE_SIZE + 1, 0, EFI_OUT_OF_RESOURCES, 0},
    {"zero pages", AllocateAnyPages, EfiBootServicesData, 0, 0, EFI_INVALID_PARAMETER, 0},
    {"free memory is not a type to ask for", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER, 0},
    {"persistent memory", AllocateAnyPages, EfiPersistentMemory, 1, 0, EFI_INVALID_PARAMETER, 0},
    {"past the UEFI types", AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER, 0},
    {"last reserved value", AllocateAnyPages, 0x6FFFFFFF, 1, 0, EFI_INVALID_PARAMETER, 0},
    {"bad allocate type", MaxAllocateType, EfiBootServicesData, 1, 0, EFI_INVALID_PARAMETER, 0},
};

TEST_F(PhysicalMemoryTest, AllocatesPagesByTypeAndShowsThemInTheMap) {
  for (const auto &c : kPageCases) {
    // The address is both input and output: the limit or wanted address goes in, the chosen one
    // comes out.
    EFI_PHYSICAL_ADDRESS at = c.address;
    // The key is compared on both outcomes: it must stay the same after a refusal and differ after
    // a success.
    const UINTN keyBefore = mem.MapKey();
    EXPECT_EQ(mem.AllocatePages(c.allocate, static_cast<EFI_MEMORY_TYPE>(c.type), c.pages, &at), c.status) << c.what;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(mem.MapKey(), keyBefore) << c.what << ": a refused allocation changed the map";
      continue;
    }
    if (c.expectedAt) {
      EXPECT_EQ(at, c.expectedAt) << c.what;
    }
    EXPECT_TRUE(mem.Contains(at, c.pages * EFI_PAGE_SIZE)) << c.what;
    EXPECT_NE(mem.MapKey(), keyBefore) << c.what;
    EXPECT_EQ(MapTypeAt(at), c.type) << c.what;
    // The first and the last byte are both looked up, so a descriptor that is too short is
    // noticed.
    EXPECT_EQ(MapTypeAt(at + c.pages * EFI_PAGE_SIZE - 1), c.type) << c.what;
    EFI_MEMORY_TYPE type;
    ASSERT_TRUE(mem.TypeOf(at, c.pages * EFI_PAGE_SIZE, &type)) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    ExpectWellFormedMap(mem.MemoryMap());
    // Freed at once, because the next case expects the arena to be empty again.
    EXPECT_EQ(mem.FreePages(at, c.pages), EFI_SUCCESS) << c.what;
  }
  ExpectWellFormedMap(mem.MemoryMap());
  EXPECT_EQ(mem.MemoryMap().size(), 1u) << "everything freed: one free range";
}

TEST_F(PhysicalMemoryTest, MapMergesNeighboursOfOneTypeOnly) {
  // The three ranges touch: two pages at offset 0x10000, one at 0x12000 and one at 0x13000. Only
  // the first two share a type.
  EFI_PHYSICAL_ADDRESS a = kArenaBase + 0x10000, b = a + 0x2000, c = b + 0x1000;
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &b), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &c), EFI_SUCCESS);
  const auto map = mem.MemoryMap();
  ExpectWellFormedMap(map);
  ASSERT_EQ(map.size(), 4u);  // free, BS data (3 pages, merged), RT data, free
  EXPECT_EQ(map[1].Type, EfiBootServicesData);
  EXPECT_EQ(map[1].NumberOfPages, 3u);
  EXPECT_EQ(map[2].Type, EfiRuntimeServicesData);
  EXPECT_EQ(map[2].Attribute, EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
  // The merged range still frees allocation by allocation, never all at once.
  EXPECT_EQ(mem.FreePages(a, 3), EFI_NOT_FOUND);
  // The single page is still an allocation of its own, although the map shows it inside a
  // three-page descriptor.
  EXPECT_EQ(mem.FreePages(b, 1), EFI_SUCCESS);
}

// Top-down placement reuses the holes that frees leave: each request takes the highest gap that
// holds it whole (cut at its limit), skipping the holes above that are too small, and freed
// neighbours merge back into one gap.
TEST_F(PhysicalMemoryTest, PagesGoToTheHighestGapThatHoldsThem) {
  constexpr UINT64 kPage = EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS x = 0, y = 0, z = 0;
  // From the top down, x takes pages 1 to 4 below the end, y pages 5 and 6, and z pages 7 to 10.
  // Freeing y then leaves a hole with allocations on both sides.
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &x), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesCode, 2, &y), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &z), EFI_SUCCESS);
  ASSERT_EQ(z, kTop - 10 * kPage);
  ASSERT_EQ(mem.FreePages(y, 2), EFI_SUCCESS);  // a two-page hole at kTop - 6 pages
  // The cases build on each other and must run in this order. Three pages do not fit the hole and
  // go below z, at 13 pages under the top. The limit then leaves only the hole's lower page, at 6
  // under, and the next request takes the upper one, at 5 under. With the hole full, requests
  // continue at 14 and 16 under.
  struct {
    const char *what;
    EFI_ALLOCATE_TYPE allocate;
    UINTN pages;
    UINT64 limit;  // AllocateMaxAddress
    UINT64 expected;
  } cases[] = {
      {"too large for the hole: below everything", AllocateAnyPages, 3, 0, kTop - 13 * kPage},
      {"limit inside the hole cuts it", AllocateMaxAddress, 1, kTop - 5 * kPage - 1, kTop - 6 * kPage},
      {"what is left of the hole", AllocateAnyPages, 1, 0, kTop - 5 * kPage},
      {"no hole left", AllocateAnyPages, 1, 0, kTop - 14 * kPage},
      {"limit inside an allocation", AllocateMaxAddress, 2, kTop - 2 * kPage - 1, kTop - 16 * kPage},
  };
  std::vector<EFI_PHYSICAL_ADDRESS> taken;
  for (const auto &c : cases) {
    // Only AllocateMaxAddress gives this starting value a meaning. The AllocateAnyPages cases pass
    // zero.
    EFI_PHYSICAL_ADDRESS at = c.limit;
    ASSERT_EQ(mem.AllocatePages(c.allocate, EfiLoaderData, c.pages, &at), EFI_SUCCESS) << c.what;
    EXPECT_EQ(at, c.expected) << c.what;
    taken.push_back(at);
  }
  ExpectWellFormedMap(mem.MemoryMap());
  // Z and the three pages under it merge into one seven-page gap, which a seven-page request fills
  // exactly and an eight-page one cannot use.
  ASSERT_EQ(mem.FreePages(z, 4), EFI_SUCCESS);
  // The first entry is the three-page block directly below z, so the gap now spans 7 to 13 pages
  // under the top.
  ASSERT_EQ(mem.FreePages(taken[0], 3), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS eight = 0, seven = 0;
  // Eight pages are asked for first, while the gap is still open, to show that it is skipped. They
  // go below the lowest allocation, from 16 down to 24 pages under the top.
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderData, 8, &eight), EFI_SUCCESS);
  EXPECT_EQ(eight, kTop - 24 * kPage);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderData, 7, &seven), EFI_SUCCESS);
  EXPECT_EQ(seven, kTop - 13 * kPage);
  ExpectWellFormedMap(mem.MemoryMap());
}

// The totals by type that the memory keeps as it goes must be what the map adds up to, after a
// long mix of pools and pages of several types being allocated and freed.
TEST_F(PhysicalMemoryTest, TypeTotalsMatchTheMap) {
  // These are all UEFI types, so every descriptor type in the map can index the sums array below.
  const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiRuntimeServicesData, EfiACPIReclaimMemory, EfiLoaderCode};
  std::vector<void *> pools;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages;
  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  UINT32 seed = 12345;
  // The low bits of such a generator repeat after a short period, so the lowest eight are dropped
  // before the small remainders are taken.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int step = 0; step < 3000; ++step) {
    const EFI_MEMORY_TYPE type = types[next() % 4];
    // Two draws in five allocate a pool and one frees one, so pools pile up during the run, while
    // page allocations and page frees are equally likely.
    switch (next() % 5) {
      case 0:
      case 1: {
        void *p = nullptr;
        // About a third of the pools range up to 39999 bytes, well over a page. The others stay
        // below 300 and may be empty.
        ASSERT_EQ(mem.AllocatePool(type, next() % 3 == 0 ? next() % 40000 : next() % 300, &p), EFI_SUCCESS);
        pools.push_back(p);
        break;
      }
      case 2: {
        EFI_PHYSICAL_ADDRESS at = 0;
        const UINTN count = 1 + next() % 9;
        ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, type, count, &at), EFI_SUCCESS);
        pages.emplace_back(at, count);
        break;
      }
      case 3:
        if (!pools.empty()) {
          const size_t i = next() % pools.size();
          ASSERT_EQ(mem.FreePool(pools[i]), EFI_SUCCESS);
          // Overwriting the freed entry with the last one and dropping the tail removes it without
          // shifting the rest. This also works when it is the last entry itself.
          pools[i] = pools.back();
          pools.pop_back();
        }
        break;
      default:
        if (!pages.empty()) {
          const size_t i = next() % pages.size();
          ASSERT_EQ(mem.FreePages(pages[i].first, pages[i].second), EFI_SUCCESS);
          pages[i] = pages.back();
          pages.pop_back();
        }
        break;
    }
    // Building and summing the map is costly, so it is done every 500 steps and once more after
    // the last one.
    if (step % 500 == 0 || step == 2999) {
      UINT64 sums[EfiMaxMemoryType] = {};
      const auto map = mem.MemoryMap();
      ExpectWellFormedMap(map);
      for (const auto &d : map) sums[d.Type] += d.NumberOfPages;
      // Types that were never allocated are compared too and must be zero. Free memory is included
      // as EfiConventionalMemory.
      for (UINT32 t = 0; t < EfiMaxMemoryType; ++t) ASSERT_EQ(mem.PagesOfType(t), sums[t]) << "type " << t << " at step " << step;
    }
  }
  EXPECT_EQ(mem.PagesOfType(0x80000000u), 0u) << "loader types are not counted";
}

// The offset is signed so that a range can begin before the existing allocation.
struct OverlapCase {
  const char *what;
  INT64 offsetPages;  // from the existing allocation
  UINTN pages;
  EFI_STATUS status;
};
// The existing allocation covers pages 0 to 3. Offset -2 with three pages reaches page 0 and is
// refused, while with two pages it ends at page -1 and fits. Offset 3 hits the last page, and
// offset 4 starts just behind it.
constexpr OverlapCase kOverlaps[] = {
    {"the same range", 0, 4, EFI_NOT_FOUND},
    {"ending inside it", -2, 3, EFI_NOT_FOUND},
    {"starting inside it", 3, 2, EFI_NOT_FOUND},
    {"inside it", 1, 2, EFI_NOT_FOUND},
    {"around it", -1, 6, EFI_NOT_FOUND},
    {"touching its start", -2, 2, EFI_SUCCESS},
    {"touching its end", 4, 2, EFI_SUCCESS},
};

TEST_F(PhysicalMemoryTest, AllocateAddressRefusesEveryOverlap) {
  const EFI_PHYSICAL_ADDRESS existing = kArenaBase + 0x100000;
  EFI_PHYSICAL_ADDRESS at = existing;
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiLoaderCode, 4, &at), EFI_SUCCESS);
  for (const auto &c : kOverlaps) {
    // The page size is made signed before the multiplication, so that -2 moves the address two
    // pages down.
    EFI_PHYSICAL_ADDRESS want = existing + c.offsetPages * INT64(EFI_PAGE_SIZE);
    EXPECT_EQ(mem.AllocatePages(AllocateAddress, EfiBootServicesData, c.pages, &want), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      // Given back so that later cases can only collide with the existing allocation.
      EXPECT_EQ(mem.FreePages(want, c.pages), EFI_SUCCESS) << c.what;
    }
  }
  EFI_MEMORY_TYPE type;
  ASSERT_TRUE(mem.TypeOf(existing, 4 * EFI_PAGE_SIZE, &type));
  EXPECT_EQ(type, EfiLoaderCode) << "the existing allocation must be untouched";
  EXPECT_FALSE(mem.TypeOf(existing, 5 * EFI_PAGE_SIZE, &type)) << "a range reaching past the allocation has no one type";
}

TEST_F(PhysicalMemoryTest, FreePagesOnlyOfWholeAllocations) {
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &at), EFI_SUCCESS);
  void *pool = nullptr;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
  // Rounds the block's address down to its page start, so that the attempt below fails for being
  // pool memory and not for its alignment.
  const UINT64 poolPage = reinterpret_cast<UINT64>(pool) & ~UINT64(EFI_PAGE_SIZE - 1);
  // Order matters: the refused calls come first and must leave the allocation whole, since the
  // ninth case frees it in full. The last case then repeats that call on memory that is free.
  struct {
    const char *what;
    EFI_PHYSICAL_ADDRESS memory;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {"not page aligned", at + 8, 4, EFI_INVALID_PARAMETER},
      {"zero pages", at, 0, EFI_INVALID_PARAMETER},
      {"fewer pages than allocated", at, 3, EFI_NOT_FOUND},
      {"more pages than allocated", at, 5, EFI_NOT_FOUND},
      {"from the middle", at + EFI_PAGE_SIZE, 3, EFI_NOT_FOUND},
      {"free memory", kArenaBase, 1, EFI_NOT_FOUND},
      {"pages under the pools", poolPage, 1, EFI_NOT_FOUND},
      {"outside the arena", 0x1000, 1, EFI_NOT_FOUND},
      {"the allocation", at, 4, EFI_SUCCESS},
      {"the allocation again", at, 4, EFI_NOT_FOUND},
  };
  for (const auto &c : cases) EXPECT_EQ(mem.FreePages(c.memory, c.pages), c.status) << c.what;
  EXPECT_EQ(mem.FreePool(pool), EFI_SUCCESS) << "the pool survived the attempt to free its pages";
}

TEST_F(PhysicalMemoryTest, PoolsLiveInPagesOfTheirOwnType) {
  // The sizes cover an empty block, small ones, a full 64 KiB and one byte more than three pages.
  struct {
    EFI_MEMORY_TYPE type;
    UINTN size;
  } cases[] = {{EfiBootServicesData, 1}, {EfiRuntimeServicesData, 100}, {EfiACPIReclaimMemory, 24}, {EfiReservedMemoryType, 0},
               {EfiRuntimeServicesData, 64 * 1024}, {EfiLoaderData, 3 * EFI_PAGE_SIZE + 1}};
  std::vector<void *> buffers;
  for (const auto &c : cases) {
    void *p = nullptr;
    ASSERT_EQ(mem.AllocatePool(c.type, c.size, &p), EFI_SUCCESS) << c.type << "/" << c.size;
    EXPECT_EQ(reinterpret_cast<UINT64>(p) % 8, 0u) << "pool memory must be 8-byte aligned";
    EFI_MEMORY_TYPE type;
    // For the zero-sized pool this asks about an empty range, which must still be found inside its
    // allocation.
    ASSERT_TRUE(mem.TypeOf(reinterpret_cast<UINT64>(p), c.size, &type));
    EXPECT_EQ(type, c.type) << "pool of size " << c.size;
    EXPECT_EQ(MapTypeAt(reinterpret_cast<UINT64>(p)), c.type);
    // Writes to the whole requested size, so a block that is shorter or not writable shows up
    // here.
    std::memset(p, 0x5A, c.size);
    buffers.push_back(p);
  }
  ExpectWellFormedMap(mem.MemoryMap());
  for (void *p : buffers) EXPECT_EQ(mem.FreePool(p), EFI_SUCCESS);
  // Pool pages go back once their blocks are gone (freed blocks first wait in quarantine, so
  // allocate enough to push them out).
  for (int i = 0; i < 64; ++i) {
    void *p = nullptr;
    // This type is not among the cases, and the loop pushes 2 MiB of freed blocks through the
    // quarantine.
    ASSERT_EQ(mem.AllocatePool(EfiLoaderCode, 32 * 1024, &p), EFI_SUCCESS);
    ASSERT_EQ(mem.FreePool(p), EFI_SUCCESS);
  }
  for (const auto &d : mem.MemoryMap()) EXPECT_NE(d.Type, EfiRuntimeServicesData) << "run-time pool pages were not given back";
}

TEST_F(PhysicalMemoryTest, BlocksDoNotOverlap) {
  std::vector<std::pair<UINT8 *, UINTN>> blocks;
  for (UINTN i = 0; i < 300; ++i) {
    // Sizes step through 0 to 699 in a scattered order, so blocks of very different sizes become
    // neighbours.
    const UINTN size = (i * 37) % 700;
    void *p = nullptr;
    ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    std::memset(p, static_cast<int>(i), size);
    blocks.emplace_back(static_cast<UINT8 *>(p), size);
    // Frees an older block on every third round, so that later blocks may land in reused space.
    // For 0, 3, 6 and 9 the index is 0, 1, 3 and 4: it never repeats, so nothing is freed twice.
    if (i % 3 == 0) {
      ASSERT_EQ(mem.FreePool(blocks[i / 2].first), EFI_SUCCESS);
      // A zero length makes the final check skip the freed block, whose contents no longer belong
      // to the test.
      blocks[i / 2].second = 0;
    }
  }
  for (UINTN i = 0; i < blocks.size(); ++i)
    for (UINTN j = 0; j < blocks[i].second; ++j) ASSERT_EQ(blocks[i].first[j], static_cast<UINT8>(i)) << "block " << i << " was overwritten";
}

TEST_F(PhysicalMemoryTest, FreePoolRefusesWhatItNeverHandedOut) {
  void *good = nullptr;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 40, &good), EFI_SUCCESS);
  void *freed = nullptr;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 40, &freed), EFI_SUCCESS);
  // No pool is allocated after this, so the address cannot have become a live block again when it
  // is freed a second time below.
  ASSERT_EQ(mem.FreePool(freed), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);
  int onStack = 0;
  // The list mixes null, a stack address, pointers into and just before a live block, a freed
  // block, a page allocation, free memory and an address far outside the arena. FreePool must
  // reject each of them and leave the live block usable.
  void *junk[] = {nullptr,
                  &onStack,
                  static_cast<UINT8 *>(good) + 8,
                  static_cast<UINT8 *>(good) - 32,
                  freed,
                  reinterpret_cast<void *>(page),
                  reinterpret_cast<void *>(kArenaBase),
                  reinterpret_cast<void *>(0xFFFFFFFFFFFFF000ull)};
  for (void *p : junk) EXPECT_EQ(mem.FreePool(p), EFI_INVALID_PARAMETER) << p;
  EXPECT_EQ(mem.FreePool(good), EFI_SUCCESS) << "the good block must survive the junk";
}

TEST_F(PhysicalMemoryTest, AllocatePoolParameters) {
  void *p = nullptr;
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mem.AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mem.AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  // This size is so close to the largest number that adding a few bytes of overhead or rounding
  // would wrap it to a small one.
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, ~UINTN(0) - 8, &p), EFI_OUT_OF_RESOURCES);
  // The arena is still empty, but a pool of exactly its size is refused, because a block takes
  // more room than its data.
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, kTestSize, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mem.AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001), 8, &p), EFI_SUCCESS);
  EXPECT_EQ(mem.FreePool(p), EFI_SUCCESS);
}

TEST_F(PhysicalMemoryTest, GetMemoryMapFollowsTheCallingRules) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(mem.GetMemoryMap(nullptr, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  // A zero size with no buffer is how a caller asks for the needed size. The other outputs are
  // filled in as well.
  ASSERT_EQ(mem.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, descriptorSize);  // one free range
  EXPECT_GE(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  // The size still holds the value from the previous call, so it is large enough and only the
  // missing buffer is at fault.
  EXPECT_EQ(mem.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER) << "big enough but no buffer";

  EFI_PHYSICAL_ADDRESS a = kArenaBase + 0x40000;
  // Allocating in the middle splits the free range, so the map grows from one descriptor to three.
  ASSERT_EQ(mem.AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 2, &a), EFI_SUCCESS);
  UINTN oldSize = size;
  EXPECT_EQ(mem.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * descriptorSize) << "the needed size follows the map";
  EXPECT_GT(size, oldSize);

  // One descriptor more than needed, to show that the call lowers the size to what it wrote.
  std::vector<UINT8> buffer(size + descriptorSize);
  UINTN bufferSize = buffer.size(), key1 = 0, key2 = 0;
  ASSERT_EQ(mem.GetMemoryMap(&bufferSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key1, &descriptorSize, &version), EFI_SUCCESS);
  EXPECT_EQ(bufferSize, 3 * descriptorSize);
  EFI_MEMORY_DESCRIPTOR middle;
  std::memcpy(&middle, buffer.data() + descriptorSize, sizeof middle);  // stride is the descriptor size, not the struct
  EXPECT_EQ(middle.Type, EfiRuntimeServicesCode);
  EXPECT_EQ(middle.PhysicalStart, a);
  EXPECT_EQ(middle.NumberOfPages, 2u);
  EXPECT_NE(middle.Attribute & EFI_MEMORY_RUNTIME, 0u);

  // The call before replaced this with the used size, so it is set again to the real capacity.
  bufferSize = buffer.size();
  ASSERT_EQ(mem.GetMemoryMap(&bufferSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key2, &descriptorSize, &version), EFI_SUCCESS);
  EXPECT_EQ(key1, key2) << "no change, same key";
  void *p = nullptr;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 16, &p), EFI_SUCCESS);
  EXPECT_NE(mem.MapKey(), key2) << "an allocation must change the key";
  const UINTN key3 = mem.MapKey();
  ASSERT_EQ(mem.FreePool(p), EFI_SUCCESS);
  // The key moves on after a free as well, so a map read before the change cannot pass as current.
  EXPECT_NE(mem.MapKey(), key3) << "a free must change the key";
}

TEST_F(PhysicalMemoryTest, AccountsPerOwner) {
  // The variables' addresses serve as two distinct owner handles, and their values are not used.
  int imageA = 0, imageB = 0;
  mem.SetOwner(&imageA);
  void *a1 = nullptr, *a2 = nullptr, *b1 = nullptr;
  EFI_PHYSICAL_ADDRESS pagesA = 0, pagesB = 0;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 100, &a1), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 28, &a2), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &pagesA), EFI_SUCCESS);
  mem.SetOwner(&imageB);
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 7, &b1), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiLoaderData, 5, &pagesB), EFI_SUCCESS);
  mem.SetOwner(nullptr);

  auto usageA = mem.OutstandingFor(&imageA);
  EXPECT_EQ(usageA.pools, 2u);
  // The sum of the requested sizes, 100 and 28, without padding or headers.
  EXPECT_EQ(usageA.poolBytes, 128u);
  EXPECT_EQ(usageA.pages, 3u) << "pool chunk pages are not the image's page allocations";
  auto usageB = mem.OutstandingFor(&imageB);
  EXPECT_EQ(usageB.pools, 1u);
  EXPECT_EQ(usageB.poolBytes, 7u);
  EXPECT_EQ(usageB.pages, 5u);

  // Freeing is credited to the block's owner, whoever is running at the time.
  mem.SetOwner(&imageB);
  ASSERT_EQ(mem.FreePool(a1), EFI_SUCCESS);
  ASSERT_EQ(mem.FreePages(pagesA, 3), EFI_SUCCESS);
  // The counts for A drop although B is the current owner, and the single pool of B stays charged
  // to it.
  usageA = mem.OutstandingFor(&imageA);
  EXPECT_EQ(usageA.pools, 1u);
  EXPECT_EQ(usageA.poolBytes, 28u);
  EXPECT_EQ(usageA.pages, 0u);
  EXPECT_EQ(mem.OutstandingFor(&imageB).pools, 1u);
  EXPECT_EQ(mem.OutstandingFor(nullptr).pools, 0u);
}

TEST_F(PhysicalMemoryTest, InjectedFailuresHitTheChosenAllocations) {
  // Pools and pages draw on one shared count: calls 0 and 1 succeed, 2 and 3 fail, 4 and 5
  // succeed. Each kind is therefore seen both succeeding and failing.
  mem.InjectAllocationFailure(2, 2);
  std::vector<EFI_STATUS> seen;
  std::vector<void *> pools;
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      void *p = nullptr;
      seen.push_back(mem.AllocatePool(EfiBootServicesData, 16, &p));
      if (p) pools.push_back(p);
    } else {
      EFI_PHYSICAL_ADDRESS at = 0;
      seen.push_back(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at));
    }
  }
  const std::vector<EFI_STATUS> expected = {EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS};
  EXPECT_EQ(seen, expected);
  // The pools from calls 0 and 4.
  EXPECT_EQ(mem.OutstandingFor(nullptr).pools, 2u) << "a failed allocation must leave nothing behind";

  // A refused call (bad parameter) is not an allocation and does not use up the count.
  mem.InjectAllocationFailure(0, 1);
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  void *p = nullptr;
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 16, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 16, &p), EFI_SUCCESS);
}

TEST_F(PhysicalMemoryTest, RunsOutOfMemoryCleanly) {
  std::vector<EFI_PHYSICAL_ADDRESS> taken;
  EFI_PHYSICAL_ADDRESS at = 0;
  while (mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1024, &at) == EFI_SUCCESS) taken.push_back(at);
  // 1024 pages are 4 MiB, so the 64 MiB arena yields exactly 16 blocks and nothing is left over.
  EXPECT_EQ(taken.size(), kTestSize / (1024 * EFI_PAGE_SIZE));
  void *p = nullptr;
  // Even a small pool needs a page to live in, and none is free until one block is returned.
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 16, &p), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(mem.FreePages(taken.back(), 1024), EFI_SUCCESS);
  EXPECT_EQ(mem.AllocatePool(EfiBootServicesData, 16, &p), EFI_SUCCESS);
}

// ---- Faults ---------------------------------------------------------------------------------

constexpr bool kAsan = kAddressSanitized;

// Without ASan an overrun is found at FreePool; with it, at the write itself.
TEST_F(PhysicalMemoryTest, PoolOverrunFaults) {
  UseFreshProcessForDeathTests();
  // An offset equal to the size is the first byte past the block. Size 13 is not a multiple of 8,
  // so its overrun lands within alignment padding, which has to be watched as well. Offset -1
  // writes just before the data.
  struct {
    const char *what;
    UINTN size;
    INT64 offset;
  } cases[] = {{"one byte past a small block", 13, 13}, {"one byte past an aligned block", 16, 16},
               {"past a block with its own pages", 20000, 20000}, {"into the header before the data", 24, -1}};
  for (const auto &c : cases) {
    // The write is volatile so that it is not optimised away. If it does not stop the process by
    // itself, FreePool has to. A failed allocation aborts without any of the expected words, so it
    // cannot pass for a detected overrun.
    EXPECT_DEATH(
        {
          void *p = nullptr;
          if (mem.AllocatePool(EfiBootServicesData, c.size, &p) != EFI_SUCCESS) std::abort();
          volatile UINT8 *bytes = static_cast<volatile UINT8 *>(p);
          bytes[c.offset] = 0x11;
          mem.FreePool(p);
        },
        "use-after-poison|overrun|overwritten")
        << c.what;
  }
}

// The address is read through a volatile pointer after the free, so the access really takes place.
// Without AddressSanitizer the test is skipped.
TEST_F(PhysicalMemoryTest, UseAfterFreeFaultsUnderAsan) {
  if (!kAsan) GTEST_SKIP() << "only ASan sees a read of a freed block";
  UseFreshProcessForDeathTests();
  EXPECT_DEATH(
      {
        void *p = nullptr;
        if (mem.AllocatePool(EfiRuntimeServicesData, 64, &p) != EFI_SUCCESS) std::abort();
        mem.FreePool(p);
        volatile UINT8 *bytes = static_cast<volatile UINT8 *>(p);
        (void)bytes[10];
      },
      "use-after-poison");
}

// The fixture already holds the arena, so even a single page at the same base must end the
// process.
TEST_F(PhysicalMemoryTest, ASecondPlatformCannotTakeTheSameAddresses) {
  UseFreshProcessForDeathTests();
  EXPECT_DEATH({ PhysicalMemory again(kArenaBase, EFI_PAGE_SIZE, "again"); }, "cannot map");
}

TEST(Smram, ClosedOutsideSmmFaults) {
  UseFreshProcessForDeathTests();
  PhysicalMemory smram(kSmramBase, kSmramSize, "smram");
  void *p = nullptr;
  ASSERT_EQ(smram.AllocatePool(EfiRuntimeServicesData, 32, &p), EFI_SUCCESS);
  std::memset(p, 0x42, 32);
  smram.SetAccessible(false);
  EXPECT_FALSE(smram.Accessible());
  // A plain memory fault prints no message of its own to match, so the empty pattern accepts any
  // output. Read and write are tried separately, since a range that is only write-protected would
  // still allow the read.
  EXPECT_DEATH({ (void)*static_cast<volatile UINT8 *>(p); }, "");
  EXPECT_DEATH({ *static_cast<volatile UINT8 *>(p) = 1; }, "");
  smram.SetAccessible(true);
  // The last byte of the 32 written before the range was closed.
  EXPECT_EQ(static_cast<UINT8 *>(p)[31], 0x42) << "closing SMRAM must keep its contents";
  EXPECT_EQ(smram.FreePool(p), EFI_SUCCESS);
}

// A platform's memory outlives it for the next one of the same range (so a process's boots do
// not fault every page in again): the next finds it as a fresh mapping would be, zeroed where
// the last one wrote, open whatever the last one closed, without red zones, and a range of
// another size still maps over it.
TEST(KeptMemory, TheNextPlatformFindsItFresh) {
  // Kept outside the inner scope, because the addresses are needed after the first object is gone.
  std::vector<std::pair<UINT64, UINT64>> written;
  {
    PhysicalMemory first(kArenaBase, kTestSize, "first");
    EFI_PHYSICAL_ADDRESS fixed = kArenaBase + 0x100000, top = 0;
    ASSERT_EQ(first.AllocatePages(AllocateAddress, EfiBootServicesData, 3, &fixed), EFI_SUCCESS);
    ASSERT_EQ(first.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &top), EFI_SUCCESS);
    std::memset(reinterpret_cast<void *>(fixed), 0x77, 3 * EFI_PAGE_SIZE);
    std::memset(reinterpret_cast<void *>(top), 0x66, 2 * EFI_PAGE_SIZE);
    void *pool = nullptr;
    ASSERT_EQ(first.AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
    // The pool entry starts 32 bytes before the data and spans 160, so it covers the 100 bytes and
    // the bookkeeping on both sides.
    written = {{fixed, 3 * EFI_PAGE_SIZE}, {top, 2 * EFI_PAGE_SIZE}, {reinterpret_cast<UINT64>(pool) - 32, 160}};
    first.SetSmmNotPresent({{fixed, EFI_PAGE_SIZE}});
    first.SetSmmView(true);  // left in SMM, the not-present page shut
    // The first object now ends with the whole range closed and the SMM view on, and neither state
    // may reach its successor.
    first.SetAccessible(false);
  }
  PhysicalMemory second(kArenaBase, kTestSize, "second");
  EXPECT_TRUE(second.Accessible());
  for (const auto &[start, length] : written) {
    auto *bytes = reinterpret_cast<volatile UINT8 *>(start);
    // Reading byte by byte also trips over poison that was left behind when AddressSanitizer is
    // on.
    for (UINT64 i = 0; i < length; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the range at " << std::hex << start;
    bytes[0] = 1;  // and writable
  }
  EFI_PHYSICAL_ADDRESS at = kArenaBase + 0x100000;
  // The first object held these same pages and never freed them.
  EXPECT_EQ(second.AllocatePages(AllocateAddress, EfiBootServicesData, 3, &at), EFI_SUCCESS) << "the records start empty";
  // Free memory, the three pages and free memory again.
  EXPECT_EQ(second.MemoryMap().size(), 3u);
}

TEST(KeptMemory, ARangeOfAnotherSizeMapsOverIt) {
  { PhysicalMemory first(kArenaBase, kTestSize, "first"); }
  PhysicalMemory smaller(kArenaBase, kTestSize / 2, "smaller");
  // The last byte of the smaller range must be readable and zero.
  EXPECT_EQ(*reinterpret_cast<volatile UINT8 *>(kArenaBase + kTestSize / 2 - 1), 0);
}

// The SMM view's not-present ranges: shut while in SMM, open outside, moved while SMM runs, and
// a range closed for good inside one stays closed when the view opens it again. The switches are
// made many times over, as every SMI makes them.
TEST_F(PhysicalMemoryTest, SmmNotPresentRangesAreShutOnlyInTheSmmView) {
  UseFreshProcessForDeathTests();
  // Top-down placement puts the second block directly below the first and the single page directly
  // below that.
  EFI_PHYSICAL_ADDRESS first = 0, second = 0, dead = 0;
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &first), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &second), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &dead), EFI_SUCCESS);
  auto *a = reinterpret_cast<volatile UINT8 *>(first);
  auto *b = reinterpret_cast<volatile UINT8 *>(second);
  a[0] = 0x5A;
  b[0] = 0xA5;
  mem.SetSmmNotPresent({{first, 2 * EFI_PAGE_SIZE}});
  // A page left closed by a switch would crash the test itself at one of these writes.
  for (int smi = 0; smi < 100; ++smi) {
    mem.SetSmmView(true);
    b[1] = UINT8(smi);  // not in the range: open in SMM too
    mem.SetSmmView(false);
    a[1] = UINT8(smi);  // open outside SMM
  }
  EXPECT_EQ(a[0], 0x5A);
  // The switch into SMM happens in the child process, so the parent stays outside and its pages
  // remain open.
  EXPECT_DEATH({ mem.SetSmmView(true); (void)a[0]; }, "");
  EXPECT_DEATH({ mem.SetSmmView(true); a[0] = 1; }, "");
  // Moved while in the SMM view: the old range opens, the new one shuts at once.
  mem.SetSmmView(true);
  // The new list replaces the old one and does not add to it, so the first block opens although
  // the host is still in SMM.
  mem.SetSmmNotPresent({{second, 2 * EFI_PAGE_SIZE}, {dead, EFI_PAGE_SIZE}});
  a[2] = 1;
  EXPECT_DEATH({ (void)b[0]; }, "");
  mem.SetSmmView(false);
  EXPECT_EQ(b[0], 0xA5);
  // Boot-services memory closed at the end of boot services stays closed outside SMM, inside a
  // not-present range or not.
  mem.ExitBootServices(true);
  // One more entry and exit, because leaving SMM opens the not-present ranges and must not take
  // the boot-services pages with them.
  mem.SetSmmView(true);
  mem.SetSmmView(false);
  EXPECT_DEATH({ (void)*reinterpret_cast<volatile UINT8 *>(dead); }, "");
  EXPECT_DEATH({ (void)b[0]; }, "");
}

TEST_F(PhysicalMemoryTest, ExitBootServicesKillsBootServicesMemory) {
  UseFreshProcessForDeathTests();
  void *bs = nullptr, *rt = nullptr;
  EFI_PHYSICAL_ADDRESS bsPages = 0;
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &bs), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 64, &rt), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiBootServicesCode, 2, &bsPages), EFI_SUCCESS);
  std::memset(bs, 0x11, 64);
  std::memset(rt, 0x22, 64);
  std::memset(reinterpret_cast<void *>(bsPages), 0x33, 2 * EFI_PAGE_SIZE);
  // The memory is overwritten but left open, which lets the test read the filler bytes.
  mem.ExitBootServices(false);
  EXPECT_EQ(static_cast<UINT8 *>(bs)[0], PhysicalMemory::kBootServicesDeadByte);
  EXPECT_EQ(static_cast<UINT8 *>(bs)[63], PhysicalMemory::kBootServicesDeadByte);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(bsPages)[2 * EFI_PAGE_SIZE - 1], PhysicalMemory::kBootServicesDeadByte);
  EXPECT_EQ(static_cast<UINT8 *>(rt)[63], 0x22) << "run-time memory must survive";
  void *second = nullptr;
  // Boot-services pools can still be allocated after the exit, and the dead block from before it
  // can still be freed.
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &second), EFI_SUCCESS);
  EXPECT_EQ(mem.FreePool(second), EFI_SUCCESS) << "the host tearing the boot down still frees dead memory";

  EXPECT_EQ(mem.FreePool(bs), EFI_SUCCESS);
  ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &bs), EFI_SUCCESS);
  // Here the memory is also closed, so the read faults. This is done only in the child process,
  // and the parent's arena stays open.
  EXPECT_DEATH(
      {
        mem.ExitBootServices(true);
        (void)*static_cast<volatile UINT8 *>(bs);
      },
      "");
}

}  // namespace
}  // namespace host
