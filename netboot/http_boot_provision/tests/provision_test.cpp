// The provisioning against the HTTP boot driver's form on several cards: the three modes, the
// shared description of mode 0, what is recorded for the boot order, the form search with and
// without SMBIOS records, the PCI place of a path, and Setup images and options that do not
// hold together.
#include <cstring>

#include "boot/groups/hvx_boot_order.h"
#include "host/disk/device_paths.h"
#include "host/pci/pci_io_device.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "netboot/http_boot_provision/tests/provision_fixture.h"
#include "uefi/board_variables.h"
#include "uefi/http_boot.h"
#include "uefi/variable.h"

namespace netboot::testing {
namespace {

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }
// Keeps the low byte of each character, which is exact for the ASCII texts used here and lets a
// failure print readable text.
std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// Drives one provisioning run and reads its results from three places: what the cards' forms
// received, the boot variables and the Setup image. Cards count from 0 in these helpers, while a
// slot's instance counts from 1, so instance 2 is CardAt(1).
class ProvisionSlotsTest : public ProvisionTest {
 protected:
  // Setup written, the notification run, Setup read back.
  std::vector<UINT8> Provision(const std::vector<UINT8> &setup) {
    EXPECT_EQ(SetVariable(u"Setup", kSetupVariableGuid, 7, setup), EFI_SUCCESS);
    ProvisionHttpBootSlots(nullptr, nullptr);
    // Setup must still exist after the run, as the optional is opened unchecked. An empty image
    // would delete the variable, so it cannot be tested through this helper.
    return *Variable(u"Setup", kSetupVariableGuid);
  }
  // The description of the option each card's form made last.
  std::u16string MadeBy(size_t card) {
    const auto &made = http->CardAt(card).madeOptions;
    return made.empty() ? u"<none>" : Description(made.back());
  }
  static std::u16string Uri(const std::string &text) { return std::u16string(text.begin(), text.end()); }
  // Gives 0xFFFF when the variable is absent or not exactly two bytes, which the tests read as no
  // option hooked.
  UINT16 HookedOption() {
    auto hook = Variable(u"HvxHookBootOption", kHvxHookBootOptionGuid);
    return hook && hook->size() == 2 ? static_cast<UINT16>((*hook)[0] | (*hook)[1] << 8) : 0xFFFF;
  }
  // Entry i is two bytes, low byte first, at offset 2 * i of the list; the caller checks the count
  // separately.
  static UINT16 ListEntry(const std::vector<UINT8> &setup, size_t i) {
    return static_cast<UINT16>(setup[kSetupHttpOptionList + 2 * i] | setup[kSetupHttpOptionList + 2 * i + 1] << 8);
  }
};

TEST_F(ProvisionSlotsTest, ModeZeroOffersSlotZeroToEveryCardWithItsNumber) {
  for (UINT8 i = 0; i < 8; ++i) AddCard(i);
  struct Case {
    std::u16string base;
    std::u16string expectedBase;
  } cases[] = {
      {u"Lab", u"Lab"},
      // 73 characters and the suffix fill the form's 76 with the terminator.
      {Repeat(u'a', 73), Repeat(u'a', 73)},
      // Longer bases are cut, never the suffix: each card keeps an option of its own.
      {Repeat(u'b', 74), Repeat(u'b', 73)},
      {Repeat(u'c', 75), Repeat(u'c', 73)},
  };
  for (const Case &c : cases) {
    std::vector<UINT8> setup = EmptySetup();
    SetSlot(setup, 0, 0, 0, c.base, u"http://192.168.0.1/boot.efi");
    const std::vector<UINT8> after = Provision(setup);
    // Card index 0 gets #1 and index 7 gets #8. Base and suffix are compared together, so a cut
    // that took the suffix would fail here.
    for (size_t card = 0; card < 8; ++card) EXPECT_EQ(Narrow(MadeBy(card)), Narrow(c.expectedBase + u"#" + char16_t(u'1' + card))) << card;
    // Every card's option survived the ones made after it.
    size_t named = 0;
    // Counts the options still in BootOrder by the first three characters of the base, which
    // differ between the cases. If one card's turn had deleted another's option, the count would
    // be below 8.
    for (UINT16 number : BootOrder()) named += Description(number).find(c.expectedBase.substr(0, 3)) == 0;
    EXPECT_EQ(named, 8u) << Narrow(c.base).size();
    EXPECT_EQ(after[kSetupHttpApplied], 1);
    EXPECT_EQ(SlotText(after, 0, true), u"") << "slot 0 is cleared after card 8";
    EXPECT_EQ(SlotText(after, 0, false), u"");
    // Empties the order for the next case; a size of 0 deletes the variable. The Boot####
    // variables themselves stay but are no longer listed.
    gRT->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, 0, 0, nullptr);
  }
}

