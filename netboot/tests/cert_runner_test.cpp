// The HTTPS boot CA on the runner, read by peers no one here wrote: the BMC uploads a CA (PEM) as
// a `VEQ_FILES` record, and the next run asks for a delete. `TlsCaCertificate` is a boot-service
// variable, so it is read from the board's flash after each run, through the real variable
// drivers; efitools' sig-list-to-certs splits it, openssl reads each certificate and verifies a
// server certificate against them: it passes after the upload and fails after the delete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "host/board/board.h"
#include "host/testing/tool_runner.h"
#include "netboot/tests/fixture.h"
#include "uefi/oob_files.h"
#include "uefi/tls_ca.h"

namespace netboot::testing {
namespace {

using host::testing::RunTool;
using host::testing::Shell;

class CertRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"sig-list-to-certs", "openssl"})
      if (Shell(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("cert_runner_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  std::string Run(const std::string &arguments) { return Shell("(" + std::string(BOARDSIM) + " --flash " + Path("flash.img") + " " + arguments + ") 2>&1"); }

  // The variable as the board's variable drivers read it from the flash the runner left; empty
  // when it does not exist.
  std::vector<UINT8> StoredOnFlash() {
    host::BoardOptions options;
    options.flashFile = Path("flash.img");
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm"};
    host::Board board(options);
    host::BoardSession session(board);
    session.Platform().Dispatch();
    EFI_RUNTIME_SERVICES *rt = session.Platform().RuntimeServices();
    UINTN size = 0;
    if (rt->GetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<UINT8> data(size);
    if (rt->GetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, nullptr, &size, data.data()) != EFI_SUCCESS) return {};
    return data;
  }

  struct Certificate {
    std::string subject;  // as openssl prints it
    std::string owner;    // as sig-list-to-certs prints it
    std::vector<UINT8> der;
  };
  // sig-list-to-certs over the variable, each certificate read by openssl and added as PEM to
  // `bundle` (an empty file for an empty variable).
  std::vector<Certificate> Split(const std::vector<UINT8> &variable, const std::string &name, const std::string &bundle) {
    std::ofstream(bundle).close();
    if (variable.empty()) return {};
    const std::string esl = Path(name + ".esl");
    WriteFileBytes(esl, variable);
    const auto split = RunTool("cd " + dir_.string() + " && sig-list-to-certs " + esl + " " + name + " 2>&1");
    EXPECT_EQ(split.exitCode, 0) << split.output;
    std::vector<Certificate> out;
    for (int i = 0;; ++i) {
      const std::string file = name + "-" + std::to_string(i) + ".der";
      if (!std::filesystem::exists(Path(file))) break;
      Certificate c;
      c.subject = Shell("openssl x509 -inform DER -in " + Path(file) + " -noout -subject 2>&1");
      const size_t at = split.output.find("file " + file + ": Guid ");
      if (at != std::string::npos) c.owner = split.output.substr(at + file.size() + 12, 36);
      for (char &ch : c.owner) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      c.der = ReadFileBytes(Path(file));
      Shell("openssl x509 -inform DER -in " + Path(file) + " >> " + bundle);
      out.push_back(c);
    }
    return out;
  }
  bool Verifies(const std::string &bundle) {
    return RunTool("openssl verify -CAfile " + bundle + " " + FixturePath("server.pem") + " 2>&1").exitCode == 0;
  }

  std::filesystem::path dir_;
};

TEST_F(CertRunnerTest, UploadedCaIsTrustedUntilTheDelete) {
  // The BMC's delivery: one VEQ_FILES record of file id 3 holding the CA as PEM.
  std::vector<UINT8> pem = Fixture("ca_a.pem");
  std::vector<UINT8> files = {kOobFileTlsCaCertificate, UINT8(pem.size()), UINT8(pem.size() >> 8)};
  files.insert(files.end(), pem.begin(), pem.end());
  WriteFileBytes(Path("veq.bin"), files);
  const std::string upload = Run("--oob-variable 'VEQ_FILES:6ee7fe16-b404-46e0-83e7-39242b8dbe7d=" + Path("veq.bin") + "'");
  ASSERT_NE(upload.find("boardsim: BMC write VEQ_FILES-6ee7fe16-b404-46e0-83e7-39242b8dbe7d"), std::string::npos) << upload;

  const std::vector<UINT8> afterUpload = StoredOnFlash();
  ASSERT_FALSE(afterUpload.empty()) << "no TlsCaCertificate on the flash after the upload\n" << upload;
  const auto uploaded = Split(afterUpload, "upload", Path("upload.pem"));
  const Certificate *ours = nullptr;
  for (const Certificate &c : uploaded)
    if (c.subject.find("CN = Upload CA a") != std::string::npos) ours = &c;
  ASSERT_NE(ours, nullptr) << "sig-list-to-certs found no uploaded CA";
  // Enrolled in DER (it was uploaded as PEM), with the all-zero owner.
  EXPECT_EQ(ours->der, Fixture("ca_a.der"));
  EXPECT_EQ(ours->owner, "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Verifies(Path("upload.pem"))) << "the server's certificate does not verify against the uploaded CA";

  // The next run's delivery asks for the delete.
  std::vector<UINT8> config(kHvxHttpBootOobCfgSize, 0);
  config[kHttpBootOobCfgDelete] = kHttpBootOobCfgDeleteAll;
  WriteFileBytes(Path("cfg.bin"), config);
  const std::string removal = Run("--oob-variable 'HvxHttpBootOobCfg:da57c18d-e74c-44f9-9975-db5c5bffb3b3=" + Path("cfg.bin") + "'");
  ASSERT_NE(removal.find("boardsim: BMC write HvxHttpBootOobCfg-da57c18d-e74c-44f9-9975-db5c5bffb3b3"), std::string::npos) << removal;
  const auto kept = Split(StoredOnFlash(), "kept", Path("kept.pem"));
  // Only the built-in CA may stay.
  for (const Certificate &c : kept) {
    EXPECT_EQ(c.owner, "14a19805-3dad-15cf-ae1d-3524a79a12e4") << c.subject;
    EXPECT_EQ(c.der, BuiltInCa()) << c.subject;
  }
  EXPECT_FALSE(Verifies(Path("kept.pem"))) << "the server's certificate still verifies after the delete";
}

TEST_F(CertRunnerTest, HostileDeliveriesLoseNothing) {
  // A variable someone broke (its second list's SignatureSize 0), planted before the delivery.
  std::vector<UINT8> broken = X509List(kBuiltInTlsCaFileGuid, {BuiltInCa()});
  const std::vector<UINT8> second = X509List({}, {Fixture("ca_b.der")});
  const size_t at = broken.size();
  broken.insert(broken.end(), second.begin(), second.end());
  std::fill(broken.begin() + at + 24, broken.begin() + at + 28, 0);
  std::vector<UINT8> planted = {3, 0, 0, 0};
  planted.insert(planted.end(), broken.begin(), broken.end());
  WriteFileBytes(Path("TlsCaCertificate-fd2340d0-3dab-4349-a6c7-3b4f12b48eae"), planted);
  // The delivery: a certificate, something that is not one, and a delete request cut short.
  std::vector<UINT8> files;
  for (const auto &file : {Fixture("ca_a.der"), std::vector<UINT8>(300, 0x30)}) {
    files.insert(files.end(), {3, UINT8(file.size()), UINT8(file.size() >> 8)});
    files.insert(files.end(), file.begin(), file.end());
  }
  WriteFileBytes(Path("veq.bin"), files);
  std::vector<UINT8> config(kHvxHttpBootOobCfgSize - 1, 1);
  WriteFileBytes(Path("cfg.bin"), config);
  const std::string run = Run("--variable " + Path("TlsCaCertificate-fd2340d0-3dab-4349-a6c7-3b4f12b48eae") +
                              " --oob-variable 'VEQ_FILES:6ee7fe16-b404-46e0-83e7-39242b8dbe7d=" + Path("veq.bin") + "'" +
                              " --oob-variable 'HvxHttpBootOobCfg:da57c18d-e74c-44f9-9975-db5c5bffb3b3=" + Path("cfg.bin") + "'");
  const size_t write = run.find("boardsim: BMC write HvxHttpBootOobCfg-da57c18d-e74c-44f9-9975-db5c5bffb3b3");
  ASSERT_NE(write, std::string::npos) << run;
  EXPECT_NE(run.substr(write, run.find('\n', write) - write).find("Bad Buffer Size"), std::string::npos) << "a short request is not answered clearly\n" << run;
  EXPECT_EQ(StoredOnFlash(), broken) << "the broken variable was changed";

  // On a board whose variable holds together, the same delivery enrolls the certificate alone.
  std::filesystem::remove(Path("flash.img"));
  Run("--oob-variable 'VEQ_FILES:6ee7fe16-b404-46e0-83e7-39242b8dbe7d=" + Path("veq.bin") + "'");
  const auto enrolled = Split(StoredOnFlash(), "enrolled", Path("enrolled.pem"));
  size_t uploads = 0;
  for (const Certificate &c : enrolled) uploads += c.owner == "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(uploads, 1u) << "only the certificate is enrolled, not the bytes that are none";
}

}  // namespace
}  // namespace netboot::testing
