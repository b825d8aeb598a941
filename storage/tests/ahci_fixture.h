// The fixture of the storage library's tests: a fresh platform with the board's AHCI function (the
// HBA model and SATA drive models on chosen ports), either as the platform's AHCI driver leaves it
// or straight out of reset, the library running as a test image of its own, progress codes
// recorded, and helpers that send commands through the private pass-thru.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/disk/storage_controllers.h"
#include "host/pcd/pcd_store.h"
#include "host/platform.h"
#include "storage/ahci_pass_thru.h"
#include "storage/security_device_record.h"

namespace storage::testing {

struct DriveOnPort {
  UINT16 port = 0;
  host::SataDriveConfig config;
  // Runs on the drive before the board powers it on (a preset password, faults).
  std::function<void(host::SataDrive &)> prepare;
};

struct BoardSetup {
  host::AhciHbaConfig hba;
  bool platformDriver = false;
  UINT16 vendorId = 0x1022;
  UINT32 classCode = 0x010601;
  UINT8 bus = 5;
  std::vector<DriveOnPort> drives = {DriveOnPort{}};
  // Runs on the controller once it is installed and before the test starts anything.
  std::function<void(host::SataController &)> after;
  // The PCD's temporary erase password; empty: not defined.
  std::string temporaryPassword = "730582946";
};

class AhciTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(); }
  void TearDown() override { Shutdown(); }

  void Boot(BoardSetup setup = {});
  void Shutdown();

  EFI_STATUS Start() { return StartPrivateAhciPassThru(image, controllerHandle); }
  EFI_STATUS Stop() { return StopPrivateAhciPassThru(image, controllerHandle); }
  // The private instance on the controller, or NULL.
  EFI_ATA_PASS_THRU_PROTOCOL *PassThru();
  AhciPassThruInstance *Instance() { return AhciInstanceFromPassThru(PassThru()); }
  host::AhciHba &Hba() { return controller->Hba(); }
  host::SataDrive &Drive(size_t index = 0) { return *drives.at(index); }
  UINT32 PortRegister(UINT16 port, UINT64 reg) { return Hba().Register(ahci::kPortBase + ahci::kPortStride * port + reg); }

  // Firmware memory, which the controller reaches whatever its addressing (host memory lies above
  // 4 GB); freed with the platform.
  UINT8 *Memory(UINTN size, UINT8 fill = 0);

  // A record for the ATA functions: the drive on `port` through the private pass-thru.
  SecurityDeviceRecord Record(UINT16 port = 0);

  // A command through the private pass-thru: protocol, opcode, data; the status block lands in asb.
  struct Command {
    UINT8 opcode = 0xEC;
    UINT8 protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
    UINT8 features = 0;
    UINT8 count = 1;
    UINT64 lba = 0;
    void *in = nullptr;
    void *out = nullptr;
    UINT32 inLength = 0;
    UINT32 outLength = 0;
    bool bytes = true;
    UINT64 timeout = 50000000;
  };
  EFI_STATUS Send(const Command &command, UINT16 port = 0);
  alignas(8) EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_PASS_THRU_COMMAND_PACKET lastPacket{};

  std::vector<std::unique_ptr<host::SataDrive>> drives;
  std::unique_ptr<host::SataController> controller;
  std::unique_ptr<host::PcdStore> pcd;
  std::unique_ptr<host::HostPlatform> platform;
  EFI_HANDLE image = nullptr;
  EFI_HANDLE controllerHandle = nullptr;

 public:
  static std::vector<UINT32> &Codes();
};

}  // namespace storage::testing
