// Where an image comes from: the trusted firmware volumes (by the ROM layout, a parent volume or
// a hand-off block), option ROMs, disks, the network and the boot manager's load file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/fv/firmware_volume.h"
#include "lib/uefi_lib.h"
#include "host/optionrom/pci_option_rom.h"
#include "security/image_auth.h"
#include "security/tests/fixture.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"

namespace security::testing {
namespace {

// Builds a small firmware world for each test and asks the image checks two things: whether a
// volume handle is trusted, and which origin a device path has. SetUp installs a volume carrying a
// ROM layout and loads it, so the names and ranges below have a meaning before a test adds
// volumes, hand-off blocks, option ROMs, disks or load files. Trust passes from a layout area to a
// volume, from there to volumes extracted from it, and to the files they hold. The fixture owns
// volumes and ROMs until TearDown. The last test follows the result into VerifyImageHandler.
constexpr EFI_GUID kTrustedName = {0x1A2B3C4D, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kUntrustedName = {0x1A2B3C4D, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
// Left out of the layout on purpose of the tests below: a volume with this name matches no area.
constexpr EFI_GUID kChildName = {0x1A2B3C4D, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
constexpr EFI_GUID kLayoutVolumeName = {0x1A2B3C4D, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};
constexpr EFI_GUID kFile = {0x600DF11E, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
// The two ranges touch: 0xFF800000 + 0x200000 = 0xFFA00000, which is kUntrustedBase. The last
// trusted byte is 0xFF9FFFFF, and the next one already belongs to an area without the trust bit.
constexpr UINT64 kTrustedBase = 0xFF800000, kTrustedSize = 0x200000;
constexpr UINT64 kUntrustedBase = 0xFFA00000, kUntrustedSize = 0x100000;

// The first field differs from that of the fixed names above, so no layout area matches a volume
// named this way. Whatever trust it gets must come from its parent or from another node on its
// path.
EFI_GUID Named(UINT32 n) { return {n, 0x5555, 0x4AAA, {0, 0, 0, 0, 0, 0, 0, 0}}; }

class OriginTest : public ImageAuthTest {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can take the four areas
  // for granted.
  void SetUp() override {
    ImageAuthTest::SetUp();
    // A volume of its own carries the ROM layout: two areas by name, two by address.
    const host::RomLayoutEntry areas[] = {
        {kTrustedName, 0, 0, kRomAreaTrustedVolumes},
        {kUntrustedName, 0, 0, 0},
        {{}, kTrustedBase, UINT32(kTrustedSize), kRomAreaTrustedVolumes},
        {{}, kUntrustedBase, UINT32(kUntrustedSize), 0},
    };
    host::FirmwareFile layout;
    layout.sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, host::RomLayoutSection(areas)});
    auto volume = std::make_unique<host::FirmwareVolume>();
    volume->AddFile(kRomLayoutFileGuid, std::move(layout));
    EFI_HANDLE handle = nullptr;
    // The layout's volume must be installed before LoadRomAreas, which has to find the layout file
    // in it. It becomes volumes_[0], so volumes a test adds start at index 1.
    ASSERT_EQ(volume->Install(gBS, &handle, PathOf({FvNode(kLayoutVolumeName)})), EFI_SUCCESS);
    volumes_.push_back(std::move(volume));
    ASSERT_EQ(LoadRomAreas(nullptr), EFI_SUCCESS);
    ASSERT_EQ(State().romAreaCount, 4u);
  }
  // Takes things down in the reverse order: the ROMs and volumes were installed through gBS, so
  // they are destroyed while the base fixture is still up.
  void TearDown() override {
    roms_.clear();
    volumes_.clear();
    ImageAuthTest::TearDown();
  }
  // A volume on a new handle with the given device path and, for its block protocol, a base and a
  // parent.
  EFI_HANDLE AddVolume(const Bytes &path, EFI_PHYSICAL_ADDRESS base = 0, EFI_HANDLE parent = nullptr) {
    auto volume = std::make_unique<host::FirmwareVolume>();
    // Base and parent are set before Install, so they are in place as soon as the volume becomes
    // visible. Zero and null leave the device path as the one source of trust.
    volume->SetPhysicalAddress(base);
    volume->SetParent(parent);
    EFI_HANDLE handle = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(volume->Install(gBS, &handle, path), EFI_SUCCESS);
    // The fixture keeps the object alive; the caller gets a handle it doesn't own, good until
    // TearDown.
    volumes_.push_back(std::move(volume));
    return handle;
  }
  // The reference stays valid when further ROMs are added, since the vector holds pointers and
  // growing it doesn't move the ROM objects.
  host::PciOptionRom &AddRom(bool embedded, UINT8 device) {
    host::PciOptionRom::Options options;
    options.device = device;
    options.embedded = embedded;
    options.images.push_back(Image("unsigned64"));
    roms_.push_back(std::make_unique<host::PciOptionRom>(options));
    EXPECT_EQ(roms_.back()->Install(gBS), EFI_SUCCESS);
    return *roms_.back();
  }
  // Records that the volume at base came out of file kFile in the volume named parent. FvName
  // therefore holds the parent's name, not that of the volume at base.
  void AddFv3Hob(EFI_PHYSICAL_ADDRESS base, const EFI_GUID &parent, bool extracted) {
    EFI_HOB_FIRMWARE_VOLUME3 hob{};
    hob.BaseAddress = base;
    hob.Length = 0x1000;
    hob.ExtractedFv = extracted;
    hob.FvName = parent;
    hob.FileName = kFile;
    // AddRaw gets the length with the header but the bytes without it: the first 8 bytes of a
    // block are the generic header (type, length, reserved). A failed ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_EQ(Platform().Hobs().AddRaw(EFI_HOB_TYPE_FV3, sizeof(hob), {reinterpret_cast<const UINT8 *>(&hob) + 8, sizeof(hob) - 8}), EFI_SUCCESS);
  }
  // The older block has no ExtractedFv field, so naming a parent is enough for it to count.
  void AddFv2Hob(EFI_PHYSICAL_ADDRESS base, const EFI_GUID &parent) {
    EFI_HOB_FIRMWARE_VOLUME2 hob{};
    hob.BaseAddress = base;
    hob.Length = 0x1000;
    hob.FvName = parent;
    hob.FileName = kFile;
    ASSERT_EQ(Platform().Hobs().AddRaw(EFI_HOB_TYPE_FV2, sizeof(hob), {reinterpret_cast<const UINT8 *>(&hob) + 8, sizeof(hob) - 8}), EFI_SUCCESS);
  }
  std::vector<std::unique_ptr<host::FirmwareVolume>> volumes_;
  std::vector<std::unique_ptr<host::PciOptionRom>> roms_;
};

TEST_F(OriginTest, TheRomLayoutDecidesWhichVolumesAreTrusted) {
  struct Case {
    const char *what;
    Bytes path;
    bool trusted;
  };
  // Paths alone decide here, as the volumes get neither base nor parent. For a memory-mapped node
  // the start address counts: the range starting at 0xFF9FFFFF is trusted although it ends at
  // 0xFFA0FFFF, inside the untrusted area. The last case shows that a node matching an untrusted
  // area doesn't end the search; a later trusted node still wins.
  const Case kCases[] = {
      {"named by a trusted area", PathOf({FvNode(kTrustedName)}), true},
      {"named by an area without the trust bit", PathOf({FvNode(kUntrustedName)}), false},
      {"named by no area", PathOf({FvNode(kChildName)}), false},
      {"at the start of a trusted range", PathOf({MemoryMappedNode(kTrustedBase, kTrustedBase + 0xFFFF)}), true},
      {"at the last byte of a trusted range", PathOf({MemoryMappedNode(kTrustedBase + kTrustedSize - 1, kTrustedBase + kTrustedSize + 0xFFFF)}), true},
      // Half-open: the first byte after a trusted area is the untrusted area's.
      {"just past a trusted range", PathOf({MemoryMappedNode(kTrustedBase + kTrustedSize, kTrustedBase + kTrustedSize + 0xFFFF)}), false},
      {"in an untrusted range", PathOf({MemoryMappedNode(kUntrustedBase + 0x10, kUntrustedBase + 0x1000)}), false},
      {"an untrusted node before a trusted one", PathOf({FvNode(kUntrustedName), FvNode(kTrustedName)}), true},
  };
  for (const auto &c : kCases) EXPECT_EQ(IsTrustedFirmwareVolume(AddVolume(c.path)), c.trusted) << c.what;
}

// The parent comes from the volume's block protocol. The children carry names no area knows, so
// their own paths can't explain a TRUE.
TEST_F(OriginTest, AVolumeExtractedFromAnotherIsTrustedExactlyWhenItsParentIs) {
  const EFI_HANDLE trusted = AddVolume(PathOf({FvNode(kTrustedName)}));
  const EFI_HANDLE untrusted = AddVolume(PathOf({FvNode(kUntrustedName)}));
  EXPECT_TRUE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(1))}), 0, trusted)));
  EXPECT_FALSE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(2))}), 0, untrusted)));
  // The middle volume is itself trusted through its parent alone, so the grandchild passes only if
  // the search climbs more than one level.
  const EFI_HANDLE middle = AddVolume(PathOf({FvNode(Named(3))}), 0, trusted);
  EXPECT_TRUE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(0x77))}), 0, middle))) << "two levels down";
}

