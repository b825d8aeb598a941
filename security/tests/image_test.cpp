// ImageAuthDxe as the dispatcher starts it from the platform's volume: the protocols it installs,
// the core asking them for every image it loads (from the volume, a buffer, a card's option ROM,
// a disk, the network) and every controller it connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/crypto_dxe/digital_signature_dxe.h"
#include "host/disk/block_device.h"
#include "host/fs/file_loader.h"
#include "host/fs/file_map_fs.h"
#include "host/fv/firmware_volume.h"
#include "host/net/network_boot.h"
#include "host/optionrom/pci_option_rom.h"
#include "host/pe/pe_loader.h"
#include "host/pe/pe_writer.h"
#include "host/disk/gpt.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "security/rom_layout.h"
#include "security/tests/vectors.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/image_execution_info.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/security.h"
#include "uefi/protocol/tcg.h"
#include "uefi/variable.h"

namespace security::testing {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What the board lays out for the driver: variables, the volume, the signature service, the PE
// loader for buffers and the load-file loader for paths.
struct Board {
  // Declared first and so destroyed last, because the variable service is built on this store.
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  std::unique_ptr<host::FirmwareVolume> volume;
  host::DigitalSignatureDxe signature;
  std::unique_ptr<host::pe::PeLoader> loader;
  std::unique_ptr<host::PciOptionRom> cardRom, embeddedRom;
  std::unique_ptr<host::NetworkBootFile> network;
  std::unique_ptr<host::SimulatedDisk> stick;
  std::unique_ptr<host::FileMapFileSystem> stickFiles;
  std::unique_ptr<host::HostPlatform> platform;

  // Whatever was installed into the platform goes before the platform itself, and the file system
  // before the disk whose partition handle it sits on. The loader and the signature service are
  // destroyed as members after this body, so they outlive the platform that uses them.
  ~Board() {
    stickFiles.reset();
    stick.reset();
    network.reset();
    embeddedRom.reset();
    cardRom.reset();
    volume.reset();
    variables.reset();
    platform.reset();
  }
};

// Each test gets a platform on which the real driver has been dispatched and the end of DXE
// signalled. Images are then loaded through the core's own LoadImage, so the tests see the
// driver's answer as a caller of boot services would. Verification starts once a test calls
// SignalConnectDrivers.
class ImageAuthImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback below fills this Board, so it has to exist before the platform is made.
    board_ = std::make_unique<Board>();
    host::HostPlatformOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"ImageAuthDxe", "StatusCodeRt"};
    // Works on the platform passed in and not on Platform(), because board_->platform is not
    // assigned until the HostPlatform constructor has returned.
    options.board = [this](host::HostPlatform &platform) {
      Board &b = *board_;
      b.variables = std::make_unique<host::VariableService>(b.store);
      ASSERT_EQ(b.variables->Install(platform.SystemTable()), EFI_SUCCESS);
      // Secure Boot is on and db holds one list before the driver is dispatched, so the policy
      // finds both when it starts.
      const UINT8 on = 1;
      ASSERT_EQ(b.variables->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, kBsRt, 1, &on), EFI_SUCCESS);
      const Bytes db = Esl("db_root");
      ASSERT_EQ(b.variables->SetVariable(u"db", &kEfiImageSecurityDatabaseGuid, kNvBsRt, db.size(), db.data()), EFI_SUCCESS);
      b.volume = host::InstallPlatformFirmwareVolume(platform);
      ASSERT_NE(b.volume, nullptr);
      ASSERT_EQ(b.signature.Install(platform.SystemTable()), EFI_SUCCESS);
      // The PE loader takes images from buffers; the two loaders installed after it fetch files by
      // path, from a file system or a load-file device, and are built on it.
      b.loader = std::make_unique<host::pe::PeLoader>(platform.Images());
      b.loader->Install();
      host::InstallFileSystemLoader(platform.Core(), *b.loader);
      host::InstallLoadFileLoader(platform.Core(), *b.loader);
    };
    board_->platform = std::make_unique<host::HostPlatform>(options);
    ASSERT_EQ(Platform().Dispatch(), EFI_SUCCESS);
    bs_ = Platform().BootServices();
    // These cases are about images once outside code may run at all: before the end of DXE every
    // image from outside the platform firmware is held back (deferred_images_test.cpp).
    SignalEndOfDxe();
  }
  void SignalEndOfDxe() {
    // Signalling one event of a group notifies the whole group, so an event with an empty callback
    // is enough to reach the driver's own. It is closed again because nothing else refers to it.
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEndOfDxeEventGroupGuid, &event), EFI_SUCCESS);
    ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
    bs_->CloseEvent(event);
  }
  void TearDown() override { board_.reset(); }

  host::HostPlatform &Platform() { return *board_->platform; }
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    // A missing protocol comes back as null and not as a test failure, so callers check the
    // pointer before using it.
    void *interface = nullptr;
    return EFI_ERROR(bs_->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T *>(interface);
  }
  // The boot manager's signal that drivers are being connected.
  void SignalConnectDrivers() {
    // Installing the protocol is itself the signal, as it fires the notifications registered for
    // its GUID; the interface can therefore be null. It is removed at once so that no marker
    // handle stays behind.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kQelBdsConnectDriversGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    ASSERT_EQ(bs_->UninstallProtocolInterface(handle, &kQelBdsConnectDriversGuid, nullptr), EFI_SUCCESS);
  }
  // With a source buffer given, the path is not used to fetch anything. It tells the driver where
  // the image is supposed to come from, which decides how the image is treated.
  EFI_STATUS LoadBuffer(const Bytes &image, const Bytes &path, EFI_HANDLE *handle) {
    return bs_->LoadImage(FALSE, Platform().Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(path.data())),
                          const_cast<UINT8 *>(image.data()), image.size(), handle);
  }
  // No buffer and a size of 0 make the core find the file by its path, through the loaders
  // installed in SetUp.
  EFI_STATUS LoadPath(const Bytes &path, EFI_HANDLE *handle) {
    return bs_->LoadImage(FALSE, Platform().Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(path.data())),
                          nullptr, 0, handle);
  }
  // Counts the entries of the execution information table. The table need not exist before
  // something is recorded, so its absence counts as 0.
  UINTN Refusals() {
    const auto *table = static_cast<const EFI_IMAGE_EXECUTION_INFO_TABLE *>(support::FindConfigurationTable(Platform().SystemTable(), &kEfiImageSecurityDatabaseGuid));
    return table == nullptr ? 0 : table->NumberOfImages;
  }
  // A PCI root node of 12 bytes, a PCI node of 6 and the end node of 4, 22 bytes in all. In the
  // PCI node the function comes before the device, so this is device 2, function 0.
  Bytes NetworkPath() const {
    return {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 2,
            END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  }

  std::unique_ptr<Board> board_;
  EFI_BOOT_SERVICES *bs_ = nullptr;
};

