#include "host/board/boot_board.h"

#include "host/board/efivarfs.h"
#include "host/pe/pe_writer.h"
#include "host/core/fatal.h"
#include "host/disk/device_paths.h"
#include "host/fs/file_loader.h"
#include "host/platform.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT64 kDiskBlocks = 16384;  // 8 MiB of 512-byte blocks
constexpr EFI_LBA kEspFirst = 2048;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_LBA EspLast() { return GptLastUsableLba(kDiskBlocks, 512); }

}  // namespace

BootBoard::BootBoard(BootBoardOptions options) : options_(std::move(options)) {
  os_ = HostOs(HostOsOptions{[this](EFI_RUNTIME_SERVICES *rt) {
    if (!options_.efivarsDirectory.empty()) exported_ = ExportEfivarfs(rt, options_.efivarsDirectory);
    if (options_.whileRunning) options_.whileRunning(rt);
  }});
}

BootBoard::~BootBoard() = default;

std::vector<UINT8> BootBoard::DiskPath() { return DevicePathBuilder().PciRoot(0).Pci(0x08, 0x02).Pci(0x00, 0x00).Sata(0, 0xFFFF, 0).Build(); }

std::vector<UINT8> BootBoard::EspPath() {
  return DevicePathBuilder().Append(DiskPath()).HardDrive(1, kEspFirst, EspLast() - kEspFirst + 1, kEspGuid).Build();
}

std::vector<UINT8> BootBoard::LoadOption(UINT32 attributes, const std::u16string &description, const std::vector<UINT8> &path,
                                         const std::vector<UINT8> &optionalData) {
  std::vector<UINT8> body(6);
  std::memcpy(body.data(), &attributes, 4);
  const UINT16 length = static_cast<UINT16>(path.size());
  std::memcpy(body.data() + 4, &length, 2);
  for (char16_t c : description) {
    body.push_back(static_cast<UINT8>(c));
    body.push_back(static_cast<UINT8>(c >> 8));
  }
  body.push_back(0);
  body.push_back(0);
  body.insert(body.end(), path.begin(), path.end());
  body.insert(body.end(), optionalData.begin(), optionalData.end());
  return body;
}

void BootBoard::SeedBootOption(EFI_RUNTIME_SERVICES *rt) {
  UINTN size = 0;
  if (rt->GetVariable(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) return;
  const std::vector<UINT8> path = DevicePathBuilder().Append(EspPath()).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  const std::vector<UINT8> option = LoadOption(LOAD_OPTION_ACTIVE, u"UEFI OS", path);
  const UINT16 order[] = {0x0001};
  if (EFI_ERROR(rt->SetVariable(u"Boot0001", &kEfiGlobalVariableGuid, kNvBsRt, option.size(), option.data())) ||
      EFI_ERROR(rt->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, sizeof(order), order)))
    HostFatal("the board could not seed its boot option");
}

void EFIAPI BootBoard::OnVariablesWritable(EFI_EVENT event, void *context) {
  auto *board = static_cast<BootBoard *>(context);
  void *marker = nullptr;
  EFI_BOOT_SERVICES *bs = board->platform_->BootServices();
  if (EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, board->writableRegistration_, &marker))) return;
  bs->CloseEvent(event);
  board->writableEvent_ = nullptr;
  board->SeedBootOption(board->platform_->RuntimeServices());
}

void BootBoard::Attach(HostPlatform &platform) {
  DxeCore &core = platform.Core();
  ProtocolDb &db = core.Protocols();
  platform_ = &platform;
  if (options_.ownVariables) {
    variables_ = std::make_unique<VariableService>(store_);
    if (EFI_ERROR(variables_->Install(platform.SystemTable()))) HostFatal("the board's variable service could not be installed");
  }
  exported_ = 0;
  writableEvent_ = nullptr;
  if (options_.seedBootOption) {
    // The variable drivers are images: the option is written once they take writes.
    void *marker = nullptr;
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    if (!EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, nullptr, &marker)))
      SeedBootOption(platform.RuntimeServices());
    else if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVariablesWritable, this, &writableEvent_)) ||
             EFI_ERROR(bs->RegisterProtocolNotify(&kEfiVariableWriteArchProtocolGuid, writableEvent_, &writableRegistration_)))
      HostFatal("the board could not wait for the variable services");
  }

  loader_ = std::make_unique<pe::PeLoader>(core.Images());
  loader_->Install();
  os_.RegisterWith(*loader_);
  InstallFileSystemLoader(core, *loader_);

  GptLayout layout;
  layout.blockCount = kDiskBlocks;
  layout.diskGuid = kDiskGuid;
  layout.partitions.push_back({kEfiSystemPartitionGuid, kEspGuid, kEspFirst, EspLast(), 0, u"EFI system partition", 0});
  DiskConfig config;
  config.devicePath = DiskPath();
  disk_ = std::make_unique<SimulatedDisk>(BuildGptDisk(layout), config);
  if (EFI_ERROR(disk_->Install(db)) || EFI_ERROR(disk_->PublishPartitions(db)) || disk_->PartitionCount() != 1)
    HostFatal("the board's disk could not be published");
  esp_ = std::make_unique<FileMapFileSystem>();
  esp_->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", pe::BuildHostProgramPe(kHostOsProgram));
  if (EFI_ERROR(esp_->Install(db, disk_->PartitionHandle(0)))) HostFatal("the ESP's file system could not be installed");

  if (options_.postManager) {
    postManager_ = std::make_unique<PostManagerStandIn>(core);
    postManager_->SetBoots(options_.postManagerBoots);
    if (EFI_ERROR(postManager_->Install())) HostFatal("the post manager could not be installed");
  }
  if (options_.legacyBios) {
    legacy_ = std::make_unique<LegacyBiosStandIn>(options_.bbsTable);
    if (EFI_ERROR(legacy_->Install(db))) HostFatal("the legacy BIOS could not be installed");
  }
}

}  // namespace host
