// SecureBootOobKeysDxe on a host platform: the in-memory variable service (which checks the form
// and order of authenticated writes, and refuses what the test's check refuses), the HII database
// and configuration routing, and a SystemAccess interface that records what it is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_heap.h"
#include "host/core/reset.h"
#include "host/hii/config_routing.h"
#include "host/hii/form_browser.h"
#include "host/hii/hii_database.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "lib/uefi_lib.h"
#include "security/oob_keys/oob_keys.h"
#include "security/tests/vectors.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/digital_signature.h"
#include "variables/secure_boot_state.h"

namespace security::oob {
namespace {

using testing::Bytes;
using testing::Cert;
using testing::Esl;
using variables::kSystemAccessName;

// Non-volatile 1, boot-service 2, run-time 4 and time-based authenticated 0x20. The last one makes
// the variable service expect a descriptor ahead of the lists, which is why Seed builds one.
constexpr UINT32 kAttr = 0x27;

// Appends the object's bytes as they lie in memory. The width comes from the argument's type, so
// callers cast to UINT32 or UINT16; a plain size_t would add eight bytes and shift each later
// field.
template <typename T>
void Put(Bytes &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}
// Serves both for upload records and for chains of signature lists, since each carries its own
// length and follows the one before without a gap.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Id, 16-bit length low byte first, contents: 48 bytes under id 7 start with 07 30 00. Contents of
// 0x10000 bytes or more do not fit the length field.
Bytes Record(UINT8 id, const Bytes &contents) {
  Bytes out = {id, UINT8(contents.size()), UINT8(contents.size() >> 8)};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
// One list of one signature, as efitools writes it.
Bytes List(const EFI_GUID &type, const Bytes &data, const EFI_GUID &owner = kEfiGlobalVariableGuid) {
  // The list header takes 28 bytes (type GUID and three UINT32 sizes) and the owner GUID 16. For a
  // 32-byte hash the list size is 76 and the signature size 48; the header size between them is 0.
  Bytes out;
  Put(out, type);
  Put(out, UINT32(28 + 16 + data.size()));
  Put(out, UINT32(0));
  Put(out, UINT32(16 + data.size()));
  Put(out, owner);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// A complete time-based authenticated payload (as sign-efi-sig-list lays it out) around lists;
// the certificate bytes are not checked by the test's variable service.
Bytes Authenticated(const Bytes &lists, UINT16 year = 2031) {
  // The time takes bytes 0 to 15 and the certificate header 16 to 39, so the 32 certificate bytes
  // end at 72, where the lists begin. The length at 16 counts from its own field: 24 + 32 = 56,
  // and 16 + 56 = 72. The default year lies after the 2020 that Seed uses, so a replacement passes
  // the check on time order.
  Bytes out;
  EFI_TIME time{};
  time.Year = year;
  time.Month = 3;
  time.Day = 4;
  Put(out, time);
  const Bytes certificate(32, 0x5A);
  Put(out, UINT32(24 + certificate.size()));
  Put(out, UINT16(0x0200));
  Put(out, UINT16(WIN_CERT_TYPE_EFI_GUID));
  Put(out, kEfiCertTypePkcs7Guid);
  out.insert(out.end(), certificate.begin(), certificate.end());
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

// The tests read results in two places: the stored variables, and log_, one timeline filled by the
// authentication check, by RecordSystemAccess and, with guardCopy_ on, by GuardedSetVariable.
// Because all three append to the same list, a test can compare the order of opening access,
// writing keys and closing access in one step.
class OobKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<host::HostPlatform>();
    host::VariableServiceOptions options;
    options.authenticatedWrites = true;
    options.maxVariableSize = 0x8000;
    variables_ = std::make_unique<host::VariableService>(store_, options);
    ASSERT_EQ(variables_->Install(platform_->SystemTable()), EFI_SUCCESS);
    // Runs for authenticated writes only, so plain variables such as SystemAccess leave no "write"
    // entry of their own. The entry is made before the decision, so refused writes are logged too.
    variables_->SetAuthenticationCheck([this](const host::AuthenticatedWrite &write) {
      const std::string name(write.name.begin(), write.name.end());
      log_.push_back((write.payload.empty() ? "delete " : "write ") + name);
      // The named key's next two writes are refused (the replacement in one write, then the write
      // after the delete); the write back of the old key then passes.
      if (refuse_ != name || write.payload.empty()) return true;
      // With refuse_ set to "db", the first write is refused, the delete passes, the second write
      // is refused and clears the name, and the third passes. A replacement that gives up after
      // its first write never reaches 2, so the test has to clear refuse_ itself.
      if (++refused_ == 2) {
        refuse_.clear();
        refused_ = 0;
      }
      return false;
    });
    ASSERT_EQ(hii_.Install(platform_->BootServices()), EFI_SUCCESS);
    ASSERT_EQ(routing_.Install(platform_->BootServices()), EFI_SUCCESS);
    image_ = platform_->CreateTestImage("SecureBootOobKeysTest");
    platform_->Memory().SetOwner(image_);
    ASSERT_EQ(PlatformLibInit(image_, platform_->SystemTable()), EFI_SUCCESS);
    // The crypto code works inside this buffer until CryptoHeapDetach, so heap_ must not be
    // resized in between.
    heap_.assign(crypto::kCryptoHeapSize, 0);
    crypto::CryptoHeapAttach(heap_.data(), heap_.size());
    // Both resets come before the driver state is filled in; a later one would drop the
    // systemAccess pointer set below.
    ResetState();
    support::ResetState();
    access_.owner = this;
    access_.protocol.SetSystemAccess = RecordSystemAccess;
    State().systemAccess = &access_.protocol;
    // SetVariable has no self argument, so the replacement finds its test through this static. It
    // is set before the table entry is swapped, and the original entry is saved for forwarding.
    current_ = this;
    setVariable_ = gRT->SetVariable;
    gRT->SetVariable = GuardedSetVariable;
  }
  void TearDown() override {
    // The original function returns first: the replacement reads current_, which is null from the
    // next line on.
    gRT->SetVariable = setVariable_;
    current_ = nullptr;
    ResetState();
    support::ResetState();
    crypto::CryptoHeapDetach();
    PlatformLibRelease();
    variables_.reset();
    platform_.reset();
  }

  // The protocol must stay the first member, since RecordSystemAccess casts the protocol pointer
  // back to the whole struct to reach the owner.
  struct Access {
    QelSystemAccess protocol;
    OobKeysTest *owner;
  };
  // Entries read attributes:value, so "SystemAccess 2:0" opens access and "SystemAccess 2:1"
  // closes it, 2 being boot-service access. The entry comes before the simulated failure, which
  // lets tests see attempts that failed. On success the value is really stored, where
  // GuardedSetVariable looks it up.
  static EFI_STATUS EFIAPI RecordSystemAccess(QelSystemAccess *self, UINT32 attributes, UINT8 value) {
    OobKeysTest *t = reinterpret_cast<Access *>(self)->owner;
    t->log_.push_back("SystemAccess " + std::to_string(attributes) + ":" + std::to_string(value));
    if (t->accessFails_) return EFI_DEVICE_ERROR;
    return gRT->SetVariable(kSystemAccessName, &kSystemAccessGuid, attributes, 1, &value);
  }

  // The variable services' rule for the pending copy, in the tests that turn it on: a write or a
  // delete of it passes only while SystemAccess is 0 with boot-service attributes.
  static EFI_STATUS EFIAPI GuardedSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data) {
    OobKeysTest *t = current_;
    if (t->guardCopy_ && std::u16string_view(name) == kHvxOobKeyPendingName && *guid == kHvxOobKeyOwnerGuid) {
      // Starts as closed, so a missing SystemAccess variable refuses the write just as a value of
      // 1 does.
      UINT8 access = 1;
      UINTN accessSize = sizeof(access);
      UINT32 accessAttributes = 0;
      const bool open = gRT->GetVariable(kSystemAccessName, &kSystemAccessGuid, &accessAttributes, &accessSize, &access) == EFI_SUCCESS &&
                        accessAttributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && access == 0;
      // A size of 0 is a delete. refuseCopyDelete_ refuses that alone, even with access open,
      // while writes of the copy still pass.
      if (!open || (size == 0 && t->refuseCopyDelete_)) {
        t->log_.push_back("copy refused");
        return EFI_WRITE_PROTECTED;
      }
      t->log_.push_back(size == 0 ? "delete copy" : "write copy");
    }
    // Forwards to the saved function; calling through gRT would come straight back here.
    return t->setVariable_(name, guid, attributes, size, data);
  }

  // The buffer is as large as maxVariableSize, so a stored variable fits. Any failure gives
  // nullopt, which the tests take as absent.
  std::optional<Bytes> Read(const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes = nullptr) {
    Bytes data(0x8000);
    UINTN size = data.size();
    if (gRT->GetVariable(name, &guid, attributes, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
  std::optional<Bytes> Key(UINTN index) { return Read(kKeyNames[index].name, *kKeyNames[index].guid); }
  // Edits the store behind the service's back: no authentication, no time order and no log entry,
  // so a test can set up a missing key whatever was there before.
  void Drop(UINTN index) {
    auto &all = store_.Variables();
    const std::u16string name(kKeyNames[index].name);
    std::erase_if(all, [&](const host::StoredVariable &v) { return v.name == name && v.guid == *kKeyNames[index].guid; });
  }
  // Stores a key as the variable services would (the descriptor dropped).
  void Seed(UINTN index, const Bytes &lists) {
    // The old value goes first because the service checks time order, and the fixed 2020 time
    // would not be later than that of an earlier seed or enrollment.
    Drop(index);
    Bytes payload(40, 0);
    EFI_TIME time{};
    time.Year = 2020;
    time.Month = 1;
    time.Day = 1;
    std::memcpy(payload.data(), &time, sizeof(time));
    // 24 covers only the certificate header (4 + 2 + 2 + 16) with no certificate after it, so the
    // lists start at 16 + 24 = 40. The four bytes set next are revision 0x0200 and type 0x0EF1,
    // low byte first.
    const UINT32 dwLength = 24;
    std::memcpy(payload.data() + 16, &dwLength, 4);
    payload[20] = 0x00;
    payload[21] = 0x02;
    payload[22] = 0xF1;
    payload[23] = 0x0E;
    std::memcpy(payload.data() + 24, &kEfiCertTypePkcs7Guid, 16);
    payload.insert(payload.end(), lists.begin(), lists.end());
    ASSERT_EQ(gRT->SetVariable(kKeyNames[index].name, kKeyNames[index].guid, kAttr, payload.size(), payload.data()), EFI_SUCCESS);
    // Removes the seed's own "write" entry, so expected logs start with the code under test. Call
    // Seed before setting refuse_ for the same key, or the seed itself is refused.
    log_.clear();
  }
  // The hook takes non-const pointers, as SetVariable callers may hand it, so it gets copies;
  // comparing afterwards shows whether it wrote into them.
  EFI_STATUS Upload(const Bytes &data, const EFI_GUID &guid = kVeqFilesGuid) {
    Bytes copy = data;
    CHAR16 name[] = u"VEQ_FILES";
    EFI_GUID g = guid;
    const EFI_STATUS status = OobKeyFileHandler(&State().hook, name, &g, copy.data(), copy.size());
    EXPECT_EQ(copy, data) << "the hook never changes the data";
    return status;
  }

  std::unique_ptr<host::HostPlatform> platform_;
  // Declared before variables_, which is built on it, and kept here so that Drop can reach the
  // stored entries.
  host::VariableStore store_;
  std::unique_ptr<host::VariableService> variables_;
  host::hii::HiiDatabase hii_;
  host::hii::HiiConfigRouting routing_;
  EFI_HANDLE image_ = nullptr;
  Bytes heap_;
  Access access_{};
  std::vector<std::string> log_;
  std::string refuse_;
  int refused_ = 0;
  bool accessFails_ = false;
  bool guardCopy_ = false;
  bool refuseCopyDelete_ = false;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) setVariable_ = nullptr;
  static inline OobKeysTest *current_ = nullptr;
};

// ---- Classification and what is written -----------------------------------------------------

TEST_F(OobKeysTest, EachFormOfKeyIsWrittenAsItsOwnPayload) {
  const Bytes der = Cert("signer");
  const Bytes chain = Esl("db_root");
  const EFI_GUID x509 = kEfiCertX509Guid;
  struct Case {
    const char *what;
    Bytes key;
    KeyPayloadForm form;
    EFI_STATUS status;
    std::optional<EFI_GUID> listType;  // of the one list db then holds; nullopt: the chain as given
  };
  // For raw keys the length alone picks the list type. 48, 64 and 80 are a SHA-256, SHA-384 or
  // SHA-512 certificate hash followed by a 16-byte revocation time. A certificate has no fixed
  // length, so it must be recognised by its content: 300 bytes that are no certificate are
  // refused, and so are 33.
  const Case cases[] = {
      {"efitools' list chain", chain, KeyPayloadForm::SignatureListChain, EFI_SUCCESS, std::nullopt},
      {"authenticated payload", Authenticated(List(kEfiCertSha256Guid, Bytes(32, 7))), KeyPayloadForm::Authenticated, EFI_SUCCESS,
       kEfiCertSha256Guid},
      {"raw 32", Bytes(32, 1), KeyPayloadForm::RawKey, EFI_SUCCESS, kEfiCertSha256Guid},
      {"raw 48", Bytes(48, 2), KeyPayloadForm::RawKey, EFI_SUCCESS, kEfiCertX509Sha256Guid},
      {"raw 64", Bytes(64, 3), KeyPayloadForm::RawKey, EFI_SUCCESS, kEfiCertX509Sha384Guid},
      {"raw 80", Bytes(80, 4), KeyPayloadForm::RawKey, EFI_SUCCESS, kEfiCertX509Sha512Guid},
      {"raw 256", Bytes(256, 5), KeyPayloadForm::RawKey, EFI_SUCCESS, kEfiCertRsa2048Guid},
      {"raw DER certificate", der, KeyPayloadForm::RawKey, EFI_SUCCESS, x509},
      {"raw 300, no certificate", Bytes(300, 6), KeyPayloadForm::RawKey, EFI_INVALID_PARAMETER, std::nullopt},
      {"raw 33, no type", Bytes(33, 6), KeyPayloadForm::RawKey, EFI_INVALID_PARAMETER, std::nullopt},
      {"short", Bytes(10, 6), KeyPayloadForm::RawKey, EFI_INVALID_PARAMETER, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetState();
    State().systemAccess = &access_.protocol;
    // The 0xEE filler occurs in none of the keys tried, so an old list that survived cannot be
    // mistaken for a new one. It is seeded again for each case.
    const Bytes old = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
    Seed(kKeyDb, old);
    EXPECT_EQ(ClassifyKeyPayload(c.key.data(), c.key.size()), c.form);
    EXPECT_EQ(EnrollSecureBootKey(kKeyDb, c.key.data(), c.key.size()), c.status);
    const std::optional<Bytes> db = Key(kKeyDb);
    ASSERT_TRUE(db.has_value());
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(*db, old) << "a refused key leaves the old one";
      EXPECT_TRUE(std::find(log_.begin(), log_.end(), "delete db") == log_.end()) << "refused before anything was deleted";
      continue;
    }
    // The chain has no descriptor of its own. Reading it back unchanged shows that the one added
    // for the write is not stored and that the lists are not rebuilt.
    if (!c.listType) {
      EXPECT_EQ(*db, c.key);
      continue;
    }
    // 44 is the 28-byte list header plus the owner, the least a list with a signature takes. The
    // stored value starts with the list, so its type is at offset 0, also for the payload that
    // came with a descriptor.
    ASSERT_GE(db->size(), 44u);
    EFI_GUID type;
    std::memcpy(&type, db->data(), sizeof(type));
    EXPECT_TRUE(CompareGuid(&type, &*c.listType));
    // Only a raw key gets its list, and so its owner, from the enrollment; an authenticated
    // payload keeps the owner its lists came with.
    if (c.form == KeyPayloadForm::RawKey) {
      EXPECT_EQ(*db, List(*c.listType, c.key, kHvxOobKeyOwnerGuid)) << "one list of one signature, owned by the enrollment";
    }
  }
}

TEST_F(OobKeysTest, ClassificationReadsNoDescriptorFieldOfAShortOrTypedBuffer) {
  // 0x0EF1 and the PKCS#7 GUID where a descriptor has them, but fewer than 40 bytes.
  Bytes shortAuth = Authenticated({});
  // The GUID lies at 24 to 39, so this cut removes its last byte. The length must be checked
  // before the GUID is compared, or byte 39 is read past the end.
  shortAuth.resize(39);
  EXPECT_EQ(ClassifyKeyPayload(shortAuth.data(), shortAuth.size()), KeyPayloadForm::RawKey);
  // The same fields after an X.509 type GUID: a (broken) list, not a descriptor.
  Bytes typed = Authenticated(Bytes(8, 0));
  // The type GUID replaces the time. Read as a list, the old length field gives a size of 56 and
  // the revision and type give a header size of 0x0EF10200, so it is no chain either and falls
  // through to a raw key.
  std::memcpy(typed.data(), &kEfiCertX509Guid, 16);
  EXPECT_EQ(ClassifyKeyPayload(typed.data(), typed.size()), KeyPayloadForm::RawKey);
  // RawKey is the answer for whatever matches no other form, even for nothing at all. It does not
  // say the key is usable; building the list decides that.
  EXPECT_EQ(ClassifyKeyPayload(nullptr, 0), KeyPayloadForm::RawKey);
}

TEST_F(OobKeysTest, RawKeyListLayout) {
  const Bytes key(48, 0x42);
  // 84 is the fixed part around a raw key: 40 for the descriptor, 28 for the list header and 16
  // for the owner. The 0xCC filler makes a byte the builder leaves unset show up.
  Bytes payload(48 + 84, 0xCC);
  ASSERT_EQ(BuildSignatureListByLength(key.data(), key.size(), payload.data(), payload.size()), EFI_SUCCESS);
  // Offsets 16 and 22 lie in the descriptor, whose length of 24 again means no certificate, so the
  // list starts at 40. Its three sizes then sit at 56, 60 and 64: for 48 key bytes they are 92, 0
  // and 64.
  EXPECT_EQ(ReadUnaligned16(payload.data() + 22), WIN_CERT_TYPE_EFI_GUID);
  EXPECT_EQ(ReadUnaligned32(payload.data() + 16), 24u);
  EXPECT_EQ(ReadUnaligned32(payload.data() + 56), 48u + 44);
  EXPECT_EQ(ReadUnaligned32(payload.data() + 60), 0u);
  EXPECT_EQ(ReadUnaligned32(payload.data() + 64), 48u + 16);
  EXPECT_EQ(Bytes(payload.begin() + 40, payload.end()), List(kEfiCertX509Sha256Guid, key, kHvxOobKeyOwnerGuid));
  // The payload size is passed to match each length, so the length alone can be the reason for
  // refusal. The key has only 48 bytes, so 100 and 255 must be refused before anything is copied.
  for (UINTN length : {0u, 1u, 31u, 33u, 100u, 255u})
    EXPECT_EQ(BuildSignatureListByLength(key.data(), length, payload.data(), length + 84), EFI_INVALID_PARAMETER) << length;
  EXPECT_EQ(BuildSignatureListByLength(key.data(), 48, payload.data(), 48 + 83), EFI_INVALID_PARAMETER) << "the payload's size is checked";
}

// ---- The VEQ_FILES walk ---------------------------------------------------------------------

TEST_F(OobKeysTest, OneUploadReplacesSeveralKeysInRecordOrder) {
  InitOobKeyServices();
  const Bytes tbs(48, 0x33), der = Cert("signer");
  // Ids 3 and 0xEE name no key here; they are stepped over and the walk goes on to the db record
  // behind them.
  ASSERT_EQ(Upload(Cat({Record(7, tbs), Record(3, {1, 2, 3}), Record(0xEE, {1}), Record(6, der)})), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyDbx), List(kEfiCertX509Sha256Guid, tbs, kHvxOobKeyOwnerGuid));
  EXPECT_EQ(Key(kKeyDb), List(kEfiCertX509Guid, der, kHvxOobKeyOwnerGuid));
  // SystemAccess does not exist yet, so it is first created closed (2:1) and then opened. Each key
  // has its own opening and closing, so the second finds the variable and needs no creation. Both
  // keys were missing, hence no deletes.
  const std::vector<std::string> order = {"SystemAccess 2:1", "SystemAccess 2:0", "write dbx", "SystemAccess 2:1",
                                          "SystemAccess 2:0", "write db",  "SystemAccess 2:1"};
  EXPECT_EQ(log_, order);
}

TEST_F(OobKeysTest, UploadsThatAreNotWholeOrNotOursTouchNoKey) {
  InitOobKeyServices();
  const Bytes old = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
  Seed(kKeyDb, old);
  EFI_GUID other = kVeqFilesGuid;
  other.Data1 ^= 1;
  struct Case {
    const char *what;
    Bytes data;
    EFI_GUID guid;
  } cases[] = {
      {"truncated contents", Cat({Bytes{6, 0x10, 0}, Bytes(15, 1)}), kVeqFilesGuid},
      {"truncated header", Bytes{6, 1}, kVeqFilesGuid},
      {"empty", {}, kVeqFilesGuid},
      {"zero-length record", Record(6, {}), kVeqFilesGuid},
      {"unknown ids", Cat({Record(0, Bytes(32, 1)), Record(10, Bytes(32, 1)), Record(3, Bytes(32, 1))}), kVeqFilesGuid},
      {"another GUID", Record(6, Bytes(32, 1)), other},
  };
  // Truncated data announces 16 bytes and brings 15. Ids 0, 3 and 10 lie outside the range 4 to 9
  // that names keys. The hook answers success in every case, so only the key and the log can show
  // that nothing happened, not even an opening of SystemAccess.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Upload(c.data, c.guid), EFI_SUCCESS);
    EXPECT_EQ(Key(kKeyDb), old);
    EXPECT_TRUE(log_.empty()) << log_.front();
  }
}

// ---- Administrator access around each key ---------------------------------------------------

TEST_F(OobKeysTest, SystemAccessIsOpenedOnlyAroundTheWriteAndAlwaysClosedAgain) {
  const Bytes key(32, 1);
  struct Case {
    const char *what;
    std::optional<UINT32> existing;  // SystemAccess before, with these attributes and value 1
    bool accessFails;
    std::string refuse;
    EFI_STATUS status;
    std::vector<std::string> log;
  } cases[] = {
      {"created when missing", std::nullopt, false, "", EFI_SUCCESS, {"SystemAccess 2:1", "SystemAccess 2:0", "write db", "SystemAccess 2:1"}},
      {"kept attributes", 2u, false, "", EFI_SUCCESS, {"SystemAccess 2:0", "write db", "SystemAccess 2:1"}},
      {"closed after a refused key", 2u, false, "db", EFI_SECURITY_VIOLATION,
       {"SystemAccess 2:0", "write db", "delete db", "write db", "write db", "SystemAccess 2:1"}},
      {"nothing written when access cannot be had", 2u, true, "", EFI_DEVICE_ERROR, {"SystemAccess 2:0", "SystemAccess 2:1"}},
  };
  // The refused case shows the full fallback: replace in one write, delete, write the new key
  // again, write the old key back. Where access cannot be had, closing is still attempted after
  // the failed opening, and no key write is tried.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes old = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
    Seed(kKeyDb, old);
    // Each case sets its own starting state, because the one before leaves SystemAccess stored.
    // Removing it is no authenticated write and adds no log entry.
    gRT->SetVariable(kSystemAccessName, &kSystemAccessGuid, 0, 0, nullptr);
    if (c.existing) {
      const UINT8 one = 1;
      ASSERT_EQ(gRT->SetVariable(kSystemAccessName, &kSystemAccessGuid, *c.existing, 1, &one), EFI_SUCCESS);
    }
    // The seed must pass the authentication check and SystemAccess must be in place before the
    // refusals and failures are armed.
    log_.clear();
    refuse_ = c.refuse;
    accessFails_ = c.accessFails;
    EXPECT_EQ(EnrollSecureBootKey(kKeyDb, key.data(), key.size()), c.status);
    // The seeded db is replaced in one write: nothing is deleted where the case writes.
    EXPECT_EQ(log_, c.log);
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(Key(kKeyDb), old) << "the old key is back";
    }
    accessFails_ = false;
    // The same end state is required of each case, success or not: SystemAccess exists, holds 1
    // and has boot-service access only.
    UINT32 attributes = 0;
    const std::optional<Bytes> access = Read(kSystemAccessName, kSystemAccessGuid, &attributes);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(*access, Bytes{1});
    EXPECT_EQ(attributes, 2u);
  }
  // Without the interface there is no way to open access, so the enrollment reports not ready.
  State().systemAccess = nullptr;
  EXPECT_EQ(EnrollSecureBootKey(kKeyDb, key.data(), key.size()), EFI_NOT_READY);
}

