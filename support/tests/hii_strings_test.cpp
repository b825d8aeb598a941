// The driver's own HII strings through the host's HII database: registering the image's package
// list, the language chosen from PlatformLang and the package's languages, the fall-backs, sizes,
// and the cached string protocol.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/hii/hii_database.h"
#include "host/hii/package_builder.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"
#include "uefi/variable.h"

namespace support {
namespace {

using host::hii::HiiDatabase;
using host::hii::LanguageStrings;
using host::hii::MakeStringPackageList;

// All package lists in these tests share this GUID, so each test keeps at most one of them in the
// database at a time.
constexpr EFI_GUID kDriverStrings = {0x2F6D0B91, 0x4E3C, 0x4A7B, {0x95, 0x28, 0x61, 0xD0, 0x3E, 0xC4, 0x7F, 0x0A}};

// Each test starts with an empty database installed in the boot services and an image handle to
// which no package list has been added yet.
class HiiStringsTest : public testing::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    database = std::make_unique<HiiDatabase>();
    ASSERT_EQ(database->Install(gBS), EFI_SUCCESS);
  }
  void TearDown() override {
    // Some tests uninstall the database themselves, so it is uninstalled here only while it still
    // has a handle.
    if (database->Handle() != nullptr) database->Uninstall();
    SupportTest::TearDown();
    // The object goes last, because State().hiiString may still point at its string protocol
    // during the base tear-down.
    database.reset();
  }

  // The image carries these packages, and registers them as its entry point would.
  void CarryAndRegister(std::initializer_list<LanguageStrings> languages) {
    const auto bytes = MakeStringPackageList(kDriverStrings, languages);
    // The installed pointer is not asked for, so this helper cannot undo its work: it suits tests
    // that carry a single list.
    ASSERT_EQ(host::hii::InstallImagePackageList(gBS, gImageHandle, bytes, nullptr), EFI_SUCCESS);
    ASSERT_EQ(RegisterHiiPackages(), EFI_SUCCESS);
  }

  // No value deletes the variable, by writing it with size 0. The status is ignored there, since
  // the variable may never have been set.
  void SetPlatformLanguage(std::optional<std::string> language) {
    if (!language) {
      gRT->SetVariable(u"PlatformLang", &kEfiGlobalVariableGuid, 0, 0, nullptr);
      return;
    }
    // The size counts the terminating NUL, so "fr-FR" is stored as 6 bytes.
    ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &kEfiGlobalVariableGuid,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               language->size() + 1, language->c_str()),
              EFI_SUCCESS);
  }

  // Fetches into a buffer of 64 CHAR16, passing its size in bytes (128). A failure gives the text
  // "<error>", so a test that compares only the text still fails.
  std::u16string String(EFI_STRING_ID id, EFI_STATUS *status = nullptr) {
    CHAR16 buffer[64] = {};
    UINTN size = sizeof(buffer);
    const EFI_STATUS s = GetHiiString(id, &size, buffer);
    if (status != nullptr) *status = s;
    return EFI_ERROR(s) ? u"<error>" : std::u16string(buffer);
  }

  std::unique_ptr<HiiDatabase> database;
};

TEST_F(HiiStringsTest, RegisterAddsTheImagesListWithNoDriverHandle) {
  CarryAndRegister({{"en-US", {u"Hello"}}});
  ASSERT_NE(State().hiiHandle, nullptr);
  const host::hii::PackageList *list = database->Find(State().hiiHandle);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->guid, kDriverStrings);
  // Starts as a non-NULL dummy, so that the NULL expected below must have been written by the
  // call.
  EFI_HANDLE driver = &driver;
  ASSERT_EQ(database->Database()->GetPackageListHandle(database->Database(), State().hiiHandle, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, nullptr);
}