TEST_F(OriginTest, HandOffBlocksNameTheVolumeAVolumeWasExtractedFrom) {
  // These two volumes are the parents the hand-off blocks refer to by name.
  AddVolume(PathOf({FvNode(kTrustedName)}));
  AddVolume(PathOf({FvNode(kUntrustedName)}));
  AddFv3Hob(0x5000000, kTrustedName, true);
  // With no parent in the block protocol, the link is the base address: 0x5000000 matches the FV3
  // block, which leads to kTrustedName.
  EXPECT_TRUE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(1))}), 0x5000000)));
  // An FV3 block not marked extracted is passed over; the FV2 block decides.
  AddFv3Hob(0x6000000, kTrustedName, false);
  AddFv2Hob(0x6000000, kUntrustedName);
  // Following the FV3 block would give TRUE here, so FALSE proves that the FV2 block was the one
  // used.
  EXPECT_FALSE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(2))}), 0x6000000)));
  AddFv2Hob(0x7000000, kTrustedName);
  EXPECT_TRUE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(3))}), 0x7000000)));
  EXPECT_FALSE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(Named(4))}), 0x8000000))) << "no block at all";
}

// The parent links run in a circle and never reach a trusted area. A search without a stop would
// hang or overflow the stack; it has to finish and answer FALSE.
TEST_F(OriginTest, VolumesThatNameEachOtherEndTheSearch) {
  const EFI_GUID a = Named(0xAAAA), b = Named(0xBBBB);
  AddFv2Hob(0x9000000, a);
  AddFv2Hob(0xA000000, b);
  AddFv2Hob(0xB000000, a);
  AddVolume(PathOf({FvNode(a)}), 0x9000000);  // its own parent
  // The chain is b at 0xB000000, then a at 0x9000000, then a again.
  EXPECT_FALSE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(b)}), 0xB000000)));
  // One step longer: this volume leads to b, then to a, then round again. It needs the volume b
  // installed by the check before it.
  EXPECT_FALSE(IsTrustedFirmwareVolume(AddVolume(PathOf({FvNode(kChildName)}), 0xA000000)));
}

