// The memory library of an SMM image on the real SMM core: pools and pages come from SMRAM and go
// back there; a PoolPtr frees into SMRAM on its way out.
#include <gtest/gtest.h>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"

namespace host {
namespace {

TEST(SmmMemoryLib, AllocatesInsideSmram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PhysicalMemory arena{kArenaBase, 64ull << 20, "arena"};
  PhysicalMemory smram{kSmramBase, kSmramSize, "smram"};
  IoBus io;
  Clock clock;
  SmmCore smm{smram, &arena, io, clock};
  const EFI_HANDLE owner = reinterpret_cast<EFI_HANDLE>(0x5A);
  smm.EnterSmm([&] {
    gSmst = smm.Smst();
    smram.SetOwner(owner);
    void *pool = AllocateZeroPool(100);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(pool), 100));
    EXPECT_EQ(static_cast<UINT8 *>(pool)[99], 0);
    void *pages = AllocatePages(2);
    ASSERT_NE(pages, nullptr);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(pages), 2 * EFI_PAGE_SIZE));
    {
      PoolPtr<UINT8> scoped(static_cast<UINT8 *>(AllocatePool(16)));
      EXPECT_EQ(smram.OutstandingFor(owner).pools, 2u);
    }
    EXPECT_EQ(smram.OutstandingFor(owner).pools, 1u) << "the scoped buffer went back to SMRAM";
    FreePool(pool);
    FreePages(pages, 2);
    EXPECT_EQ(smram.OutstandingFor(owner).pools, 0u);
    EXPECT_EQ(smram.OutstandingFor(owner).pages, 0u);
    gSmst = nullptr;
  });
}

}  // namespace
}  // namespace host
