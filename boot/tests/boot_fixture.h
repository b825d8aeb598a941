// The fixture of the boot manager's unit tests: the boot board on a fresh platform, the driver code
// running as a test image of its own, probe programs on the ESP that record how they were started,
// and a recorder in place of the status-code router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace boot::testing