TEST_F(OobKeysTest, ARefusedPlatformKeyLeavesTheOldOne) {
  InitOobKeyServices();
  const Bytes oldPk = List(kEfiCertX509Guid, Cert("pk"));
  // This first upload fails on its content, yet it leaves SystemAccess created; that is why the
  // log expected further down begins with 2:0 and not with 2:1.
  Seed(kKeyPk, oldPk);
  // Two lists are no PK: refused before the old one is deleted.
  EXPECT_EQ(Upload(Record(4, Cat({Esl("db_root"), Esl("db_signer")}))), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyPk), oldPk);
  EXPECT_TRUE(std::find(log_.begin(), log_.end(), "delete PK") == log_.end());
  // A PK the variable services refuse, in one write and again after the old one is gone: written back.
  log_.clear();
  refuse_ = "PK";
  EXPECT_EQ(Upload(Record(4, Cert("signer"))), EFI_SUCCESS) << "the hook answers success whatever the write did";
  EXPECT_EQ(Key(kKeyPk), oldPk);
  EXPECT_EQ(log_, (std::vector<std::string>{"SystemAccess 2:0", "write PK", "delete PK", "write PK", "write PK", "SystemAccess 2:1"}));
  // Accepted (a second later than the old key's write back), it replaces the old one.
  platform_->Clock().Advance(2'000'000'000);
  EXPECT_EQ(Upload(Record(4, Cert("signer"))), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyPk), List(kEfiCertX509Guid, Cert("signer"), kHvxOobKeyOwnerGuid));
}