TEST_F(ProvisionSlotsTest, ModeZeroClearsSlotZeroOnlyAfterTheLastCard) {
  AddCard(0);
  AddCard(1);
  // Cards 3 to 8 have no form: their turns fail, and slot 0 is still cleared at the end.
  std::vector<UINT8> setup = EmptySetup();
  SetSlot(setup, 0, 0, 0, u"Lab", u"http://x/a");
  const std::vector<UINT8> after = Provision(setup);
  EXPECT_EQ(Narrow(MadeBy(0)), "Lab#1");
  EXPECT_EQ(Narrow(MadeBy(1)), "Lab#2");
  // One route on the first card shows that the turns of the missing cards did not fall back to a
  // card that exists.
  EXPECT_EQ(http->CardAt(0).routes, 1);
  EXPECT_EQ(SlotText(after, 0, true), u"");
}

TEST_F(ProvisionSlotsTest, ModeOneRecordsEachMadeOptionInSetup) {
  AddCard(0);
  AddCard(1);
  AddCard(2);
  std::vector<UINT8> setup = EmptySetup();
  setup[kSetupProvisionMode] = 1;
  // Without the restart the two options made below would bring the count to 9, or land behind
  // seven old entries.
  setup[kSetupHttpOptionCount] = 7;  // stale: the run starts the list again
  SetSlot(setup, 0, 2, 0, u"Second", u"http://x/two");
  SetSlot(setup, 3, 3, 1, u"Third", u"HTTPS://X/Three");
  SetSlot(setup, 5, 0, 0, u"Unused", u"http://x/unused");  // instance 0: not in use, left alone
  SetSlot(setup, 6, 1, 0, u"", u"http://x/nodescription");
  // Slots 0 and 3 name instances 2 and 3 and make one option each, listed in slot order. Slot 6
  // names the first card but has no description, so that card makes no option.
  const std::vector<UINT8> after = Provision(setup);
  ASSERT_EQ(after[kSetupHttpOptionCount], 2);
  EXPECT_EQ(ListEntry(after, 0), http->CardAt(1).madeOptions.at(0));
  EXPECT_EQ(ListEntry(after, 1), http->CardAt(2).madeOptions.at(0));
  EXPECT_EQ(http->CardAt(2).data[kHttpBootConfigIpVersion], 1);
  EXPECT_EQ(after[kSetupHttpApplied], 1);
  EXPECT_EQ(SlotText(after, 0, true), u"");
  EXPECT_EQ(SlotText(after, 3, true), u"");
  EXPECT_EQ(SlotText(after, 5, true), u"http://x/unused");
  EXPECT_EQ(SlotText(after, 6, true), u"") << "a slot without a description is skipped and cleared";
  EXPECT_TRUE(http->CardAt(0).madeOptions.empty());
  // The hook variable belongs to mode 2; mode 1 reports its options only through the list in
  // Setup.
  EXPECT_FALSE(Variable(u"HvxHookBootOption", kHvxHookBootOptionGuid));
}

