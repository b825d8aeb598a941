/*
 * Builds the surroundings an SMBIOS store test runs in and takes them down again. SetUp creates
 * the platform, installs the variable service on its system table, initialises the platform
 * library and clears the shared SmbiosCore state, and the helpers rely on that having succeeded. A
 * test then either lays a store over a table directly or adds a template volume and starts the
 * driver's entry. SmbiosVariable reads back what was published.
 */
#include "smbios/tests/smbios_fixture.h"

#include <cstring>

#include "host/smbios/smbios_template.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/firmware_volume.h"

namespace smbios::testing {

SmbiosTest::SmbiosTest(EFI_BOOT_MODE bootMode) : bootMode_(bootMode) {}

void SmbiosTest::SetUp() {
  host::HostPlatformOptions options;
  options.bootMode = bootMode_;
  platform_ = std::make_unique<host::HostPlatform>(options);
  variables_ = std::make_unique<host::VariableService>(store_);
  ASSERT_EQ(variables_->Install(platform_->SystemTable()), EFI_SUCCESS);
  image_ = platform_->CreateTestImage("SmbiosCoreDxe");
  platform_->Memory().SetOwner(image_);
  ASSERT_EQ(PlatformLibInit(image_, platform_->SystemTable()), EFI_SUCCESS);
  // The state behind State() does not belong to the fixture object, so it may still hold the
  // previous test's values; it is reset before the new image handle goes in.
  State() = SmbiosCore{};
  State().image = image_;
}

void SmbiosTest::TearDown() {
  // The driver stops while the platform and its variable service still exist; the volume and the
  // variables, which were installed on the platform, are released before it.
  SmbiosCoreStop(State());
  volume_.reset();
  variables_.reset();
  platform_.reset();
}

void SmbiosTest::MakeStore(std::span<const UINT8> table, UINT16 capacity) {
  ASSERT_EQ(CreateTable(S(), table, capacity), EFI_SUCCESS);
  ASSERT_EQ(CreateEntryPoints(S()), EFI_SUCCESS);
  RefreshEntryPoints(S());
}

void SmbiosTest::MakeBoardStore() {
  const std::vector<UINT8> section = host::SmbiosTemplateSection(host::BoardSmbiosTable());
  std::span<const UINT8> table;
  UINT16 capacity = 0;
  ASSERT_EQ(ParseTemplate(section, &table, &capacity), EFI_SUCCESS);
  MakeStore(table, capacity);
}

void SmbiosTest::AddTemplateVolume(std::vector<UINT8> section) {
  volume_ = std::make_unique<host::FirmwareVolume>();
  host::FirmwareFile file;
  file.sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(section)});
  volume_->AddFile(kSmbiosTemplateFileGuid, std::move(file));
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(volume_->Install(platform_->BootServices(), &handle), EFI_SUCCESS);
}

EFI_STATUS SmbiosTest::StartDriver() { return SmbiosCoreEntry(image_, platform_->SystemTable()); }

void SmbiosTest::SignalEndOfDxe() { platform_->Events().SignalGroup(kEfiEndOfDxeEventGroupGuid); }

void SmbiosTest::InstallCommunicationRegion() {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &pages), EFI_SUCCESS);
  void *table = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiReservedMemoryType, sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + sizeof(EFI_MEMORY_DESCRIPTOR), &table), EFI_SUCCESS);
  const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE header{1, 1, sizeof(EFI_MEMORY_DESCRIPTOR), 0};
  EFI_MEMORY_DESCRIPTOR region{};
  region.Type = EfiConventionalMemory;
  region.PhysicalStart = pages;
  region.NumberOfPages = 1;
  std::memcpy(table, &header, sizeof header);
  std::memcpy(static_cast<UINT8 *>(table) + sizeof header, &region, sizeof region);
  ASSERT_EQ(gBS->InstallConfigurationTable(&kEdkiiPiSmmCommunicationRegionTableGuid, table), EFI_SUCCESS);
}

std::optional<std::vector<UINT8>> SmbiosTest::SmbiosVariable(const CHAR16 *name, UINT32 *attributes) {
  std::vector<UINT8> data(64);
  UINTN size = data.size();
  UINT32 found = 0;
  // Any failure gives nullopt, so a missing variable and one longer than 64 bytes look the same to
  // the caller, and *attributes keeps its old value.
  if (gRT->GetVariable(name, &kSmbiosVariableGuid, &found, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  data.resize(size);
  if (attributes != nullptr) *attributes = found;
  return data;
}

}  // namespace smbios::testing