// A replacement that deletes first keeps the old key in HvxOobKeyPending until the new one is in;
// a power cut between the delete and the write leaves the copy and no key, and the next start
// writes the old key back. A copy an operating system could have made (run-time access) or one
// naming no key is deleted unused, and a key the store holds wins over the copy.
TEST_F(OobKeysTest, AKeyDeletedForAReplacementThatNeverCameIsWrittenBack) {
  const Bytes oldPk = List(kEfiCertX509Guid, Cert("pk"));
  Seed(kKeyPk, oldPk);
  refuse_ = "PK";
  // ReplaceKeyVariable is called directly, so no SystemAccess is involved. The two temporary
  // payloads live until the whole expression ends and are equal, so the pointer of one and the
  // size of the other belong together.
  EXPECT_NE(ReplaceKeyVariable(kKeyPk, Authenticated(List(kEfiCertX509Guid, Cert("signer"))).data(),
                               Authenticated(List(kEfiCertX509Guid, Cert("signer"))).size()),
            EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyPk), oldPk);
  EXPECT_EQ(Read(u"HvxOobKeyPending", kHvxOobKeyOwnerGuid), std::nullopt) << "the copy goes once the old key is back";

  const UINT32 bs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // The copy is one byte of key index followed by the bare signature lists, without a descriptor,
  // exactly as the key variable held them.
  Bytes pending = {static_cast<UINT8>(kKeyPk)};
  pending.insert(pending.end(), oldPk.begin(), oldPk.end());
  struct Case {
    const char *what;
    UINT32 attributes;
    UINT8 index;
    bool keyPresent;
    bool restored;
  };
  const Case cases[] = {
      {"power cut after the delete", bs, static_cast<UINT8>(kKeyPk), false, true},
      {"the new key made it", bs, static_cast<UINT8>(kKeyPk), true, false},
      {"made with run-time access", bs | EFI_VARIABLE_RUNTIME_ACCESS, static_cast<UINT8>(kKeyPk), false, false},
      {"names no key", bs, static_cast<UINT8>(kKeyCount), false, false},
  };
  // The present key is made from another certificate than the copy, so the value read afterwards
  // tells which of the two won. kKeyCount is the first index past the key table. In each case the
  // copy must be gone at the end, used or not.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.keyPresent) Seed(kKeyPk, List(kEfiCertX509Guid, Cert("signer")));
    else Drop(kKeyPk);
    pending[0] = c.index;
    ASSERT_EQ(gRT->SetVariable(u"HvxOobKeyPending", &kHvxOobKeyOwnerGuid, c.attributes, pending.size(), pending.data()), EFI_SUCCESS);
    log_.clear();
    RecoverPendingKey();
    const std::optional<Bytes> expected = c.restored ? std::optional(oldPk)
                                          : c.keyPresent ? std::optional(List(kEfiCertX509Guid, Cert("signer")))
                                                         : std::nullopt;
    EXPECT_EQ(Key(kKeyPk), expected);
    EXPECT_EQ(Read(u"HvxOobKeyPending", kHvxOobKeyOwnerGuid), std::nullopt);
    if (c.restored) {
      // SystemAccess, never stored here, is created closed, opened around the write and closed.
      EXPECT_EQ(log_, (std::vector<std::string>{"SystemAccess 2:1", "SystemAccess 2:0", "write PK", "SystemAccess 2:1"}));
    }
  }
}

