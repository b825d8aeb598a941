// The storage-key tests' board: the boot board with its Opal 2 NVMe drive, the TPM NV model, a key
// server in memory and up to two USB keys over temporary folders; the feature's code runs as a
// test image. The board outlives the boots (its variables, the drive's TPer and the TPM's NV
// storage persist), and each Boot() is a power-on with a fresh platform.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/storagekeys/kestrune.h"
#include "host/board/boot_board.h"
#include "host/core/reset.h"
#include "host/kms/kms_backend.h"
#include "host/platform.h"
#include "host/tpm/tpm_nv_model.h"

namespace storagekeys::testing {

struct BoardSetup {
  bool tpm = true;
  bool kmsNeedsNetwork = false;
  std::string usbKey;  // folder of the first USB key ("" none)
  bool usbKeyReadOnly = false;
  host::SscKind ssc = host::SscKind::Opal2;
  bool ownership = true;
};

class KeysTest : public ::testing::Test {
 public:
  KeysTest();
  ~KeysTest() override;
  void SetUp() override;
  void TearDown() override;

  // A new board (the old one goes) and its first power-on.
  void NewBoard(BoardSetup setup = {});
  // A power-on of the same board: a fresh platform, the feature's state started afresh.
  void Boot();
  void Shutdown();

  // The feature's steps in the control flow's order (12, 13, 21-24, 30-41, 53); the reset or halt
  // that ended them, if any.
  std::optional<host::ResetException> RunKeySteps();

  EFI_STATUS SetVariable(const std::u16string &name, const EFI_GUID &guid, const std::vector<UINT8> &data, UINT32 attributes = 3);
  std::optional<std::vector<UINT8>> GetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  void SetModes(UINT8 config, std::vector<UINT8> kmip, std::vector<UINT8> tpm, std::vector<UINT8> usb);

  std::string Screen() const;
  host::TcgTper &Tper() { return *board->NvmeTper(); }
  // The drive key a password gives (zero-padded, or its SHA-256 above 32 bytes).
  static std::string KeyOf(const std::string &password);
  // A second USB key, as a plain FolderFileSystem on a USB path of its own, installed at once.
  void AddSecondUsbKey(const std::string &folder);
  std::string TempFolder(const std::string &name);
  // The board's NIC connected (its interface gets EfiIp4Config2).
  void ConnectNic();

  BoardSetup setup;
  host::TpmNvModel tpm;
  host::MemoryKmsBackend kms;
  std::unique_ptr<host::BootBoard> board;
  std::unique_ptr<host::HostPlatform> platform;
  EFI_HANDLE image = nullptr;
  std::string tempRoot;
  std::vector<std::string> folders;

 private:
  struct SecondKey;
  std::vector<std::unique_ptr<SecondKey>> secondKeys_;
  std::vector<std::string> secondFolders_;
};

// The system-hash encoding of a password, as the tests' independent reference writes it.
std::vector<UINT8> ReferenceEncode(const std::vector<UINT8> &password);
std::vector<UINT8> Bytes(const std::string &text);
std::string FixturePath(const std::string &name);
std::vector<UINT8> ReadHostFile(const std::string &path);
void WriteHostFile(const std::string &path, const std::vector<UINT8> &bytes);

}  // namespace storagekeys::testing
