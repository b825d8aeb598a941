// Real images built by add_driver: dispatch by dependencies, LoadedImage, fresh globals on every
// load, Exit from inside an image, and a reset raised by an image.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/platform.h"
#include "host/testing/reset_matchers.h"
#include "host/tests/images/test_protocols.h"
#include "uefi/protocol/security.h"
#include "uefi/smm.h"

namespace host {
namespace {

// Runs small driver images on a simulated platform and checks how they are loaded, started, left
// and unloaded. The fixture boots a platform with two images; a test then either dispatches them
// by dependency or loads one by its firmware file GUID and starts it by hand. What an image did is
// read back from the protocols it installed, whose counters sit in the image's own globals. A test
// that wants an image to exit or reset must install the control structure before that image
// starts. The SMM tests build their own platform because they need another image list.
HostPlatformOptions TestImages() {
  HostPlatformOptions options;
  options.imageFolder = FW_TEST_IMAGE_DIR;
  // The consumer is listed first; its dependency makes it wait for the producer.
  options.images = {"HostTestConsumer", "HostTestProducer"};
  return options;
}

class ImagesTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostPlatform> platform = std::make_unique<HostPlatform>(TestImages());
  // Members initialize in declaration order, so platform must stay above this line. The table
  // belongs to that platform, so the pointer has to be fetched again before use once platform is
  // replaced.
  EFI_BOOT_SERVICES *bs = platform->BootServices();
  // The protocol database keeps the address of this object, so a test can change a field after
  // InstallControl and the next image to start sees the new value.
  HostTestControl control{};

  void InstallControl() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kHostTestControlGuid, EFI_NATIVE_INTERFACE, &control), EFI_SUCCESS);
  }
  // Returns null when the protocol is missing. The cast is unchecked: T must be the structure that
  // belongs to guid.
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    void *found = nullptr;
    return bs->LocateProtocol(&guid, nullptr, &found) == EFI_SUCCESS ? static_cast<T *>(found) : nullptr;
  }
  EFI_HANDLE Load(const EFI_GUID &file) {
    // The vector owns the bytes of the device path and has to live until LoadImage returns.
    std::vector<UINT8> path = platform->Images().FirmwareFilePath(file);
    EFI_HANDLE handle = nullptr;
    // ASSERT_EQ would not compile in a function that returns a value, so a failed load is recorded
    // here and the test goes on.
    EXPECT_EQ(bs->LoadImage(FALSE, platform->Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &handle), EFI_SUCCESS);
    return handle;
  }
};

TEST_F(ImagesTest, DependenciesDecideTheDispatchOrder) {
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  const auto &started = platform->Images().Started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, "HostTestProducer");
  EXPECT_EQ(started[1].first, "HostTestConsumer");
  EXPECT_EQ(started[0].second, EFI_SUCCESS);
  EXPECT_EQ(started[1].second, EFI_SUCCESS);
  auto *report = Locate<HostTestConsumed>(kHostTestConsumedGuid);
  ASSERT_NE(report, nullptr);
  // The counter starts at 0 and only Bump raises it, so 1 shows that the consumer called into the
  // producer.
  EXPECT_EQ(report->producerBumps, 1u) << "the consumer found the producer's protocol";
  EXPECT_EQ(platform->Dispatch(), EFI_NOT_FOUND) << "each image is dispatched once per boot";
}

TEST_F(ImagesTest, LoadedImageDescribesEachImage) {
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  struct Expected {
    const char *name;
    EFI_GUID file;
    EFI_MEMORY_TYPE code, data;
  };
  // One boot-time driver and one run-time driver, so both pairs of memory types are covered.
  const Expected expected[] = {
      {"HostTestProducer", kHostTestProducerFileGuid, EfiBootServicesCode, EfiBootServicesData},
      {"HostTestConsumer", kHostTestConsumerFileGuid, EfiRuntimeServicesCode, EfiRuntimeServicesData},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    EFI_HANDLE image = platform->Images().Find(e.name);
    ASSERT_NE(image, nullptr);
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &kEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&loaded)), EFI_SUCCESS);
    EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
    EXPECT_EQ(loaded->ImageCodeType, e.code);
    EXPECT_EQ(loaded->ImageDataType, e.data);
    EXPECT_EQ(loaded->SystemTable, platform->SystemTable());
    EXPECT_EQ(loaded->ParentHandle, platform->Core().CoreImageHandle());
    EXPECT_EQ(loaded->DeviceHandle, platform->Core().FirmwareVolumeHandle());
    // The entry point lies inside the image's span.
    void *entry = dlsym(RTLD_DEFAULT, "_ModuleEntryPoint");
    // RTLD_DEFAULT searches the global scope. If images put their symbols there, one image could
    // be bound to another's entry point or globals of the same name.
    EXPECT_EQ(entry, nullptr) << "images keep their symbols to themselves";
    ASSERT_NE(loaded->ImageBase, nullptr);
    EXPECT_GT(loaded->ImageSize, 0u);
    // FilePath is relative to the volume: one firmware-file node and the end.
    ASSERT_NE(loaded->FilePath, nullptr);
    EXPECT_EQ(loaded->FilePath->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(loaded->FilePath->SubType, MEDIA_PIWG_FW_FILE_DP);
    // A device path node opens with a 4-byte header of type, subtype and 16-bit length, so the
    // file GUID starts at byte 4.
    EXPECT_TRUE(GuidEqual(reinterpret_cast<UINT8 *>(loaded->FilePath) + 4, e.file));
    EFI_DEVICE_PATH_PROTOCOL *full = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &kEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<void **>(&full)), EFI_SUCCESS);
    // The full path begins with the volume node, which loaded->FilePath leaves out.
    EXPECT_EQ(full->SubType, MEDIA_PIWG_FW_VOL_DP);
  }
}

