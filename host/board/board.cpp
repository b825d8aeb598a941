#include "host/board/board.h"

#include <filesystem>

#include "host/acpi/acpi_tables.h"
#include "host/core/fatal.h"
#include "host/crypto_dxe/digital_signature_dxe.h"
#include "host/flash/flash_services.h"
#include "host/fv/firmware_volume.h"
#include "host/hii/hii_database.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/vars/variable_service.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::string StateFile(const BoardOptions &options, const char *name) {
  std::filesystem::path dir;
  if (!options.stateDir.empty())
    dir = options.stateDir;
  else if (!options.flashFile.empty())
    dir = std::filesystem::path(options.flashFile).parent_path();
  else
    return {};
  std::filesystem::path base = options.flashFile.empty() ? std::filesystem::path("board") : std::filesystem::path(options.flashFile).filename();
  return (dir / (base.string() + name)).string();
}

}  // namespace

Board::Board(BoardOptions options) : options_(std::move(options)) {
  cmosFile_ = StateFile(options_, ".cmos");
  if (!cmosFile_.empty() && std::filesystem::exists(cmosFile_)) cmos_.Load(cmosFile_);
  FlashOptions flash;
  flash.file = options_.flashFile;
  flash_ = std::make_unique<FlashPart>(flash);
  std::string varsFile = StateFile(options_, ".vars");
  variables_ = varsFile.empty() ? std::make_unique<VariableStore>() : std::make_unique<VariableStore>(varsFile);
}

Board::~Board() { Save(); }

void Board::Save() const {
  if (!cmosFile_.empty()) cmos_.Save(cmosFile_);
}

struct BoardSession::Services {
  Services(Board &board, HostPlatform &platform) : flash(board.Flash()), variables(board.Variables()), acpi(platform.Memory()) {}
  std::unique_ptr<FirmwareVolume> volume;
  FlashServices flash;
  VariableService variables;
  PcdStore pcd;
  hii::HiiDatabase hii;
  AcpiTableService acpi;
  DigitalSignatureDxe signature;
};

BoardSession::BoardSession(Board &board) : board_(board) {
  HostPlatformOptions options;
  options.bootMode = board.Options().bootMode;
  options.imageFolder = board.Options().imageFolder;
  options.cmos = &board.Cmos();
  options.board = [this](HostPlatform &platform) { LayOut(platform); };
  platform_ = std::make_unique<HostPlatform>(std::move(options));
}

std::vector<std::string> BoardSession::DumpAcpiTables(const std::string &dir) const {
  return services_ ? services_->acpi.Dump(dir) : std::vector<std::string>{};
}

void BoardSession::PublishSecureBoot() {
  const BoardOptions::SecureBoot &config = board_.Options().secureBoot;
  const UINT8 flag = config.enabled ? 1 : 0;
  if (EFI_ERROR(services_->variables.SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                 sizeof(flag), &flag)))
    HostFatal("the SecureBoot flag could not be published");
  if (board_.databasesStored_) return;
  board_.databasesStored_ = true;
  VariableStore &store = board_.Variables();
  const std::pair<const char16_t *, const std::vector<UINT8> *> databases[] = {{u"db", &config.db}, {u"dbx", &config.dbx}, {u"dbt", &config.dbt}};
  for (const auto &[name, value] : databases) {
    if (value->empty()) continue;
    StoredVariable *existing = store.Find(name, kEfiImageSecurityDatabaseGuid);
    StoredVariable variable{name, kEfiImageSecurityDatabaseGuid, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, *value, {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0};
    if (existing != nullptr)
      *existing = std::move(variable);
    else
      store.Variables().push_back(std::move(variable));
  }
  store.Save();
}

BoardSession::~BoardSession() {
  // The services keep tables in the platform's memory: they go first.
  services_.reset();
  platform_.reset();
}

void BoardSession::LayOut(HostPlatform &platform) {
  services_ = std::make_unique<Services>(board_, platform);
  platform.Io().MapMmio(kFlashBase, kFlashSize, &board_.Flash().Mmio());
  services_->flash.InstallDxe(platform.SystemTable());
  platform.Smm().EnterSmm([&] { services_->flash.InstallSmm(platform.Smm().Smst()); });
  services_->pcd.Install(platform.BootServices());
  services_->hii.Install(platform.BootServices());
  services_->acpi.Publish(platform.BootServices());
  services_->variables.Install(platform.SystemTable());
  PublishSecureBoot();
  // The volume the dispatcher's images come from, with the ROM layout that marks it trusted.
  services_->volume = InstallPlatformFirmwareVolume(platform);
  if (services_->volume == nullptr) HostFatal("the platform's firmware volume could not be installed");
  if (board_.Options().customize) board_.Options().customize(platform);
  // Last, so that it captures a platform key HOB the customisation added.
  if (EFI_ERROR(services_->signature.Install(platform.SystemTable()))) HostFatal("the DXE signature service could not be installed");
}

}  // namespace host
