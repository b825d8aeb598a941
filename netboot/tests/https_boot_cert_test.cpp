// HttpsBootCertDxe on a host platform with the HII database and configuration routing: the page
// the out-of-band tool reads (through the form browser and the keyword strings), its
// configuration access, the hook's uploads and delete requests, and the form's removal once the
// delivery is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/hii/config_routing.h"
#include "host/hii/form_browser.h"
#include "host/hii/hii_database.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/https_boot_cert/https_boot_cert.h"
#include "netboot/tests/fixture.h"
#include "netboot/tls_ca_list.h"
#include "uefi/oob_files.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

constexpr EFI_GUID kZeroOwner{};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr char kTitle[] = "Havrox HTTP BOOT Form";

std::vector<UINT8> Record(UINT8 id, const std::vector<UINT8> &contents) {
  std::vector<UINT8> record = {id, UINT8(contents.size()), UINT8(contents.size() >> 8)};
  record.insert(record.end(), contents.begin(), contents.end());
  return record;
}

std::vector<UINT8> Joined(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<UINT8> Bytes(const std::string &text) { return std::vector<UINT8>(text.begin(), text.end()); }

class HttpsBootCertTest : public NetbootTest {
 protected:
  void SetUp() override {
    NetbootTest::SetUp();
    ASSERT_EQ(hii_.Install(platform_->BootServices()), EFI_SUCCESS);
    ASSERT_EQ(routing_.Install(platform_->BootServices()), EFI_SUCCESS);
    ResetCertState();
    builtIn_ = BuiltInCa();
    a_ = Fixture("ca_a.der");
    b_ = Fixture("ca_b.der");
  }
  void TearDown() override {
    ResetCertState();
    NetbootTest::TearDown();
  }
  void Start() { ASSERT_EQ(HttpsBootCertEntry(image_, platform_->SystemTable()), EFI_SUCCESS); }

  // One write of the BMC side, handed to the driver's hook.
  EFI_STATUS Deliver(const std::u16string &name, const EFI_GUID &guid, std::vector<UINT8> data) {
    HttpsBootCertState &s = CertState();
    if (s.hook.OobUpdateVariable == nullptr) return EFI_NOT_STARTED;
    std::u16string copy = name;
    EFI_GUID g = guid;
    return s.hook.OobUpdateVariable(&s.hook, copy.data(), &g, data.empty() ? nullptr : data.data(), data.size());
  }
  EFI_STATUS Upload(const std::vector<UINT8> &files) { return Deliver(u"VEQ_FILES", kVeqFilesGuid, files); }
  EFI_STATUS Choose(UINT8 choice, size_t size = kHvxHttpBootOobCfgSize) {
    std::vector<UINT8> config(size, 0);
    if (size > kHttpBootOobCfgDelete) config[kHttpBootOobCfgDelete] = choice;
    return Deliver(u"HvxHttpBootOobCfg", kHttpsBootCertVarStoreGuid, config);
  }
  std::vector<UINT8> Stored() { return Variable(kTlsCaCertificateName, kTlsCaCertificateGuid); }
  void StoreBuiltInAndTwo() {
    SetVariable(kTlsCaCertificateName, kTlsCaCertificateGuid, kNvBs,
                Joined({X509List(kBuiltInTlsCaFileGuid, {builtIn_}), X509List(kZeroOwner, {a_}), X509List(kZeroOwner, {b_})}));
  }
  const host::hii::BrowserPage *Page(host::hii::FormBrowser &browser) {
    if (browser.Load() != EFI_SUCCESS) return nullptr;
    for (const auto &page : browser.Pages())
      if (browser.Text(page, page.formset.title) == kTitle) return &page;
    return nullptr;
  }
  std::u16string Keyword(EFI_STRING_ID id) {
    EFI_HII_STRING_PROTOCOL *strings = nullptr;
    if (gBS->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<void **>(&strings)) != EFI_SUCCESS) return u"?";
    CHAR16 text[64] = {};
    UINTN size = sizeof(text);
    if (strings->GetString(strings, kOobKeywordLanguage, CertState().hiiHandle, id, text, &size, nullptr) != EFI_SUCCESS) return u"?";
    return text;
  }

  host::hii::HiiDatabase hii_;
  host::hii::HiiConfigRouting routing_;
  std::vector<UINT8> builtIn_, a_, b_;
};