TEST_F(ImageAuthImageTest, InstallsBothSecurityProtocolsOnOneHandleAndTheDeferredListOnAnother) {
  const auto &started = Platform().Images().Started();
  // Checked with ASSERT because the lines below index the first two entries.
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started[0].first, "ImageAuthDxe");
  EXPECT_EQ(started[0].second, EFI_SUCCESS);
  EXPECT_EQ(started[1].second, EFI_SUCCESS) << "a driver dispatched after it, from the trusted volume";
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kEfiSecurity2ArchProtocolGuid, nullptr, &count, &handles), EFI_SUCCESS);
  // Exactly one handle may carry the protocol, and handles[0] is read next.
  ASSERT_EQ(count, 1u);
  void *security = nullptr, *deferred = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handles[0], &kEfiSecurityArchProtocolGuid, &security), EFI_SUCCESS);
  EXPECT_NE(bs_->HandleProtocol(handles[0], &kEfiDeferredImageLoadProtocolGuid, &deferred), EFI_SUCCESS);
  // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
  bs_->FreePool(handles);
  auto *list = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(kEfiDeferredImageLoadProtocolGuid);
  ASSERT_NE(list, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  void *image = nullptr;
  UINTN size = 0;
  BOOLEAN bootPolicy = FALSE;
  // No image has been held back in this test, so even index 0 is past the end of the list.
  EXPECT_EQ(list->GetImageInfo(list, 0, &path, &image, &size, &bootPolicy), EFI_NOT_FOUND);
  EXPECT_EQ(list->GetImageInfo(nullptr, 0, &path, &image, &size, &bootPolicy), EFI_INVALID_PARAMETER);
  // The ROM layout the driver read from the volume is published for the others.
  EXPECT_NE(support::FindConfigurationTable(Platform().SystemTable(), &kRomLayoutHobGuid), nullptr);
}