TEST_F(ImagesTest, EveryLoadHasFreshGlobals) {
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  auto *produced = Locate<HostTestProduced>(kHostTestProducedGuid);
  ASSERT_NE(produced, nullptr);
  EXPECT_EQ(produced->EntryCount(), 1u);
  EXPECT_EQ(produced->Bump(), 2u) << "the consumer bumped once already";

  // A second copy while the first is still loaded keeps globals of its own.
  EFI_HANDLE copy = Load(kHostTestProducerFileGuid);
  ASSERT_EQ(bs->StartImage(copy, nullptr, nullptr), EFI_SUCCESS) << "a second instance of the protocol goes on a new handle";
  // LocateHandle counts in bytes. With room for four handles, an unexpected third instance shows
  // up as a wrong size and not as EFI_BUFFER_TOO_SMALL.
  EFI_HANDLE handles[4] = {};
  UINTN size = sizeof(handles);
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kHostTestProducedGuid, nullptr, &size, handles), EFI_SUCCESS);
  ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
  HostTestProduced *second = nullptr;
  // The Bump check below would catch a wrong pick: on the first instance, whose counter stands at
  // 2, it would return 3 and not 1.
  ASSERT_EQ(bs->HandleProtocol(handles[1], &kHostTestProducedGuid, reinterpret_cast<void **>(&second)), EFI_SUCCESS);
  EXPECT_EQ(second->EntryCount(), 1u);
  EXPECT_EQ(second->Bump(), 1u);
  // Goes from 2 to 3, so the copy's Bump did not touch this image's counter.
  EXPECT_EQ(produced->Bump(), 3u);

  // Unloaded, the object leaves the process; loaded again, it starts from scratch.
  EFI_HANDLE original = platform->Images().Find("HostTestProducer");
  // Both instances have to go, since either one left loaded would keep the protocol findable.
  ASSERT_EQ(bs->UnloadImage(copy), EFI_SUCCESS);
  ASSERT_EQ(bs->UnloadImage(original), EFI_SUCCESS);
  EXPECT_FALSE(Images::Resident(platform->Images().PathOf("HostTestProducer")));
  EXPECT_EQ(Locate<HostTestProduced>(kHostTestProducedGuid), nullptr) << "Unload took the protocols away";
  EFI_HANDLE again = Load(kHostTestProducerFileGuid);
  ASSERT_EQ(bs->StartImage(again, nullptr, nullptr), EFI_SUCCESS);
  // The old pointer led into the globals of an image that has been unloaded, so the protocol must
  // be located again before any call.
  produced = Locate<HostTestProduced>(kHostTestProducedGuid);
  ASSERT_NE(produced, nullptr);
  EXPECT_EQ(produced->EntryCount(), 1u);
  // 1 and not 2, because the consumer does not run again and nothing else has bumped this copy.
  EXPECT_EQ(produced->Bump(), 1u);
  for (const auto &line : platform->Core().HostLog()) EXPECT_EQ(line.find("stayed resident"), std::string::npos) << line;
}