TEST_F(ProvisionSlotsTest, ModeTwoBootsTheFirstAppliedSlotFirst) {
  for (UINT8 i = 0; i < 3; ++i) AddCard(i);
  std::vector<UINT8> setup = EmptySetup();
  setup[kSetupProvisionMode] = 2;
  // A failed slot must not claim the first place, so slot 1 is the first one applied and the hook
  // names the option of the third card. Slots 2 and 3 succeed later and must not replace it.
  SetSlot(setup, 0, 4, 0, u"NoCard", u"http://x/none");  // no fourth card: skipped
  SetSlot(setup, 1, 3, 0, u"C", u"http://x/c");
  SetSlot(setup, 2, 1, 0, u"A", u"http://x/a");
  SetSlot(setup, 3, 2, 0, u"B", u"http://x/b");
  const std::vector<UINT8> after = Provision(setup);
  EXPECT_EQ(HookedOption(), http->CardAt(2).madeOptions.at(0));
  // The list in Setup stays empty in this mode, yet the slots are cleared, including the one whose
  // card is missing.
  EXPECT_EQ(after[kSetupHttpOptionCount], 0);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(SlotText(after, i, true), u"") << i;
  UINT32 attributes = 0;
  Variable(u"HvxHookBootOption", kHvxHookBootOptionGuid, &attributes);
  // Without the non-volatile bit the choice does not outlast a reset.
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
}

TEST_F(ProvisionSlotsTest, TheOptionsOfTheDescriptionMakeWayAndTheShadowFollows) {
  AddCard(0);
  AddOption(1, u"Disk", "");
  AddOption(2, u"Lab#1", "http://old/a");
  // The shadow starts equal to the order {1, 2}, so the comparison after the run shows only what
  // the run did.
  ASSERT_EQ(boot::SaveHvxBootOrder(), EFI_SUCCESS);
  std::vector<UINT8> setup = EmptySetup();
  SetSlot(setup, 0, 0, 0, u"Lab", u"http://new/a");
  Provision(setup);
  const std::vector<UINT16> order = BootOrder();
  // Boot0002 is gone and its place in the order is taken by a new option under another number. The
  // unrelated option 1 keeps its place at the front.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(Description(2), u"<none>");
  EXPECT_EQ(Narrow(Description(order[1])), "Lab#1");
  // The shadow differed once the old option went, so the new one counts as a change: as the
  // boot manager reads it, an option that vanished and one that came.
  BOOLEAN changed = FALSE;
  ASSERT_EQ(boot::CompareHvxBootOrder(&changed), EFI_SUCCESS);
  EXPECT_TRUE(changed);

  // With nothing to delete, the card's new option is taken into the shadow.
  std::vector<UINT8> again = EmptySetup();
  SetSlot(again, 0, 0, 0, u"Other", u"http://new/b");
  // Brings shadow and order level again. The description Other#1 matches no option, so this run
  // adds one without deleting, and the order grows from 2 to 3.
  ASSERT_EQ(boot::SaveHvxBootOrder(), EFI_SUCCESS);
  Provision(again);
  ASSERT_EQ(BootOrder().size(), 3u);
  ASSERT_EQ(boot::CompareHvxBootOrder(&changed), EFI_SUCCESS);
  EXPECT_FALSE(changed) << "the HTTP boot driver's option is not the operator's change";
}

TEST_F(ProvisionSlotsTest, ACardWhoseFormDoesNotAnswerKeepsItsOption) {
  AddCard(0);
  AddOption(5, u"Lab#1", "http://old/a");
  // Reading the form fails before anything can be routed. If the old option were deleted first,
  // the card would end with neither the old nor the new one.
  http->FailExtract(EFI_DEVICE_ERROR);
  std::vector<UINT8> setup = EmptySetup();
  SetSlot(setup, 0, 0, 0, u"Lab", u"http://new/a");
  const std::vector<UINT8> after = Provision(setup);
  EXPECT_EQ(Narrow(Description(5)), "Lab#1") << "nothing is deleted before the form answered";
  EXPECT_EQ(BootOrder(), std::vector<UINT16>{5});
  EXPECT_EQ(http->CardAt(0).routes, 0);
  EXPECT_EQ(after[kSetupHttpApplied], 0);

  // A refused route is the slot's result: nothing recorded.
  http->FailExtract(EFI_SUCCESS);
  http->FailRoute(EFI_ACCESS_DENIED);
  std::vector<UINT8> one = EmptySetup();
  one[kSetupProvisionMode] = 1;
  SetSlot(one, 0, 1, 0, u"X", u"http://x/x");
  EXPECT_EQ(Provision(one)[kSetupHttpOptionCount], 0);
}

