// The lock box end to end: the client's requests through MM Communicate in the region table's
// buffer, and the SMM handler's answers, including the requests it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/memory/address_map.h"
#include "host/platform.h"
#include "lib/lock_box.h"
#include "lib/uefi_lib.h"
#include "uefi/lock_box.h"
#include "uefi/memory_attributes_table.h"

namespace {

constexpr EFI_GUID kBox = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Each test gets its own HostPlatform, so saved boxes and request counts do not carry over. SetUp
// installs no region table; a test calls InstallRegion itself, which leaves the case without one
// testable.
class LockBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<host::HostPlatform>();
    ASSERT_EQ(PlatformLibInit(platform_->CreateTestImage("LockBoxClient"), platform_->SystemTable()), EFI_SUCCESS);
  }
  // Publishes a table with one descriptor for region_. Only the descriptor takes `type` and
  // `pages`; the memory itself is one reserved page whatever they say.
  void InstallRegion(UINT32 type = EfiConventionalMemory, UINT64 pages = 1) {
    ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &region_), EFI_SUCCESS);
    void *table = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiReservedMemoryType, 16 + sizeof(EFI_MEMORY_DESCRIPTOR), &table), EFI_SUCCESS);
    const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE header{1, 1, sizeof(EFI_MEMORY_DESCRIPTOR), 0};
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = region_;
    d.NumberOfPages = pages;
    std::memcpy(table, &header, sizeof header);
    std::memcpy(static_cast<UINT8 *>(table) + sizeof header, &d, sizeof d);
    ASSERT_EQ(gBS->InstallConfigurationTable(&kEdkiiPiSmmCommunicationRegionTableGuid, table), EFI_SUCCESS);
  }
  // A raw request of `bytes` through MM Communicate, as any DXE driver could send it.
  EFI_STATUS Raw(std::vector<UINT8> bytes, UINT64 *answer) {
    // InstallRegion must have run, since region_ is zero before that. The payload follows a
    // 24-byte header, a 16-byte GUID and an 8-byte length, and has to fit with it in the single
    // page.
    auto *buffer = reinterpret_cast<UINT8 *>(region_);
    EFI_MM_COMMUNICATE_HEADER header{kLockBoxCommunicationGuid, bytes.size()};
    std::memcpy(buffer, &header, 24);
    std::memcpy(buffer + 24, bytes.data(), bytes.size());
    UINTN size = 24 + bytes.size();
    const EFI_STATUS status = platform_->Smm().Communicate(buffer, &size);
    // The handler's status lies 8 bytes into the payload, after the 4-byte command and 4-byte
    // length. A payload under 16 bytes has no room for it and leaves *answer as it was.
    if (bytes.size() >= 16) std::memcpy(answer, buffer + 24 + 8, 8);
    return status;
  }
  host::SmmLockBox &Boxes() { return platform_->Smm().LockBox(); }

  std::unique_ptr<host::HostPlatform> platform_;
  EFI_PHYSICAL_ADDRESS region_ = 0;
};

TEST_F(LockBoxTest, SavesACopyAndSetsItsAttributes) {
  InstallRegion();
  UINT64 value = 0x1122334455667788ull;
  ASSERT_EQ(SaveLockBox(&kBox, &value, sizeof value), EFI_SUCCESS);
  // Changing the caller's value first would show up in the box if SMM had kept only the pointer.
  value = 0;
  const host::SmmLockBox::Box *box = Boxes().Find(kBox);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->data, (std::vector<UINT8>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})) << "SMM keeps its own copy";
  EXPECT_EQ(SaveLockBox(&kBox, &value, sizeof value), EFI_ALREADY_STARTED);
  EXPECT_EQ(SetLockBoxAttributes(&kBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_SUCCESS);
  EXPECT_EQ(box->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY);
  const EFI_GUID other = {0x9, 0, 0, {}};
  EXPECT_EQ(SetLockBoxAttributes(&other, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_NOT_FOUND);
  // The two restore attributes exclude each other, and 0x10 is not accepted at all. Neither
  // refused call may touch what was set before.
  EXPECT_EQ(SetLockBoxAttributes(&kBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE | LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetLockBoxAttributes(&kBox, 0x10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(box->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY);
}

TEST_F(LockBoxTest, WithoutAUsableRegionNothingIsSent) {
  UINT64 value = 1;
  EXPECT_EQ(SaveLockBox(&kBox, &value, sizeof value), EFI_NOT_READY) << "no region table";
  InstallRegion(EfiReservedMemoryType);
  EXPECT_EQ(SaveLockBox(&kBox, &value, sizeof value), EFI_NOT_READY) << "no conventional-memory region";
  EXPECT_EQ(Boxes().Requests(), 0u);
  // The region is still unusable here, so this answer shows that parameters are checked before the
  // region is looked up.
  EXPECT_EQ(SaveLockBox(&kBox, nullptr, 8), EFI_INVALID_PARAMETER);
}

TEST_F(LockBoxTest, HostileRequestsAreRefused) {
  InstallRegion();
  // Builds a save request as raw bytes. dataLength defaults to the true size, and a row can pass
  // another to make the header disagree with the payload.
  auto save = [](UINT64 buffer, UINT64 length, UINT32 dataLength = sizeof(LockBoxSaveParameters)) {
    LockBoxSaveParameters p{};
    p.Header = {kLockBoxCommandSave, dataLength, 0};
    p.Guid = kBox;
    p.Buffer = buffer;
    p.Length = length;
    std::vector<UINT8> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    return bytes;
  };
  UINT64 data = 7;
  const UINT64 local = reinterpret_cast<UINT64>(&data);
  struct Case {
    const char *name;
    std::vector<UINT8> request;
    EFI_STATUS answer;
  };
  // A range is refused if any byte touches SMRAM: from kSmramBase - 4, the last four of 8 bytes
  // do. From ~0 - 3, 8 bytes wrap round to end at 4.
  const Case cases[] = {
      {"a buffer in SMRAM", save(host::kSmramBase + 0x100, 8), EFI_ACCESS_DENIED},
      {"a buffer reaching into SMRAM", save(host::kSmramBase - 4, 8), EFI_ACCESS_DENIED},
      {"a wrapping buffer", save(~UINT64(0) - 3, 8), EFI_ACCESS_DENIED},
      {"nothing to save", save(local, 0), EFI_INVALID_PARAMETER},
      {"more than a box holds", save(local, kLockBoxMaxLength + 1), EFI_INVALID_PARAMETER},
      {"a length field that lies", save(local, 8, sizeof(LockBoxSaveParameters) + 8), EFI_INVALID_PARAMETER},
      {"an unknown command", [] {
         std::vector<UINT8> r(sizeof(LockBoxParameterHeader), 0);
         r[0] = 9;
         r[4] = sizeof(LockBoxParameterHeader);
         return r;
       }(),
       EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    UINT64 answer = 0;
    EXPECT_EQ(Raw(c.request, &answer), EFI_SUCCESS) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  // A save cut short of its parameters.
  UINT64 answer = 0;
  std::vector<UINT8> cut = save(local, 8);
  // The header still claims the full size, while the payload ends 8 bytes early.
  cut.resize(sizeof(LockBoxSaveParameters) - 8);
  EXPECT_EQ(Raw(cut, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Boxes().Boxes().empty());

  // Once SMM is locked, nothing more goes in.
  platform_->Smm().SignalReadyToLock();
  // Nothing in the request itself is wrong, so the refusal comes from the lock.
  EXPECT_EQ(Raw(save(local, 8), &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, EFI_ACCESS_DENIED);
  EXPECT_TRUE(Boxes().Boxes().empty());
}

}  // namespace
