// The signature-list check and merge: efitools' lists are accepted as they are, every malformed
// header is refused without reading past the data, and an append drops what is already stored.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crypto_heap.h"
#include "variables/auth_signature_list.h"
#include "variables/tests/auth_fixture.h"

namespace {

using authtest::Bytes;
using authtest::Vector;
using namespace variables;

constexpr EFI_GUID kOwnerA = {0xA0A0A0A0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOwnerB = {0xB0B0B0B0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Writes the low byte first: a list size of 76 (0x4C) becomes 4C 00 00 00.
void Put32(Bytes &b, UINT32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(UINT8(v >> (8 * i)));
}
// Copies the GUID as it lies in memory, so on a little-endian host its first three fields come out
// low byte first, the stored form of a GUID.
void PutGuid(Bytes &b, const EFI_GUID &g) {
  const auto *p = reinterpret_cast<const UINT8 *>(&g);
  b.insert(b.end(), p, p + sizeof(g));
}

// One EFI_SIGNATURE_LIST; sizes that are not given follow from the entries.
struct List {
  EFI_GUID type;
  std::vector<Bytes> entries;  // signature data, without the owner
  EFI_GUID owner = kOwnerA;
  // A value set here goes into its header field even when it contradicts the entries, which is how
  // the malformed headers are made. An unset one is worked out in Build.
  std::optional<UINT32> listSize = std::nullopt, headerSize = std::nullopt, signatureSize = std::nullopt;

  // Lays out the type (16 bytes), the three sizes (12), the signature header and then the entries,
  // each behind its owner. One 32-byte hash gives SignatureSize 16 + 32 = 48 and SignatureListSize
  // 28 + 0 + 48 = 76.
  Bytes Build() const {
    const UINT32 dataSize = entries.empty() ? 0 : UINT32(entries[0].size());
    const UINT32 sigSize = signatureSize.value_or(16 + dataSize);
    Bytes body;
    for (const Bytes &e : entries) {
      PutGuid(body, owner);
      body.insert(body.end(), e.begin(), e.end());
    }
    Bytes out;
    PutGuid(out, type);
    // Counted from the real body and not from SignatureSize, so overriding SignatureSize leaves
    // the list length right and one field wrong.
    Put32(out, listSize.value_or(UINT32(28 + headerSize.value_or(0) + body.size())));
    Put32(out, headerSize.value_or(0));
    Put32(out, sigSize);
    // The announced header is really there, as zero bytes. The case with size 4 is then consistent
    // in its lengths (28 + 4 + 48 = 80), and the non-zero header size is what is left to refuse.
    out.insert(out.end(), headerSize.value_or(0), 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

Bytes Fill(size_t n, UINT8 v) { return Bytes(n, v); }

Bytes Chain(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes CertificateOf(const std::string &name) { return Vector("certs/" + name + ".der"); }

class SignatureLists : public ::testing::Test {
 protected:
  void SetUp() override { authtest::SignatureService(); }  // the image's crypto heap exists
  EFI_STATUS Validate(const Bytes &chain, UINT32 *count = nullptr) {
    UINT32 n = 99;
    const EFI_STATUS s = ValidateSignatureLists(chain.empty() ? nullptr : chain.data(), chain.size(), n);
    if (count) *count = n;
    return s;
  }
};

TEST_F(SignatureLists, EfitoolsListsPassAndAreCounted) {
  struct Case {
    const char *file;
    UINT32 lists;
  } cases[] = {{"esl/db.esl", 1}, {"esl/pk.esl", 1}, {"esl/dbx_hash.esl", 1}, {"esl/pk_rsa2048.esl", 1},
               {"esl/db2_and_hash.esl", 2}, {"esl/two_lists.esl", 2}};
  for (const Case &c : cases) {
    UINT32 count = 0;
    EXPECT_EQ(Validate(Vector(c.file), &count), EFI_SUCCESS) << c.file;
    EXPECT_EQ(count, c.lists) << c.file;
  }
  EXPECT_EQ(crypto::GetCryptoHeapStats().liveBlocks, 0u) << "the certificate parse leaves the heap empty";
}

TEST_F(SignatureLists, EveryAcceptedTypeAtItsOwnEntrySize) {
  struct Case {
    EFI_GUID type;
    UINT32 dataSize;
  } cases[] = {{kEfiCertX509Sha256Guid, 48}, {kEfiCertX509Sha384Guid, 64}, {kEfiCertX509Sha512Guid, 80},
               {kEfiCertSha256Guid, 32},     {kEfiCertRsa2048Guid, 256},   {kEfiCertRsa2048Sha256Guid, 256},
               {kEfiCertRsa2048Sha1Guid, 256}, {kEfiCertExternalManagementGuid, 1}};
  // Two entries per list test the division as well: 48 data bytes give entries of 64 and a list of
  // 28 + 2 * 64 = 156.
  for (const Case &c : cases) {
    EXPECT_EQ(Validate(List{c.type, {Fill(c.dataSize, 1), Fill(c.dataSize, 2)}}.Build()), EFI_SUCCESS)
        << std::hex << c.type.Data1;
    // One byte more or less per entry is another type's layout, not this one's.
    for (UINT32 size : {c.dataSize - 1, c.dataSize + 1}) {
      // The one-byte type has a lower neighbour with no data at all, which is left out here. An
      // owner with nothing behind it is among the malformed cases.
      if (size == 0) continue;
      // SignatureSize and SignatureListSize follow from the odd length (33 bytes give 49 and 77),
      // so the header agrees with itself and the refusal comes from the type's fixed entry size.
      EXPECT_EQ(Validate(List{c.type, {Fill(size, 1)}}.Build()), EFI_INVALID_PARAMETER)
          << std::hex << c.type.Data1 << " with " << std::dec << size << " data bytes";
    }
  }
  EXPECT_EQ(Validate(List{kEfiCertX509Guid, {CertificateOf("db")}}.Build()), EFI_SUCCESS);
}

TEST_F(SignatureLists, MalformedHeadersAreRefused) {
  const Bytes sha = Fill(32, 0x11);
  Bytes truncated = List{kEfiCertSha256Guid, {sha}}.Build();
  truncated.resize(27);
  Bytes shortBody = List{kEfiCertSha256Guid, {sha}}.Build();
  shortBody.pop_back();
  // Two rows need their numbers. The entries that do not divide the list claim 28 + 48 + 8 = 84
  // bytes, and the 8 filler bytes make that true, so 56 bytes are left for entries of 48. The
  // owner without data makes a list of 28 + 16 = 44 bytes, which leaves 16 for an entry of 17.
  struct Case {
    const char *what;
    Bytes chain;
  } cases[] = {
      {"a header cut short", truncated},
      {"a list longer than the data", shortBody},
      {"an unknown type", List{kEfiCertSha1Guid, {Fill(20, 1)}}.Build()},
      {"SignatureHeaderSize 4", List{kEfiCertSha256Guid, {sha}, kOwnerA, std::nullopt, 4u}.Build()},
      {"SignatureSize 0", List{kEfiCertSha256Guid, {sha}, kOwnerA, std::nullopt, std::nullopt, 0u}.Build()},
      {"SignatureSize 16", List{kEfiCertX509Guid, {CertificateOf("db")}, kOwnerA, std::nullopt, std::nullopt, 16u}.Build()},
      {"SignatureListSize 0", List{kEfiCertSha256Guid, {sha}, kOwnerA, 0u}.Build()},
      {"SignatureListSize below a header", List{kEfiCertSha256Guid, {sha}, kOwnerA, 20u}.Build()},
      {"SignatureListSize of a header and an owner", List{kEfiCertExternalManagementGuid, {Bytes{}}, kOwnerA, std::nullopt, std::nullopt, 17u}.Build()},
      {"entries that do not divide the list", Chain({List{kEfiCertSha256Guid, {sha}, kOwnerA, 28u + 48u + 8u}.Build(), Fill(8, 0)})},
      {"a certificate that does not parse", List{kEfiCertX509Guid, {Fill(300, 0x30)}}.Build()},
      {"a good list then a bad one", Chain({List{kEfiCertSha256Guid, {sha}}.Build(), List{kEfiCertSha256Guid, {sha}, kOwnerA, std::nullopt, 4u}.Build()})},
      {"a good list then stray bytes", Chain({List{kEfiCertSha256Guid, {sha}}.Build(), Fill(5, 0)})},
  };
  for (const Case &c : cases) EXPECT_EQ(Validate(c.chain), EFI_INVALID_PARAMETER) << c.what;
}

// The db write of Setup mode that read a byte past the data: an X.509 list as the last thing of
// the payload, its certificate cut after a to-be-signed part that ends in a constructed BOOLEAN
// of no content (21 00). Refused, from a payload buffer of exactly its size.
TEST_F(SignatureLists, ACertificateEndingInAConstructedBooleanIsRefusedWithinItsBytes) {
  // Tag, length, content. Lengths from 0x80 up take the long form 81 nn. That is a single length
  // byte, so content must stay below 256 bytes; the largest here is the outer sequence with 160.
  auto tlv = [](UINT8 tag, const Bytes &content) {
    Bytes out{tag};
    if (content.size() >= 0x80) out.push_back(0x81);
    out.push_back(UINT8(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, Chain({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, {'x'})}))));
  const Bytes alg = tlv(0x30, Chain({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {})}));
  const Bytes spki = tlv(0x30, Chain({tlv(0x30, Chain({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), tlv(0x05, {})})),
                                      tlv(0x03, Chain({{0x00}, tlv(0x30, Chain({tlv(0x02, Bytes(30, 0x45)), tlv(0x02, {0x03})}))}))}));
  const Bytes validity = tlv(0x30, Chain({tlv(0x17, Bytes{'2', '4', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                          tlv(0x17, Bytes{'3', '4', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
  // Goes last in the to-be-signed part, which makes the 21 00 in its value the final two bytes of
  // everything wrapped around it.
  const Bytes extensions =
      tlv(0xA3, tlv(0x30, tlv(0x30, Chain({tlv(0x06, {0x55, 0x1D, 0x13}), tlv(0x04, tlv(0x30, {0x21, 0x00}))}))));
  const Bytes tbs = tlv(0x30, Chain({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01}), alg, name, validity, name, spki, extensions}));
  const Bytes list = List{kEfiCertX509Guid, {tlv(0x30, tbs)}}.Build();
  ASSERT_EQ(Bytes(list.end() - 2, list.end()), (Bytes{0x21, 0x00}));
  // A vector may hold more memory than its size. An array of exactly this length ends with the
  // certificate, so a memory checker catches a read of a single byte beyond it.
  auto exact = std::make_unique<UINT8[]>(list.size());
  std::memcpy(exact.get(), list.data(), list.size());
  UINT32 count = 0;
  EXPECT_EQ(ValidateSignatureLists(exact.get(), list.size(), count), EFI_INVALID_PARAMETER);
}

TEST_F(SignatureLists, NothingToCheckIsASecurityViolation) {
  UINT32 count = 5;
  EXPECT_EQ(ValidateSignatureLists(nullptr, 48, count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Validate(Bytes{}), EFI_SECURITY_VIOLATION);
  // 0x40000 / 48 + 1 = 5462 entries of 48 bytes make a list of 262204 bytes, past the 262144 of
  // 0x40000. The list is well formed, so the different status shows that its length is what is
  // refused.
  Bytes big = List{kEfiCertSha256Guid, std::vector<Bytes>(0x40000 / 48 + 1, Fill(32, 3))}.Build();
  ASSERT_GT(big.size(), 0x40000u);
  EXPECT_EQ(Validate(big), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureLists, SignatureSupportListsTheNineTypesInOrder) {
  UINT8 value[kSignatureSupportSize];
  SignatureSupportValue(value);
  const EFI_GUID expected[] = {kEfiCertX509Sha256Guid, kEfiCertX509Sha384Guid, kEfiCertX509Sha512Guid,
                               kEfiCertSha256Guid,     kEfiCertX509Guid,       kEfiCertRsa2048Guid,
                               kEfiCertRsa2048Sha256Guid, kEfiCertRsa2048Sha1Guid, kEfiCertExternalManagementGuid};
  static_assert(sizeof(expected) == kSignatureSupportSize);
  EXPECT_EQ(std::memcmp(value, expected, sizeof(expected)), 0);
}

// Works on its own copy, because the merge rewrites the buffer in place and lowers size to what is
// left. The final resize cuts off the stale tail.
Bytes Merge(Bytes fresh, const Bytes &stored, EFI_STATUS &status) {
  UINTN size = fresh.size();
  status = MergeSignatureLists(fresh.data(), size, stored);
  fresh.resize(size);
  return fresh;
}

TEST(MergeSignatureLists, DropsWhatIsStoredWhoeverOwnsIt) {
  const Bytes a = Fill(32, 0xAA), b = Fill(32, 0xBB), c = Fill(32, 0xCC);
  const Bytes stored = Chain({List{kEfiCertSha256Guid, {b}, kOwnerB}.Build(), List{kEfiCertX509Guid, {CertificateOf("db")}}.Build()});
  EFI_STATUS status;
  const Bytes merged = Merge(List{kEfiCertSha256Guid, {a, b, c}}.Build(), stored, status);
  EXPECT_EQ(status, EFI_SUCCESS);
  // The header is rewritten along with the entries: the list goes from 28 + 3 * 48 = 172 bytes to
  // 28 + 2 * 48 = 124.
  EXPECT_EQ(merged, (List{kEfiCertSha256Guid, {a, c}}.Build())) << "b goes, though another owner stored it";
}

TEST(MergeSignatureLists, AListLeftEmptyGoesAndTheRestCloseUp) {
  const Bytes a = Fill(32, 0xAA), b = Fill(32, 0xBB);
  const Bytes db = CertificateOf("db"), db2 = CertificateOf("db2");
  const Bytes stored = Chain({List{kEfiCertX509Guid, {db}}.Build(), List{kEfiCertSha256Guid, {a}}.Build()});
  EFI_STATUS status;
  // The first list loses its one entry and its header goes with it, the second shrinks from 124 to
  // 76 bytes, and the third moves forward unchanged.
  const Bytes merged = Merge(Chain({List{kEfiCertX509Guid, {db}}.Build(), List{kEfiCertSha256Guid, {a, b}}.Build(),
                                    List{kEfiCertX509Guid, {db2}}.Build()}),
                             stored, status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(merged, Chain({List{kEfiCertSha256Guid, {b}}.Build(), List{kEfiCertX509Guid, {db2}}.Build()}));
}

TEST(MergeSignatureLists, NothingNewIsAlreadyStarted) {
  const Bytes a = Fill(32, 0xAA);
  EFI_STATUS status;
  // Both copies of a are stored already, so no list survives: size falls to 0 and the status says
  // that nothing is left to append.
  const Bytes merged = Merge(List{kEfiCertSha256Guid, {a, a}}.Build(), List{kEfiCertSha256Guid, {a}}.Build(), status);
  EXPECT_EQ(status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(merged.empty());
}

TEST(MergeSignatureLists, OnlyTheSameTypeAndEntrySizeMatch) {
  const Bytes db = CertificateOf("db");
  Bytes padded = db;
  padded.push_back(0);  // the same certificate bytes in a list of another entry size
  EFI_STATUS status;
  const Bytes fresh = List{kEfiCertX509Guid, {db}}.Build();
  EXPECT_EQ(Merge(fresh, List{kEfiCertX509Guid, {padded}}.Build(), status), fresh);
  EXPECT_EQ(status, EFI_SUCCESS);
  const Bytes hash = Fill(32, 0x42);
  const Bytes sha = List{kEfiCertSha256Guid, {hash}}.Build();
  // The stored entry begins with the very same 32 bytes, but its type differs and its entry is 64
  // bytes long against 48, so the hash still counts as new.
  EXPECT_EQ(Merge(sha, List{kEfiCertX509Sha256Guid, {Chain({hash, Fill(16, 0)})}}.Build(), status), sha);
}

TEST(MergeSignatureLists, AStoredChainIsReadUpToItsFirstBadList) {
  const Bytes a = Fill(32, 0xAA), b = Fill(32, 0xBB);
  // Three bytes cannot hold a list header, so reading stops there. The list in front of them still
  // counts, and a is dropped.
  Bytes stored = Chain({List{kEfiCertSha256Guid, {a}}.Build(), Fill(3, 0xFF)});
  EFI_STATUS status;
  EXPECT_EQ(Merge(List{kEfiCertSha256Guid, {a, b}}.Build(), stored, status), (List{kEfiCertSha256Guid, {b}}.Build()));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Merge(List{kEfiCertSha256Guid, {a}}.Build(), Bytes{}, status), (List{kEfiCertSha256Guid, {a}}.Build()));
}

}  // namespace
