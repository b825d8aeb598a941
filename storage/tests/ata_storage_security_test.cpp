// The storage security command over ATA against a drive with a TPer handler that records what it
// was sent: which disks get the interface, the command registers (the ComID byte-swapped as the
// TCG layer passes it), no data, lengths in part blocks through a bounce buffer, unaligned
// buffers, a drive that sends more than asked, and a media change.
#include <gtest/gtest.h>

#include <cstring>

#include "host/disk/tcg_tper.h"
#include "host/disk/trusted_command.h"
#include "lib/memory_lib.h"
#include "storage/tcg/tcg_method_layer.h"
#include "lib/uefi_lib.h"
#include "storage/ata_storage_security.h"
#include "storage/tests/ahci_fixture.h"
#include "uefi/protocol/block_io.h"

namespace storage::testing {
namespace {

struct Seen {
  host::TrustedCommand::Direction direction;
  UINT8 protocol;
  UINT16 specific;
  std::vector<UINT8> data;  // what was sent, or the size asked for
};

class RecordingTper : public host::TrustedCommandHandler {
 public:
  host::TrustedResult Trusted(const host::TrustedCommand &command) override {
    seen.push_back({command.direction, command.securityProtocol, command.protocolSpecific, {command.buffer.begin(), command.buffer.end()}});
    if (command.direction == host::TrustedCommand::Direction::Receive)
      for (size_t i = 0; i < command.buffer.size(); ++i) command.buffer[i] = static_cast<UINT8>(i + 1);
    return {};
  }
  std::vector<Seen> seen;
};

class StorageSecurityTest : public AhciTest {
 protected:
  void SetUp() override {
    BoardSetup setup;
    setup.platformDriver = true;
    // A TCG drive on port 0, a plain one on port 1.
    setup.drives = {{0, {}, [this](host::SataDrive &d) { d.SetTrustedHandler(&tper); }}, {1, {}, nullptr}};
    Boot(setup);
    ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
    ASSERT_EQ(InstallAtaStorageSecurity(), EFI_SUCCESS);
    ssc = Interface(controller->Disk(0).Handle());
    ASSERT_NE(ssc, nullptr);
    EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(controller->Disk(0).Handle(), &kEfiBlockIoProtocolGuid, reinterpret_cast<void **>(&blockIo)), EFI_SUCCESS);
    mediaId = blockIo->Media->MediaId;
  }
  static EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Interface(EFI_HANDLE disk) {
    void *interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(disk, &kEfiStorageSecurityCommandProtocolGuid2, &interface))) return nullptr;
    return static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(interface);
  }
  RecordingTper tper;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *ssc = nullptr;
  UINT32 mediaId = 0;
};

TEST_F(StorageSecurityTest, OnlyDisksWithTheTrustedComputingFeatureSetGetIt) {
  EXPECT_EQ(Interface(controller->Disk(1).Handle()), nullptr);
  RemoveAtaStorageSecurity();
  EXPECT_EQ(Interface(controller->Disk(0).Handle()), nullptr) << "removed again";
}

TEST_F(StorageSecurityTest, AReceiveCarriesTheComIdInLbaBits23To8) {
  UINT8 *payload = Memory(512);
  UINTN transferred = 0;
  // The TCG layer passes ComID 0x7FE byte-swapped.
  ASSERT_EQ(ssc->ReceiveData(ssc, mediaId, 10000000, 1, 0xFE07, 512, payload, &transferred), EFI_SUCCESS);
  EXPECT_EQ(transferred, 512u);
  EXPECT_EQ(Hba().Issued().back(), (std::pair<UINT32, UINT8>{0, 0x5C}));
  ASSERT_EQ(tper.seen.size(), 1u);
  EXPECT_EQ(tper.seen[0].direction, host::TrustedCommand::Direction::Receive);
  EXPECT_EQ(tper.seen[0].protocol, 1);
  EXPECT_EQ(tper.seen[0].specific, 0x07FE) << "LBA mid 0xFE, LBA high 0x07";
  EXPECT_EQ(tper.seen[0].data.size(), 512u) << "count 1, LBA low 0: one block";
  EXPECT_EQ(payload[0], 1);
  EXPECT_EQ(payload[511], static_cast<UINT8>(512));
}

