// The boot side of the default board, for the runner and for tests: the boot devices behind their
// PCI functions and drivers (a SATA disk whose GPT ESP holds \EFI\BOOT\BOOTX64.EFI, a PE file
// standing for the host's operating system; an NVMe disk with Windows on its ESP; a USB stick with
// an MBR; a network card with PXE and HTTP boot children), the file-system, load-file and PE
// loaders of the core, the post manager stand-in, the fixed-boot-order driver, optionally a legacy
// BIOS and an HII database of its own, and the in-memory variable service. The boot manager finds the boot options itself.
//
// The board outlives the boots: Attach() wires a fresh platform (call it from
// HostPlatformOptions::board), the variable store persists from one boot to the next.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/board/console_drivers.h"
#include "host/bmc/oob_side.h"
#include "host/disk/block_device.h"
#include "host/disk/sata_drive.h"
#include "host/disk/smart_bus_drivers.h"
#include "host/disk/storage_controllers.h"
#include "host/fbo/fixed_boot_order_driver.h"
#include "host/fs/file_map_fs.h"
#include "host/board/nvme_ownership.h"
#include "host/hii/hii_database.h"
#include "host/kms/efi_kms.h"
#include "host/kms/kmip_client.h"
#include "host/legacy/isa_devices.h"
#include "host/net/http_boot_config.h"
#include "host/net/ip4_config.h"
#include "host/tpm/tcg_service.h"
#include "host/usb/usb_key.h"
#include "host/legacy/legacy_bios.h"
#include "host/net/network_card.h"
#include "host/net/redfish_host_interface.h"
#include "host/os/host_os.h"
#include "host/pci/display.h"
#include "host/pci/host_binding.h"
#include "host/pe/pe_loader.h"
#include "host/postmgr/post_manager.h"
#include "host/usb/usb_devices.h"
#include "host/usb/usb_stack.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"

