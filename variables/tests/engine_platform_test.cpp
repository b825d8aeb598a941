// The engine on the board's own services: NvramHobData from the host's HOB builder, and the store
// loaded and written inside SMM through SmmFlashAccess, its memory in SMRAM, as the SMM variable
// instance will run it; the DXE side then reads what SMM wrote through QelFlash.
#include <gtest/gtest.h>

#include <cstring>

#include "host/core/clock.h"
#include "host/flash/flash_services.h"
#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "host/memory/hob_builder.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

constexpr UINT32 kAreaSize = 0x4000;

// Pool memory from the SMM services table, as the SMM instance allocates it.
struct SmramPlatform {
  NvramPlatform table;
  EFI_SMM_SYSTEM_TABLE2 *smst;
  static EFI_STATUS EFIAPI Allocate(NvramPlatform *self, UINTN size, void **buffer) {
    return reinterpret_cast<SmramPlatform *>(self)->smst->SmmAllocatePool(EfiRuntimeServicesData, size, buffer);
  }
  static void EFIAPI Free(NvramPlatform *self, void *buffer, UINTN) {
    reinterpret_cast<SmramPlatform *>(self)->smst->SmmFreePool(buffer);
  }
};

}  // namespace

TEST(EngineOnTheBoard, SmmInstanceWritesThroughSmmFlashAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host::PhysicalMemory arena{host::kArenaBase, 64ull << 20, "arena"};
  host::PhysicalMemory smram{host::kSmramBase, host::kSmramSize, "smram"};
  host::IoBus io;
  host::Clock clock;
  host::SmmCore smm{smram, &arena, io, clock};
  host::FlashOptions options;
  options.size = 2 * kAreaSize;
  host::FlashPart part(options);
  host::FlashServices services(part);

  // The pre-DXE phase's word on where the areas are.
  host::HobBuilder hobs(arena, BOOT_WITH_FULL_CONFIGURATION);
  UINT8 hobData[kNvramHobDataSize] = {};
  StoreU64(hobData, host::kFlashBase);
  StoreU64(hobData + 8, host::kFlashBase + kAreaSize);
  StoreU32(hobData + 16, kAreaSize);
  void *inList = nullptr;
  ASSERT_EQ(hobs.AddGuid(kNvramHobGuid, hobData, &inList), EFI_SUCCESS);
  NvramHobData hob;
  ASSERT_EQ(ParseNvramHobData(std::span<const UINT8>(static_cast<const UINT8 *>(inList), kNvramHobDataSize), hob),
            EFI_SUCCESS);

  smm.EnterSmm([&] { ASSERT_EQ(services.InstallSmm(smm.Smst()), EFI_SUCCESS); });
  smm.EnterSmm([&] {
    SmmFlashAccess *access = nullptr;
    ASSERT_EQ(smm.Smst()->SmmLocateProtocol(&kSmmFlashAccessGuid, nullptr, reinterpret_cast<void **>(&access)),
              EFI_SUCCESS);
    QelFlash *table = nullptr;
    ASSERT_EQ(SmmFlashTable(access, &table), EFI_SUCCESS);
    SmramPlatform platform{{SmramPlatform::Allocate, SmramPlatform::Free, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                           smm.Smst()};
    NvramEngine engine;
    ASSERT_EQ(NvramEngineLoad(engine, &platform.table, &hob, table), kNvarFormatted);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(engine.mainImage), kAreaSize)) << "the store lives in SMRAM";
    EXPECT_EQ(SetVariableCore(engine, u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, 4, "\x01\x00\x02\x00"),
              EFI_SUCCESS);
    EXPECT_EQ(SetVariableCore(engine, u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, 2, "\x02\x00"), EFI_SUCCESS);
    NvramEngineRelease(engine);
  });

  // Boot-time code reads what SMM wrote, through the DXE flash service.
  TestPlatform dxe;
  NvramEngine engine;
  ASSERT_EQ(NvramEngineLoad(engine, dxe.Table(), &hob, services.Table()), EFI_SUCCESS);
  UINT8 value[8] = {};
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(engine, u"BootOrder", &kEfiGlobalVariableGuid, &attributes, &size, value), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(value[0], 2);
  EXPECT_EQ(attributes, kNvBsRt);
  NvramEngineRelease(engine);
  EXPECT_TRUE(part.Violations().empty());
}
