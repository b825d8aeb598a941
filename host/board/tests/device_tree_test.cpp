// The default board's boot devices as their drivers publish them: the PCI functions (decoded by
// lspci), PCI I/O, the SATA disk's disk information, the NVMe controller's pass-thru, the USB
// stick's descriptors and strings, the network card's load-file children, and the legacy BIOS's
// description strings in low memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/board/boot_board.h"
#include "host/disk/device_paths.h"
#include "host/pe/pe_writer.h"
#include "host/platform.h"
#include "host/testing/pci_dump.h"
#include "host/testing/tool_runner.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"

namespace host {
namespace {

// Boots a whole simulated board for each test and checks what its devices publish, mostly through
// the firmware protocols a boot manager would use. Boot creates the board from its options, then a
// platform whose board hook attaches it, and the tests reach devices through the board's accessors
// or by looking up a protocol on a handle. SetUp has already booted the default board, so a test
// that needs other options calls Boot again, which replaces both objects and leaves pointers from
// the earlier boot dangling. The self-encrypting drive tests use that to play a power cycle: save
// the state, edit it in the file, boot again.
class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot({}); }
  void Boot(BootBoardOptions options) {
    // The old platform goes first, while the board attached to it still exists. The assignment
    // below then destroys the old board.
    platform.reset();
    board = std::make_unique<BootBoard>(std::move(options));
    HostPlatformOptions platformOptions;
    // The hook reads the board member when it runs, not when it is created, so the new board must
    // be in place before the platform is constructed.
    platformOptions.board = [this](HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<HostPlatform>(platformOptions);
  }
  template <typename T>
  T *Interface(EFI_HANDLE handle, const EFI_GUID &guid) {
    // The cast is unchecked: T must be the structure that belongs to guid. Tests compare the
    // result with null before using it, and T may be void when only the address matters.
    return static_cast<T *>(platform->Protocols().Interface(handle, guid));
  }
  // Declared before the platform because members are destroyed in reverse order: at the end of a
  // test the platform goes first, as in Boot.
  std::unique_ptr<BootBoard> board;
  std::unique_ptr<HostPlatform> platform;
};

TEST_F(DeviceTreeTest, LspciDecodesTheBootDevicesFunctions) {
  // Each triple is bus, device and function, so {0x21, 0, 1} appears as 21:00.1 in lspci's
  // hexadecimal output. The -nn switch adds the bracketed numeric IDs and -v the bridges' bus
  // numbers, which tie a bridge to the device behind it: 00:01.1 has secondary bus 01, where the
  // NVMe controller 01:00.0 sits.
  const testing::ToolRun run = testing::Lspci(platform->Devices().pci, {{0, 1, 1}, {0, 8, 2}, {5, 0, 0}, {1, 0, 0}, {4, 0, 3}, {0x21, 0, 1}}, "-nn -v");
  ASSERT_EQ(run.exitCode, 0) << "lspci (pciutils) is needed for this check\n" << run.output;
  for (const char *expected : {"00:01.1 PCI bridge [0604]", "secondary=01, subordinate=01", "00:08.2 PCI bridge [0604]", "secondary=05, subordinate=05",
                               "05:00.0 SATA controller [0106]", "[1022:7901]", "01:00.0 Non-Volatile memory controller [0108]", "[144d:a80a]",
                               "04:00.3 USB controller [0c03]", "[1022:15e0]", "21:00.1 Ethernet controller [0200]", "[8086:1521]"})
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << " not in:\n" << run.output;
}

TEST_F(DeviceTreeTest, PciIoReadsTheFunctionsConfigurationAndNamesItsLocation) {
  EFI_PCI_IO_PROTOCOL *pci = board->Nic()->Pci().Protocol();
  UINT32 id = 0;
  // The vendor ID is the low half of the first dword and the device ID the high half, so 8086 and
  // 1521 read as 0x15218086.
  ASSERT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0x15218086u);
  UINT8 classCode[3] = {};
  // The count is in units of the width: three bytes from offset 9 are the programming interface,
  // subclass and base class. The last one, at offset 0x0B, is 0x02 for a network controller.
  ASSERT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint8, 9, 3, classCode), EFI_SUCCESS);
  EXPECT_EQ(classCode[2], 0x02);
  UINT64 both = 0;
  // The upper half holds the command and status registers, so only the IDs in the lower half are
  // compared.
  ASSERT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint64, 0, 1, &both), EFI_SUCCESS);
  EXPECT_EQ(both & 0xFFFFFFFF, 0x15218086u);
  // The start lies inside the space but the end does not: 0xFFE + 4 = 0x1002, past 0x1000.
  EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0xFFE, 1, &id), EFI_UNSUPPORTED) << "past the function's 4 KiB";
  // The count alone can overrun as well: 0x401 dwords are 0x1004 bytes, four too many even from
  // offset 0.
  EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 0x401, &id), EFI_UNSUPPORTED);
  EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  // Each output starts with a value other than the expected one, so an output the call leaves
  // untouched fails the test.
  UINTN segment = 9, bus = 0, device = 9, function = 0;
  ASSERT_EQ(pci->GetLocation(pci, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(segment, 0u);
  EXPECT_EQ(bus, 0x21u);
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(function, 1u);
  EXPECT_EQ(pci->Map(pci, EfiPciIoOperationBusMasterRead, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER) << "a mapping needs a buffer and its outputs";
}

TEST_F(DeviceTreeTest, TheSataDisksIdentifyIsTheDrivesAnswer) {
  auto *info = Interface<EFI_DISK_INFO_PROTOCOL>(board->Disk()->Handle(), kEfiDiskInfoProtocolGuid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Interface, kEfiDiskInfoAhciInterfaceGuid);
  // Too small on purpose. The refused call stores the needed 512 in the same variable, which the
  // second call then passes back as its buffer size.
  UINT32 size = 100;
  std::vector<UINT8> identify(512);
  EXPECT_EQ(info->Identify(info, identify.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(info->Identify(info, identify.data(), &size), EFI_SUCCESS);
  // Words 10-19: the serial number, each word's two characters the other way round.
  EXPECT_EQ(std::string(identify.begin() + 20, identify.begin() + 40), "SM2A5201325E        ");
  // The model number starts at word 27, byte 54, with the same swapping: "iM", "rc", "no" spell
  // Micron.
  EXPECT_EQ(std::string(identify.begin() + 54, identify.begin() + 60), "iMrcno");
  UINT32 channel = 9, device = 9;
  ASSERT_EQ(info->WhichIde(info, &channel, &device), EFI_SUCCESS);
  EXPECT_EQ(channel, 0u);
}

TEST_F(DeviceTreeTest, TheNvmeControllerAnswersIdentifyForTheController) {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *nvme = board->Nvme()->PassThru();
  // A driver that looks the protocol up on the controller's PCI handle must get the very instance
  // the accessor returns.
  EXPECT_EQ(Interface<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(board->Nvme()->Pci().Handle(), kEfiNvmExpressPassThruProtocolGuid), nvme);
  struct Case {
    const char *name;
    UINT8 opcode;
    UINT32 cns, nsid, length;
    EFI_STATUS status;
  };
  // The first row is the request the controller accepts; the others depart from it in the
  // namespace, the opcode or the buffer length. The nsid column is PassThru's own argument, and
  // the command's namespace field stays zero throughout.
  const Case cases[] = {
      {"Identify Controller", kNvmeAdminIdentify, 1, 0, 4096, EFI_SUCCESS},
      {"a namespace as the pass-thru's argument", kNvmeAdminIdentify, 0, 1, 4096, EFI_DEVICE_ERROR},
      {"another opcode", 0x84, 1, 0, 4096, EFI_DEVICE_ERROR},
      {"a namespace given", kNvmeAdminIdentify, 1, 1, 4096, EFI_DEVICE_ERROR},
      {"a short buffer", kNvmeAdminIdentify, 1, 0, 512, EFI_BAD_BUFFER_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The filler makes sure the strings checked below were written by the call. The buffer stays
    // 4096 bytes even where a shorter length is declared.
    std::vector<UINT8> data(4096, 0xEE);
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0.Opcode = c.opcode;
    // Cdw10 carries the CNS value that selects what to identify, and this flag marks that dword as
    // valid in the command.
    command.Flags = CDW10_VALID;
    command.Cdw10 = c.cns;
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.TransferBuffer = data.data();
    packet.TransferLength = c.length;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = &completion;
    ASSERT_EQ(nvme->PassThru(nvme, c.nsid, &packet, nullptr), c.status);
    if (c.status != EFI_SUCCESS) continue;
    // Unlike ATA, NVMe keeps its strings in reading order: 20 bytes of serial number from byte 4,
    // padded with spaces, then the model number from byte 24.
    EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 24), "S5GXNF0R612345      ");
    EXPECT_EQ(std::string(data.begin() + 24, data.begin() + 47), "Samsung SSD 980 PRO 1TB");
  }
  // All ones asks for the first namespace. Each call replaces the ID with the next one, so
  // NOT_FOUND after 1 shows there is just one namespace.
  UINT32 namespaceId = 0xFFFFFFFF;
  ASSERT_EQ(nvme->GetNextNamespace(nvme, &namespaceId), EFI_SUCCESS);
  EXPECT_EQ(namespaceId, 1u);
  EXPECT_EQ(nvme->GetNextNamespace(nvme, &namespaceId), EFI_NOT_FOUND);
}

// The NVMe disk is a self-encrypting drive: its TPer's state comes from the file beside the flash,
// a range locked at the last power-off is locked again at this one, and the namespace then has
// neither partitions nor a file system.
TEST_F(DeviceTreeTest, TheNvmeDiskIsASelfEncryptingDriveWhoseStateOutlivesTheRun) {
  // The process ID keeps test processes running at the same time from sharing a state file.
  const std::string file = ::testing::TempDir() + "/nvme-tper-" + std::to_string(getpid());
  BootBoardOptions options;
  options.nvmeTperFile = file;
  Boot(options);
  ASSERT_NE(board->NvmeTper(), nullptr);
  EXPECT_FALSE(board->NvmeTper()->Owned());
  EXPECT_EQ(board->Nvme()->Disk(0).PartitionCount(), 1u);
  ASSERT_NE(board->Nvme()->StorageSecurity(0), nullptr);
  EXPECT_EQ(Interface<void>(board->Nvme()->Disk(0).Handle(), kEfiStorageSecurityCommandProtocolGuid), board->Nvme()->StorageSecurity(0)->Protocol());
  ASSERT_TRUE(board->SaveTperState());

  // An owner with the global range's locking enabled, as the drive kept it.
  std::string state = board->NvmeTper()->SaveState();
  // The whole line is replaced up to its newline, since the old value's length is not fixed. The
  // PIN is stored as hex bytes: 70 77 31 is "pw1", which SidPin returns after the boot.
  state.replace(state.find("sid "), state.find('\n', state.find("sid ")) - state.find("sid "), "sid 707731");
  // The lengths given here and below are those of the searched texts, 11 and 10 characters. If a
  // text is missing, find returns npos and replace throws, so a changed state format cannot pass
  // unnoticed.
  state.replace(state.find("lifecycle 8"), 11, "lifecycle 9");
  state.replace(state.find("range 0000"), 10, "range 1100");
  { std::ofstream(file) << state; }
  // The stream above sits in its own block so that the file is flushed and closed before this boot
  // reads it.
  Boot(options);
  ASSERT_TRUE(board->NvmeTper()->Owned());
  EXPECT_EQ(board->NvmeTper()->SidPin(), "pw1");
  EXPECT_TRUE(board->NvmeTper()->GlobalRange().readLocked) << "LockOnReset at power-on";
  EXPECT_EQ(board->Nvme()->Disk(0).PartitionCount(), 0u) << "no partition, so no file system, on a locked namespace";
  // The locked disk still publishes Block I/O; it is the read itself that must fail.
  EFI_BLOCK_IO_PROTOCOL *blockIo = Interface<EFI_BLOCK_IO_PROTOCOL>(board->Nvme()->Disk(0).Handle(), kEfiBlockIoProtocolGuid);
  ASSERT_NE(blockIo, nullptr);
  std::vector<UINT8> block(512);
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, 512, block.data()), EFI_ACCESS_DENIED);
  const auto report = board->TperReport();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("owned"), std::string::npos) << report[0];
  EXPECT_NE(report[0].find("(locked)"), std::string::npos) << report[0];
  ASSERT_TRUE(board->SaveTperState());
  // The saved file must hold exactly the text SaveState returns, the same form the edit above
  // relied on.
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), board->NvmeTper()->SaveState());
  std::filesystem::remove(file);

  options.nvmeSsc = SscKind::None;
  Boot(options);
  EXPECT_EQ(board->NvmeTper(), nullptr);
  EXPECT_EQ(board->Nvme()->StorageSecurity(0), nullptr);
  EXPECT_TRUE(board->TperReport().empty());
}

