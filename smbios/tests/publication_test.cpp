// The driver's start and its hand-over: the entry points and configuration tables, the address
// variables of the last boot removed, what the end of DXE writes, locks and saves, the F-segment
// copies through a CSM, and the ready-to-boot work.
#include <array>
#include <cctype>
#include <cstring>

#include "host/legacy/legacy_region.h"
#include "host/pcd/pcd_store.h"
#include "host/smbios/smbios_board.h"
#include "host/smbios/smbios_template.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/lock_box.h"
#include "lib/uefi_lib.h"
#include "smbios/fsegment.h"
#include "smbios/tests/smbios_fixture.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/variable_lock.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace smbios::testing {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const CHAR16 *const kAddressVariables[] = {kSmbiosEntryPointTableName, kSmbiosV3EntryPointTableName, kSmbiosEntryPointTableF000Name,
                                           kSmbiosScratchBufferName, kMaximumTableSizeName};

UINT64 U64(const std::vector<UINT8> &bytes) {
  UINT64 value = 0;
  std::memcpy(&value, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return value;
}

// A variable-lock protocol that only records what it is asked.
struct LockRecorder {
  EDKII_VARIABLE_LOCK_PROTOCOL protocol{Request};
  static std::vector<std::u16string> &Requests() {
    static std::vector<std::u16string> requests;
    return requests;
  }
  static EFI_STATUS EFIAPI Request(const EDKII_VARIABLE_LOCK_PROTOCOL *, const CHAR16 *name, const EFI_GUID *guid) {
    if (*guid == kSmbiosVariableGuid) Requests().push_back(name);
    return EFI_SUCCESS;
  }
};

int gSignals = 0;
void EFIAPI CountSignal(EFI_EVENT, void *) { ++gSignals; }

class PublicationTest : public SmbiosTest {
 protected:
  explicit PublicationTest(EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION) : SmbiosTest(mode) {}
  void SetUp() override {
    SmbiosTest::SetUp();
    AddTemplateVolume(host::SmbiosTemplateSection(host::BoardSmbiosTable()));
    gSignals = 0;
    LockRecorder::Requests().clear();
  }
  void SetVariable(const CHAR16 *name, const EFI_GUID &guid, std::vector<UINT8> data) {
    ASSERT_EQ(gRT->SetVariable(name, &guid, kNvBsRt, data.size(), data.data()), EFI_SUCCESS);
  }
  void WatchGroup(const EFI_GUID &group) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &group, &event), EFI_SUCCESS);
  }
};

TEST_F(PublicationTest, TheStartPublishesBothEntryPointsAndForgetsTheLastBootsAddresses) {
  for (const CHAR16 *name : kAddressVariables) SetVariable(name, kSmbiosVariableGuid, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  for (const CHAR16 *name : kAddressVariables) EXPECT_FALSE(SmbiosVariable(name).has_value()) << "a stale address would reach SmbiosSmm";
  EXPECT_EQ(support::FindConfigurationTable(gST, &kSmbiosTableGuid), S().entryPoint2);
  EXPECT_EQ(support::FindConfigurationTable(gST, &kSmbios3TableGuid), S().entryPoint3);
  EXPECT_LE(reinterpret_cast<UINT64>(S().entryPoint3), 0xFFFFFFFFu);
  void *smbios = nullptr, *qel = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(image_, &kEfiSmbiosProtocolGuid, &smbios), EFI_SUCCESS);
  ASSERT_EQ(gBS->HandleProtocol(image_, &kQelSmbiosGuid, &qel), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_SMBIOS_PROTOCOL *>(smbios)->MajorVersion, 3);
  EXPECT_EQ(static_cast<EFI_SMBIOS_PROTOCOL *>(smbios)->MinorVersion, 6);
  auto *q = static_cast<QelSmbios *>(qel);
  EXPECT_EQ(q->EntryPointV2(), S().entryPoint2);
  EXPECT_EQ(q->EntryPointByVersion(3), S().entryPoint3);
  EXPECT_EQ(q->EntryPointByVersion(4), nullptr);
  EXPECT_EQ(q->ScratchBufferPointer(), nullptr) << "no scratch buffer before the end of DXE";
  EXPECT_EQ(q->TableCapacity(), host::kBoardSmbiosCapacity);
  const SMBIOS_TABLE_3_0_ENTRY_POINT &ep3 = *S().entryPoint3;
  EXPECT_EQ(std::memcmp(ep3.AnchorString, "_SM3_", 5), 0);
  EXPECT_EQ(ep3.EntryPointRevision, 1);
  ExpectConsistent();
  // Every change refreshes both entry points, through either protocol.
  std::vector<UINT8> record = MakeRecord(11, {1}, {"Added"});
  ASSERT_EQ(q->AddRecord(record.data(), UINT16(record.size())), EFI_SUCCESS);
  ExpectConsistent();
}

