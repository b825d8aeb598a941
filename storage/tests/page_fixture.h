// The fixture of the drive-security page, SATA port page and SMART tests: the boot side of the
// board (its SATA drives and, when asked, the NVMe disk with its TPer) on an in-memory variable
// store that outlives the boots, the board's HII database with the configuration routing and the
// device-path text, the PCD's temporary erase password, and the driver code running as a test
// image. Each Boot() is a fresh platform; the drives, their state and the variables carry over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/board/boot_board.h"
#include "host/disk/device_path_text.h"
#include "host/hii/config_routing.h"
#include "host/hii/form_browser.h"
#include "host/pcd/pcd_store.h"
#include "host/platform.h"

namespace storage::testing {

class PageBoardTest : public ::testing::Test {
 protected:
  void TearDown() override { EndBoot(); }

  // Options are read at the first Boot(); change them before.
  host::BootBoardOptions options = DefaultOptions();
  static host::BootBoardOptions DefaultOptions();

  void Boot(EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION);
  void EndBoot();
  host::BootBoard &Board() { return *board; }

  std::vector<UINT8> Variable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  EFI_STATUS SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data);
  std::vector<UINT8> SetupBytes() { return Variable(u"Setup", kSetupGuid()); }
  void SetSetupByte(size_t offset, UINT8 value);
  static const EFI_GUID &kSetupGuid();

  // The form set titled `title` as the browser shows it now (empty when there is none).
  std::vector<std::string> Page(const std::string &title);
  // Sets a question as the operator would.
  EFI_STATUS Answer(const std::string &formset, const std::string &question, const std::string &value, bool *reset = nullptr);
  static bool Has(const std::vector<std::string> &lines, const std::string &text);
  static std::string Joined(const std::vector<std::string> &lines);

  std::unique_ptr<host::BootBoard> board;
  std::unique_ptr<host::HostPlatform> platform;
  std::unique_ptr<host::PcdStore> pcd;
  std::unique_ptr<host::hii::HiiConfigRouting> routing;
  std::unique_ptr<host::DevicePathToText> pathText;
  EFI_HANDLE image = nullptr;
};

}  // namespace storage::testing
