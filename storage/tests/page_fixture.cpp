/*
 * Builds a simulated platform for each boot, takes it down again, and lets tests reach UEFI
 * variables and setup pages through it. Boot ends any earlier boot, attaches the board and
 * services to a new platform, starts the libraries, clears the drivers' global state and sees that
 * Setup exists. The board outlives EndBoot, so a later Boot in the same test meets the same
 * hardware. The variable and page helpers use the current platform and so need a Boot first.
 */
#include "storage/tests/page_fixture.h"

#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/ata_security.h"
#include "storage/config_access.h"
#include "storage/hdd_smart/hdd_smart.h"
#include "storage/sata_port_info/sata_port_info.h"
#include "storage/security_erase/security_erase.h"
#include "storage/tcg/tcg_functions.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/pcd.h"

namespace storage::testing {

host::BootBoardOptions PageBoardTest::DefaultOptions() {
  host::BootBoardOptions o;
  o.ownVariables = true;
  o.hii = true;
  o.bootDevices = false;
  o.espLoader = true;
  o.smartBusDrivers = false;
  o.postManagerBoots = false;
  return o;
}

const EFI_GUID &PageBoardTest::kSetupGuid() { return kSetupVariableGuid; }

// The ASSERTs leave only this function, so a caller carries on after a failed boot.
void PageBoardTest::Boot(EFI_BOOT_MODE mode) {
  EndBoot();
  if (!board) board = std::make_unique<host::BootBoard>(options);
  pcd = std::make_unique<host::PcdStore>();
  routing = std::make_unique<host::hii::HiiConfigRouting>();
  pathText = std::make_unique<host::DevicePathToText>();
  host::HostPlatformOptions platformOptions;
  platformOptions.bootMode = mode;
  // The callback goes through p because the platform member is assigned only once the constructor
  // has returned.
  platformOptions.board = [this](host::HostPlatform &p) {
    const std::vector<UINT8> temporary = {'7', '3', '0', '5', '8', '2', '9', '4', '6', 0};
    pcd->DefinePtr(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword, temporary, 33);
    pcd->Install(p.BootServices());
    board->Attach(p);
    routing->Install(p.BootServices());
    pathText->Install(p.BootServices());
  };
  platform = std::make_unique<host::HostPlatform>(platformOptions);
  image = platform->CreateTestImage("StorageDrivers");
  platform->Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(StatusCodeLibInit(), EFI_SUCCESS);
  // This state is global to the process, so without the resets a test would start with what the
  // one before it left behind.
  support::ResetState();
  ResetEraseState();
  ConfigAccess() = ConfigAccessState{};
  TcgResetFunctionState();
  ResetPortInfoState();
  ResetSmartState();
  // Only a missing Setup is created, zero-filled at full size; one that is already there keeps its
  // values.
  if (SetupBytes().empty()) SetVariable(u"Setup", kSetupVariableGuid, 0x7, std::vector<UINT8>(kSetupVariableSize, 0));
}

// Does nothing without a platform, so the first Boot and repeated calls are fine. Driver state is
// cleared while the platform still exists.
void PageBoardTest::EndBoot() {
  if (!platform) return;
  ResetAtaState();
  support::ResetState();
  ResetEraseState();
  platform.reset();
  pcd.reset();
}

// The first call passes size 0 to learn the length, the second reads the data. A missing variable,
// an empty one and a failed read all give an empty vector.
std::vector<UINT8> PageBoardTest::Variable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes) {
  UINTN size = 0;
  EFI_RUNTIME_SERVICES *rt = platform->RuntimeServices();
  if (rt->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<UINT8> data(size);
  if (rt->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, &size, data.data()) != EFI_SUCCESS) return {};
  return data;
}

// Empty data makes this a deletion under the UEFI rules for SetVariable.
EFI_STATUS PageBoardTest::SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data) {
  return platform->RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, data.size(), data.data());
}

// Rewrites the whole variable with one byte changed, so the others keep their values. The offset
// is not checked and must be below kSetupVariableSize. Attributes 0x7 are non-volatile, boot and
// runtime access.
void PageBoardTest::SetSetupByte(size_t offset, UINT8 value) {
  std::vector<UINT8> setup = SetupBytes();
  ASSERT_EQ(setup.size(), kSetupVariableSize);
  setup[offset] = value;
  ASSERT_EQ(SetVariable(u"Setup", kSetupVariableGuid, 0x7, setup), EFI_SUCCESS);
}

// Loads the forms afresh on each call, so the lines show the current settings. The first page with
// the title wins; none gives an empty list.
std::vector<std::string> PageBoardTest::Page(const std::string &title) {
  host::hii::FormBrowser browser(platform->BootServices());
  EXPECT_EQ(browser.Load(), EFI_SUCCESS);
  EXPECT_TRUE(browser.Problems().empty());
  for (const host::hii::BrowserPage &page : browser.Pages())
    if (browser.Text(page, page.formset.title) == title) return browser.Render(page);
  return {};
}

// The browser's message is dropped, so a caller sees only the status and, if it passed a pointer,
// whether a reset is required.
EFI_STATUS PageBoardTest::Answer(const std::string &formset, const std::string &question, const std::string &value, bool *reset) {
  host::hii::FormBrowser browser(platform->BootServices());
  EXPECT_EQ(browser.Load(), EFI_SUCCESS);
  bool resetRequired = false;
  std::string message;
  const EFI_STATUS status = browser.Apply({formset, question, value}, &resetRequired, &message);
  if (reset != nullptr) *reset = resetRequired;
  return status;
}

bool PageBoardTest::Has(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string PageBoardTest::Joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

}  // namespace storage::testing