namespace host {

class HostPlatform;

struct BootBoardOptions {
  // A variable service of the board's own over Store(); false: the variable drivers among the
  // images (the runner's board).
  bool ownVariables = true;
  bool postManager = true;
  bool postManagerBoots = true;
  // The fixed-boot-order driver, and tables it hands back in place of the boot manager's.
  bool fixedBootOrder = true;
  FixedBootOrderDriver::Tables fixedBootOrderTables;
  bool legacyBios = false;
  std::vector<BBS_TABLE> bbsTable;
  // The boot devices beside the SATA disk: the NVMe disk, the USB stick and the network card.
  bool bootDevices = true;
  // \EFI\BOOT\BOOTX64.EFI (the host's operating system) on the SATA disk's ESP.
  bool espLoader = true;
  // An HII database of the board's own; the runner's board has one already.
  bool hii = false;
  // The LPC bridge's legacy devices (PS/2 keyboard and mouse, a floppy controller without a drive,
  // COM1 as a terminal), the add-in display card and the BMC's VGA function with their video
  // driver, and the console drivers that keep ConOutDev and ConInDev.
  bool consoles = true;
  // The EFI driver in the network card's option ROM (a PE file); empty: the board's own plain
  // driver image. No ROM at all when `nicRom` is false.
  bool nicRom = true;
  // The HTTP boot driver's form on the network card (its Boot#### made from a routed block).
  bool httpBootConfig = true;
  std::vector<UINT8> nicRomImage;
  // The option ROMs of the add-in display card and of the BMC's VGA function (an EFI driver and a
  // legacy image each; the network card's ROM carries a legacy image too).
  bool displayRoms = true;
  // On the xHCI controller: the BMC's virtual network adapter (USB ids of the BMC's list) and an
  // ordinary USB network adapter, each with a PXE boot child.
  bool usbNetworkAdapters = false;
  // A RAID controller of vendor 0x1103 (class 01 04 00) behind root port 0:3.2, bus 0x22, with its
  // driver, which holds the controller's device path by driver; and the RAID variable step 46 reads
  // (absent when empty).
  bool raidController = false;
  // The BMC's Redfish host interface; none when absent.
  std::optional<RedfishHostInterfaceConfig> redfish;
  std::vector<UINT8> raidBlockingStatus;
  // More fixed disks on the SATA controller (ports 1, 2, ...): each a GPT with one ESP holding the
  // files of a host directory, by their paths below it.
  std::vector<std::string> extraDisks;
  // The TCG TPer behind each extra disk's trusted commands (None, or missing: none), its state
  // kept in `sataTperFile` + "-" + the port.
  std::vector<SscKind> extraDiskSsc;
  std::string sataTperFile;
  // What the network card's PXE boot child hands out; empty: no boot server answers.
  std::vector<UINT8> pxeImage;
  // Files put on the ESP beside (or in place of) the operating system's loader.
  std::vector<std::pair<std::u16string, std::vector<UINT8>>> espFiles;
  // Where the SATA drives keep their non-volatile state (passwords, security level, erased)
  // between runs; empty: only for the life of the BootBoard.
  std::string driveStateFile;
  // The SATA drives' models; a test changes them before the first boot (erase times, faults).
  std::function<void(std::vector<SataDriveConfig> &)> driveConfigs;
  // What the operating system does once it runs: export the variables as efivarfs (when a
  // directory is given), then whatever the caller adds.
  std::string efivarsDirectory;
  std::function<void(EFI_RUNTIME_SERVICES *runtime)> whileRunning;
  // The NVMe disk's TPer (Opal 2, no owner, by default; None: a drive without one), and the file
  // its state is kept in between runs (empty: only for the life of the board).
  SscKind nvmeSsc = SscKind::Opal2;
  std::string nvmeTperFile;
  // The BMC's out-of-band side. The variables it writes through the out-of-band hooks, at the
  // pause before step oobStep of the boot manager, in the first boot (QueueOobWrites adds more
  // for the next one); the board maker's OOB library and gate protocol; and a boot-settings
  // image the BMC hands back in the hand-off block of the first boot (QueueOobBootSettings).
  std::vector<OobVariableWrite> oobWrites;
  UINTN oobStep = 106;
  bool oobLibrary = false;
  OobLibraryStandIn::Options oobLibraryOptions;
  std::vector<UINT8> oobBootSettings;
  // The out-of-band tool's uploads at the same pause: the files (VEQ_FILES records) of the first
  // boot, and the keys handed to HvxSecureKeyOobProtocol, one per boot (each ends in a reset).
  std::vector<OobFileUpload> oobFiles;
  std::vector<OobKeyHandOver> oobKeys;
  // The platform around the storage-key feature: HvxNvmeOwnership; EfiKms over a key server (the
  // KMIP client to the server the board's variables name, or the test's backend) with the network
  // stack's IPv4 driver on the card; KmsProbeReport; the test's TPM device behind the TCG services
  // (EfiTcg2, EfiTcgPlatform), reset and started at each power-on (the runner's swtpm is the board
  // session's, BoardOptions::tpmCommandPort); a USB
  // key over a host folder on the USB controller's port 2, appearing when the controller connects.
  bool storageKeyPlatform = true;
  KmsBackend *kmsBackend = nullptr;
  bool kmsNeedsNetwork = true;
  TpmDevice *tpm = nullptr;
  std::string usbKeyFolder;
  bool usbKeyReadOnly = false;
  // The TPer's PSID (empty: the model's own).
  std::string nvmePsid;
  // The storage bus drivers hand their disks to the SMART driver (QelHddSmartInit).
  bool smartBusDrivers = true;
  // Disks whose SMART status is bad: SATA ports ("0", "1", ...) or "nvme".
  std::vector<std::string> smartFailing;
  // Entering setup at each boot screen, and what is answered there (the runner keeps it).
  SetupScript *setup = nullptr;
  // Every text the post manager shows (the SMART warning among them).
  std::function<void(const std::u16string &)> display;
  // The platform's USB stack (with its SMM side) beside the boot devices.
  bool usbStack = true;
  UsbStackConfig usbStackConfig;
  // Keys typed on the console, each once: text reaches ConIn when the boot's virtual clock passes
  // its time (microseconds from the start of a boot); keys not yet due wait for the next boot.
  struct TimedKeys {
    UINT64 atUs;
    std::u16string text;
  };
  std::vector<TimedKeys> keys;
};

class BootBoard {
 public:
  explicit BootBoard(BootBoardOptions options = {});
  ~BootBoard();
  BootBoard(const BootBoard &) = delete;
  BootBoard &operator=(const BootBoard &) = delete;

