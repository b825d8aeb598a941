// The images held back until the end of DXE and listed for the boot manager, the stop at the SMM
// lock for one that still ran before it, and the measurement of what is loaded.
#include <cstring>

#include "host/testing/reset_matchers.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "security/tests/fixture.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"
#include "uefi/smm.h"
#include "uefi/status_code.h"

namespace security::testing {
namespace {

const Bytes kRom = PathOf({PciRootNode(0), PciNode(3, 1), OffsetNode(0, 0x5FF)});
const Bytes kOtherRom = PathOf({PciRootNode(0), PciNode(5, 1), OffsetNode(0, 0x5FF)});
const Bytes kLoader = PathOf({PciRootNode(0), PciNode(2, 0), FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});

class DeferralTest : public ImageAuthTest {
 protected:
  EFI_STATUS Load(const Bytes &path, const Bytes &image, BOOLEAN bootPolicy = FALSE) {
    return FileAuthentication(&State().security2, AsPath(path), const_cast<UINT8 *>(image.data()), image.size(), bootPolicy);
  }
  // The listed images as GetImageInfo gives them, index 0 first.
  std::vector<std::pair<Bytes, BOOLEAN>> Listed() {
    std::vector<std::pair<Bytes, BOOLEAN>> out;
    for (UINTN i = 0;; ++i) {
      EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
      void *image = reinterpret_cast<void *>(1);
      UINTN size = 7;
      BOOLEAN policy = 2;
      if (GetImageInfo(&State().deferredImageLoad, i, &path, &image, &size, &policy) != EFI_SUCCESS) break;
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(size, 0u);
      const auto *bytes = reinterpret_cast<const UINT8 *>(path);
      UINTN length = 0;
      EXPECT_EQ(support::DevicePathSizeBounded(path, 0x10000, &length), EFI_SUCCESS);
      out.emplace_back(Bytes(bytes, bytes + length), policy);
    }
    return out;
  }
  void EndOfDxe() { OnEndOfDxe(nullptr, nullptr); }
  Bytes image_ = Image("sbsign64");
};

TEST_F(DeferralTest, ImagesFromOutsideTheFirmwareAreHeldBackAndListedOnce) {
  EXPECT_EQ(Load(kRom, image_), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(kRom, image_), EFI_ACCESS_DENIED) << "the same ROM loaded twice";
  EXPECT_EQ(Load(kLoader, image_, TRUE), EFI_ACCESS_DENIED);
  const auto listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, kRom);
  EXPECT_EQ(listed[0].second, FALSE);
  EXPECT_EQ(listed[1].first, kLoader);
  EXPECT_EQ(listed[1].second, TRUE);
  // A connection and an image from the platform's volume are not held back.
  EXPECT_EQ(FileAuthentication(&State().security2, AsPath(kRom), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Listed().size(), 2u);
  // A path that is the start of a listed one is another path.
  EXPECT_EQ(Load(PathOf({PciRootNode(0), PciNode(3, 1)}), image_), EFI_ACCESS_DENIED);
  EXPECT_EQ(Listed().size(), 3u);
  // A path with no END node (a zero node where END should be) is refused and never listed, so
  // the boot manager is never handed it to load from.
  Bytes unended = PathOf({PciRootNode(0), PciNode(4, 0)});
  unended.resize(unended.size() - 4);
  unended.resize(unended.size() + 8, 0);
  EXPECT_EQ(Load(unended, image_), EFI_ACCESS_DENIED);
  EXPECT_EQ(Listed().size(), 3u);
}

TEST_F(DeferralTest, TheListLosesWhatHasLoadedWhenItIsReadFromTheStart) {
  Load(kRom, image_);
  Load(kOtherRom, image_);
  Load(kLoader, image_);
  EndOfDxe();
  // After the end of DXE the images load, and each one that was listed is marked.
  EXPECT_EQ(Load(kOtherRom, image_), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *kept = nullptr;
  void *image = nullptr;
  UINTN size = 0;
  BOOLEAN policy = FALSE;
  ASSERT_EQ(GetImageInfo(&State().deferredImageLoad, 1, &kept, &image, &size, &policy), EFI_SUCCESS);
  const Bytes second(reinterpret_cast<const UINT8 *>(kept), reinterpret_cast<const UINT8 *>(kept) + kOtherRom.size());
  EXPECT_EQ(second, kOtherRom) << "only index 0 takes loaded entries out";
  const auto listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, kRom);
  EXPECT_EQ(listed[1].first, kLoader);
  EXPECT_EQ(GetImageInfo(&State().deferredImageLoad, 2, &kept, &image, &size, &policy), EFI_NOT_FOUND);
  // The path handed out earlier is still a path: the copies stay while boot services last.
  EXPECT_EQ(std::memcmp(kept, kOtherRom.data(), kOtherRom.size()), 0);
  EXPECT_EQ(GetImageInfo(nullptr, 0, &kept, &image, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(&State().deferredImageLoad, 0, nullptr, &image, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(&State().deferredImageLoad, 0, &kept, &image, &size, nullptr), EFI_INVALID_PARAMETER);
}

// The lock's check: a non-firmware image admitted after the end of DXE stops the platform there.
struct Recorded {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  UINT32 instance = 0xFF;
  EFI_GUID caller{};
  int count = 0;
};
Recorded gRecorded;
EFI_STATUS EFIAPI Record(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *) {
  gRecorded = {type, value, instance, caller != nullptr ? *caller : EFI_GUID{}, gRecorded.count + 1};
  return EFI_SUCCESS;
}
EfiStatusCodeRuntime gRouter = {Record};

class LateImageTest : public DeferralTest {
 protected:
  void SetUp() override {
    DeferralTest::SetUp();
    gRecorded = {};
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiStatusCodeRuntimeGuid, EFI_NATIVE_INTERFACE, &gRouter), EFI_SUCCESS);
  }
  void LockSmm() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    OnReadyToLock(nullptr, nullptr);
  }
};

TEST_F(LateImageTest, AnImageThatRanBeforeTheLockStopsThePlatformThere) {
  EndOfDxe();
  ASSERT_EQ(Load(kRom, image_), EFI_SUCCESS);
  EXPECT_TRUE(State().lateImage);
  EXPECT_RESET_AND(LockSmm(), EXPECT_EQ(reset.cause, host::ResetCause::DeadLoop));
  EXPECT_EQ(gRecorded.count, 1);
  EXPECT_EQ(gRecorded.type, 0x90000002u);
  EXPECT_EQ(gRecorded.value, 0x03050007u);
  EXPECT_EQ(gRecorded.instance, 0u);
  EXPECT_EQ(gRecorded.caller, kImageAuthLateImageCallerGuid);
}

SecurityHandler gRefuseEverything = [](UINT32, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) -> EFI_STATUS { return EFI_SECURITY_VIOLATION; };

TEST_F(LateImageTest, ARefusedImageNeverStopsThePlatform) {
  EndOfDxe();
  ASSERT_EQ(RegisterSecurity2Handler(gRefuseEverything, kVerificationMask), EFI_SUCCESS);
  EXPECT_EQ(Load(kRom, image_), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(State().lateImage) << "it never ran";
  LockSmm();
  EXPECT_EQ(gRecorded.count, 0);
  // Images after the lock are not watched.
  FreeSecurityHandlerTable(State().handlers);
  EXPECT_EQ(Load(kRom, image_), EFI_SUCCESS);
  OnReadyToLock(nullptr, nullptr);
  EXPECT_EQ(gRecorded.count, 0);
}

TEST_F(LateImageTest, WithoutALateImageTheLockPassesAndTheCheckCloses) {
  Load(kRom, image_);
  EndOfDxe();
  LockSmm();
  EXPECT_EQ(gRecorded.count, 0);
}

// ---- Measurement ----------------------------------------------------------------------------

struct Measured {
  std::string what;
  UINT16 type = 0;
  UINT64 base = 0;
  UINTN size = 0;
  Bytes path;
};
std::vector<Measured> gMeasured;
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return {};
  UINTN size = 0;
  support::DevicePathSizeBounded(path, 0x10000, &size);
  return Bytes(reinterpret_cast<const UINT8 *>(path), reinterpret_cast<const UINT8 *>(path) + size);
}
EFI_STATUS EFIAPI MeasurePe(BOOLEAN, EFI_PHYSICAL_ADDRESS, UINTN size, UINTN base, UINT16 type, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *path) {
  gMeasured.push_back({"image", type, base, size, PathBytes(path)});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeasureText(const CHAR8 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MeasureGpt(EFI_DEVICE_PATH_PROTOCOL *path) {
  gMeasured.push_back({"gpt", 0, 0, 0, PathBytes(path)});
  return EFI_SUCCESS;
}
EfiTcgPlatform gTcg = {MeasurePe, MeasureText, MeasureGpt};

// The volume the platform's images are in, by the ROM layout the fixture's platform has.
class MeasureTest : public DeferralTest {
 protected:
  void SetUp() override {
    DeferralTest::SetUp();
    gMeasured.clear();
    EndOfDxe();
  }
  void InstallTcg() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiTcgPlatformProtocolGuid, EFI_NATIVE_INTERFACE, &gTcg), EFI_SUCCESS);
  }
  EFI_STATUS Measure(const Bytes &path, const Bytes &image) {
    return MeasureImageHandler(0, path.empty() ? nullptr : AsPath(path), const_cast<UINT8 *>(image.data()), image.size(), FALSE);
  }
};

