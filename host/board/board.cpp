/*
 * Sets up the board the firmware boots on. A Board holds what outlives a single boot (flash, CMOS,
 * APCB and BMC state) and saves CMOS and APCB to files beside the flash or in a state directory. A
 * BoardSession borrows that Board for one boot: it hands HostPlatform a callback, LayOut, which
 * creates the Services block and publishes protocols, PCDs, HOBs and MMIO ranges from the board's
 * options. The order inside LayOut matters, since later steps use what earlier ones installed, and
 * a failed step ends the run through HostFatal. The Board must outlive its sessions, because their
 * services hold references into it.
 */
#include "host/board/board.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "host/acpi/acpi_sdt.h"
#include "host/acpi/acpi_tables.h"
#include "host/acpi/board_tables.h"
#include "host/acpi/s3_save_state.h"
#include "host/acpi/smm_boot_script.h"
#include "host/pci/pci_bus_standin.h"
#include "host/board/firmware_volume.h"
#include "host/board/pei_variable.h"
#include "host/board/slot_adapters.h"
#include "host/board/slot_table.h"
#include "host/pe/pe_writer.h"
#include "host/board/sw_smi_flash.h"
#include "host/core/fatal.h"
#include "host/crypto_dxe/digital_signature_dxe.h"
#include "host/flash/flash_services.h"
#include "host/fv/firmware_volume.h"
#include "host/disk/device_path_text.h"
#include "host/hii/config_routing.h"
#include "host/hii/hii_database.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/smbios/smbios_board.h"
#include "host/smbios/smbios_template.h"
#include "host/tpm/swtpm_client.h"
#include "host/tpm/tcg_service.h"
#include "uefi/protocol/bds.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/ipmi_info.h"
#include "uefi/protocol/ipmi_transport.h"
#include "uefi/smbios.h"
#include "uefi/tls_ca.h"

// keys/tls_ca.der, embedded by the build.
extern const unsigned char kBoardTlsCaDer[];
extern const std::size_t kBoardTlsCaDerSize;