TEST_F(OriginTest, TrackingListsVolumesUntilReadyToBoot) {
  // Installed before tracking starts, so it can get into the list only if starting also looks at
  // the volumes already present.
  const EFI_HANDLE before = AddVolume(PathOf({FvNode(kTrustedName)}));
  ASSERT_EQ(StartTrustedVolumeTracking(), EFI_SUCCESS);
  EXPECT_TRUE(InTrustedList(before)) << "volumes installed before the driver count too";
  EXPECT_FALSE(InTrustedList(volumes_[0]->Handle())) << "the layout's own volume is named by no area";
  std::vector<EFI_HANDLE> later;
  // The first node earns the trust; the second, Named(0) to Named(11), makes each path different
  // from the others.
  for (int i = 0; i < 12; ++i) later.push_back(AddVolume(PathOf({FvNode(kTrustedName), FvNode(Named(UINT32(i)))})));
  for (EFI_HANDLE h : later) EXPECT_TRUE(InTrustedList(h));
  // Thirteen trusted volumes are listed by now, one from before the start and twelve from the
  // loop, so the list has had to make room while it was in use.
  EXPECT_GE(State().trustedCapacity, 20u);
  EFI_EVENT readyToBoot = nullptr;
  // Signalling one event of a group signals the whole group, which is how the tracking code hears
  // of ready to boot. The empty handler is there because a notify-signal event must have a notify
  // function.
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEventReadyToBootGuid, &readyToBoot), EFI_SUCCESS);
  ASSERT_EQ(gBS->SignalEvent(readyToBoot), EFI_SUCCESS);
  gBS->CloseEvent(readyToBoot);
  const EFI_HANDLE afterBoot = AddVolume(PathOf({FvNode(kTrustedName), FvNode(Named(99))}));
  EXPECT_FALSE(InTrustedList(afterBoot)) << "the list is frozen at ready to boot";
  // The list freezes, not the rule: asking about the handle directly still evaluates its path and
  // finds the trusted name.
  EXPECT_TRUE(IsTrustedFirmwareVolume(afterBoot));
}

