// The default board: what lives across boots (flash, CMOS) and what one boot adds to a fresh
// platform (the flash services and the board's firmware volume, the PCD store, the HII database,
// NvramHobData). Variables live on the board's flash, in the NVRAM areas the variable drivers
// (VariableServicesRt and VariableServicesSmm) keep; flash_layout.h says where. The runner and the
// integration tests build boards from it in a few lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/acpi/acpi_tables.h"
#include "host/acpi/s3_save.h"
#include "host/bmc/bmc_model.h"
#include "host/bmc/bmc_pci.h"
#include "host/bmc/fru_image.h"
#include "host/board/havrox_driver.h"
#include "host/smbios/amd_mem_smbios.h"
#include "host/board/flash_layout.h"
#include "host/board/pci_board.h"
#include "host/devices/amd_fabric_services.h"
#include "host/devices/cmos_rtc.h"
#include "host/devices/psp_model.h"
#include "host/flash/flash_part.h"
#include "host/platform.h"
#include "uefi/hob.h"
#include "uefi/protocol/pcd.h"
#include "uefi/variable.h"

namespace host {

// The pages the board's earlier phase sets aside per memory type on a board whose variables hold
// no MemoryTypeInformation yet (a new flash), ended by type 16.
std::vector<EFI_MEMORY_TYPE_INFORMATION> DefaultMemoryTypeBins();
// The memory-type HOB's data for this flash: the stored MemoryTypeInformation when it is a table of
// whole entries ended by type 16, at most 16 of them, else the defaults.
std::vector<UINT8> MemoryTypeHobData(std::span<const UINT8> flash, UINT64 mainOffset, UINT64 backupOffset, UINT64 areaSize,
                                     const std::vector<EFI_MEMORY_TYPE_INFORMATION> &defaults);

// The board's built-in application: a plain EFI application, reported as started when run.
std::vector<UINT8> BoardBuiltInApp();

// The SHA-256 of the modulus of the board maker's firmware signing key (keys/platform_key.der,
// made by keys/make_platform_key.sh).
std::vector<UINT8> BoardPlatformKey();
// The board's built-in TLS CA certificate (DER, keys/tls_ca.der, made by keys/make_tls_ca.sh).
std::vector<UINT8> BoardTlsCaCertificate();
// "HAVROX", "HVXBOARD", revision 2, creator "HVX ".
AcpiOemIdentity BoardAcpiOemIdentity();

// The board's settings for the BMC's PCI functions: the BMC chip's unlock value, and the subsystem
// identifier the board gives them (vendor in the low 16 bits, subsystem in the high 16).
inline constexpr UINT32 kBoardBmcPciUnlockValue = 0x1688A8A8;
inline constexpr UINT32 kBoardBmcPciSubsystemId = 0x11001F6A;

// The platform registers the firmware sets just before a boot option starts, where the board
// records their writes: one in the chip's ACPI MMIO block, two beside the POST-code mirror.
inline constexpr UINT64 kBoardBootRegisterAcpiMmio = 0xFED81654;
inline constexpr UINT64 kBoardBootRegisterBlock = 0xFED40F88;
inline constexpr UINT64 kBoardBootRegisterBlockSize = 4;
struct BoardOptions {
  // The board's flash image; created on first use. Empty: a flash that lives only in memory for
  // the life of the Board.
  std::string flashFile;
  // Where the board keeps its CMOS between runs; empty: beside the flash file (or nowhere when that
  // is empty too).
  std::string stateDir;
  std::string imageFolder;
  // The images to dispatch, in this order; empty: every image of the folder.
  std::vector<std::string> images;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // NvramHobData: the areas of flash_layout.h with these mode flags; without the HOB the variable
  // drivers keep a memory-only store.
  bool nvramHob = true;
  UINT32 nvramModeFlags = 0;
  UINT32 nvramAreaSize = kNvramAreaSize;
  // The firmware's defaults, laid down in the board-defaults volume; no volume when both are empty.
  std::vector<DefaultVariable> stdDefaults = BoardStdDefaults();
  std::vector<DefaultVariable> mfgDefaults;
  // The platform setting that stops the HPET inside the variable services' critical section.
  bool stopHpetInVariableSection = true;
  // The platform setting AtaEraseTemporaryPassword: the user password a SATA disk without one
  // gets for the time of a security erase.
  std::string ataEraseTemporaryPassword = "730582946";
  // What the board's earlier phases hand over: the platform key HOB (its key type and bytes; no
  // HOB when the key is empty), and the ACPI identity of the board's tables in the PCD database
  // (tokens 0x631-0x634), which the platform's own ACPI tables carry too.
  EFI_GUID platformKeyType = kEfiCertSha256Guid;
  std::vector<UINT8> platformKey = BoardPlatformKey();
  AcpiOemIdentity acpiOem = BoardAcpiOemIdentity();
  // The processor in the socket (the PSP checks its non-volatile data against it at power-on), and
  // what the earlier phases leave when that data was made for another one.
  UINT64 processor = psp::kBoardProcessor;
  PspEarlierPhases psp;
  // The PCI side: the board table (QelBoardInfo2), the call-outs (QelBoardPciInit), the fabric
  // services, the FADT and DSDT, the S3 recorder and the bus driver stand-in that connects the
  // root bridges after dispatch.
  bool pci = true;
  BoardPciTopology pciTopology = DefaultBoardPciTopology();
  std::vector<BoardPciInit::Callout> pciCallouts;
  UINT64 hotPlugCardMem32 = kHotPlugCardMem32;
  UINT64 ecamBase = 0xE0000000;  // the first entry of the ECAM base table
  bool fixedBusNumbers = false;
  // The memory-type HOB, as the earlier phase builds it from the stored MemoryTypeInformation
  // (defaults on a new flash), and the DXE core's table of the pages in use per type.
  bool memoryTypeHob = true;
  std::vector<EFI_MEMORY_TYPE_INFORMATION> memoryTypeBins = DefaultMemoryTypeBins();
  // Capsules the operating system left for this boot: each one's bytes, handed over as a capsule
  // HOB over a copy in firmware memory.
  std::vector<std::vector<UINT8>> capsules;
  // The built-in application (file 7C04A583 in the platform's volume); empty: none.
  std::vector<UINT8> builtInApp = BoardBuiltInApp();
  // The built-in TLS CA certificate (the raw section of file 14A19805 in the platform's volume);
  // empty: none.
  std::vector<UINT8> builtInTlsCa = BoardTlsCaCertificate();
  // Image verification's setting that measures partition tables without the TCG 1.2 protocol.
  bool measureGpt = true;
  // The board's TPM: swtpm's command and control ports on tpmHost (no TPM when the command port
  // is 0). Each boot powers it on and starts it, and the TCG services measure into it.
  std::string tpmHost = "127.0.0.1";
  UINT16 tpmCommandPort = 0;
  UINT16 tpmControlPort = 0;
  // The BMC's PCI functions (its bridge at 09:00.0 behind the root port 00:07.1, its VGA function
  // at 0A:00.0) and the board's settings for them (PCD tokens of the IPMI board token space).
  bool bmcPciFunctions = true;
  UINT32 bmcPciUnlockValue = kBoardBmcPciUnlockValue;
  UINT32 bmcPciSubsystemId = kBoardBmcPciSubsystemId;
  // The board maker's platform driver (HavroxDriver) with the board-information record.
  bool havroxDriver = true;
  // The chip maker's memory SMBIOS services with the memory data of these DIMMs.
  bool amdMemSmbios = true;
  std::vector<DimmSpec> dimms = BoardDimms();
  // The BMC's FRU devices by id (`--fru ID=FILE` replaces one); none: the BMC has no FRU.
  std::map<UINT8, std::vector<UINT8>> fruImages = DefaultBoardFruImages();
  // Said when the board's reset cleared the CMOS because IpmiCmosClear asked for it.
  std::function<void()> onCmosClear;
  // Runs after the default board has been laid out and before any image: a test or a runner
  // option adds devices, HOBs, variables or protocols here.
  std::function<void(HostPlatform &)> customize;
};

class BoardSession;
class PciBusStandIn;
class SwtpmClient;
class TcgService;
class S3SaveStateRecorder;
class SmmBootScriptConsumer;
class SwSmiFlashStandIn;

class Board {
 public:
  explicit Board(BoardOptions options);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  FlashPart &Flash() { return *flash_; }
  CmosState &Cmos() { return cmos_; }
  // The boot configuration the chip's loader applies at reset, kept beside the flash.
  ApcbStore &Apcb() { return apcb_; }
  const BoardOptions &Options() const { return options_; }