// The copy is taken for what it claims only when it holds lists a key may hold, and one still
// pending (its key could not be written back) is never written over by another key's replacement.
TEST_F(OobKeysTest, APendingCopyIsCheckedAndNeverWrittenOver) {
  const UINT32 bs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Three bytes after the index are less than a 28-byte list header, so they cannot be a list.
  const Bytes garbage = {static_cast<UINT8>(kKeyDbt), 0x01, 0x02, 0x03};
  Drop(kKeyDbt);
  ASSERT_EQ(gRT->SetVariable(u"HvxOobKeyPending", &kHvxOobKeyOwnerGuid, bs, garbage.size(), const_cast<UINT8 *>(garbage.data())), EFI_SUCCESS);
  RecoverPendingKey();
  EXPECT_EQ(Key(kKeyDbt), std::nullopt) << "no key is made of bytes that are no signature lists";
  EXPECT_EQ(Read(u"HvxOobKeyPending", kHvxOobKeyOwnerGuid), std::nullopt);

  Bytes kekCopy = {static_cast<UINT8>(kKeyKek)};
  const Bytes kekLists = List(kEfiCertX509Guid, Cert("pk"));
  kekCopy.insert(kekCopy.end(), kekLists.begin(), kekLists.end());
  ASSERT_EQ(gRT->SetVariable(u"HvxOobKeyPending", &kHvxOobKeyOwnerGuid, bs, kekCopy.size(), kekCopy.data()), EFI_SUCCESS);
  const Bytes oldDb = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
  Seed(kKeyDb, oldDb);
  // There is one place for a pending copy, and KEK's copy occupies it. The first write of db is
  // refused, and the fallback needs a copy before it may delete, so the replacement stops there
  // with the old db untouched.
  refuse_ = "db";
  const Bytes payload = Authenticated(List(kEfiCertSha256Guid, Bytes(32, 1)));
  EXPECT_NE(ReplaceKeyVariable(kKeyDb, payload.data(), payload.size()), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyDb), oldDb);
  EXPECT_TRUE(std::find(log_.begin(), log_.end(), "delete db") == log_.end()) << "without room for its copy the key is not deleted";
  EXPECT_EQ(Read(u"HvxOobKeyPending", kHvxOobKeyOwnerGuid), kekCopy);
  // Only one of the two refusals was used up, so the check did not clear the name by itself.
  refuse_.clear();

  // KEK written in full (it was missing) ends the copy kept for it.
  Drop(kKeyKek);
  const Bytes kek = Authenticated(List(kEfiCertX509Guid, Cert("signer")));
  // A completed write of a key makes its copy pointless, so the copy goes here without waiting for
  // RecoverPendingKey. The db replacement above had to leave it alone, as it belongs to another
  // key.
  EXPECT_EQ(ReplaceKeyVariable(kKeyKek, kek.data(), kek.size()), EFI_SUCCESS);
  EXPECT_EQ(Read(u"HvxOobKeyPending", kHvxOobKeyOwnerGuid), std::nullopt);
}

