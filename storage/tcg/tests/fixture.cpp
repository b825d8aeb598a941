/*
 * Gives the tests a simulated machine and a simulated TCG drive, and joins them to the code under
 * test. A test reaches the drive either through the direct transport, which counts and records
 * transfers and can be made to fail, or through an NVMe controller that InstallNvme adds. SetUp
 * builds the platform before the drive, and TearDown takes things down while the platform still
 * exists. Session and Probe then run the real discovery code on whichever drive UseTper installed
 * last.
 */
#include "storage/tcg/tests/fixture.h"

#include <algorithm>

#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"

namespace storage::testing {
namespace {

// The cast needs protocol to be the first member of DirectTransport, at offset 0.
DirectTransport *Of(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self) { return reinterpret_cast<DirectTransport *>(self); }

// The ATA side carries the ComID in LBA 23:8, so the value the layer passes (byte-swapped) comes
// out the right way round.
UINT16 ComIdOf(UINT16 specific) { return static_cast<UINT16>(specific >> 8 | specific << 8); }

EFI_STATUS EFIAPI DirectReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32, UINT64, UINT8 protocol, UINT16 specific, UINTN size, void *buffer,
                                UINTN *transferred) {
  DirectTransport *t = Of(self);
  // Counted before the failure tests, so refused receives show in the count too.
  ++t->receives;
  t->lastReceiveBuffer = buffer;
  if (t->failReceive || buffer == nullptr || transferred == nullptr) return EFI_DEVICE_ERROR;
  if (!t->tper->Receive(protocol, ComIdOf(specific), std::span<UINT8>(static_cast<UINT8 *>(buffer), size))) return EFI_DEVICE_ERROR;
  *transferred = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DirectSend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32, UINT64, UINT8 protocol, UINT16 specific, UINTN size, void *buffer) {
  DirectTransport *t = Of(self);
  ++t->sends;
  t->sendSizes.push_back(size);
  // The data is recorded before failSend is looked at, so a test can inspect what a failed send
  // tried to deliver.
  t->lastSend.assign(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + size);
  if (t->failSend) return EFI_DEVICE_ERROR;
  return t->tper->Send(protocol, ComIdOf(specific), std::span<const UINT8>(static_cast<UINT8 *>(buffer), size)) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

DirectTransport::DirectTransport(host::TcgTper *t) : protocol{DirectReceive, DirectSend}, tper(t) {}

void TcgTest::SetUp() {
  platform = std::make_unique<host::HostPlatform>();
  ASSERT_EQ(PlatformLibInit(platform->CreateTestImage("TcgTest"), platform->SystemTable()), EFI_SUCCESS);
  TcgResetFunctionState();
  UseTper({});
}

void TcgTest::TearDown() {
  // The copies and the function state are released while the platform library still works; the
  // platform itself goes last.
  for (auto &r : records) TcgFreeRecordCopies(r.get());
  records.clear();
  TcgResetFunctionState();
  nvme.reset();
  PlatformLibRelease();
  platform.reset();
}

void TcgTest::Restart() {
  // The functions' hooks are the test's; the session and buffers are not kept across boots.
  const TcgFunctionState hooks = TcgFunctions();
  TearDown();
  platform = std::make_unique<host::HostPlatform>();
  ASSERT_EQ(PlatformLibInit(platform->CreateTestImage("TcgTest"), platform->SystemTable()), EFI_SUCCESS);
  TcgFunctions().coldReset = hooks.coldReset;
  TcgFunctions().ataSecurityErase = hooks.ataSecurityErase;
  TcgFunctions().ataClearPassword = hooks.ataClearPassword;
}

void TcgTest::UseTper(host::TperConfig config) {
  tper = std::make_unique<host::TcgTper>(std::move(config));
  // The transport holds a plain pointer to the drive, so both are replaced together. Protocol
  // pointers taken earlier die here; call this before InstallNvme, which hands the drive to the
  // controller.
  direct = std::make_unique<DirectTransport>(tper.get());
}

TcgSession TcgTest::Session() {
  TcgSession session;
  PoolPtr<UINT8> answer(TcgLevel0Discovery(&direct->protocol));
  TcgLevel0Features features{};
  // If discovery fails the features stay zero, and the session is set up with ComID 0 as a
  // non-Enterprise one.
  if (answer) TcgReadLevel0(std::span<const UINT8>(answer.Get(), kTcgBufferSize), features);
  TcgInitSessionContext(session, &direct->protocol, features.BaseComId, features.Enterprise);
  return session;
}

SecurityDeviceRecord &TcgTest::Probe(bool nvmeRecord) {
  // Each record is allocated on its own, so the reference returned stays good when the vector
  // grows; TearDown ends it.
  records.push_back(std::make_unique<SecurityDeviceRecord>());
  SecurityDeviceRecord &record = *records.back();
  if (nvmeRecord) {
    record.Kind = kSecurityDeviceNvme;
    record.SataPort = 0xFFFF;
    // InstallNvme must have run before an NVMe record is asked for.
    record.StorageSecurity = nvme->StorageSecurity(0) != nullptr ? nvme->StorageSecurity(0)->Protocol() : nullptr;
    record.NvmePassThru = nvme->PassThru();
    record.NamespaceId = nvme->NamespaceConfig(0).namespaceId;
  } else {
    record.Kind = kSecurityDeviceSata;
    record.StorageSecurity = &direct->protocol;
  }
  if (record.StorageSecurity != nullptr) {
    record.TcgSupported = record.UseTcg = 1;
    EXPECT_EQ(TcgProbeRecord(&record), EFI_SUCCESS);
  }
  return record;
}

void TcgTest::InstallNvme(UINT32 namespaces) {
  // A second install restarts the platform, which also frees the records from earlier Probe calls.
  if (nvme) Restart();
  host::PciPlace place{1, 0, 0, 0x144D, 0xA80A, 0x010802, host::DevicePathBuilder().PciRoot(0).Pci(0x01, 0x01).Pci(0x00, 0x00).Build()};
  nvme = std::make_unique<host::NvmeController>(place, "S5GXNF0R612345", "Samsung SSD 980 PRO 1TB");
  // Each namespace is filled with its own number, namespace 2 with 0x02, so a test can tell which
  // one was erased.
  for (UINT32 n = 1; n <= namespaces; ++n) nvme->AddNamespace({n, 0, std::vector<UINT8>(65536, static_cast<UINT8>(n))});
  nvme->AttachTper(tper.get());
  ASSERT_EQ(nvme->Install(platform->Protocols(), platform->Devices().pci), EFI_SUCCESS);
}

std::string TcgTest::Console() const { return platform->Console().Output(); }
void TcgTest::ClearConsole() { platform->Console().ClearOutput(); }

}  // namespace storage::testing
