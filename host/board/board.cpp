#include "host/board/board.h"

#include <filesystem>

#include "host/acpi/acpi_tables.h"
#include "host/core/fatal.h"
#include "host/crypto_dxe/digital_signature_dxe.h"
#include "host/flash/flash_services.h"
#include "host/hii/hii_database.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/vars/variable_service.h"

namespace host {

namespace {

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
  if (board_.Options().customize) board_.Options().customize(platform);
  // Last, so that it captures a platform key HOB the customisation added.
  if (EFI_ERROR(services_->signature.Install(platform.SystemTable()))) HostFatal("the DXE signature service could not be installed");
}

}  // namespace host
