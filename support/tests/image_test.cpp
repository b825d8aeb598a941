// The library inside real driver images: two images built from one driver, each loaded with its
// own package list as the image loader installs it, each registering and fetching its strings. The
// caches are per image, so each sees its own HII handle and its own strings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/hii/hii_database.h"
#include "host/hii/package_builder.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "support/tests/images/hii_report.h"
#include "uefi/variable.h"

namespace {

// The two GUIDs differ only in their last byte, 0xA2 and 0xB2, which is enough for one database to
// hold both lists side by side.
constexpr EFI_GUID kListA = {0x9D41E6A2, 0x0B7C, 0x4F35, {0x86, 0x2E, 0x5A, 0x13, 0xC0, 0x7F, 0xB9, 0xA2}};
constexpr EFI_GUID kListB = {0x9D41E6A2, 0x0B7C, 0x4F35, {0x86, 0x2E, 0x5A, 0x13, 0xC0, 0x7F, 0xB9, 0xB2}};

// Runs on a complete HostPlatform of its own instead of SupportTest, because the library under
// test is the copy linked into each loaded image, not the one in the test program.
class SupportImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostPlatformOptions options;
    options.imageFolder = FW_TEST_IMAGE_DIR;
    options.images = {"SupportHiiImageA", "SupportHiiImageB"};
    platform = std::make_unique<host::HostPlatform>(options);
    bs = platform->BootServices();
    variables = std::make_unique<host::VariableService>(store);
    ASSERT_EQ(variables->Install(platform->SystemTable()), EFI_SUCCESS);
    database = std::make_unique<host::hii::HiiDatabase>();
    ASSERT_EQ(database->Install(bs), EFI_SUCCESS);
  }
  void TearDown() override {
    // The database and the variable service go before the platform whose tables they were
    // installed in. The database object itself lives on until the fixture is destroyed.
    database->Uninstall();
    variables.reset();
    platform.reset();
  }

  // Loads the image, gives it its package list as the loader would, and starts it.
  const SupportHiiReport *Run(const EFI_GUID &file, const std::vector<UINT8> &packageList) {
    // Holds the bytes of the device path, so it must live until LoadImage has returned.
    std::vector<UINT8> path = platform->Images().FirmwareFilePath(file);
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs->LoadImage(FALSE, platform->Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &image), EFI_SUCCESS);
    // ASSERT macros cannot be used in a function that returns a value, so failures are reported by
    // EXPECT and a null result, which the test checks before reading the report.
    if (image == nullptr) return nullptr;
    // Must come before StartImage, since the driver registers its list in its entry point.
    EXPECT_EQ(host::hii::InstallImagePackageList(bs, image, packageList, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (bs->LocateHandleBuffer(ByProtocol, &kSupportHiiReportGuid, nullptr, &count, &handles) != EFI_SUCCESS) return nullptr;
    const SupportHiiReport *found = nullptr;
    // Every started image leaves its own report handle: after the second run there are two, so the
    // right one is picked by the image handle stored in it.
    for (UINTN i = 0; i < count; ++i) {
      void *interface = nullptr;
      bs->HandleProtocol(handles[i], &kSupportHiiReportGuid, &interface);
      if (static_cast<const SupportHiiReport *>(interface)->image == image) found = static_cast<const SupportHiiReport *>(interface);
    }
    // Only the array of handles is the caller's to free. The report is a static inside the image
    // and stays readable while the image is loaded.
    bs->FreePool(handles);
    return found;
  }

  std::unique_ptr<host::HostPlatform> platform;
  EFI_BOOT_SERVICES *bs = nullptr;
  // Declared before variables, and so destroyed after the service that was built on it.
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  std::unique_ptr<host::hii::HiiDatabase> database;
};

TEST_F(SupportImageTest, EachImageRegistersAndReadsItsOwnStrings) {
  const std::string french = "fr-FR";
  // Set before either image runs, as each fetches its string during StartImage.
  ASSERT_EQ(platform->RuntimeServices()->SetVariable(u"PlatformLang", &kEfiGlobalVariableGuid,
                                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                      french.size() + 1, french.c_str()),
            EFI_SUCCESS);
  const SupportHiiReport *a = Run(kSupportHiiImageAFileGuid, host::hii::MakeStringPackageList(kListA, {{"en-US", {u"Alpha"}}}));
  const SupportHiiReport *b =
      Run(kSupportHiiImageBFileGuid, host::hii::MakeStringPackageList(kListB, {{"en-US", {u"Bravo"}}, {"fr-FR", {u"Bravo en fran\u00E7ais"}}}));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->registerStatus, EFI_SUCCESS);
  EXPECT_EQ(b->registerStatus, EFI_SUCCESS);
  EXPECT_EQ(a->stringStatus, EFI_SUCCESS);
  EXPECT_EQ(b->stringStatus, EFI_SUCCESS);
  EXPECT_EQ(std::u16string(a->text), u"Alpha") << "only English carried: English";
  // 17 characters and the NUL take 36 of the 64 bytes in the report's text; a test string may have
  // at most 31 characters.
  EXPECT_EQ(std::u16string(b->text), u"Bravo en fran\u00E7ais");
  EXPECT_NE(a->hiiHandle, b->hiiHandle) << "each image keeps its own HII handle";
  ASSERT_NE(database->Find(a->hiiHandle), nullptr);
  EXPECT_EQ(database->Find(a->hiiHandle)->guid, kListA);
  EXPECT_EQ(database->Find(b->hiiHandle)->guid, kListB);
}

}  // namespace