  // Wires a fresh platform. The SATA drives power on (a cold start), or, after NoteReset of a
  // warm reset, see a COMRESET only.
  void Attach(HostPlatform &platform);
  void NoteReset(EFI_RESET_TYPE type) { warmReset_ = type == EfiResetWarm; }

  // The SATA disk's identity and paths.
  static constexpr EFI_GUID kDiskGuid = {0x5C1E8B2A, 0x7F34, 0x4D19, {0x9A, 0x0E, 0x61, 0xB3, 0xC8, 0x2D, 0x4F, 0x70}};
  static constexpr EFI_GUID kEspGuid = {0x1D4A7E03, 0x2B6C, 0x4F58, {0x8E, 0x91, 0x3A, 0x5C, 0x7D, 0x0F, 0xB2, 0x46}};
  static constexpr char kSataSerial[] = "MSA2251023E5";
  static constexpr char kSataModel[] = "Micron 5300 MTFDDAK480TDS";
  static std::vector<UINT8> DiskPath();
  // Disk path + HD(1, GPT, kEspGuid).
  static std::vector<UINT8> EspPath();
  // The NVMe disk's.
  static constexpr EFI_GUID kNvmeDiskGuid = {0x7E2B4C19, 0x0A5D, 0x4F36, {0x8B, 0x27, 0x95, 0x1C, 0x3E, 0x60, 0xD4, 0x8A}};
  static constexpr EFI_GUID kNvmeEspGuid = {0x2F8D6A41, 0x93C7, 0x4E05, {0xB1, 0x6E, 0x48, 0x0A, 0x7F, 0x25, 0xC3, 0x9D}};
  static constexpr char kNvmeSerial[] = "S5GXNF0R612345";
  static constexpr char kNvmeModel[] = "Samsung SSD 980 PRO 1TB";
  static constexpr UINT32 kUsbDiskSignature = 0x2A5C6B7D;
  static constexpr char16_t kUsbSerial[] = u"4C530001230405117143";
  static constexpr char16_t kUsbName[] = u"SanDisk Ultra";
  static constexpr char16_t kNicName[] = u"Intel(R) I350 Gigabit Network Connection";
  static const std::vector<UINT8> &NicMac();
  // A Boot#### body: attributes, description, one device path, optional data.
  static std::vector<UINT8> LoadOption(UINT32 attributes, const std::u16string &description, const std::vector<UINT8> &path,
                                       const std::vector<UINT8> &optionalData = {});