TEST_F(ImageAuthImageTest, FileAuthenticationStateNeedsAFile) {
  auto *security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(kEfiSecurityArchProtocolGuid);
  ASSERT_NE(security, nullptr);
  // The file is checked before anything else can matter: null is an error, while a path with no
  // image behind it passes, as there is nothing to verify.
  EXPECT_EQ(security->FileAuthenticationState(security, 0, nullptr), EFI_INVALID_PARAMETER);
  const Bytes path = NetworkPath();
  EXPECT_EQ(security->FileAuthenticationState(security, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data())), EFI_SUCCESS);
}

TEST_F(ImageAuthImageTest, ImagesPassUncheckedUntilTheBootManagerConnectsDrivers) {
  EFI_HANDLE handle = nullptr;
  host::NetworkBootFile::Options net;
  const Bytes unsigned64 = Image("unsigned64"), signed64 = Image("sbsign64");
  // Never installed here: the images come from buffers, so the object serves only to supply a
  // network device path.
  board_->network = std::make_unique<host::NetworkBootFile>(net);
  const Bytes path = board_->network->DevicePath();
  // The same unsigned image and path are loaded before and after the signal, so the signal is the
  // one thing that can change the answer.
  EXPECT_EQ(LoadBuffer(unsigned64, path, &handle), EFI_SUCCESS);
  bs_->UnloadImage(handle);
  SignalConnectDrivers();
  EXPECT_EQ(LoadBuffer(unsigned64, path, &handle), EFI_ACCESS_DENIED);
  // A denied load gives no image back, so the handle must be null and there is nothing to unload.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Refusals(), 1u);
  // A signed image from the same path shows that it is the missing signature, not the network
  // path, that caused the refusal above.
  ASSERT_EQ(LoadBuffer(signed64, path, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs_->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  // The volume's own images still load: they are the platform's.
  const auto &catalogue = Platform().Images().Catalogue();
  const auto statusCode = std::find_if(catalogue.begin(), catalogue.end(), [](const host::ImageInf &i) { return i.name == "StatusCodeRt"; });
  ASSERT_NE(statusCode, catalogue.end());
  // StatusCodeRt is looked up in the catalogue for its file GUID, from which the path inside the
  // platform's volume is made.
  const Bytes fvPath = Platform().Images().FirmwareFilePath(statusCode->fileGuid);
  EXPECT_EQ(LoadPath(fvPath, &handle), EFI_SUCCESS);
  bs_->UnloadImage(handle);
}

TEST_F(ImageAuthImageTest, OptionRomsOfACardAreVerifiedAndEmbeddedOnesAreNot) {
  SignalConnectDrivers();
  host::PciOptionRom::Options card;
  card.device = 4;
  // An unsigned and a signed image share one ROM, so the statuses show that each is judged on its
  // own and that a refusal does not stop the next.
  card.images = {Image("unsigned64"), Image("sbsign64")};
  board_->cardRom = std::make_unique<host::PciOptionRom>(card);
  ASSERT_EQ(board_->cardRom->Install(bs_), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handles;
  auto statuses = board_->cardRom->LoadImages(bs_, Platform().Core().CoreImageHandle(), &handles);
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_ACCESS_DENIED, EFI_SUCCESS}));
  // Copies the card's options, images included. The embedded flag is the difference under test;
  // the other device number keeps the two ROMs apart on the bus.
  host::PciOptionRom::Options embedded = card;
  embedded.device = 5;
  embedded.embedded = true;
  board_->embeddedRom = std::make_unique<host::PciOptionRom>(embedded);
  ASSERT_EQ(board_->embeddedRom->Install(bs_), EFI_SUCCESS);
  statuses = board_->embeddedRom->LoadImages(bs_, Platform().Core().CoreImageHandle());
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS})) << "a ROM of the platform's flash is firmware";
}