  // The capsules of the options go to the next boot only.
  void ClearCapsules() { options_.capsules.clear(); }
  // The BMC: it runs on its own power, so what it holds (boot flags among it) outlives the host's
  // resets. Each boot's KCS interface talks to it unless the customisation points it elsewhere.
  BmcModel &Bmc() { return bmc_; }
  // How often a reset cleared the CMOS for IpmiCmosClear.
  UINT32 CmosClears() const { return cmosClears_; }

  // Saves what must outlive the process (CMOS; the flash saves itself).
  void Save() const;

 private:
  friend class BoardSession;
  BoardOptions options_;
  std::string cmosFile_;
  CmosState cmos_;
  std::string apcbFile_;
  ApcbStore apcb_;
  std::unique_ptr<FlashPart> flash_;
  BmcModel bmc_;
  UINT32 cmosClears_ = 0;
};

// One boot of a board: the platform and the services the board installs into it. The services go
// before the platform does, since they live in its memory.
class BoardSession {
 public:
  explicit BoardSession(Board &board);
  ~BoardSession();
  BoardSession(const BoardSession &) = delete;
  BoardSession &operator=(const BoardSession &) = delete;

  HostPlatform &Platform() { return *platform_; }
  Board &GetBoard() { return board_; }
  // Writes every installed ACPI table to DIR as NAME.dat (iasl -d reads them); the file names.
  std::vector<std::string> DumpAcpiTables(const std::string &dir) const;
  // The S3 save service's record of this boot.
  const S3SaveRecorder &S3Save() const;
  // The PSP of this boot: what it found, what it erased.
  PspModel &Psp();
  // The ACPI tables of this boot, as the operating system finds them.
  const AcpiTableService &Acpi() const;
  // The PCI side of this boot (null when the board has none).
  PciBusStandIn *PciBus();
  S3SaveStateRecorder *BootScript();
  SmmBootScriptConsumer *SmmBootScript();
  AmdFabricServices *Fabric();
  BoardPciInit *PciInit();
  // The TCG services of this boot (null without a TPM).
  TcgService *Tcg();
  // The board maker's SMM flash service (software SMI 0xE9).
  SwSmiFlashStandIn *SwSmiFlash();
  // The BMC's PCI functions (null when the board has none) and the board maker's driver.
  const BmcPciFunctions &BmcPci() const;
  HavroxDriverStandIn *Havrox();
  AmdMemSmbiosStandIn *AmdMemSmbios();
  // The platform registers' writes of this boot, in order (address, width, value).
  const std::vector<IoAccess> &BootRegisterWrites() const;

 private:
  void LayOut(HostPlatform &platform);
  void LayOutPci(HostPlatform &platform);
  void LayOutBmc(HostPlatform &platform);
  struct Services;
  Board &board_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<HostPlatform> platform_;
};

}  // namespace host