TEST_F(HttpsBootCertTest, PageCarriesTheUploadFieldAndTheDeleteChoice) {
  // Whatever the last boot left in the storage is gone at the start.
  SetVariable(kHvxHttpBootOobCfgName, kHttpsBootCertFormsetGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<UINT8>(kHvxHttpBootOobCfgSize, 0x41));
  Start();
  UINT32 attributes = 0;
  EXPECT_EQ(Variable(kHvxHttpBootOobCfgName, kHttpsBootCertFormsetGuid, &attributes), std::vector<UINT8>(kHvxHttpBootOobCfgSize, 0));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);

  host::hii::FormBrowser browser(platform_->BootServices());
  const host::hii::BrowserPage *page = Page(browser);
  ASSERT_NE(page, nullptr) << "no form set titled " << kTitle;
  const host::hii::IfrFormset &set = page->formset;
  EXPECT_EQ(set.guid, kHttpsBootCertFormsetGuid);
  EXPECT_EQ(set.classId, 1);
  EXPECT_EQ(set.subClass, 0xFF);
  ASSERT_EQ(set.stores.size(), 1u);
  EXPECT_EQ(set.stores[0].id, kHttpsBootCertVarStoreId);
  EXPECT_EQ(set.stores[0].guid, kHttpsBootCertVarStoreGuid);
  EXPECT_EQ(set.stores[0].size, kHvxHttpBootOobCfgSize);
  EXPECT_EQ(set.stores[0].name, u"HvxHttpBootOobCfg");
  ASSERT_EQ(set.forms.size(), 1u);
  EXPECT_EQ(set.forms[0].id, kHttpsBootCertFormId);
  EXPECT_EQ(browser.Text(*page, set.forms[0].title), "Havrox HTTP BOOT MAIN");
  std::vector<const host::hii::IfrStatement *> questions;
  for (const auto &s : set.forms[0].statements)
    if (s.IsQuestion()) questions.push_back(&s);
  ASSERT_EQ(questions.size(), 2u);
  const auto &upload = *questions[0];
  EXPECT_EQ(upload.opcode, EFI_IFR_STRING_OP);
  EXPECT_EQ(upload.offset, 0);
  EXPECT_EQ(upload.maxSize, 255);
  EXPECT_EQ(upload.flags & EFI_IFR_FLAG_RESET_REQUIRED, EFI_IFR_FLAG_RESET_REQUIRED);
  EXPECT_EQ(browser.Text(*page, upload.prompt), "Enroll HTTPS Boot TLS Certificate");
  EXPECT_EQ(browser.Text(*page, upload.help), "$HVXFU03$Enroll HTTPS Boot TLS Certificate with type .cer,.der,.crt,.pem");
  const auto &choice = *questions[1];
  EXPECT_EQ(choice.opcode, EFI_IFR_ONE_OF_OP);
  EXPECT_EQ(choice.offset, kHttpBootOobCfgDelete);
  EXPECT_EQ(choice.width, 1u);
  ASSERT_EQ(choice.options.size(), 2u);
  EXPECT_EQ(browser.Text(*page, choice.options[0].text), "Do Nothing");
  EXPECT_EQ(choice.options[0].value, 0u);
  EXPECT_EQ(choice.options[0].flags & (EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG), EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG);
  EXPECT_EQ(browser.Text(*page, choice.options[1].text), "Delete all TLS Certificate");
  EXPECT_EQ(choice.options[1].value, 1u);
  EXPECT_EQ(browser.Text(*page, choice.help), "Delete all TLS Certificate except BIOS default built-in TLS Certificate 14A19805-3DAD-15CF-AE1D-3524A79A12E4");
  // The out-of-band tool finds the questions by keyword, at the prompts' ids.
  EXPECT_EQ(Keyword(upload.prompt), u"COMMN0C2");
  EXPECT_EQ(Keyword(choice.prompt), u"COMMN0C3");
  EXPECT_EQ(Keyword(1), u"x-QEL");
}

