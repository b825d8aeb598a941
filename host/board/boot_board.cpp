/*
 * Models a machine with disks, cards and firmware services that can be booted repeatedly. The
 * constructor turns the options into things that outlive a boot: the SATA drives, the TPers (the
 * drives' security processors) and the queues of out-of-band deliveries. Attach then fills one
 * boot's platform, making controllers over those lasting drives and media, publishing their PCI
 * functions and installing drivers and services. With a PCI bus driver, a device starts when its
 * function is connected; without one it starts inside Attach, so whatever a start callback uses
 * must exist before AttachDevice is called. Drive and TPer state pass between processes through
 * files written by the two save methods.
 */
#include "host/board/boot_board.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/board/efivarfs.h"
#include "host/board/status_text.h"
#include "host/core/fatal.h"
#include "host/disk/device_paths.h"
#include "host/disk/mbr.h"
#include "host/fs/file_loader.h"
#include "host/net/network_boot.h"
#include "host/optionrom/expansion_rom.h"
#include "host/pci/pci_bus_standin.h"
#include "host/pe/pe_writer.h"
#include "host/pci/pci_io_device.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/oprom_policy.h"
#include "host/platform.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT64 kDiskBlocks = 16384;  // 8 MiB of 512-byte blocks
constexpr UINT64 kSmallDiskBlocks = 8192;
// With 512-byte blocks this puts the partition 1 MiB into the disk, on the GPT disks and the MBR
// stick alike.
constexpr EFI_LBA kEspFirst = 2048;
constexpr UINT16 kAmd = 0x1022;

// The partition ends at the last block GPT leaves usable, because the backup table occupies the
// blocks behind it. GptWithEsp and EspPath both rely on this value, so the boot path describes the
// partition that is really on the disk.
EFI_LBA EspLast(UINT64 blocks = kDiskBlocks) { return GptLastUsableLba(blocks, 512); }

// Where the boot devices sit: behind the root ports of root bridge 0.
const PciPlace kSataPlace{5, 0, 0, kAmd, 0x7901, 0x010601, DevicePathBuilder().PciRoot(0).Pci(0x08, 0x02).Pci(0x00, 0x00).Build(), {}};
// The leading numbers are bus, device and function, then vendor, device and class code. The bus
// has to be the secondary bus of the root port named by the path's first Pci node: here bus 1 lies
// behind 01.1, which kRootPorts lists as {0x01, 1, 1}. Change one and the other must follow.
const PciPlace kNvmePlace{1, 0, 0, 0x144D, 0xA80A, 0x010802, DevicePathBuilder().PciRoot(0).Pci(0x01, 0x01).Pci(0x00, 0x00).Build(), {}};
const PciPlace kUsbPlace{4, 0, 3, kAmd, 0x15E0, 0x0C0330, DevicePathBuilder().PciRoot(0).Pci(0x08, 0x01).Pci(0x00, 0x03).Build(), {}};
const PciPlace kNicPlace{0x21, 0, 1, 0x8086, 0x1521, 0x020000, DevicePathBuilder().PciRoot(0).Pci(0x03, 0x01).Pci(0x00, 0x01).Build(), {}};
// A graphics card in the slot behind root port 0:05.1, and the BMC's VGA function behind 0:05.2.
const std::vector<UINT8> kAddInDisplayPath = DevicePathBuilder().PciRoot(0).Pci(0x05, 0x01).Pci(0x00, 0x00).Build();
const std::vector<UINT8> kBmcDisplayPath = DevicePathBuilder().PciRoot(0).Pci(0x05, 0x02).Pci(0x00, 0x00).Build();
// The LPC bridge sits directly on the root bridge at 14.3, so its path has a single Pci node and
// kRootPorts has no entry for it.
const std::vector<UINT8> kLpcBridgePath = DevicePathBuilder().PciRoot(0).Pci(0x14, 0x03).Build();

// The root ports the devices hang off, each beside the dummy host bridge at function 0 that
// makes its device multi-function. The bus driver publishes each bridge's PCI I/O, as it does for
// every function it finds.
struct RootPort {
  // secondary is the bus number behind the port; the devices' places and the display controllers
  // use the same numbers.
  UINT8 device, function, secondary;
};
// Read {0x08, 2, 5} as the port 08.2 with bus 5 behind it, where the SATA controller sits. Devices
// 8 and 5 carry two ports.
constexpr RootPort kRootPorts[] = {{0x01, 1, 1}, {0x03, 1, 0x21}, {0x08, 1, 4}, {0x08, 2, 5}, {0x05, 1, 0x26}, {0x05, 2, 0x27}};

void AddRootPorts(PciConfigSpace &config) {
  for (const RootPort &port : kRootPorts) {
    // A device with two ports comes round twice, so its host bridge at function 0 is added on the
    // first pass and found on the second. PCI enumeration looks at the other functions of a device
    // only when function 0 answers and says it is multi-function.
    if (config.Find(0, port.device, 0) == nullptr) config.Add(0, port.device, 0, PciFunctionInfo{.vendorId = kAmd, .deviceId = 0x1482, .classCode = 0x060000});
    AddPciBridge(config, 0, port.device, port.function, port.secondary);
  }
}

// The boot devices' BARs, as their parts have them: the functions are placed again with them,
// keeping what the device models placed (identity and class).
void GiveBars(PciConfigSpace &config, const PciPlace &place, std::initializer_list<std::pair<int, PciBar>> bars) {
  // Works only on a function its device model has already placed; otherwise there is nothing to
  // extend and the call does nothing.
  PciFunction *f = config.Find(place.bus, place.device, place.function);
  if (f == nullptr) return;
  PciFunctionInfo info{.vendorId = place.vendorId, .deviceId = place.deviceId, .classCode = place.classCode};
  // Offset 0x3D is the interrupt pin register. It has to be read before Add places the function
  // anew, because the place record holds the identity and class but not the pin.
  info.interruptPin = static_cast<UINT8>(f->Peek(0x3D, 1));
  for (const auto &[index, bar] : bars) info.bars[index] = bar;
  config.Add(place.bus, place.device, place.function, info);
}

// Builds a disk image with one EFI system partition that fills the usable space from block 2048
// on. The start callbacks attach a file system only when a disk shows exactly one partition, so a
// second one here would leave the disk without its files.
std::vector<UINT8> GptWithEsp(UINT64 blocks, const EFI_GUID &disk, const EFI_GUID &esp) {
  GptLayout layout;
  layout.blockCount = blocks;
  layout.diskGuid = disk;
  layout.partitions.push_back({kEfiSystemPartitionGuid, esp, kEspFirst, EspLast(blocks), 0, u"EFI system partition", 0});
  return BuildGptDisk(layout);
}