// Does nothing; its address serves as the place of the boot manager's code.
void EFIAPI BootManagerEntry(EFI_BDS_ARCH_PROTOCOL *) {}
EFI_STATUS EFIAPI ForeignLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, void *) { return EFI_NOT_FOUND; }

TEST_F(OriginTest, EachKindOfPathHasItsOrigin) {
  // Tracking starts before the volumes are added, so they reach the list through its notification
  // and not through the first scan.
  ASSERT_EQ(StartTrustedVolumeTracking(), EFI_SUCCESS);
  AddVolume(PathOf({FvNode(kTrustedName)}));
  AddVolume(PathOf({FvNode(kUntrustedName)}));
  AddVolume(PathOf({MemoryMappedNode(kTrustedBase + 0x1000, kTrustedBase + 0x1FFF)}));
  // The ROMs differ in the embedded flag and the device number. roms_[0] is the embedded one,
  // roms_[1] the card's, and the cases below rely on that order.
  AddRom(true, 3);
  AddRom(false, 4);

  // Disks: one removable, one fixed, one behind Block I/O 2 only.
  static EFI_BLOCK_IO_MEDIA removable{}, fixed{};
  // The fixed medium stays all zero, which makes its RemovableMedia FALSE.
  removable.RemovableMedia = TRUE;
  // Static, like the media and paths around it: the protocol database keeps the pointers, and the
  // interfaces remain installed after the test body returns.
  static EFI_BLOCK_IO_PROTOCOL usb{EFI_BLOCK_IO_PROTOCOL_REVISION3, &removable, nullptr, nullptr, nullptr, nullptr};
  static EFI_BLOCK_IO_PROTOCOL sata{EFI_BLOCK_IO_PROTOCOL_REVISION3, &fixed, nullptr, nullptr, nullptr, nullptr};
  // Block I/O 2 begins with its Media pointer, without the revision field Block I/O has in front,
  // so one pointer is enough. Nothing past that member may be read or called.
  static void *nvme[] = {&removable};
  // Devices 8, 9 and 10 tie each disk to its case below; device 11 has no handle at all.
  static const Bytes usbPath = PathOf({PciRootNode(0), PciNode(8, 0)}), sataPath = PathOf({PciRootNode(0), PciNode(9, 0)}),
                     nvmePath = PathOf({PciRootNode(0), PciNode(10, 0)});
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h1, &kEfiDevicePathProtocolGuid, usbPath.data(), &kEfiBlockIoProtocolGuid, &usb, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h2, &kEfiDevicePathProtocolGuid, sataPath.data(), &kEfiBlockIoProtocolGuid, &sata, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h3, &kEfiDevicePathProtocolGuid, nvmePath.data(), &kEfiBlockIo2ProtocolGuid, nvme, nullptr), EFI_SUCCESS);

  struct Case {
    const char *what;
    Bytes path;
    ImageOrigin origin;
  };
  const Bytes file = FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  // The shape of the path matters as much as its start. A trusted volume needs exactly one file
  // node after it: with none, or with something following, the origin is kOriginOther. An
  // untrusted volume also ends there, with no origin of its own, and an embedded ROM counts as
  // part of the firmware while the same image on a card doesn't.
  const Case kCases[] = {
      {"a file of a trusted volume", PathOf({FvNode(kTrustedName), FvFileNode(kFile)}), kOriginFirmwareVolume},
      {"a file of an untrusted volume", PathOf({FvNode(kUntrustedName), FvFileNode(kFile)}), kOriginOther},
      {"a trusted volume with more after the file", PathOf({FvNode(kTrustedName), FvFileNode(kFile), file}), kOriginOther},
      {"a trusted volume and no file", PathOf({FvNode(kTrustedName)}), kOriginOther},
      {"a volume no FV2 stands for", PathOf({FvNode(kChildName), FvFileNode(kFile)}), kOriginOther},
      {"a file of a trusted memory-mapped volume", PathOf({MemoryMappedNode(kTrustedBase + 0x1000, kTrustedBase + 0x1FFF), FvFileNode(kFile)}), kOriginFirmwareVolume},
      {"an embedded option ROM", roms_[0]->ImagePath(0), kOriginFirmwareVolume},
      {"a card's option ROM", roms_[1]->ImagePath(0), kOriginOptionRom},
      {"an offset with nothing of PCI on the path", PathOf({PciRootNode(0), PciNode(30, 0), OffsetNode(0, 0x1FF)}), kOriginOther},
      {"an option ROM path that goes on", PathOf({PciRootNode(0), PciNode(4, 0), OffsetNode(0, 0x1FF), file}), kOriginOther},
      {"a file on a removable disk", PathOf({PciRootNode(0), PciNode(8, 0), file}), kOriginRemovableMedia},
      {"a file on a fixed disk", PathOf({PciRootNode(0), PciNode(9, 0), file}), kOriginFixedMedia},
      {"a file behind Block I/O 2", PathOf({PciRootNode(0), PciNode(10, 0), file}), kOriginRemovableMedia},
      {"a file on no disk", PathOf({PciRootNode(0), PciNode(11, 0), file}), kOriginOther},
      {"the network", PathOf({PciRootNode(0), PciNode(2, 0), MacNode()}), kOriginRemovableMedia},
      {"nothing the table knows", PathOf({PciRootNode(0), PciNode(2, 0)}), kOriginOther},
  };
  for (const auto &c : kCases) EXPECT_EQ(ClassifyImageOrigin(AsPath(c.path)), c.origin) << c.what;
  // A null path is valid input and gets the origin with no special standing.
  EXPECT_EQ(ClassifyImageOrigin(nullptr), kOriginOther);
}