TEST_F(ProvisionSlotsTest, SetupImagesThatDoNotHoldTheSlotsAreLeftAlone) {
  AddCard(0);
  std::vector<UINT8> whole = EmptySetup();
  SetSlot(whole, 0, 0, 0, u"Lab", u"http://x/a");
  // The last size is one byte short of the end of the slots, the closest image that must still be
  // refused. The refusal covers the whole image: not even the applied flag or the count may
  // change.
  for (size_t size : {size_t{0}, size_t{100}, size_t{kSetupHttpSlots}, size_t{kSetupHttpEnd - 1}}) {
    std::vector<UINT8> setup(whole.begin(), whole.begin() + long(size));
    // Provision opens the variable after the run, so the case of an absent Setup has to call the
    // notification itself.
    if (size == 0) {
      gRT->SetVariable(u"Setup", &kSetupVariableGuid, 0, 0, nullptr);
      ProvisionHttpBootSlots(nullptr, nullptr);
      EXPECT_FALSE(Variable(u"Setup", kSetupVariableGuid)) << "no Setup: none is made";
      continue;
    }
    EXPECT_EQ(Provision(setup), setup) << size;
  }
  EXPECT_EQ(http->CardAt(0).routes, 0);

  // A mode the page does not offer pushes and clears nothing.
  whole[kSetupProvisionMode] = 3;
  EXPECT_EQ(SlotText(Provision(whole), 0, true), u"http://x/a");
  EXPECT_EQ(http->CardAt(0).routes, 0);
}

TEST_F(ProvisionSlotsTest, FieldsWithoutTerminatorAreReadToTheirEnd) {
  AddCard(0);
  std::vector<UINT8> setup = EmptySetup();
  setup[kSetupProvisionMode] = 1;
  const std::u16string uri = u"http://h/" + Repeat(u'u', kSlotUriChars - 9);  // all 128 characters
  const std::u16string description = Repeat(u'd', kSlotDescriptionChars);
  SetSlot(setup, 0, 1, 0, description, uri);
  const std::vector<UINT8> after = Provision(setup);
  const auto &data = http->CardAt(0).data;
  std::u16string stored;
  // Reads the form's own URI field up to a zero or its full width, so a URI cut on its way to the
  // form shows up as a shorter text.
  for (size_t i = 0; i < kHttpBootConfigUriChars; ++i) {
    const char16_t c = static_cast<char16_t>(data[kHttpBootConfigUri + 2 * i] | data[kHttpBootConfigUri + 2 * i + 1] << 8);
    if (c == 0) break;
    stored.push_back(c);
  }
  EXPECT_EQ(Narrow(stored), Narrow(uri)) << "a URI that fills its field is carried whole, not cut";
  // Mode 1 adds no card number, so the description arrives exactly as it stood in the slot.
  EXPECT_EQ(Narrow(MadeBy(0)), Narrow(description));
  EXPECT_EQ(after[kSetupHttpOptionCount], 1) << "the option is found again by the whole URI";
  EXPECT_EQ(SlotText(after, 0, true), u"");
}

// ---- The boot options -------------------------------------------------------------------------

TEST_F(ProvisionSlotsTest, TheUriMatchIgnoresOnlyTheCaseOfLetters) {
  struct Case {
    const char *stored, *given;
    bool match;
  } cases[] = {
      {"http://Server/Boot.EFI", "HTTP://server/boot.efi", true},
      {"http://server/boot.efi", "http://server/boot.efi", true},
      {"http://server/boot.efi", "http://server/boot.ef", false},
      {"http://server/boot.efi", "http://server/boot.efi/", false},
      {"http://server/[", "http://server/{", false},  // not letters: 0x5B and 0x7B differ
  };
  for (const Case &c : cases) {
    // Both variables are deleted so that a hook or an order from the case before cannot pass for a
    // result of this one.
    gRT->SetVariable(u"HvxHookBootOption", &kHvxHookBootOptionGuid, 0, 0, nullptr);
    gRT->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, 0, 0, nullptr);
    // Listed before the option of interest, so a match has to be found past an option that does
    // not fit.
    AddOption(3, u"Other", "http://elsewhere/x");
    AddOption(7, u"Net", c.stored);
    std::vector<UINT8> setup = EmptySetup();
    // With TRUE a match goes to the hook variable; with FALSE, as in the next test, it goes to the
    // list in the given Setup image. Without a match the call fails and the hook stays absent.
    EXPECT_EQ(HookHttpBootOption(c.given, TRUE, setup) == EFI_SUCCESS, c.match) << c.stored << " / " << c.given;
    EXPECT_EQ(HookedOption(), c.match ? 7 : 0xFFFF) << c.given;
  }
}