// With the variable services' rule on the copy (administrator access for every write and delete):
// a copy that boot-time code plants for a missing dbt is refused and never reaches dbt; the
// start's write back and delete run with access open; without the private interface, or with
// the delete refused, the copy stays for a later start, and nothing is half done.
TEST_F(OobKeysTest, ThePendingCopyChangesOnlyUnderAdministratorAccess) {
  guardCopy_ = true;
  const UINT32 bs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const auto copyOf = [](UINTN index, const Bytes &lists) {
    Bytes out = {static_cast<UINT8>(index)};
    out.insert(out.end(), lists.begin(), lists.end());
    return out;
  };
  // The guard is lifted for this one write, because SystemAccess is not open here and the write
  // would be refused.
  const auto plant = [&](const Bytes &copy) {  // as an earlier start left it
    guardCopy_ = false;
    ASSERT_EQ(gRT->SetVariable(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, bs, copy.size(), copy.data()), EFI_SUCCESS);
    guardCopy_ = true;
  };
  Drop(kKeyDbt);
  const Bytes planted = copyOf(kKeyDbt, List(kEfiCertX509Guid, Cert("signer")));
  // SystemAccess has not been stored yet, and the guard counts that as closed. With no copy
  // stored, the recovery that follows has nothing to bring into dbt.
  EXPECT_EQ(gRT->SetVariable(kHvxOobKeyPendingName, &kHvxOobKeyOwnerGuid, bs, planted.size(), planted.data()), EFI_WRITE_PROTECTED)
      << "boot-time code without administrator access";
  RecoverPendingKey();
  EXPECT_EQ(Key(kKeyDbt), std::nullopt);
  EXPECT_EQ(Read(kHvxOobKeyPendingName, kHvxOobKeyOwnerGuid), std::nullopt);

  // An index and two bytes are no list, so no key is written, but deleting the copy needs access
  // all the same: the log shows it created, opened for the delete and closed.
  plant({static_cast<UINT8>(kKeyDbt), 0x01, 0x02});
  log_.clear();
  RecoverPendingKey();
  EXPECT_EQ(Read(kHvxOobKeyPendingName, kHvxOobKeyOwnerGuid), std::nullopt) << "a record not of ours goes, under access";
  EXPECT_EQ(log_, (std::vector<std::string>{"SystemAccess 2:1", "SystemAccess 2:0", "delete copy", "SystemAccess 2:1"}));

  const Bytes oldPk = List(kEfiCertX509Guid, Cert("pk"));
  const Bytes pkCopy = copyOf(kKeyPk, oldPk);
  const struct {
    const char *what;
    bool interface;
    bool deleteRefused;
    bool restored;
    std::vector<std::string> log;
  } cases[] = {
      {"no private interface yet", false, false, false, {}},
      {"the delete refused", true, true, true, {"SystemAccess 2:1", "SystemAccess 2:0", "write PK", "copy refused", "SystemAccess 2:1"}},
      {"administrator access", true, false, true, {"SystemAccess 2:1", "SystemAccess 2:0", "write PK", "delete copy", "SystemAccess 2:1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts as after a power cut: no PK, no SystemAccess and a copy waiting. The
    // missing SystemAccess explains the 2:1 that opens the logs of the rounds with an interface.
    Drop(kKeyPk);
    gRT->SetVariable(kSystemAccessName, &kSystemAccessGuid, 0, 0, nullptr);
    plant(pkCopy);
    State().systemAccess = c.interface ? &access_.protocol : nullptr;
    refuseCopyDelete_ = c.deleteRefused;
    log_.clear();
    RecoverPendingKey();
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(Key(kKeyPk), c.restored ? std::optional(oldPk) : std::nullopt);
    // The copy stays if access could not be opened or its delete was refused. In the second case
    // PK is already back, so key and copy exist together until the next start.
    const bool kept = !c.interface || c.deleteRefused;
    EXPECT_EQ(Read(kHvxOobKeyPendingName, kHvxOobKeyOwnerGuid), kept ? std::optional(pkCopy) : std::nullopt);
    EXPECT_EQ(Read(kSystemAccessName, kSystemAccessGuid), c.interface ? std::optional(Bytes{1}) : std::nullopt) << "closed again, or never touched";

    // A later start with the interface ends it: the old key in, the copy gone.
    State().systemAccess = &access_.protocol;
    refuseCopyDelete_ = false;
    // After a refused delete the key is present, so this run has only the copy to remove; after a
    // missing interface it also writes the key.
    RecoverPendingKey();
    EXPECT_EQ(Key(kKeyPk), oldPk);
    EXPECT_EQ(Read(kHvxOobKeyPendingName, kHvxOobKeyOwnerGuid), std::nullopt);
  }

  // The enrollment keeps and drops its copy inside its own administrator access.
  const Bytes oldDb = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
  // SystemAccess is left stored and closed by the last round, so this log begins with 2:0. The
  // copy is written only after the single write was refused and before the delete, and it is
  // dropped only once the old key is back, so at no moment are both key and copy missing.
  Seed(kKeyDb, oldDb);
  refuse_ = "db";
  const Bytes key(32, 1);
  EXPECT_EQ(EnrollSecureBootKey(kKeyDb, key.data(), key.size()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(log_, (std::vector<std::string>{"SystemAccess 2:0", "write db", "write copy", "delete db", "write db", "write db", "delete copy",
                                            "SystemAccess 2:1"}));
  EXPECT_EQ(Key(kKeyDb), oldDb);
  EXPECT_EQ(Read(kHvxOobKeyPendingName, kHvxOobKeyOwnerGuid), std::nullopt);
}

TEST_F(OobKeysTest, ReplaceChecksThePayloadBeforeDeleting) {
  const Bytes old = List(kEfiCertSha256Guid, Bytes(32, 0xEE));
  Seed(kKeyKek, old);
  const Bytes good = Authenticated(List(kEfiCertSha256Guid, Bytes(32, 1)));
  // The good payload has 148 bytes: 72 up to the lists and one list of 76. A certificate length of
  // 0x10000 would put the lists far beyond its end.
  Bytes badLength = good;
  const UINT32 huge = 0x10000;
  std::memcpy(badLength.data() + 16, &huge, 4);
  Bytes badList = good;
  // The size is 76, which fits in its low byte, so clearing that byte makes the whole field 0. A
  // walk over lists would never advance past such a list.
  badList[40 + 32 + 16] = 0;  // the SignatureListSize of the list after the certificate
  // The empty log shows that the payload is checked before any write is tried, not only before the
  // delete.
  for (const Bytes *payload : {&badLength, &badList}) {
    EXPECT_EQ(ReplaceKeyVariable(kKeyKek, payload->data(), payload->size()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Key(kKeyKek), old);
    EXPECT_TRUE(log_.empty());
  }
  EXPECT_EQ(ReplaceKeyVariable(kKeyCount, good.data(), good.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceKeyVariable(kKeyKek, nullptr, 10), EFI_INVALID_PARAMETER);
  // 39 bytes are one short of a descriptor, so there is nothing to read the length or the lists
  // from.
  EXPECT_EQ(ReplaceKeyVariable(kKeyKek, good.data(), 39), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceKeyVariable(kKeyKek, good.data(), good.size()), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyKek), List(kEfiCertSha256Guid, Bytes(32, 1)));
}

// ---- HvxSecureKeyOobProtocol ----------------------------------------------------------------

TEST_F(OobKeysTest, EnrollOobKeyTypes) {
  // Two numberings lead to the same keys: 17 to 22 run PK, KEK, db, dbx, dbt, dbr, while 1 to 5
  // run dbt, dbr, db, KEK, PK and have no dbx. Values just outside both ranges are refused.
  const struct {
    UINT8 type;
    UINTN index;  // kKeyCount: refused, no reset
  } cases[] = {
      {17, kKeyPk}, {18, kKeyKek}, {19, kKeyDb}, {20, kKeyDbx}, {21, kKeyDbt}, {22, kKeyDbr}, {1, kKeyDbt},    {2, kKeyDbr},
      {3, kKeyDb},  {4, kKeyKek},  {5, kKeyPk},  {0, kKeyCount}, {6, kKeyCount}, {16, kKeyCount}, {23, kKeyCount}, {255, kKeyCount},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.type));
    for (UINTN i = 0; i < kKeyCount; ++i) Drop(i);
    Bytes key(32, c.type);
    if (c.index == kKeyCount) {
      EXPECT_EQ(EnrollOobKey(c.type, key.data(), key.size()), EFI_INVALID_PARAMETER);
      for (UINTN i = 0; i < kKeyCount; ++i) EXPECT_FALSE(Key(i).has_value());
      continue;
    }
    // A successful enrollment ends in a reset, which the host platform turns into an exception;
    // coming back from the call is therefore the failure.
    try {
      EnrollOobKey(c.type, key.data(), key.size());
      ADD_FAILURE() << "returned";
    } catch (const host::ResetException &reset) {
      EXPECT_EQ(reset.cause, host::ResetCause::ResetPort);
    }
    // The key must be stored before the reset, and no other key may appear: a type mapped to the
    // wrong variable fails here twice.
    for (UINTN i = 0; i < kKeyCount; ++i) EXPECT_EQ(Key(i).has_value(), i == c.index) << i;
  }
  Bytes key(32, 1);
  // Db's type is valid, so only the missing data or size can be the reason, and the refusal
  // returns without a reset.
  EXPECT_EQ(EnrollOobKey(19, nullptr, 32), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnrollOobKey(19, key.data(), 0), EFI_INVALID_PARAMETER);
}

TEST_F(OobKeysTest, BothWaysInAreWithdrawnAtReadyToBoot) {
  InitOobKeyServices();
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kHvxSecureKeyOobProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&kHvxOobUpdatePlatformVariableGuid, nullptr, &interface), EFI_SUCCESS);
  EFI_EVENT ready = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEventReadyToBootGuid, &ready), EFI_SUCCESS);
  // The event belongs to the ready-to-boot group, and signalling one member of an event group
  // signals all of them. That is how the driver's own handler runs; this event's callback does
  // nothing.
  gBS->SignalEvent(ready);
  gBS->CloseEvent(ready);
  EXPECT_NE(gBS->LocateProtocol(&kHvxSecureKeyOobProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  EXPECT_NE(gBS->LocateProtocol(&kHvxOobUpdatePlatformVariableGuid, nullptr, &interface), EFI_SUCCESS);
  // A caller that kept the members is refused, and nothing is written.
  Bytes key(32, 1);
  // The direct calls act as a caller that kept the function pointers: withdrawing the protocols
  // does not stop those, so the functions have to refuse on their own.
  EXPECT_EQ(EnrollOobKey(19, key.data(), key.size()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Upload(Record(6, key)), EFI_ACCESS_DENIED);
  CHAR16 other[] = u"Setup";
  // Only uploads are refused after the withdrawal. The hook also sees writes of other variables,
  // and an error for those would get in the way of writes it has no part in.
  EXPECT_EQ(OobKeyFileHandler(&State().hook, other, const_cast<EFI_GUID *>(&kVeqFilesGuid), key.data(), key.size()), EFI_SUCCESS);
  EXPECT_FALSE(Key(kKeyDb).has_value());
  EXPECT_TRUE(log_.empty());
}

// ---- Start-up -------------------------------------------------------------------------------

TEST_F(OobKeysTest, TheServicesStartOnceTheSignatureServiceIsThere) {
  // Drops the systemAccess pointer that SetUp put in, so the entry point has to find the interface
  // by itself.
  ResetState();
  EFI_HANDLE accessHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&accessHandle, &kQelSystemAccessGuid, EFI_NATIVE_INTERFACE, &access_.protocol), EFI_SUCCESS);
  ASSERT_EQ(SecureBootOobEntry(image_, gST), EFI_SUCCESS);
  EXPECT_EQ(State().systemAccess, &access_.protocol) << "located at the entry";
  void *interface = nullptr;
  EXPECT_NE(gBS->LocateProtocol(&kHvxOobUpdatePlatformVariableGuid, nullptr, &interface), EFI_SUCCESS) << "waits for the signature service";
  // The interface goes at the end of DXE; the driver keeps what it located.
  ASSERT_EQ(gBS->UninstallProtocolInterface(accessHandle, &kQelSystemAccessGuid, &access_.protocol), EFI_SUCCESS);
  // Static, so the installed interface outlives the test body and is still valid during TearDown.
  // Its arrival is what starts the services.
  static QelDigitalSignature signature{};
  EFI_HANDLE signatureHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&signatureHandle, &kQelDigitalSignatureGuid, EFI_NATIVE_INTERFACE, &signature), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&kHvxOobUpdatePlatformVariableGuid, nullptr, &interface), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&kHvxSecureKeyOobProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  EXPECT_NE(State().hiiHandle, nullptr);
  EXPECT_EQ(Upload(Record(6, Bytes(32, 2))), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyDb), List(kEfiCertSha256Guid, Bytes(32, 2), kHvxOobKeyOwnerGuid));
}