  VariableStore &Store() { return store_; }
  VariableService *Variables() { return variables_.get(); }
  HostOs &Os() { return os_; }
  // Variables the operating system exported in the last boot; -1 when the folder could not be
  // written.
  int Exported() const { return exported_; }
  pe::PeLoader *Loader() { return loader_.get(); }
  SataController *Sata() { return sata_.get(); }
  SimulatedDisk *Disk() { return sata_ && sata_->DiskCount() != 0 && sata_->PortOf(0) == 0 ? &sata_->Disk(0) : nullptr; }
  // The SATA drives (port 0 first, then the extra disks), which outlive the boots.
  size_t DriveCount() const { return drives_.size(); }
  SataDrive &Drive(size_t index) { return *drives_.at(index); }
  // Writes the drives' state to driveStateFile (also done at every Attach and when the board
  // goes); false when it cannot be written.
  bool SaveDriveState() const;
  void LoadDriveState();
  // One line per drive: "SATA port 0 (model, serial): SEC1: security supported, ...".
  std::vector<std::string> DriveReport() const;
  FileMapFileSystem *Esp() { return esp_.get(); }
  NvmeController *Nvme() { return nvme_.get(); }
  // The NVMe disk's TPer (NULL without one); SaveTperState writes it to its file, and
  // TperReport gives a line for each TPer of the board.
  TcgTper *NvmeTper() { return nvmeTper_.get(); }
  // The TPer behind the SATA drive at `port` (NULL without one).
  TcgTper *SataTper(size_t port) {
    for (auto &entry : sataTpers_)
      if (entry.port == port) return entry.tper.get();
    return nullptr;
  }
  bool SaveTperState() const;
  std::vector<std::string> TperReport() const;
  FileMapFileSystem *NvmeEsp() { return nvmeEsp_.get(); }
  UsbController *Usb() { return usb_.get(); }
  UsbStackStandIn *UsbStack() { return usbStack_.get(); }
  FileMapFileSystem *UsbFiles() { return usbFiles_.get(); }
  NetworkCard *Nic() { return nic_.get(); }
  // The extra disk at index (port index + 1) and its ESP.
  SimulatedDisk *ExtraDisk(size_t index);
  FileMapFileSystem *ExtraEsp(size_t index) { return index < extraEsps_.size() ? extraEsps_[index].get() : nullptr; }
  PostManagerStandIn *PostManager() { return postManager_.get(); }
  // Timed keys (BootBoardOptions::keys) not typed yet.
  bool TimedKeysLeft() const { return nextKey_ < options_.keys.size(); }
  SmartBusDrivers *SmartDrivers() { return smartDrivers_.get(); }
  FixedBootOrderDriver *FixedBootOrder() { return fixedBootOrder_.get(); }
  LpcIsaDevices *Isa() { return isa_.get(); }
  DisplayController *AddInDisplay() { return addInDisplay_.get(); }
  DisplayController *BmcDisplay() { return bmcDisplay_.get(); }
  NativeGopDriver *VideoDriver() { return video_.get(); }
  // The RAID controller's PCI I/O and its driver (with raidController).
  PciIoDevice *RaidFunction() { return raid_.get(); }
  HostBinding *RaidDriver() { return raidDriver_.get(); }
  RedfishHostInterface *Redfish() { return redfish_.get(); }
  // The console lines of the option ROMs this boot: each EFI image loaded, started or refused
  // (and by which policy), and each legacy ROM run or not.
  std::vector<std::string> OptionRomReport(HostPlatform &platform) const;
  ConsoleDrivers *Consoles() { return consoles_.get(); }
  // The paths of the board's display controllers and of COM1's terminal.
  static std::vector<UINT8> AddInDisplayPath();
  static std::vector<UINT8> BmcDisplayPath();
  static std::vector<UINT8> LpcBridgePath();
  // The network card's option ROM as the board builds it (BuildExpansionRom of the driver image).
  static std::vector<UINT8> NicOptionRom(const std::vector<UINT8> &driver);
  LegacyBiosStandIn *LegacyBios() { return legacy_.get(); }
  // The BMC's writes of this boot with each hook instance's status (empty until the pause came).
  const std::vector<OobWriteResult> &OobResults() const { return oobResults_; }
  // What the BMC's upload side did in this boot, a line each.
  const std::vector<std::string> &OobUploadLog() const { return oobUploadLog_; }
  void QueueOobWrites(std::vector<OobVariableWrite> writes) { pendingOobWrites_ = std::move(writes); }
  void QueueOobBootSettings(std::vector<UINT8> image) { pendingOobImage_ = std::move(image); }
  PauseHookStandIn *PauseHook() { return pause_.get(); }
  OobLibraryStandIn *OobLibrary() { return oobLibrary_.get(); }
  hii::HiiDatabase *Hii() { return hii_.get(); }
  // The storage-key platform of this boot (null where the options leave it out).
  NvmeOwnershipStandIn *NvmeOwnership() { return ownership_.get(); }
  EfiKmsService *Kms() { return kms_.get(); }
  KmsProbeReportStandIn *ProbeReport() { return probeReport_.get(); }
  Ip4ConfigDriver *Ip4Config() { return ip4_.get(); }
  HttpBootConfigDriver *HttpBootConfig() { return httpBoot_.get(); }
  TcgService *Tcg() { return tcg_.get(); }
  UsbKeyStick *UsbKey() { return usbKey_.get(); }
  // Why the TPM could not be powered on at the last boot (empty when it was, or there is none).
  const std::string &TpmError() const { return tpmError_; }

