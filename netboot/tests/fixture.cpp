#include "netboot/tests/fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/testing/tool_runner.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/system_table.h"
#include "uefi/tls_ca.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

struct Counter {
  decltype(EFI_RUNTIME_SERVICES::SetVariable) original = nullptr;
  UINTN tlsCaWrites = 0;
};
Counter &Count() {
  static Counter counter;
  return counter;
}

EFI_STATUS EFIAPI CountingSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data) {
  if (name != nullptr && guid != nullptr && std::u16string_view(name) == kTlsCaCertificateName && *guid == kTlsCaCertificateGuid) ++Count().tlsCaWrites;
  return Count().original(name, guid, attributes, size, data);
}

}  // namespace

void NetbootTest::SetUp() {
  platform_ = std::make_unique<host::HostPlatform>();
  variables_ = std::make_unique<host::VariableService>(store_);
  ASSERT_EQ(variables_->Install(platform_->SystemTable()), EFI_SUCCESS);
  EFI_RUNTIME_SERVICES *rt = platform_->SystemTable()->RuntimeServices;
  Count() = Counter{rt->SetVariable, 0};
  rt->SetVariable = CountingSetVariable;
  image_ = platform_->CreateTestImage("NetbootTest");
  platform_->Memory().SetOwner(image_);
  ASSERT_EQ(PlatformLibInit(image_, platform_->SystemTable()), EFI_SUCCESS);
  support::ResetState();
}

void NetbootTest::TearDown() {
  support::ResetState();
  variables_.reset();
  platform_.reset();
}

std::vector<UINT8> NetbootTest::Variable(const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes) {
  UINTN size = 0;
  UINT32 attr = 0;
  if (variables_->GetVariable(name, &guid, &attr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<UINT8> data(size);
  if (EFI_ERROR(variables_->GetVariable(name, &guid, &attr, &size, data.data()))) return {};
  if (attributes != nullptr) *attributes = attr;
  return data;
}

void NetbootTest::SetVariable(const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data) {
  ASSERT_EQ(variables_->SetVariable(name, &guid, attributes, data.size(), data.data()), EFI_SUCCESS);
}

UINTN NetbootTest::TlsCaWrites() const { return Count().tlsCaWrites; }

UINTN NetbootTest::OutstandingPools() const { return platform_->Memory().OutstandingFor(image_).pools; }

std::string TempFolder() {
  char pattern[] = "/tmp/netboot-test-XXXXXX";
  const char *made = ::mkdtemp(pattern);
  return made != nullptr ? made : "";
}

std::vector<UINT8> ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string &path, const std::vector<UINT8> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<UINT8> Fixture(const std::string &name) { return ReadFileBytes(std::string(FW_SOURCE_DIR) + "/netboot/tests/fixtures/" + name); }
std::string FixturePath(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/netboot/tests/fixtures/" + name; }
std::vector<UINT8> BuiltInCa() { return ReadFileBytes(std::string(FW_SOURCE_DIR) + "/host/board/keys/tls_ca.der"); }
std::string BuiltInCaPath() { return std::string(FW_SOURCE_DIR) + "/host/board/keys/tls_ca.der"; }

std::vector<UINT8> X509List(const EFI_GUID &owner, const std::vector<std::vector<UINT8>> &certificates) {
  const UINT32 signatureSize = UINT32(16 + certificates.at(0).size());
  const UINT32 listSize = UINT32(28 + signatureSize * certificates.size());
  std::vector<UINT8> list(28);
  const EFI_SIGNATURE_LIST header{kEfiCertX509Guid, listSize, 0, signatureSize};
  std::memcpy(list.data(), &header, sizeof(header));
  for (const auto &certificate : certificates) {
    const auto *o = reinterpret_cast<const UINT8 *>(&owner);
    list.insert(list.end(), o, o + 16);
    list.insert(list.end(), certificate.begin(), certificate.end());
  }
  return list;
}

}  // namespace netboot::testing
