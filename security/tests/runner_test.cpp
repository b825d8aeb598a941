// The runner's Secure Boot scenario: the default board with Secure Boot on and db, dbx made by
// efitools, booting loaders signed by sbsign from its ESP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/digital_signature.h"
#include "crypto/tests/forgery.h"
#include "security/pe_image.h"
#include "security/tests/vectors.h"

namespace security::testing {
namespace {

std::string Shell(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(("(" + command + ") 2>&1").c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> chunk;
  while (fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("secure_boot_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Boot(const std::string &arguments) {
    return Shell(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --max-boots 3 " + arguments + "; echo rc=$?");
  }
  static std::string Esl(const std::string &name) { return VectorPath("esl/" + name + ".esl"); }
  static std::string Loader(const std::string &name) { return VectorPath("pe/" + name + ".efi") + "='\\EFI\\BOOT\\BOOTX64.EFI'"; }
  std::filesystem::path dir_;
};

constexpr char kLoader[] = "boardsim: \\EFI\\BOOT\\BOOTX64.EFI: ";

// The first run enrolls PK and db (and dbx when given) and resets into Secure Boot; later runs
// boot the same board, keys kept on its flash.
TEST_F(RunnerTest, ASignedLoaderBootsTheOperatingSystemOnceTheKeysAreEnrolled) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find("secure boot: db enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find("secure boot: PK enrolled"), std::string::npos) << out;
  const auto second = out.find("boardsim: boot 2");
  ASSERT_NE(second, std::string::npos) << "the board resets into Secure Boot:\n" << out;
  EXPECT_EQ(out.find(kLoader), out.find(std::string(kLoader) + "verified", second)) << "no image ran before the keys took effect:\n" << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)", second), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
  // The one image refused is the network card's option ROM, which nobody signed: held back until
  // the end of DXE, then refused by Secure Boot.
  const std::string rom = "option ROM image at 0x0 of PciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1): ";
  EXPECT_NE(out.find(rom + "deferred until the end of DXE", second), std::string::npos) << out;
  EXPECT_NE(out.find(rom + "refused (Access Denied)", second), std::string::npos) << out;
  const auto info = out.find("execution info");
  ASSERT_NE(info, std::string::npos) << out;
  EXPECT_EQ(out.find("execution info: not tested: PciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1)/Offset("), info) << out;
  EXPECT_EQ(out.find("execution info", info + 1), std::string::npos) << "nothing else was refused:\n" << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  // The keys stay: a later run changes nothing of them.
  const std::string again = Boot("--db " + Esl("db_other_root") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(again.find("secure boot: PK already enrolled"), std::string::npos) << again;
  EXPECT_NE(again.find(std::string(kLoader) + "verified"), std::string::npos) << again;
}

TEST_F(RunnerTest, AnUnsignedLoaderIsRefusedAndRecorded) {
  Boot("--pk " + Esl("pk") + " --db " + Esl("db_root"));
  const std::string out = Boot("--esp " + Loader("loader_unsigned"));
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kLoader) + "started"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: not tested: PciRoot(0x0)/"), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-512]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, ALoaderWhoseHashIsInDbxIsRefusedThoughItsSignerIsInDb) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --dbx " + Esl("hash_loader") + " --esp " + Loader("loader_signed"));
  EXPECT_NE(out.find("secure boot: dbx enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: signature failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\BOOT\\BOOTX64.EFI [SHA-256]"), std::string::npos) << out;
  EXPECT_EQ(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, AnImageForNoHostProgramIsVerifiedStartedAndReturns) {
  const std::string out = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + " --esp " + Loader("sbsign64"));
  EXPECT_NE(out.find(std::string(kLoader) + "verified"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (PE image)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "returned Success"), std::string::npos) << out;
}

TEST_F(RunnerTest, WithoutAPlatformKeyEveryLoaderRuns) {
  const std::string out = Boot("--db " + Esl("db_other_root"));
  EXPECT_NE(out.find("secure boot: db enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "allowed (Secure Boot off)"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
}

TEST_F(RunnerTest, AuditModeRunsARefusedLoaderAndLearnsItsChainIntoDb) {
  const std::string efivars = (dir_ / "efivars").string();
  const std::string out = Boot("--audit-mode --db " + Esl("db_other_root") + " --esp " + Loader("loader_signed") + " --efivars " + efivars);
  EXPECT_NE(out.find("secure boot: audit mode set"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "allowed (audit mode)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)"), std::string::npos) << out;
  EXPECT_NE(out.find("execution info: signature failed (audit): "), std::string::npos) << "the chain:\n" << out;
  EXPECT_NE(out.find("execution info: signature not found: "), std::string::npos) << out;
  // The variable services took the unsigned appends of the learned certificates: no PK in audit
  // mode. What the operating system then reads of db holds both.
  std::ifstream exported(efivars + "/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", std::ios::binary);
  const std::string db((std::istreambuf_iterator<char>(exported)), std::istreambuf_iterator<char>());
  for (const char *cert : {"signer", "inter"}) {
    const Bytes der = Cert(cert);
    EXPECT_NE(db.find(std::string(der.begin(), der.end())), std::string::npos) << cert << " was not learned";
  }
  // Learned, the loader is allowed by db on the next boot.
  const std::string again = Boot("--esp " + Loader("loader_signed"));
  EXPECT_NE(again.find(std::string(kLoader) + "allowed (audit mode)"), std::string::npos) << again;
  EXPECT_NE(again.find("execution info: signature passed (audit): "), std::string::npos) << again;
  EXPECT_EQ(again.find("signature failed"), std::string::npos) << again;
  EXPECT_EQ(again.find("signature not found"), std::string::npos) << again;
}

// A board whose PK is an RSA-2048 key (efitools' list of its bare modulus) in User mode with
// Secure Boot on: the operating system writes KEK through efivarfs with the exponent-1 forgery,
// a certificate {PK's modulus, e = 1} whose "signature" is the PKCS#1 v1.5 block. No private key
// is involved; the write is refused and KEK stays absent.
TEST_F(RunnerTest, AForgedKekWriteFromTheOperatingSystemIsRefused) {
  using namespace crypto::test;
  const std::string variables = std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/";
  const Bytes pkModulus = ModulusOfKey(PartsOf(ReadFile(variables + "certs/pk.der")).publicKey);
  const Bytes payload = ReadFile(VectorPath("esl/db_other_root.esl"));
  EFI_TIME stamp{};
  stamp.Year = 2030;
  stamp.Month = 1;
  stamp.Day = 1;
  const Bytes digest = TimeBasedDigest(u"KEK", kEfiGlobalVariableGuid, 0x27, stamp, payload);
  const Bytes write = TimeBasedWrite(stamp, ForgedDetachedSignature(ExponentOneCertificate(pkModulus), digest), payload);
  const std::filesystem::path file = dir_ / "forged_kek.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const char attributes[4] = {0x27, 0, 0, 0};
    out.write(attributes, 4);
    out.write(reinterpret_cast<const char *>(write.data()), std::streamsize(write.size()));
  }
  const std::string kek = "KEK-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string efivars = (dir_ / "efivars").string();
  const std::string out = Boot("--pk " + variables + "esl/pk_rsa2048.esl --db " + Esl("db_root") + " --esp " + Loader("loader_signed") +
                               " --efivars " + efivars + " --os-command 'cat " + file.string() + " > \"$EFIVARFS_PATH\"" + kek + "'");
  const auto second = out.find("boardsim: boot 2");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "verified", second), std::string::npos) << "Secure Boot is on:\n" << out;
  EXPECT_NE(out.find("efivars: write " + kek + " refused: Security Violation"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(efivars + "/" + kek)) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// A loader of a length that is no multiple of 8 and without a certificate table: db allows it by
// the hash hash-to-efi-sig-list lists for it (zero-padded), and dbx revokes it by that hash though
// db lists its own.
TEST_F(RunnerTest, AnUnalignedLoaderIsAllowedAndRevokedByTheToolsHash) {
  const std::string allowed = Boot("--pk " + Esl("pk") + " --db " + Esl("hash_loader_odd") + " --esp " + Loader("loader_odd"));
  EXPECT_NE(allowed.find(std::string(kLoader) + "started (HostOs)", allowed.find("boardsim: boot 2")), std::string::npos) << allowed;
  std::filesystem::remove_all(dir_ / "flash.img");

  const QelDigitalSignature service = {nullptr, nullptr, crypto::ComputeHash, nullptr, nullptr};
  ImageHashContext context;
  ASSERT_EQ(HashPeImage(&service, Image("loader_odd"), kHashSha256, context), EFI_SUCCESS);
  Bytes own(28 + 16, 0);
  const EFI_GUID type = kEfiCertSha256Guid;
  std::memcpy(own.data(), &type, sizeof(type));
  const UINT32 sizes[3] = {28 + 16 + 32, 0, 16 + 32};
  std::memcpy(own.data() + 16, sizes, sizeof(sizes));
  own.insert(own.end(), context.digest, context.digest + 32);
  const std::filesystem::path ownList = dir_ / "own_hash.esl";
  std::ofstream(ownList, std::ios::binary).write(reinterpret_cast<const char *>(own.data()), std::streamsize(own.size()));
  const std::string revoked =
      Boot("--pk " + Esl("pk") + " --db " + ownList.string() + " --dbx " + Esl("hash_loader_odd") + " --esp " + Loader("loader_odd"));
  EXPECT_NE(revoked.find("secure boot: dbx enrolled"), std::string::npos) << revoked;
  EXPECT_NE(revoked.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << revoked;
  EXPECT_EQ(revoked.find(std::string(kLoader) + "started"), std::string::npos) << revoked;
}

TEST_F(RunnerTest, RefusesOptionsItCannotCarryOut) {
  // A value it cannot use is an error (1) with what is wrong; an option without its value a usage error (2).
  const struct {
    std::string bad, status;
  } cases[] = {{"--esp nofile.efi='\\EFI\\X.EFI'", "rc=1"},
               {"--esp " + VectorPath("pe/sbsign64.efi") + "=relative", "rc=1"},
               {"--db", "rc=2"},
               {"--pk /nonexistent", "rc=1"}};
  for (const auto &c : cases) {
    const std::string out = Boot(c.bad);
    EXPECT_NE(out.find(c.status), std::string::npos) << c.bad << ":\n" << out;
    EXPECT_EQ(out.find("boardsim: boot 1"), std::string::npos) << c.bad << ":\n" << out;
  }
}

}  // namespace
}  // namespace security::testing
