// The post manager stand-in: its boot member boots the first active BootOrder entry it can load,
// and its text members keep what they were given.
#include <gtest/gtest.h>

#include "host/board/boot_board.h"
#include "host/pe/pe_writer.h"
#include "host/disk/device_paths.h"
#include "host/platform.h"
#include "uefi/variable.h"

namespace host {
namespace {

class PostManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BootBoardOptions options;
    board = std::make_unique<BootBoard>(options);
    HostPlatformOptions platformOptions;
    platformOptions.board = [this](HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<HostPlatform>(platformOptions);
    for (const char *name : {"One", "Two"}) {
      board->Esp()->AddFile(u"\\" + std::u16string(name, name + 3) + u".efi", pe::BuildHostProgramPe(name));
      board->Loader()->Register(name, [this, name](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
        ran.push_back(name);
        return EFI_SUCCESS;
      });
    }
  }
  void Option(UINT16 number, UINT32 attributes, const std::u16string &file) {
    const std::vector<UINT8> path = DevicePathBuilder().Append(BootBoard::EspPath()).File(file).Build();
    const std::vector<UINT8> body = BootBoard::LoadOption(attributes, u"x", path);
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
  std::vector<std::string> ran;
};

TEST_F(PostManagerTest, BootsTheFirstActiveEntryThatLoads) {
  Option(1, 0, u"\\One.efi");                     // inactive
  Option(2, LOAD_OPTION_ACTIVE, u"\\Gone.efi");   // does not load
  Option(3, LOAD_OPTION_ACTIVE, u"\\Two.efi");
  Option(4, LOAD_OPTION_ACTIVE, u"\\One.efi");
  Order({1, 2, 3, 4});
  QelPostManager *pm = board->PostManager()->Protocol();
  EXPECT_EQ(pm->Boot(), EFI_SUCCESS);
  EXPECT_EQ(ran, (std::vector<std::string>{"Two"}));
  EXPECT_EQ(board->PostManager()->Booted(), 3);
  UINTN size = 2;
  UINT16 current = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(platform->RuntimeServices()->GetVariable(u"BootCurrent", &kEfiGlobalVariableGuid, &attributes, &size, &current), EFI_SUCCESS);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(attributes, 6u);
}

TEST_F(PostManagerTest, ShortFormsAndDevicePathsAreMadeWholeAsTheBootScreenDoes) {
  // \EFI\BOOT\BOOTX64.EFI on the ESP is the program Two here.
  board->Esp()->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", pe::BuildHostProgramPe("Two"));
  const std::vector<UINT8> nodes = DevicePathNodesOf(BootBoard::EspPath());
  const std::vector<UINT8> hd(nodes.end() - 42, nodes.end());
  struct Case {
    const char *name;
    std::vector<UINT8> path;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"a short form to a file", DevicePathBuilder().Node(hd[0], hd[1], {hd.begin() + 4, hd.end()}).File(u"\\One.efi").Build(), {"One"}},
      {"a short form of the partition alone", DevicePathBuilder().Node(hd[0], hd[1], {hd.begin() + 4, hd.end()}).Build(), {"Two"}},
      {"the partition's path alone", BootBoard::EspPath(), {"Two"}},
      {"a short form of a partition that is not there", DevicePathBuilder().HardDrive(9, 1, 1, {}).File(u"\\One.efi").Build(), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    const std::vector<UINT8> body = BootBoard::LoadOption(LOAD_OPTION_ACTIVE, u"x", c.path);
    ASSERT_EQ(platform->RuntimeServices()->SetVariable(u"Boot0005", &kEfiGlobalVariableGuid, 7, body.size(), body.data()), EFI_SUCCESS);
    Order({5});
    EXPECT_EQ(board->PostManager()->Protocol()->Boot(), c.ran.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(PostManagerTest, ReturnsWithoutBootingWhenToldOrWhenNothingLoads) {
  Option(1, LOAD_OPTION_ACTIVE, u"\\One.efi");
  Order({1});
  board->PostManager()->SetBoots(false);
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_SUCCESS);
  board->PostManager()->SetBoots(true);
  Order({7});
  EXPECT_EQ(board->PostManager()->Protocol()->Boot(), EFI_NOT_FOUND);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(board->PostManager()->BootCalls(), 2);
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
