// The BMC's boot-device override: step 85 against the board's BMC model (selector, boot type,
// instance and candidates as a table; every message and every reply shape that must fail), the
// persistent request kept in IpmiBootFlags, step 57's undo, and whole boots in which a one-time
// request boots once and is undone after while a persistent one holds until the BMC drops it.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/ipmi_transport.h"

namespace boot {
namespace {

using namespace testing;

// The IPMI chassis network function with its Set and Get System Boot Options commands, the two
// messages the failure cases take over.
constexpr UINT8 kChassis = 0x00, kSet = 0x08, kGet = 0x09;

// The transport, straight to the board's BMC model (the KCS path has tests of its own).
struct ModelTransport {
  // Must stay first: ModelSend gets a pointer to this member and casts it to the whole
  // ModelTransport.
  EfiDxeIpmiTransport protocol;
  host::BmcModel *model;
};

// Does one exchange: builds the request, lets the model answer, and hands back completion code and
// data without the two header bytes. responseSize is the buffer's capacity on entry and the byte
// count on return.
EFI_STATUS EFIAPI ModelSend(EfiDxeIpmiTransport *self, UINT8 netFn, UINT8 lun, UINT8 command, UINT8 *data, UINT8 size, UINT8 *response,
                            UINT8 *responseSize) {
  auto *transport = reinterpret_cast<ModelTransport *>(self);
  std::vector<UINT8> request = {static_cast<UINT8>(netFn << 2 | lun), command};
  request.insert(request.end(), data, data + size);
  const auto answer = transport->model->Respond(request);
  // Two header bytes and a completion code are the least a usable reply has; anything shorter
  // counts as no answer.
  if (!answer || answer->size() < 3) return EFI_TIMEOUT;
  const std::vector<UINT8> body(answer->begin() + 2, answer->end());
  // These codes come back as a device error with the code alone. Others, such as the 0x80 of the
  // "parameter not supported" case, arrive with EFI_SUCCESS, so the caller has to look at
  // response[0] itself.
  if (body[0] == 0x7F || body[0] >= 0xBF) {
    response[0] = body[0];
    *responseSize = 1;
    return EFI_DEVICE_ERROR;
  }
  if (body.size() > *responseSize) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(response, body.data(), body.size());
  *responseSize = static_cast<UINT8>(body.size());
  return EFI_SUCCESS;
}

std::vector<UINT8> UsbDisk(UINT8 port) {
  return host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(port).HardDrive(1, 0x800, 0x1000, host::BootBoard::kEspGuid).File(u"\\a.efi").Build();
}

// Drives single steps: a test calls LayOut and Request, runs the step, then reads the outcome
// through Chosen (the list in memory) and Kept (the stored variables).
class IpmiBootFlagsTest : public FboTest {
 protected:
  void SetUp() override {
    FboTest::SetUp();
    Attach();
  }
  void Attach() {
    // The state points into this fixture, so a fresh state needs Attach again; OverrideBootTest
    // does that in BeforeSteps.
    transport_ = {{kEfiDxeIpmiTransportRevision, ModelSend, nullptr, nullptr}, &Bmc()};
    State().ipmiTransport = &transport_.protocol;
  }
  host::BmcModel &Bmc() { return platform->Bmc().model; }
  // Boot flags data 1 to 5 and the boot info acknowledge data, as the BMC holds them.
  void Request(std::vector<UINT8> flags, UINT8 acknowledge = 0x01) {
    // Writes the model's parameters directly instead of sending a Set. In parameter 4 the second
    // byte holds the acknowledge bits; bit 0 is the BIOS's, and the default 0x01 says the request
    // still waits for it.
    Bmc().bootParameters[5] = flags;
    Bmc().bootParameters[4] = {0x00, acknowledge};
  }
  // The options every case chooses among, stored as Boot#### too.
  void LayOut() {
    // Tests call this repeatedly, so the previous options and their changed priorities go first.
    // The new priorities run from 256 to 1792, none of them 0, so a 0 seen later was set by the
    // step under test.
    FreeBootOptionList(State().bootOptions);
    const std::vector<UINT8> cd = host::DevicePathBuilder().PciRoot(0).Pci(0x14, 1).Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, std::vector<UINT8>(20, 0)).Build();
    Add({.number = 1, .priority = 256, .paths = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\b.efi").Build(), .description = u"sata"});
    Add({.number = 2, .priority = 512, .paths = board->Nic()->BootPath(0), .description = u"pxe"});
    Add({.number = 3, .priority = 768, .paths = board->Nic()->BootPath(1), .description = u"http"});
    // Gives Boot0004 to Boot0006 on ports 20 to 22, with priorities 1024, 1280 and 1536.
    for (UINT8 i = 0; i < 3; ++i)
      Add({.number = static_cast<UINT16>(4 + i), .priority = 1024 + 256u * i, .paths = UsbDisk(static_cast<UINT8>(20 + i)), .description = u"usb"});
    Add({.number = 0, .priority = 1792, .paths = cd, .description = u"cd"});
    ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  }
  // The option given priority 0, 0xFFFF when none.
  UINT16 Chosen() {
    for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next)
      if (o->Priority == 0) return o->BootOptionNumber;
    return 0xFFFF;
  }
  // Empty when the variable does not exist, which is how the tests see that undo data was used up
  // or not written at all.
  std::optional<std::vector<UINT8>> Kept(const std::u16string &name) { return GetVariable(name, nullptr, &kIpmiBootOverrideGuid); }
  ModelTransport transport_{};
};

TEST_F(IpmiBootFlagsTest, TheSelectorChoosesAmongTheCandidates) {
  PrepareMaps();
  // Port 30 keeps the key's path apart from the disks LayOut puts on ports 20 to 22.
  const EFI_HANDLE key = media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(8, 1).Pci(0, 3).Usb(30).Build(), 1000000000, true);
  struct Case {
    const char *what;
    std::vector<UINT8> flags;
    UINT16 chosen;
    bool undoData;
  };
  // In the first byte 0x80 means valid, 0x40 persistent and 0x20 EFI, so 0xA0 is a one-time EFI
  // request. The second byte holds the device selector and the low bits of the fifth the instance,
  // counted from 0. With hard disk candidates starting 1, 4, 5, the value 0x12 picks index 2,
  // Boot0005; 0x1F asks for index 15 and falls back to the first, Boot0001.
  const Case cases[] = {
      {"PXE", {0xA0, 0x04, 0, 0, 0}, 2, true},
      {"PXE, instance 1", {0xA0, 0x04, 0, 0, 0x11}, 3, true},
      {"hard disk", {0xA0, 0x08, 0, 0, 0}, 1, true},
      {"hard disk, instance 0", {0xA0, 0x08, 0, 0, 0x10}, 1, true},
      // One SATA candidate and three USB ones: instance 2 is the second USB disk.
      {"hard disk, instance 2", {0xA0, 0x08, 0, 0, 0x12}, 5, true},
      {"hard disk, instance past them all", {0xA0, 0x08, 0, 0, 0x1F}, 1, true},
      {"safe mode", {0xA0, 0x0C, 0, 0, 0}, 1, true},
      {"CD/DVD: option 0000 like any other", {0xA0, 0x14, 0, 0, 0}, 0, true},
      {"BIOS setup in EFI", {0xA0, 0x18, 0, 0, 0}, 0xFFFF, false},
      {"primary remote media: the USB key's group decides at once", {0xA0, 0x24, 0, 0, 0}, 8, false},
      {"no override", {0xA0, 0x00, 0, 0, 0}, 0xFFFF, false},
      {"a selector of no meaning", {0xA0, 0x30, 0, 0, 0}, 0xFFFF, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LayOut();
    // Has to follow LayOut, which empties the list.
    Add({.number = 8, .priority = 2048, .paths = host::DevicePathBuilder().Append(media->PartitionPath(key)).File(u"\\k.efi").Build(), .description = u"key"});
    // A size of 0 deletes the variable. Undo data from one case would otherwise still be there for
    // a later case that expects none.
    gRT->SetVariable(u"IpmiMatchBootOptionData", &kIpmiBootOverrideGuid, 0, 0, nullptr);
    gRT->SetVariable(u"BootOrderBeforeIpmiBoot", &kIpmiBootOverrideGuid, 0, 0, nullptr);
    Request(c.flags);
    ProcessIpmiBootFlags();
    EXPECT_EQ(Chosen(), c.chosen);
    const auto match = Kept(u"IpmiMatchBootOptionData");
    EXPECT_EQ(match.has_value(), c.undoData);
    if (match) {
      // The saved data opens with the option number, low byte first. In the CD/DVD case that
      // number is 0, so presence, not a nonzero value, tells that something was saved.
      EXPECT_EQ(ReadUnaligned16(match->data()), c.chosen);
    }
    EXPECT_EQ(Kept(u"BootOrderBeforeIpmiBoot").has_value(), c.undoData) << "a one-time request";
    // Handled: the BMC sees the flags invalid and the BIOS bit acknowledged.
    EXPECT_EQ(Bmc().bootParameters[5][0] & 0x80, 0);
    EXPECT_EQ(Bmc().bootParameters[4][1] & 0x01, 0);
    // Holds for the cases that choose nothing as well: a valid request with no usable selector is
    // still taken and acknowledged.
    EXPECT_TRUE(State().ipmiRequest.taken);
    EXPECT_TRUE(State().ipmiRequest.efi);
  }
  EXPECT_FALSE(GetVariable(u"BootFlow", nullptr, &kBootFlowGuid)) << "only a legacy request enters setup";
}

TEST_F(IpmiBootFlagsTest, ALegacyRequestForSetupEntersSetup) {
  LayOut();
  // 0x80 without 0x20 makes this a legacy request; the same selector 0x18 under 0xA0 leaves
  // BootFlow unwritten in the test above.
  Request({0x80, 0x18, 0, 0, 0});
  ProcessIpmiBootFlags();
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"BootFlow", &attributes, &kBootFlowGuid), (std::vector<UINT8>{4, 0, 0, 0}));
  // Without the non-volatile bit the variable does not outlast a reset, so setup is not entered
  // again on later boots.
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Chosen(), 0xFFFF);
}