TEST_F(ProvisionSlotsTest, TheSetupListTakesAtMostTwentyNumbers) {
  AddOption(9, u"Net", "http://x/a");
  std::vector<UINT8> setup = EmptySetup();
  // One place is left: the number is written at index 19 and the count becomes 20. The next call
  // finds the list full.
  setup[kSetupHttpOptionCount] = 19;
  EXPECT_EQ(HookHttpBootOption("http://x/a", FALSE, setup), EFI_SUCCESS);
  EXPECT_EQ(setup[kSetupHttpOptionCount], 20);
  EXPECT_EQ(ListEntry(setup, 19), 9);
  const std::vector<UINT8> full = setup;
  EXPECT_EQ(HookHttpBootOption("http://x/a", FALSE, setup), EFI_OUT_OF_RESOURCES);
  setup[kSetupHttpOptionCount] = 0xFF;  // a count from outside past the list
  EXPECT_EQ(HookHttpBootOption("http://x/a", FALSE, setup), EFI_OUT_OF_RESOURCES);
  // Puts the count back, so that the comparison with the full image covers every other byte and
  // would show a stray write.
  setup[kSetupHttpOptionCount] = 20;
  EXPECT_EQ(setup, full) << "nothing written past the list";
  // One byte short of where the slots begin, the image is refused with an error of its own and not
  // taken for a full list.
  std::vector<UINT8> tooShort(kSetupHttpSlots - 1, 0);
  EXPECT_EQ(HookHttpBootOption("http://x/a", FALSE, tooShort), EFI_INVALID_PARAMETER);
}

TEST_F(ProvisionSlotsTest, DeletingByDescriptionPassesOverWhatDoesNotHoldTogether) {
  AddOption(1, u"Lab#1", "http://x/a");
  AddOption(2, u"lab#1", "http://x/b");  // the case of the description counts
  AddOption(3, u"Lab#1", "");
  // A number without its variable stays in the order.
  std::vector<UINT8> order = *Variable(u"BootOrder", kEfiGlobalVariableGuid);
  order.insert(order.end(), {0x44, 0x00});
  ASSERT_EQ(SetVariable(u"BootOrder", kEfiGlobalVariableGuid, 7, order), EFI_SUCCESS);
  // The order before is {1, 2, 3, 0x44}. Both options named Lab#1 go, with and without a URI, and
  // the others keep their sequence.
  ASSERT_EQ(DeleteBootOptionsByDescription(u"Lab#1"), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{2, 0x44}));
  EXPECT_EQ(Description(1), u"<none>");
  EXPECT_EQ(Description(3), u"<none>");
  EXPECT_EQ(Narrow(Description(2)), "lab#1");
  UINT32 attributes = 0;
  Variable(u"BootOrder", kEfiGlobalVariableGuid, &attributes);
  EXPECT_EQ(attributes, 7u);
  // Nothing of the name: BootOrder is not written.
  const std::vector<UINT8> kept = *Variable(u"BootOrder", kEfiGlobalVariableGuid);
  // An existing variable does not take other attributes, so it is deleted and made again with 3.
  // The value serves as a mark: writing the order back with the usual 7 would fail or show in the
  // last check.
  gRT->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, 0, 0, nullptr);
  ASSERT_EQ(SetVariable(u"BootOrder", kEfiGlobalVariableGuid, 3, kept), EFI_SUCCESS);
  ASSERT_EQ(DeleteBootOptionsByDescription(u"none"), EFI_SUCCESS);
  Variable(u"BootOrder", kEfiGlobalVariableGuid, &attributes);
  EXPECT_EQ(attributes, 3u);
}