TEST_F(HiiStringsTest, RegisterFailsWithoutAListOrADatabase) {
  EXPECT_TRUE(EFI_ERROR(RegisterHiiPackages())) << "the image carries no package list";
  EXPECT_EQ(State().hiiHandle, nullptr);

  // With a list now on the image, the second failure can only come from the missing database.
  const auto bytes = MakeStringPackageList(kDriverStrings, {{"en-US", {u"Hello"}}});
  ASSERT_EQ(host::hii::InstallImagePackageList(gBS, gImageHandle, bytes, nullptr), EFI_SUCCESS);
  ASSERT_EQ(database->Uninstall(), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(RegisterHiiPackages())) << "no HII database";
  EXPECT_EQ(State().hiiHandle, nullptr);
}

// The order of packages matters, as the first is the last resort. A null text means that only the
// status is compared.
struct LanguageCase {
  const char *what;
  std::vector<LanguageStrings> packages;
  std::optional<std::string> platformLanguage;
  EFI_STRING_ID id;
  EFI_STATUS status;
  const char16_t *text;
};

// Ids count from 1 in the order of the strings. In the case asking for id 2, en-US has "Two" but
// the chosen fr-FR has only "Un", so the answer is EFI_NOT_FOUND and not the English text. The
// unset case lists fr-FR first, to show that en-US is preferred to mere position.
const LanguageCase kLanguageCases[] = {
    {"fr-FR wanted, only en-US carried: English", {{"en-US", {u"Hello"}}}, "fr-FR", 1, EFI_SUCCESS, u"Hello"},
    {"fr-FR wanted and carried", {{"en-US", {u"Hello"}}, {"fr-FR", {u"Bonjour"}}}, "fr-FR", 1, EFI_SUCCESS, u"Bonjour"},
    {"PlatformLang unset: en-US", {{"fr-FR", {u"Bonjour"}}, {"en-US", {u"Hello"}}}, std::nullopt, 1, EFI_SUCCESS, u"Hello"},
    {"neither wanted nor en-US: the first carried", {{"de-DE", {u"Hallo"}}, {"it-IT", {u"Ciao"}}}, "fr-FR", 1, EFI_SUCCESS, u"Hallo"},
    {"same language, other region", {{"en-GB", {u"Hello, mate"}}}, "en-US", 1, EFI_SUCCESS, u"Hello, mate"},
    {"bare language carried", {{"en", {u"Hi"}}}, "en-US", 1, EFI_SUCCESS, u"Hi"},
    {"id missing in the chosen language is not looked for elsewhere", {{"en-US", {u"One", u"Two"}}, {"fr-FR", {u"Un"}}}, "fr-FR", 2, EFI_NOT_FOUND, nullptr},
    {"id the package lacks", {{"en-US", {u"Hello"}}}, "en-US", 9, EFI_NOT_FOUND, nullptr},
};

TEST_F(HiiStringsTest, LanguageIsChosenFromPlatformLangThenEnglishThenTheFirst) {
  for (const auto &c : kLanguageCases) {
    // All cases run in one fixture, so what the library cached for the case before must be
    // dropped.
    ResetState();
    std::vector<std::vector<UINT8>> packages;
    for (const auto &p : c.packages) {
      // Built by hand because CarryAndRegister takes an initializer_list, which cannot be made
      // from the case's vector.
      host::hii::StringBlocks blocks;
      for (const auto &s : p.strings) blocks.Ucs2(s);
      blocks.End();
      packages.push_back(host::hii::StringPackageBytes(p.language, blocks));
    }
    // Kept because uninstalling needs the same interface pointer that was installed.
    void *installed = nullptr;
    ASSERT_EQ(host::hii::InstallImagePackageList(gBS, gImageHandle, host::hii::PackageListBytes(kDriverStrings, packages), &installed), EFI_SUCCESS);
    ASSERT_EQ(RegisterHiiPackages(), EFI_SUCCESS) << c.what;
    SetPlatformLanguage(c.platformLanguage);
    EFI_STATUS status = EFI_SUCCESS;
    const std::u16string text = String(c.id, &status);
    EXPECT_EQ(status, c.status) << c.what;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.what;
    }
    // The image carries one list at a time, and the database takes a GUID once.
    ASSERT_EQ(database->RemovePackageList(State().hiiHandle), EFI_SUCCESS);
    ASSERT_EQ(gBS->UninstallProtocolInterface(gImageHandle, &kEfiHiiPackageListProtocolGuid, installed), EFI_SUCCESS);
    // Freed only after the uninstall, so the image handle never carries a freed list.
    FreePool(installed);
  }
}