TEST_F(IpmiBootFlagsTest, AFailedMessageOrAReplyOfTheWrongShapeChangesNothing) {
  // Each handler answers one message of the four differently.
  auto onGet = [this](UINT8 parameter, std::vector<UINT8> reply) {
    // Other parameters are answered from the model: completion code 0, version 1, the parameter
    // number, then the data. A good flags reply is therefore 3 + 5 = 8 bytes and a good
    // acknowledge 3 + 2 = 5, the sizes the shape cases depart from.
    Bmc().Handle(kChassis, kGet, [this, parameter, reply](const host::BmcExchange &e) -> std::optional<std::vector<UINT8>> {
      if (!e.data.empty() && e.data[0] == parameter) return reply;
      auto it = Bmc().bootParameters.find(e.data[0]);
      std::vector<UINT8> out = {0, 1, e.data[0]};
      out.insert(out.end(), it->second.begin(), it->second.end());
      return out;
    });
  };
  auto onSet = [this](UINT8 parameter, UINT8 code) {
    Bmc().Handle(kChassis, kSet, [this, parameter, code](const host::BmcExchange &e) -> std::optional<std::vector<UINT8>> {
      // The refused parameter is not stored; the others are, without their leading parameter
      // number.
      if (!e.data.empty() && e.data[0] == parameter) return std::vector<UINT8>{code};
      Bmc().bootParameters[e.data[0]].assign(e.data.begin() + 1, e.data.end());
      return std::vector<UINT8>{0};
    });
  };
  struct Case {
    const char *what;
    std::function<void()> script;
  };
  // The codes from 0xC0 up make ModelSend return an error, while 0x80 comes with EFI_SUCCESS and a
  // nonzero completion code. Replies that begin with 0 look good until their length or echoed
  // parameter number is compared.
  const Case cases[] = {
      {"Get boot info acknowledge fails", [&] { onGet(4, {0xC0}); }},
      {"Get boot flags fails", [&] { onGet(5, {0xD5}); }},
      {"Set boot info acknowledge fails", [&] { onSet(4, 0xC9); }},
      {"Set boot flags fails", [&] { onSet(5, 0xCC); }},
      {"parameter not supported", [&] { onGet(5, {0x80}); }},
      {"acknowledge without its data (4 bytes)", [&] { onGet(4, {0, 1, 4, 0}); }},
      {"flags of another parameter", [&] { onGet(5, {0, 1, 4, 0xA0, 0x04, 0, 0, 0}); }},
      {"flags one byte long", [&] { onGet(5, {0, 1, 5, 0xA0, 0x04, 0, 0, 0, 0}); }},
      {"a set that stays in progress", [&] { Bmc().setInProgressReads = 1000; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LayOut();
    Request({0xA0, 0x04, 0, 0, 0});
    // The counter and both handlers are reset before the script runs; afterwards they would wipe
    // out what it sets up, and without them the previous case's fault would still act.
    Bmc().setInProgressReads = 0;
    Bmc().Handle(kChassis, kGet, nullptr);
    Bmc().Handle(kChassis, kSet, nullptr);
    c.script();
    ProcessIpmiBootFlags();
    EXPECT_EQ(Chosen(), 0xFFFF);
    // Neither variable is cleared between cases, so an unwanted write in one case can show up in
    // the following ones too.
    EXPECT_FALSE(Kept(u"BootOrderBeforeIpmiBoot"));
    EXPECT_FALSE(Kept(u"IpmiMatchBootOptionData"));
  }
}

TEST_F(IpmiBootFlagsTest, APersistentRequestHoldsUntilTheBmcSendsAnother) {
  LayOut();
  Request({0xE0, 0x08, 0, 0, 0});  // valid, persistent, EFI, hard disk
  ProcessIpmiBootFlags();
  EXPECT_EQ(Chosen(), 1);
  // The whole Get reply is kept, not just the flags: completion code 0, version 1, parameter 5,
  // then the five data bytes.
  EXPECT_EQ(Kept(u"IpmiBootFlags"), (std::vector<UINT8>{0, 1, 5, 0xE0, 0x08, 0, 0, 0}));
  // A persistent request leaves no saved BootOrder, so step 57 has nothing to undo at the next
  // boot.
  EXPECT_FALSE(Kept(u"BootOrderBeforeIpmiBoot"));
  // The next boot: the BMC's flags are no longer valid; the kept ones choose again.
  LayOut();
  // LayOut has put the priorities back and the first run cleared the BMC's valid bit, so Boot0001
  // can be chosen here through the kept variable alone.
  ProcessIpmiBootFlags();
  EXPECT_EQ(Chosen(), 1);
  EXPECT_TRUE(State().ipmiRequest.persistent);
  // A one-time request replaces it, and the old one does not come back after it.
  LayOut();
  Request({0xA0, 0x04, 0, 0, 0});
  ProcessIpmiBootFlags();
  EXPECT_EQ(Chosen(), 2);
  EXPECT_FALSE(Kept(u"IpmiBootFlags"));
  LayOut();
  // Neither the BMC nor a variable holds a request any more, so no option gets priority 0.
  ProcessIpmiBootFlags();
  EXPECT_EQ(Chosen(), 0xFFFF);
}

TEST_F(IpmiBootFlagsTest, TheBiosIsToldToLeaveItOrTheKeptFlagsDoNotHoldTogether) {
  LayOut();
  // Attributes 3 are non-volatile plus boot service access; the 7 used elsewhere adds runtime
  // access.
  ASSERT_EQ(SetVariable(u"IpmiBootFlags", {0, 1, 5, 0xE0, 0x08, 0, 0, 0}, 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
  // 0x1E leaves bit 0 clear, so the BIOS has nothing to handle although the flags are valid. The
  // persistent request stored above must go too, or it would choose again at the next boot.
  Request({0xA0, 0x04, 0, 0, 0}, 0x1E);
  // Leaves just this run's messages for the loop that looks for a Get of parameter 5.
  Bmc().ClearLog();
  ProcessIpmiBootFlags();
  EXPECT_FALSE(Kept(u"IpmiBootFlags"));
  EXPECT_EQ(Chosen(), 0xFFFF);
  for (const auto &e : Bmc().Log()) EXPECT_FALSE(e.command == kGet && !e.data.empty() && e.data[0] == 5) << "the flags are not even read";
  // Kept flags of another size go without choosing anything.
  ASSERT_EQ(SetVariable(u"IpmiBootFlags", {0, 1, 5, 0xE0, 0x08, 0, 0}, 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
  // With the valid bit clear the step turns to the kept flags, which are 7 bytes here instead of
  // 8.
  Request({0x00, 0, 0, 0, 0});
  ProcessIpmiBootFlags();
  EXPECT_FALSE(Kept(u"IpmiBootFlags"));
  EXPECT_EQ(Chosen(), 0xFFFF);
}

TEST_F(IpmiBootFlagsTest, ALegacyRequestChoosesTheWholeGroupAndKeepsTheLegacyOrders) {
  LayOut();
  // The final loop expects priority 0 on the whole list, so LayOut's options must not be in it.
  FreeBootOptionList(State().bootOptions);
  const std::vector<UINT8> bbs = host::DevicePathBuilder().Bbs(BBS_TYPE_HARDDRIVE).Build();
  // The three entries share number 9 and one BBS path, a header and two members, so the request
  // has to act on the group and not on a single entry.
  Add({.number = 9, .priority = 10, .paths = bbs, .tagged = true, .header = true});
  Add({.number = 9, .priority = 11, .paths = bbs, .tagged = true});
  Add({.number = 9, .priority = 12, .paths = bbs, .tagged = true});
  ASSERT_EQ(WriteBootOptions(), EFI_SUCCESS);
  // Type 2, length 6 (2 for the field itself plus two 2-byte entries), then entries 0 and 1. The
  // copy is compared byte for byte.
  ASSERT_EQ(SetVariable(u"LegacyDevOrder", {2, 0, 0, 0, 6, 0, 0, 0, 1, 0}, 7, &kLegacyDevOrderGuid), EFI_SUCCESS);
  Request({0x80, 0x08, 0, 0, 0});
  ProcessIpmiBootFlags();
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) EXPECT_EQ(o->Priority, 0u);
  EXPECT_EQ(Kept(u"IpmiLegacyDevOrder"), (std::vector<UINT8>{2, 0, 0, 0, 6, 0, 0, 0, 1, 0}));
  EXPECT_FALSE(Kept(u"IpmiOldLegacyDevOrder")) << "there was none to keep";
}

// ---- Step 57 ------------------------------------------------------------------------------------

TEST_F(IpmiBootFlagsTest, TheUndoRestoresTheOptionBodyOnlyFromAWholeBody) {
  const std::vector<UINT8> original = host::BootBoard::LoadOption(1, u"mine", host::BootBoard::EspPath());
  const std::vector<UINT8> changed = host::BootBoard::LoadOption(0, u"changed", host::BootBoard::EspPath());
  struct Case {
    std::vector<UINT8> saved;
    std::vector<UINT8> after;
  };
  // Saved form: the option number as two bytes, low byte first, then the complete Boot0003 body.
  std::vector<UINT8> whole = {3, 0};
  whole.insert(whole.end(), original.begin(), original.end());
  std::vector<UINT8> cut = std::vector<UINT8>(whole.begin(), whole.end() - 3);
  // Just the first case has a usable body. The others hold a number without a body, a body short
  // of its last three bytes, and half a number; Boot0003 must keep its changed content in each.
  const Case cases[] = {{whole, original}, {{3, 0}, changed}, {cut, changed}, {{3}, changed}};
  for (const Case &c : cases) {
    ASSERT_EQ(SetVariable(u"Boot0003", changed), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"IpmiMatchBootOptionData", c.saved, 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
    RestoreIpmiBootOverride();
    EXPECT_EQ(GetVariable(u"Boot0003"), c.after) << c.saved.size();
    // Deleted even when refused, so bad undo data is not tried again at every boot.
    EXPECT_FALSE(Kept(u"IpmiMatchBootOptionData"));
  }
}

TEST_F(IpmiBootFlagsTest, TheUndoRestoresBootOrderLosingNoOption) {
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"x", host::BootBoard::EspPath());
  // Boot0002 is left out on purpose: the first case's backup names it, and the undo must not bring
  // it back.
  for (const char16_t *name : {u"Boot0001", u"Boot0003", u"Boot0009"}) ASSERT_EQ(SetVariable(name, body), EFI_SUCCESS);
  struct Case {
    const char *what;
    std::vector<UINT8> backup;
    std::vector<UINT8> order;
    std::vector<UINT8> after;
  };
  // The backup gives the order, then entries found just in the current BootOrder follow. For {1,
  // 2, 3} against {3, 1, 9}: 1 stays, 2 has no variable and drops out, 3 stays, 9 is appended. In
  // the second case Boot0009 exists but is in neither list, and it is not added. Three bytes are
  // not whole UINT16 entries, so that backup is ignored.
  const Case cases[] = {
      // Boot0002 is gone since; Boot0009 came during the override boot.
      {"an option gone, one new", Le16({1, 2, 3}), Le16({3, 1, 9}), Le16({1, 3, 9})},
      {"unchanged", Le16({3, 1}), Le16({3, 1}), Le16({3, 1})},
      {"no whole entries", {1, 0, 3}, Le16({3, 1}), Le16({3, 1})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SetVariable(u"BootOrder", c.order), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"BootOrderBeforeIpmiBoot", c.backup, 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
    RestoreIpmiBootOverride();
    EXPECT_EQ(GetVariable(u"BootOrder"), c.after);
    EXPECT_FALSE(Kept(u"BootOrderBeforeIpmiBoot"));
  }
}

TEST_F(IpmiBootFlagsTest, EachLegacyOrderComesBackOnlyFromItsOwnCopy) {
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"x", host::BootBoard::EspPath());
  ASSERT_EQ(SetVariable(u"Boot0001", body), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"Boot0003", body), EFI_SUCCESS);
  // Both live orders start with the same bytes, but a copy is stored for OldLegacyDevOrder alone.
  // A restore that mixed the two up would change this one.
  ASSERT_EQ(SetVariable(u"LegacyDevOrder", {2, 0, 0, 0, 4, 0, 1, 0, 0, 0}, 3, &kLegacyDevOrderGuid), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"OldLegacyDevOrder", {2, 0, 0, 0, 4, 0, 1, 0, 0, 0}, 7, &kLegacyDevOrderGuid), EFI_SUCCESS);
  // The copy has attributes 3 and its target 7, so the check below can tell whose attributes the
  // restored variable carries.
  ASSERT_EQ(SetVariable(u"IpmiOldLegacyDevOrder", {2, 0, 0, 0, 4, 0, 0, 0, 1, 0}, 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({3, 1})), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"BootOrderBeforeIpmiBoot", Le16({1, 3}), 3, &kIpmiBootOverrideGuid), EFI_SUCCESS);
  RestoreIpmiBootOverride();
  EXPECT_EQ(GetVariable(u"LegacyDevOrder", nullptr, &kLegacyDevOrderGuid), (std::vector<UINT8>{2, 0, 0, 0, 4, 0, 1, 0, 0, 0})) << "no copy of it";
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"OldLegacyDevOrder", &attributes, &kLegacyDevOrderGuid), (std::vector<UINT8>{2, 0, 0, 0, 4, 0, 0, 0, 1, 0}));
  EXPECT_EQ(attributes, 7u) << "its own attributes";
  EXPECT_FALSE(Kept(u"IpmiOldLegacyDevOrder"));
  EXPECT_EQ(GetVariable(u"BootOrder"), Le16({1, 3})) << "a missing legacy copy does not keep BootOrder from coming back";
}

