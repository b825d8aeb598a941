// The fixture of the image-verification tests: a fresh host platform per test with the in-memory
// variable service, the digital-signature service installed as the DXE core's platform would, and
// the driver's state run as a test image.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "security/image_auth.h"
#include "security/tests/vectors.h"

namespace security::testing {

struct ExecutionEntry {
  UINT32 action = 0;
  std::u16string name;
  Bytes path;
  Bytes signature;  // the signature list, empty without one
};

class ImageAuthTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  host::HostPlatform &Platform() { return *platform_; }
  host::VariableService &Variables() { return *variables_; }

  // db, dbx and dbt as plain variables (NV, BS, RT); an empty value deletes the database.
  void SetDatabase(const char16_t *name, const Bytes &value);
  // SecureBoot with the attributes the variable services publish it with (BS, RT).
  void SetSecureBoot(UINT8 value);
  void SetAuditMode(UINT8 value);
  void SetSecureBootSetup(const Bytes &value);
  // The digital-signature service on a new handle under QelDigitalSignature.
  void InstallSignatureService();
  // What InitSecureBootPolicy does at the connect-drivers signal, with the service installed.
  void StartVerification();

  // The image execution information table as it is published.
  std::vector<ExecutionEntry> ExecutionInfo() const;
  // Takes the table away, as if nothing had been recorded yet.
  void ClearExecutionInfo();
  std::optional<DbMatchRecord> DbMatch() const;

 private:
  std::unique_ptr<host::HostPlatform> platform_;
  host::VariableStore store_;
  std::unique_ptr<host::VariableService> variables_;
  EFI_HANDLE image_ = nullptr;
};

// A device path in bytes: nodes, then the end.
Bytes PathOf(std::initializer_list<Bytes> nodes);
Bytes FvNode(const EFI_GUID &volume);
Bytes FvFileNode(const EFI_GUID &file);
Bytes MemoryMappedNode(UINT64 start, UINT64 end);
Bytes OffsetNode(UINT64 start, UINT64 end);
Bytes PciRootNode(UINT32 uid);
Bytes PciNode(UINT8 device, UINT8 function);
Bytes FilePathNode(const std::u16string &path);
Bytes VendorMediaNode(const EFI_GUID &guid);
Bytes MacNode();
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &bytes) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }

}  // namespace security::testing
