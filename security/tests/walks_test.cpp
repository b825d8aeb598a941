// The two walks over outside bytes: the certificate table of an image and the signature lists of
// a database.
#include <gtest/gtest.h>

#include <cstring>

#include "security/signature_list.h"
#include "security/tests/vectors.h"
#include "security/win_certificate.h"
#include "uefi/variable.h"

namespace security::testing {
namespace {

// Builds certificate tables and signature lists byte by byte, many of them deliberately broken,
// and checks how far CertificateWalk and SignatureListWalk get. Put appends the raw bytes of a
// value, Certificate and List use it to assemble one element, and Join chains elements into a
// table or database. Size fields are passed apart from the body, so a header can claim a length
// its data does not have. Both walks are used alike: Next yields elements until it returns false,
// and then EndedExactly or Malformed tells how the input ended.
template <typename T>
void Put(Bytes &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// One WIN_CERTIFICATE: its header, `body` bytes, padded to `padTo` (0: no padding).
Bytes Certificate(UINT16 type, UINT32 length, const Bytes &body, size_t padTo = 8) {
  Bytes out;
  Put(out, length);
  Put(out, UINT16(WIN_CERT_REVISION));
  Put(out, type);
  out.insert(out.end(), body.begin(), body.end());
  if (padTo != 0)
    while (out.size() % padTo != 0) out.push_back(0);
  return out;
}
// The length leaves the padding out: 5 bytes of signature give a length of 13 in 16 bytes of
// table.
Bytes Pkcs7Cert(const Bytes &p7) { return Certificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, UINT32(8 + p7.size()), p7); }
// The type GUID counts as part of the body, so 24 bytes of signature give a length of 8 + 16 + 24
// = 48.
Bytes GuidCert(const EFI_GUID &type, const Bytes &p7) {
  Bytes body;
  Put(body, type);
  body.insert(body.end(), p7.begin(), p7.end());
  return Certificate(WIN_CERT_TYPE_EFI_GUID, UINT32(8 + body.size()), body);
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The signatures are those yielded before the walk ends, so a table whose lengths do not add up
// can still have some.
struct WalkCase {
  const char *what;
  Bytes table;
  std::vector<Bytes> signatures;
  bool exact;
};

TEST(CertificateWalk, YieldsThePkcs7SignaturesAndTellsWhetherTheLengthsAddUp) {
  // With their headers a and b take 13 and 21 bytes and are padded to 16 and 24, while c fills 48
  // with its GUID and needs no padding. The unpadded last case has 21 bytes where 24 are due, so
  // its signature is yielded but the end is not exact.
  const Bytes a = {0x30, 0x03, 0x02, 0x01, 0x01}, b(13, 0xB5), c(24, 0xC3);
  const WalkCase kCases[] = {
      {"one signed-data certificate", Pkcs7Cert(a), {a}, true},
      {"two of them", Join({Pkcs7Cert(a), Pkcs7Cert(b)}), {a, b}, true},
      {"a GUID certificate of the PKCS#7 type", GuidCert(kEfiCertTypePkcs7Guid, c), {c}, true},
      {"a GUID certificate of another type is passed over", Join({GuidCert(kEfiCertTypeRsa2048Sha256Guid, c), Pkcs7Cert(a)}), {a}, true},
      {"another certificate type is passed over", Join({Certificate(WIN_CERT_TYPE_EFI_PKCS115, 16, Bytes(8, 1)), Pkcs7Cert(b)}), {b}, true},
      {"a signed-data length of 8 ends the walk", Join({Certificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, 8, Bytes(8, 0)), Pkcs7Cert(a)}), {}, false},
      {"a GUID length of 24 ends the walk", Join({Certificate(WIN_CERT_TYPE_EFI_GUID, 24, Bytes(16, 0)), Pkcs7Cert(a)}), {}, false},
      {"another type shorter than its header ends the walk", Join({Certificate(0x0001, 4, Bytes(8, 0)), Pkcs7Cert(a)}), {}, false},
      {"a length past the table ends the walk", Join({Pkcs7Cert(a), Certificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, 0x1000, b)}), {a}, false},
      {"eight spare bytes at the end", Join({Pkcs7Cert(a), Bytes(8, 0)}), {a}, false},
      {"sixteen zero bytes at the end", Join({Pkcs7Cert(a), Bytes(16, 0)}), {a}, false},
      {"an unpadded last certificate", Certificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, 8 + 13, b, 0), {b}, false},
  };
  for (const auto &c : kCases) {
    CertificateWalk walk(c.table);
    std::vector<Bytes> found;
    std::span<const UINT8> p7;
    while (walk.Next(p7)) found.emplace_back(p7.begin(), p7.end());
    EXPECT_EQ(found, c.signatures) << c.what;
    EXPECT_EQ(walk.EndedExactly(), c.exact) << c.what;
    EXPECT_FALSE(walk.Next(p7)) << c.what << ": the walk stays over";
  }
}

TEST(CertificateWalk, ReadsTheSignatureOfARealImage) {
  const Bytes image = Image("oss_sha256");
  UINT32 offset = 0, size = 0;
  // Reads only the low 16 bits of the PE header's position, which is enough for a header below 64
  // KiB.
  const UINT32 peOffset = UINT32(image[0x3C] | image[0x3D] << 8);
  // 24 skips the PE signature and file header, 112 is where the data directories start in a 64-bit
  // optional header, and 32 leads to entry 4, the certificate table. A 32-bit image would need 96
  // in place of 112.
  std::memcpy(&offset, &image[peOffset + 24 + 112 + 32], 4);
  std::memcpy(&size, &image[peOffset + 24 + 112 + 36], 4);
  // This directory entry holds a file offset, not a virtual address as the others do, so it can
  // index the raw image.
  CertificateWalk walk(std::span<const UINT8>(image).subspan(offset, size));
  std::span<const UINT8> p7;
  ASSERT_TRUE(walk.Next(p7));
  // The certificate's length counts the padding osslsigncode puts after the DER.
  const Bytes extracted = P7("oss_sha256");
  ASSERT_GE(p7.size(), extracted.size());
  ASSERT_LT(p7.size() - extracted.size(), 8u);
  EXPECT_EQ(Bytes(p7.begin(), p7.begin() + extracted.size()), extracted) << "the PKCS#7 osslsigncode extracts";
  EXPECT_FALSE(walk.Next(p7));
  EXPECT_TRUE(walk.EndedExactly());
}

