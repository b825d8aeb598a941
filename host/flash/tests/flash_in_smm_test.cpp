// SmmFlashAccess in the real SMM core: installed from inside SMM, found in the SMM database, its
// table inside SMRAM, and the flash reachable through it while SMM runs.
#include <gtest/gtest.h>

#include "host/core/clock.h"
#include "host/flash/flash_services.h"
#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"

namespace host {
namespace {

TEST(FlashInSmm, SmmFlashAccessServesTheVariableInstance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PhysicalMemory arena{kArenaBase, 64ull << 20, "arena"};
  PhysicalMemory smram{kSmramBase, kSmramSize, "smram"};
  IoBus io;
  Clock clock;
  SmmCore smm{smram, &arena, io, clock};

  FlashOptions options;
  // 16 blocks of 0x1000 bytes, enough for the record in the first block and the erase of the
  // second.
  options.size = 0x10000;
  FlashPart part(options);
  FlashServices services(part);

  // Installed in one SMM entry and looked up in the next, so the protocol has to outlast the entry
  // that made it. A failed ASSERT leaves only its lambda, not the test.
  smm.EnterSmm([&] { ASSERT_EQ(services.InstallSmm(smm.Smst()), EFI_SUCCESS); });
  smm.EnterSmm([&] {
    SmmFlashAccess *access = nullptr;
    ASSERT_EQ(smm.Smst()->SmmLocateProtocol(&kSmmFlashAccessGuid, nullptr, reinterpret_cast<void **>(&access)), EFI_SUCCESS);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(access), sizeof *access)) << "the protocol lives in SMRAM";
    QelFlash *table = access->GetFlashTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(table), sizeof *table)) << "so does the table it hands out";

    ASSERT_EQ(table->Enable(), EFI_SUCCESS);
    const UINT8 record[4] = {'N', 'V', 'A', 'R'};
    EXPECT_EQ(table->Write(kFlashBase + 0x60, sizeof record, record), EFI_SUCCESS);
    // Erases offsets 0x1000 to 0x1FFF; the record at 0x60 is in the block before and must survive.
    EXPECT_EQ(table->Erase(kFlashBase + 0x1000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(table->Disable(), EFI_SUCCESS);
    UINT8 back[4] = {};
    EXPECT_EQ(table->Read(kFlashBase + 0x60, sizeof back, back), EFI_SUCCESS);
    EXPECT_EQ(back[3], 'R');
    EXPECT_EQ(table->Read(kSmramBase, 4, back), EFI_INVALID_PARAMETER) << "only flash addresses";
  });
  // Seen from outside SMM, the same part holds the record. No violation is expected: writes were
  // enabled and the record went onto erased bytes.
  EXPECT_EQ(part.Image()[0x60], 'N');
  EXPECT_TRUE(part.Violations().empty());
}

}  // namespace
}  // namespace host