TEST_F(DeviceTreeTest, TheUsbStickHandsOutItsDescriptorsAndStrings) {
  auto *usb = Interface<EFI_USB_IO_PROTOCOL>(board->Usb()->DeviceHandle(0), kEfiUsbIoProtocolGuid);
  ASSERT_NE(usb, nullptr);
  EXPECT_NE(Interface<EFI_BLOCK_IO_PROTOCOL>(board->Usb()->DeviceHandle(0), kEfiBlockIoProtocolGuid), nullptr) << "the disk is on the device's handle";
  EFI_USB_DEVICE_DESCRIPTOR d{};
  ASSERT_EQ(usb->UsbGetDeviceDescriptor(usb, &d), EFI_SUCCESS);
  EXPECT_EQ(d.IdVendor, 0x0781);
  EXPECT_EQ(d.IdProduct, 0x5581);
  // Index 0 in a descriptor means the device has no such string, so the request below would be
  // pointless.
  ASSERT_NE(d.StrSerialNumber, 0);
  CHAR16 *serial = nullptr;
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, kUsbLanguageEnglishUs, d.StrSerialNumber, &serial), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(serial), BootBoard::kUsbSerial);
  EFI_MEMORY_TYPE type{};
  // This has to be checked before FreePool. The call allocates the string and the caller must free
  // it, which only works for memory the firmware's allocator knows.
  EXPECT_TRUE(platform->Memory().TypeOf(reinterpret_cast<UINT64>(serial), 2, &type)) << "from the firmware's pool";
  platform->BootServices()->FreePool(serial);
  CHAR16 *none = nullptr;
  // The string index is the valid one from above, so the language alone causes this refusal; the
  // next call keeps the language and changes the index.
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0407, d.StrSerialNumber, &none), EFI_NOT_FOUND) << "only US English";
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, kUsbLanguageEnglishUs, 9, &none), EFI_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DeviceTreeTest, NetworkBootChildrenHandOutWhatTheServerSends) {
  NetworkCard *nic = board->Nic();
  ASSERT_EQ(nic->BootChildCount(), 2u);
  EXPECT_EQ(nic->BootPath(1), DevicePathBuilder().Append(nic->MacPath()).Ipv4().Uri("").Build());
  auto *loadFile = Interface<EFI_LOAD_FILE_PROTOCOL>(nic->BootHandle(0), kEfiLoadFileProtocolGuid);
  ASSERT_NE(loadFile, nullptr);
  UINTN size = 0;
  EXPECT_EQ(loadFile->LoadFile(loadFile, nullptr, TRUE, &size, nullptr), EFI_NOT_FOUND) << "no boot server answers";
  // With a server: the size first, then the file, and LoadImage of the child's path boots it.
  int ran = 0;
  // The name is the link: the image built below carries the same one, so starting that image runs
  // this lambda. It holds ran by reference, so it must not be called after the test returns.
  board->Loader()->Register("NetLoader", [&ran](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ++ran;
    return EFI_SUCCESS;
  });
  nic->SetBootImage(0, pe::BuildHostProgramPe("NetLoader"));
  ASSERT_EQ(loadFile->LoadFile(loadFile, nullptr, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 0u);
  EFI_HANDLE image = nullptr;
  // A named vector keeps the path's bytes alive while LoadImage works on a raw pointer into them.
  std::vector<UINT8> path = nic->BootPath(0);
  // With no source buffer LoadImage must fetch the file through the device path, and the TRUE boot
  // policy lets it use the child's load-file protocol.
  ASSERT_EQ(platform->BootServices()->LoadImage(TRUE, platform->Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0,
                                                &image),
            EFI_SUCCESS);
  ASSERT_EQ(platform->BootServices()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ran, 1);
}

TEST_F(DeviceTreeTest, LegacyDescriptionsLieInLowMemoryBehindTheAccessors) {
  BootBoardOptions options;
  options.legacyBios = true;
  options.bbsTable = {LegacyBiosStandIn::Entry(BBS_TYPE_HARDDRIVE, 0), LegacyBiosStandIn::Entry(BBS_TYPE_CDROM, 1)};
  Boot(options);
  board->LegacyBios()->SetDescription(0, "SATA0: Micron");
  board->LegacyBios()->SetDescription(1, "CD");
  const std::vector<BBS_TABLE> &table = board->LegacyBios()->Table();
  for (size_t i = 0; i < table.size(); ++i) {
    // A real-mode address is segment times 16 plus offset: 0x9000:0x0010 would be 0x90010.
    const UINT64 address = UINT64{table[i].DescStringSegment} * 16 + table[i].DescStringOffset;
    std::string text;
    // The address belongs to the simulated machine, so it is read through the platform's accessors
    // and not as a host pointer. The loop relies on the terminating zero.
    for (UINT64 at = address; platform->Io().MmioRead(1, at) != 0; ++at) text.push_back(static_cast<char>(platform->Io().MmioRead(1, at)));
    EXPECT_EQ(text, i == 0 ? "SATA0: Micron" : "CD");
    // Segment and offset alone do not guarantee this: 0xFFFF:0xFFFF reaches 0x10FFEF, above the
    // first megabyte.
    EXPECT_LT(address, 0x100000u);
  }
  // The table is the stand-in's own: what the boot manager writes there stays.
  BBS_TABLE *bbs = nullptr;
  UINT16 count = 0, hddCount = 0;
  void *hdd = nullptr;
  EFI_LEGACY_BIOS_PROTOCOL *bios = board->LegacyBios()->Protocol();
  ASSERT_EQ(bios->GetBbsInfo(bios, &hddCount, &hdd, &count, &bbs), EFI_SUCCESS);
  bbs[1].BootPriority = 0;
  // Read back through the accessor, not through bbs, to show that both refer to the same table.
  const UINT16 priority = board->LegacyBios()->Table()[1].BootPriority;
  EXPECT_EQ(priority, 0);
}

}  // namespace

