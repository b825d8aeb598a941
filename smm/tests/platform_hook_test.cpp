// The bracket around every SMI: on the board's own chipset models, an SMI handler that moves every
// register the hook keeps finds them put back once the SMI is over, the RTC index only after the
// clock's update (and after a bounded wait when the update never ends), 0xCF8 left alone at
// privilege level 3, register 0xB8 only while the configuration window reaches it.
#include "smm/platform_hook.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/platform.h"
#include "lib/io.h"
#include "lib/uefi_lib.h"
#include "smm/smm_core_services.h"

namespace smmtest {
namespace {

constexpr UINT8 kMoveSmi = 0x44;
constexpr UINT64 kRootB8 = 0xE00000B8;
std::function<void()> gDuringSmi;

EFI_STATUS EFIAPI MoveEverything(EFI_HANDLE, const void *, void *, UINTN *) {
  if (gDuringSmi) gDuringSmi();
  return EFI_SUCCESS;
}

class PlatformHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    smm::State() = smm::SmmCoreServices{};
    ASSERT_EQ(PlatformLibInit(platform.CreateTestImage("hook"), platform.SystemTable()), EFI_SUCCESS);
    smm::State().smst = platform.Smm().Smst();
    ASSERT_EQ(platform.Smm().EnterSmm([] { return smm::PlatformHookStart(); }), EFI_SUCCESS);
    ASSERT_EQ(platform.Smm().EnterSmm([&]() -> EFI_STATUS {
      void *dispatch = nullptr;
      platform.Smm().Database().LocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch);
      auto *sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(dispatch);
      EFI_SMM_SW_REGISTER_CONTEXT context{kMoveSmi};
      EFI_HANDLE handle = nullptr;
      return sw->Register(sw, MoveEverything, &context, &handle);
    }),
              EFI_SUCCESS);
    // What the interrupted code had selected.
    io().IoWrite(4, 0xCF8, 0x80001234);
    io().IoWrite(1, 0x70, 0x04);
    io().IoWrite(1, 0x72, 0x21);
    io().IoWrite(1, 0xCD8, 0x33);
    io().IoWrite(1, 0xC00, 0x55);
    io().MmioWrite(4, kRootB8, 0x13E01234);
    gDuringSmi = [this] {
      io().IoWrite(4, 0xCF8, 0x8000F0FC);
      io().IoWrite(1, 0x70, 0x0C);
      io().IoWrite(1, 0x72, 0x7F);
      io().IoWrite(1, 0xCD8, 0x01);
      io().IoWrite(1, 0xC00, 0x02);
      io().MmioWrite(4, kRootB8, 0x00000000);
    };
  }
  void TearDown() override {
    gDuringSmi = {};
    platform.Smm().EnterSmm([] { smm::PlatformHookStop(); });
    smm::State() = smm::SmmCoreServices{};
    PlatformLibRelease();
  }
  host::IoBus &io() { return platform.Io(); }
  void Smi() { platform.Smm().SoftwareSmi(kMoveSmi, 0); }
  struct Seen {
    UINT64 cf8, p70, p72, pCd8, pC00, b8;
  };
  Seen Now() {
    return {io().IoRead(4, 0xCF8), io().IoRead(1, 0x70), io().IoRead(1, 0x72), io().IoRead(1, 0xCD8), io().IoRead(1, 0xC00), io().MmioRead(4, kRootB8)};
  }

  host::HostPlatform platform;
};

TEST_F(PlatformHookTest, AnSmiThatMovesEveryRegisterLeavesThemAsTheyWere) {
  host::CmosRtc &rtc = platform.Devices().cmos;
  // The board's clock starts on a second: the update flag is up for the first 1984 us.
  const UINT64 reads = rtc.RegisterAReads();
  const UINT64 before = platform.Clock().NowNs();
  ASSERT_LT(before % 1000000000ull, host::CmosRtc::kUpdateNs);
  Smi();
  const Seen s = Now();
  EXPECT_EQ(s.cf8, 0x80001234u);
  EXPECT_EQ(s.p70, 0x04u);
  EXPECT_EQ(s.p72, 0x21u);
  EXPECT_EQ(s.pCd8, 0x33u);
  EXPECT_EQ(s.pC00, 0x55u);
  EXPECT_EQ(s.b8, 0x13E01234u);
  // A time register was selected: the index went back only once the update was over.
  EXPECT_GT(rtc.RegisterAReads(), reads);
  EXPECT_GE(platform.Clock().NowNs() % 1000000000ull, host::CmosRtc::kUpdateNs);
}

TEST_F(PlatformHookTest, NoWaitForAnIndexThatIsNoTimeRegister) {
  io().IoWrite(1, 0x70, 0x0A);
  const UINT64 reads = platform.Devices().cmos.RegisterAReads();
  Smi();
  EXPECT_EQ(Now().p70, 0x0Au);
  EXPECT_EQ(platform.Devices().cmos.RegisterAReads(), reads);
}

TEST_F(PlatformHookTest, AStuckUpdateFlagEndsTheWaitAndTheRestoreGoesOn) {
  platform.Devices().cmos.HoldUpdateFlag(true);
  const UINT64 reads = platform.Devices().cmos.RegisterAReads();
  const UINT64 before = platform.Clock().NowUs();
  Smi();
  EXPECT_EQ(Now().p70, 0x04u);
  EXPECT_EQ(Now().pC00, 0x55u);
  EXPECT_LE(platform.Devices().cmos.RegisterAReads() - reads, smm::kRtcUpdateWaitReads);
  EXPECT_LE(platform.Clock().NowUs() - before, 2 * smm::kRtcUpdateWaitUs) << "the wait is bounded in time too";
}

TEST_F(PlatformHookTest, AtPrivilegeLevelThreeTheConfigurationAddressIsNotTouched) {
  platform.Cpu().SetPrivilegeLevel(3);
  io().StartRecording();
  Smi();
  const auto accesses = io().StopRecording();
  EXPECT_EQ(Now().cf8, 0x8000F0FCu) << "as the handler left it";
  EXPECT_EQ(Now().pCd8, 0x33u) << "the others are put back";
  size_t cf8 = 0;
  for (const auto &a : accesses)
    if (a.space == host::IoAccess::Space::Port && a.address == 0xCF8 && a.width == 4) ++cf8;
  EXPECT_EQ(cf8, 1u) << "only the handler's own write: the hook neither read nor wrote it";
}

TEST_F(PlatformHookTest, RegisterB8IsKeptOnlyWhereTheWindowReachesIt) {
  platform.Cpu().DefineMsr(0xC0010058, 0xE0000020);  // the window switched off
  Smi();
  EXPECT_EQ(Now().b8, 0u) << "as the handler left it";
  EXPECT_EQ(Now().cf8, 0x80001234u);
  EXPECT_EQ(smm::State().hook.b8, 0xFFFFFFFFu) << "what could not be read is all ones";
}

}  // namespace
}  // namespace smmtest