TEST_F(ProvisionSlotsTest, BodiesThatDoNotHoldTogetherNameNothing) {
  const std::vector<UINT8> end = {0x7F, 0xFF, 4, 0};
  // Four header bytes and three characters make the node length 7. With the 4-byte end node the
  // path list is 11 bytes.
  const std::vector<UINT8> uriNode = {3, 0x18, 7, 0, 'h', 't', 'p'};
  // The stated list length is independent of the bytes that follow, so a case can make the head
  // disagree with its body.
  auto body = [](UINT16 listLength, std::vector<UINT8> description, std::vector<UINT8> paths) {
    std::vector<UINT8> out = {1, 0, 0, 0, static_cast<UINT8>(listLength), static_cast<UINT8>(listLength >> 8)};
    out.insert(out.end(), description.begin(), description.end());
    out.insert(out.end(), paths.begin(), paths.end());
    return out;
  };
  std::vector<UINT8> withUri = uriNode;
  withUri.insert(withUri.end(), end.begin(), end.end());
  struct Case {
    const char *what;
    std::vector<UINT8> body;
    bool whole, uri;
  } cases[] = {
      {"a URI node", body(11, {'L', 0, 0, 0}, withUri), true, true},
      {"no URI node", body(4, {'L', 0, 0, 0}, end), true, false},
      {"no terminator before the list", body(4, {'L', 0, 'a', 0}, end), false, false},
      {"a list longer than the body", body(12, {'L', 0, 0, 0}, withUri), false, false},
      {"a list shorter than its node", body(9, {'L', 0, 0, 0}, withUri), false, false},
      {"a list shorter than a node header", body(2, {0, 0}, {0x7F, 0xFF}), false, false},
      {"a head only", {1, 0, 0, 0, 4}, false, false},
      {"a node of length 2", body(8, {0, 0}, {3, 0x18, 2, 0, 0x7F, 0xFF, 4, 0}), false, false},
  };
  // Each body goes through both readers. The second case separates them: a sound option without a
  // URI node still has a description. In the broken ones neither may return anything, and a node
  // length of 2, less than the 4-byte header, must not be used to step on.
  for (const Case &c : cases) {
    std::span<const UINT8> description, uri;
    EXPECT_EQ(OptionDescription(c.body, description) == TRUE, c.whole) << c.what;
    EXPECT_EQ(FindOptionUri(c.body, uri) == TRUE, c.uri) << c.what;
    if (c.uri) {
      // The result is the node's data without its header, and there is no terminator to count.
      EXPECT_EQ(std::string(uri.begin(), uri.end()), "htp") << c.what;
    }
  }
}

// ---- The form search --------------------------------------------------------------------------

TEST_F(ProvisionSlotsTest, TheFormIsFoundByTheSmbiosPlaceAndElseByItsCount) {
  AddForeignForms();  // counted by nobody
  // The foreign lists are already in the database before the cards, so counting them would shift
  // the numbers expected below.
  for (UINT8 i = 0; i < 3; ++i) AddCard(i);
  EXPECT_EQ(FindNicHttpBootForm(2), CardHandle(1)) << "no SMBIOS: the second form";
  EXPECT_EQ(FindNicHttpBootForm(4), nullptr);
  // The records are read at each search; the list of forms is kept.
  AddOnboardDevice(1, CardLocation(2));                 // instance 1 is the third card
  AddOnboardDevice(2, 0x7700);                          // a place no form has: the count decides
  AddOnboardDevice(3, CardLocation(0), 3);              // not Ethernet
  // With length 0x0A the formatted part ends after the bus byte; offset 10 would already be the
  // first character of the string.
  AddOnboardDevice(3, CardLocation(1), 5, 0x0A);        // too short for its bus fields
  AddOnboardDevice(9, CardLocation(0));                 // instance 9: only the place finds it
  // The record wins over the count, which would have given the first card for number 1.
  EXPECT_EQ(FindNicHttpBootForm(1), CardHandle(2));
  EXPECT_EQ(FindNicHttpBootForm(2), CardHandle(1));
  // Both records for instance 3 are passed over, so the count decides. Had the one that is not
  // Ethernet been used, the answer would be the first card. Numbers 1 and 3 therefore lead to the
  // same card here.
  EXPECT_EQ(FindNicHttpBootForm(3), CardHandle(2));
  // There are only three forms, so no count could reach 9. Number 0 stands for no card and finds
  // nothing.
  EXPECT_EQ(FindNicHttpBootForm(9), CardHandle(0));
  EXPECT_EQ(FindNicHttpBootForm(0), nullptr);
}

