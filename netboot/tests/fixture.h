// The fixture of the network-boot tests: a fresh host platform with the in-memory variable
// service, a test image the code runs as, a count of the writes of one variable, and
// certificates made by openssl for the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "uefi/base.h"

namespace netboot::testing {

class NetbootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The variable's data; empty when it does not exist.
  std::vector<UINT8> Variable(const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  void SetVariable(const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data);
  // SetVariable calls (deletes included) of `TlsCaCertificate` since SetUp.
  UINTN TlsCaWrites() const;
  UINTN OutstandingPools() const;

  std::unique_ptr<host::HostPlatform> platform_;
  host::VariableStore store_;
  std::unique_ptr<host::VariableService> variables_;
  EFI_HANDLE image_ = nullptr;
};

// The certificates of fixtures/ (make_fixtures.sh made them): ca_a and ca_b as .der and .pem,
// server.pem signed by ca_a; and the board's built-in CA.
std::vector<UINT8> Fixture(const std::string &name);
std::string FixturePath(const std::string &name);
std::vector<UINT8> BuiltInCa();
std::string BuiltInCaPath();
std::vector<UINT8> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<UINT8> &bytes);
std::string TempFolder();

// One EFI_SIGNATURE_LIST of X.509 entries, all `owner`'s.
std::vector<UINT8> X509List(const EFI_GUID &owner, const std::vector<std::vector<UINT8>> &certificates);

}  // namespace netboot::testing
