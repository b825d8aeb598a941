/*
 * Exercises FlashServices, which publishes a table of flash functions bound to one FlashPart. The
 * first two tests drive tables directly and check that they reach their own part and that bindings
 * are limited in number and released on destruction. The other two install the table through fake
 * boot and SMM services, which record allocations, protocols and the virtual address callback, and
 * then call what was published. Writes need Enable first, and addresses are absolute, starting at
 * kFlashBase.
 */
#include "host/flash/flash_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace host {
namespace {

// The 0x10000 bytes make sixteen spans of the 0x1000 bytes erased below.
FlashOptions Small() {
  FlashOptions options;
  options.size = 0x10000;
  return options;
}

TEST(FlashServices, TableIsBoundToItsPart) {
  FlashPart first(Small()), second(Small());
  FlashServices a(first), b(second);
  const QelFlash *ta = a.Table();
  const QelFlash *tb = b.Table();
  ASSERT_NE(ta, tb);
  EXPECT_EQ(ta->Reserved, nullptr);

  const UINT8 data[3] = {0x12, 0x34, 0x56};
  // Nothing has called Enable yet, so this write must be refused, and the same table must accept
  // one after Enable.
  EXPECT_EQ(ta->Write(kFlashBase, 3, data), EFI_WRITE_PROTECTED);
  ASSERT_EQ(ta->Enable(), EFI_SUCCESS);
  EXPECT_TRUE(first.WriteEnabled());
  EXPECT_FALSE(second.WriteEnabled()) << "each table drives its own part";
  EXPECT_EQ(ta->Write(kFlashBase + 0x20, 3, data), EFI_SUCCESS);
  UINT8 back[3] = {};
  EXPECT_EQ(ta->Read(kFlashBase + 0x20, 3, back), EFI_SUCCESS);
  EXPECT_EQ(back[2], 0x56);
  // Both parts answer to the same address range, so reading the address just written through the
  // other table tells them apart: offset 0x22 holds 0x56 in the first part and is still 0xFF in
  // the second.
  EXPECT_EQ(tb->Read(kFlashBase + 0x20, 3, back), EFI_SUCCESS);
  EXPECT_EQ(back[2], 0xFF);
  EXPECT_EQ(ta->Erase(kFlashBase, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(first.Image()[0x20], 0xFF);
  EXPECT_EQ(ta->Disable(), EFI_SUCCESS);
  EXPECT_FALSE(first.WriteEnabled());
  // 0x1000 would be a good offset into the part, but the functions take addresses from kFlashBase
  // up.
  EXPECT_EQ(ta->Read(0x1000, 1, back), EFI_INVALID_PARAMETER) << "outside the flash";
}

TEST(FlashServices, SlotsAreFreedAndBounded) {
  FlashPart part(Small());
  const QelFlash *stale;
  {
    FlashServices services(part);
    stale = services.Table();
  }
  UINT8 byte;
  EXPECT_EQ(stale->Read(kFlashBase, 1, &byte), EFI_NOT_READY) << "a table kept past its binding must not reach a part";
  std::vector<std::unique_ptr<FlashServices>> all;
  // Taking all kSlots here also shows that the scope above gave its slot back; if it had not, one
  // of these constructions would throw.
  for (UINTN i = 0; i < FlashServices::kSlots; ++i) all.push_back(std::make_unique<FlashServices>(part));
  EXPECT_THROW(FlashServices extra(part), std::runtime_error);
  all.pop_back();
  EXPECT_NO_THROW(FlashServices again(part));
}

// Boot services and SMM services just wide enough to see what is installed where.
struct Installed {
  // The service functions are captureless lambdas stored as plain function pointers, so they find
  // the recording instance through this pointer. The latest Installed constructed takes it over,
  // so a test should hold one at a time.
  static Installed *current;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SMM_SYSTEM_TABLE2 smst{};
  std::vector<std::pair<EFI_GUID, void *>> dxe, smm;
  std::vector<std::pair<EFI_MEMORY_TYPE, void *>> pools, smram;
  EFI_EVENT_NOTIFY virtualChange = nullptr;
  void *virtualContext = nullptr;
  Installed() {
    current = this;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    bs.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void **out) -> EFI_STATUS {
      *out = std::malloc(size);
      current->pools.emplace_back(type, *out);
      return EFI_SUCCESS;
    };
    bs.FreePool = [](void *p) -> EFI_STATUS {
      std::free(p);
      return EFI_SUCCESS;
    };
    bs.CreateEvent = [](UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY fn, void *context, EFI_EVENT *event) -> EFI_STATUS {
      EXPECT_EQ(type, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
      current->virtualChange = fn;
      current->virtualContext = context;
      *event = reinterpret_cast<EFI_EVENT>(1);
      return EFI_SUCCESS;
    };
    bs.InstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface) -> EFI_STATUS {
      EXPECT_EQ(*handle, nullptr) << "installed on a new handle";
      *handle = reinterpret_cast<EFI_HANDLE>(0x10);
      current->dxe.emplace_back(*guid, interface);
      return EFI_SUCCESS;
    };
    // Plays the firmware's remapping by adding a fixed offset; no memory moves, so a table pointer
    // kept from before can still be read.
    rt.ConvertPointer = [](UINTN, void **address) -> EFI_STATUS {
      *address = static_cast<UINT8 *>(*address) + kVirtualOffset;
      return EFI_SUCCESS;
    };
    smst.SmmAllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void **out) -> EFI_STATUS {
      *out = std::malloc(size);
      current->smram.emplace_back(type, *out);
      return EFI_SUCCESS;
    };
    smst.SmmFreePool = [](void *p) -> EFI_STATUS {
      std::free(p);
      return EFI_SUCCESS;
    };
    smst.SmmInstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface) -> EFI_STATUS {
      *handle = reinterpret_cast<EFI_HANDLE>(0x20);
      current->smm.emplace_back(*guid, interface);
      return EFI_SUCCESS;
    };
  }
  ~Installed() {
    for (auto &p : pools) std::free(p.second);
    for (auto &p : smram) std::free(p.second);
  }
};
Installed *Installed::current = nullptr;

