// Hot-plug reserves: which slots become root hot-plug controllers, their paths, the padding from
// Setup, and the per-device setup variable of any size.
#include <cstring>

#include "host/board/pci_board.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"

namespace pci::testing {
namespace {

using Index = host::DefaultPciIndex;

// Returns null when the handle carries no hot-plug protocol, which the slot test below reads as
// "no controller".
EFI_PCI_HOT_PLUG_INIT_PROTOCOL *HotPlug(EFI_HANDLE host) {
  void *p = nullptr;
  return gBS->HandleProtocol(host, &kEfiPciHotPlugInitProtocolGuid, &p) == EFI_SUCCESS ? static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL *>(p) : nullptr;
}

// Copies exactly size bytes without walking the nodes, so the caller must know that the path is at
// least that long.
std::vector<UINT8> Path(EFI_DEVICE_PATH_PROTOCOL *p, size_t size) {
  const auto *b = reinterpret_cast<const UINT8 *>(p);
  return {b, b + size};
}

TEST_F(PciTest, TheDefaultBoardsHotPlugSlotIsAControllerBehindRootBridgeOne) {
  BootAndStart();
  auto *hp = HotPlug(Host().Handle);
  ASSERT_NE(hp, nullptr);
  UINTN count = 0;
  EFI_HPC_LOCATION *list = nullptr;
  ASSERT_EQ(hp->GetRootHpcList(hp, &count, &list), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  // PciRoot(1)/Pci(1,1): the root bridge's ACPI node, then the slot's port.
  const std::vector<UINT8> expected = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0, 1, 1, 6, 0, 1, 1, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(Path(list[0].HpcDevicePath, expected.size()), expected);
  EXPECT_NE(list[0].HpcDevicePath, list[0].HpcBusDevicePath) << "two copies";
  EXPECT_EQ(Path(list[0].HpcBusDevicePath, expected.size()), expected);
  EFI_HPC_STATE state = 0;
  EXPECT_EQ(hp->InitializeRootHpc(hp, list[0].HpcDevicePath, 0, nullptr, &state), EFI_SUCCESS);
  // 3 is the initialized bit (1) plus the enabled bit (2). The state starts at 0, so the value
  // must come from the call.
  EXPECT_EQ(state, 3);
  std::vector<UINT8> other = expected;
  // Offset 17 is the device number: the ACPI node takes bytes 0 to 11, and the PCI node ends with
  // function and device. One changed byte must be enough to miss the slot.
  other[17] = 2;  // Pci(1,2)
  EXPECT_EQ(hp->InitializeRootHpc(hp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(other.data()), 0, nullptr, &state), EFI_NOT_FOUND);
  // Drops the 4-byte end node, then adds a second PCI node and a new end. Everything before the
  // old end still matches the slot's path, so a comparison that accepted a mere prefix would
  // wrongly find it.
  std::vector<UINT8> truncated(expected.begin(), expected.end() - 4);
  truncated.insert(truncated.end(), {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0});  // one node longer
  EXPECT_EQ(hp->InitializeRootHpc(hp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(truncated.data()), 0, nullptr, &state), EFI_NOT_FOUND);
  // The caller frees the list, so the paths in it are used only before this point.
  FreePool(list);
  // The slot's per-device setup variable was created with its default.
  UINT8 data[16] = {};
  // The buffer is larger than the variable, so the 9 returned in size is the variable's real
  // length.
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  ASSERT_EQ(gRT->GetVariable(u"PCI_DEV_5_PCI", &kQelPciDevSetupGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 9u);
  // 3 is non-volatile plus boot-service access, without runtime access.
  EXPECT_EQ(attributes, 3u);
  // Little-endian bytes 0x20, 0x40 and six zeros, the same first eight bytes that the exclusion
  // case further down writes.
  EXPECT_EQ(ReadUnaligned64(data), 0x4020u);
}

// One Setup variant and the padding it must give. Descriptors are compared index by index, so
// their order counts too.
struct PaddingCase {
  const char *name;
  std::function<void(std::vector<UINT8> &)> setup;  // null: Setup unreadable
  // Expected descriptors: type, granularity, flags, length, mask.
  std::vector<std::array<UINT64, 5>> descriptors;
};

TEST_F(PciTest, PaddingComesFromSetupWithAlignmentForPowersOfTwo) {
  // The mask is the length minus one for a power of two, so 4096 gives 4095. 3 MB gets 1 instead,
  // and the bus rows carry 1 for one bus and for four. Types are 0 memory, 1 I/O and 2 bus; flag 6
  // marks prefetchable memory.
  const PaddingCase kCases[] = {
      {"Setup unreadable", nullptr, {{2, 0, 0, 1, 1}, {1, 0, 0, 4096, 4095}, {0, 32, 0, 16 << 20, (16 << 20) - 1}, {0, 32, 6, 16 << 20, (16 << 20) - 1}}},
      {"3 MB below 4 GB (no power of two)", [](std::vector<UINT8> &s) { s[kSetupPadMem32] = 3; s[kSetupPadPMem32] = 0; s[kSetupPadBuses] = 0; s[kSetupPadIo] = 0; },
       {{0, 32, 0, 3 << 20, 1}}},
      {"above 4 GB", [](std::vector<UINT8> &s) {
         // A size of 0 gives no descriptor at all, so only the bus and the two 64-bit rows are
         // expected.
         s[kSetupPadMem32] = s[kSetupPadPMem32] = s[kSetupPadIo] = 0;
         s[kSetupPadBuses] = 4;
         // The 64-bit sizes are counted in MB with the low byte first: 0x00, 0x01 is 0x0100 = 256
         // MB.
         s[kSetupPadMem64] = 0x00;
         s[kSetupPadMem64 + 1] = 0x01;  // 256 MB
         s[kSetupPadPMem64] = 0x40;     // 64 MB
       },
       {{2, 0, 0, 4, 1}, {0, 64, 0, 256 << 20, (256 << 20) - 1}, {0, 64, 6, 64 << 20, (64 << 20) - 1}}},
  };
  for (const PaddingCase &c : kCases) {
    Boot();
    // Setup has to be written between Boot(), which provides the runtime services, and Start(),
    // which runs the driver. That is why this test does not use BootAndStart().
    if (c.setup) WriteSetup(c.setup);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    auto *hp = HotPlug(Host().Handle);
    ASSERT_NE(hp, nullptr) << c.name;
    UINTN count = 0;
    EFI_HPC_LOCATION *list = nullptr;
    ASSERT_EQ(hp->GetRootHpcList(hp, &count, &list), EFI_SUCCESS);
    EFI_HPC_STATE state = 0;
    // Starts with the other enum value, so the check for EfiPaddingPciBus proves that the call
    // wrote it.
    EFI_HPC_PADDING_ATTRIBUTES attributes = EfiPaddingPciRootBridge;
    void *padding = nullptr;
    ASSERT_EQ(hp->GetResourcePadding(hp, list[0].HpcDevicePath, 0, &state, &padding, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, EfiPaddingPciBus);
    FreePool(list);
    // TakeList copies the descriptors and frees the padding, so the pointer is dead afterwards.
    auto got = TakeList(padding);
    // This stops the test on a different count, so the loop cannot index past the expected rows.
    ASSERT_EQ(got.size(), c.descriptors.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(UINT64(got[i].ResType), c.descriptors[i][0]) << c.name << " " << i;
      EXPECT_EQ(UINT64(got[i].AddrSpaceGranularity), c.descriptors[i][1]) << c.name << " " << i;
      EXPECT_EQ(UINT64(got[i].SpecificFlag), c.descriptors[i][2]) << c.name << " " << i;
      EXPECT_EQ(UINT64(got[i].AddrLen), c.descriptors[i][3]) << c.name << " " << i;
      EXPECT_EQ(UINT64(got[i].AddrRangeMax), c.descriptors[i][4]) << c.name << " " << i;
      EXPECT_EQ(UINT64(got[i].GenFlag), 0x0C);
    }
  }
}

// One way to change the board, its variables or Setup, and whether a controller must result. A
// null edit or variables function is skipped.
struct SlotCase {
  const char *name;
  std::function<void(host::BoardPciTopology &)> edit;
  std::function<void()> variables;  // before the start
  bool setupOff;
  bool controller;
};

TEST_F(PciTest, ASlotIsAControllerOnlyWithACountingChildAndNotExcluded) {
  // A failed ASSERT here leaves only the lambda; the case itself carries on and is still checked.
  auto setDev = [](const char16_t *name, std::vector<UINT8> bytes) {
    ASSERT_EQ(gRT->SetVariable(name, &kQelPciDevSetupGuid, 3, bytes.size(), bytes.data()), EFI_SUCCESS);
  };
  // A variable counts only at its full 9 bytes. At that size a non-zero last byte (1 or 7 here)
  // excludes the device, while the 200-byte and 2-byte ones leave the slot a controller, as in the
  // default case.
  const SlotCase kCases[] = {
      {"default", nullptr, nullptr, false, true},
      {"root hot plug off in Setup", nullptr, nullptr, true, false},
      {"the only child does not count", [](host::BoardPciTopology &t) { t.entries[Index::kHotPlugCard].flags59 = kQelBoardNotChild; }, nullptr, false, false},
      {"not hot-plug capable", [](host::BoardPciTopology &t) { t.entries[Index::kHotPlugPort].flags57 = 0; }, nullptr, false, false},
      {"the slot excluded by its variable", nullptr, [&] { setDev(u"PCI_DEV_5_PCI", {0x20, 0x40, 0, 0, 0, 0, 0, 0, 1}); }, false, false},
      {"a variable of another size counts as the default", nullptr, [&] { setDev(u"PCI_DEV_5_PCI", std::vector<UINT8>(200, 1)); }, false, true},
      {"a short variable counts as the default", nullptr, [&] { setDev(u"PCI_DEV_5_PCI", {1, 1}); }, false, true},
      {"the child excluded by its variable", [](host::BoardPciTopology &t) { t.entries[Index::kHotPlugCard].flags61 = kQelBoardHasDevSetup; },
       [&] { setDev(u"PCI_DEV_6_PCI", {0, 0, 0, 0, 0, 0, 0, 0, 7}); }, false, false},
      {"a parent loop never ends the walk", [](host::BoardPciTopology &t) {
         t.entries[Index::kHotPlugPort].parent = Index::kHotPlugCard;  // port and card are each other's parent
       },
       nullptr, false, false},
      {"a parent past the table", [](host::BoardPciTopology &t) { t.entries[Index::kHotPlugPort].parent = 5000; }, nullptr, false, false},
  };
  for (const SlotCase &c : kCases) {
    Fresh();
    // Boot() reuses a bootBoard that exists, so dropping it gives each case a new one.
    bootBoard.reset();
    boardOptions.pciTopology = host::DefaultBoardPciTopology();
    // The edit must come before Boot(), which hands boardOptions to the board it builds.
    if (c.edit) c.edit(boardOptions.pciTopology);
    Boot();
    if (c.setupOff) WriteSetup([](std::vector<UINT8> &s) { s[kSetupRootHotPlug] = 0; });
    if (c.variables) c.variables();
    ASSERT_EQ(Start(), EFI_SUCCESS) << c.name;
    // The protocol on the host bridge handle is the sign of a controller: with no qualifying slot
    // it is not there at all.
    EXPECT_EQ(HotPlug(Host().Handle) != nullptr, c.controller) << c.name;
  }
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
}

}  // namespace
}  // namespace pci::testing