// A string protocol that lists a language but then refuses it: the other languages are tried.
struct RefusingStrings {
  EFI_STATUS(EFIAPI *original)(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *, EFI_HII_HANDLE, EFI_STRING_ID, CHAR16 *, UINTN *, EFI_FONT_INFO **) = nullptr;
  std::vector<std::string> asked;
};

// GetString is a plain function pointer and can capture nothing, so the replacement reaches its
// record through this static.
RefusingStrings &Refusing() {
  static RefusingStrings refusing;
  return refusing;
}

EFI_STATUS EFIAPI RefuseFrench(const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE list, EFI_STRING_ID id, CHAR16 *buffer, UINTN *size, EFI_FONT_INFO **font) {
  // Recorded before the refusal, so that refused languages show up in the list too.
  Refusing().asked.push_back(language);
  if (std::string(language) == "fr-FR") return EFI_INVALID_LANGUAGE;
  return Refusing().original(self, language, list, id, buffer, size, font);
}

TEST_F(HiiStringsTest, RefusedLanguageFallsBackThroughTheList) {
  CarryAndRegister({{"en-US", {u"Hello"}}, {"fr-FR", {u"Bonjour"}}});
  SetPlatformLanguage("fr-FR");
  // The static outlives a test, so the whole record is replaced. It must be filled before the hook
  // goes in, or RefuseFrench would call a null original.
  Refusing() = RefusingStrings{database->Strings()->GetString, {}};
  database->Strings()->GetString = RefuseFrench;
  const std::u16string text = String(1);
  database->Strings()->GetString = Refusing().original;
  EXPECT_EQ(text, u"Hello");
  // The wanted language is asked first and refused, then the remaining one is asked; fr-FR is not
  // tried a second time.
  EXPECT_EQ(Refusing().asked, (std::vector<std::string>{"fr-FR", "en-US"}));
}