TEST_F(HttpsBootCertTest, ConsoleChangesAreOnlyStored) {
  StoreBuiltInAndTwo();
  Start();
  host::hii::FormBrowser browser(platform_->BootServices());
  ASSERT_NE(Page(browser), nullptr);
  bool reset = false;
  std::string message;
  const UINTN writes = TlsCaWrites();
  ASSERT_EQ(browser.Apply({kTitle, "Delete HTTPS Boot TLS Certificate", "Delete all TLS Certificate"}, &reset, &message), EFI_SUCCESS) << message;
  EXPECT_TRUE(reset);
  ASSERT_EQ(browser.Apply({kTitle, "Enroll HTTPS Boot TLS Certificate", "ca.pem"}, &reset, &message), EFI_SUCCESS) << message;
  const auto stored = Variable(kHvxHttpBootOobCfgName, kHttpsBootCertFormsetGuid);
  ASSERT_EQ(stored.size(), kHvxHttpBootOobCfgSize);
  EXPECT_EQ(stored[kHttpBootOobCfgDelete], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored.data()), 12), std::string("c\0a\0.\0p\0e\0m\0", 12));
  EXPECT_EQ(TlsCaWrites(), writes) << "a console change deleted or enrolled a certificate";
  EXPECT_FALSE(CertState().deletePending);
}

