// The runner's out-of-band key scenario, against real peers: efitools writes the uploads
// (cert-to-efi-sig-list, hash-to-efi-sig-list, sign-efi-sig-list) beside a raw DER certificate,
// openssl makes the new key, sbsign signs a loader with it; efivar and sig-list-to-certs read the
// keys the board hands over, and the next boots show which loader db now allows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/testing/tool_runner.h"
#include "security/tests/vectors.h"

namespace security::testing {
namespace {

using host::testing::Shell;

constexpr char kDb[] = "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr char kDbx[] = "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr char kKek[] = "KEK-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr char kPk[] = "PK-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr char kLoader[] = "boardsim: \\EFI\\BOOT\\BOOTX64.EFI: ";

class OobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"openssl", "sbsign", "cert-to-efi-sig-list", "hash-to-efi-sig-list", "sign-efi-sig-list", "sig-list-to-certs", "efivar"})
      if (Shell(std::string("command -v ") + tool + " 2>/dev/null").empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() /
           ("oob_keys_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The new key the BMC brings, and a loader signed with it.
    const std::string d = dir_.string();
    Shell("cd " + d + " && openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Out-of-band db key' -keyout new.key -out new.crt" +
          " && openssl x509 -in new.crt -outform der -out new.der && sbsign --key new.key --cert new.crt --output loader_new.efi " +
          VectorPath("pe/loader_unsigned.efi"));
    ASSERT_TRUE(std::filesystem::exists(dir_ / "loader_new.efi")) << "openssl and sbsign made the new key and loader";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Boot(const std::string &arguments) {
    return Shell("(" + std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --max-boots 3 " + arguments + "; echo rc=$?) 2>&1");
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  static std::string Esl(const std::string &name) { return VectorPath("esl/" + name + ".esl"); }
  static std::string Esp(const std::string &file) { return " --esp " + file + "='\\EFI\\BOOT\\BOOTX64.EFI'"; }
  // The variable's data as the snapshot holds it (after its 4 attribute bytes).
  Bytes Snapshot(const std::string &efivars, const std::string &variable) {
    const Bytes file = ReadFile(Path(efivars + "/" + variable));
    return file.size() < 4 ? Bytes{} : Bytes(file.begin() + 4, file.end());
  }
  // sig-list-to-certs' split of a snapshot's list: what it says, and the first certificate.
  std::string SplitCertificates(const std::string &efivars, const std::string &variable, Bytes *first) {
    const Bytes data = Snapshot(efivars, variable);
    const std::string list = Path(variable + ".esl");
    std::ofstream(list, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    const std::string said = Shell("cd " + dir_.string() + " && sig-list-to-certs " + list + " " + variable + "-cert");
    *first = ReadFile(Path(variable + "-cert-0.der"));
    return said;
  }
  std::filesystem::path dir_;
};

// A board in User mode with the old db (the vectors' root): the BMC uploads a new db as a raw DER
// certificate, a KEK as sign-efi-sig-list's authenticated payload, a dbx hash list and a PK of
// two lists (no PK) in one VEQ_FILES write.
TEST_F(OobRunnerTest, UploadedKeysReplaceTheOldOnesAndDecideTheNextBoot) {
  const std::string first = Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + Esp(VectorPath("pe/loader_signed.efi")));
  ASSERT_NE(first.find(std::string(kLoader) + "started (HostOs)", first.find("boardsim: boot 2")), std::string::npos) << first;

  const std::string d = dir_.string();
  Shell("cd " + d + " && cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 new.crt kek.esl && sign-efi-sig-list -k new.key -c new.crt KEK kek.esl kek.auth" +
        " && hash-to-efi-sig-list " + VectorPath("pe/sbsign64.efi") + " dbx.esl && cat " + Esl("db_root") + " " + Esl("db_signer") + " > two.esl");
  ASSERT_TRUE(std::filesystem::exists(dir_ / "kek.auth") && std::filesystem::exists(dir_ / "dbx.esl"));
  const Bytes pkBefore = ReadFile(Esl("pk"));

  const std::string upload = Boot("--oob-file 6=" + Path("new.der") + " --oob-file 5=" + Path("kek.auth") + " --oob-file 7=" + Path("dbx.esl") +
                                  " --oob-file 4=" + Path("two.esl") + " --oob-file 3=" + Path("new.der") + " --efivars " + Path("ev") +
                                  Esp(Path("loader_new.efi")));
  EXPECT_NE(upload.find("BMC upload field \"Insert DB\" (COMMN09F) of \"Havrox Secure Boot Form\": file 6"), std::string::npos) << upload;
  EXPECT_NE(upload.find("BMC upload VEQ_FILES (files 6, 5, 7, 4, "), std::string::npos) << upload;
  EXPECT_NE(upload.find("BMC: out-of-band data delivered (HvxOobDataReady): Success"), std::string::npos) << upload;
  // The delivery comes before the boot option runs: the new loader is allowed already.
  EXPECT_NE(upload.find(std::string(kLoader) + "started (HostOs)"), std::string::npos) << upload;

  // What the operating system reads: db is the DER certificate in one X.509 list of the
  // enrollment's owner, KEK the signed list's certificate, dbx the tool's hash; PK is unchanged.
  Bytes cert;
  const std::string dbSaid = SplitCertificates("ev", kDb, &cert);
  EXPECT_NE(dbSaid.find("Guid 26dc4851-195f-4ae1-9a19-fbf883bbb35e"), std::string::npos) << dbSaid;
  EXPECT_EQ(cert, ReadFile(Path("new.der")));
  EXPECT_NE(Shell("openssl x509 -inform der -noout -subject -in " + Path(std::string(kDb) + "-cert-0.der")).find("Out-of-band db key"), std::string::npos);
  const std::string kekSaid = SplitCertificates("ev", kKek, &cert);
  EXPECT_NE(kekSaid.find("Guid 11111111-2222-3333-4444-555555555555"), std::string::npos) << kekSaid;
  EXPECT_EQ(cert, ReadFile(Path("new.der")));
  EXPECT_EQ(Snapshot("ev", kDbx), ReadFile(Path("dbx.esl")));
  EXPECT_EQ(Snapshot("ev", kPk), pkBefore) << "two lists are no PK: refused before the old PK was touched";
  const std::string shown = Shell("EFIVARFS_PATH=" + Path("ev") + "/ efivar -p -n 8be4df61-93ca-11d2-aa0d-00e098032b8c-SetupMode 2>&1");
  EXPECT_NE(shown.find("00000000  00"), std::string::npos) << "still User mode:\n" << shown;
  const std::string db = Shell("EFIVARFS_PATH=" + Path("ev") + "/ efivar -p -n d719b2cb-3d3a-4596-a3bc-dad00e67656f-db 2>&1");
  EXPECT_NE(db.find("Attributes:"), std::string::npos) << db;
  EXPECT_NE(db.find("Time-Based Authenticated Write Access"), std::string::npos) << db;

  // The next boots: the loader signed for the new db runs, the one signed for the old does not.
  const std::string fresh = Boot(Esp(Path("loader_new.efi")));
  EXPECT_NE(fresh.find(std::string(kLoader) + "verified"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(std::string(kLoader) + "started (HostOs)"), std::string::npos) << fresh;
  const std::string old = Boot(Esp(VectorPath("pe/loader_signed.efi")));
  EXPECT_NE(old.find(std::string(kLoader) + "refused (Access Denied)"), std::string::npos) << old;
  EXPECT_EQ(old.find(std::string(kLoader) + "started"), std::string::npos) << old;
}

// The protocol way in: a key handed over ends the boot in a cold reset, and the next boot uses it;
// a type the protocol does not take changes nothing and does not reset.
TEST_F(OobRunnerTest, AKeyHandedToTheProtocolIsEnrolledAndTheBoardResets) {
  Boot("--pk " + Esl("pk") + " --db " + Esl("db_root") + Esp(VectorPath("pe/loader_signed.efi")));
  const std::string out = Boot("--oob-key 19=" + Path("new.der") + " --oob-key 23=" + Path("new.der") + Esp(Path("loader_new.efi")));
  // The first boot: the key, then the reset; the call never returned.
  const auto handed = out.find("BMC key type 19 (");
  ASSERT_NE(handed, std::string::npos) << out;
  EXPECT_EQ(out.find("BMC key type 19: "), std::string::npos) << "the call does not return:\n" << out;
  const auto second = out.find("boardsim: boot 2");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.rfind("reset port 0xCF9", second), std::string::npos) << out;
  EXPECT_EQ(out.rfind(kLoader, second), std::string::npos) << "nothing booted before the reset:\n" << out;
  // The second: type 23 is refused and nothing resets; the new db allows the new loader.
  EXPECT_NE(out.find("BMC key type 23: Invalid Parameter", second), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kLoader) + "started (HostOs)", second), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST_F(OobRunnerTest, RefusesUploadsItCannotCarry) {
  std::ofstream(Path("big.bin"), std::ios::binary) << std::string(0x10000, 'x');
  for (const std::string &bad : std::vector<std::string>{"--oob-file 6", "--oob-file 6=", "--oob-file =" + Path("new.der"), "--oob-file x6=" + Path("new.der"),
                                "--oob-file 256=" + Path("new.der"), "--oob-file 6=/nonexistent", "--oob-file 6=" + Path("big.bin"),
                                "--oob-key 19=/nonexistent", "--oob-key -1=" + Path("new.der")}) {
    const std::string out = Boot(bad);
    EXPECT_NE(out.find("rc=1"), std::string::npos) << bad << ":\n" << out;
    EXPECT_EQ(out.find("boardsim: boot 1"), std::string::npos) << bad << ":\n" << out;
  }
}

}  // namespace
}  // namespace security::testing