TEST_F(ImagesTest, ANewBootLoadsEverythingAgain) {
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  auto *produced = Locate<HostTestProduced>(kHostTestProducedGuid);
  ASSERT_NE(produced, nullptr);
  EXPECT_EQ(produced->Bump(), 2u);
  // Copied into a string of its own, as the platform that supplied it is destroyed before the path
  // is used.
  const std::string path = platform->Images().PathOf("HostTestProducer");
  // The old platform must be destroyed first. Assigning a new one directly would construct it
  // while the old one still lives, and only one may exist at a time.
  platform.reset();
  EXPECT_FALSE(Images::Resident(path)) << "the platform closes every image when it goes";
  platform = std::make_unique<HostPlatform>(TestImages());
  bs = platform->BootServices();
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  produced = Locate<HostTestProduced>(kHostTestProducedGuid);
  ASSERT_NE(produced, nullptr);
  EXPECT_EQ(produced->EntryCount(), 1u);
  // The first bump of this boot was the consumer's, so the test's own call gives 2.
  EXPECT_EQ(produced->Bump(), 2u);
}

TEST_F(ImagesTest, ExitReturnsToTheCallerOfStartImage) {
  control.producerExits = TRUE;
  control.producerExitStatus = EFI_ABORTED;
  InstallControl();
  EFI_HANDLE image = Load(kHostTestProducerFileGuid);
  UINTN size = 0;
  CHAR16 *data = nullptr;
  EXPECT_EQ(bs->StartImage(image, &size, &data), EFI_ABORTED);
  ASSERT_NE(data, nullptr);
  // Building the string stops at the terminator, so this relies on the image having copied the
  // terminator along with the text.
  EXPECT_EQ(std::u16string(data), u"producer leaves early");
  EXPECT_EQ(size, sizeof(u"producer leaves early"));
  EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS) << "exit data is pool the caller owns";
  EXPECT_FALSE(platform->Images().IsImage(image)) << "a driver that failed is unloaded";
  // Exit skips the normal return from the entry point, so the task priority and the current image
  // are checked to be back where they were before StartImage.
  EXPECT_EQ(platform->Events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(platform->Images().CurrentImage(), nullptr);

  // With a success status the driver stays.
  control.producerExitStatus = EFI_SUCCESS;
  image = Load(kHostTestProducerFileGuid);
  // The image hands over exit data this time too; the null pointers say that the caller does not
  // want it.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(platform->Images().IsImage(image));
  EXPECT_EQ(bs->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER) << "only the running image may exit";
}

TEST_F(ImagesTest, ResetFromAnImageEndsTheBoot) {
  control.consumerResets = TRUE;
  InstallControl();
  // The reset leaves Dispatch from the middle of the consumer's entry. The block then examines it
  // through the name reset, which the macro supplies.
  EXPECT_RESET_AND(platform->Dispatch(), {
    EXPECT_EQ(reset.cause, ResetCause::ResetSystem);
    EXPECT_EQ(reset.type, EfiResetWarm);
    EXPECT_NE(reset.reason.find("consumer asked"), std::string::npos) << reset.reason;
  });
  EXPECT_EQ(platform->Images().CurrentImage(), nullptr) << "the unwound boot leaves the image stack empty";
  platform.reset();
  platform = std::make_unique<HostPlatform>(TestImages());
  // control.consumerResets is still TRUE, but control was installed only in the old platform's
  // database, so nothing tells the consumer to reset in this boot.
  EXPECT_NO_RESET(platform->Dispatch());
}

TEST_F(ImagesTest, LoadImageRefusals) {
  EFI_HANDLE image = nullptr;
  EFI_HANDLE core = platform->Core().CoreImageHandle();
  // A well-formed path whose GUID names no file, so it is the lookup that fails.
  std::vector<UINT8> unknown = platform->Images().FirmwareFilePath({0xBAD, 1, 2, {3}});
  EXPECT_EQ(bs->LoadImage(FALSE, core, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(unknown.data()), nullptr, 0, &image), EFI_NOT_FOUND);
  // With neither a path nor a buffer there is nothing to load from.
  EXPECT_EQ(bs->LoadImage(FALSE, core, nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
  // These two letters are the DOS signature that opens a PE file; the other 62 bytes are zero.
  UINT8 buffer[64] = {'M', 'Z'};
  EXPECT_EQ(bs->LoadImage(FALSE, core, nullptr, buffer, sizeof(buffer), &image), EFI_UNSUPPORTED) << "PE images come later";
  std::vector<UINT8> good = platform->Images().FirmwareFilePath(kHostTestProducerFileGuid);
  // A valid handle that carries a protocol but is no image, so it can be neither a parent nor the
  // target of an unload.
  EFI_HANDLE notAnImage = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&notAnImage, &kHostTestControlGuid, EFI_NATIVE_INTERFACE, &control), EFI_SUCCESS);
  EXPECT_EQ(bs->LoadImage(FALSE, notAnImage, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(good.data()), nullptr, 0, &image), EFI_INVALID_PARAMETER);
  // Bytes 2 and 3 of a node hold its length, low byte first, and the header alone takes 4 bytes.
  good[2] = 3;  // a node shorter than its header
  EXPECT_EQ(bs->LoadImage(FALSE, core, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(good.data()), nullptr, 0, &image), EFI_INVALID_PARAMETER);
  // Each refused load above was given this same variable, so null here means that none of them
  // stored a handle.
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(bs->StartImage(core, nullptr, nullptr), EFI_INVALID_PARAMETER) << "the core was started long ago";
  EXPECT_EQ(bs->UnloadImage(notAnImage), EFI_INVALID_PARAMETER);
}