TEST_F(OriginTest, TheFirmwareLoadFilePathIsTrustedOnlyOnTheBootManagersOwnHandle) {
  // The boot manager's image: its BDS entry and its load file's code lie inside it.
  static EFI_BDS_ARCH_PROTOCOL bds{BootManagerEntry};
  static EFI_LOADED_IMAGE_PROTOCOL bootManager{};
  bootManager.ImageBase = reinterpret_cast<void *>(&BootManagerEntry);
  // One byte long, so the image covers the address of BootManagerEntry and nothing else. Any other
  // function lies outside it.
  bootManager.ImageSize = 1;
  EFI_HANDLE image = nullptr, bdsHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&image, &kEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &bootManager), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&bdsHandle, &kEfiBdsArchProtocolGuid, EFI_NATIVE_INTERFACE, &bds), EFI_SUCCESS);

  // Never called: only where its code lies matters.
  static EFI_LOAD_FILE_PROTOCOL ours{reinterpret_cast<decltype(EFI_LOAD_FILE_PROTOCOL::LoadFile)>(reinterpret_cast<uintptr_t>(&BootManagerEntry))};
  static EFI_LOAD_FILE_PROTOCOL foreign{ForeignLoadFile};
  static const Bytes vendor = PathOf({VendorMediaNode(kBuiltInAppVendorGuid)});
  EFI_HANDLE loadFile = nullptr;
  // The path and the load file share one handle, so looking up the vendor path leads to the load
  // file whose code address is then compared with the image.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&loadFile, &kEfiDevicePathProtocolGuid, vendor.data(), &kEfiLoadFileProtocolGuid, &ours, nullptr),
            EFI_SUCCESS);
  struct Case {
    const char *what;
    Bytes path;
    ImageOrigin origin;
  };
  // The vendor node must come first and may be followed by at most one file node.
  const Case kCases[] = {
      {"the application", vendor, kOriginFirmwareVolume},
      {"a file the load file serves", PathOf({VendorMediaNode(kBuiltInAppVendorGuid), FvFileNode(kFile)}), kOriginFirmwareVolume},
      {"more than one file node", PathOf({VendorMediaNode(kBuiltInAppVendorGuid), FvFileNode(kFile), FvFileNode(kFile)}), kOriginOther},
      {"another vendor", PathOf({VendorMediaNode(kChildName)}), kOriginOther},
      {"the vendor node further down a path", PathOf({PciRootNode(0), VendorMediaNode(kBuiltInAppVendorGuid)}), kOriginOther},
  };
  for (const auto &c : kCases) EXPECT_EQ(ClassifyImageOrigin(AsPath(c.path)), c.origin) << c.what;

  // Someone else's load file on a handle with the same path earns nothing.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(loadFile, &kEfiLoadFileProtocolGuid, &ours, &foreign), EFI_SUCCESS);
  // The same path gave kOriginFirmwareVolume in the first case; the address of the load file's
  // code is all that has changed since.
  EXPECT_EQ(ClassifyImageOrigin(AsPath(vendor)), kOriginOther);
}