TEST_F(PublicationTest, TheEndOfDxeWritesLocksAndSavesTheAddressesAndStopsGrowth) {
  InstallCommunicationRegion();
  LockRecorder lock;
  EFI_HANDLE lockHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&lockHandle, &kEdkiiVariableLockProtocolGuid, EFI_NATIVE_INTERFACE, &lock.protocol), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  WatchGroup(kSmbiosPublishedGroupGuid);
  SignalEndOfDxe();

  struct Expected {
    const CHAR16 *name;
    UINTN size;
    UINT64 value;
  };
  const Expected expected[] = {
      {kSmbiosEntryPointTableName, 8, reinterpret_cast<UINT64>(S().entryPoint2)},
      {kSmbiosEntryPointTableF000Name, 8, 0},
      {kSmbiosV3EntryPointTableName, 8, reinterpret_cast<UINT64>(S().entryPoint3)},
      {kSmbiosScratchBufferName, 8, reinterpret_cast<UINT64>(S().scratch)},
      {kMaximumTableSizeName, 2, host::kBoardSmbiosCapacity},
  };
  for (const Expected &e : expected) {
    UINT32 attributes = 0;
    const auto value = SmbiosVariable(e.name, &attributes);
    ASSERT_TRUE(value.has_value()) << std::u16string(e.name).size();
    EXPECT_EQ(value->size(), e.size);
    EXPECT_EQ(U64(*value), e.value);
    EXPECT_EQ(attributes, kNvBsRt);
  }
  EXPECT_NE(S().scratch, nullptr);
  EXPECT_EQ(LockRecorder::Requests(), (std::vector<std::u16string>{u"SmbiosEntryPointTable", u"SmbiosV3EntryPointTable", u"SmbiosEntryPointTableF000",
                                                                   u"SmbiosScratchBuffer", u"MaximumTableSize"}));
  EXPECT_EQ(gSignals, 1) << "SmbiosPublishedGroup";
  EXPECT_FALSE(S().store.growth);
  const host::SmmLockBox::Box *box = Platform().Smm().LockBox().Find(kSmbiosTableLockBoxGuid);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(U64(box->data), reinterpret_cast<UINT64>(S().store.table));
  EXPECT_EQ(box->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY);

  // Publication runs once: its event is gone.
  SignalEndOfDxe();
  EXPECT_EQ(gSignals, 1);
  EXPECT_EQ(LockRecorder::Requests().size(), 5u);
}

TEST_F(PublicationTest, WhatCannotBeHadIsSkippedAndTheRestStillPublished) {
  // A box under the table's name already exists: the save fails and no attribute is asked for.
  InstallCommunicationRegion();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  const UINT64 other = 0x1234;
  ASSERT_EQ(SaveLockBox(&kSmbiosTableLockBoxGuid, &other, sizeof other), EFI_SUCCESS);
  const UINTN requests = Platform().Smm().LockBox().Requests();
  // The scratch buffer is the first thing the hand-over allocates.
  Platform().Memory().InjectAllocationFailure(0);
  SignalEndOfDxe();
  EXPECT_EQ(Platform().Smm().LockBox().Requests(), requests + 1) << "the attribute request is skipped";
  EXPECT_EQ(Platform().Smm().LockBox().Find(kSmbiosTableLockBoxGuid)->attributes, 0u);
  EXPECT_EQ(U64(*SmbiosVariable(kSmbiosScratchBufferName)), 0u) << "a failed scratch allocation publishes 0";
  EXPECT_TRUE(SmbiosVariable(kSmbiosEntryPointTableName).has_value());
  EXPECT_FALSE(S().store.growth);
}

