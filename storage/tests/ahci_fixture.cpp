/*
 * Sets up a model board with SATA drives behind a controller and sends ATA commands to it through
 * the pass-thru protocol. Boot first tears down what an earlier Boot left, then builds the drives,
 * the controller and the platform, and readies the libraries that the storage code relies on.
 * Send, Record and PassThru work through the controller's handle, which the board callback stores,
 * so they need a finished Boot. A status code handler installed at the end of Boot collects
 * progress codes in one static list that Boot empties.
 */
#include "storage/tests/ahci_fixture.h"

#include <cstring>

#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/ata_security.h"
#include "storage/ata_storage_security.h"
#include "storage/storage_state.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"

namespace storage::testing {

namespace {

// Keeps only progress codes that carry the AHCI pass-thru driver's caller ID. Codes from other
// callers, or with no caller ID, are accepted but not recorded.
EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *) {
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE && callerId != nullptr && *callerId == kAhciPassThruCallerIdGuid)
    AhciTest::Codes().push_back(value);
  return EFI_SUCCESS;
}

EfiStatusCodeRuntime gRecorder = {RecordStatusCode};

}  // namespace

std::vector<UINT32> &AhciTest::Codes() {
  // The list is static because the status code handler is a plain function with no fixture object
  // to reach. It outlives each test, so Boot has to clear it.
  static std::vector<UINT32> codes;
  return codes;
}

void AhciTest::Boot(BoardSetup setup) {
  Shutdown();
  Codes().clear();
  for (const DriveOnPort &d : setup.drives) {
    drives.push_back(std::make_unique<host::SataDrive>(d.config));
    // Runs before the drive is powered on in the board callback, so a test can arrange state that
    // power-on then acts on.
    if (d.prepare) d.prepare(*drives.back());
  }
  host::PciPlace place{setup.bus, 0, 0, setup.vendorId, 0x7901, setup.classCode,
                       host::DevicePathBuilder().PciRoot(0).Pci(0x08, 0x02).Pci(0x00, 0x00).Build(), {}};
  controller = std::make_unique<host::SataController>(place);
  pcd = std::make_unique<host::PcdStore>();
  host::HostPlatformOptions options;
  options.board = [this, setup](host::HostPlatform &p) {
    if (!setup.temporaryPassword.empty()) {
      std::vector<UINT8> value(setup.temporaryPassword.begin(), setup.temporaryPassword.end());
      // Adds the terminating zero, so a password of 4 characters is stored as 5 bytes.
      value.push_back(0);
      pcd->DefinePtr(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword, value, 33);
    }
    pcd->Install(p.BootServices());
    for (size_t i = 0; i < drives.size(); ++i) {
      drives[i]->PowerOn(p.Clock().NowNs());
      controller->AddDrive(setup.drives[i].port, drives[i].get());
    }
    host::SataController::Options o;
    o.hba = setup.hba;
    o.platformDriver = setup.platformDriver;
    // A failed ASSERT_EQ leaves only this callback, not Boot. The handle then stays null, and
    // PassThru returns null.
    ASSERT_EQ(controller->Install(p, o), EFI_SUCCESS);
    controllerHandle = controller->Pci().Handle();
    if (setup.after) setup.after(*controller);
  };
  platform = std::make_unique<host::HostPlatform>(options);
  image = platform->CreateTestImage("StorageAta");
  platform->Memory().SetOwner(image);
  // This must come before the protocol is installed below, which goes through gBS.
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(StatusCodeLibInit(), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiStatusCodeRuntimeGuid, EFI_NATIVE_INTERFACE, &gRecorder), EFI_SUCCESS);
  support::ResetState();
}

void AhciTest::Shutdown() {
  if (platform) {
    RemoveAtaStorageSecurity();
    // Stop is called only while the pass-thru protocol is still there, so a test that has already
    // stopped the driver can shut down as well.
    if (PassThru() != nullptr) Stop();
    ResetAtaState();
    support::ResetState();
  }
  // The controller goes before the drives, because it was given plain pointers to them.
  controller.reset();
  platform.reset();
  pcd.reset();
  drives.clear();
  image = nullptr;
  controllerHandle = nullptr;
}

EFI_ATA_PASS_THRU_PROTOCOL *AhciTest::PassThru() {
  void *interface = nullptr;
  // The handle is tested first, so gBS is not touched when no controller has been installed.
  if (controllerHandle == nullptr || EFI_ERROR(gBS->HandleProtocol(controllerHandle, &kEfiAtaPassThruProtocolGuid2, &interface))) return nullptr;
  return static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(interface);
}

UINT8 *AhciTest::Memory(UINTN size, UINT8 fill) {
  void *block = nullptr;
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, size, &block), EFI_SUCCESS);
  std::memset(block, fill, size);
  return static_cast<UINT8 *>(block);
}

SecurityDeviceRecord AhciTest::Record(UINT16 port) {
  SecurityDeviceRecord record{};
  record.Kind = kSecurityDeviceSata;
  record.SataPort = port;
  record.AtaPassThru = PassThru();
  record.AtaSecuritySupported = 1;
  return record;
}

EFI_STATUS AhciTest::Send(const Command &c, UINT16 port) {
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = c.opcode;
  acb.AtaFeatures = c.features;
  acb.AtaSectorCount = c.count;
  // Spreads the low 32 bits of the LBA over four registers: 0x12345678 gives 0x78, 0x56, 0x34 and,
  // in the Exp register, 0x12. Higher bits are not passed on.
  acb.AtaSectorNumber = static_cast<UINT8>(c.lba);
  acb.AtaCylinderLow = static_cast<UINT8>(c.lba >> 8);
  acb.AtaCylinderHigh = static_cast<UINT8>(c.lba >> 16);
  acb.AtaSectorNumberExp = static_cast<UINT8>(c.lba >> 24);
  acb.AtaDeviceHead = 0x40;
  asb = {};
  EFI_ATA_PASS_THRU_COMMAND_PACKET &packet = lastPacket;
  packet = {};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = c.timeout;
  packet.InDataBuffer = c.in;
  packet.OutDataBuffer = c.out;
  packet.InTransferLength = c.inLength;
  packet.OutTransferLength = c.outLength;
  packet.Protocol = c.protocol;
  packet.Length = c.bytes ? EFI_ATA_PASS_THRU_LENGTH_BYTES : EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  EFI_ATA_PASS_THRU_PROTOCOL *pt = PassThru();
  if (pt == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS status = pt->PassThru(pt, port, 0xFFFF, &packet, nullptr);
  // lastPacket outlives this call but acb does not, so both block pointers are cleared. The
  // returned status block stays readable in asb.
  packet.Asb = nullptr;
  packet.Acb = nullptr;
  return status;
}

}  // namespace storage::testing