// ---- Whole boots ---------------------------------------------------------------------------------

class OverrideBootTest : public IpmiBootFlagsTest {
 protected:
  // Replaces the base SetUp without calling it: the transport is attached in BeforeSteps, once
  // RunOptionSteps has reset the state.
  void SetUp() override { StartWithLoader(); }
  void BeforeSteps() override { Attach(); }
  void Boot() {
    // Tests that need to see BootNext call RunOptionSteps themselves, because Boot deletes it
    // before returning.
    RunOptionSteps();
    // The post manager boots BootNext and deletes it.
    DeleteGlobalVariable(u"BootNext");
  }
  std::vector<UINT16> BootOrder() { return AsUint16(GetVariable(u"BootOrder").value_or(std::vector<UINT8>{})); }
};

TEST_F(OverrideBootTest, AOneTimeOverrideBootsOnceAndIsUndoneExactlyAfter) {
  // The first boot without a request builds BootOrder and the priorities that the undo is measured
  // against.
  Boot();
  const auto order = GetVariable(u"BootOrder");
  const auto priorities = GetFbo(u"FixedBootPriorities");
  Request({0xA0, 0x04, 0, 0, 0});  // PXE, EFI, one time
  RunOptionSteps();
  EXPECT_EQ(GetVariable(u"BootNext"), Le16({4}));
  // The network group changed places with the first one.
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{4, 5, 3, 1, 2}));
  // A swap, not a shift: the defaults are rows 0 to 8, and rows 0 and 7 trade places while 1 to 6
  // and 8 stay put.
  EXPECT_EQ(GetPriorities().uefi, (std::vector<UINT16>{7, 1, 2, 3, 4, 5, 6, 0, 8}));
  // Exists while the group is moved and is gone again after the undo, as the last check shows.
  EXPECT_TRUE(GetFbo(u"FboGroupOrder"));
  DeleteGlobalVariable(u"BootNext");
  // The request was acknowledged in the run before, so this boot finds nothing new to apply and
  // just undoes the override.
  Boot();
  EXPECT_EQ(GetVariable(u"BootOrder"), order);
  EXPECT_EQ(GetFbo(u"FixedBootPriorities"), priorities);
  EXPECT_FALSE(Kept(u"BootOrderBeforeIpmiBoot"));
  EXPECT_FALSE(Kept(u"IpmiMatchBootOptionData"));
  EXPECT_FALSE(Kept(u"IpmiBootFlags"));
  EXPECT_FALSE(GetFbo(u"FboGroupOrder"));
}