TEST_F(PublicationTest, AStartThatRunsOutOfMemoryLeavesNothingInstalled) {
  // Each allocation of the start fails in turn: the driver either starts whole or leaves nothing.
  UINTN failures = 0;
  bool withTemplate = false;
  const size_t endOfDxeListeners = Platform().Events().GroupSize(kEfiEndOfDxeEventGroupGuid);  // the SMM core's own
  for (UINTN k = 0; k < 40; ++k) {
    Platform().Memory().InjectAllocationFailure(k);
    const EFI_STATUS status = StartDriver();
    Platform().Memory().InjectAllocationFailure(0, 0);
    void *interface = nullptr;
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &interface), EFI_SUCCESS) << k;
      EXPECT_NE(support::FindConfigurationTable(gST, &kSmbios3TableGuid), nullptr) << k;
      ExpectConsistent();
      withTemplate = withTemplate || S().store.capacity == host::kBoardSmbiosCapacity;
      SmbiosCoreStop(S());
      continue;
    }
    ++failures;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << k;
    EXPECT_EQ(support::FindConfigurationTable(gST, &kSmbiosTableGuid), nullptr) << k;
    EXPECT_EQ(support::FindConfigurationTable(gST, &kSmbios3TableGuid), nullptr) << k;
    EXPECT_NE(gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &interface), EFI_SUCCESS) << k;
    EXPECT_EQ(Platform().Events().GroupSize(kEfiEndOfDxeEventGroupGuid), endOfDxeListeners) << k;
    EXPECT_EQ(S().store.table, nullptr) << k;
  }
  EXPECT_GT(failures, 0u);
  EXPECT_TRUE(withTemplate);
}

// A legacy region that notes the task priority it is called at.
struct TplProbe {
  EFI_LEGACY_REGION2_PROTOCOL protocol{nullptr, Lock, nullptr, UnLock, nullptr};
  static EFI_TPL &Seen() {
    static EFI_TPL seen = 0;
    return seen;
  }
  static EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *) {
    const EFI_TPL tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(tpl);
    Seen() = tpl;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Lock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *) { return EFI_SUCCESS; }
};

TEST_F(PublicationTest, StoreOperationsRunAtNotifyLevel) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TplProbe probe;
  S().legacyRegion = &probe.protocol;  // reached from inside every change, through the refresh
  std::vector<UINT8> record = MakeRecord(11, {1}, {"At notify"});
  ASSERT_EQ(S().qelSmbios.AddRecord(record.data(), UINT16(record.size())), EFI_SUCCESS);
  EXPECT_EQ(TplProbe::Seen(), TPL_NOTIFY) << "an end-of-DXE or ready-to-boot notification cannot run between the steps";
  const EFI_TPL tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(tpl);
  EXPECT_EQ(tpl, TPL_APPLICATION) << "and the caller's level comes back";
  S().legacyRegion = nullptr;
}

// ---- F-segment copies ---------------------------------------------------------------------

struct CsmCase {
  const char *name;
  UINT8 secureBoot;
  UINT8 setupByte;
  bool regionProtocol;
  bool signature;
  bool copies;  // entry points copied and the module installed
};

class CsmTest : public PublicationTest, public ::testing::WithParamInterface<CsmCase> {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    Platform().Io().MapMmio(0, host::LegacyLowMemory::kSize, &low_);
    region_ = std::make_unique<host::LegacyRegionStandIn>(low_, &Platform().Cpu());
    host::CsmLayout layout;
    layout.signatureOk = GetParam().signature;
    csm_ = std::make_unique<host::CsmStandIn>(low_, *region_, layout);
    csm_->LayOut();
    if (GetParam().regionProtocol) {
      ASSERT_EQ(region_->Install(Platform().Protocols()), EFI_SUCCESS);
    }
    ASSERT_EQ(csm_->InstallExtension(Platform().Protocols()), EFI_SUCCESS);
    SetVariable(u"SecureBoot", kEfiGlobalVariableGuid, {GetParam().secureBoot});
    std::vector<UINT8> setup(kSetupVariableSize, 0);
    setup[kSetupLegacySmbiosOffset] = GetParam().setupByte;
    SetVariable(u"Setup", kSetupVariableGuid, setup);
  }
  void TearDown() override {
    Platform().Io().Unmap(&low_);
    PublicationTest::TearDown();
  }
  std::vector<UINT8> Low(UINT64 address, UINTN size) { return std::vector<UINT8>(low_.Bytes().begin() + address, low_.Bytes().begin() + address + size); }
  template <typename T>
  std::vector<UINT8> BytesOf(const T *entryPoint) {
    const auto *b = reinterpret_cast<const UINT8 *>(entryPoint);
    return std::vector<UINT8>(b, b + sizeof(T));
  }

  host::LegacyLowMemory low_;
  std::unique_ptr<host::LegacyRegionStandIn> region_;
  std::unique_ptr<host::CsmStandIn> csm_;
};