Bytes List(const EFI_GUID &type, UINT32 listSize, UINT32 headerSize, UINT32 signatureSize, size_t bodyBytes) {
  Bytes out;
  Put(out, type);
  Put(out, listSize);
  Put(out, headerSize);
  Put(out, signatureSize);
  out.resize(out.size() + bodyBytes, 0xA7);
  return out;
}

struct ListCase {
  const char *what;
  Bytes database;
  size_t lists;
  bool malformed;
};

TEST(SignatureListWalk, HoldsEveryListToTheStructuralRules) {
  const Bytes sha256 = List(kEfiCertSha256Guid, 28 + 48 * 2, 0, 48, 96);
  const Bytes x509 = Esl("db_root");
  // The size limit is tried from both sides: 28 + 48 * 5400 is 259228 bytes, below the 262144 of
  // 256 KiB, while 0x40000 + 28 is 262172 and above it. Entry sizes include the 16-byte owner,
  // which gives 48 for SHA-256 and 64 for SHA-384.
  const ListCase kCases[] = {
      {"efitools' X.509 list", x509, 1, false},
      {"two lists", Join({x509, sha256}), 2, false},
      {"nothing", {}, 0, false},
      {"a list of an unknown type still counts as a list", List({0x12345678, 1, 2, {3}}, 28 + 17, 0, 17, 17), 1, false},
      {"a header in the list", Join({sha256, List(kEfiCertSha256Guid, 28 + 4 + 48, 4, 48, 52)}), 1, true},
      {"entries of size 0", List(kEfiCertSha256Guid, 28 + 48, 0, 0, 48), 0, true},
      {"entries shorter than their owner", List(kEfiCertSha256Guid, 28 + 32, 0, 8, 32), 0, true},
      {"a list of 44 bytes", List(kEfiCertSha256Guid, 44, 0, 16, 16), 0, true},
      {"a size past the database", List(kEfiCertSha256Guid, 28 + 48 * 3, 0, 48, 96), 0, true},
      {"entries that do not divide the list", List(kEfiCertSha256Guid, 28 + 50, 0, 48, 50), 0, true},
      {"a list above 256 KiB", List(kEfiCertSha256Guid, 0x40000 + 28, 0, 16, 0x40000), 0, true},
      // The cap is a list's, as on the variable services' writes: a database grown by appends past
      // 256 KiB is walked whole.
      {"two lists of nearly 256 KiB each",
       Join({List(kEfiCertSha256Guid, 28 + 48 * 5400, 0, 48, 48 * 5400), List(kEfiCertSha256Guid, 28 + 48 * 5400, 0, 48, 48 * 5400)}), 2,
       false},
      {"a size of 0", Join({sha256, List(kEfiCertSha256Guid, 0, 0, 48, 0)}), 1, true},
      {"a few bytes after the last list", Join({sha256, Bytes(12, 0)}), 1, true},
      // Entries of a type with a fixed size must have that size, as on the variable services' writes.
      {"SHA-256 entries of 52 bytes", Join({sha256, List(kEfiCertSha256Guid, 28 + 52, 0, 52, 52)}), 1, true},
      {"SHA-384 and X509_SHA256 entries of their own sizes",
       Join({List(kEfiCertSha384Guid, 28 + 64, 0, 64, 64), List(kEfiCertX509Sha256Guid, 28 + 64, 0, 64, 64)}), 2, false},
      {"X509_SHA384 entries of the X509_SHA256 size", List(kEfiCertX509Sha384Guid, 28 + 64, 0, 64, 64), 0, true},
  };
  for (const auto &c : kCases) {
    SignatureListWalk walk(c.database);
    SignatureListView list;
    size_t count = 0;
    while (walk.Next(list)) {
      ++count;
      // Each list yielded must lie inside the database, even when a later one is broken. The sum
      // is done in UINTN so that it cannot wrap at 32 bits and pass.
      ASSERT_LE(UINTN(list.offset) + 28 + UINTN(list.Count()) * list.signatureSize, c.database.size()) << c.what;
    }
    EXPECT_EQ(count, c.lists) << c.what;
    EXPECT_EQ(walk.Malformed(), c.malformed) << c.what;
  }
}

TEST(SignatureListWalk, EntriesAreTheOwnerAndTheData) {
  const Bytes db = Esl("db_root");
  SignatureListWalk walk(db);
  SignatureListView list;
  ASSERT_TRUE(walk.Next(list));
  EXPECT_TRUE(list.type == kEfiCertX509Guid);
  ASSERT_EQ(list.Count(), 1u);
  // The offset points at the owner GUID behind the 28-byte header. EntryData leaves out that
  // GUID's 16 bytes, so the comparison below is with the bare certificate.
  EXPECT_EQ(list.EntryOffset(0), 28u);
  const auto data = list.EntryData(db, 0);
  EXPECT_EQ(Bytes(data.begin(), data.end()), Cert("root")) << "the certificate cert-to-efi-sig-list wrote";
}

}  // namespace
}  // namespace security::testing
