// DigitalSignatureSmm as the dispatcher loads it onto the host SMM core, answering SMM callers from
// SMRAM, and its DXE twin as the board installs it: the same verdicts from both.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/board/board.h"
#include "host/crypto_dxe/digital_signature_dxe.h"
#include "host/platform.h"
#include "pkcs7_vectors.h"
#include "uefi/protocol/digital_signature.h"

namespace crypto {
namespace {

using test::Bytes;

// Tests call Boot first, because both owners are null until then. SmmService and InSmram use the
// SMM system table and are called from inside an EnterSmm callback, while DxeService goes through
// boot services from outside it. The two services can then be given the same input and their
// answers compared.
class SignatureImageTest : public ::testing::Test {
 protected:
  // The threadsafe style runs a death test in a freshly started copy of the test program, which
  // repeats the test from its beginning, so the child boots its own platform before it reaches the
  // fatal statement.
  SignatureImageTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // A platform with DigitalSignatureSmm to dispatch, the DXE twin installed as the board does,
  // and the signer's certificate as the platform key unless `withKey` is false.
  void Boot(bool withKey = true) {
    host::HostPlatformOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"DigitalSignatureSmm"};
    options.board = [this, withKey](host::HostPlatform &platform) {
      if (withKey) {
        // A failed ASSERT leaves only this callback, so the twin is then not installed, but Boot
        // itself carries on.
        ASSERT_EQ(host::AddPlatformKeyHob(platform.Hobs(), kEfiCertX509Guid, test::Cert("signer")), EFI_SUCCESS);
      }
      ASSERT_EQ(twin_->Install(platform.SystemTable()), EFI_SUCCESS);
    };
    // The twin must exist before the platform is built with these options, because the board
    // callback dereferences twin_.
    twin_ = std::make_unique<host::DigitalSignatureDxe>();
    platform_ = std::make_unique<host::HostPlatform>(options);
    ASSERT_EQ(platform_->Dispatch(), EFI_SUCCESS);
  }
  void TearDown() override {
    // The twin goes before the platform whose system table it was installed into. Implicit
    // destruction would do the reverse, since members are destroyed in reverse order of
    // declaration and platform_ is declared last.
    twin_.reset();
    platform_.reset();
  }