TEST_F(OverrideBootTest, APersistentOverrideHoldsItsGroupFirstAndTheOldOrderReturnsAfter) {
  Boot();
  const auto order = GetVariable(u"BootOrder");
  const auto priorities = GetFbo(u"FixedBootPriorities");
  // Persistent, EFI, PXE instance 1 (the HTTP option): its group leads in every boot, in the
  // order of its devices.
  Request({0xE0, 0x04, 0, 0, 0x11});
  // The first pass takes the request from the BMC; the next two find its flags invalid and go by
  // the kept IpmiBootFlags. The same order each time shows that repeating the override does not
  // move groups further.
  for (int boot = 0; boot < 3; ++boot) {
    SCOPED_TRACE(boot);
    Boot();
    EXPECT_EQ(BootOrder(), (std::vector<UINT16>{4, 5, 3, 1, 2}));
    EXPECT_FALSE(GetVariable(u"BootNext"));
  }
  // The operator's own priorities stayed what they were under the one-boot moves.
  ASSERT_TRUE(GetFbo(u"FboGroupOrder"));
  // Valid but not persistent and with selector 0: it chooses no device, yet it replaces the kept
  // request, and the old order is back within that same boot.
  Request({0x80, 0x00, 0, 0, 0});  // ipmitool chassis bootdev none
  Boot();
  EXPECT_EQ(GetVariable(u"BootOrder"), order);
  EXPECT_EQ(GetFbo(u"FixedBootPriorities"), priorities);
  EXPECT_FALSE(Kept(u"IpmiBootFlags"));
  // One more boot shows that the restored order is stable and nothing of the override is left to
  // act.
  Boot();
  EXPECT_EQ(GetVariable(u"BootOrder"), order);
}

}  // namespace
}  // namespace boot