TEST_F(ImageAuthImageTest, AFileFromTheNetworkOrARemovableDiskIsVerified) {
  SignalConnectDrivers();
  host::NetworkBootFile::Options net;
  net.file = Image("unsigned64");
  board_->network = std::make_unique<host::NetworkBootFile>(net);
  ASSERT_EQ(board_->network->Install(bs_), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  // The whole file is fetched although it ends up refused, since verification needs its bytes.
  EXPECT_EQ(LoadPath(board_->network->DevicePath(), &handle), EFI_ACCESS_DENIED);
  EXPECT_EQ(board_->network->Requests(), 2u) << "the size, then the file";

  // A USB stick with a signed loader on its first partition.
  host::GptLayout layout;
  layout.blockCount = 4096;
  layout.diskGuid = {0x51, 0x52, 0x53, {0}};
  layout.partitions.push_back({host::kEfiSystemPartitionGuid, {0x61, 0x62, 0x63, {0}}, 64, 4000, 0, u"stick", 0});
  host::DiskConfig config;
  config.removable = true;
  // Nodes of 12, 6 and 6 bytes and the end node: PCI root, PCI device 7, function 0, then a USB
  // node.
  config.devicePath = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 7,
                       MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, 1, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  board_->stick = std::make_unique<host::SimulatedDisk>(host::BuildGptDisk(layout), config);
  // The order matters: the disk is installed first, publishing its partitions creates their
  // handles, and the file system is then put on the handle of partition 0.
  ASSERT_EQ(board_->stick->Install(Platform().Protocols()), EFI_SUCCESS);
  ASSERT_EQ(board_->stick->PublishPartitions(Platform().Protocols()), EFI_SUCCESS);
  board_->stickFiles = std::make_unique<host::FileMapFileSystem>();
  // Both files lie on the same partition, so the different results below can come only from the
  // images themselves.
  board_->stickFiles->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", Image("oss_sha384"));
  board_->stickFiles->AddFile(u"\\EFI\\BOOT\\OTHER.EFI", Image("oss_other"));
  ASSERT_EQ(board_->stickFiles->Install(Platform().Protocols(), board_->stick->PartitionHandle(0)), EFI_SUCCESS);
  // Builds the full path of a file: the partition's path without its 4-byte end node, a file path
  // node and a new end. For the 21 characters of \EFI\BOOT\BOOTX64.EFI the node length is 4 + 22 *
  // 2 = 48, with the terminator counted.
  auto filePath = [&](const std::u16string &name) {
    Bytes path = board_->stick->PartitionPath(0);
    path.resize(path.size() - 4);
    const UINT16 length = UINT16(4 + (name.size() + 1) * 2);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(length), UINT8(length >> 8)});
    for (char16_t c : name) path.insert(path.end(), {UINT8(c), UINT8(c >> 8)});
    // The first two zeros are the name's terminator and belong to the file path node; the last
    // four bytes are the end node.
    path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return path;
  };
  EXPECT_EQ(LoadPath(filePath(u"\\EFI\\BOOT\\BOOTX64.EFI"), &handle), EFI_SUCCESS);
  bs_->UnloadImage(handle);
  EXPECT_EQ(LoadPath(filePath(u"\\EFI\\BOOT\\OTHER.EFI"), &handle), EFI_ACCESS_DENIED);
}

// A connect policy that keeps one device unconnected.
struct DenyPolicy {
  QelBdsConnectPolicy protocol;
  Bytes denied;
};
// GetPolicy is a plain function without access to the test object, so what it needs is kept in a
// static. That also keeps the installed interface alive until the platform is torn down.
DenyPolicy &Policy() {
  static DenyPolicy policy;
  return policy;
}
EFI_STATUS EFIAPI GetPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *policy) {
  // The comparison covers the whole denied path with its end node, 22 bytes for NetworkPath. A
  // device below it has another node where the end would be and is therefore allowed.
  const Bytes &denied = Policy().denied;
  *policy = std::memcmp(path, denied.data(), denied.size()) == 0 ? kConnectPolicyDeny : kConnectPolicyAllow;
  return EFI_SUCCESS;
}