TEST_F(MeasureTest, WithoutTheTcgServiceNothingIsMeasuredAndNothingRefused) {
  EXPECT_EQ(Measure(kLoader, image_), EFI_SUCCESS);
  EXPECT_EQ(Measure(kLoader, Bytes(64, 0)), EFI_SUCCESS) << "not even a malformed image";
  EXPECT_TRUE(gMeasured.empty());
}

TEST_F(MeasureTest, ImagesFromOutsideAreMeasuredWithTheirPathAndMalformedOnesRefused) {
  InstallTcg();
  EXPECT_EQ(Measure(kRom, image_), EFI_SUCCESS);
  ASSERT_EQ(gMeasured.size(), 1u) << "no hard-drive node, no partition table";
  EXPECT_EQ(gMeasured[0].path, kRom);
  EXPECT_EQ(gMeasured[0].size, image_.size());
  PeImageInfo info;
  ASSERT_EQ(ReadPeImageInfo(image_, info), EFI_SUCCESS);
  EXPECT_EQ(gMeasured[0].type, info.subsystem);
  EXPECT_EQ(gMeasured[0].base, info.imageBase) << "the link-time base";
  EXPECT_EQ(Measure({}, image_), EFI_SUCCESS) << "an image from a buffer without a path";
  EXPECT_EQ(gMeasured.back().path, Bytes{});
  Bytes truncated(image_.begin(), image_.begin() + 200);
  EXPECT_NE(Measure(kRom, truncated), EFI_SUCCESS);
  EXPECT_EQ(gMeasured.size(), 2u);
}

}  // namespace
}  // namespace security::testing
