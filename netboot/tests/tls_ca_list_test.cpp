// The one handling of `TlsCaCertificate`: lists built as efitools builds them, appends that keep
// the variable's attributes, the delete that keeps one owner's entries, and stored variables that
// break the list rules left exactly as they are.
#include <gtest/gtest.h>

#include <cstring>

#include "host/testing/tool_runner.h"
#include "lib/memory_lib.h"
#include "netboot/tests/fixture.h"
#include "netboot/tls_ca_list.h"
#include "uefi/tls_ca.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

constexpr EFI_GUID kZeroOwner{};
constexpr EFI_GUID kOtherOwner = {0x5B8E1F02, 0x7C3A, 0x4D19, {0x8E, 0x64, 0x2A, 0x91, 0xC7, 0x0D, 0x3B, 0x5F}};
// Attributes the append gives a variable it has to create; tests that read attributes back compare
// against this value.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Loads three certificates and gives the tests direct access to the variable. Store and Stored
// bypass the code under test, so a test can plant a malformed chain and compare the raw bytes
// afterwards.
class TlsCaListTest : public NetbootTest {
 protected:
  void SetUp() override {
    NetbootTest::SetUp();
    builtIn_ = BuiltInCa();
    uploadA_ = Fixture("ca_a.der");
    uploadB_ = Fixture("ca_b.der");
    // An empty certificate would be refused by BuildTlsCaList and make later checks fail for an
    // unrelated reason. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(builtIn_.empty() || uploadA_.empty() || uploadB_.empty());
  }
  std::vector<UINT8> Stored() { return Variable(kTlsCaCertificateName, kTlsCaCertificateGuid); }
  void Store(const std::vector<UINT8> &data, UINT32 attributes = kNvBs) { SetVariable(kTlsCaCertificateName, kTlsCaCertificateGuid, attributes, data); }

  std::vector<UINT8> builtIn_, uploadA_, uploadB_;
};