TEST_F(ImageAuthImageTest, TheConnectPolicyCanVetoAConnectionAndAnImage) {
  SignalConnectDrivers();
  // The interface is filled in before it is installed, as it can be called from then on. The last
  // two members stay null.
  Policy().protocol = {kQelBdsConnectPolicyRevision, GetPolicy, nullptr, nullptr};
  Policy().denied = NetworkPath();
  EFI_HANDLE policyHandle = nullptr, device = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&policyHandle, &kQelBdsConnectPolicyGuid, EFI_NATIVE_INTERFACE, &Policy().protocol), EFI_SUCCESS);
  // The protocol database keeps the pointer and not a copy, so these bytes must outlive the test
  // body; the platform goes only in TearDown.
  static const Bytes denied = NetworkPath();
  ASSERT_EQ(bs_->InstallProtocolInterface(&device, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(denied.data())), EFI_SUCCESS);
  // The handle carries nothing but a device path, and no driver is there for it. The status thus
  // tells a veto apart from a connection that merely found no driver.
  EXPECT_EQ(bs_->ConnectController(device, nullptr, nullptr, FALSE), EFI_SECURITY_VIOLATION);
  // An image on the denied device is refused by the policy before it is verified.
  EFI_HANDLE image = nullptr;
  // The image is the signed one that loads in other tests, so the violation has to come from the
  // policy and not from its signature.
  Bytes imagePath = denied;
  EXPECT_EQ(LoadBuffer(Image("sbsign64"), imagePath, &image), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Refusals(), 0u) << "verification never saw it";
  // LoadImage can return a handle together with EFI_SECURITY_VIOLATION, for an image that is in
  // memory but may not be started. It still has to be unloaded.
  if (image != nullptr) bs_->UnloadImage(image);
}

}  // namespace
}  // namespace security::testing

