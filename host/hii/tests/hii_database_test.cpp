// The HII database and string protocols as drivers call them: statuses and sizes of every call
// the system makes, strings added and set across languages, and package lists listed, exported,
// updated and removed.
#include <gtest/gtest.h>

#include <cstring>

#include "host/hii/hii_database.h"
#include "host/hii/package_builder.h"
#include "uefi/protocol/loaded_image.h"

namespace host::hii {
namespace {

// Exercises one HiiDatabase mostly through its two protocol tables, passing the table itself as
// first argument as firmware callers do. Tests build package-list bytes with the package builder,
// register them through Add and use the returned handle in later string, export, update and
// removal calls. The fixture's database holds the state, and googletest makes a new fixture for
// each test, so no list carries over. Calls that return variable-sized data are often made twice,
// first with size 0 to learn the size, then with a buffer. The last test stands outside the
// fixture because it needs a database built on fake boot services.
constexpr EFI_GUID kListA = {0xA0000001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID kListB = {0xA0000002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr EFI_GUID kListC = {0xA0000003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};
// Names a package inside a list, whereas the three GUIDs above identify whole lists.
constexpr EFI_GUID kGuidPackageName = {0xB0000001, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};

// The body is the 16-byte GUID followed by two filler bytes of 0xAB, so a test can alter the last
// byte and get a package with the same GUID but different content.
std::vector<UINT8> GuidPackage(const EFI_GUID &name) {
  std::vector<UINT8> body(sizeof(EFI_GUID) + 2, 0xAB);
  std::memcpy(body.data(), &name, sizeof(name));
  return PackageBytes(EFI_HII_PACKAGE_TYPE_GUID, body);
}

class HiiDatabaseTest : public ::testing::Test {
 protected:
  // Registers a list with no driver handle. It uses EXPECT because ASSERT macros need a function
  // returning void, so after a failure the caller goes on with whatever is in `handle`, null
  // unless the call wrote to it.
  EFI_HII_HANDLE Add(const std::vector<UINT8> &bytes) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data()), nullptr, &handle), EFI_SUCCESS);
    return handle;
  }

  // Folds every error into the text "<error>"; a test that cares which error it was passes
  // `status`. The size counts bytes, so 64 CHAR16 units are offered as 128.
  std::u16string Get(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STATUS *status = nullptr) {
    CHAR16 buffer[64] = {};
    UINTN size = sizeof(buffer);
    const EFI_STATUS s = strings->GetString(strings, language, handle, id, buffer, &size, nullptr);
    if (status != nullptr) *status = s;
    return EFI_ERROR(s) ? std::u16string(u"<error>") : std::u16string(buffer);
  }

  // Returns the ';'-separated list as one string, so a comparison checks the order of the
  // languages as well as their presence.
  std::string Languages(EFI_HII_HANDLE handle) {
    char buffer[128] = {};
    UINTN size = sizeof(buffer);
    if (EFI_ERROR(strings->GetLanguages(strings, handle, buffer, &size))) return "<error>";
    return buffer;
  }

  // Must stay declared before the two pointers below: members are initialised in declaration
  // order, and both pointers are obtained from this object.
  HiiDatabase db;
  EFI_HII_DATABASE_PROTOCOL *database = db.Database();
  EFI_HII_STRING_PROTOCOL *strings = db.Strings();
};

// One GetString call against the shared two-language list, with the status, the size left behind
// and the text it must give.
struct GetStringCase {
  const char *what;
  const CHAR8 *language;
  EFI_STRING_ID id;
  // In bytes, as passed in; `sizeAfter` is what the same variable must hold after the call.
  UINTN size;
  bool nullBuffer;
  EFI_STATUS status;
  UINTN sizeAfter;
  // Null when the call must fail, which switches the test to checking that the buffer was left
  // alone.
  const char16_t *text;
};