TEST_F(ProvisionSlotsTest, APathsPciPlaceUsesTheRootBridgesBus) {
  // UID 1 with buses from 0x80 shows that a root's UID and its first bus are separate things: the
  // bus has to come from the bridge's Configuration.
  AddRootBridge(1, 0x80);
  host::AddPciBridge(platform->Devices().pci, 0, 3, 1, 0x21);
  host::AddPciBridge(platform->Devices().pci, 0x80, 7, 2, 0x85);
  platform->Devices().pci.Add(0x80, 4, 0, host::PciFunctionInfo{.vendorId = 0x8086, .deviceId = 0x1521, .classCode = 0x020000});
  using host::DevicePathBuilder;
  // A location is the bus in the high byte, then the device times 8 plus the function. Device 1,
  // function 3 behind the port with secondary bus 0x85 gives 0x850B; device 4, function 0 directly
  // on bus 0x80 gives 0x8020.
  struct Case {
    const char *what;
    std::vector<UINT8> path;
    EFI_STATUS status;
    UINT16 location;
  } cases[] = {
      {"behind a root port", DevicePathBuilder().PciRoot(0).Pci(3, 1).Pci(0, 1).Mac({1, 2, 3, 4, 5, 6}).Build(), EFI_SUCCESS, 0x2101},
      {"on a second root bridge's bus", DevicePathBuilder().PciRoot(1).Pci(4, 0).Build(), EFI_SUCCESS, 0x8020},
      {"behind its port", DevicePathBuilder().PciRoot(1).Pci(7, 2).Pci(1, 3).Build(), EFI_SUCCESS, 0x850B},
      {"a bridge without the card's node", DevicePathBuilder().PciRoot(0).Pci(3, 1).Build(), EFI_NOT_FOUND, 0},
      {"no root bridge of that name", DevicePathBuilder().PciRoot(5).Pci(4, 0).Build(), EFI_NOT_FOUND, 0},
      {"no ACPI node", DevicePathBuilder().Pci(3, 1).Pci(0, 1).Build(), EFI_NOT_FOUND, 0},
      {"no PCI node", DevicePathBuilder().PciRoot(0).Mac({1, 2, 3, 4, 5, 6}).Build(), EFI_NOT_FOUND, 0},
      {"a node past the bytes", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 0x40, 0x00, 1, 3}, EFI_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    UINT16 location = 0;
    // In the last case the PCI node claims 0x40 bytes where only 6 are left, so the walk has to
    // check each length against the rest. The location is compared only on success.
    EXPECT_EQ(GetDevicePathPciLocation(c.path, &location), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(location, c.location) << c.what;
    }
  }
}

TEST_F(ProvisionSlotsTest, TheRequestNamesTheStoreOfTheCardsPath) {
  EFI_HANDLE card = AddCard(0);
  // The request comes from the pool, and PoolPtr gives it back when the test ends.
  PoolPtr<CHAR16> request(BuildHttpBootConfigRequest(card));
  ASSERT_TRUE(request);
  std::u16string text(reinterpret_cast<const char16_t *>(request.Get()));
  EXPECT_EQ(text, host::hii::ConfigHeader(kHttpBootConfigGuid, kHttpBootConfigName, CardPath(0)));
  // The GUID is written byte by byte in memory order, so its first field appears with its bytes
  // reversed.
  EXPECT_EQ(text.substr(0, 13), u"GUID=3a58204d");
  // Only values are checked: the names before each '=' are upper case and contain letters from A
  // to F themselves. An '=' switches the check on and an '&' switches it off.
  bool inValue = false;
  for (char16_t c : text) {
    if (c == u'=' || c == u'&') {
      inValue = c == u'=';
    } else if (inValue) {
      EXPECT_FALSE(c >= u'A' && c <= u'F') << "lower-case digits after '='";
    }
  }
  EXPECT_EQ(BuildHttpBootConfigRequest(nullptr), nullptr);
}

}  // namespace
}  // namespace netboot::testing