namespace security::testing {
namespace {

// What the TCG service was asked to measure, in order.
struct Measurement {
  std::string what;
  UINT16 subsystem;
  Bytes path;
};
// The recording functions are called through a C interface without context, so they write to a
// global. It outlives a test, which is why the test clears it first.
std::vector<Measurement> gMeasurements;
// Copies the path, as the caller's memory may be gone by the time the test compares. A null path
// becomes empty bytes, which is how the test recognises an image measured without one.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return {};
  UINTN size = 0;
  support::DevicePathSizeBounded(path, 0x10000, &size);
  return Bytes(reinterpret_cast<const UINT8 *>(path), reinterpret_cast<const UINT8 *>(path) + size);
}
// Keeps the subsystem and the path alone; together with the order of the records they are what the
// test compares.
EFI_STATUS EFIAPI RecordImage(BOOLEAN, EFI_PHYSICAL_ADDRESS, UINTN, UINTN, UINT16 subsystem, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *path) {
  gMeasurements.push_back({"image", subsystem, PathBytes(path)});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordAction(const CHAR8 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI RecordGpt(EFI_DEVICE_PATH_PROTOCOL *path) {
  gMeasurements.push_back({"gpt", 0, PathBytes(path)});
  return EFI_SUCCESS;
}
EfiTcgPlatform gRecorder = {RecordImage, RecordAction, RecordGpt};
// Supplies an address to install under the TCG 1.2 protocol's GUID. An int has no functions to
// call, so this works as long as the driver only looks for the protocol's presence.
int gTcg12;

// Goes through three origins in turn: a driver of the volume, an application of the volume, and a
// loader on a disk. SignalConnectDrivers comes late, so the volume's images are measured or left
// out before verification has started.
TEST_F(ImageAuthImageTest, WhatIsLoadedIsMeasuredByWhereItCameFrom) {
  gMeasurements.clear();
  // A platform with the TCG 1.2 protocol measures partition tables.
  EFI_HANDLE tcg = nullptr, tcgPlatform = nullptr;
  // The two protocols go on handles of their own. The first marks the platform as one that
  // measures partition tables, and the second receives the measurements.
  ASSERT_EQ(bs_->InstallProtocolInterface(&tcg, &kEfiTcgProtocolGuid, EFI_NATIVE_INTERFACE, &gTcg12), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&tcgPlatform, &kEfiTcgPlatformProtocolGuid, EFI_NATIVE_INTERFACE, &gRecorder), EFI_SUCCESS);

  // A driver of the platform's volume is part of what measured the platform: not measured.
  const auto &catalogue = Platform().Images().Catalogue();
  const auto statusCode = std::find_if(catalogue.begin(), catalogue.end(), [](const host::ImageInf &i) { return i.name == "StatusCodeRt"; });
  ASSERT_NE(statusCode, catalogue.end());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadPath(Platform().Images().FirmwareFilePath(statusCode->fileGuid), &handle), EFI_SUCCESS);
  bs_->UnloadImage(handle);
  // The recorder is already installed here, so an empty list means the driver was skipped on
  // purpose and not for want of a service.
  EXPECT_TRUE(gMeasurements.empty());
  // An application of the volume is, without a path.
  const EFI_GUID app = {0x7AB1E5C0, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  host::FirmwareFile file;
  file.type = EFI_FV_FILETYPE_APPLICATION;
  file.sections.push_back({EFI_SECTION_PE32, host::pe::BuildHostProgramPe("")});
  // The image below is loaded from a buffer, which says nothing about its file type. This entry is
  // what makes the GUID in appPath stand for an application in the volume.
  board_->volume->AddFile(app, file);
  Bytes appPath = Platform().Images().FirmwareFilePath(statusCode->fileGuid);
  // Replaces the file GUID in a copy of the driver's path. The volume node takes 4 + 16 = 20 bytes
  // and the file node's header 4 more, so its GUID starts at 24.
  std::memcpy(appPath.data() + 24, &app, sizeof(app));
  // Loads under appPath whatever image is given, so a well-formed and a malformed one can be
  // compared with the same origin.
  auto loadVolumeBuffer = [&](const Bytes &image) {
    return bs_->LoadImage(FALSE, Platform().Core().CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(appPath.data()),
                          const_cast<UINT8 *>(image.data()), image.size(), &handle);
  };
  ASSERT_EQ(loadVolumeBuffer(host::pe::BuildHostProgramPe("")), EFI_SUCCESS);
  ASSERT_EQ(gMeasurements.size(), 1u);
  // 10 is the PE subsystem of an EFI application.
  EXPECT_EQ(gMeasurements[0].subsystem, 10);
  EXPECT_TRUE(gMeasurements[0].path.empty());
  bs_->UnloadImage(handle);
  // A malformed image is refused even from the platform's volume.
  EXPECT_NE(loadVolumeBuffer(Bytes(600, 0x4D)), EFI_SUCCESS);
  // Drops the application's record, so the count of 2 further down covers the disk load alone.
  gMeasurements.clear();

  // A loader on a GPT disk: the disk's partition table first, then the image with its path.
  host::GptLayout layout;
  layout.blockCount = 4096;
  layout.partitions.push_back({host::kEfiSystemPartitionGuid, {0x71, 0x72, 0x73, {0}}, 64, 4000, 0, u"esp", 0});
  host::DiskConfig config;
  // Only the PCI root, PCI device 9 and the end: the path a partition table measurement is
  // expected to carry.
  config.devicePath = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 9,
                       END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  // Kept in the Board's members, although this disk is no removable stick, so that the destructor
  // takes file system, disk and platform down in the right order.
  board_->stick = std::make_unique<host::SimulatedDisk>(host::BuildGptDisk(layout), config);
  ASSERT_EQ(board_->stick->Install(Platform().Protocols()), EFI_SUCCESS);
  ASSERT_EQ(board_->stick->PublishPartitions(Platform().Protocols()), EFI_SUCCESS);
  board_->stickFiles = std::make_unique<host::FileMapFileSystem>();
  board_->stickFiles->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", Image("sbsign64"));
  ASSERT_EQ(board_->stickFiles->Install(Platform().Protocols(), board_->stick->PartitionHandle(0)), EFI_SUCCESS);
  // Kept whole in a variable because the recorded path is compared with it below. It is put
  // together as in the removable-disk test: end node off, file path node of 48 bytes, new end
  // node.
  Bytes loader = board_->stick->PartitionPath(0);
  loader.resize(loader.size() - 4);
  const std::u16string name = u"\\EFI\\BOOT\\BOOTX64.EFI";
  const UINT16 length = UINT16(4 + (name.size() + 1) * 2);
  loader.insert(loader.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(length), UINT8(length >> 8)});
  for (char16_t c : name) loader.insert(loader.end(), {UINT8(c), UINT8(c >> 8)});
  loader.insert(loader.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // From here on images from outside are verified as well, so the loader has to be a signed one
  // for its load to succeed.
  SignalConnectDrivers();
  ASSERT_EQ(LoadPath(loader, &handle), EFI_SUCCESS);
  // One load leaves two records. The table has to come first, so the checks go by index and not
  // merely by presence.
  ASSERT_EQ(gMeasurements.size(), 2u);
  EXPECT_EQ(gMeasurements[0].what, "gpt");
  EXPECT_EQ(gMeasurements[0].path, config.devicePath) << "the disk, the path ended at its hard-drive node";
  EXPECT_EQ(gMeasurements[1].what, "image");
  EXPECT_EQ(gMeasurements[1].path, loader);
  bs_->UnloadImage(handle);
}

}  // namespace
}  // namespace security::testing