// "Hello" and "World" each take five characters and a terminator, 6 * 2 = 12 bytes. The size
// becomes 12 on success and on EFI_BUFFER_TOO_SMALL; the other failures leave the 64 that was
// passed in. A null buffer counts as a size query only with size 0; with 64 it is an invalid
// parameter.
constexpr GetStringCase kGetString[] = {
    {"found", "en-US", 1, 64, false, EFI_SUCCESS, 12, u"Hello"},
    {"language compared without case", "EN-us", 2, 64, false, EFI_SUCCESS, 12, u"World"},
    {"exact size", "en-US", 1, 12, false, EFI_SUCCESS, 12, u"Hello"},
    {"one byte short", "en-US", 1, 11, false, EFI_BUFFER_TOO_SMALL, 12, nullptr},
    {"size query", "en-US", 1, 0, true, EFI_BUFFER_TOO_SMALL, 12, nullptr},
    {"buffer NULL with a size", "en-US", 1, 64, true, EFI_INVALID_PARAMETER, 64, nullptr},
    {"id only in the other language", "fr-FR", 2, 64, false, EFI_NOT_FOUND, 64, nullptr},
    {"language the list lacks", "de-DE", 1, 64, false, EFI_INVALID_LANGUAGE, 64, nullptr},
    {"a prefix is not the language", "en", 1, 64, false, EFI_INVALID_LANGUAGE, 64, nullptr},
    {"id 0", "en-US", 0, 64, false, EFI_NOT_FOUND, 64, nullptr},
    {"id past the last", "en-US", 3, 64, false, EFI_NOT_FOUND, 64, nullptr},
};

// French has only id 1, so asking it for id 2 separates an id missing from a known language
// (EFI_NOT_FOUND) from a language the list does not have (EFI_INVALID_LANGUAGE).
TEST_F(HiiDatabaseTest, GetStringAnswersAsDriversExpect) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"Hello", u"World"}}, {"fr-FR", {u"Bonjour"}}}));
  for (const auto &c : kGetString) {
    CHAR16 buffer[32];
    // Fills the buffer with a character that none of the strings contain, so a write made by a
    // failing call shows up. The 32 units are exactly the 64 bytes most cases offer.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UINTN size = c.size;
    EXPECT_EQ(strings->GetString(strings, c.language, handle, c.id, c.nullBuffer ? nullptr : buffer, &size, nullptr), c.status) << c.what;
    EXPECT_EQ(size, c.sizeAfter) << c.what;
    if (c.text != nullptr) {
      EXPECT_EQ(std::u16string(buffer), c.text) << c.what;
    } else if (!c.nullBuffer) {
      EXPECT_EQ(buffer[0], u'#') << c.what << ": nothing may be written on failure";
    }
  }
}

