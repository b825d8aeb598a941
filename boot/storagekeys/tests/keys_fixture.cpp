/*
 * Builds the simulated machine for the storage-key tests and gives them ways to set variables, run
 * the boot steps and inspect the outcome. NewBoard makes the hardware and boots it; Boot replaces
 * only the platform and attaches the same board again, so a test can follow a drive or a key over
 * several boots. Shutdown undoes a boot and is called before every new one. The free functions at
 * the end supply an independent password encoding and access to files on the host.
 */
#include "boot/storagekeys/tests/keys_fixture.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "boot/steps.h"
#include "crypto/hash.h"
#include "host/disk/device_paths.h"
#include "host/fs/folder_fs.h"
#include "host/testing/reset_matchers.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/usb_io.h"

namespace storagekeys::testing {

// Holds what a second USB stick has installed in the protocol database. The database is given a
// pointer to the path bytes, so the object must stay alive while the platform uses them.
struct KeysTest::SecondKey {
  std::unique_ptr<host::FolderFileSystem> files;
  std::unique_ptr<host::UsbIoDevice> usb;
  std::vector<UINT8> path;
};

// Constructor and destructor are defined here because deleting a SecondKey through unique_ptr
// needs the complete type.
KeysTest::KeysTest() = default;
KeysTest::~KeysTest() = default;

void KeysTest::SetUp() {
  // The process id and the test name keep tests that run at the same time out of each other's
  // folders.
  tempRoot = ::testing::TempDir() + "keys-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(tempRoot);
  std::filesystem::create_directories(tempRoot);
}

void KeysTest::TearDown() {
  // The platform was attached to the board, so it is taken down first.
  Shutdown();
  board.reset();
  std::error_code error;
  // With an error_code a failed removal does not throw out of the tear-down.
  std::filesystem::remove_all(tempRoot, error);
}

std::string KeysTest::TempFolder(const std::string &name) {
  const std::string path = tempRoot + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

void KeysTest::NewBoard(BoardSetup s) {
  Shutdown();
  board.reset();
  // Boot() plugs in every folder listed here, so the list is emptied or the new board would
  // inherit the old one's second sticks.
  secondFolders_.clear();
  setup = s;
  host::BootBoardOptions options;
  options.nvmeSsc = s.ssc;
  // The KMS backend and the TPM are members of the fixture passed by address; a new board does not
  // construct them afresh.
  options.kmsBackend = &kms;
  options.kmsNeedsNetwork = s.kmsNeedsNetwork;
  options.tpm = s.tpm ? &tpm : nullptr;
  options.usbKeyFolder = s.usbKey;
  options.usbKeyReadOnly = s.usbKeyReadOnly;
  board = std::make_unique<host::BootBoard>(options);
  Boot();
}

void KeysTest::Shutdown() {
  // Without a platform there is nothing to undo, as at the first NewBoard of a test.
  if (!platform) return;
  // Both states are reset while the platform they were built on still exists.
  storagekeys::ResetState();
  support::ResetState();
  secondKeys_.clear();
  platform.reset();
}

void KeysTest::Boot() {
  Shutdown();
  host::HostPlatformOptions options;
  options.board = [this](host::HostPlatform &p) { board->Attach(p); };
  platform = std::make_unique<host::HostPlatform>(options);
  image = platform->CreateTestImage("BootManagerDxe");
  platform->Memory().SetOwner(image);
  // A failing ASSERT leaves only this function; the caller carries on, with the failure recorded.
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(StatusCodeLibInit(), EFI_SUCCESS);
  support::ResetState();
  storagekeys::ResetState();
  // Shutdown dropped the second sticks, so each boot has to plug them in again.
  for (const std::string &folder : secondFolders_) AddSecondUsbKey(folder);
}

std::optional<host::ResetException> KeysTest::RunKeySteps() {
  using Step = EFI_STATUS (*)();
  static constexpr Step kSteps[] = {boot::KmipConfiguration, boot::KmipPciScan, boot::TpmKeyConfiguration, boot::TpmKeyPciScan,
                                    boot::UsbKeyConfiguration, boot::UsbKeyPciScan, boot::KmipUnlockDrives, boot::KmipSystemAuthentication,
                                    boot::KmipCleanUp, boot::KmipOneShotWork, boot::TpmUnlockDrives, boot::TpmSystemAuthentication,
                                    boot::TpmCleanUp, boot::TpmOneShotWork, boot::UsbKeyUnlockDrives, boot::UsbKeySystemAuthentication,
                                    boot::UsbKeyCleanUp, boot::UsbKeyOneShotWork, boot::KmsReachabilityProbe};
  // The statuses of the steps are ignored. The first reset or halt ends the run and is returned;
  // otherwise the result is empty.
  return host::testing::CatchReset([&] {
    for (Step step : kSteps) step();
  });
}

EFI_STATUS KeysTest::SetVariable(const std::u16string &name, const EFI_GUID &guid, const std::vector<UINT8> &data, UINT32 attributes) {
  return platform->RuntimeServices()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data());
}

std::optional<std::vector<UINT8>> KeysTest::GetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes) {
  UINTN size = 0;
  UINT32 a = 0;
  // A query with size 0 answers EFI_BUFFER_TOO_SMALL when there is data to fetch. Any other answer
  // gives nullopt, so a missing variable and a failed query look the same to the test.
  if (platform->RuntimeServices()->GetVariable(name.c_str(), &guid, &a, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<UINT8> data(size);
  if (EFI_ERROR(platform->RuntimeServices()->GetVariable(name.c_str(), &guid, &a, &size, data.data()))) return std::nullopt;
  if (attributes != nullptr) *attributes = a;
  return data;
}

void KeysTest::SetModes(UINT8 config, std::vector<UINT8> kmip, std::vector<UINT8> tpmModes, std::vector<UINT8> usb) {
  ASSERT_EQ(SetVariable(u"KestruneConfig", kKestruneConfigGuid, {config}), EFI_SUCCESS);
  // An empty vector leaves the variable as it is and does not delete it; KestruneConfig is written
  // in every case.
  if (!kmip.empty()) {
    ASSERT_EQ(SetVariable(u"HvxHddKmipConfig", kHvxHddKmipConfigGuid, kmip), EFI_SUCCESS);
  }
  if (!tpmModes.empty()) {
    ASSERT_EQ(SetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid, tpmModes), EFI_SUCCESS);
  }
  if (!usb.empty()) {
    ASSERT_EQ(SetVariable(u"HvxHddUSBConfig", kHvxHddUsbConfigGuid, usb), EFI_SUCCESS);
  }
}

std::string KeysTest::Screen() const { return platform->Console().Output(); }

std::string KeysTest::KeyOf(const std::string &password) {
  std::string key(32, '\0');
  // Up to 32 bytes the password itself is the key, filled up with zeros: 9 characters are followed
  // by 23 zero bytes. From 33 bytes on, the key is the password's SHA-256 digest.
  if (password.size() <= 32) {
    std::memcpy(key.data(), password.data(), password.size());
  } else {
    UINT8 digest[32];
    crypto::Sha256Context c;
    crypto::Sha256Init(c);
    crypto::Sha256Update(c, reinterpret_cast<const UINT8 *>(password.data()), password.size());
    crypto::Sha256Final(c, digest);
    std::memcpy(key.data(), digest, 32);
  }
  return key;
}

void KeysTest::AddSecondUsbKey(const std::string &folder) {
  // Boot() calls this while looping over the same vector. Since those folders are already listed,
  // nothing is added then and the loop's iterators stay valid.
  if (std::find(secondFolders_.begin(), secondFolders_.end(), folder) == secondFolders_.end()) secondFolders_.push_back(folder);
  auto key = std::make_unique<SecondKey>();
  key->files = std::make_unique<host::FolderFileSystem>(folder);
  key->usb = std::make_unique<host::UsbIoDevice>(host::UsbDeviceConfig{3, 0x0781, 0x5583, 8, 6, 0x50, u"SanDisk", u"Cruzer", u"20051234"});
  key->path = host::DevicePathBuilder().Append(board->Usb()->Pci().Path()).Usb(3, 0).Build();
  host::ProtocolDb &db = platform->Core().Protocols();
  // The null handle makes the first installation create a new one; the USB and file protocols then
  // join it, so all three sit on one handle.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(db.InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, key->path.data()), EFI_SUCCESS);
  ASSERT_EQ(key->usb->Install(db, handle, platform->BootServices()), EFI_SUCCESS);
  ASSERT_EQ(key->files->Install(db, handle), EFI_SUCCESS);
  // Moving the unique_ptr does not move the object, so the path pointer given to the database
  // stays valid.
  secondKeys_.push_back(std::move(key));
}

void KeysTest::ConnectNic() {
  ASSERT_NE(board->Nic(), nullptr);
  platform->BootServices()->ConnectController(board->Nic()->Pci().Handle(), nullptr, nullptr, TRUE);
}

// For the single byte 0x61 the total is 97, and 97 mod 3 = 1 selects groups of 3, 3 and 2 bits,
// giving 0x61, 1, 4, 1.
std::vector<UINT8> ReferenceEncode(const std::vector<UINT8> &password) {
  // Written apart from the firmware's encoder, from the mapping the key files keep.
  UINT8 total = 0;
  for (UINT8 b : password) total = static_cast<UINT8>(total + b);
  static const std::vector<std::vector<int>> kWidths = {{4, 4}, {3, 3, 2}, {2, 2, 2, 2}};
  const auto &widths = kWidths[total % 3];
  std::vector<UINT8> out{total};
  for (UINT8 b : password) {
    int shift = 0;
    for (int w : widths) {
      out.push_back(static_cast<UINT8>((b >> shift) & ((1 << w) - 1)));
      shift += w;
    }
  }
  return out;
}

std::vector<UINT8> Bytes(const std::string &text) { return std::vector<UINT8>(text.begin(), text.end()); }

std::string FixturePath(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/boot/storagekeys/tests/fixtures/" + name; }

std::vector<UINT8> ReadHostFile(const std::string &path) {
  // A file that cannot be opened yields an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(in), {});
}

void WriteHostFile(const std::string &path, const std::vector<UINT8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace storagekeys::testing
