// The out-of-band hook on Setup: which URIs stay, the network settings switched on and kept, the
// blank URI that removes the HTTP options and puts the settings back, and what the hook leaves
// alone (other variables, short images, a NetworkStackVar it could not read).
#include <cstring>

#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "netboot/http_boot_provision/tests/provision_fixture.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

class OobSetupTest : public ProvisionTest {
 protected:
  void SetUp() override {
    ProvisionTest::SetUp();
    SetBootMode(1);
    ASSERT_EQ(SetVariable(u"NetworkStackVar", kNetworkStackVarGuid, 7, kStack), EFI_SUCCESS);
  }
  void SetBootMode(UINT8 mode) {
    std::vector<UINT8> priorities(130, 0);
    priorities[0] = mode;
    ASSERT_EQ(SetVariable(u"FixedBootPriorities", kFixedBootOrderGuid, 7, priorities), EFI_SUCCESS);
  }
  // The hook on a copy of the image, as the BMC side delivers it.
  std::vector<UINT8> Deliver(std::vector<UINT8> image, const std::u16string &name = u"Setup", const EFI_GUID &guid = kSetupVariableGuid) {
    std::u16string n = name;
    EFI_GUID g = guid;
    EXPECT_EQ(OnOobSetupWrite(&State().hook, reinterpret_cast<CHAR16 *>(n.data()), &g, image.data(), image.size()), EFI_SUCCESS);
    return image;
  }
  std::vector<UINT8> Stack() { return Variable(u"NetworkStackVar", kNetworkStackVarGuid).value_or(std::vector<UINT8>{}); }
  bool OpRomFlag() { return Variable(u"HvxNetworkOpRomFlag", kSetupVariableGuid).has_value(); }
  // IPv4 HTTP off, IPv6 HTTP on, the further switch on, the stack off.
  const std::vector<UINT8> kStack = {0, 0x11, 1, 0x33, 0x44, 0x55, 0, 1};
};

TEST_F(OobSetupTest, HttpUrisSwitchTheStackOnAndOtherSchemesAreWiped) {
  std::vector<UINT8> image = EmptySetup();
  image[kSetupNetworkMode] = 2;
  SetSlot(image, 0, 1, 0, u"A", u"HTTPS://Server/a.efi");
  SetSlot(image, 1, 2, 1, u"B", u"Http://server/b.efi");
  SetSlot(image, 2, 3, 0, u"C", u"ftp://server/c.efi");
  SetSlot(image, 3, 4, 0, u"D", u"http:/server/d.efi");
  SetSlot(image, 4, 5, 0, u"E", u"httpx://server/e.efi");
  const std::vector<UINT8> out = Deliver(image);
  EXPECT_EQ(SlotText(out, 0, true), u"HTTPS://Server/a.efi") << "kept as sent";
  EXPECT_EQ(SlotText(out, 1, true), u"Http://server/b.efi");
  for (size_t i : {2, 3, 4}) {
    EXPECT_EQ(SlotText(out, i, true), u"") << i;
    EXPECT_EQ(SlotText(out, i, false), std::u16string(1, char16_t(u'A' + i))) << "only the URI goes";
  }
  EXPECT_EQ(out[kSetupNetworkMode], kNetworkModeHttpForced);
  EXPECT_EQ(out[kSetupNetworkBackup], 0x0C) << "303 was not 4, IPv4 off, IPv6 on, the switch on";
  EXPECT_EQ(Stack(), (std::vector<UINT8>{1, 0x11, 0, 0x33, 0x44, 0x55, 1, 1}));
  EXPECT_TRUE(OpRomFlag());
  // Nothing but those bytes and slots changed.
  std::vector<UINT8> expected = image;
  expected[kSetupNetworkMode] = kNetworkModeHttpForced;
  expected[kSetupNetworkBackup] = 0x0C;
  for (size_t i : {2, 3, 4}) std::memset(expected.data() + kSetupHttpSlots + i * kHttpBootSlotSize + kSlotUri, 0, 2 * kSlotUriChars);
  EXPECT_EQ(out, expected);
}

