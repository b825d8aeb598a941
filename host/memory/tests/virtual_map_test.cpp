/*
 * Exercises PhysicalMemory across the step where an operating system assigns virtual addresses to
 * run-time memory. The fixture allocates run-time and boot memory in an arena, builds a descriptor
 * map from it and installs that map; the tests then reach the same bytes through converted and
 * unconverted pointers. The map must be built first, because building it records the descriptor
 * stride that later steps use. Installing it leaves the physical view open, and completing it then
 * shuts that view outside SMM, unless the map is an identity map or closing was turned off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"

namespace host {
namespace {

constexpr UINT64 kTestSize = 32ull << 20;

class VirtualMapTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mem.AllocatePool(EfiRuntimeServicesData, 64, &runtimePool), EFI_SUCCESS);
    ASSERT_EQ(mem.AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 2, &runtimeCode), EFI_SUCCESS);
    ASSERT_EQ(mem.AllocatePool(EfiBootServicesData, 64, &bootPool), EFI_SUCCESS);
    std::memset(runtimePool, 0x5C, 64);
  }

  // The map as an operating system hands it back: every run-time range given a virtual address.
  std::vector<UINT8> VirtualMap(UINT64 offset) {
    // A zero size makes the first call fail but report the bytes needed. The vector's storage
    // comes from the host heap, not the arena, so allocating it does not change the map being
    // measured.
    UINTN size = 0, key, descriptorSize;
    UINT32 version;
    EXPECT_EQ(mem.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> map(size);
    EXPECT_EQ(mem.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize, &version), EFI_SUCCESS);
    // The reported stride, not the size of the struct, separates entries. ForEach and Set read it,
    // so neither works before this has run.
    stride = descriptorSize;
    ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
      // Descriptors without the run-time attribute keep the VirtualStart they came with. An offset
      // of 0 gives an identity map.
      if (d.Attribute & EFI_MEMORY_RUNTIME) d.VirtualStart = d.PhysicalStart + offset;
    });
    return map;
  }
  void ForEach(std::vector<UINT8> &map, const std::function<void(EFI_MEMORY_DESCRIPTOR &)> &change) {
    // A nonzero stride is required, or the loop would never advance. Each entry is copied out,
    // changed and copied back, which avoids relying on the byte buffer's alignment and leaves
    // bytes beyond the struct untouched.
    for (size_t at = 0; at < map.size(); at += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, map.data() + at, sizeof d);
      change(d);
      std::memcpy(map.data() + at, &d, sizeof d);
    }
  }
  EFI_STATUS Set(std::vector<UINT8> &map) {
    return mem.SetVirtualAddressMap(map.size(), stride, EFI_MEMORY_DESCRIPTOR_VERSION, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()));
  }

  // GoogleTest builds a new fixture for every test, so a map set in one test, which cannot be set
  // again, does not reach the next.
  PhysicalMemory mem{kArenaBase, kTestSize, "vmap-arena"};
  void *runtimePool = nullptr, *bootPool = nullptr;
  EFI_PHYSICAL_ADDRESS runtimeCode = 0;
  UINTN stride = 0;
};

TEST_F(VirtualMapTest, RunTimeMemoryGetsASecondView) {
  auto map = VirtualMap(kVirtualOffset);
  // A run-time range the operating system also maps, but of memory this arena does not hold.
  EFI_MEMORY_DESCRIPTOR flash{EfiMemoryMappedIO, kFlashBase, kFlashBase + kVirtualOffset, kFlashSize / EFI_PAGE_SIZE, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC};
  // Grows by a whole stride, so the added entry lines up with the others; bytes past the end of
  // the struct stay zero.
  map.resize(map.size() + stride);
  std::memcpy(map.data() + map.size() - stride, &flash, sizeof flash);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  EXPECT_TRUE(mem.VirtualMode());

  // ConvertPointer rewrites the pointer in place, so a copy is passed and runtimePool keeps the
  // physical address for the comparisons.
  void *p = runtimePool;
  ASSERT_EQ(mem.ConvertPointer(0, &p), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(p), reinterpret_cast<UINT64>(runtimePool) + kVirtualOffset);
  EXPECT_EQ(static_cast<UINT8 *>(p)[63], 0x5C) << "the virtual view shows the same bytes";
  static_cast<UINT8 *>(p)[0] = 0x77;
  EXPECT_EQ(static_cast<UINT8 *>(runtimePool)[0], 0x77) << "and is the same memory";

  // Lands in the second of the two code pages, 4096 + 5 = 4101 bytes in, to show that conversion
  // covers the whole range and keeps the offset within it.
  void *code = reinterpret_cast<void *>(runtimeCode + EFI_PAGE_SIZE + 5);
  ASSERT_EQ(mem.ConvertPointer(0, &code), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(code), runtimeCode + EFI_PAGE_SIZE + 5 + kVirtualOffset);

  struct {
    const char *what;
    UINTN disposition;
    void *pointer;
    EFI_STATUS status;
  } cases[] = {
      {"boot-services memory has no virtual address", 0, bootPool, EFI_NOT_FOUND},
      {"nor does a host pointer", 0, &stride, EFI_NOT_FOUND},
      {"just below the run-time code", 0, reinterpret_cast<void *>(runtimeCode - 1), EFI_NOT_FOUND},
      {"an optional null pointer", EFI_OPTIONAL_PTR, nullptr, EFI_SUCCESS},
      {"a null pointer that must not be", 0, nullptr, EFI_INVALID_PARAMETER},
  };
  // The pointer must also be unchanged in the optional case, which succeeds: null stays null
  // rather than becoming the bare virtual offset.
  for (const auto &c : cases) {
    void *q = c.pointer;
    EXPECT_EQ(mem.ConvertPointer(c.disposition, &q), c.status) << c.what;
    EXPECT_EQ(q, c.pointer) << c.what << ": a refused conversion changed the pointer";
  }
  EXPECT_EQ(mem.ConvertPointer(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(map), EFI_UNSUPPORTED) << "the map is set once";
}

TEST_F(VirtualMapTest, RefusesABadMapWithoutMappingAnything) {
  struct Case {
    const char *what;
    std::function<void(std::vector<UINT8> &, VirtualMapTest &)> spoil;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"a run-time range left out",
       [](std::vector<UINT8> &map, VirtualMapTest &t) {
         t.ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
           // With the attribute cleared the entry no longer counts as run time, so the arena's
           // code range has no virtual address in the map.
           if (d.Type == EfiRuntimeServicesCode) d.Attribute &= ~EFI_MEMORY_RUNTIME;
         });
       },
       EFI_NO_MAPPING},
      {"boot-services memory claimed as run time",
       [](std::vector<UINT8> &map, VirtualMapTest &t) {
         t.ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
           if (d.Type == EfiBootServicesData) {
             // VirtualMap gave this entry no virtual address, so one is filled in here; otherwise
             // the case could be refused for its address instead of its memory type.
             d.Attribute |= EFI_MEMORY_RUNTIME;
             d.VirtualStart = d.PhysicalStart + kVirtualOffset;
           }
         });
       },
       EFI_NOT_FOUND},
      {"a virtual address off a page boundary",
       [](std::vector<UINT8> &map, VirtualMapTest &t) {
         t.ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
           if (d.Type == EfiRuntimeServicesData) d.VirtualStart += 8;
         });
       },
       EFI_INVALID_PARAMETER},
      {"a virtual address the process already uses",
       [](std::vector<UINT8> &map, VirtualMapTest &t) {
         t.ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
           // The arena itself is mapped at kArenaBase, so a second view cannot be placed there.
           if (d.Type == EfiRuntimeServicesData) d.VirtualStart = kArenaBase;
         });
       },
       EFI_INVALID_PARAMETER},
      {"a range running off the end of the arena",
       [](std::vector<UINT8> &map, VirtualMapTest &t) {
         t.ForEach(map, [&](EFI_MEMORY_DESCRIPTOR &d) {
           // A byte count used as a page count: 33,554,432 pages of 4 KiB come to 128 GiB, far
           // beyond the 32 MiB arena.
           if (d.Type == EfiRuntimeServicesData) d.NumberOfPages = kTestSize;
         });
       },
       EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // All cases share one arena, so each starts from a fresh, good map. If a refusal left anything
    // behind, the next case or the final successful Set would show it.
    auto map = VirtualMap(kVirtualOffset);
    c.spoil(map, *this);
    EXPECT_EQ(Set(map), c.status) << c.what;
    EXPECT_FALSE(mem.VirtualMode()) << c.what;
    void *p = runtimePool;
    EXPECT_EQ(mem.ConvertPointer(0, &p), EFI_NOT_FOUND) << c.what;
  }
  auto map = VirtualMap(kVirtualOffset);
  // Four bad arguments around a good map: an unknown version, a stride of 32 bytes when a
  // descriptor takes 40, a size that is not a whole number of strides, and no map at all.
  EXPECT_EQ(mem.SetVirtualAddressMap(map.size(), stride, 2, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mem.SetVirtualAddressMap(map.size(), 32, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mem.SetVirtualAddressMap(map.size() - 1, stride, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mem.SetVirtualAddressMap(map.size(), stride, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(map), EFI_SUCCESS) << "after the refusals a good map still takes";
}

TEST_F(VirtualMapTest, IdentityMapKeepsThePhysicalViewOpen) {
  // Physical and virtual addresses coincide here, so shutting the physical view would also shut
  // the addresses the converted pointers use.
  auto map = VirtualMap(0);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  mem.CompleteVirtualAddressMap();
  void *p = runtimePool;
  ASSERT_EQ(mem.ConvertPointer(0, &p), EFI_SUCCESS);
  EXPECT_EQ(p, runtimePool);
  EXPECT_EQ(static_cast<UINT8 *>(runtimePool)[1], 0x5C);
}

TEST_F(VirtualMapTest, UnconvertedPointerFaultsAtRunTime) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = VirtualMap(kVirtualOffset);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  // Still open while the virtual-address-change notifications run.
  EXPECT_EQ(static_cast<volatile UINT8 *>(runtimePool)[2], 0x5C);
  mem.CompleteVirtualAddressMap();
  void *converted = runtimePool;
  ASSERT_EQ(mem.ConvertPointer(0, &converted), EFI_SUCCESS);
  EXPECT_EQ(static_cast<volatile UINT8 *>(converted)[2], 0x5C);
  // The value read is discarded, so without volatile the compiler could drop the load and nothing
  // would fault.
  EXPECT_DEATH({ (void)static_cast<volatile UINT8 *>(runtimePool)[2]; }, "");
  EXPECT_EQ(mem.FreePool(runtimePool), EFI_SUCCESS) << "the host tearing the boot down frees without touching the closed view";
}

// SMM keeps using the physical view: it opens on every entry and shuts on every exit, and an SMM
// not-present range set afterwards over part of it shuts that part in SMM too.
TEST_F(VirtualMapTest, PhysicalViewIsOpenOnlyInSmm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = VirtualMap(kVirtualOffset);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  mem.CompleteVirtualAddressMap();
  auto *pool = static_cast<volatile UINT8 *>(runtimePool);
  auto *code = reinterpret_cast<volatile UINT8 *>(runtimeCode);
  // The first round finds the fixture's 0x5C and writes 0x5D; the second finds 0x5D, so closing
  // and reopening the view keeps its contents.
  for (int round = 0; round < 2; ++round) {
    mem.SetSmmView(true);
    EXPECT_EQ(pool[4], round == 0 ? 0x5C : 0x5D) << "round " << round;
    pool[4] = 0x5D;
    code[0] = 1;
    mem.SetSmmView(false);
  }
  EXPECT_DEATH({ (void)pool[4]; }, "");
  // The write is attempted in the child process, so the parent still finds 1 in code[0] below.
  EXPECT_DEATH({ code[0] = 2; }, "");
  // Rounds down to the page start, for example 0x1234 to 0x1000. The code pages are a separate
  // page allocation, so they lie outside this range.
  const UINT64 poolPage = reinterpret_cast<UINT64>(runtimePool) & ~UINT64(EFI_PAGE_SIZE - 1);
  mem.SetSmmNotPresent({{poolPage, EFI_PAGE_SIZE}});
  mem.SetSmmView(true);
  EXPECT_EQ(code[0], 1) << "the rest of the physical view stays open in SMM";
  EXPECT_DEATH({ (void)pool[4]; }, "");
  mem.SetSmmView(false);
  EXPECT_DEATH({ (void)pool[4]; }, "");
  EXPECT_DEATH({ (void)code[0]; }, "");
  // An empty list replaces the earlier one and lifts the marking. It takes effect in SMM only, as
  // the last check outside SMM still faults.
  mem.SetSmmNotPresent({});
  mem.SetSmmView(true);
  EXPECT_EQ(pool[4], 0x5D) << "the page opens in SMM again once no longer marked not present";
  mem.SetSmmView(false);
  EXPECT_DEATH({ (void)pool[4]; }, "");
}

TEST_F(VirtualMapTest, PhysicalViewCanBeLeftOpen) {
  // Chosen before the map is set and completed, since completion is the step that would shut the
  // view.
  mem.SetClosePhysicalViewAtRuntime(false);
  auto map = VirtualMap(kVirtualOffset);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  mem.CompleteVirtualAddressMap();
  EXPECT_EQ(static_cast<volatile UINT8 *>(runtimePool)[3], 0x5C);
}

TEST_F(VirtualMapTest, RedZonesFollowIntoTheVirtualView) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = VirtualMap(kVirtualOffset);
  ASSERT_EQ(Set(map), EFI_SUCCESS);
  void *p = runtimePool;
  ASSERT_EQ(mem.ConvertPointer(0, &p), EFI_SUCCESS);
  // Byte 63 is the last of the 64 allocated and byte 64 the first beyond them, so the two writes
  // pin the exact edge of the red zone in the virtual view.
  static_cast<volatile UINT8 *>(p)[63] = 1;
  EXPECT_DEATH({ static_cast<volatile UINT8 *>(p)[64] = 1; }, "use-after-poison");
#else
  GTEST_SKIP() << "red zones are an ASan build's";
#endif
}

}  // namespace
}  // namespace host