TEST_F(StorageSecurityTest, ASendOfNothingIsTrustedNonData) {
  ASSERT_EQ(ssc->SendData(ssc, mediaId, 10000000, 2, 0x0100, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Hba().Issued().back().second, 0x5B);
  ASSERT_EQ(tper.seen.size(), 1u);
  EXPECT_EQ(tper.seen[0].direction, host::TrustedCommand::Direction::NonData);
  EXPECT_EQ(tper.seen[0].protocol, 2);
  EXPECT_EQ(tper.seen[0].specific, 0x0001);
  EXPECT_TRUE(tper.seen[0].data.empty());
}

TEST_F(StorageSecurityTest, UnalignedAndPartBlockPayloadsAreBounced) {
  // A send from an odd address, of a length that is no whole block: two blocks, zero padded.
  UINT8 *base = Memory(1024 + 1);
  UINT8 *odd = base + 1;
  for (int i = 0; i < 700; ++i) odd[i] = static_cast<UINT8>(0x40 + i % 50);
  ASSERT_EQ(ssc->SendData(ssc, mediaId, 10000000, 1, 0xFE07, 700, odd), EFI_SUCCESS);
  ASSERT_EQ(tper.seen.size(), 1u);
  ASSERT_EQ(tper.seen[0].data.size(), 1024u);
  EXPECT_TRUE(std::equal(odd, odd + 700, tper.seen[0].data.begin()));
  EXPECT_TRUE(std::all_of(tper.seen[0].data.begin() + 700, tper.seen[0].data.end(), [](UINT8 b) { return b == 0; }));

  // A receive of 700 bytes: the drive sends two blocks, the caller gets its 700.
  UINT8 *in = Memory(700 + 64, 0xEE);
  UINTN transferred = 0;
  ASSERT_EQ(ssc->ReceiveData(ssc, mediaId, 10000000, 1, 0xFE07, 700, in, &transferred), EFI_SUCCESS);
  EXPECT_EQ(transferred, 700u);
  EXPECT_EQ(in[699], static_cast<UINT8>(700));
  EXPECT_TRUE(std::all_of(in + 700, in + 764, [](UINT8 b) { return b == 0xEE; })) << "nothing past the caller's 700 bytes";

  // A receive into an odd address is the pass-thru's to refuse.
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId, 10000000, 1, 0xFE07, 512, odd, &transferred), EFI_INVALID_PARAMETER);
}

TEST_F(StorageSecurityTest, ADriveThatSendsMoreThanAskedLandsNothingPastTheBuffer) {
  Drive(0).Faults().extraReceiveBytes = 512;
  UINT8 *in = Memory(512 + 512, 0xEE);
  UINTN transferred = 0;
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId, 10000000, 1, 0xFE07, 512, in, &transferred), EFI_DEVICE_ERROR);
  EXPECT_LE(transferred, 512u);
  EXPECT_TRUE(std::all_of(in + 512, in + 1024, [](UINT8 b) { return b == 0xEE; }));
  // The port is usable again after the overflow.
  Drive(0).Faults().extraReceiveBytes = 0;
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId, 10000000, 1, 0xFE07, 512, in, &transferred), EFI_SUCCESS);
}