TEST_F(OriginTest, AnImageFromATrustedVolumeRunsUncheckedEvenWithSecureBootOn) {
  ASSERT_EQ(StartTrustedVolumeTracking(), EFI_SUCCESS);
  AddVolume(PathOf({FvNode(kTrustedName)}));
  // Secure Boot is turned on before verification starts, so an unsigned image can pass only
  // because of where it comes from.
  SetSecureBoot(1);
  StartVerification();
  const Bytes unsigned64 = Image("unsigned64");
  const Bytes path = PathOf({FvNode(kTrustedName), FvFileNode(kFile)});
  // Both calls pass the same unsigned bytes and differ in the path alone. The cast is needed
  // because the handler takes a pointer to non-const data.
  EXPECT_EQ(VerifyImageHandler(0, AsPath(path), const_cast<UINT8 *>(unsigned64.data()), unsigned64.size(), FALSE), EFI_SUCCESS);
  const Bytes untrusted = PathOf({FvNode(kUntrustedName), FvFileNode(kFile)});
  // The untrusted volume really exists, so the refusal below is not due to a path that leads
  // nowhere.
  AddVolume(PathOf({FvNode(kUntrustedName)}));
  EXPECT_EQ(VerifyImageHandler(0, AsPath(untrusted), const_cast<UINT8 *>(unsigned64.data()), unsigned64.size(), FALSE), EFI_ACCESS_DENIED);
  // Two images were presented but one entry results: an image accepted for its origin leaves no
  // record, the refused one does.
  EXPECT_EQ(ExecutionInfo().size(), 1u);
}

}  // namespace
}  // namespace security::testing