// Both a stray pointer and a null handle answer EFI_NOT_FOUND, while a null language or size
// pointer is EFI_INVALID_PARAMETER.
TEST_F(HiiDatabaseTest, GetStringRefusesWhatIsNotAList) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"Hello"}}}));
  CHAR16 buffer[8];
  UINTN size = sizeof(buffer);
  // Its address is a valid, non-null pointer that the database never handed out as a handle.
  int notAHandle = 0;
  EXPECT_EQ(strings->GetString(strings, "en-US", &notAHandle, 1, buffer, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->GetString(strings, "en-US", nullptr, 1, buffer, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->GetString(strings, nullptr, handle, 1, buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 1, buffer, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Starts out non-null on purpose: the check for null below then proves that GetString wrote to
  // it.
  EFI_FONT_INFO *font = reinterpret_cast<EFI_FONT_INFO *>(&notAHandle);
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 1, buffer, &size, &font), EFI_SUCCESS);
  EXPECT_EQ(font, nullptr) << "no font information is handed out to be freed";
}

// Sizes count the terminator: "en-US;fr-FR" is 11 characters, so 12 bytes are asked for and 11 are
// still too few.
TEST_F(HiiDatabaseTest, GetLanguagesReportsItsSizeFirst) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"x"}}, {"fr-FR", {u"y"}}}));
  UINTN size = 0;
  ASSERT_EQ(strings->GetLanguages(strings, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof("en-US;fr-FR"));
  std::vector<char> buffer(size);
  size = buffer.size() - 1;
  EXPECT_EQ(strings->GetLanguages(strings, handle, buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  size = buffer.size();
  ASSERT_EQ(strings->GetLanguages(strings, handle, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(buffer.data(), "en-US;fr-FR");

  // With a null buffer, only size 0 is a query; a nonzero size claims a buffer that is not there
  // and is refused, although 5 would be too small anyway.
  size = 5;
  EXPECT_EQ(strings->GetLanguages(strings, handle, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(strings->GetLanguages(strings, handle, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  // A valid list without string packages has no languages to report, which is EFI_NOT_FOUND and
  // not an empty string.
  EFI_HII_HANDLE formsOnly = Add(PackageListBytes(kListB, {PackageBytes(EFI_HII_PACKAGE_FORMS, {1})}));
  size = buffer.size();
  EXPECT_EQ(strings->GetLanguages(strings, formsOnly, buffer.data(), &size), EFI_NOT_FOUND);
}

// A package's language field holds the primary language first and its secondaries after it.
// Lookups go by the primary alone.
TEST_F(HiiDatabaseTest, SecondaryLanguagesFollowThePrimary) {
  EFI_HII_HANDLE handle = Add(PackageListBytes(kListA, {StringPackageBytes("en-US;en-GB;en-AU", StringBlocks().Ucs2(u"x").End()),
                                                        StringPackageBytes("fr-FR", StringBlocks().Ucs2(u"y").End())}));
  EXPECT_EQ(Languages(handle), "en-US;fr-FR") << "only primary languages are listed";
  char buffer[32] = {};
  UINTN size = 0;
  ASSERT_EQ(strings->GetSecondaryLanguages(strings, handle, "en-US", nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof("en-GB;en-AU"));
  size = sizeof(buffer);
  ASSERT_EQ(strings->GetSecondaryLanguages(strings, handle, "en-US", buffer, &size), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "en-GB;en-AU");
  size = sizeof(buffer);
  ASSERT_EQ(strings->GetSecondaryLanguages(strings, handle, "fr-FR", buffer, &size), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "");
  // No secondaries is a success with an empty string, and the one byte is its terminator.
  EXPECT_EQ(size, 1u);
  size = sizeof(buffer);
  // "en-GB" appears in the list only as a secondary, so it does not select the English package.
  EXPECT_EQ(strings->GetSecondaryLanguages(strings, handle, "en-GB", buffer, &size), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(strings->GetSecondaryLanguages(strings, handle, nullptr, buffer, &size), EFI_INVALID_PARAMETER);
}

// Ids are shared by all languages of a list, so a new string must take an id that is free in each
// of them and hold that id in the languages that have no text for it yet.
TEST_F(HiiDatabaseTest, NewStringReservesTheIdInEveryLanguage) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"A", u"B"}}, {"fr-FR", {u"Un"}}}));
  EFI_STRING_ID id = 0;
  ASSERT_EQ(strings->NewString(strings, handle, &id, "en-US", nullptr, u"C", nullptr), EFI_SUCCESS);
  // English used 1 and 2, French only 1. The new id is 3, past the highest of them, though French
  // alone could have taken 2.
  EXPECT_EQ(id, 3);
  EXPECT_EQ(Get("en-US", handle, 3), u"C");
  EFI_STATUS status = EFI_SUCCESS;
  Get("fr-FR", handle, 3, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "reserved in French, but with no text yet";
  // Works only because NewString reserved id 3 in the French package; SetString does not create
  // ids.
  ASSERT_EQ(strings->SetString(strings, handle, 3, "fr-FR", u"Trois", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("fr-FR", handle, 3), u"Trois");

  // A language the list lacks gets its own package, named by a string of its own.
  ASSERT_EQ(strings->NewString(strings, handle, &id, "de-DE", u"Deutsch", u"Vier", nullptr), EFI_SUCCESS);
  // Two ids were used up: 4 for the language's name "Deutsch" and 5 for the text. The caller gets
  // back only the id of the text.
  EXPECT_EQ(id, 5);
  EXPECT_EQ(Get("de-DE", handle, 4), u"Deutsch");
  EXPECT_EQ(Get("de-DE", handle, 5), u"Vier");
  EXPECT_EQ(Languages(handle), "en-US;fr-FR;de-DE");

  // What was added survives an export and a fresh import.
  UINTN size = 0;
  ASSERT_EQ(database->ExportPackageLists(database, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> exported(size);
  ASSERT_EQ(database->ExportPackageLists(database, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(exported.data())), EFI_SUCCESS);
  // A second database, so the check depends on the exported bytes alone and the list's GUID does
  // not collide with the one already registered.
  HiiDatabase other;
  EFI_HII_HANDLE copy = nullptr;
  ASSERT_EQ(other.NewPackageList(exported, nullptr, &copy), EFI_SUCCESS);
  // Packages keep their order through the export: index 1 is French, index 2 the German package
  // that NewString created.
  EXPECT_EQ(other.Find(copy)->strings[1].strings.at(3), u"Trois");
  EXPECT_EQ(other.Find(copy)->strings[2].languageName, 4);
}

// SetString replaces text under an id the package already accounts for. Id 0, the first id past
// the end and a language the list lacks all give EFI_NOT_FOUND; for the missing language GetString
// answers EFI_INVALID_LANGUAGE instead.
TEST_F(HiiDatabaseTest, SetStringOnlyWhereThePackageHasTheId) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"A", u"B"}}}));
  EXPECT_EQ(strings->SetString(strings, handle, 2, "en-US", u"Bee", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("en-US", handle, 2), u"Bee");
  EXPECT_EQ(strings->SetString(strings, handle, 0, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->SetString(strings, handle, 3, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->SetString(strings, handle, 1, "fr-FR", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->SetString(strings, handle, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  int notAHandle = 0;
  EXPECT_EQ(strings->SetString(strings, &notAHandle, 1, "en-US", u"x", nullptr), EFI_NOT_FOUND);
}

// Skipping 0xFFFE ids from 1 leaves the string on 0xFFFF, the largest 16-bit id. The next would be
// 0x10000, so NewString has to refuse instead of wrapping round to 0, and the caller's id stays as
// it was.
TEST_F(HiiDatabaseTest, NewStringStopsAtTheLastId) {
  EFI_HII_HANDLE handle = Add(PackageListBytes(kListA, {StringPackageBytes("en-US", StringBlocks().Skip2(0xFFFE).Ucs2(u"last").End())}));
  EFI_STRING_ID id = 0;
  EXPECT_EQ(strings->NewString(strings, handle, &id, "en-US", nullptr, u"one too many", nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(id, 0);
  int notAHandle = 0;
  EXPECT_EQ(strings->NewString(strings, &notAHandle, &id, "en-US", nullptr, u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->NewString(strings, handle, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
}

// Covers ownership of the input and what a refused list leaves behind. The overwrite below starts
// at byte 20, after the 16-byte GUID and 4-byte length, so it destroys the packages but not the
// list header.
TEST_F(HiiDatabaseTest, NewPackageListCopiesAndChecks) {
  auto bytes = MakeStringPackageList(kListA, {{"en-US", {u"Original"}}});
  EFI_HII_HANDLE handle = Add(bytes);
  // The driver's buffer is the driver's: changing it later changes nothing in the database.
  std::fill(bytes.begin() + 20, bytes.end(), 0xFF);
  EXPECT_EQ(Get("en-US", handle, 1), u"Original");

  EFI_HII_HANDLE again = nullptr;
  const auto sameGuid = MakeStringPackageList(kListA, {{"fr-FR", {u"x"}}});
  // A GUID can be registered only once at a time, even when the second list brings a different
  // language.
  EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(sameGuid.data()), nullptr, &again), EFI_INVALID_PARAMETER);
  auto broken = MakeStringPackageList(kListB, {{"en-US", {u"x"}}});
  // The last four bytes are the end package, so the fifth from the end is the string package's
  // final byte. The list uses another GUID so that it cannot be refused as a duplicate.
  broken[broken.size() - 5] = EFI_HII_SIBT_STRING_UCS2;  // the end block becomes an open string
  EXPECT_TRUE(EFI_ERROR(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(broken.data()), nullptr, &again)));
  EXPECT_EQ(again, nullptr);
  // Neither refused list was added; only the first one is registered.
  EXPECT_EQ(db.Handles().size(), 1u);
  EXPECT_EQ(database->NewPackageList(database, nullptr, nullptr, &again), EFI_INVALID_PARAMETER);
  EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data()), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The three lists hold strings only, strings and forms, and one GUID package. List b's string
// package has no strings in it and still counts for the type. A GUID must be given with the GUID
// type and with no other.
TEST_F(HiiDatabaseTest, ListPackageListsByTypeAndGuid) {
  EFI_HII_HANDLE a = Add(MakeStringPackageList(kListA, {{"en-US", {u"x"}}}));
  EFI_HII_HANDLE b = Add(PackageListBytes(kListB, {StringPackageBytes("en-US", StringBlocks().End()), PackageBytes(EFI_HII_PACKAGE_FORMS, {1, 2})}));
  EFI_HII_HANDLE c = Add(PackageListBytes(kListC, {GuidPackage(kGuidPackageName)}));

  struct Case {
    const char *what;
    UINT8 type;
    const EFI_GUID *guid;
    EFI_STATUS status;
    // In order of registration, which the comparison below also checks.
    std::vector<EFI_HII_HANDLE> handles;
  };
  constexpr EFI_GUID kOtherName = {0xB0000002, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
  const Case cases[] = {
      {"all", EFI_HII_PACKAGE_TYPE_ALL, nullptr, EFI_SUCCESS, {a, b, c}},
      {"strings", EFI_HII_PACKAGE_STRINGS, nullptr, EFI_SUCCESS, {a, b}},
      {"forms", EFI_HII_PACKAGE_FORMS, nullptr, EFI_SUCCESS, {b}},
      {"GUID package by its GUID", EFI_HII_PACKAGE_TYPE_GUID, &kGuidPackageName, EFI_SUCCESS, {c}},
      {"GUID nobody has", EFI_HII_PACKAGE_TYPE_GUID, &kOtherName, EFI_NOT_FOUND, {}},
      {"type nobody has", EFI_HII_PACKAGE_FONTS, nullptr, EFI_NOT_FOUND, {}},
      {"GUID type without a GUID", EFI_HII_PACKAGE_TYPE_GUID, nullptr, EFI_INVALID_PARAMETER, {}},
      {"a GUID with another type", EFI_HII_PACKAGE_STRINGS, &kGuidPackageName, EFI_INVALID_PARAMETER, {}},
  };
  // The first call passes size 0. Where handles are expected it must answer EFI_BUFFER_TOO_SMALL
  // with the size needed; in the other cases it must already give the final error, so no second
  // call is made.
  for (const auto &cs : cases) {
    EFI_HII_HANDLE handles[4] = {};
    UINTN size = 0;
    EFI_STATUS status = database->ListPackageLists(database, cs.type, cs.guid, &size, nullptr);
    if (cs.status == EFI_SUCCESS) {
      ASSERT_EQ(status, EFI_BUFFER_TOO_SMALL) << cs.what;
      EXPECT_EQ(size, cs.handles.size() * sizeof(EFI_HII_HANDLE)) << cs.what;
      size = sizeof(handles);
      status = database->ListPackageLists(database, cs.type, cs.guid, &size, handles);
    }
    EXPECT_EQ(status, cs.status) << cs.what;
    if (cs.status == EFI_SUCCESS) {
      // The count comes from the size the call wrote back, not from the array's length, so one
      // handle too many or too few fails the comparison.
      EXPECT_EQ(std::vector<EFI_HII_HANDLE>(handles, handles + size / sizeof(EFI_HII_HANDLE)), cs.handles) << cs.what;
    }
  }
}

// A handle exports one list; a null handle exports all of them, back to back in order of
// registration.
TEST_F(HiiDatabaseTest, ExportOneOrAll) {
  const auto first = MakeStringPackageList(kListA, {{"en-US", {u"x"}}});
  const auto second = PackageListBytes(kListB, {PackageBytes(EFI_HII_PACKAGE_FORMS, {1, 2, 3})});
  EFI_HII_HANDLE a = Add(first);
  Add(second);
  UINTN size = 0;
  ASSERT_EQ(database->ExportPackageLists(database, a, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> one(size);
  ASSERT_EQ(database->ExportPackageLists(database, a, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(one.data())), EFI_SUCCESS);
  EXPECT_EQ(one, first) << "a list written in our builder's form exports byte for byte";

  size = 0;
  ASSERT_EQ(database->ExportPackageLists(database, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> all(size);
  ASSERT_EQ(database->ExportPackageLists(database, nullptr, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(all.data())), EFI_SUCCESS);
  // Each list keeps its own header and end package, so the full export is plain concatenation with
  // nothing added between or around the lists.
  std::vector<UINT8> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(all, expected);

  int notAHandle = 0;
  // Offers a buffer that is large enough, so the bad handle is the only reason left to refuse.
  size = all.size();
  EXPECT_EQ(database->ExportPackageLists(database, &notAHandle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(all.data())), EFI_NOT_FOUND);
  // A nonzero size with a null buffer is refused, unlike the size query with 0 above.
  size = 8;
  EXPECT_EQ(database->ExportPackageLists(database, a, &size, nullptr), EFI_INVALID_PARAMETER);
}

// A removed handle stops working for removal and lookup alike, while the other list keeps its
// handle and its text.
TEST_F(HiiDatabaseTest, RemovedListsAreGoneForGood) {
  EFI_HII_HANDLE a = Add(MakeStringPackageList(kListA, {{"en-US", {u"x"}}}));
  EFI_HII_HANDLE b = Add(MakeStringPackageList(kListB, {{"en-US", {u"y"}}}));
  ASSERT_EQ(database->RemovePackageList(database, a), EFI_SUCCESS);
  EXPECT_EQ(database->RemovePackageList(database, a), EFI_NOT_FOUND);
  EFI_STATUS status = EFI_SUCCESS;
  Get("en-US", a, 1, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(Get("en-US", b, 1), u"y");
  EXPECT_EQ(db.Handles(), std::vector<EFI_HII_HANDLE>{b});
  // Its GUID may be registered again.
  EXPECT_NE(Add(MakeStringPackageList(kListA, {{"en-US", {u"z"}}})), nullptr);
}

// An update works by package type: each type present in the update loses all its old packages
// first, and types it does not mention stay. Here the update brings one string package, so both
// old languages go and the forms package remains.
TEST_F(HiiDatabaseTest, UpdateReplacesPackagesOfTheTypesItBrings) {
  EFI_HII_HANDLE handle = Add(PackageListBytes(kListA, {StringPackageBytes("en-US", StringBlocks().Ucs2(u"old").End()),
                                                        StringPackageBytes("fr-FR", StringBlocks().Ucs2(u"vieux").End()),
                                                        PackageBytes(EFI_HII_PACKAGE_FORMS, {7})}));
  const auto update = PackageListBytes(kListA, {StringPackageBytes("en-US", StringBlocks().Ucs2(u"new").End())});
  ASSERT_EQ(database->UpdatePackageList(database, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())), EFI_SUCCESS);
  EXPECT_EQ(Get("en-US", handle, 1), u"new");
  EFI_STATUS status = EFI_SUCCESS;
  // EFI_INVALID_LANGUAGE shows that the whole French package is gone; a package that had merely
  // lost id 1 would give EFI_NOT_FOUND.
  Get("fr-FR", handle, 1, &status);
  EXPECT_EQ(status, EFI_INVALID_LANGUAGE) << "every string package went, the French one too";
  EXPECT_TRUE(db.Find(handle)->HasType(EFI_HII_PACKAGE_FORMS));
}

// GUID packages are the exception to replacement by type: one is replaced only by a package that
// carries the same GUID.
TEST_F(HiiDatabaseTest, UpdateReplacesGuidPackagesOfTheSameGuidOnly) {
  constexpr EFI_GUID kOtherName = {0xB0000002, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
  EFI_HII_HANDLE handle = Add(PackageListBytes(kListA, {GuidPackage(kGuidPackageName), GuidPackage(kOtherName)}));
  auto fresh = GuidPackage(kGuidPackageName);
  // Differs from the old package's 0xAB, so the comparison below can tell the new bytes from the
  // old ones.
  fresh.back() = 0xCD;
  const auto update = PackageListBytes(kListA, {fresh});
  ASSERT_EQ(database->UpdatePackageList(database, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())), EFI_SUCCESS);
  const PackageList *list = db.Find(handle);
  // The old package with the matching GUID was at index 0. The survivor moves up to that place and
  // the new package follows it at index 1.
  ASSERT_EQ(list->packages.size(), 2u);
  EXPECT_TRUE(list->HasGuidPackage(kOtherName));
  EXPECT_EQ(list->packages[1].bytes, fresh) << "the package of the same GUID was replaced by the new one";
  int notAHandle = 0;
  EXPECT_EQ(database->UpdatePackageList(database, &notAHandle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, PackageListHandleNamesNoDriverWhenNoneWasGiven) {
  EFI_HII_HANDLE handle = Add(MakeStringPackageList(kListA, {{"en-US", {u"x"}}}));
  // Any non-null value would do; its own address serves, so the null expected below must have been
  // written by the call.
  EFI_HANDLE driver = &driver;
  ASSERT_EQ(database->GetPackageListHandle(database, handle, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, nullptr);
  int notAHandle = 0;
  // An unknown handle is EFI_INVALID_PARAMETER here, where the other calls in these tests answer
  // EFI_NOT_FOUND.
  EXPECT_EQ(database->GetPackageListHandle(database, &notAHandle, &driver), EFI_INVALID_PARAMETER);
}

// Boot services that know one driver handle and its device path.
struct DriverHandles {
  // Static because the HandleProtocol lambda below becomes a plain function pointer and so cannot
  // capture an object. The bytes are therefore shared by all instances, and a test that sets them
  // has to clear them again.
  static std::vector<UINT8> &Path() {
    static std::vector<UINT8> path;
    return path;
  }
  // A made-up value that is only compared, never dereferenced.
  static EFI_HANDLE Driver() { return reinterpret_cast<EFI_HANDLE>(0x5D5D0000); }
  // Zeroed, so every service except HandleProtocol is a null pointer, and a database that called
  // another one would crash the test.
  EFI_BOOT_SERVICES bs{};
  DriverHandles() {
    bs.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID *guid, void **interface) -> EFI_STATUS {
      // An empty path stands for a driver without a device path.
      if (handle != Driver() || *guid != kEfiDevicePathProtocolGuid || Path().empty()) return EFI_UNSUPPORTED;
      *interface = Path().data();
      return EFI_SUCCESS;
    };
  }
};

// Registering a list for a driver appends a device path package to it and remembers the driver for
// GetPackageListHandle.
TEST(HiiDatabaseDriverHandle, ListRegisteredForADriverCarriesItsDevicePath) {
  DriverHandles handles;
  // Declared after `handles`, so it is destroyed first and its boot services pointer stays valid
  // for its whole life.
  HiiDatabase db(&handles.bs);
  // A 12-byte ACPI node and the 4-byte end node, 16 bytes in all; bytes 2 and 3 of each node hold
  // its length, low byte first.
  const std::vector<UINT8> path = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  DriverHandles::Path() = path;
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db.NewPackageList(MakeStringPackageList(kListA, {{"en-US", {u"x"}}}), DriverHandles::Driver(), &handle), EFI_SUCCESS);
  const PackageList *list = db.Find(handle);
  // The caller's string package plus the one the database added after it.
  ASSERT_EQ(list->packages.size(), 2u);
  EXPECT_EQ(list->packages[1].bytes, PackageBytes(EFI_HII_PACKAGE_DEVICE_PATH, path));
  EFI_HANDLE driver = nullptr;
  ASSERT_EQ(db.Database()->GetPackageListHandle(db.Database(), handle, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, DriverHandles::Driver());

  // A path with no end within reach is left out; the list is registered all the same.
  DriverHandles::Path().assign(0x20000, 0x01);
  // With every byte 0x01, each node reads as type 1 with length 0x0101, so stepping 257 bytes at a
  // time meets no end node anywhere in the 0x20000 bytes.
  ASSERT_EQ(db.NewPackageList(MakeStringPackageList(kListB, {{"en-US", {u"y"}}}), DriverHandles::Driver(), &handle), EFI_SUCCESS);
  EXPECT_FALSE(db.Find(handle)->HasType(EFI_HII_PACKAGE_DEVICE_PATH));
  // The path is static and would otherwise outlive this test.
  DriverHandles::Path().clear();
}

}  // namespace
}  // namespace host::hii