// ---- The form and its configuration access --------------------------------------------------

TEST_F(OobKeysTest, TheFormNamesSixUploadFieldsByKeywordUntilTheDeliveryEnds) {
  InitOobKeyServices();
  host::hii::FormBrowser browser(platform_->BootServices());
  ASSERT_EQ(browser.Load(), EFI_SUCCESS);
  const host::hii::BrowserPage *page = nullptr;
  for (const auto &p : browser.Pages())
    if (CompareGuid(&p.formset.guid, &kHvxSecureBootOobFormsetGuid)) page = &p;
  // Fatal, because everything below reads through this pointer.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(browser.Text(*page, page->formset.title), "Havrox Secure Boot Form");
  ASSERT_EQ(page->formset.forms.size(), 1u);
  EXPECT_EQ(page->formset.forms[0].id, kHvxSecureBootOobFormId);
  const char *keywords[] = {"COMMN09D", "COMMN09E", "COMMN09F", "COMMN0A0", "COMMN0A1", "COMMN0A2"};
  // Six fields of 512 bytes fill the 3072-byte store. A field holds 255 characters and a
  // terminator, 256 times two bytes, so the offsets run 0, 512 up to 2560 and the question ids 1
  // to 6.
  UINTN questions = 0;
  for (const auto &q : page->formset.forms[0].statements) {
    if (q.opcode != EFI_IFR_STRING_OP) continue;
    EXPECT_EQ(q.questionId, questions + 1);
    EXPECT_EQ(q.offset, questions * 512);
    EXPECT_EQ(q.maxSize, 255);
    // The help text starts with the upload mark, whose number is the record id: question 0 carries
    // 04 and the last one 09. The prompt in the keyword language is the field's keyword, so the
    // order of the fields must match both.
    EXPECT_EQ(browser.Text(*page, q.help).substr(0, 9), "$HVXFU0" + std::to_string(4 + questions) + "$");
    EXPECT_EQ(browser.Text(*page, q.prompt, kOobKeywordLanguage), keywords[questions]);
    ++questions;
  }
  EXPECT_EQ(questions, 6u);
  EXPECT_EQ(page->stores.at(kHvxSecureBootOobVarStoreId), Bytes(3072, 0)) << "read through ExtractConfig";
  EXPECT_EQ(Read(kHvxSecureBootOobCfgName, kHvxSecureBootOobFormsetGuid), Bytes(3072, 0));

  // The end of the delivery takes away the form only. The browser has to load again to notice, and
  // uploads go on until ready to boot.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kHvxOobDataReadyGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(browser.Load(), EFI_SUCCESS);
  for (const auto &p : browser.Pages()) EXPECT_FALSE(CompareGuid(&p.formset.guid, &kHvxSecureBootOobFormsetGuid)) << "the form is gone";
  EXPECT_EQ(Upload(Record(6, Bytes(32, 9))), EFI_SUCCESS);
  EXPECT_EQ(Key(kKeyDb), List(kEfiCertSha256Guid, Bytes(32, 9), kHvxOobKeyOwnerGuid)) << "uploads still work";
}

