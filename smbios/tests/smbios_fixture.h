// The SMBIOS store's tests run the driver's code on a fresh host platform: the in-memory variable
// service, a test image the code runs as, and (for the entry) a firmware volume with a template.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/fv/firmware_volume.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "smbios/smbios_core.h"
#include "smbios/tests/table_check.h"

namespace smbios::testing {

class SmbiosTest : public ::testing::Test {
 protected:
  explicit SmbiosTest(EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION);
  void SetUp() override;
  void TearDown() override;

  SmbiosCore &S() { return State(); }
  host::HostPlatform &Platform() { return *platform_; }
  host::VariableService &Variables() { return *variables_; }

  // A store over `table` with `capacity` bytes, as the entry builds it, with its entry points.
  void MakeStore(std::span<const UINT8> table, UINT16 capacity);
  // The default board's template with its capacity.
  void MakeBoardStore();
  // A firmware volume holding `section` as the template file's free-form section.
  void AddTemplateVolume(std::vector<UINT8> section);
  // The driver's entry, as the dispatcher starts it.
  EFI_STATUS StartDriver();
  // What the end of DXE runs: publication, once.
  void SignalEndOfDxe();
  // The PI SMM communication region table the platform's SMM core services publish, for the
  // lock-box client.
  void InstallCommunicationRegion();

  // A variable of the SMBIOS vendor GUID: its bytes, or nullopt; *attributes when asked.
  std::optional<std::vector<UINT8>> SmbiosVariable(const CHAR16 *name, UINT32 *attributes = nullptr);
  void ExpectConsistent() { EXPECT_EQ(CheckStore(S()), ""); }

  EFI_HANDLE image_ = nullptr;

 private:
  EFI_BOOT_MODE bootMode_;
  std::unique_ptr<host::HostPlatform> platform_;
  host::VariableStore store_;
  std::unique_ptr<host::VariableService> variables_;
  std::unique_ptr<host::FirmwareVolume> volume_;
};

}  // namespace smbios::testing