TEST(FlashServices, InstallsQelFlashInRuntimePoolAndFollowsTheVirtualMap) {
  Installed platform;
  FlashPart part(Small());
  FlashServices services(part);
  ASSERT_EQ(services.InstallDxe(&platform.st), EFI_SUCCESS);
  ASSERT_EQ(platform.dxe.size(), 1u);
  EXPECT_EQ(platform.dxe[0].first, kQelFlashGuid);
  ASSERT_EQ(platform.pools.size(), 1u);
  EXPECT_EQ(platform.pools[0].first, EfiRuntimeServicesData) << "a run-time driver converts this pointer";
  auto *table = static_cast<QelFlash *>(platform.dxe[0].second);
  EXPECT_EQ(table, platform.pools[0].second);
  UINT8 byte = 0;
  EXPECT_EQ(table->Read(kFlashBase, 1, &byte), EFI_SUCCESS);

  ASSERT_NE(platform.virtualChange, nullptr);
  // Fires the change by hand with the context given to CreateEvent. InstallDxe must have run
  // first, as the callback is recorded during it.
  platform.virtualChange(nullptr, platform.virtualContext);
  EXPECT_EQ(table->Read(kFlashBase + kVirtualOffset + 4, 1, &byte), EFI_SUCCESS) << "converted flash addresses still reach the part";
}

TEST(FlashServices, InstallsSmmFlashAccessInSmram) {
  Installed platform;
  FlashPart part(Small());
  FlashServices services(part);
  ASSERT_EQ(services.InstallSmm(&platform.smst), EFI_SUCCESS);
  ASSERT_EQ(platform.smm.size(), 1u);
  EXPECT_EQ(platform.smm[0].first, kSmmFlashAccessGuid);
  EXPECT_TRUE(platform.dxe.empty());
  auto *access = static_cast<SmmFlashAccess *>(platform.smm[0].second);
  QelFlash *table = access->GetFlashTable();
  ASSERT_NE(table, nullptr);
  bool inSmram = false;
  // The table has to be the exact start of a recorded SMRAM allocation; a pointer into the middle
  // of one would not match.
  for (auto &p : platform.smram) inSmram |= p.second == table;
  EXPECT_TRUE(inSmram) << "SMM code must find the table inside SMRAM";
  ASSERT_EQ(table->Enable(), EFI_SUCCESS);
  const UINT8 zero = 0;
  EXPECT_EQ(table->Write(kFlashBase + 1, 1, &zero), EFI_SUCCESS);
  EXPECT_EQ(part.Image()[1], 0x00);
  EXPECT_EQ(table->Disable(), EFI_SUCCESS);
}

}  // namespace
}  // namespace host