// An extra SATA disk can be a self-encrypting drive too: its TPer answers the drive's trusted
// commands (IDENTIFY word 48 says so), its state outlives the run in a file of its port, and a
// range locked at power-on leaves the disk without a partition.
TEST_F(DeviceTreeTest, AnExtraSataDiskWithATperKeepsItsStateAndLocksAtPowerOn) {
  const std::string base = ::testing::TempDir() + "/sata-tper-" + std::to_string(getpid());
  const std::string folder = base + "-esp";
  std::filesystem::create_directories(folder + "/EFI/BOOT");
  BootBoardOptions options;
  options.extraDisks = {folder};
  // Matched to extraDisks by position: the first kind belongs to the first folder.
  options.extraDiskSsc = {SscKind::Opal2};
  options.sataTperFile = base;
  Boot(options);
  // SataTper and Drive count by SATA port, ExtraDisk by extra disk. Port 0 is the board's own
  // disk, so extra disk 0 is on port 1 and its state file is the base name with "-1" added.
  ASSERT_NE(board->SataTper(1), nullptr);
  EXPECT_EQ(board->SataTper(0), nullptr);
  EXPECT_NE(board->Drive(1).TrustedHandler(), nullptr);
  EXPECT_EQ(board->Drive(0).TrustedHandler(), nullptr);
  ASSERT_NE(board->ExtraDisk(0), nullptr);
  EXPECT_EQ(board->ExtraDisk(0)->PartitionCount(), 1u);
  ASSERT_TRUE(board->SaveTperState());

  std::string state = board->SataTper(1)->SaveState();
  state.replace(state.find("sid "), state.find('\n', state.find("sid ")) - state.find("sid "), "sid 707731");
  state.replace(state.find("lifecycle 8"), 11, "lifecycle 9");
  state.replace(state.find("range 0000"), 10, "range 1100");
  { std::ofstream(base + "-1") << state; }
  Boot(options);
  ASSERT_NE(board->SataTper(1), nullptr);
  EXPECT_TRUE(board->SataTper(1)->Owned());
  EXPECT_TRUE(board->SataTper(1)->GlobalRange().readLocked) << "LockOnReset at power-on";
  ASSERT_NE(board->ExtraDisk(0), nullptr);
  // The disk object is still there when locked; only its partition is missing.
  EXPECT_EQ(board->ExtraDisk(0)->PartitionCount(), 0u) << "a locked drive shows no partition";
  const auto report = board->TperReport();
  // The NVMe disk's TPer reports too and comes first, so the SATA drive's line is the second.
  ASSERT_EQ(report.size(), 2u);
  EXPECT_NE(report[1].find("SATA port 1"), std::string::npos) << report[1];
  EXPECT_NE(report[1].find("(locked)"), std::string::npos) << report[1];
  std::filesystem::remove(base + "-1");
  std::filesystem::remove_all(folder);
}

}  // namespace host