// A GUID of the extra disk at index, so that each has its own partition.
EFI_GUID ExtraGuid(size_t index, UINT8 kind) {
  // kind separates the disk's GUID (1) from its partition's (2). The index goes in as 16 bits and
  // again as its low byte: index 0x0102 gives 0x0102 in the second field and 0x02 at the end. Two
  // disks therefore differ as long as their indexes fit 16 bits.
  return {0x51A7C0DE, static_cast<UINT16>(index), kind, {0x9C, 0x41, 0x2E, 0x7B, 0x06, 0xD3, 0x58, static_cast<UINT8>(index)}};
}

// Every regular file below dir, by its path there, written with backslashes.
void AddHostFiles(FileMapFileSystem &fs, const std::string &dir) {
  // A folder that cannot be opened sets error, and the loop adds no files. Otherwise a file
  // EFI/BOOT/a.efi below dir becomes \EFI\BOOT\a.efi.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error); !error && it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string relative = std::filesystem::relative(it->path(), dir).generic_string();
    std::u16string path = u"\\";
    // Each byte of the name becomes one 16-bit character. The step through unsigned char matters
    // where char is signed: the byte 0xC3 would otherwise widen to 0xFFC3 instead of 0x00C3.
    for (char c : relative) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
    std::ifstream in(it->path(), std::ios::binary);
    fs.AddFile(path, std::vector<UINT8>(std::istreambuf_iterator<char>(in), {}));
  }
}

}  // namespace

BootBoard::BootBoard(BootBoardOptions options) : options_(std::move(options)) {
  // The pending copies are what AttachOobSide uses up, so a delivery reaches one boot and is not
  // repeated after a reset, while options_ keeps the original lists.
  pendingOobWrites_ = options_.oobWrites;
  pendingOobImage_ = options_.oobBootSettings;
  pendingOobFiles_ = options_.oobFiles;
  pendingOobKeys_ = options_.oobKeys;
  // The callback captures this, so the BootBoard must stay at its address while os_ can run. The
  // variables are exported before whileRunning is called, so the export shows them as the boot
  // left them, without that hook's changes.
  os_ = HostOs(HostOsOptions{[this](EFI_RUNTIME_SERVICES *rt) {
    if (!options_.efivarsDirectory.empty()) exported_ = ExportEfivarfs(rt, options_.efivarsDirectory);
    if (options_.whileRunning) options_.whileRunning(rt);
  }});
  // The SATA drives: the operating system's disk on port 0, the extra disks after it.
  std::vector<SataDriveConfig> configs;
  // Runs parallel to configs: the image at an index belongs to the drive at that index, and the
  // index is also the SATA port.
  std::vector<std::vector<UINT8>> media;
  SataDriveConfig main;
  main.serial = kSataSerial;
  main.model = kSataModel;
  main.sectors = kDiskBlocks;
  configs.push_back(main);
  media.push_back(GptWithEsp(kDiskBlocks, kDiskGuid, kEspGuid));
  for (size_t i = 0; i < options_.extraDisks.size(); ++i) {
    SataDriveConfig extra;
    // Extra disk 0 becomes QEL-EXTRA-1 on port 1. LoadDriveState recognises a drive by port and
    // serial number, so changing this scheme would make it skip the records saved for the extra
    // disks.
    extra.serial = "QEL-EXTRA-" + std::to_string(i + 1);
    extra.model = "Extra SATA disk " + std::to_string(i + 1);
    extra.sectors = kSmallDiskBlocks;
    configs.push_back(extra);
    media.push_back(GptWithEsp(kSmallDiskBlocks, ExtraGuid(i, 1), ExtraGuid(i, 2)));
  }
  // Entries are decimal port numbers, or "nvme", which Attach handles. Text that is not a number
  // and ports without a drive are ignored. The tests for empty and for digits stand before
  // std::stoul because it throws when it finds no number.
  for (const std::string &disk : options_.smartFailing)
    if (disk != "nvme" && !disk.empty() && std::all_of(disk.begin(), disk.end(), ::isdigit) && std::stoul(disk) < configs.size())
      configs[std::stoul(disk)].smartFailing = true;
  // The last chance to change a drive before it is made, so the hook can also override the SMART
  // flags set above. It may change the number of drives too: one added beyond the images built
  // here starts with empty media, and the code below checks drives_.size() again.
  if (options_.driveConfigs) options_.driveConfigs(configs);
  for (size_t i = 0; i < configs.size(); ++i) drives_.push_back(std::make_unique<SataDrive>(configs[i], i < media.size() ? media[i] : std::vector<UINT8>{}));
  LoadDriveState();
  // Needs bootDevices as well, since Attach makes the NVMe controller only with that option.
  if (options_.bootDevices && options_.nvmeSsc != SscKind::None) nvmeTper_ = LoadTper(options_.nvmeSsc, options_.nvmeTperFile, "NVMe drive", options_.nvmePsid);
  for (size_t i = 0; i < options_.extraDisks.size() && i < options_.extraDiskSsc.size(); ++i) {
    // Disk i is drive i + 1. The size test covers a driveConfigs hook that removed drives.
    if (options_.extraDiskSsc[i] == SscKind::None || i + 1 >= drives_.size()) continue;
    SataDiskTper entry{i + 1, LoadTper(options_.extraDiskSsc[i], SataTperFile(i + 1), "SATA drive"), nullptr};
    // The handler refers to the TPer object, and the drive gets a pointer to the handler. Both are
    // held by unique_ptr, so moving entry into the vector, or the vector growing later, does not
    // move them and the pointers stay valid.
    entry.handler = std::make_unique<TperTrustedHandler>(*entry.tper);
    drives_[entry.port]->SetTrustedHandler(entry.handler.get());
    sataTpers_.push_back(std::move(entry));
  }
}

// Makes a TPer in its factory state and then lays the saved state over it. An empty file name or a
// file that does not exist opens no stream, which leaves the factory state without a message. An
// empty psid keeps the one TperConfig starts with.
std::unique_ptr<TcgTper> BootBoard::LoadTper(SscKind kind, const std::string &file, const char *what, const std::string &psid) {
  TperConfig config;
  config.kind = kind;
  if (!psid.empty()) config.psid = psid;
  auto tper = std::make_unique<TcgTper>(config);
  // A state file of another drive or form is left alone: the drive starts from the factory.
  std::ifstream in(file);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!tper->LoadState(text)) std::fprintf(stderr, "boardsim: %s is not this %s's TPer state; starting from the factory\n", file.c_str(), what);
  }
  return tper;
}