std::u16string Header(const EFI_GUID &guid, const std::u16string &name) { return host::hii::ConfigHeader(guid, name, {}); }

TEST_F(OobKeysTest, ConfigRequests) {
  InitOobKeyServices();
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = &State().configAccess;
  // The configuration header uses the variable store GUID, while the saved variable is kept under
  // the formset GUID; the foreign case swaps in the latter.
  const std::u16string own = Header(kHvxSecureBootOobVarStoreGuid, u"HvxSecureBootOobCfg");
  // Marks the first and last byte, so a short answer can be told from a whole one. Values are
  // written as numbers with the highest byte first: two bytes at offset 0 read 0041, and the whole
  // store (0xc00 bytes) begins with the 7e of byte 3071.
  State().config[0] = 0x41;
  State().config[3071] = 0x7E;
  struct Case {
    const char *what;
    std::optional<std::u16string> request;
    EFI_STATUS status;
    std::u16string answerHas;
  } cases[] = {
      {"own, one element", own + u"&OFFSET=0&WIDTH=2", EFI_SUCCESS, u"&OFFSET=0&WIDTH=2&VALUE=0041"},
      {"own, no element: the whole store", own, EFI_SUCCESS, u"&WIDTH=0000000000000c00&VALUE=7e"},
      {"null: the whole store", std::nullopt, EFI_SUCCESS, u"&WIDTH=0000000000000c00&VALUE=7e"},
      {"foreign GUID", Header(kHvxSecureBootOobFormsetGuid, u"HvxSecureBootOobCfg"), EFI_NOT_FOUND, u""},
      {"foreign name", Header(kHvxSecureBootOobVarStoreGuid, u"Setup"), EFI_NOT_FOUND, u""},
      {"not a header", u"OFFSET=0&WIDTH=2", EFI_NOT_FOUND, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const CHAR16 *progress = nullptr;
    CHAR16 *results = nullptr;
    const CHAR16 *request = c.request ? reinterpret_cast<const CHAR16 *>(c.request->c_str()) : nullptr;
    EXPECT_EQ(access->ExtractConfig(access, request, &progress, &results), c.status);
    if (c.status != EFI_SUCCESS) {
      // On failure progress points to the start of the request and no result is allocated, so
      // there is nothing to free.
      EXPECT_EQ(progress, request);
      EXPECT_EQ(results, nullptr);
      continue;
    }
    ASSERT_NE(results, nullptr);
    std::u16string answer;
    ASSERT_TRUE(host::hii::ReadDriverString(results, answer));
    // The answer comes from pool memory and belongs to the caller, so it is freed once its text
    // has been copied.
    gBS->FreePool(results);
    EXPECT_NE(answer.find(c.answerHas), std::u16string::npos);
    EXPECT_EQ(answer.find(u"GUID="), 0u);
    if (request != nullptr) {
      // Full success leaves progress on the terminator, not on the last element.
      EXPECT_EQ(progress, request + c.request->size());
    }
  }
  const CHAR16 *progress = nullptr;
  CHAR16 *results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);

  // RouteConfig: the own store is written whole; a foreign or broken one changes nothing.
  const std::u16string route = own + u"&OFFSET=0200&WIDTH=4&VALUE=00420041";
  EXPECT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16 *>(route.c_str()), &progress), EFI_SUCCESS);
  std::optional<Bytes> stored = Read(kHvxSecureBootOobCfgName, kHvxSecureBootOobFormsetGuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[512], 0x41);
  EXPECT_EQ((*stored)[514], 0x42);
  EXPECT_EQ((*stored)[0], 0x41) << "the rest of the buffer stays";
  const std::u16string foreign = Header(kHvxSecureBootOobFormsetGuid, u"HvxSecureBootOobCfg") + u"&OFFSET=0&WIDTH=1&VALUE=ff";
  // Offset 0xbff is 3071, the last byte, so a width of 2 reaches one byte past the store.
  const std::u16string past = own + u"&OFFSET=0bff&WIDTH=2&VALUE=ffff";
  EXPECT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16 *>(foreign.c_str()), &progress), EFI_NOT_FOUND);
  EXPECT_TRUE(EFI_ERROR(access->RouteConfig(access, reinterpret_cast<const CHAR16 *>(past.c_str()), &progress)));
  // The saved variable still equals what the good route wrote, so neither refused request got as
  // far as saving.
  EXPECT_EQ(Read(kHvxSecureBootOobCfgName, kHvxSecureBootOobFormsetGuid), stored);
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16 *>(route.c_str()), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 1, EFI_IFR_TYPE_STRING, nullptr, nullptr), EFI_SUCCESS);
  // The stored variable is removed between the two callbacks: the changed action before it
  // succeeds, and the changing action after it reports not found.
  gRT->SetVariable(kHvxSecureBootOobCfgName, &kHvxSecureBootOobFormsetGuid, 0, 0, nullptr);
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGING, 1, EFI_IFR_TYPE_STRING, nullptr, nullptr), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace security::oob
