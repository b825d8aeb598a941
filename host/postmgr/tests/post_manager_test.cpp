// The post manager stand-in: its boot member boots BootNext once, else chooses the first active
// BootOrder entry that the
// boot manager's booting service starts (the service is a recorder here; boot/tests boot through
// the real one), and its text members keep what they were given.
#include <gtest/gtest.h>

#include <map>

#include "host/board/boot_board.h"
#include "host/disk/device_paths.h"
#include "host/platform.h"
#include "uefi/protocol/bds.h"
#include "uefi/variable.h"

namespace host {
namespace {

// The boot manager's service as the post manager meets it: which options it was asked to boot,
// and what it answers for each.
struct Service {
  QelBdsBootOption table;
  std::vector<UINT16> asked;
  std::map<UINT16, EFI_STATUS> started;  // options whose loader starts, with the loader's status
};
Service *gService = nullptr;

EFI_STATUS EFIAPI BootOption(QelBdsBootOption *, UINT16 number, BOOLEAN *started) {
  gService->asked.push_back(number);
  const auto it = gService->started.find(number);
  *started = it != gService->started.end() ? TRUE : FALSE;
  return it != gService->started.end() ? it->second : EFI_NOT_FOUND;
}

class PostManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BootBoardOptions options;
    options.bootDevices = false;
    board = std::make_unique<BootBoard>(options);
    HostPlatformOptions platformOptions;
    platformOptions.board = [this](HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<HostPlatform>(platformOptions);
    service.table = {kQelBdsBootOptionRevision, BootOption};
    gService = &service;
  }
  void TearDown() override { gService = nullptr; }
  void InstallService() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform->BootServices()->InstallProtocolInterface(&handle, &kQelBdsBootOptionGuid, EFI_NATIVE_INTERFACE, &service.table), EFI_SUCCESS);
  }
  void Option(UINT16 number, UINT32 attributes) {
    const std::vector<UINT8> body = BootBoard::LoadOption(attributes, u"x", DevicePathBuilder().Append(BootBoard::EspPath()).File(u"\\x.efi").Build());
    const char16_t *hex = u"0123456789ABCDEF";
    std::u16string name = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) name.push_back(hex[(number >> shift) & 0xF]);
    ASSERT_EQ(platform->RuntimeServices()->SetVariable(name.c_str(), &kEfiGlobalVariableGuid, 7, body.size(), body.data()), EFI_SUCCESS);
  }
  void Order(std::vector<UINT16> order) {
    ASSERT_EQ(platform->RuntimeServices()->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, 7, order.size() * 2, order.data()), EFI_SUCCESS);
  }

  std::unique_ptr<BootBoard> board;
  std::unique_ptr<HostPlatform> platform;
  Service service;
};

TEST_F(PostManagerTest, ChoosesTheFirstActiveEntryTheBootManagerStarts) {
  InstallService();
  Option(1, 0);                   // inactive: never asked
  Option(2, LOAD_OPTION_ACTIVE);  // asked, not started
  Option(3, LOAD_OPTION_ACTIVE);  // started; its loader returns EFI_ABORTED
  Option(4, LOAD_OPTION_ACTIVE);
  Order({9, 1, 2, 3, 4});         // Boot0009 does not exist
  service.started = {{3, EFI_ABORTED}, {4, EFI_SUCCESS}};
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_ABORTED) << "the loader's status";
  EXPECT_EQ(service.asked, (std::vector<UINT16>{2, 3}));
  EXPECT_EQ(board->PostManager()->Booted(), 3);
}

TEST_F(PostManagerTest, BootNextGoesFirstOnceAndIsDeletedBeforeItIsTried) {
  InstallService();
  Option(2, 0);  // BootNext boots an option whatever its attributes say
  Option(3, LOAD_OPTION_ACTIVE);
  Order({3});
  const UINT16 next = 2;
  EFI_RUNTIME_SERVICES *rt = platform->RuntimeServices();
  ASSERT_EQ(rt->SetVariable(u"BootNext", &kEfiGlobalVariableGuid, 7, sizeof(next), &next), EFI_SUCCESS);
  service.started = {{2, EFI_SUCCESS}, {3, EFI_SUCCESS}};
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  EXPECT_EQ(service.asked, std::vector<UINT16>{2});
  EXPECT_EQ(board->PostManager()->Booted(), 2);
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(u"BootNext", &kEfiGlobalVariableGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
  // The next boot goes by BootOrder again; a BootNext that does not start leads to it as well, and
  // one of another size is dropped unread.
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  EXPECT_EQ(service.asked, (std::vector<UINT16>{2, 3}));
  const UINT16 missing = 9;
  ASSERT_EQ(rt->SetVariable(u"BootNext", &kEfiGlobalVariableGuid, 7, sizeof(missing), &missing), EFI_SUCCESS);
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  EXPECT_EQ(service.asked, (std::vector<UINT16>{2, 3, 9, 3}));
  const UINT32 odd = 2;
  ASSERT_EQ(rt->SetVariable(u"BootNext", &kEfiGlobalVariableGuid, 7, sizeof(odd), &odd), EFI_SUCCESS);
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  EXPECT_EQ(service.asked, (std::vector<UINT16>{2, 3, 9, 3, 3}));
  EXPECT_EQ(rt->GetVariable(u"BootNext", &kEfiGlobalVariableGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(PostManagerTest, ReturnsWithoutBootingWhenToldWhenNothingStartsOrWithoutTheBootManager) {
  Option(1, LOAD_OPTION_ACTIVE);
  Order({1});
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_NOT_READY) << "no boot manager to boot through";
  InstallService();
  board->PostManager()->SetBoots(false);
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  EXPECT_TRUE(service.asked.empty());
  board->PostManager()->SetBoots(true);
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_NOT_FOUND) << "the one option was not started";
  EXPECT_EQ(service.asked, std::vector<UINT16>{1});
  Order({7});
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_NOT_FOUND);
  EXPECT_EQ(board->PostManager()->BootCalls(), 4);
  EXPECT_EQ(board->PostManager()->Booted(), 0xFFFF);
}

TEST_F(PostManagerTest, TextSlotsKeepWhatTheyWereGiven) {
  QelPostManager *pm = board->PostManager()->Protocol();
  EXPECT_EQ(pm->DisplayString(u"Press F2"), EFI_SUCCESS);
  EXPECT_EQ(pm->DrawString(u"POST 0x55", 0, 0, 4, {0, 0, 0xFF, 0}, {0, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(pm->PrepareScreen(), EFI_SUCCESS);
  EXPECT_EQ(pm->SetCursor(3, 17), EFI_SUCCESS);
  UINTN column = 0, row = 0;
  EXPECT_EQ(pm->GetCursor(&column, &row), EFI_SUCCESS);
  EXPECT_EQ(column, 3u);
  EXPECT_EQ(row, 17u);
  EXPECT_EQ(board->PostManager()->Printed(), (std::vector<std::u16string>{u"Press F2", u"POST 0x55"}));
  EXPECT_EQ(pm->Reserved2, nullptr);
  EXPECT_EQ(pm->Reserved4, nullptr);
}

}  // namespace
}  // namespace host