TEST_P(CsmTest, EntryPointCopiesGoToTheFSegmentOnlyWhenAllowed) {
  const CsmCase &c = GetParam();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  const std::vector<UINT8> segmentBefore = Low(0xF0000, 0x10000);
  SignalEndOfDxe();
  const UINT64 f000 = U64(*SmbiosVariable(kSmbiosEntryPointTableF000Name));
  if (c.copies) {
    EXPECT_EQ(f000, csm_->EntryPointCopy2());
    EXPECT_EQ(Low(csm_->EntryPointCopy2(), 31), BytesOf(S().entryPoint2));
    EXPECT_EQ(Low(csm_->EntryPointCopy3(), 24), BytesOf(S().entryPoint3));
    ASSERT_EQ(csm_->Copies().size(), 1u);
    EXPECT_EQ(csm_->RomAddressWord(), UINT16(csm_->Copies()[0])) << "the CSM's table learns where its SMBIOS module went";
    EXPECT_EQ(Low(csm_->Copies()[0], csm_->SmbiosRom().size()), csm_->SmbiosRom());
    // A change after the hand-over reaches the copies too, and leaves the region locked.
    std::vector<UINT8> record = MakeRecord(11, {1}, {"Late"});
    ASSERT_EQ(S().qelSmbios.AddRecord(record.data(), UINT16(record.size())), EFI_SUCCESS);
    EXPECT_EQ(Low(csm_->EntryPointCopy2(), 31), BytesOf(S().entryPoint2));
    EXPECT_EQ(Low(csm_->EntryPointCopy3(), 24), BytesOf(S().entryPoint3));
  } else {
    EXPECT_EQ(f000, 0u);
    if (c.secureBoot != 0) {
      EXPECT_EQ(Low(0xF0000, 0x10000), segmentBefore) << "nothing of the firmware's in the F segment under Secure Boot";
    }
    EXPECT_EQ(Low(csm_->EntryPointCopy2(), 31), std::vector<UINT8>(31, 0));
  }
  EXPECT_TRUE(region_->AllLocked());
  ExpectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, CsmTest,
                         ::testing::Values(CsmCase{"allowed", 0, 1, true, true, true}, CsmCase{"Secure Boot on", 1, 1, true, true, false},
                                           CsmCase{"Setup byte 0", 0, 0, true, true, false},
                                           CsmCase{"no legacy region protocol", 0, 1, false, true, false},
                                           CsmCase{"no IFE$ signature", 0, 1, true, false, false}),
                         [](const ::testing::TestParamInfo<CsmCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST(FSegmentShadowWrite, OpensTheSegmentThroughTheFixedMtrrsAndRestoresEverything) {
  host::HostPlatform platform;
  ASSERT_EQ(PlatformLibInit(platform.CreateTestImage("SmbiosCoreDxe"), platform.SystemTable()), EFI_SUCCESS);
  host::LegacyLowMemory low;
  platform.Io().MapMmio(0, host::LegacyLowMemory::kSize, &low);
  host::LegacyRegionStandIn region(low, &platform.Cpu());  // every block locked
  host::CpuModel &cpu = platform.Cpu();
  // The board left the range cached write-protected, say.
  cpu.WriteMsr(kMsrSyscfg, cpu.ReadMsr(kMsrSyscfg) | kSyscfgMtrrFixDramModifyEnable);
  cpu.WriteMsr(kMsrMtrrFix4kF0000, 0x0505050505050505ull);
  cpu.WriteMsr(kMsrMtrrFix4kF8000, 0x0505050505050505ull);
  cpu.WriteMsr(kMsrSyscfg, cpu.ReadMsr(kMsrSyscfg) & ~kSyscfgMtrrFixDramModifyEnable);
  const UINT64 syscfg = cpu.ReadMsr(kMsrSyscfg);
  const UINTN writesBefore = cpu.MsrWrites().size();

  MmioWrite8(0xFFF00, 0xA5);
  EXPECT_EQ(low.Bytes()[0xFFF00], 0) << "the shadow is write-protected";
  FSegmentShadow shadow;
  SetFSegmentShadowWrite(true, &shadow);
  MmioWrite8(0xFFF00, 0xA5);
  MmioWrite8(0xF0010, 0x5A);
  EXPECT_EQ(low.Bytes()[0xFFF00], 0xA5);
  EXPECT_EQ(low.Bytes()[0xF0010], 0x5A);
  EXPECT_EQ(cpu.ReadMsr(kMsrSyscfg), syscfg) << "SYSCFG ends as it was found";
  SetFSegmentShadowWrite(false, &shadow);
  MmioWrite8(0xFFF01, 0xA5);
  EXPECT_EQ(low.Bytes()[0xFFF01], 0);
  EXPECT_EQ(cpu.ReadMsr(kMsrSyscfg), syscfg);
  cpu.WriteMsr(kMsrSyscfg, syscfg | kSyscfgMtrrFixDramModifyEnable);
  EXPECT_EQ(cpu.ReadMsr(kMsrMtrrFix4kF0000), 0x0505050505050505ull) << "the MTRRs are restored";
  EXPECT_EQ(cpu.ReadMsr(kMsrMtrrFix4kF8000), 0x0505050505050505ull);
  // The modification was allowed before the MTRRs were written and taken back after.
  const auto &writes = cpu.MsrWrites();
  ASSERT_GE(writes.size(), writesBefore + 6);
  EXPECT_EQ(writes[writesBefore].index, kMsrSyscfg);
  EXPECT_NE(writes[writesBefore].value & kSyscfgMtrrFixDramModifyEnable, 0u);
  EXPECT_EQ(writes[writesBefore + 3].index, kMsrSyscfg);
  EXPECT_EQ(writes[writesBefore + 3].value, syscfg);
  platform.Io().Unmap(&low);
}

// ---- Ready to boot ------------------------------------------------------------------------

struct WakeCase {
  const char *name;
  EFI_BOOT_MODE mode;
  bool pcd;
  UINT8 configured;
  UINT8 expected;
};

class ReadyToBootTest : public PublicationTest, public ::testing::WithParamInterface<WakeCase> {
 protected:
  ReadyToBootTest() : PublicationTest(GetParam().mode) {}
  void SetUp() override {
    PublicationTest::SetUp();
    if (GetParam().pcd) {
      pcd_.Define(&kSmbiosTokenSpaceGuid, kPcdWakeUpType, host::PcdType::U8, GetParam().configured);
      ASSERT_EQ(pcd_.Install(Platform().BootServices()), EFI_SUCCESS);
    }
    ASSERT_EQ(board_.Install(Platform().BootServices()), EFI_SUCCESS);
  }
  UINT8 WakeUpType() {
    RecordInfo system;
    UINTN cursor = 0;
    EXPECT_EQ(FindRecordByType(S().store.Area(), &cursor, 1, 1, &system), EFI_SUCCESS);
    return S().store.table[system.offset + kSmbiosType1WakeUpTypeOffset];
  }
  host::PcdStore pcd_;
  host::SmbiosBoardStandIn board_;
};

TEST_P(ReadyToBootTest, TheWakeUpTypeFollowsAnS4OrS5Resume) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // The template's own value is the power switch; a value of 1 (other) shows any change.
  RecordInfo system;
  UINTN cursor = 0;
  ASSERT_EQ(FindRecordByType(S().store.Area(), &cursor, 1, 1, &system), EFI_SUCCESS);
  S().store.table[system.offset + kSmbiosType1WakeUpTypeOffset] = 1;
  WatchGroup(kSmbiosReadyToBootGroupGuid);
  Platform().Events().SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(WakeUpType(), GetParam().expected);
  EXPECT_EQ(board_.ReadyToBootCalls(), 1);
  EXPECT_EQ(board_.LastCaller(), board_.Protocol()) << "the board's function gets its own interface";
  EXPECT_EQ(gSignals, 1) << "SmbiosReadyToBootGroup";
  ExpectConsistent();
  Platform().Events().SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(board_.ReadyToBootCalls(), 1) << "once per boot";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyToBootTest,
                         ::testing::Values(WakeCase{"NormalBoot", BOOT_WITH_FULL_CONFIGURATION, true, 12, 1}, WakeCase{"S5Resume", BOOT_ON_S5_RESUME, true, 12, 6},
                                           WakeCase{"S4Resume", BOOT_ON_S4_RESUME, true, 3, 3}, WakeCase{"S5ResumeLanRemote", BOOT_ON_S5_RESUME, true, 5, 5},
                                           WakeCase{"S3Resume", BOOT_ON_S3_RESUME, true, 3, 1}, WakeCase{"S5WithoutConfiguration", BOOT_ON_S5_RESUME, false, 0, 1}),
                         [](const ::testing::TestParamInfo<WakeCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace smbios::testing
