// The DMI edits' flash copy written through the board maker's SMM flash service on the default
// board: software SMI 0xE9 writes the block a SWSMIVAR_DATA request names, the flash read back
// decides whether it was written, and the service writes nothing but that one block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/board/board.h"
#include "host/board/sw_smi_flash.h"
#include "lib/uefi_lib.h"
#include "smbios/dmi_backup.h"
#include "uefi/protocol/flash.h"
#include "uefi/smm.h"

namespace smbios::testing {
namespace {

using Bytes = std::vector<UINT8>;

class FlashSmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::BoardOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm"};
    board_ = std::make_unique<host::Board>(options);
    session_ = std::make_unique<host::BoardSession>(*board_);
    ASSERT_EQ(Platform().Dispatch(), EFI_SUCCESS);
    const EFI_HANDLE image = Platform().CreateTestImage("BoardSmbiosDxe");
    ASSERT_EQ(PlatformLibInit(image, Platform().SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(DmiBackupStart(), EFI_SUCCESS);
  }
  void TearDown() override {
    PlatformLibRelease();
    session_.reset();
    board_.reset();
  }
  host::HostPlatform &Platform() { return session_->Platform(); }
  host::SwSmiFlashStandIn &Service() { return *session_->SwSmiFlash(); }
  Bytes FlashBlock() const {
    const auto image = board_->Flash().Image();
    const UINT64 at = kDmiBackupFlashBlock - host::kFlashBase;
    return Bytes(image.begin() + long(at), image.begin() + long(at + kDmiBackupFlashBlockSize));
  }
  std::unique_ptr<host::Board> board_;
  std::unique_ptr<host::BoardSession> session_;
};

TEST_F(FlashSmiTest, TheSmiWritesTheBlockAndTheFlashIsReadBack) {
  Bytes image(kDmiBackupFlashBlockSize, 0xA5);
  image[0x1000] = '$';
  ASSERT_EQ(FlashBySwSmi(image), EFI_SUCCESS);
  EXPECT_EQ(Service().Writes(), 1);
  EXPECT_EQ(FlashBlock(), image);
  UINTN size = 0;
  EXPECT_EQ(gRT->GetVariable(kSwSmiVarDataName, &kSwSmiVarDataGuid, nullptr, &size, nullptr), EFI_NOT_FOUND) << "the request is gone";
  // A service that takes the SMI but writes nothing: the trigger alone proves nothing.
  Service().SetIgnoresRequests(true);
  image[5] = 0x11;
  EXPECT_EQ(FlashBySwSmi(image), EFI_DEVICE_ERROR);
  // The block is then written through QelFlash itself.
  Bytes block(kDmiBackupBlockSize, 0xFF);
  std::memcpy(block.data(), "$HVX", 4);
  ASSERT_EQ(WriteDmiBackupBlock(std::span<const UINT8, kDmiBackupBlockSize>(block.data(), kDmiBackupBlockSize)), EFI_SUCCESS);
  const Bytes written = FlashBlock();
  EXPECT_EQ(Bytes(written.begin() + 0x1000, written.begin() + 0x2000), block);
  EXPECT_FALSE(board_->Flash().WriteEnabled());
}

TEST_F(FlashSmiTest, TheServiceWritesOnlyItsOwnBlock) {
  const Bytes before(board_->Flash().Image().begin(), board_->Flash().Image().end());
  Bytes image(kDmiBackupFlashBlockSize, 0x00);
  void *copy = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, image.size(), &copy), EFI_SUCCESS);
  std::memcpy(copy, image.data(), image.size());
  const UINT64 smram = Platform().Smm().SmramRanges().front().PhysicalStart;
  const SWSMIVAR_DATA requests[] = {
      {host::kFlashBase, kDmiBackupFlashBlockSize, reinterpret_cast<UINT64>(copy)},          // the NVRAM area
      {kDmiBackupFlashBlock, kDmiBackupFlashBlockSize * 2, reinterpret_cast<UINT64>(copy)},  // more than the block
      {kDmiBackupFlashBlock, kDmiBackupFlashBlockSize, smram},                              // from SMRAM
  };
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiSmmControl2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto *control = static_cast<EFI_SMM_CONTROL2_PROTOCOL *>(interface);
  for (const SWSMIVAR_DATA &r : requests) {
    ASSERT_EQ(gRT->SetVariable(kSwSmiVarDataName, &kSwSmiVarDataGuid, 0x06, sizeof r, &r), EFI_SUCCESS);
    UINT8 command = kHvxSwSmiFlashValue, data = 1;
    ASSERT_EQ(control->Trigger(control, &command, &data, FALSE, 0), EFI_SUCCESS);
  }
  EXPECT_EQ(Service().Refusals(), 3);
  EXPECT_EQ(Service().Writes(), 0);
  EXPECT_TRUE(Bytes(board_->Flash().Image().begin(), board_->Flash().Image().end()) == before);
  gBS->FreePool(copy);
}

}  // namespace
}  // namespace smbios::testing