namespace host {

namespace {

// Gives the path of a state file, or an empty string when there is neither a state directory nor a
// flash file, which callers take as "keep nothing on disk". The state directory wins over the
// flash file's own folder. A flash file "/tmp/rom.bin" with ".cmos" gives "/tmp/rom.bin.cmos"; a
// state directory "s" without a flash file gives "s/board.cmos".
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

// The counts are in 4 KiB pages, so 0x800 for runtime data is 8 MiB. The closing entry has to stay
// last: MemoryTypeHobData looks for it when it checks a stored table of this shape.
std::vector<EFI_MEMORY_TYPE_INFORMATION> DefaultMemoryTypeBins() {
  // Room for what the board's firmware uses, so that a new flash boots through without a reset.
  return {{EfiACPIReclaimMemory, 0x20}, {EfiACPIMemoryNVS, 0x40},   {EfiReservedMemoryType, 0x40}, {EfiRuntimeServicesData, 0x800},
          {EfiRuntimeServicesCode, 0x40}, {EfiBootServicesCode, 0x100}, {EfiBootServicesData, 0x100}, {kMemoryTypeInformationEnd, 0}};
}

// Gives the bytes for the memory-type HOB: the variable from the last boot if it passes the
// checks, otherwise the defaults. The stored bytes must be a whole number of entries, at least one
// and no more than the maximum.
std::vector<UINT8> MemoryTypeHobData(std::span<const UINT8> flash, UINT64 mainOffset, UINT64 backupOffset, UINT64 areaSize,
                                     const std::vector<EFI_MEMORY_TYPE_INFORMATION> &defaults) {
  const auto stored = ReadPeiVariable(flash, mainOffset, backupOffset, areaSize, u"MemoryTypeInformation", kEfiMemoryTypeInformationGuid);
  // What the last boot wrote is used only when it is the table it should be.
  if (stored && !stored->empty() && stored->size() % sizeof(EFI_MEMORY_TYPE_INFORMATION) == 0 &&
      stored->size() <= kMaxMemoryTypeInformationEntries * sizeof(EFI_MEMORY_TYPE_INFORMATION)) {
    bool ok = true;
    const size_t count = stored->size() / sizeof(EFI_MEMORY_TYPE_INFORMATION);
    for (size_t i = 0; i < count && ok; ++i) {
      EFI_MEMORY_TYPE_INFORMATION entry;
      std::memcpy(&entry, stored->data() + i * sizeof(entry), sizeof(entry));
      // The end marker must stand in the last entry and nowhere before it. In a table of eight,
      // entries 0 to 6 need a type below the marker and entry 7 must be the marker itself; one
      // that ends early or not at all is turned down.
      ok = i + 1 == count ? entry.Type == kMemoryTypeInformationEnd : entry.Type < kMemoryTypeInformationEnd;
    }
    if (ok) return *stored;
  }
  std::vector<UINT8> data(defaults.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  // Empty defaults give empty data, and the copy is skipped since there is nothing to point at.
  if (!defaults.empty()) std::memcpy(data.data(), defaults.data(), data.size());
  return data;
}

std::vector<UINT8> BoardBuiltInApp() { return pe::BuildHostProgramPe(""); }

std::vector<UINT8> BoardPlatformKey() {
  return {0x25, 0x69, 0x49, 0xb2, 0xdf, 0x52, 0x03, 0x59, 0x38, 0xdd, 0x0a, 0xd2, 0xe1, 0xe8, 0x05, 0xc6,
          0x0f, 0xf0, 0x3d, 0xa2, 0x29, 0x7a, 0xcd, 0x3e, 0x46, 0x16, 0x4f, 0x0c, 0x72, 0xe0, 0x10, 0x82};
}

std::vector<UINT8> BoardTlsCaCertificate() { return std::vector<UINT8>(kBoardTlsCaDer, kBoardTlsCaDer + kBoardTlsCaDerSize); }

AcpiOemIdentity BoardAcpiOemIdentity() {
  AcpiOemIdentity identity;
  identity.oemId = {{'H', 'A', 'V', 'R', 'O', 'X'}};
  // The low byte comes first in memory, so the constant ends in 0x48, the letter H.
  identity.oemTableId = 0x4452414F42585648ull;  // "HVXBOARD"
  identity.oemRevision = 2;
  identity.creatorId = AcpiSignature('H', 'V', 'X', ' ');
  return identity;
}

// Loads the saved state, then prepares the flash. A state file that does not exist yet is no
// error: CMOS and APCB then start from their default state, and the file is created by the first
// Save.
Board::Board(BoardOptions options) : options_(std::move(options)) {
  // The BMC holds the board's FRU devices.
  for (const auto &[id, image] : options_.fruImages) bmc_.fru[id] = image;
  cmosFile_ = StateFile(options_, ".cmos");
  if (!cmosFile_.empty() && std::filesystem::exists(cmosFile_)) cmos_.Load(cmosFile_);
  apcbFile_ = StateFile(options_, ".apcb");
  if (!apcbFile_.empty() && std::filesystem::exists(apcbFile_)) apcb_.Load(apcbFile_);
  FlashOptions flash;
  flash.file = options_.flashFile;
  flash_ = std::make_unique<FlashPart>(flash);
  // The firmware's own volume, as this build makes it; the NVRAM areas are left as they are.
  std::vector<UINT8> volume(kDefaultsVolumeSize, 0xFF);
  // Without any defaults the volume is all 0xFF, so a defaults volume left in the flash file by an
  // earlier run is blanked rather than kept.
  if (!options_.stdDefaults.empty() || !options_.mfgDefaults.empty()) volume = BuildDefaultsVolume(options_.stdDefaults, options_.mfgDefaults);
  const auto now = flash_->Image().subspan(kDefaultsVolumeOffset, kDefaultsVolumeSize);
  // The flash is programmed only if its contents differ, so starting again with the same defaults
  // causes no write. An empty result leaves the area alone.
  if (!volume.empty() && !std::equal(now.begin(), now.end(), volume.begin())) flash_->Program(kDefaultsVolumeOffset, volume);
  // The PSP's directory and data come with the board; a flash that has them keeps what it holds.
  PspModel::LayDown(*flash_);
}

Board::~Board() { Save(); }

// An empty path means the board has nowhere to keep that state, and it is skipped. The destructor
// calls this as well, so state changed by the last session reaches the files without an explicit
// call.
void Board::Save() const {
  if (!cmosFile_.empty()) cmos_.Save(cmosFile_);
  if (!apcbFile_.empty()) apcb_.Save(apcbFile_);
}

// What one session lays over the board. Members are destroyed in reverse order of declaration, so
// one that refers to another must stand after it: tcg uses tpm, smmBootScript uses bootScript, and
// sdt uses acpi. The unique_ptr members are made during LayOut, and several stay null when their
// option is off.
struct BoardSession::Services {
  Services(Board &board, HostPlatform &platform)
      : flash(board.Flash()),
        volume(board.Flash(), kDefaultsVolumeOffset, kDefaultsVolumeSize),
        acpi(platform.Memory(), board.Options().acpiOem),
        psp(board.Flash(), board.Options().processor, board.Options().psp) {}
  FlashServices flash;
  FlashVolumeService volume;
  std::unique_ptr<FirmwareVolume> platformVolume;
  PcdStore pcd;
  hii::HiiDatabase hii;
  hii::HiiConfigRouting configRouting;
  DevicePathToText devicePathText;
  AcpiTableService acpi;
  S3SaveRecorder s3Save;
  DigitalSignatureDxe signature;
  PspModel psp;
  SmbiosBoardStandIn smbiosBoard;
  std::unique_ptr<SwSmiFlashStandIn> swSmiFlash;
  // The PCI side.
  std::vector<UINT8> boardInfo;
  std::unique_ptr<BoardPciInit> pciInit;
  std::unique_ptr<AmdFabricServices> fabric;
  std::unique_ptr<AcpiSdtService> sdt;
  std::unique_ptr<S3SaveStateRecorder> bootScript;
  std::unique_ptr<SmmBootScriptConsumer> smmBootScript;
  std::unique_ptr<PciBusStandIn> pciBus;
  std::unique_ptr<SwtpmClient> tpm;
  std::unique_ptr<TcgService> tcg;
  // The BMC's side of the board.
  BmcPciFunctions bmcPci;
  std::unique_ptr<HavroxDriverStandIn> havrox;
  std::unique_ptr<AmdMemSmbiosStandIn> amdMemSmbios;
  RegisterFile bootRegisters{kBoardBootRegisterBlockSize};
  // The write callbacks set in LayOutBmc keep a reference to this vector, so it must live as long
  // as the platform can still run firmware.
  std::vector<IoAccess> bootRegisterWrites;
};

// These accessors give null before LayOut has made the services, and also when the option behind
// the part is off, so callers have to check.
PciBusStandIn *BoardSession::PciBus() { return services_ ? services_->pciBus.get() : nullptr; }
S3SaveStateRecorder *BoardSession::BootScript() { return services_ ? services_->bootScript.get() : nullptr; }
SmmBootScriptConsumer *BoardSession::SmmBootScript() { return services_ ? services_->smmBootScript.get() : nullptr; }
AmdFabricServices *BoardSession::Fabric() { return services_ ? services_->fabric.get() : nullptr; }
BoardPciInit *BoardSession::PciInit() { return services_ ? services_->pciInit.get() : nullptr; }
TcgService *BoardSession::Tcg() { return services_ ? services_->tcg.get() : nullptr; }
SwSmiFlashStandIn *BoardSession::SwSmiFlash() { return services_ ? services_->swSmiFlash.get() : nullptr; }
// Returns a reference, so a shared empty value stands in while there are no services.
const BmcPciFunctions &BoardSession::BmcPci() const {
  static const BmcPciFunctions none;
  return services_ ? services_->bmcPci : none;
}
HavroxDriverStandIn *BoardSession::Havrox() { return services_ ? services_->havrox.get() : nullptr; }
AmdMemSmbiosStandIn *BoardSession::AmdMemSmbios() { return services_ ? services_->amdMemSmbios.get() : nullptr; }
const std::vector<IoAccess> &BoardSession::BootRegisterWrites() const {
  static const std::vector<IoAccess> none;
  return services_ ? services_->bootRegisterWrites : none;
}

BoardSession::BoardSession(Board &board) : board_(board) {
  HostPlatformOptions options;
  options.bootMode = board.Options().bootMode;
  options.imageFolder = board.Options().imageFolder;
  options.images = board.Options().images;
  options.cmos = &board.Cmos();
  // LayOut gets the platform as an argument because platform_ is not assigned until the
  // HostPlatform constructor has returned. LayOut and its helpers must therefore use their
  // parameter and not the member.
  options.board = [this](HostPlatform &platform) { LayOut(platform); };
  platform_ = std::make_unique<HostPlatform>(std::move(options));
}

std::vector<std::string> BoardSession::DumpAcpiTables(const std::string &dir) const {
  return services_ ? services_->acpi.Dump(dir) : std::vector<std::string>{};
}

// Unlike the pointer accessors above, S3Save, Psp and Acpi have no fallback: they may be called
// only once LayOut has created the services.
const S3SaveRecorder &BoardSession::S3Save() const { return services_->s3Save; }

PspModel &BoardSession::Psp() { return services_->psp; }

const AcpiTableService &BoardSession::Acpi() const { return services_->acpi; }

BoardSession::~BoardSession() {
  // The boot is over: no firmware runs while the board takes its services down (a notification
  // queued when a reset unwound the boot would find them half gone).
  if (platform_) platform_->Events().Halt();
  // The services keep tables in the platform's memory: they go first.
  services_.reset();
  platform_.reset();
}

void BoardSession::LayOutPci(HostPlatform &platform) {
  const BoardOptions &options = board_.Options();
  Services &s = *services_;
  // The chip's loader applied what the last boot wrote back: a lower MMIO base, and the flag that
  // says so for this boot only.
  ApcbStore &apcb = board_.Apcb();
  AmdFabricOptions fabric = DefaultFabric(apcb.MmioBase(CpuModel::kDefaultTopMem));
  fabric.apobFlag = apcb.updatedLastBoot;
  // Cleared after the fabric options have taken their copy. The other way round, this boot would
  // not learn that the base had changed.
  apcb.updatedLastBoot = false;
  // The CPU's top-of-memory register gets the same value as the fabric options, so both agree on
  // where low DRAM ends and MMIO begins.
  platform.Cpu().DefineMsr(CpuModel::kMsrTopMem, fabric.mmioBase);
  AddRootBridgeFunctions(platform.Devices().pci, options.hotPlugCardMem32);
  AddSlotAdapters(platform.Devices().pci, platform.Io());
  s.boardInfo = BuildBoardInfo2(options.pciTopology);
  s.pciInit = std::make_unique<BoardPciInit>(options.pciCallouts);
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  // A null handle makes the first install create a new one; the second then adds its protocol to
  // that same handle. The table is installed by address, so boardInfo must not be resized
  // afterwards.
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->InstallProtocolInterface(&handle, &kQelBoardInfo2Guid, EFI_NATIVE_INTERFACE, s.boardInfo.data())) ||
      EFI_ERROR(bs->InstallProtocolInterface(&handle, &kQelBoardPciInitGuid, EFI_NATIVE_INTERFACE, s.pciInit->Table())))
    HostFatal("the board's PCI table could not be installed");
  s.fabric = std::make_unique<AmdFabricServices>(fabric, apcb);
  s.sdt = std::make_unique<AcpiSdtService>(s.acpi);
  s.bootScript = std::make_unique<S3SaveStateRecorder>();
  s.smmBootScript = std::make_unique<SmmBootScriptConsumer>(*s.bootScript, platform.Smm(), platform.Memory());
  s.pciBus = std::make_unique<PciBusStandIn>(bs);
  // The chain stops at the first failure. The SDT service is built over the ACPI table service,
  // and the SMM consumer over the boot script recorder, so each comes after the one it reads.
  if (EFI_ERROR(s.fabric->Install(bs)) || EFI_ERROR(s.sdt->Publish(bs)) || EFI_ERROR(InstallBoardAcpiTables(s.acpi)) ||
      EFI_ERROR(s.bootScript->Install(bs)) || EFI_ERROR(s.smmBootScript->Install(bs)) || EFI_ERROR(s.pciBus->Install()))
    HostFatal("the board's PCI services could not be installed");
  PciBusStandIn *bus = s.pciBus.get();
  bus->SetPublisher(&platform.Protocols(), platform.Core().CoreImageHandle());
  platform.SetPciBus(bus);
  // The boot manager connects the root bridges (its step 4); a board without one has them
  // connected once dispatch is done.
  platform.AfterDispatch([bus, &platform] {
    // The check runs after dispatch because only then is it known whether a driver has installed
    // the boot manager's protocol. With one present, connecting here as well would do its work a
    // second time.
    if (!platform.Protocols().HasProtocol(kEfiBdsArchProtocolGuid)) bus->ConnectRootBridges();
  });
}

void BoardSession::LayOutBmc(HostPlatform &platform) {
  const BoardOptions &options = board_.Options();
  Services &s = *services_;
  // The KCS interface answers from the Board's own BMC model, so what a boot sets there, such as
  // boot options or FRU data, is still present in the next session.
  platform.Bmc().kcs.SetResponder(board_.Bmc());
  if (options.bmcPciFunctions) s.bmcPci = AddBmcPciFunctions(platform.Devices().pci, options.bmcPciUnlockValue);
  if (options.havroxDriver) {
    s.havrox = std::make_unique<HavroxDriverStandIn>();
    if (EFI_ERROR(s.havrox->Install(platform.Protocols()))) HostFatal("the board maker's platform driver could not be installed");
  }
  if (options.amdMemSmbios) {
    s.amdMemSmbios = std::make_unique<AmdMemSmbiosStandIn>(MemoryData(options.dimms));
    if (EFI_ERROR(s.amdMemSmbios->Install(platform.Protocols()))) HostFatal("the chip maker's memory SMBIOS services could not be installed");
  }
  // The registers set before a boot, as the board sees their writes.
  std::vector<IoAccess> &writes = s.bootRegisterWrites;
  platform.Io().MapMmio(kBoardBootRegisterBlock, kBoardBootRegisterBlockSize, &s.bootRegisters);
  // The register file reports offsets within its block, so the base is added and the log holds
  // full addresses.
  s.bootRegisters.OnWrite([&writes](UINT64 offset, UINT32 width, UINT64 value) {
    writes.push_back({IoAccess::Space::Mmio, true, width, kBoardBootRegisterBlock + offset, value});
  });
  platform.Devices().acpiMmio.OnWrite([&writes](UINT64 offset, UINT32 width, UINT64 value) {
    const UINT64 address = board::kAcpiMmioBase + offset;
    // Records a write if it touches at least one byte of the four-byte register. With the register
    // at R, two bytes at R-1 reach R and count; two bytes at R-2 end just before it and do not.
    if (address + width > kBoardBootRegisterAcpiMmio && address < kBoardBootRegisterAcpiMmio + 4)
      writes.push_back({IoAccess::Space::Mmio, true, width, address, value});
  });
  // The platform's answer to IpmiCmosClear: the reset that follows it clears the CMOS settings.
  platform.Core().BeforeReset([this, &platform](EFI_RESET_TYPE) {
    // The table as the firmware sees it now (its virtual view once the map is set).
    EFI_RUNTIME_SERVICES *rt = platform.Core().RuntimeServices();
    UINT8 request = 0;
    UINTN size = sizeof(request);
    // Only a variable of exactly one byte holding 1 is a request. A missing variable fails the
    // call, and a longer one does not fit the buffer, so both leave the CMOS alone.
    if (rt->GetVariable(u"IpmiCmosClear", &kIpmiCmosClearGuid, nullptr, &size, &request) != EFI_SUCCESS || size != 1 || request != 1) return;
    CmosState &cmos = board_.Cmos();
    // Starts from a fresh state and carries over the clock and the battery status, so clearing the
    // settings does not also reset the time.
    CmosState cleared;
    cleared.rtcNs = cmos.rtcNs;
    cleared.batteryGood = cmos.batteryGood;
    cmos = cleared;
    ++board_.cmosClears_;
    // Called last, so the callback already finds the cleared CMOS.
    if (board_.Options().onCmosClear) board_.Options().onCmosClear();
  });
}

void BoardSession::LayOut(HostPlatform &platform) {
  const BoardOptions &options = board_.Options();
  // Comes before everything else, since the rest of LayOut and both helpers write into this block.
  services_ = std::make_unique<Services>(board_, platform);
  // The flash appears at its address range before any service or HOB refers to it.
  platform.Io().MapMmio(kFlashBase, kFlashSize, &board_.Flash().Mmio());
  services_->flash.InstallDxe(platform.SystemTable());
  // The SMM half is installed from inside SMM, through the SMM system table, apart from the DXE
  // half above.
  platform.Smm().EnterSmm([&] { services_->flash.InstallSmm(platform.Smm().Smst()); });
  // The board maker's SMM flash service, which writes the DMI edits' flash copy.
  services_->swSmiFlash = std::make_unique<SwSmiFlashStandIn>(platform, board_.Flash());
  if (EFI_ERROR(services_->swSmiFlash->Install())) HostFatal("the board's SMM flash service could not be installed");
  services_->volume.Install(platform.BootServices());
  services_->pcd.Define(&kVariableServicesTokenSpaceGuid, kPcdNvramStopHpetInSection, PcdType::Bool, options.stopHpetInVariableSection ? 1 : 0);
  // These tokens are defined only for a board with PCI. The ECAM base is passed as its eight raw
  // bytes, since its token is a pointer type and not a number.
  if (options.pci) {
    const UINT64 ecam = options.ecamBase;
    services_->pcd.Define(nullptr, 66, PcdType::U32, 1);
    services_->pcd.DefinePtr(nullptr, 67, {reinterpret_cast<const UINT8 *>(&ecam), 8}, 8);
    services_->pcd.Define(nullptr, 0x550, PcdType::Bool, options.fixedBusNumbers ? 1 : 0);
  }
  const AcpiOemIdentity &oem = options.acpiOem;
  services_->pcd.Define(nullptr, kPcdAcpiDefaultCreatorId, PcdType::U32, oem.creatorId);
  services_->pcd.DefinePtr(nullptr, kPcdAcpiDefaultOemId, oem.oemId, oem.oemId.size());
  services_->pcd.Define(nullptr, kPcdAcpiDefaultOemRevision, PcdType::U32, oem.oemRevision);
  services_->pcd.Define(nullptr, kPcdAcpiDefaultOemTableId, PcdType::U64, oem.oemTableId);
  // The earlier phases' word on the PSP's data, before any driver reads the tokens.
  if (EFI_ERROR(services_->psp.Start(platform.BootServices(), services_->pcd, platform.Hobs()))) HostFatal("the PSP's hand-off could not be laid down");
  // The system record says the power switch woke the board; so does a resume from S4 or S5.
  services_->pcd.Define(&kSmbiosTokenSpaceGuid, kPcdWakeUpType, PcdType::U8, kSmbiosWakeUpPowerSwitch);
  // The BMC's interface as ServerSetup chose it (IpmiTransportRt writes it), and the settings for
  // the BMC's PCI functions.
  services_->pcd.Define(nullptr, kPcdIpmiInterfaceType, PcdType::U8, kIpmiInterfaceKcs);
  if (options.bmcPciFunctions) {
    services_->pcd.Define(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciUnlockValue, PcdType::U32, options.bmcPciUnlockValue);
    services_->pcd.Define(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId, PcdType::U32, options.bmcPciSubsystemId);
  }
  // The password gets a closing zero, so even an empty one gives a token of one byte.
  std::vector<UINT8> temporary(options.ataEraseTemporaryPassword.begin(), options.ataEraseTemporaryPassword.end());
  temporary.push_back(0);
  services_->pcd.DefinePtr(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword, temporary, 33);
  DefineBoardSlotTable(services_->pcd);
  DefineBoardFruValues(services_->pcd);
  // The store is published once the tokens above are in it. Definitions can still follow, as the
  // GPT measurement setting further down does, provided they come before the firmware reads them.
  services_->pcd.Install(platform.BootServices());
  if (EFI_ERROR(services_->psp.InstallSmm(platform.Smm()))) HostFatal("the SMM PSP flash service could not be installed");
  services_->hii.Install(platform.BootServices());
  services_->configRouting.Install(platform.BootServices());
  services_->devicePathText.Install(platform.BootServices());
  if (options.nvramHob) {
    // The HOB names the NVRAM areas by their mapped addresses, flash base plus offset, while
    // MemoryTypeHobData below takes plain offsets because it reads the flash image directly.
    const std::vector<UINT8> hob =
        NvramHobBytes(kFlashBase + kNvramMainOffset, kFlashBase + kNvramBackupOffset, options.nvramAreaSize, options.nvramModeFlags);
    platform.Hobs().AddGuid(kNvramHobGuid, hob);
  }
  services_->acpi.Publish(platform.BootServices());
  if (EFI_ERROR(services_->s3Save.Install(platform.BootServices()))) HostFatal("the S3 save service could not be installed");
  // An empty key means no HOB at all. A failure to add one is fatal only when a key was given.
  if (!options.platformKey.empty() && EFI_ERROR(AddPlatformKeyHob(platform.Hobs(), options.platformKeyType, options.platformKey)))
    HostFatal("the platform key HOB could not be laid down");
  services_->pcd.Define(&kImageAuthTokenSpaceGuid, kPcdMeasureGptWithoutTcg, PcdType::Bool, options.measureGpt ? 1 : 0);
  if (options.memoryTypeHob) {
    const std::vector<UINT8> bins =
        MemoryTypeHobData(board_.Flash().Image(), kNvramMainOffset, kNvramBackupOffset, options.nvramAreaSize, options.memoryTypeBins);
    std::vector<UINT32> types;
    // Collects the types of the same table that goes into the HOB, so the core and the firmware
    // work from one list. The end marker is left out: the eight default entries give seven types.
    // The bound on the loop also skips a tail shorter than one entry.
    for (size_t at = 0; at + sizeof(EFI_MEMORY_TYPE_INFORMATION) <= bins.size(); at += sizeof(EFI_MEMORY_TYPE_INFORMATION)) {
      UINT32 type = 0;
      std::memcpy(&type, bins.data() + at, sizeof(type));
      if (type < kMemoryTypeInformationEnd) types.push_back(type);
    }
    if (EFI_ERROR(platform.Hobs().AddGuid(kEfiMemoryTypeInformationGuid, bins)) || EFI_ERROR(platform.Core().PublishMemoryTypeTable(types)))
      HostFatal("the memory-type information could not be laid down");
  }
  for (const std::vector<UINT8> &capsule : options.capsules) {
    // The capsule as the earlier phase leaves it: its bytes in memory, named by a capsule HOB.
    EFI_PHYSICAL_ADDRESS at = 0;
    // An empty capsule is refused before anything is allocated. The size is rounded up to whole
    // pages, so 0x1001 bytes take two.
    if (capsule.empty() || EFI_ERROR(platform.Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(capsule.size()), &at)))
      HostFatal("a capsule could not be laid down");
    std::memcpy(reinterpret_cast<void *>(at), capsule.data(), capsule.size());
    // The HOB carries the exact byte count, not the size rounded up to pages.
    if (EFI_ERROR(platform.Hobs().AddCapsule(at, capsule.size()))) HostFatal("a capsule HOB could not be laid down");
  }
  // Port 0 means a board without a TPM: tpm and tcg both stay null, and Tcg() returns null.
  if (options.tpmCommandPort != 0) {
    // The TPM as the earlier phase leaves it: reset and started.
    services_->tpm = std::make_unique<SwtpmClient>(options.tpmHost, options.tpmCommandPort, options.tpmControlPort);
    std::string error;
    if (!services_->tpm->PowerOn(&error)) HostFatal("the board's TPM: %s", error.c_str());
    // The service keeps to the client made above, which must be powered on first and outlive it.
    services_->tcg = std::make_unique<TcgService>(platform.BootServices(), platform.Protocols(), services_->tpm.get());
    if (EFI_ERROR(services_->tcg->Install())) HostFatal("the TCG services could not be installed");
  }
  if (options.pci) LayOutPci(platform);
  // The volume the dispatcher's images come from, with the ROM layout that marks it trusted.
  services_->platformVolume = InstallPlatformFirmwareVolume(platform);
  // Checked at once, because the SMBIOS template, the built-in application and the TLS certificate
  // are all added to this volume below.
  if (services_->platformVolume == nullptr) HostFatal("the platform's firmware volume could not be installed");
  // The board's SMBIOS template travels in the same volume, with room for what comes after it.
  FirmwareFile smbiosTemplate;
  smbiosTemplate.sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, SmbiosTemplateSection(BoardSmbiosTable())});
  services_->platformVolume->AddFile(kSmbiosTemplateFileGuid, std::move(smbiosTemplate));
  if (!options.builtInApp.empty()) {
    FirmwareFile app;
    app.type = EFI_FV_FILETYPE_APPLICATION;
    // The options are read-only here, so the image is copied into the section; only the finished
    // file is moved into the volume.
    app.sections.push_back({EFI_SECTION_PE32, options.builtInApp});
    services_->platformVolume->AddFile(kBuiltInAppFileGuid, std::move(app));
  }
  if (!options.builtInTlsCa.empty()) {
    FirmwareFile ca;
    ca.sections.push_back({EFI_SECTION_RAW, options.builtInTlsCa});
    services_->platformVolume->AddFile(kBuiltInTlsCaFileGuid, std::move(ca));
  }
  if (EFI_ERROR(services_->smbiosBoard.Install(platform.BootServices()))) HostFatal("the board's SMBIOS policy could not be installed");
  // Runs after LayOutPci, so the BMC's PCI functions join a device tree that already has its root
  // bridge functions and slot adapters.
  LayOutBmc(platform);
  // The caller's hook sees a platform with nearly everything in place and can add to it or change
  // it.
  if (options.customize) options.customize(platform);
  // Last, so that it captures a platform key HOB the customisation added.
  if (EFI_ERROR(services_->signature.Install(platform.SystemTable()))) HostFatal("the DXE signature service could not be installed");
}

}  // namespace host