  host::SmmCore &Smm() { return platform_->Smm(); }
  // A copy of the bytes in SMRAM, as an SMM caller hands them over. Inside SMM only.
  UINT8 *InSmram(const Bytes &bytes) {
    void *buffer = nullptr;
    // EXPECT is used because ASSERT needs a function returning void. The buffer belongs to the
    // caller, and these tests leave it allocated until the platform goes.
    EXPECT_EQ(Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, bytes.size(), &buffer), EFI_SUCCESS);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<UINT8 *>(buffer);
  }
  const QelSmmDigitalSignature *SmmService() {
    void *interface = nullptr;
    EXPECT_EQ(Smm().Smst()->SmmLocateProtocol(&kQelSmmDigitalSignatureGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<const QelSmmDigitalSignature *>(interface);
  }
  const QelDigitalSignature *DxeService() {
    void *interface = nullptr;
    EXPECT_EQ(platform_->BootServices()->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<const QelDigitalSignature *>(interface);
  }

  std::unique_ptr<host::DigitalSignatureDxe> twin_;
  std::unique_ptr<host::HostPlatform> platform_;
};

TEST_F(SignatureImageTest, AnswersSmmCallersFromSmram) {
  Boot();
  ASSERT_TRUE(Smm().Database().HasProtocol(kQelSmmDigitalSignatureGuid));
  Smm().EnterSmm([&] {
    const QelSmmDigitalSignature *service = SmmService();
    ASSERT_NE(service, nullptr);
    const Bytes p7 = test::P7("oss_ts"), root = test::Cert("root"), tsaRoot = test::Cert("tsa_root");
    UINT8 *p7InSmram = InSmram(p7);
    UINT8 *rootInSmram = InSmram(root);
    UINT8 *digest = InSmram(test::DigestOf("oss_ts"));
    // The service takes the address of this pointer and of the size, so both carry the digest in
    // and can carry a result out.
    void *data = digest;
    UINTN size = 32;
    EXPECT_EQ(service->ProcessPkcs7(service, p7InSmram, p7.size(), rootInSmram, root.size(), &data, &size, kPkcs7Verify, 2),
              EFI_SUCCESS);
    UINT8 *tsaInSmram = InSmram(tsaRoot);
    // The digest pointer and size are passed on from the first call, so this also relies on a
    // plain verification leaving them usable.
    EXPECT_EQ(service->ProcessPkcs7(service, p7InSmram, p7.size(), tsaInSmram, tsaRoot.size(), &data, &size,
                                    kPkcs7VerifyTimestamp, 2),
              EFI_SUCCESS);
    // After the timestamp operation size holds the signing time, not a length, and is compared as
    // decimal text.
    EXPECT_EQ(std::to_string(size), test::Fact("gentime:oss_ts"));

    // The certificate list comes from SMRAM.
    data = nullptr;
    size = 0;
    // No trust anchor is passed, and data and size start empty because this operation only returns
    // a buffer through them.
    ASSERT_EQ(service->ProcessPkcs7(service, p7InSmram, p7.size(), nullptr, 0, &data, &size, kPkcs7GetChainList, 2),
              EFI_SUCCESS);
    EXPECT_EQ(size, 25u);
    EXPECT_TRUE(Smm().Smram().Contains(reinterpret_cast<UINT64>(data), size));
    // The returned list is the caller's to free, and a successful free shows that it came from the
    // SMM pool.
    EXPECT_EQ(Smm().Smst()->SmmFreePool(data), EFI_SUCCESS);

    // The platform key was copied into SMRAM at start-up.
    KeyBlobHandle key{};
    ASSERT_EQ(service->GetPlatformKey(service, &key, &kPlatformKeyHobGuid, 0), EFI_SUCCESS);
    EXPECT_EQ(key.AlgGuid, kEfiCertX509Guid);
    EXPECT_TRUE(Smm().Smram().Contains(reinterpret_cast<UINT64>(key.Blob), key.BlobSize));
    Bytes modulus = test::FromHex(test::Fact("modulus:signer"));
    // The stored key is a whole certificate and the candidate a bare RSA modulus, so a match has
    // to compare across the two key types.
    KeyBlobHandle candidate{kEfiCertRsa2048Guid, UINT32(modulus.size()), InSmram(modulus)};
    EXPECT_EQ(service->MatchPlatformKey(service, &kPlatformKeyHobGuid, &candidate), EFI_SUCCESS);
  });
}

TEST_F(SignatureImageTest, ItsStateIsInSmram) {
  Boot();
  void *keyCopy = nullptr;
  Smm().EnterSmm([&] {
    KeyBlobHandle key{};
    ASSERT_EQ(SmmService()->GetPlatformKey(SmmService(), &key, &kPlatformKeyHobGuid, 0), EFI_SUCCESS);
    keyCopy = key.Blob;
  });
  // If the lookup inside SMM failed, its ASSERT left only the lambda and the pointer is still
  // null. Stopping here matters, because reading through null would also die and the death test
  // would pass for the wrong reason.
  ASSERT_NE(keyCopy, nullptr);
  // The read happens after SMM has been left, and volatile keeps the compiler from dropping it as
  // unused.
  EXPECT_DEATH({ [[maybe_unused]] volatile UINT8 first = *static_cast<volatile UINT8 *>(keyCopy); }, "");
}

TEST_F(SignatureImageTest, WithoutTheHobThereIsNoKey) {
  Boot(false);
  Smm().EnterSmm([&] {
    KeyBlobHandle key{};
    EXPECT_EQ(SmmService()->GetPlatformKey(SmmService(), &key, &kPlatformKeyHobGuid, 0), EFI_NOT_FOUND);
  });
  KeyBlobHandle key{};
  EXPECT_EQ(DxeService()->GetPlatformKey(DxeService(), &key, &kPlatformKeyHobGuid, 0), EFI_NOT_FOUND);
}

TEST_F(SignatureImageTest, TheTwinsAgree) {
  Boot();
  // A null anchor means that no trust certificate is passed. The second and third rows each change
  // one input of the first: another root, then a digest that does not belong to the signature. No
  // expected status is listed, since the test checks agreement only.
  struct Case {
    const char *p7;
    const char *digest;
    const char *anchor;
    UINT8 operation;
  } cases[] = {
      {"oss_sha256", "oss_sha256", "root", kPkcs7Verify},
      {"oss_sha256", "oss_sha256", "other_root", kPkcs7Verify},
      {"oss_sha256", "oss_tampered", "root", kPkcs7Verify},
      {"smime_junk_first", "smime_junk_first", "inter", kPkcs7AnyCertificateOrContent},
      {"smime_sha256", "smime_sha256", "root", kPkcs7Verify},
      {"oss_ts_nonce", "oss_ts_nonce", "tsa_root", kPkcs7VerifyTimestamp},
      {"oss_ts", "oss_ts", "tsa_root", kPkcs7VerifyTimestamp},
      {"cms_sha512", "cms_sha512", nullptr, kPkcs7VerifyGetSignerModulusHash},
      {"cms_sha256", "cms_sha256", nullptr, kPkcs7GetTopModulus},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.p7) + " operation " + std::to_string(c.operation));
    const Bytes p7 = test::P7(c.p7), digest = test::DigestOf(c.digest);
    const Bytes anchor = c.anchor ? test::Cert(c.anchor) : Bytes{};
    // The DXE call works on its own copies, so whatever it does to its buffers cannot change what
    // the SMM call receives.
    Bytes dxeP7 = p7, dxeAnchor = anchor, dxeDigest = digest;
    void *dxeData = dxeDigest.data();
    UINTN dxeSize = dxeDigest.size();
    const EFI_STATUS dxe = DxeService()->ProcessPkcs7(DxeService(), dxeP7.data(), dxeP7.size(),
                                                      c.anchor ? dxeAnchor.data() : nullptr, dxeAnchor.size(), &dxeData,
                                                      &dxeSize, c.operation, 3);
    EFI_STATUS smm = EFI_NOT_STARTED;
    Bytes smmResult;
    UINTN smmSize = 0;
    Smm().EnterSmm([&] {
      UINT8 *smmP7 = InSmram(p7);
      UINT8 *smmAnchor = c.anchor ? InSmram(anchor) : nullptr;
      void *data = InSmram(digest);
      smmSize = digest.size();
      smm = SmmService()->ProcessPkcs7(SmmService(), smmP7, p7.size(), smmAnchor, anchor.size(), &data, &smmSize,
                                       c.operation, 2);
      // The bytes are copied out while still in SMM, because SMRAM cannot be read afterwards. The
      // limit of 512 keeps a size that is not a length, such as the time from a timestamp check,
      // from being used as one.
      if (smm == EFI_SUCCESS && data != nullptr && smmSize <= 512)
        smmResult.assign(static_cast<UINT8 *>(data), static_cast<UINT8 *>(data) + smmSize);
    });
    EXPECT_EQ(dxe, smm);
    // Sizes are compared on failure too, and also where the value is too large for the byte
    // comparison below.
    EXPECT_EQ(dxeSize, smmSize);
    // If only the DXE side succeeded, smmResult is still empty and a non-empty DXE result fails
    // the comparison.
    if (dxe == EFI_SUCCESS && dxeData != nullptr && dxeSize <= 512) {
      EXPECT_EQ(Bytes(static_cast<UINT8 *>(dxeData), static_cast<UINT8 *>(dxeData) + dxeSize), smmResult);
    }
  }
}

TEST(SignatureBoard, TheBoardInstallsTheDxeTwin) {
  host::BoardOptions options;
  // Here the platform key is the SHA-256 hash of the signer's modulus, while the candidate below
  // is the modulus itself, so matching has to hash the candidate first.
  options.platformKeyType = kEfiCertSha256Guid;
  options.platformKey = test::FromHex(test::Fact("modulus_sha256:signer"));
  host::Board board(options);
  host::BoardSession session(board);
  void *interface = nullptr;
  ASSERT_EQ(session.Platform().BootServices()->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &interface), EFI_SUCCESS);
  const auto *service = static_cast<const QelDigitalSignature *>(interface);
  Bytes modulus = test::FromHex(test::Fact("modulus:signer"));
  KeyBlobHandle key{kEfiCertRsa2048Guid, UINT32(modulus.size()), modulus.data()};
  EXPECT_EQ(service->MatchPlatformKey(service, &kPlatformKeyHobGuid, &key), EFI_SUCCESS);
  // The handle points into this vector, so flipping one bit in place changes the candidate without
  // rebuilding it: a fourth byte of 0x10 would become 0x11. The mismatch must be reported as a
  // security violation, distinct from the not-found status of a missing key.
  modulus[3] ^= 1;
  EXPECT_EQ(service->MatchPlatformKey(service, &kPlatformKeyHobGuid, &key), EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace crypto
