// The ATA side on the default board: the private pass-thru takes the ports the platform's AHCI
// driver programmed and gives them back working; a password set in one boot locks the disk at the
// next power-on, which then shows no partition and no file system, until the password is
// cleared; a warm reset keeps an unlocked disk unlocked; the drives' state lives beside the flash
// file, and the runner says where each drive stands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/board/boot_board.h"
#include "host/pcd/pcd_store.h"
#include "host/platform.h"
#include "host/testing/tool_runner.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/ahci_pass_thru.h"
#include "storage/ata_security.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/simple_file_system.h"

namespace storage::testing {
namespace {

// The boot side without the other boot devices, its drives' state in `file` (none when empty).
host::BootBoardOptions Options(const std::string &file = {}, UINT64 eraseNs = 0) {
  host::BootBoardOptions o;
  o.bootDevices = false;
  o.driveStateFile = file;
  if (eraseNs != 0) o.driveConfigs = [eraseNs](std::vector<host::SataDriveConfig> &configs) { configs[0].eraseDurationNs = eraseNs; };
  return o;
}

class SataBoardTest : public ::testing::Test {
 protected:
  void TearDown() override { EndBoot(); }

  // One boot of the board: a fresh platform the board is attached to, the library as a test image.
  void BeginBoot() {
    EndBoot();
    pcd = std::make_unique<host::PcdStore>();
    host::HostPlatformOptions options;
    options.board = [this](host::HostPlatform &p) {
      const std::vector<UINT8> temporary = {'7', '3', '0', '5', '8', '2', '9', '4', '6', 0};
      pcd->DefinePtr(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword, temporary, 33);
      pcd->Install(p.BootServices());
      board->Attach(p);
    };
    platform = std::make_unique<host::HostPlatform>(options);
    image = platform->CreateTestImage("SecurityErase");
    platform->Memory().SetOwner(image);
    ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(StatusCodeLibInit(), EFI_SUCCESS);
    support::ResetState();
  }
  void EndBoot() {
    if (!platform) return;
    if (started) StopPrivateAhciPassThru(image, Controller());
    started = false;
    ResetAtaState();
    support::ResetState();
    platform.reset();
    pcd.reset();
  }
  EFI_HANDLE Controller() { return board->Sata()->Pci().Handle(); }
  SecurityDeviceRecord Record() {
    EXPECT_EQ(StartPrivateAhciPassThru(image, Controller()), EFI_SUCCESS);
    started = true;
    void *interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Controller(), &kEfiAtaPassThruProtocolGuid2, &interface), EFI_SUCCESS);
    SecurityDeviceRecord record{};
    record.Kind = kSecurityDeviceSata;
    record.SataPort = 0;
    record.AtaSecuritySupported = 1;
    record.AtaPassThru = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(interface);
    return record;
  }
  bool EspHasFileSystem() {
    host::SimulatedDisk *disk = board->Disk();
    if (disk == nullptr || disk->PartitionCount() == 0) return false;
    void *fs = nullptr;
    return !EFI_ERROR(gBS->HandleProtocol(disk->PartitionHandle(0), &kEfiSimpleFileSystemProtocolGuid, &fs));
  }
  EFI_STATUS ReadFirstBlock() {
    EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(board->Disk()->Handle(), &kEfiBlockIoProtocolGuid, reinterpret_cast<void **>(&blockIo)))) return EFI_NOT_FOUND;
    std::vector<UINT8> block(512);
    return blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, 512, block.data());
  }

  std::unique_ptr<host::BootBoard> board = std::make_unique<host::BootBoard>(Options());
  std::unique_ptr<host::PcdStore> pcd;
  std::unique_ptr<host::HostPlatform> platform;
  EFI_HANDLE image = nullptr;
  bool started = false;
};