// One option serves several drives by adding the port: a base name "tper" gives "tper-2" for port
// 2. An empty base stays empty, which LoadTper takes as nothing saved and SaveTper as nothing to
// save.
std::string BootBoard::SataTperFile(size_t port) const {
  return options_.sataTperFile.empty() ? std::string() : options_.sataTperFile + "-" + std::to_string(port);
}

namespace {

// Writes a neighbouring file first and renames it over the old one, so a run that breaks off while
// writing leaves the previous state readable. With no file name there is nothing to do, and that
// counts as success.
bool SaveTper(const TcgTper &tper, const std::string &file) {
  if (file.empty()) return true;
  const std::string temporary = file + ".new";
  {
    // The block around the stream closes it before the rename, so the buffered text has been
    // handed to the file by then.
    std::ofstream out(temporary, std::ios::trunc);
    out << tper.SaveState();
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

// Neither Attach nor the destructor calls this, so the caller has to when TPer state must outlive
// the process.
bool BootBoard::SaveTperState() const {
  bool ok = !nvmeTper_ || SaveTper(*nvmeTper_, options_.nvmeTperFile);
  // SaveTper stands on the left of && so that it runs even when an earlier drive has failed; the
  // other way round, one failure would skip the drives after it.
  for (const SataDiskTper &entry : sataTpers_) ok = SaveTper(*entry.tper, SataTperFile(entry.port)) && ok;
  return ok;
}

std::vector<std::string> BootBoard::TperReport() const {
  std::vector<std::string> lines;
  if (nvmeTper_) lines.push_back(std::string("NVMe 01:00.0 ") + kNvmeModel + ": " + nvmeTper_->Describe());
  // entry.port is the SATA port and the index into drives_ at once, as the constructor set it.
  for (const SataDiskTper &entry : sataTpers_)
    lines.push_back("SATA port " + std::to_string(entry.port) + " " + drives_[entry.port]->Config().model + ": " + entry.tper->Describe());
  return lines;
}

// The result is dropped because a destructor has no way to report it. A caller that needs to know
// calls SaveDriveState itself first.
BootBoard::~BootBoard() { SaveDriveState(); }

// The state file: a signature, the number of drives, then per drive its port, its serial number
// (so that a record never lands on another drive) and the drive's own record.
namespace {
constexpr char kDriveFileSignature[8] = {'Q', 'S', 'A', 'T', 'A', 'B', 'D', '1'};
// ATA gives a serial number 20 characters. Changing this changes the record layout, and files
// already written would no longer parse.
constexpr size_t kSerialField = 20;
}  // namespace

// The header takes 12 bytes, and each drive adds 24 bytes (port 2, serial 20, size 2) before its
// own record. One drive with a 10-byte record makes a file of 12 + 24 + 10 = 46 bytes. Without a
// file name nothing is kept, and that counts as success.
bool BootBoard::SaveDriveState() const {
  if (options_.driveStateFile.empty()) return true;
  std::vector<UINT8> file(kDriveFileSignature, kDriveFileSignature + 8);
  const UINT32 count = static_cast<UINT32>(drives_.size());
  // The count is copied in the host's byte order, and LoadDriveState copies it back the same way.
  // The 16-bit fields are written low byte first by hand.
  file.insert(file.end(), reinterpret_cast<const UINT8 *>(&count), reinterpret_cast<const UINT8 *>(&count) + 4);
  for (size_t i = 0; i < drives_.size(); ++i) {
    const UINT16 port = static_cast<UINT16>(i);
    file.push_back(static_cast<UINT8>(port));
    file.push_back(static_cast<UINT8>(port >> 8));
    std::string serial = drives_[i]->Config().serial.substr(0, kSerialField);
    // Short serials are padded with spaces and long ones cut, so that the field has a fixed width.
    // LoadDriveState shapes the drive's serial the same way before comparing; the two must stay
    // alike.
    serial.resize(kSerialField, ' ');
    file.insert(file.end(), serial.begin(), serial.end());
    const std::vector<UINT8> record = drives_[i]->SaveState();
    // The size field has 16 bits, so a drive's record must stay below 65536 bytes.
    const UINT16 size = static_cast<UINT16>(record.size());
    file.push_back(static_cast<UINT8>(size));
    file.push_back(static_cast<UINT8>(size >> 8));
    file.insert(file.end(), record.begin(), record.end());
  }
  const std::string temporary = options_.driveStateFile + ".new";
  {
    // The stream has to be closed before the rename below, which the end of this block does. A
    // failed write returns before the rename and leaves the earlier state file in place.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()))) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, options_.driveStateFile, error);
  return !error;
}

// Runs in the constructor after the drives are made, since records are matched against their ports
// and serial numbers. A missing file is the normal first run and leaves the drives as they were
// configured.
void BootBoard::LoadDriveState() {
  if (options_.driveStateFile.empty()) return;
  std::ifstream in(options_.driveStateFile, std::ios::binary);
  if (!in) return;
  const std::vector<UINT8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A damaged file changes nothing: the drives keep their factory state.
  if (file.size() < 12 || std::memcmp(file.data(), kDriveFileSignature, 8) != 0) return;
  UINT32 count = 0;
  std::memcpy(&count, file.data() + 8, 4);
  size_t at = 12;
  for (UINT32 n = 0; n < count; ++n) {
    // at never passes the end of the file, because each step forward follows a size check, so the
    // unsigned subtraction cannot wrap. A file cut off inside a record ends the loop here or at
    // the next check; the records before it have been applied by then.
    if (file.size() - at < 2 + kSerialField + 2) return;
    // The first record starts at byte 12: port at 12 and 13, serial at 14 to 33, size at 34 and
    // 35, data from 36. The bytes 05 01 read as port 0x0105.
    const UINT16 port = static_cast<UINT16>(file[at] | file[at + 1] << 8);
    const std::string serial(file.begin() + static_cast<long>(at + 2), file.begin() + static_cast<long>(at + 2 + kSerialField));
    const UINT16 size = static_cast<UINT16>(file[at + 2 + kSerialField] | file[at + 3 + kSerialField] << 8);
    at += 4 + kSerialField;
    if (file.size() - at < size) return;
    // A record for a port that no longer exists, or for a drive with another serial, is passed
    // over; at still moves past it, so the records behind it are read correctly.
    if (port < drives_.size()) {
      std::string mine = drives_[port]->Config().serial.substr(0, kSerialField);
      mine.resize(kSerialField, ' ');
      if (mine == serial) drives_[port]->LoadState(std::span<const UINT8>(file.data() + at, size));
    }
    at += size;
  }
}

std::vector<std::string> BootBoard::DriveReport() const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < drives_.size(); ++i) {
    const SataDrive &d = *drives_[i];
    lines.push_back("SATA port " + std::to_string(i) + " (" + d.Config().model + ", " + d.Config().serial + "): " + d.Describe() +
                    (d.Erased() ? ", erased" : ""));
  }
  return lines;
}

// Extra disk 0 is on port 1, since the operating system's disk has port 0. The controller's list
// is searched by port because its index is not taken to be the port number. Gives null before the
// first Attach and when the controller shows no disk on that port.
SimulatedDisk *BootBoard::ExtraDisk(size_t index) {
  if (!sata_) return nullptr;
  for (size_t i = 0; i < sata_->DiskCount(); ++i)
    if (sata_->PortOf(i) == index + 1) return &sata_->Disk(i);
  return nullptr;
}

// Attach calls this after making the boot devices, because the IPv4 driver looks at nic_ and the
// USB key plugs into usb_.
void BootBoard::AttachStorageKeyPlatform(HostPlatform &platform) {
  ProtocolDb &db = platform.Core().Protocols();
  EFI_RUNTIME_SERVICES *runtime = platform.RuntimeServices();
  ownership_ = std::make_unique<NvmeOwnershipStandIn>();
  if (EFI_ERROR(ownership_->Install(db))) HostFatal("HvxNvmeOwnership could not be installed");
  // A backend given in the options takes precedence. Otherwise a KMIP backend is made for this
  // boot, with a callback that reads its settings through this boot's runtime services whenever
  // the backend asks for them.
  KmsBackend *backend = options_.kmsBackend;
  if (backend == nullptr) {
    kmipBackend_ = std::make_unique<KmipBackend>([runtime](std::string &why) { return ReadKmipSettings(runtime, why); });
    backend = kmipBackend_.get();
  }
  kms_ = std::make_unique<EfiKmsService>(*backend, platform.BootServices());
  kms_->needsNetwork = options_.kmsNeedsNetwork;
  probeReport_ = std::make_unique<KmsProbeReportStandIn>(runtime);
  if (EFI_ERROR(kms_->Install(db)) || EFI_ERROR(probeReport_->Install(db))) HostFatal("EfiKms could not be installed");
  ip4_ = std::make_unique<Ip4ConfigDriver>(db);
  if (EFI_ERROR(ip4_->Install())) HostFatal("the IPv4 driver could not be installed");
  // A card started already (a board without a PCI bus) has its interface now; otherwise it comes
  // when the card is connected.
  if (nic_ && nic_->MacHandle() != nullptr) ip4_->AddInterface(nic_->MacHandle());
  // Clears what the previous boot left, so that a boot without a TPM shows neither an old error
  // nor old services.
  tpmError_.clear();
  tcg_.reset();
  if (options_.tpm != nullptr) {
    // Each boot is a power-on: the TPM is reset and started as the pre-DXE firmware does.
    if (!PowerOnTpm(*options_.tpm, &tpmError_)) std::fprintf(stderr, "boardsim: TPM: %s\n", tpmError_.c_str());
    // The services are installed even when the power-on failed. That failure is printed and kept
    // in tpmError_ but does not stop the boot, unlike a failed installation.
    tcg_ = std::make_unique<TcgService>(platform.BootServices(), db, options_.tpm);
    if (EFI_ERROR(tcg_->Install())) HostFatal("the TCG services could not be installed");
  }
  usbKey_.reset();
  // The key needs the USB controller, which Attach makes only with bootDevices; without it the
  // folder option has no effect.
  if (!options_.usbKeyFolder.empty() && usb_) {
    usbKey_ = std::make_unique<UsbKeyStick>(*usb_, options_.usbKeyFolder, options_.usbKeyReadOnly);
    if (EFI_ERROR(usbKey_->Install(db, platform.BootServices()))) HostFatal("the USB key could not be installed");
  }
}

std::vector<UINT8> BootBoard::AddInDisplayPath() { return kAddInDisplayPath; }
std::vector<UINT8> BootBoard::BmcDisplayPath() { return kBmcDisplayPath; }
std::vector<UINT8> BootBoard::LpcBridgePath() { return kLpcBridgePath; }

namespace {

// A legacy image's code: the ROM's entry returns at once (the legacy BIOS stand-in records that it
// ran; nothing executes it).
std::vector<UINT8> LegacyRomCode(const char *what) {
  // 0xCB is the x86 far return, so the text appended behind it is data that merely names the
  // image.
  std::vector<UINT8> code = {0xCB};
  code.insert(code.end(), what, what + std::strlen(what));
  return code;
}

// The ROM carries the EFI driver first and a legacy image second, so the same card can serve the
// EFI bus driver and the legacy BIOS. The ids have to be the card's own, as both callers arrange
// by taking them from its place record.
std::vector<UINT8> CardRom(UINT16 vendorId, UINT16 deviceId, std::vector<UINT8> driver, const char *what) {
  return BuildExpansionRom(vendorId, deviceId,
                           {{std::move(driver), pe::kSubsystemEfiBootServiceDriver}, {LegacyRomCode(what), 0, kRomCodeTypeLegacy}});
}

}  // namespace

std::vector<UINT8> BootBoard::NicOptionRom(const std::vector<UINT8> &driver) { return CardRom(kNicPlace.vendorId, kNicPlace.deviceId, driver, "PXE"); }

// With a bus driver the function is only handed over, and the bus publishes it later with its ROM
// and attributes. Without one it is published at once and the ROM goes unused. The bus receives a
// pointer, so the function's owner has to keep it alive through the boot.
void BootBoard::PublishFunction(HostPlatform &platform, PciIoDevice &function, std::vector<UINT8> rom, UINT64 attributes, const char *failure) {
  if (PciBusStandIn *bus = platform.PciBus(); bus != nullptr) {
    bus->AddFunction({&function, std::move(rom), attributes});
    return;
  }
  function.SetFixedAttributes(attributes);
  if (EFI_ERROR(function.Publish(platform.Protocols()))) HostFatal(failure);
}

// Publishes the function and arranges for start to run: immediately when there is no bus driver,
// otherwise through a driver binding that matches this one function. A failure is fatal in the
// immediate case and is only logged when the start comes from a connect.
void BootBoard::AttachDevice(HostPlatform &platform, PciIoDevice &function, std::vector<UINT8> rom, UINT64 attributes, std::function<EFI_STATUS()> start,
                             const char *failure) {
  PublishFunction(platform, function, std::move(rom), attributes, failure);
  if (platform.PciBus() == nullptr) {
    if (EFI_ERROR(start())) HostFatal(failure);
    return;
  }
  auto driver = std::make_unique<DeviceDriver>();
  // The callbacks keep this raw pointer because driver itself is moved into deviceDrivers_ at the
  // end. The move leaves the object where it is, so d stays valid until Attach clears that list
  // for the next boot.
  DeviceDriver *d = driver.get();
  DxeCore *core = &platform.Core();
  driver->binding = std::make_unique<HostBinding>(
      platform.BootServices(),
      [d, &function](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        // The null test keeps a null controller from matching a function that has no handle yet.
        if (c == nullptr || c != function.Handle()) return EFI_UNSUPPORTED;
        return d->started ? EFI_ALREADY_STARTED : EFI_SUCCESS;
      },
      [d, &function, start, failure, core](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        if (c == nullptr || c != function.Handle() || d->started) return EFI_ALREADY_STARTED;
        // Once: a model makes its children in one go and cannot take them back.
        d->started = true;
        // The flag is already set here, so a connect that comes back to this function while start
        // is creating children is turned away. It also stays set when start fails, so the start is
        // not tried a second time in this boot.
        const EFI_STATUS status = start();
        if (EFI_ERROR(status)) core->Log("%s (0x%llx)", failure, static_cast<unsigned long long>(status));
        return status;
      });
  if (EFI_ERROR(driver->binding->Install())) HostFatal(failure);
  deviceDrivers_.push_back(std::move(driver));
}

// Adds a further root port, 03.2 with bus 0x22 behind it. It relies on AddRootPorts having placed
// the host bridge at 03.0, and on Attach having cleared rootPorts_ before it pushes its own bridge
// there.
void BootBoard::AttachRaidController(HostPlatform &platform) {
  PciConfigSpace &pci = platform.Devices().pci;
  ProtocolDb &db = platform.Protocols();
  AddPciBridge(pci, 0, 0x03, 2, 0x22);
  auto bridge = std::make_unique<PciIoDevice>(pci, 0, 0x03, 2, DevicePathBuilder().PciRoot(0).Pci(0x03, 0x02).Build());
  if (EFI_ERROR(bridge->Install(db))) HostFatal("the RAID controller's root port could not be published");
  rootPorts_.push_back(std::move(bridge));
  const PciPlace place{0x22, 0, 0, 0x1103, 0x2720, 0x010400, DevicePathBuilder().PciRoot(0).Pci(0x03, 0x02).Pci(0x00, 0x00).Build(), {}};
  AddPciFunction(pci, place);
  raid_ = std::make_unique<PciIoDevice>(pci, place.bus, place.device, place.function, place.path);
  // The RAID driver holds the controller's device path by driver, as the platform's RAID drivers
  // do; it starts whenever the path is free again.
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  PciIoDevice *function = raid_.get();
  auto test = [this, bs, function](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) -> EFI_STATUS {
    if (c == nullptr || c != function->Handle()) return EFI_UNSUPPORTED;
    void *path = nullptr;
    // Opening by driver and closing again is the probe. Under the UEFI rules the open fails with
    // already-started when this driver holds the path and with access-denied when another driver
    // does. The close is needed because a supported test must not leave the path held.
    const EFI_STATUS status = bs->OpenProtocol(c, &kEfiDevicePathProtocolGuid, &path, raidDriver_->Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    bs->CloseProtocol(c, &kEfiDevicePathProtocolGuid, raidDriver_->Handle(), c);
    return EFI_SUCCESS;
  };
  auto start = [this, bs, function](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) -> EFI_STATUS {
    if (c == nullptr || c != function->Handle()) return EFI_UNSUPPORTED;
    void *path = nullptr;
    // The same open as in the test but without the close: holding the path is what makes the
    // driver count as started.
    return bs->OpenProtocol(c, &kEfiDevicePathProtocolGuid, &path, raidDriver_->Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER);
  };
  // Both callbacks reach the driver's handle through this->raidDriver_ when they run, so it can be
  // assigned after they are written, but it has to be set before Install.
  raidDriver_ = std::make_unique<HostBinding>(bs, test, start);
  if (EFI_ERROR(raidDriver_->Install())) HostFatal("the RAID driver could not be installed");
  PublishFunction(platform, *raid_, {}, 0, "the RAID controller could not be published");
  if (!options_.raidBlockingStatus.empty()) {
    // The attributes leave out non-volatile and runtime access, so the variable lasts for this
    // boot only and disappears when boot services end. That is why it is set again on each Attach.
    const EFI_STATUS status = platform.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"RaidDriverBlockingStatus"), &kNvramKeepOnReclaimGuid,
                                                                      EFI_VARIABLE_BOOTSERVICE_ACCESS, options_.raidBlockingStatus.size(),
                                                                      options_.raidBlockingStatus.data());
    if (EFI_ERROR(status)) HostFatal("the RAID variable could not be set");
  }
}

std::vector<std::string> BootBoard::OptionRomReport(HostPlatform &platform) const {
  std::vector<std::string> lines;
  char text[160];
  if (PciBusStandIn *bus = platform.PciBus(); bus != nullptr)
    for (const PciBusStandIn::RomLoad &load : bus->RomLoads()) {
      // Passing the policies is not the same as loading: the second form shows the status
      // LoadImage gave afterwards, which can still be an error.
      if (load.refusedBy != nullptr)
        std::snprintf(text, sizeof(text), "option ROM %02x:%02x.%x: EFI image at 0x%zx refused by the %s policy", load.bus, load.device, load.function,
                      static_cast<size_t>(load.offset), load.refusedBy);
      else
        std::snprintf(text, sizeof(text), "option ROM %02x:%02x.%x: EFI image at 0x%zx passed the option-ROM policies (LoadImage: %s)", load.bus, load.device,
                      load.function, static_cast<size_t>(load.offset), StatusText(load.load).c_str());
      lines.push_back(text);
    }
  if (legacy_)
    for (const LegacyBiosStandIn::LegacyRomRun &run : legacy_->RomRuns()) {
      std::snprintf(text, sizeof(text), "legacy option ROM %02x:%02x.%x (%04x:%04x, class %02x): %s", run.bus, run.device, run.function, run.vendorId,
                    run.deviceId, run.pciClass, run.ran ? "ran" : "not run");
      lines.push_back(text);
    }
  return lines;
}

// Port 0 is the operating system's disk. The 0xFFFF in the middle is the port-multiplier field and
// marks a drive attached directly to the controller.
std::vector<UINT8> BootBoard::DiskPath() { return DevicePathBuilder().Append(kSataPlace.path).Sata(0, 0xFFFF, 0).Build(); }

std::vector<UINT8> BootBoard::EspPath() {
  // Both ends are inclusive, hence the + 1. Start, size and GUID repeat what GptWithEsp writes for
  // the main disk; a boot option made from this path finds its partition only while they agree.
  return DevicePathBuilder().Append(DiskPath()).HardDrive(1, kEspFirst, EspLast() - kEspFirst + 1, kEspGuid).Build();
}

const std::vector<UINT8> &BootBoard::NicMac() {
  static const std::vector<UINT8> mac = {0xA0, 0x36, 0x9F, 0x52, 0x17, 0x4C};
  return mac;
}

// Lays out an EFI_LOAD_OPTION: 4 bytes of attributes, 2 of path length, the description in UTF-16
// with its terminator, the path, then the optional data. For the description "A" and a 4-byte path
// the path starts at 6 + 4 = 10 and the whole takes 14 bytes. The length field has 16 bits, so the
// path must stay below 64 KiB.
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

// Equips a fresh platform for one boot, and the order of its steps matters: root ports before the
// devices behind them, boot devices before the storage-key services that use them, and the
// out-of-band side last. A failed installation here ends in HostFatal instead of a half-equipped
// board.
void BootBoard::Attach(HostPlatform &platform) {
  DxeCore &core = platform.Core();
  ProtocolDb &db = core.Protocols();
  PciConfigSpace &pci = platform.Devices().pci;
  // The service is new for each boot, but store_ belongs to the board, so it is the same store
  // each time. It goes in first because later steps, such as the RAID controller's, set variables.
  if (options_.ownVariables) {
    variables_ = std::make_unique<VariableService>(store_);
    if (EFI_ERROR(variables_->Install(platform.SystemTable()))) HostFatal("the board's variable service could not be installed");
  }
  exported_ = 0;
  if (options_.hii) {
    hii_ = std::make_unique<hii::HiiDatabase>();
    if (EFI_ERROR(hii_->Install(platform.BootServices()))) HostFatal("the board's HII database could not be installed");
  }

  // The loader is made anew for each boot, so os_, which outlives it, has to register with it
  // again.
  loader_ = std::make_unique<pe::PeLoader>(core.Images());
  loader_->Install();
  os_.RegisterWith(*loader_);
  InstallFileSystemLoader(core, *loader_);
  // Paths that lead to no file system may lead to a load file (a network card's boot file).
  InstallLoadFileLoader(core, *loader_);
  AddRootPorts(pci);
  rootPorts_.clear();
  // AddRootPorts has put the bridges into configuration space; this loop gives each one the PCI
  // I/O object that drivers see, under the path the devices' own paths start with.
  for (const RootPort &port : kRootPorts) {
    auto bridge = std::make_unique<PciIoDevice>(pci, 0, port.device, port.function, DevicePathBuilder().PciRoot(0).Pci(port.device, port.function).Build());
    if (EFI_ERROR(bridge->Install(db))) HostFatal("a root port's PCI I/O could not be installed");
    rootPorts_.push_back(std::move(bridge));
  }

  deviceDrivers_.clear();
  // The SATA disk with the operating system, and the extra disks after it. The drives power on
  // with the board (a cold start); a drive with a password comes up locked, and a locked or
  // erased disk shows no partition and so no file system. The controller's driver starts when
  // the boot manager connects the function.
  SaveDriveState();
  for (auto &drive : drives_) {
    // A warm reset keeps the power on, so a drive that is already powered gets just a hardware
    // reset. Other drives, and all of them on a cold start, go through a power-on.
    if (warmReset_ && drive->Powered())
      drive->HardwareReset(platform.Clock().NowNs());
    else
      drive->PowerOn(platform.Clock().NowNs());
  }
  // The mark holds for one Attach; without a new one the next boot is a cold start.
  warmReset_ = false;
  sata_ = std::make_unique<SataController>(kSataPlace);
  // The index becomes the port number, as ExtraDisk, the state file and the reports assume.
  for (size_t i = 0; i < drives_.size(); ++i) sata_->AddDrive(static_cast<UINT16>(i), drives_[i].get());
  esp_ = std::make_unique<FileMapFileSystem>();
  if (options_.espLoader) esp_->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", pe::BuildHostProgramPe(kHostOsProgram));
  for (const auto &[path, bytes] : options_.espFiles) esp_->AddFile(path, bytes);
  extraEsps_.clear();
  for (size_t i = 0; i < options_.extraDisks.size(); ++i) {
    auto fs = std::make_unique<FileMapFileSystem>();
    AddHostFiles(*fs, options_.extraDisks[i]);
    extraEsps_.push_back(std::move(fs));
  }
  // The storage bus drivers hand their disks to the SMART driver as each controller starts.
  smartDrivers_.reset();
  // Made before the controllers are attached, because without a bus driver AttachDevice runs the
  // start callbacks at once, and they hand their controllers over here.
  if (options_.smartBusDrivers) smartDrivers_ = std::make_unique<SmartBusDrivers>(platform.BootServices());
  AttachDevice(platform, sata_->Prepare(platform, {}), {}, 0, [this, &platform, &db]() -> EFI_STATUS {
    // The disks and their partition handles come from this call, so the file systems below can be
    // installed only after it.
    EFI_STATUS status = sata_->Install(platform);
    if (EFI_ERROR(status)) return status;
    if (smartDrivers_) smartDrivers_->AddSata(*sata_);
    // A locked or erased disk shows no partition. It then simply gets no file system and the start
    // still succeeds, so the controller stays usable.
    if (SimulatedDisk *disk = Disk(); disk != nullptr && disk->PartitionCount() == 1)
      if (status = esp_->Install(db, disk->PartitionHandle(0)); EFI_ERROR(status)) return status;
    for (size_t i = 0; i < extraEsps_.size(); ++i)
      if (SimulatedDisk *disk = ExtraDisk(i); disk != nullptr && disk->PartitionCount() == 1)
        if (status = extraEsps_[i]->Install(db, disk->PartitionHandle(0)); EFI_ERROR(status)) return status;
    return EFI_SUCCESS;
  }, "the board's SATA controller could not be published");

  if (options_.bootDevices) {
    // Windows on the NVMe disk: a loader the board cannot run, reported as started when booted.
    // The namespace's media outlives the boots, as the drive's does; a boot is a power cycle of
    // its TPer (LockOnReset locks a range whose locking is enabled).
    if (nvmeMedia_.empty()) nvmeMedia_ = GptWithEsp(kSmallDiskBlocks, kNvmeDiskGuid, kNvmeEspGuid);
    nvme_ = std::make_unique<NvmeController>(kNvmePlace, kNvmeSerial, kNvmeModel);
    // The namespace is given a pointer to nvmeMedia_, so that buffer must stay in place while the
    // controller lives.
    nvme_->AddNamespace({1, 0x0025385B71B0C1A2ull, {}, &nvmeMedia_});
    if (nvmeTper_) {
      // Power comes first, so that the controller is attached to a TPer that has already been
      // through this boot's power cycle.
      nvmeTper_->PowerOn();
      nvme_->AttachTper(nvmeTper_.get());
    }
    if (std::find(options_.smartFailing.begin(), options_.smartFailing.end(), "nvme") != options_.smartFailing.end())
      nvme_->Faults().criticalWarning = 0x04;  // reliability degraded
    nvmeEsp_ = std::make_unique<FileMapFileSystem>();
    nvmeEsp_->AddFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", pe::BuildHostProgramPe(""));
    AttachDevice(platform, nvme_->Prepare(pci), {}, 0, [this, &db, &pci]() -> EFI_STATUS {
      const EFI_STATUS status = nvme_->Install(db, pci);
      if (!EFI_ERROR(status) && smartDrivers_) smartDrivers_->AddNvme(*nvme_, u"NVMe Controller");
      // A locked (or erased) namespace has no readable partition table, so no file system either.
      if (EFI_ERROR(status) || nvme_->Disk(0).PartitionCount() != 1) return status;
      return nvmeEsp_->Install(db, nvme_->Disk(0).PartitionHandle(0));
    }, "the board's NVMe disk could not be published");

    // A USB stick with an MBR and a FAT partition carrying the removable-media loader.
    usb_ = std::make_unique<UsbController>(kUsbPlace);
    MbrLayout stick;
    stick.blockCount = kSmallDiskBlocks;
    stick.diskSignature = kUsbDiskSignature;
    // The partition takes the rest of the stick: 8192 - 2048 = 6144 blocks, which is 3 MiB.
    stick.partitions.push_back({kMbrTypeFat32Lba, kEspFirst, kSmallDiskBlocks - kEspFirst, true, 0});
    usb_->AddStick({1, 0x0781, 0x5581, 0, 0, 0, u"SanDisk", u"Ultra", kUsbSerial}, BuildMbrDisk(stick), kUsbName);
    if (options_.usbNetworkAdapters) {
      // The BMC's virtual adapter carries the first pair of the BMC's USB id list.
      usb_->AddNetworkAdapter({2, 0x4E51, 0x0101, 0x02, 0, 0, u"Qelvarin", u"BMC Virtual Ethernet", u""}, u"BMC virtual network",
                              {0x02, 0x51, 0x4E, 0x00, 0x01, 0x01});
      usb_->AddNetworkAdapter({3, 0x0B95, 0x1790, 0xFF, 0, 0, u"ASIX", u"AX88179 USB 3.0 Gigabit Ethernet", u"0000249B"}, u"USB Ethernet",
                              {0x00, 0x0E, 0xC6, 0x24, 0x9B, 0x01});
    }
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    AttachDevice(platform, usb_->Prepare(pci, &platform.Io(), &platform.Memory()), {}, 0, [this, &db, &pci, bs, &platform]() -> EFI_STATUS {
      usbFiles_ = std::make_unique<FileMapFileSystem>();
      usbFiles_->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", pe::BuildHostProgramPe(""));
      EFI_STATUS status = usb_->Install(db, pci, bs, &platform.Io(), &platform.Memory());
      // Unlike the SATA and NVMe disks, a stick without its one partition is an error here,
      // reported as not found.
      if (EFI_ERROR(status) || usb_->Disk(0)->PartitionCount() != 1) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
      return usbFiles_->Install(db, usb_->Disk(0)->PartitionHandle(0));
    }, "the board's USB stick could not be published");

    // The network card, with PXE and HTTP boot over IPv4; no boot server answers. Its option ROM
    // holds an EFI driver, loaded by the bus driver like any card's.
    nic_ = std::make_unique<NetworkCard>(kNicPlace, NicMac(), kNicName);
    // The order counts: the first child is the PXE one, and SetBootImage(0, ...) below gives it
    // the boot image.
    nic_->AddBootChild({false, false, ""});
    nic_->AddBootChild({false, true, ""});
    if (!options_.pxeImage.empty()) nic_->SetBootImage(0, options_.pxeImage);
    std::vector<UINT8> rom;
    if (options_.nicRom)
      rom = NicOptionRom(options_.nicRomImage.empty() ? pe::BuildHostProgramPe("", pe::kSubsystemEfiBootServiceDriver) : options_.nicRomImage);
    // Has to be ready before AttachDevice, whose start callback may run at once and adds the card
    // to it.
    httpBoot_.reset();
    if (options_.httpBootConfig) httpBoot_ = std::make_unique<HttpBootConfigDriver>(platform.BootServices(), platform.RuntimeServices());
    AttachDevice(platform, nic_->Prepare(pci), std::move(rom), 0,
                 [this, &db, &pci]() {
                   const EFI_STATUS status = nic_->Install(db, pci);
                   // The card's interface exists from here on: the storage keys' IPv4 driver may start on it.
                   if (!EFI_ERROR(status) && ip4_ && nic_->MacHandle() != nullptr) ip4_->AddInterface(nic_->MacHandle());
                   // Its HTTP boot form needs the HII database; a board without one has a card without the form.
                   if (!EFI_ERROR(status) && httpBoot_ && nic_->MacHandle() != nullptr) httpBoot_->AddCard(nic_->MacHandle(), nic_->MacPath());
                   return status;
                 },
                 "the board's network card could not be published");
  }

  if (options_.consoles) {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    consoles_ = std::make_unique<ConsoleDrivers>(bs, platform.RuntimeServices(), db);
    video_ = std::make_unique<NativeGopDriver>(bs, db);
    isa_ = std::make_unique<LpcIsaDevices>(LpcIsaDevices::Options{kLpcBridgePath});
    if (EFI_ERROR(consoles_->Install()) || EFI_ERROR(video_->Install()) || EFI_ERROR(isa_->InstallDrivers(bs, db, platform.Io())))
      HostFatal("the board's console drivers could not be installed");
    PublishFunction(platform, isa_->Prepare(pci), {}, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE, "the LPC bridge could not be published");
    // Buses 0x26 and 0x27 are the ones kRootPorts puts behind 05.1 and 05.2, the ports named in
    // the two display paths.
    addInDisplay_ = std::make_unique<DisplayController>(DisplayPlace{0x26, 0, 0, 0x1002, 0x6987, kAddInDisplayPath, false, {0x80010100, 0x80010200}});
    bmcDisplay_ = std::make_unique<DisplayController>(DisplayPlace{0x27, 0, 0, 0x1A03, 0x2000, kBmcDisplayPath, true, {0x80010100}});
    for (DisplayController *display : {addInDisplay_.get(), bmcDisplay_.get()}) {
      // The video driver is told about the display before the function is published, so it knows
      // the controller by the time a handle for it can be connected.
      video_->Manage(display);
      std::vector<UINT8> rom;
      if (options_.displayRoms)
        rom = CardRom(display->Place().vendorId, display->Place().deviceId, pe::BuildHostProgramPe("", pe::kSubsystemEfiBootServiceDriver), "VGA BIOS");
      // The embedded attribute marks a device on the board itself rather than a card in a slot;
      // only the BMC's display has it here.
      PublishFunction(platform, display->Prepare(pci), std::move(rom), display->Place().embedded ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE : 0,
                      "a display controller could not be published");
    }
  }

  if (options_.storageKeyPlatform) AttachStorageKeyPlatform(platform);

  // The AHCI function has its BARs from its controller, which works through BAR 5 from the start;
  // the xHCI function has its BAR 0 from its controller too, with the register model behind it.
  if (options_.bootDevices) {
    // Follows the Prepare calls for both devices, since GiveBars does nothing for a function that
    // has not been placed.
    GiveBars(pci, kNvmePlace, {{0, PciBar::Mem64(0x4000)}});
    GiveBars(pci, kNicPlace, {{0, PciBar::Mem32(0x20000)}, {2, PciBar::Io(0x20)}, {3, PciBar::Mem32(0x4000)}});
  }

  if (options_.fixedBootOrder) {
    fixedBootOrder_ = std::make_unique<FixedBootOrderDriver>(core, options_.fixedBootOrderTables);
    if (EFI_ERROR(fixedBootOrder_->Install())) HostFatal("the fixed-boot-order driver could not be installed");
  }
  if (options_.usbStack) {
    usbStack_ = std::make_unique<UsbStackStandIn>(options_.usbStackConfig);
    if (EFI_ERROR(usbStack_->Install(platform.BootServices(), db, platform.Smm()))) HostFatal("the USB stack could not be installed");
  }
  if (!options_.keys.empty()) {
    // Each time the clock moves on, the keys whose time has come are pushed in list order. The
    // list should be sorted: with times 100 and 50, nothing is sent at 60 and both go at 100.
    // Attach does not set nextKey_ back, so keys sent in one boot are not sent again in the next.
    platform.OnClockAdvance([this, &platform] {
      while (nextKey_ < options_.keys.size() && platform.Clock().NowUs() >= options_.keys[nextKey_].atUs)
        platform.Console().PushText(options_.keys[nextKey_++].text);
    });
  }
  if (options_.postManager) {
    postManager_ = std::make_unique<PostManagerStandIn>(core);
    postManager_->SetBoots(options_.postManagerBoots);
    postManager_->SetSetup(options_.setup);
    if (options_.display) postManager_->OnDisplay(options_.display);
    if (EFI_ERROR(postManager_->Install())) HostFatal("the post manager could not be installed");
  }
  if (options_.raidController) AttachRaidController(platform);
  redfish_.reset();
  if (options_.redfish) {
    // The interface gets the time through a callback that refers to this boot's platform, so it
    // must not be used after that platform is gone.
    redfish_ = std::make_unique<RedfishHostInterface>(*options_.redfish, [&platform] { return platform.Clock().NowUs(); });
    if (EFI_ERROR(redfish_->Install(db))) HostFatal("the Redfish host interface could not be installed");
  }
  if (smartDrivers_ && EFI_ERROR(smartDrivers_->Install())) HostFatal("the storage bus drivers' SMART calls could not be set up");
  if (options_.legacyBios) {
    legacy_ = std::make_unique<LegacyBiosStandIn>(options_.bbsTable);
    legacy_->MapLowMemory(platform.Io());
    if (EFI_ERROR(legacy_->Install(db)) || EFI_ERROR(legacy_->InstallExtension(db))) HostFatal("the legacy BIOS could not be installed");
  }
  AttachOobSide(platform);
}

// Hands over what the BMC has waiting, using the pending queues up as it goes. Variable writes,
// files and the settings image go to the first boot that is attached; keys go one to a boot, so
// three keys need three boots.
void BootBoard::AttachOobSide(HostPlatform &platform) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  oobResults_.clear();
  oobUploadLog_.clear();
  pause_.reset();
  // The pause hook is installed only when something is waiting, so an ordinary boot runs without
  // it.
  if (!pendingOobWrites_.empty() || !pendingOobFiles_.empty() || !pendingOobKeys_.empty()) {
    pause_ = std::make_unique<PauseHookStandIn>(bs);
    if (!pendingOobWrites_.empty()) {
      EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
      // The writes are moved into the callback because it runs later in the boot, when the step is
      // reached. A moved-from vector has no guaranteed content, so the queue is cleared explicitly
      // afterwards; otherwise a later boot might deliver it again.
      pause_->Before(options_.oobStep, [this, bs, rt, writes = std::move(pendingOobWrites_)] { oobResults_ = OobVariableSide::DeliverAndStore(bs, rt, writes); });
    }
    pendingOobWrites_.clear();
    // The uploads, then the delivery's end, then one key (its enrollment resets the board; the
    // next key waits for the next boot).
    std::optional<OobKeyHandOver> key;
    if (!pendingOobKeys_.empty()) {
      key = std::move(pendingOobKeys_.front());
      pendingOobKeys_.erase(pendingOobKeys_.begin());
    }
    // Registered even when only variable writes are waiting; Deliver then gets an empty list and
    // no key is enrolled.
    pause_->Before(options_.oobStep, [this, bs, rt = platform.RuntimeServices(), files = std::move(pendingOobFiles_), key] {
      OobUploadSide::Deliver(bs, rt, files, oobUploadLog_);
      if (key) OobUploadSide::EnrollKey(bs, *key, oobUploadLog_);
    });
    pendingOobFiles_.clear();
    if (EFI_ERROR(pause_->Install())) HostFatal("the pause hook could not be installed");
  }
  oobLibrary_.reset();
  if (options_.oobLibrary) {
    oobLibrary_ = std::make_unique<OobLibraryStandIn>(bs, options_.oobLibraryOptions);
    if (EFI_ERROR(oobLibrary_->Install())) HostFatal("the OOB library could not be installed");
  }
  // The settings travel as a GUID HOB, the way earlier firmware phases pass data on. Clearing the
  // image afterwards keeps the next boot from receiving it again.
  if (!pendingOobImage_.empty()) {
    if (EFI_ERROR(platform.Hobs().AddGuid(kOobBootSettingsHobGuid, pendingOobImage_))) HostFatal("the BMC's boot settings could not be handed over");
    pendingOobImage_.clear();
  }
}

}  // namespace host