TEST_F(HiiStringsTest, ShortBufferGetsTheSizeNeeded) {
  CarryAndRegister({{"en-US", {u"Twelve chars"}}});
  UINTN size = 0;
  EXPECT_EQ(GetHiiString(1, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Twelve characters and the NUL make 13 CHAR16, which is 26 bytes.
  EXPECT_EQ(size, 26u);
  CHAR16 buffer[13];
  // 24 bytes have room for the text but not for its NUL, which must count as too small.
  size = sizeof(buffer) - 2;
  EXPECT_EQ(GetHiiString(1, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 26u);
  // The failed call left 26 in size, exactly the size of the buffer, so it is passed on unchanged.
  ASSERT_EQ(GetHiiString(1, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Twelve chars");
  EXPECT_EQ(GetHiiString(1, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(HiiStringsTest, StringProtocolIsLookedUpOnce) {
  CarryAndRegister({{"en-US", {u"Hello"}}});
  EXPECT_EQ(String(1), u"Hello");
  EFI_HII_STRING_PROTOCOL *cached = State().hiiString;
  EXPECT_EQ(cached, database->Strings());
  // Gone from the protocol database, the protocol the library holds still serves it.
  ASSERT_EQ(database->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(String(1), u"Hello");
}

TEST_F(HiiStringsTest, NothingToAskGivesNotFound) {
  EFI_STATUS status = EFI_SUCCESS;
  String(1, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "no HII handle registered";
  ASSERT_EQ(database->Uninstall(), EFI_SUCCESS);
  // The call above may have cached the string protocol, which would go on serving after the
  // uninstall.
  ResetState();
  String(1, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "no HII string protocol";
  EXPECT_EQ(State().hiiString, nullptr) << "a failed lookup caches nothing";
}

TEST_F(HiiStringsTest, LeavesOnlyThePlatformLanguageBufferBehind) {
  CarryAndRegister({{"en-US", {u"Hello"}}, {"fr-FR", {u"Bonjour"}}});
  SetPlatformLanguage("fr-FR");
  // Taken before the first fetch: that one may leave a single pool behind, and the second must add
  // none, so every temporary buffer has to be freed.
  const UINTN before = OutstandingPools();
  EXPECT_EQ(String(1), u"Bonjour");
  EXPECT_EQ(OutstandingPools(), before + 1);
  EXPECT_EQ(String(1), u"Bonjour");
  EXPECT_EQ(OutstandingPools(), before + 1);
}

TEST_F(HiiStringsTest, AnyLanguageTriesEachUntilOneIsCarried) {
  CarryAndRegister({{"en-US", {u"Hello"}}, {"fr-FR", {u"Bonjour"}}});
  CHAR16 buffer[16];
  UINTN size = sizeof(buffer);
  // A writable array, since the list is changed in place during the search. xx-XX is refused, the
  // empty entry is passed over and fr-FR answers, so en-US is never reached.
  char list[] = "xx-XX;;fr-FR;en-US";
  ASSERT_EQ(GetStringInAnyLanguage(list, State().hiiHandle, 1, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Bonjour");
  EXPECT_STREQ(list, "xx-XX;;fr-FR;en-US") << "the list is mended after each try";

  char none[] = "xx-XX;yy-YY";
  size = sizeof(buffer);
  EXPECT_EQ(GetStringInAnyLanguage(none, State().hiiHandle, 1, buffer, &size), EFI_INVALID_LANGUAGE);
  // en-US is carried but has no string 7, so the search ends with EFI_NOT_FOUND and not with the
  // EFI_INVALID_LANGUAGE of the refused xx-XX.
  char missing[] = "xx-XX;en-US";
  size = sizeof(buffer);
  EXPECT_EQ(GetStringInAnyLanguage(missing, State().hiiHandle, 7, buffer, &size), EFI_NOT_FOUND) << "the first other answer decides";
  // Two bytes hold only a NUL; "Hello" with its NUL needs 6 CHAR16, or 12 bytes.
  size = 2;
  EXPECT_EQ(GetStringInAnyLanguage(missing, State().hiiHandle, 1, buffer, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
}

TEST_F(HiiStringsTest, PackageLanguagesNeedTheSizeQueryToFail) {
  CarryAndRegister({{"en-US", {u"Hello"}}, {"fr-FR", {u"Bonjour"}}});
  CHAR8 *languages = GetPackageLanguages(State().hiiHandle);
  ASSERT_NE(languages, nullptr);
  EXPECT_STREQ(languages, "en-US;fr-FR");
  // 11 characters and the NUL: 12 bytes.
  EXPECT_TRUE(IsPool(languages, sizeof("en-US;fr-FR")));
  FreePool(languages);
  int notAHandle = 0;
  EXPECT_EQ(GetPackageLanguages(&notAHandle), nullptr);

  // A string protocol that answers the size query with success has told us nothing.
  auto original = database->Strings()->GetLanguages;
  // A true size query with no buffer answers EFI_BUFFER_TOO_SMALL and sets the size. This one
  // leaves the size untouched, so there is nothing to allocate by.
  database->Strings()->GetLanguages = [](const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *, UINTN *) -> EFI_STATUS { return EFI_SUCCESS; };
  EXPECT_EQ(GetPackageLanguages(State().hiiHandle), nullptr);
  // Restored before the next check, so that its NULL can only come from the failed allocation.
  database->Strings()->GetLanguages = original;
  FailNextAllocations(1);
  EXPECT_EQ(GetPackageLanguages(State().hiiHandle), nullptr);
}

}  // namespace
}  // namespace support
