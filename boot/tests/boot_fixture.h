// The fixture of the boot manager's unit tests: the boot board on a fresh platform, the driver code
// running as a test image of its own, probe programs on the ESP that record how they were started,
// and a recorder in place of the status-code router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_option_list.h"
#include "host/board/boot_board.h"
#include "host/platform.h"

namespace boot::testing {

struct ProbeRun {
  std::string program;
  std::vector<UINT8> loadOptions;
  std::vector<UINT8> filePath;  // the LoadedImage's FilePath
};

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // A new board and platform; the previous ones go first.
  void Start(host::BootBoardOptions board = {}, EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION);
  void Stop();

  // Variables through the platform's run-time table.
  EFI_STATUS SetVariable(const std::u16string &name, const std::vector<UINT8> &data, UINT32 attributes = 7, const EFI_GUID *guid = nullptr);
  std::optional<std::vector<UINT8>> GetVariable(const std::u16string &name, UINT32 *attributes = nullptr, const EFI_GUID *guid = nullptr);

  // A PE file on the ESP standing for program `name`, which records its run and returns `result`.
  void AddProbe(const std::u16string &path, const std::string &name, EFI_STATUS result = EFI_SUCCESS);
  // An ordinary PE file (no program named) of the given subsystem.
  void AddPlainImage(const std::u16string &path, UINT16 subsystem);

  // The driver's strings published in the board's HII database (the board needs options.hii), as
  // the driver entry and step 56 leave them.
  void PublishStrings();

  // Progress and error codes reported through the status-code router.
  void InstallStatusCodeRecorder();
  // Counts the listeners of the ready-to-boot group that ran.
  void ListenToReadyToBoot();

  std::unique_ptr<host::BootBoard> board;
  std::unique_ptr<host::HostPlatform> platform;
  EFI_HANDLE image = nullptr;

 public:
  static std::vector<ProbeRun> &Runs();
  static std::vector<UINT32> &Codes();
  static int &ReadyToBootCount();
};

// Device-path bytes as a pointer.
inline const EFI_DEVICE_PATH_PROTOCOL *Path(const std::vector<UINT8> &bytes) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }

// An option record as a test lays it out; Add puts a pool copy at the end of the boot manager's list.
struct OptionLayout {
  UINT16 number = 0xFFFF;
  UINT32 priority = 0xFFFFFFFF;
  std::vector<UINT8> paths;  // the whole file path list
  std::u16string description = u"x";
  UINT32 attributes = 1;
  bool tagged = false;
  bool header = false;
  UINT32 tag = 0xFFFFFFFF;
  std::vector<UINT8> optional;
  UINT16 bbsIndex = 0xFFFF;
  BBS_TABLE *entry = nullptr;
  EFI_HANDLE handle = nullptr;
};
BootOption *Add(const OptionLayout &layout);

std::u16string Text(const CHAR16 *text);
std::vector<UINT8> PathList(const BootOption &option);
std::vector<UINT8> Optional(const BootOption &option);
// Numbers of the list's options in list order.
std::vector<UINT16> Numbers();
// Descriptions of the list's options in list order.
std::vector<std::u16string> Descriptions();
// UINT16 values as little-endian bytes (a BootOrder).
std::vector<UINT8> Le16(std::initializer_list<UINT16> values);
std::vector<UINT16> AsUint16(const std::vector<UINT8> &bytes);
std::string Shell(const std::string &command);
std::vector<UINT8> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<UINT8> &bytes);
std::string FixturePath(const std::string &name);
// The parts one after the other.
std::vector<UINT8> Cat(std::initializer_list<std::vector<UINT8>> parts);
// The boot board for steps run one by one: no post manager, no loader on the ESP, an HII
// database of its own; optionally a legacy BIOS with its BBS table.
host::BootBoardOptions StepBoard(bool legacy = false, std::vector<BBS_TABLE> table = {});
// efibootdump's reading of a Boot#### body, as it reads an efivarfs file; "" without efibootdump.
bool HaveEfibootdump();
std::string Efibootdump(const std::vector<UINT8> &body);

}  // namespace boot::testing