TEST_F(StorageSecurityTest, ParametersAndTheMediaAreCheckedBeforeAnyCommand) {
  UINT8 *payload = Memory(512);
  UINTN transferred = 0;
  const size_t before = Hba().Issued().size();
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId + 1, 0, 1, 0, 512, payload, &transferred), EFI_MEDIA_CHANGED);
  EXPECT_EQ(ssc->SendData(ssc, mediaId + 1, 0, 1, 0, 512, payload), EFI_MEDIA_CHANGED);
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId, 0, 1, 0, 512, nullptr, &transferred), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ssc->ReceiveData(ssc, mediaId, 0, 1, 0, 512, payload, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ssc->SendData(ssc, mediaId, 0, 1, 0, 512, nullptr), EFI_INVALID_PARAMETER);
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL foreign = *ssc;
  EXPECT_EQ(foreign.SendData(&foreign, mediaId, 0, 1, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  // More blocks than the count and LBA low registers carry.
  AtaStorageSecurityRecord *record = AtaStorageSecurityFromProtocol(ssc);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(AtaTrustedCommand(record, payload, 1, 0, 0x10000ull * 512, TRUE, 0, nullptr), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Hba().Issued().size(), before);
  EXPECT_TRUE(tper.seen.empty());
}

TEST_F(StorageSecurityTest, WithoutDisksThereIsNothingToInstall) {
  BoardSetup setup;  // no platform driver: no disks
  Boot(setup);
  ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
  EXPECT_EQ(InstallAtaStorageSecurity(), EFI_NO_MEDIA);
}

TEST(SataNode, TheWalkStopsAtTheEndAndStaysInsideThePath) {
  const UINT8 path[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,  // PciRoot
                        3, 0x12, 10, 0, 4, 0, 0xFF, 0xFF, 0, 0,            // Sata(4, 0xFFFF, 0)
                        0x7F, 0xFF, 4, 0};
  const SATA_DEVICE_PATH *node = FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), sizeof path);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->HBAPortNumber, 4);
  const UINT8 endFirst[] = {0x7F, 0xFF, 4, 0, 3, 0x12, 10, 0, 4, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(endFirst), sizeof endFirst), nullptr);
  const UINT8 cut[] = {3, 0x12, 10, 0, 4, 0, 0xFF};  // a node longer than the bytes there
  EXPECT_EQ(FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(cut), sizeof cut), nullptr);
  const UINT8 zero[] = {1, 1, 0, 0, 3, 0x12, 10, 0};  // a zero-length node ends the walk
  EXPECT_EQ(FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(zero), sizeof zero), nullptr);
}

}  // namespace
}  // namespace storage::testing

namespace storage::testing {
namespace {

// The TCG method layer over the whole SATA path: the storage security command, the private
// pass-thru, the HBA, the drive's trusted commands, the TPer. Ownership and a global read lock
// taken that way lock the drive's media at its next power-on.
class SataTcgTest : public AhciTest {
 protected:
  void SetUp() override {
    tper = std::make_unique<host::TcgTper>(host::TperConfig{});
    tper->Faults().sidBlocked = false;
    handler = std::make_unique<host::TperTrustedHandler>(*tper);
    BoardSetup setup;
    setup.platformDriver = true;
    setup.drives[0].prepare = [this](host::SataDrive &d) { d.SetTrustedHandler(handler.get()); };
    Boot(setup);
    ASSERT_EQ(AhciTest::Start(), EFI_SUCCESS);
    ASSERT_EQ(InstallAtaStorageSecurity(), EFI_SUCCESS);
    void *interface = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(controller->Disk(0).Handle(), &kEfiStorageSecurityCommandProtocolGuid2, &interface), EFI_SUCCESS);
    ssc = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(interface);
  }
  void TearDown() override {
    AhciTest::TearDown();
    handler.reset();
    tper.reset();
  }
  std::unique_ptr<host::TcgTper> tper;
  std::unique_ptr<host::TperTrustedHandler> handler;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *ssc = nullptr;
};

TEST_F(SataTcgTest, TheMethodLayerTakesOwnershipAndLocksTheDriveThroughTheSataPath) {
  PoolPtr<UINT8> answer(TcgLevel0Discovery(ssc));
  ASSERT_TRUE(answer);
  TcgLevel0Features features{};
  ASSERT_EQ(TcgReadLevel0(std::span<const UINT8>(answer.Get(), kTcgBufferSize), features), kTcgOk);
  EXPECT_EQ(features.BaseComId, 0x07FE);
  TcgSession session;
  TcgInitSessionContext(session, ssc, features.BaseComId, features.Enterprise);
  session.MediaId = controller->Disk(0).Config().mediaId;
  const std::string msid = tper->Config().msid;
  ASSERT_EQ(TcgOpalTakeOwnership(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
  ASSERT_EQ(TcgOpalSetGlobalLock(&session, "pw1", 3, TRUE, FALSE), kTcgOk);
  // Every command went the SATA way, as TRUSTED SEND and RECEIVE.
  size_t trusted = 0;
  for (const auto &[port, opcode] : Hba().Issued()) trusted += opcode == 0x5C || opcode == 0x5E;
  EXPECT_GT(trusted, 4u);
  Drive().PowerOn(platform->Clock().NowNs());
  EXPECT_EQ(Drive().MediaAccess(0, 512, false), EFI_DEVICE_ERROR) << "the locking range is read-locked after power-on";
}

}  // namespace
}  // namespace storage::testing