// A chain is simply lists laid back to back, with no count or separator, so plain concatenation in
// order gives a valid one.
std::vector<UINT8> Join(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(TlsCaListTest, BuiltListIsWhatEfitoolsWrites) {
  // cert-to-efi-sig-list writes the same one-entry list for a certificate and owner.
  const std::string dir = TempFolder();
  // The GUID given to the tool has to be the text form of kBuiltInTlsCaFileGuid, because the owner
  // bytes are part of the comparison. The certificate is turned into PEM first, and the && makes a
  // failure of either command show up in the exit code.
  const auto run = host::testing::RunTool("openssl x509 -inform DER -in " + BuiltInCaPath() + " -out " + dir + "/ca.pem && cert-to-efi-sig-list -g 14a19805-3dad-15cf-ae1d-3524a79a12e4 " + dir + "/ca.pem " + dir + "/out.esl 2>&1");
  // A machine that lacks the tools skips the comparison instead of failing it.
  if (run.exitCode != 0) GTEST_SKIP() << "cert-to-efi-sig-list did not run: " << run.output;
  UINTN size = 0;
  PoolPtr<UINT8> list(static_cast<UINT8 *>(BuildTlsCaList(builtIn_, kBuiltInTlsCaFileGuid, size)));
  ASSERT_TRUE(list);
  EXPECT_EQ(std::vector<UINT8>(list.Get(), list.Get() + size), ReadFileBytes(dir + "/out.esl"));
  // Starts at 1 so the check below proves that a refusal clears the size itself.
  UINTN none = 1;
  EXPECT_EQ(BuildTlsCaList({}, kZeroOwner, none), nullptr);
  EXPECT_EQ(none, 0u);
}

TEST_F(TlsCaListTest, AppendCreatesThenAddsWithTheVariablesAttributes) {
  ASSERT_EQ(AppendTlsCaCertificate(uploadA_, kZeroOwner), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Variable(kTlsCaCertificateName, kTlsCaCertificateGuid, &attributes), X509List(kZeroOwner, {uploadA_}));
  EXPECT_EQ(attributes, kNvBs);

  // A variable kept with run-time access keeps it: the list goes behind what is there.
  const auto first = X509List(kBuiltInTlsCaFileGuid, {builtIn_});
  // A SetVariable call with size 0 deletes the variable. Without this, the Store below would write
  // other attributes over an existing variable, which UEFI refuses.
  variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
  Store(first, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS);
  ASSERT_EQ(AppendTlsCaCertificate(uploadA_, kZeroOwner), EFI_SUCCESS);
  ASSERT_EQ(AppendTlsCaCertificate(uploadB_, kZeroOwner), EFI_SUCCESS);
  // Two appends give three lists, each with its own header; entries are not merged into a list
  // that has the same owner.
  EXPECT_EQ(Variable(kTlsCaCertificateName, kTlsCaCertificateGuid, &attributes),
            Join({first, X509List(kZeroOwner, {uploadA_}), X509List(kZeroOwner, {uploadB_})}));
  // EFI_VARIABLE_APPEND_WRITE asks for an operation and is not stored, so it must not show up
  // here.
  EXPECT_EQ(attributes, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(TlsCaListTest, OwnerFoundInAnyListAndEntry) {
  // Starts true to show that an empty chain clears it.
  bool present = true;
  EXPECT_EQ(TlsCaHasOwner({}, kBuiltInTlsCaFileGuid, present), EFI_SUCCESS);
  EXPECT_FALSE(present);
  // Second entry of the second list.
  auto chain = Join({X509List(kZeroOwner, {uploadA_}), X509List(kZeroOwner, {uploadB_, uploadB_})});
  // Skips the whole first list, then the second list's 28-byte header and its first entry of 16
  // owner bytes plus the certificate, which lands on the second entry's owner. For a 1000-byte
  // certificate that is 1044 bytes into the second list.
  std::memcpy(chain.data() + X509List(kZeroOwner, {uploadA_}).size() + 28 + 16 + uploadB_.size(), &kBuiltInTlsCaFileGuid, 16);
  EXPECT_EQ(TlsCaHasOwner(chain, kBuiltInTlsCaFileGuid, present), EFI_SUCCESS);
  EXPECT_TRUE(present);
  // `present` is still true from the call before, so this also checks that a miss resets it.
  EXPECT_EQ(TlsCaHasOwner(chain, kOtherOwner, present), EFI_SUCCESS);
  EXPECT_FALSE(present);
}

// One row of the filter test: `lists` joined in order form the input chain, `kept` joined in order
// form the exact bytes expected back.
struct FilterCase {
  const char *name;
  std::vector<std::vector<UINT8>> lists;  // built in the test from the certificates
  std::vector<std::vector<UINT8>> kept;
  UINTN removed;
};

TEST_F(TlsCaListTest, FilterKeepsTheOwnersEntriesAndOtherTypes) {
  const auto builtIn = X509List(kBuiltInTlsCaFileGuid, {builtIn_});
  const auto a = X509List(kZeroOwner, {uploadA_});
  const auto b = X509List(kOtherOwner, {uploadB_});
  // A SHA-256 list owned by someone else is not a certificate and stays whole.
  std::vector<UINT8> sha(28 + 48, 0x5A);
  // The fields are type, list size 76, signature header size 0 and entry size 48, which leaves (76
  // - 28) / 48 = 1 entry of 16 owner bytes and a 32-byte hash.
  const EFI_SIGNATURE_LIST shaHeader{kEfiCertSha256Guid, 28 + 48, 0, 48};
  std::memcpy(sha.data(), &shaHeader, sizeof(shaHeader));
  // One list of three same-size entries: built-in in the middle.
  auto mixed = X509List(kZeroOwner, {uploadA_, uploadA_, uploadA_});
  // Entries of one list share a single size, so the same certificate is used three times and only
  // the middle entry's owner is overwritten.
  std::memcpy(mixed.data() + 28 + 16 + uploadA_.size(), &kBuiltInTlsCaFileGuid, 16);
  // The shrunk list must equal a list built with that one entry from the start: its size field
  // drops from 28 + 3 * (16 + n) to 28 + 16 + n.
  const auto mixedKept = [&] {
    auto list = X509List(kBuiltInTlsCaFileGuid, {uploadA_});
    return list;
  }();
  // The last column counts entries, not lists: `mixed` is one list that loses two. The SHA-256
  // list adds nothing to the count because it is never filtered.
  const FilterCase cases[] = {
      {"built-in and two uploads", {builtIn, a, b}, {builtIn}, 2},
      {"only the built-in", {builtIn}, {builtIn}, 0},
      {"uploads before and after", {a, builtIn, b}, {builtIn}, 2},
      {"no built-in", {a, b}, {}, 2},
      {"other types stay", {sha, a, builtIn}, {sha, builtIn}, 1},
      {"list shrinks to its kept entry", {mixed}, {mixedKept}, 2},
      {"empty variable", {}, {}, 0},
  };
  for (const FilterCase &c : cases) {
    std::vector<UINT8> chain;
    for (const auto &l : c.lists) chain.insert(chain.end(), l.begin(), l.end());
    std::vector<UINT8> expected;
    for (const auto &l : c.kept) expected.insert(expected.end(), l.begin(), l.end());
    // Exactly the chain's size, the smallest output the filter accepts.
    std::vector<UINT8> out(chain.size());
    // Values no case expects, so an output left unset is noticed.
    UINTN size = 99, removed = 99;
    ASSERT_EQ(FilterTlsCaCertificates(chain, kBuiltInTlsCaFileGuid, out, size, removed), EFI_SUCCESS) << c.name;
    EXPECT_EQ(std::vector<UINT8>(out.begin(), out.begin() + size), expected) << c.name;
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST_F(TlsCaListTest, RemoveWritesOnlyWhenSomethingGoes) {
  const auto builtIn = X509List(kBuiltInTlsCaFileGuid, {builtIn_});
  EXPECT_EQ(RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid), EFI_NOT_FOUND);  // no variable

  Store(builtIn);
  // Taken after Store, so only writes made by the call under test can change the count.
  const UINTN writes = TlsCaWrites();
  EXPECT_EQ(RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid), EFI_NOT_FOUND);
  EXPECT_EQ(TlsCaWrites(), writes) << "nothing to remove, yet the variable was written";
  EXPECT_EQ(Stored(), builtIn);

  ASSERT_EQ(AppendTlsCaCertificate(uploadA_, kZeroOwner), EFI_SUCCESS);
  ASSERT_EQ(AppendTlsCaCertificate(uploadB_, kZeroOwner), EFI_SUCCESS);
  UINTN removed = 0;
  EXPECT_EQ(RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid, &removed), EFI_SUCCESS);
  EXPECT_EQ(removed, 2u);
  UINT32 attributes = 0;
  // With both uploads gone, the bytes and attributes are those from before the appends.
  EXPECT_EQ(Variable(kTlsCaCertificateName, kTlsCaCertificateGuid, &attributes), builtIn);
  EXPECT_EQ(attributes, kNvBs);

  // Uploads only: the variable goes.
  variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
  ASSERT_EQ(AppendTlsCaCertificate(uploadA_, kZeroOwner), EFI_SUCCESS);
  // No entry is kept, so the write has size 0 and deletes the variable.
  EXPECT_EQ(RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid), EFI_SUCCESS);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(TlsCaListTest, BrokenVariableStaysAsItIs) {
  // Each broken copy below changes one thing in this valid chain, so the refusal can only come
  // from that change.
  const auto good = Join({X509List(kBuiltInTlsCaFileGuid, {builtIn_}), X509List(kZeroOwner, {uploadA_})});
  auto zeroSize = good;  // the second list's SignatureSize 0 (a division by zero for a naive walk)
  // Within a list header the type takes bytes 0 to 15, SignatureListSize starts at 16,
  // SignatureHeaderSize at 20 and SignatureSize at 24. The patches below use the same offsets.
  std::memset(zeroSize.data() + X509List(kBuiltInTlsCaFileGuid, {builtIn_}).size() + 24, 0, 4);
  auto pastEnd = good;  // the second list claims more than is there
  // This is the last list, so 64 bytes too many run 64 bytes past the end of the data.
  const UINT32 tooLong = UINT32(X509List(kZeroOwner, {uploadA_}).size() + 64);
  std::memcpy(pastEnd.data() + X509List(kBuiltInTlsCaFileGuid, {builtIn_}).size() + 16, &tooLong, 4);
  auto cut = good;  // a header cut short at the end
  // Six bytes cannot hold a 28-byte header. Both lists before them stay readable, so only a walk
  // to the very end notices.
  cut.insert(cut.end(), {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94});
  auto headerSize = good;  // a signature header where none belongs
  const UINT32 one = 1;
  // With no list size added to the offset, this one breaks the first list instead of the second.
  std::memcpy(headerSize.data() + 20, &one, 4);
  const std::vector<UINT8> broken[] = {zeroSize, pastEnd, cut, headerSize};
  for (const auto &stored : broken) {
    variables_->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
    Store(stored);
    const UINTN writes = TlsCaWrites();
    bool present = true;
    // In the cut chain an entry of this owner is readable before the break, yet the answer must
    // still be the error.
    EXPECT_EQ(TlsCaHasOwner(stored, kZeroOwner, present), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(AppendTlsCaCertificate(uploadB_, kZeroOwner), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid), EFI_VOLUME_CORRUPTED);
    // The counter catches a rewrite with identical bytes, which the comparison of contents below
    // would miss.
    EXPECT_EQ(TlsCaWrites(), writes);
    EXPECT_EQ(Stored(), stored);
  }
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(TlsCaListTest, RefusedInputsWriteNothing) {
  EXPECT_EQ(AppendTlsCaCertificate({}, kZeroOwner), EFI_INVALID_PARAMETER);
  // One byte over the cap, the smallest size that is refused; the contents play no part.
  std::vector<UINT8> huge(kMaxTlsCaCertificateBytes + 1, 0x30);
  EXPECT_EQ(AppendTlsCaCertificate(huge, kZeroOwner), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TlsCaWrites(), 0u);
  // With the allocation for the new list failing, the append returns before it touches the
  // variable.
  platform_->Memory().InjectAllocationFailure(0, 1);
  EXPECT_EQ(AppendTlsCaCertificate(uploadA_, kZeroOwner), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TlsCaWrites(), 0u);
  // The size check comes before the walk, so nothing is copied into these four bytes.
  std::vector<UINT8> small(4);
  UINTN size = 0, removed = 0;
  const auto chain = X509List(kZeroOwner, {uploadA_});
  EXPECT_EQ(FilterTlsCaCertificates(chain, kBuiltInTlsCaFileGuid, small, size, removed), EFI_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace netboot::testing