TEST_F(HttpsBootCertTest, ExtractConfigAnswersOwnRequestsOnly) {
  Start();
  HttpsBootCertState &s = CertState();
  std::vector<UINT8> path(sizeof(s.devicePath));
  std::memcpy(path.data(), &s.devicePath, path.size());
  const std::u16string own = host::hii::ConfigHeader(kHttpsBootCertVarStoreGuid, u"HvxHttpBootOobCfg", path);
  const std::u16string foreign = host::hii::ConfigHeader(kHttpsBootCertFormsetGuid, u"HvxHttpBootOobCfg", path);
  const std::u16string otherName = host::hii::ConfigHeader(kHttpsBootCertVarStoreGuid, u"HvxSecureBootOobCfg", path);
  struct Case {
    const char *what;
    const CHAR16 *request;
    EFI_STATUS expected;
    UINTN bytes;
  };
  const std::u16string whole = own;
  const std::u16string part = own + u"&OFFSET=1fe&WIDTH=1";
  const Case cases[] = {
      {"no request: the whole storage", nullptr, EFI_SUCCESS, kHvxHttpBootOobCfgSize},
      {"own header without offset: widened", reinterpret_cast<const CHAR16 *>(whole.c_str()), EFI_SUCCESS, kHvxHttpBootOobCfgSize},
      {"one byte", reinterpret_cast<const CHAR16 *>(part.c_str()), EFI_SUCCESS, 1},
      {"the variable's GUID is not the store's", reinterpret_cast<const CHAR16 *>(foreign.c_str()), EFI_NOT_FOUND, 0},
      {"another store's name", reinterpret_cast<const CHAR16 *>(otherName.c_str()), EFI_NOT_FOUND, 0},
      {"not a header", u"OFFSET=0&WIDTH=1", EFI_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    const CHAR16 *progress = nullptr;
    CHAR16 *results = nullptr;
    EXPECT_EQ(s.access.ExtractConfig(&s.access, c.request, &progress, &results), c.expected) << c.what;
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(results, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(results, nullptr) << c.what;
    std::u16string answer(results);
    gBS->FreePool(results);
    std::vector<UINT8> block(kHvxHttpBootOobCfgSize, 0xEE);
    size_t needed = 0, at = 0;
    EXPECT_EQ(host::hii::ConfigToBlock(answer, block, needed, at), EFI_SUCCESS) << c.what;
    EXPECT_EQ(size_t(std::count(block.begin(), block.end(), 0)), c.bytes) << c.what << ": the storage's bytes in the answer";
  }
  const CHAR16 *progress = nullptr;
  CHAR16 *results = nullptr;
  EXPECT_EQ(s.access.ExtractConfig(&s.access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.access.ExtractConfig(&s.access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.access.RouteConfig(&s.access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.access.RouteConfig(&s.access, reinterpret_cast<const CHAR16 *>((foreign + u"&OFFSET=1fe&WIDTH=1&VALUE=01").c_str()), &progress), EFI_NOT_FOUND);
  // A value past the storage is refused and nothing is stored.
  EXPECT_NE(s.access.RouteConfig(&s.access, reinterpret_cast<const CHAR16 *>((own + u"&OFFSET=1ff&WIDTH=1&VALUE=01").c_str()), &progress), EFI_SUCCESS);
  EXPECT_EQ(Variable(kHvxHttpBootOobCfgName, kHttpsBootCertFormsetGuid), std::vector<UINT8>(kHvxHttpBootOobCfgSize, 0));
}

TEST_F(HttpsBootCertTest, UploadsAndDeleteRequests) {
  Start();
  const auto builtIn = X509List(kBuiltInTlsCaFileGuid, {builtIn_});
  const auto listA = X509List(kZeroOwner, {a_});
  const auto listB = X509List(kZeroOwner, {b_});
  // Two id-3 records enroll two lists, each with the all-zero owner; other ids are not ours.
  EXPECT_EQ(Upload(Joined({Record(3, a_), Record(6, b_), Record(3, b_)})), EFI_SUCCESS);
  EXPECT_EQ(Stored(), Joined({listA, listB}));

  // A delete request on the built-in CA and two uploads leaves the built-in one.
  variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
  StoreBuiltInAndTwo();
  EXPECT_EQ(Choose(1), EFI_SUCCESS);
  EXPECT_EQ(Stored(), builtIn);
  EXPECT_TRUE(CertState().deletePending);
  EXPECT_EQ(DeleteTlsCaCertificates(), EFI_NOT_FOUND) << "only the built-in one is left";
  // A second request finds nothing to delete and writes nothing.
  const UINTN writes = TlsCaWrites();
  EXPECT_EQ(Choose(1), EFI_SUCCESS);
  EXPECT_EQ(TlsCaWrites(), writes);

  // With a delete pending, uploads of the same boot are not enrolled.
  EXPECT_EQ(Upload(Record(3, a_)), EFI_SUCCESS);
  EXPECT_EQ(Stored(), builtIn);
  // Choice 0 clears the flag and deletes nothing; the next upload is enrolled.
  EXPECT_EQ(Choose(0), EFI_SUCCESS);
  EXPECT_FALSE(CertState().deletePending);
  EXPECT_EQ(Stored(), builtIn);
  EXPECT_EQ(Upload(Record(3, a_)), EFI_SUCCESS);
  EXPECT_EQ(Stored(), Joined({builtIn, listA}));
  // An upload delivered before a delete in one delivery is deleted with the rest.
  EXPECT_EQ(Upload(Record(3, b_)), EFI_SUCCESS);
  EXPECT_EQ(Choose(1), EFI_SUCCESS);
  EXPECT_EQ(Stored(), builtIn);
}

TEST_F(HttpsBootCertTest, OnlyCertificatesAreEnrolled) {
  Start();
  const std::string pemA(reinterpret_cast<const char *>(Fixture("ca_a.pem").data()), Fixture("ca_a.pem").size());
  const std::string pemB(reinterpret_cast<const char *>(Fixture("ca_b.pem").data()), Fixture("ca_b.pem").size());
  std::string crlf;
  for (char c : pemA) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string body = pemA.substr(pemA.find('\n') + 1, pemA.find("-----END") - pemA.find('\n') - 1);
  struct Case {
    const char *what;
    std::vector<UINT8> file;
    std::vector<std::vector<UINT8>> enrolled;  // in DER
  };
  auto trailing = a_;
  trailing.push_back(0);
  auto cut = a_;
  cut.resize(a_.size() - 1);
  // A DER certificate whose subject holds a PEM marker is still DER.
  auto withMarker = a_;
  const std::string cnText = "Upload CA a", marker = "-----BEGIN ";
  const auto cn = std::search(withMarker.begin(), withMarker.end(), cnText.begin(), cnText.end());
  ASSERT_NE(cn, withMarker.end());
  std::copy(marker.begin(), marker.end(), cn);
  auto flipped = a_;
  flipped[1] ^= 0x01;  // the outer length no longer fits
  const Case cases[] = {
      {"DER", a_, {a_}},
      {"DER holding a PEM marker", withMarker, {withMarker}},
      {"PEM becomes DER", Bytes(pemA), {a_}},
      {"PEM with CRLF and text before it", Bytes("subject=CN = Upload CA a\r\n" + crlf), {a_}},
      {"two PEM blocks become two lists", Bytes(pemA + pemB), {a_, b_}},
      {"DER with a byte behind it", trailing, {}},
      {"DER cut short", cut, {}},
      {"DER whose length is wrong", flipped, {}},
      {"not a certificate", Bytes("hello, firmware"), {}},
      {"a private key block", Bytes("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n"), {}},
      {"a certificate and a key: nothing of it", Bytes(pemA + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), {}},
      {"PEM without its end", Bytes("-----BEGIN CERTIFICATE-----\n" + body), {}},
      {"PEM whose base64 is broken", Bytes("-----BEGIN CERTIFICATE-----\n" + body.substr(0, body.size() - 3) + "*\n-----END CERTIFICATE-----\n"), {}},
      {"PEM with data after its padding", Bytes("-----BEGIN CERTIFICATE-----\nAA==AAAA\n-----END CERTIFICATE-----\n"), {}},
      {"an empty PEM block", Bytes("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"), {}},
  };
  for (const Case &c : cases) {
    variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
    EXPECT_EQ(EnrollTlsCaCertificate(c.file.data(), c.file.size()), c.enrolled.empty() ? EFI_UNSUPPORTED : EFI_SUCCESS) << c.what;
    std::vector<UINT8> expected;
    for (const auto &der : c.enrolled) {
      const auto list = X509List(kZeroOwner, {der});
      expected.insert(expected.end(), list.begin(), list.end());
    }
    EXPECT_EQ(Stored(), expected) << c.what;
    // Through the hook as well, with the same outcome.
    variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
    EXPECT_EQ(Upload(Record(3, c.file)), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Stored(), expected) << c.what;
  }
  EXPECT_EQ(EnrollTlsCaCertificate(nullptr, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnrollTlsCaCertificate(a_.data(), 0), EFI_INVALID_PARAMETER);
}

TEST_F(HttpsBootCertTest, HostileWritesLoseNothing) {
  StoreBuiltInAndTwo();
  Start();
  const auto before = Stored();
  const UINTN writes = TlsCaWrites();
  struct Case {
    const char *what;
    std::u16string name;
    EFI_GUID guid;
    std::vector<UINT8> data;
    EFI_STATUS expected;
  };
  std::vector<UINT8> deleteAll(kHvxHttpBootOobCfgSize, 0);
  deleteAll[kHttpBootOobCfgDelete] = 1;
  std::vector<UINT8> shortDelete(kHvxHttpBootOobCfgSize - 1, 1);
  const auto truncated = Joined({Record(3, a_)});
  const Case cases[] = {
      {"a short storage: nothing can be chosen", u"HvxHttpBootOobCfg", kHttpsBootCertVarStoreGuid, shortDelete, EFI_BAD_BUFFER_SIZE},
      {"no data", u"HvxHttpBootOobCfg", kHttpsBootCertVarStoreGuid, {}, EFI_BAD_BUFFER_SIZE},
      {"the delete under the variable's own GUID", u"HvxHttpBootOobCfg", kHttpsBootCertFormsetGuid, deleteAll, EFI_SUCCESS},
      {"a longer name", u"HvxHttpBootOobCfgX", kHttpsBootCertVarStoreGuid, deleteAll, EFI_SUCCESS},
      {"a shorter name", u"HvxHttpBootOob", kHttpsBootCertVarStoreGuid, deleteAll, EFI_SUCCESS},
      {"VEQ_FILES under another GUID", u"VEQ_FILES", kHttpsBootCertVarStoreGuid, Record(3, a_), EFI_SUCCESS},
      {"a record cut short", u"VEQ_FILES", kVeqFilesGuid, std::vector<UINT8>(truncated.begin(), truncated.end() - 1), EFI_SUCCESS},
      {"a header cut short", u"VEQ_FILES", kVeqFilesGuid, {3, 0x10}, EFI_SUCCESS},
      {"an empty record", u"VEQ_FILES", kVeqFilesGuid, {3, 0, 0}, EFI_SUCCESS},
      {"an empty upload", u"VEQ_FILES", kVeqFilesGuid, {}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Deliver(c.name, c.guid, c.data), c.expected) << c.what;
    EXPECT_EQ(Stored(), before) << c.what;
    EXPECT_EQ(TlsCaWrites(), writes) << c.what;
    EXPECT_FALSE(CertState().deletePending) << c.what;
  }
  // A null name or GUID is no one's.
  HttpsBootCertState &s = CertState();
  EFI_GUID guid = kVeqFilesGuid;
  EXPECT_EQ(s.hook.OobUpdateVariable(&s.hook, nullptr, &guid, deleteAll.data(), deleteAll.size()), EFI_SUCCESS);
  std::u16string name = u"HvxHttpBootOobCfg";
  EXPECT_EQ(s.hook.OobUpdateVariable(&s.hook, name.data(), nullptr, deleteAll.data(), deleteAll.size()), EFI_SUCCESS);
  // The records before a truncated one still count.
  variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
  const auto two = Joined({Record(3, a_), Record(3, b_)});
  EXPECT_EQ(Upload(std::vector<UINT8>(two.begin(), two.end() - 10)), EFI_SUCCESS);
  EXPECT_EQ(Stored(), X509List(kZeroOwner, {a_}));
}

TEST_F(HttpsBootCertTest, FormGoesWhenTheDeliveryIsOver) {
  Start();
  {
    host::hii::FormBrowser browser(platform_->BootServices());
    ASSERT_NE(Page(browser), nullptr);
  }
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kHvxOobDataReadyGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  host::hii::FormBrowser browser(platform_->BootServices());
  EXPECT_EQ(Page(browser), nullptr) << "the form outlived the delivery";
  EXPECT_EQ(CertState().hiiHandle, nullptr);
  EXPECT_EQ(CertState().dataReady, nullptr);
  // The hook stays: uploads still work.
  EXPECT_EQ(Upload(Record(3, a_)), EFI_SUCCESS);
  EXPECT_EQ(Stored(), X509List(kZeroOwner, {a_}));
}

TEST_F(HttpsBootCertTest, StartWithoutTheHiiDatabaseKeepsTheHook) {
  // A platform whose database is missing: the page is not published, the hook still serves.
  void *database = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database), EFI_SUCCESS);
  EFI_HANDLE dbHandle = nullptr;
  UINTN size = sizeof(dbHandle);
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &kEfiHiiDatabaseProtocolGuid, nullptr, &size, &dbHandle), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(dbHandle, &kEfiHiiDatabaseProtocolGuid, database), EFI_SUCCESS);
  Start();
  EXPECT_EQ(CertState().hiiHandle, nullptr);
  EXPECT_TRUE(Variable(kHvxHttpBootOobCfgName, kHttpsBootCertFormsetGuid).empty()) << "the rest of the start is left undone";
  EXPECT_EQ(Upload(Record(3, a_)), EFI_SUCCESS);
  EXPECT_EQ(Stored(), X509List(kZeroOwner, {a_}));
}

}  // namespace
}  // namespace netboot::testing