TEST_F(SataBoardTest, APasswordSetInOneBootLocksTheDiskAtTheNext) {
  BeginBoot();
  EXPECT_TRUE(EspHasFileSystem());
  const UINT32 clb = board->Sata()->Hba().Register(ahci::kPortBase + ahci::kPxClb);
  SecurityDeviceRecord record = Record();
  EXPECT_EQ(AhciInstanceFromPassThru(record.AtaPassThru)->Transfer.OwnForm, 0) << "the board's ports are taken as programmed";
  ASSERT_EQ(AtaSetPassword(&record, "secret"), EFI_SUCCESS);
  ASSERT_EQ(StopPrivateAhciPassThru(image, Controller()), EFI_SUCCESS);
  started = false;
  EXPECT_EQ(board->Sata()->Hba().Register(ahci::kPortBase + ahci::kPxClb), clb);
  // The platform's own driver goes on on the ports it programmed.
  const std::vector<UINT8> identify = board->Sata()->Driver()->Identify(0);
  ASSERT_EQ(identify.size(), 512u);
  EXPECT_EQ(identify[256] & 0x07, 0x03) << "word 128: supported and enabled, not locked";
  EXPECT_EQ(ReadFirstBlock(), EFI_SUCCESS);

  // Power-on: locked; no partition, no file system, reads fail.
  BeginBoot();
  EXPECT_EQ(board->Drive(0).SecurityState(), 4);
  EXPECT_EQ(board->Disk()->PartitionCount(), 0u);
  EXPECT_FALSE(EspHasFileSystem());
  EXPECT_EQ(ReadFirstBlock(), EFI_DEVICE_ERROR);
  EXPECT_NE(board->DriveReport()[0].find("SEC4: security supported, enabled, locked, not frozen"), std::string::npos) << board->DriveReport()[0];
  record = Record();
  ASSERT_EQ(AtaClearPassword(&record, "secret", 6), EFI_SUCCESS);

  BeginBoot();
  EXPECT_EQ(board->Drive(0).SecurityState(), 1);
  EXPECT_TRUE(EspHasFileSystem());
}

TEST_F(SataBoardTest, AWarmResetKeepsAnUnlockedDiskUnlocked) {
  board->Drive(0).PresetUserPassword("secret");
  BeginBoot();
  ASSERT_EQ(board->Drive(0).SecurityState(), 4);
  SecurityDeviceRecord record = Record();
  ASSERT_EQ(AtaUnlock(&record, "secret", 6), EFI_SUCCESS);
  board->NoteReset(EfiResetWarm);
  BeginBoot();
  EXPECT_EQ(board->Drive(0).SecurityState(), 5) << "SSP keeps the unlocked state across the COMRESET";
  EXPECT_TRUE(EspHasFileSystem());
  board->NoteReset(EfiResetCold);
  BeginBoot();
  EXPECT_EQ(board->Drive(0).SecurityState(), 4);
}

TEST_F(SataBoardTest, AnErasedDiskStaysErasedAndItsStateLivesInAFile) {
  const std::string file = (std::filesystem::temp_directory_path() / ("drives_" + std::to_string(::getpid()) + ".sata")).string();
  std::filesystem::remove(file);
  {
    board = std::make_unique<host::BootBoard>(Options(file, 1000000000));
    BeginBoot();
    SecurityDeviceRecord record = Record();
    ASSERT_EQ(AtaSecurityErase(&record, ""), EFI_SUCCESS);
    EXPECT_TRUE(board->Drive(0).Erased());
    EndBoot();
    board.reset();
  }
  board = std::make_unique<host::BootBoard>(Options(file));
  EXPECT_TRUE(board->Drive(0).Erased());
  BeginBoot();
  EXPECT_EQ(board->Disk()->PartitionCount(), 0u) << "the GPT went with the erase";
  EXPECT_EQ(board->Drive(0).SecurityState(), 1) << "and so did the temporary password";
  EndBoot();
  board.reset();

  // A damaged file changes nothing.
  std::vector<char> bytes(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes[0] ^= 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  board = std::make_unique<host::BootBoard>(Options(file));
  EXPECT_FALSE(board->Drive(0).Erased());
  board.reset();
  std::filesystem::remove(file);
}

TEST(SataRunner, TheRunnerReportsEachDrivesStateAndALockedDiskDoesNotBoot) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sata_runner_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string flash = (dir / "flash.img").string();
  {
    // The state a board with a user password on its disk keeps beside its flash.
    host::BootBoard prepared(Options(flash + ".sata"));
    prepared.Drive(0).PresetUserPassword("secret");
  }
  const host::testing::ToolRun run = host::testing::RunTool(std::string(BOARDSIM) + " --flash " + flash + " 2>&1 >/dev/null");
  EXPECT_EQ(run.exitCode, 3) << "the operating system's disk is locked, so nothing boots it\n" << run.output;
  EXPECT_NE(run.output.find("boardsim: SATA port 0 (Micron 5300 MTFDDAK480TDS, MSA2251023E5): SEC4: security supported, enabled, locked, not frozen"),
            std::string::npos)
      << run.output;

  // Without the password the board boots its operating system and reports the drive there.
  {
    host::BootBoard again(Options(flash + ".sata"));
    EXPECT_TRUE(again.Drive(0).Enabled()) << "the state came back from the file";
  }
  std::filesystem::remove(flash + ".sata");
  const host::testing::ToolRun second = host::testing::RunTool(std::string(BOARDSIM) + " --flash " + flash + " 2>&1 >/dev/null");
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find("SEC1: security supported, not enabled, not locked"), std::string::npos) << second.output;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace storage::testing