TEST_F(OobSetupTest, LegacyOnlyBootWipesEveryUriAndChangesNothingElse) {
  for (bool readable : {true, false}) {
    if (readable)
      SetBootMode(0);
    else
      gRT->SetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, 0, 0, nullptr);
    std::vector<UINT8> image = EmptySetup();
    SetSlot(image, 0, 1, 0, u"A", u"http://server/a.efi");
    SetSlot(image, 7, 1, 1, u"H", u"https://server/h.efi");
    const std::vector<UINT8> out = Deliver(image);
    EXPECT_EQ(SlotText(out, 0, true), u"") << readable;
    EXPECT_EQ(SlotText(out, 7, true), u"");
    EXPECT_EQ(out[kSetupNetworkMode], 0);
    EXPECT_EQ(out[kSetupNetworkBackup], kNoNetworkBackup);
    EXPECT_EQ(Stack(), kStack);
    EXPECT_FALSE(OpRomFlag());
  }
}

TEST_F(OobSetupTest, TheFirstBackupSurvivesLaterEnablingWrites) {
  std::vector<UINT8> image = EmptySetup();
  image[kSetupNetworkMode] = kNetworkModeHttpForced;
  SetSlot(image, 0, 1, 0, u"A", u"http://server/a.efi");
  std::vector<UINT8> out = Deliver(image);
  ASSERT_EQ(out[kSetupNetworkBackup], 0x0D);
  // The second write comes with the stack as the first left it.
  out[kSetupNetworkMode] = 1;
  out = Deliver(out);
  EXPECT_EQ(out[kSetupNetworkBackup], 0x0D);
}

TEST_F(OobSetupTest, ABlankUriRemovesTheHttpOptionsAndRestoresTheSettings) {
  AddOption(1, u"Disk", "");
  AddOption(2, u"Lab#1", "http://server/a.efi");
  AddOption(3, u"Lab#2", "HTTPS://server/b.efi");
  AddOption(4, u"Pxe", "ftp://server/c");  // a URI node, not HTTP: it stays
  std::vector<UINT8> image = EmptySetup();
  image[kSetupNetworkMode] = kNetworkModeHttpForced;
  image[kSetupNetworkBackup] = 0x0A;  // 303 was not 4, IPv4 HTTP on, the switch on
  SetSlot(image, 0, 0, 0, u"", u" ");
  const std::vector<UINT8> out = Deliver(image);
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 4}));
  EXPECT_EQ(Description(2), u"<none>");
  EXPECT_EQ(Description(3), u"<none>");
  EXPECT_EQ(out[kSetupNetworkMode], 1) << "a mode that was not 4 comes back as 1";
  EXPECT_EQ(out[kSetupNetworkBackup], kNoNetworkBackup);
  EXPECT_EQ(Stack(), (std::vector<UINT8>{0, 0x11, 1, 0x33, 0x44, 0x55, 1, 0}));
  EXPECT_EQ(SlotText(out, 0, true), u" ") << "the restore leaves the slots alone";

  // No backup held: the options still go, the settings stay.
  AddOption(5, u"Lab#3", "http://server/c.efi");
  std::vector<UINT8> again = out;
  again[kSetupNetworkMode] = 7;
  EXPECT_EQ(Deliver(again)[kSetupNetworkMode], 7);
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{1, 4}));
}