 private:
  void AttachOobSide(HostPlatform &platform);
  void AttachStorageKeyPlatform(HostPlatform &platform);
  BootBoardOptions options_;
  VariableStore store_;
  HostOs os_;
  int exported_ = 0;
  std::unique_ptr<VariableService> variables_;
  std::unique_ptr<pe::PeLoader> loader_;
  std::vector<std::unique_ptr<SataDrive>> drives_;
  bool warmReset_ = false;
  std::unique_ptr<SataController> sata_;
  std::unique_ptr<FileMapFileSystem> esp_;
  std::vector<std::unique_ptr<FileMapFileSystem>> extraEsps_;
  std::unique_ptr<NvmeController> nvme_;
  static std::unique_ptr<TcgTper> LoadTper(SscKind kind, const std::string &file, const char *what, const std::string &psid = {});
  std::string SataTperFile(size_t port) const;
  std::unique_ptr<TcgTper> nvmeTper_;
  // The extra SATA disks' TPers by port, with the handlers that put them behind the drives.
  struct SataDiskTper {
    size_t port;
    std::unique_ptr<TcgTper> tper;
    std::unique_ptr<TperTrustedHandler> handler;
  };
  std::vector<SataDiskTper> sataTpers_;
  std::vector<UINT8> nvmeMedia_;  // the namespace's media, kept across boots
  std::unique_ptr<FileMapFileSystem> nvmeEsp_;
  std::unique_ptr<UsbController> usb_;
  std::unique_ptr<UsbStackStandIn> usbStack_;
  std::vector<std::unique_ptr<PciIoDevice>> rootPorts_;
  size_t nextKey_ = 0;
  std::unique_ptr<FileMapFileSystem> usbFiles_;
  std::unique_ptr<NetworkCard> nic_;
  std::unique_ptr<PostManagerStandIn> postManager_;
  std::unique_ptr<SmartBusDrivers> smartDrivers_;
  std::unique_ptr<FixedBootOrderDriver> fixedBootOrder_;
  std::unique_ptr<LegacyBiosStandIn> legacy_;
  std::unique_ptr<PauseHookStandIn> pause_;
  std::unique_ptr<OobLibraryStandIn> oobLibrary_;
  std::vector<OobVariableWrite> pendingOobWrites_;
  std::vector<UINT8> pendingOobImage_;
  std::vector<OobWriteResult> oobResults_;
  std::vector<OobFileUpload> pendingOobFiles_;
  std::vector<OobKeyHandOver> pendingOobKeys_;
  std::vector<std::string> oobUploadLog_;
  std::unique_ptr<hii::HiiDatabase> hii_;
  std::unique_ptr<NvmeOwnershipStandIn> ownership_;
  std::unique_ptr<KmsBackend> kmipBackend_;
  std::unique_ptr<EfiKmsService> kms_;
  std::unique_ptr<KmsProbeReportStandIn> probeReport_;
  std::unique_ptr<Ip4ConfigDriver> ip4_;
  std::unique_ptr<HttpBootConfigDriver> httpBoot_;
  std::unique_ptr<TcgService> tcg_;
  std::unique_ptr<UsbKeyStick> usbKey_;
  std::string tpmError_;
  std::unique_ptr<LpcIsaDevices> isa_;
  std::unique_ptr<DisplayController> addInDisplay_, bmcDisplay_;
  std::unique_ptr<NativeGopDriver> video_;
  std::unique_ptr<PciIoDevice> raid_;
  std::unique_ptr<HostBinding> raidDriver_;
  std::unique_ptr<RedfishHostInterface> redfish_;
  void AttachRaidController(HostPlatform &platform);
  std::unique_ptr<ConsoleDrivers> consoles_;
  // The drivers of the board's PCI functions, started when the boot manager connects them.
  struct DeviceDriver {
    std::unique_ptr<HostBinding> binding;
    bool started = false;
  };
  std::vector<std::unique_ptr<DeviceDriver>> deviceDrivers_;
  // With the board's PCI bus the function appears when its root bridge is connected and `start`
  // runs when the function is; without one both happen now (and a failure stops the board).
  void PublishFunction(HostPlatform &platform, PciIoDevice &function, std::vector<UINT8> rom, UINT64 attributes, const char *failure);
  void AttachDevice(HostPlatform &platform, PciIoDevice &function, std::vector<UINT8> rom, UINT64 attributes, std::function<EFI_STATUS()> start,
                    const char *failure);
};

}  // namespace host