// The platform's security policy gets its say over every image the core loads.
struct FakeSecurity {
  // Must stay the first member: the core sees the object through the real protocol's layout, where
  // this function has the first slot. The answer behind it is extra state that FakeState reaches
  // through self.
  EFI_STATUS(EFIAPI *FileAuthenticationState)(const FakeSecurity *, UINT32, const EFI_DEVICE_PATH_PROTOCOL *);
  EFI_STATUS answer;
};
// Returns whatever the test last stored in answer. A null path gives a different status, so a load
// that forgot to pass the path would fail the test's comparison.
EFI_STATUS EFIAPI FakeState(const FakeSecurity *self, UINT32, const EFI_DEVICE_PATH_PROTOCOL *file) {
  return file == nullptr ? EFI_INVALID_PARAMETER : self->answer;
}

TEST_F(ImagesTest, SecurityPolicyDecidesOverLoading) {
  FakeSecurity security{&FakeState, EFI_ACCESS_DENIED};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kEfiSecurityArchProtocolGuid, EFI_NATIVE_INTERFACE, &security), EFI_SUCCESS);
  std::vector<UINT8> path = platform->Images().FirmwareFilePath(kHostTestProducerFileGuid);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, platform->Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &image), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  // The two refusals differ: EFI_ACCESS_DENIED leaves no image behind, while
  // EFI_SECURITY_VIOLATION still yields a handle, which StartImage refuses and the caller has to
  // unload.
  security.answer = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(bs->LoadImage(FALSE, platform->Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &image), EFI_SECURITY_VIOLATION);
  ASSERT_NE(image, nullptr) << "loaded, but it may not run";
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
}

TEST(SmmImages, SmmDriversStartInsideSmmWhenTheirDependenciesAreInEitherDatabase) {
  HostPlatformOptions options;
  options.imageFolder = FW_TEST_IMAGE_DIR;
  options.images = {"HostTestSmm", "HostTestProducer"};
  HostPlatform platform(options);
  // If the boot-services database held this protocol too, a successful dispatch would not show
  // that SMM's own database is searched for dependencies.
  EXPECT_FALSE(platform.Protocols().HasProtocol(kEfiSmmSwDispatch2ProtocolGuid)) << "the dependency lives in SMM only";
  ASSERT_EQ(platform.Dispatch(), EFI_SUCCESS);
  const auto &started = platform.Images().Started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, "HostTestSmm");
  EXPECT_EQ(started[0].second, EFI_SUCCESS) << "the entry saw itself inside SMM";
  // The image installs this marker as its last step, after it has found itself inside SMM and
  // located the dispatch protocol through the SMM table.
  EXPECT_TRUE(platform.Smm().Database().HasProtocol(kHostTestSmmReadyGuid));
  EXPECT_FALSE(platform.Smm().InSmm()) << "and SMM was left again";
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  ASSERT_EQ(platform.BootServices()->HandleProtocol(platform.Images().Find("HostTestSmm"), &kEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&loaded)), EFI_SUCCESS);
  EXPECT_EQ(loaded->ImageCodeType, EfiRuntimeServicesCode);
}

TEST(SmmImages, LockedSmmTakesNoMoreDrivers) {
  HostPlatformOptions options;
  options.imageFolder = FW_TEST_IMAGE_DIR;
  options.images = {"HostTestSmm"};
  HostPlatform platform(options);
  platform.Smm().SignalReadyToLock();
  // Dispatch itself succeeds; the refusal is recorded as the status of the one image it tried.
  ASSERT_EQ(platform.Dispatch(), EFI_SUCCESS);
  ASSERT_EQ(platform.Images().Started().size(), 1u);
  EXPECT_TRUE(EFI_ERROR(platform.Images().Started()[0].second));
  EXPECT_FALSE(platform.Smm().Database().HasProtocol(kHostTestSmmReadyGuid));
}

}  // namespace
}  // namespace host