TEST_F(OobSetupTest, ABlankUriWithADescriptionRemovesThatOptionOnly) {
  AddOption(2, u"Lab#1", "http://server/a.efi");
  AddOption(3, u"Lab#2", "http://server/b.efi");
  std::vector<UINT8> image = EmptySetup();
  image[kSetupNetworkMode] = kNetworkModeHttpForced;
  image[kSetupNetworkBackup] = 0x01;
  SetSlot(image, 0, 0, 0, u"Lab#1", u" ");
  SetSlot(image, 1, 1, 0, u"New", u"http://server/new.efi");
  const std::vector<UINT8> out = Deliver(image);
  EXPECT_EQ(BootOrder(), std::vector<UINT16>{3});
  // Another HTTP option remains: the enable path runs, and the blank is no URI.
  EXPECT_EQ(SlotText(out, 0, true), u"");
  EXPECT_EQ(SlotText(out, 1, true), u"http://server/new.efi");
  EXPECT_EQ(out[kSetupNetworkBackup], 0x01) << "the backup held is kept";
  EXPECT_EQ(out[kSetupNetworkMode], kNetworkModeHttpForced);
}

TEST_F(OobSetupTest, WhatTheHookDoesNotOwnIsLeftAlone) {
  std::vector<UINT8> image = EmptySetup();
  SetSlot(image, 0, 1, 0, u"A", u"ftp://server/a.efi");
  const EFI_GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(Deliver(image, u"Setup", other), image);
  EXPECT_EQ(Deliver(image, u"Setup2"), image);
  EXPECT_EQ(Deliver(image, u"setup"), image);
  std::vector<UINT8> shortImage(image.begin(), image.end() - 1);
  EXPECT_EQ(Deliver(shortImage), shortImage);
  EXPECT_EQ(OnOobSetupWrite(nullptr, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Stack(), kStack);
}

TEST_F(OobSetupTest, ANetworkStackVarThatCannotBeReadIsNeverWritten) {
  std::vector<UINT8> image = EmptySetup();
  SetSlot(image, 0, 1, 0, u"A", u"http://server/a.efi");
  // Larger than the hook reads: left as it is (a write with what was not read would cut it).
  const std::vector<UINT8> large = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(SetVariable(u"NetworkStackVar", kNetworkStackVarGuid, 7, large), EFI_SUCCESS);
  std::vector<UINT8> out = Deliver(image);
  EXPECT_EQ(Stack(), large);
  EXPECT_EQ(out[kSetupNetworkMode], kNetworkModeHttpForced);
  EXPECT_EQ(out[kSetupNetworkBackup], 0x00) << "taken from a zeroed buffer";
  // Missing: not made.
  gRT->SetVariable(u"NetworkStackVar", &kNetworkStackVarGuid, 0, 0, nullptr);
  Deliver(image);
  EXPECT_FALSE(Variable(u"NetworkStackVar", kNetworkStackVarGuid));
  // Shorter than 8 bytes: written back at its own size and attributes.
  ASSERT_EQ(SetVariable(u"NetworkStackVar", kNetworkStackVarGuid, 3, {0, 0, 1}), EFI_SUCCESS);
  Deliver(image);
  UINT32 attributes = 0;
  EXPECT_EQ(Variable(u"NetworkStackVar", kNetworkStackVarGuid, &attributes), (std::vector<UINT8>{1, 0, 0}));
  EXPECT_EQ(attributes, 3u);
}

TEST_F(OobSetupTest, RemovingNeedsExactlyOneBlankAndABootOrder) {
  AddOption(2, u"Lab#1", "http://server/a.efi");
  EXPECT_EQ(DeleteHttpBootOptions(u"", "  "), EFI_UNSUPPORTED);
  EXPECT_EQ(DeleteHttpBootOptions(u"", ""), EFI_UNSUPPORTED);
  EXPECT_EQ(DeleteHttpBootOptions(u"Other", " "), EFI_NOT_READY) << "nothing deleted";
  EXPECT_EQ(BootOrder(), std::vector<UINT16>{2});
  gRT->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, 0, 0, nullptr);
  EXPECT_EQ(DeleteHttpBootOptions(u"", " "), EFI_UNSUPPORTED);
  EXPECT_EQ(Description(2), u"Lab#1");
}

}  // namespace
}  // namespace netboot::testing
