// The built-in TLS CA at the driver's start: read from the firmware volume that has its file,
// added once as a list of its own, never to a chain that breaks the list rules; openssl reads the
// certificate the variable ends up holding.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/board/board.h"
#include "host/fv/firmware_volume.h"
#include "host/testing/tool_runner.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "netboot/http_boot_provision/tests/provision_fixture.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/tls_ca.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

// What the variable must carry when the driver creates it: no runtime access. One that exists
// already keeps its own attributes.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class BuiltInCertTest : public ProvisionTest {
 protected:
  // An empty certificate installs a volume that lacks the file. A failed ASSERT here leaves only
  // this helper; the test itself goes on.
  void InstallVolume(const std::vector<UINT8> &certificate) {
    volumes_.push_back(std::make_unique<host::FirmwareVolume>());
    if (!certificate.empty()) {
      host::FirmwareFile file;
      file.sections.push_back({EFI_SECTION_RAW, certificate});
      volumes_.back()->AddFile(kBuiltInTlsCaFileGuid, std::move(file));
    }
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(volumes_.back()->Install(gBS, &handle), EFI_SUCCESS);
  }
  // One list {X.509, n + 44, 0, n + 16, owner, the n bytes}.
  static std::vector<UINT8> List(const EFI_GUID &owner, const std::vector<UINT8> &certificate) {
    // 28 bytes of list header and 16 of owner, zeroed, so the header size at offset 20 stays 0
    // without being written. A 5-byte certificate gives a list size of 49 and a signature size of
    // 21.
    std::vector<UINT8> out(28 + 16);
    std::memcpy(out.data(), &kEfiCertX509Guid, 16);
    const UINT32 listSize = static_cast<UINT32>(certificate.size() + 44), signatureSize = static_cast<UINT32>(certificate.size() + 16);
    std::memcpy(out.data() + 16, &listSize, 4);
    std::memcpy(out.data() + 24, &signatureSize, 4);
    std::memcpy(out.data() + 28, &owner, 16);
    out.insert(out.end(), certificate.begin(), certificate.end());
    return out;
  }
  // Empty when the variable does not exist, so comparing it with a list also fails on a missing
  // variable.
  std::optional<std::vector<UINT8>> Stored(UINT32 *attributes = nullptr) { return Variable(kTlsCaCertificateName, kTlsCaCertificateGuid, attributes); }
  const std::vector<UINT8> ca_ = host::BoardTlsCaCertificate();
  // Held by pointer so that an installed volume keeps its address when the vector grows.
  std::vector<std::unique_ptr<host::FirmwareVolume>> volumes_;
};

TEST_F(BuiltInCertTest, TheFirstVolumeWithTheFileGivesTheCertificateOnce) {
  // An empty certificate would make InstallVolume leave the file out, and the test would then
  // check nothing of the kind it means to.
  ASSERT_GT(ca_.size(), 100u);
  InstallVolume({});  // a volume without the file is passed over
  InstallVolume(ca_);
  InstallVolume({1, 2, 3});  // never reached
  ASSERT_EQ(InstallBuiltInTlsCert(), EFI_SUCCESS);
  UINT32 attributes = 0;
  ASSERT_EQ(Stored(&attributes), List(kBuiltInTlsCaFileGuid, ca_));
  EXPECT_EQ(attributes, kNvBs);
  // Finding the certificate already there counts as success too.
  ASSERT_EQ(InstallBuiltInTlsCert(), EFI_SUCCESS);
  EXPECT_EQ(Stored(), List(kBuiltInTlsCaFileGuid, ca_)) << "present: not added again";

  // openssl reads what the variable holds as the certificate the board carries.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("builtin_ca_" + std::to_string(::getpid()) + ".der");
  const std::vector<UINT8> stored = *Stored();
  // The certificate starts at 44, after the 28-byte header and the 16-byte owner. The unnamed
  // stream closes at the end of this statement, so the file is complete before openssl opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(stored.data() + 44), static_cast<std::streamsize>(stored.size() - 44));
  // The error output is merged in so that the shell's "not found" can be told from a certificate
  // openssl rejects.
  const std::string subject = host::testing::Shell("openssl x509 -inform DER -in " + file.string() + " -noout -subject 2>&1");
  std::filesystem::remove(file);
  if (subject.find("not found") != std::string::npos) GTEST_SKIP() << "openssl is not installed";
  EXPECT_NE(subject.find("subject="), std::string::npos) << subject;
}

TEST_F(BuiltInCertTest, TheVariableIsAddedToOnlyWhenItHoldsTogetherWithoutTheBuiltInCa) {
  InstallVolume(ca_);
  const EFI_GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const std::vector<UINT8> uploaded = List(other, {0x30, 0x03, 0x02, 0x01, 0x01});
  std::vector<UINT8> zeroSize = uploaded;
  std::memset(zeroSize.data() + 24, 0, 4);  // SignatureSize 0
  std::vector<UINT8> pastData = uploaded;
  // The low byte of the list size: 49 becomes 255, while the variable still holds 49 bytes.
  pastData[16] = 0xFF;  // the list runs past the data
  std::vector<UINT8> builtInSecond = uploaded;
  // Not the board's certificate, only its owner GUID: the owner alone must be enough for the CA to
  // count as present.
  const std::vector<UINT8> builtInList = List(kBuiltInTlsCaFileGuid, {0x30, 0x00});
  builtInSecond.insert(builtInSecond.end(), builtInList.begin(), builtInList.end());
  struct Case {
    const char *what;
    std::vector<UINT8> before;
    UINT32 attributes;
    std::vector<UINT8> after;
  } cases[] = {
      {"another CA: appended", uploaded, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {}},
      {"the built-in owner in a later list", builtInSecond, kNvBs, builtInSecond},
      {"SignatureSize 0", zeroSize, kNvBs, zeroSize},
      {"a list past the data", pastData, kNvBs, pastData},
  };
  std::vector<UINT8> appended = uploaded;
  const std::vector<UINT8> own = List(kBuiltInTlsCaFileGuid, ca_);
  appended.insert(appended.end(), own.begin(), own.end());
  // Filled in by index, so the appending case has to stay first in the table.
  cases[0].after = appended;
  for (const Case &c : cases) {
    // Deletes what the case before left, since SetVariable refuses to change the attributes of an
    // existing variable and the cases differ in theirs.
    gRT->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, 0, 0, nullptr);
    ASSERT_EQ(SetVariable(kTlsCaCertificateName, kTlsCaCertificateGuid, c.attributes, c.before), EFI_SUCCESS) << c.what;
    // The status is not checked here; what counts is the variable's content and attributes
    // afterwards.
    InstallBuiltInTlsCert();
    UINT32 attributes = 0;
    EXPECT_EQ(Stored(&attributes), c.after) << c.what;
    EXPECT_EQ(attributes, c.attributes) << c.what;
  }
}

TEST_F(BuiltInCertTest, WithoutTheFileNothingIsWritten) {
  InstallVolume({});
  // The volume is there but has no such file, which must be reported without creating an empty
  // variable.
  EXPECT_EQ(InstallBuiltInTlsCert(), EFI_NOT_FOUND);
  EXPECT_FALSE(Stored());
}

}  // namespace
}  // namespace netboot::testing
