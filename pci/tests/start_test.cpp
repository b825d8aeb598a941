// The driver's start: the board table into host and root bridges, bus ranges, UIDs by position,
// the call-outs and their results, Setup, the protocols installed, and tables that lie.
#include <cstring>

#include "host/board/pci_board.h"
#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"
#include "uefi/protocol/loaded_image.h"

namespace pci::testing {
namespace {

using host::BoardPciEntry;
using host::BoardPciTopology;

// Takes the driver from a board table to its records and installed protocols and checks both
// sides. Most tests shape boardOptions first, since the board is made from them, then call Boot
// and Start and read State() or ask boot services for the handles. Call-outs given in boardOptions
// run inside Start and may change records or make it fail. The remaining tests hand tables,
// call-out slots or item lists straight to the driver's helpers, with ResetState before each new
// table. Bus ranges are read the way a bus driver gets them, from the descriptor list that
// StartBusEnumeration returns.
UINT64 BusMin(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *a, EFI_HANDLE h, UINT64 *max) {
  void *config = nullptr;
  EXPECT_EQ(a->StartBusEnumeration(a, h, &config), EFI_SUCCESS);
  auto list = TakeList(config);
  EXPECT_EQ(list.size(), 1u);
  *max = list.empty() ? 0 : list[0].AddrRangeMax;
  // With no descriptor the result is a bus number that can't exist, so the caller's comparison
  // fails too.
  return list.empty() ? ~0ull : list[0].AddrRangeMin;
}

// Reads the UID from the first node of the handle's device path. The node is copied out because
// device path nodes carry no alignment guarantee. A handle without a path gives ~0, which matches
// none of the expected UIDs.
UINT32 PathUid(EFI_HANDLE handle) {
  void *path = nullptr;
  if (gBS->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) return ~0u;
  ACPI_HID_DEVICE_PATH node;
  std::memcpy(&node, path, sizeof(node));
  EXPECT_EQ(node.HID, EISA_PNP_ID(0x0A03));
  return node.UID;
}

TEST_F(PciTest, TheDefaultBoardHasOneHostBridgeWithFourRootBridgesAndTheirBusRanges) {
  BootAndStart();
  ASSERT_EQ(State().hostBridgeCount, 1u);
  ASSERT_EQ(Host().RootBridges.Count, 4u);
  constexpr UINT64 kRanges[][2] = {{0x00, 0x3F}, {0x40, 0x7F}, {0x80, 0xBF}, {0xC0, 0xFF}};
  EFI_HANDLE h = nullptr;
  for (UINT32 i = 0; i < 4; ++i) {
    // The handle is both input and output: null asks for the first root bridge, and each call
    // moves on from the one before. It must therefore stay untouched through the loop, and the
    // fifth call reports the end.
    ASSERT_EQ(Allocation()->GetNextRootBridge(Allocation(), &h), EFI_SUCCESS);
    UINT64 max = 0;
    EXPECT_EQ(BusMin(Allocation(), h, &max), kRanges[i][0]) << i;
    EXPECT_EQ(max, kRanges[i][1]) << i;
    EXPECT_EQ(PathUid(h), i) << "PciRoot(" << i << ")";
    EXPECT_EQ(Root(i).Io.ParentHandle, Host().Handle);
  }
  EXPECT_EQ(Allocation()->GetNextRootBridge(Allocation(), &h), EFI_NOT_FOUND);
  // A handle that exists but is no root bridge has to be told apart from the end of the list.
  EFI_HANDLE stranger = image;
  EXPECT_EQ(Allocation()->GetNextRootBridge(Allocation(), &stranger), EFI_INVALID_PARAMETER);
  void *handoff = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kQelPciSmmHandoffGuid, nullptr, &handoff), EFI_SUCCESS);
  // The handoff points at the driver's live array, not at a copy, so later changes to the records
  // are seen through it.
  EXPECT_EQ(static_cast<QEL_PCI_SMM_HANDOFF *>(handoff)->HostBridges, State().hostBridges);
  void *hotPlug = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Host().Handle, &kEfiPciHotPlugInitProtocolGuid, &hotPlug), EFI_SUCCESS);
}

// Two host bridges, the first with three root bridges (given out of bus order) and the second
// with two; a call-out hides the first host bridge's middle one.
BoardPciTopology TwoHostBridges() {
  // An entry's first field is the index of its parent in this list, which is why the second host
  // bridge's children name 4. The order of the pushes therefore matters: an entry put in earlier
  // would shift the parents. Sorted by bus, host bridge 0 has the entries 2, 3 and 1.
  BoardPciTopology t;
  t.entries.push_back({0, 0, 0, 0, 3, "HB0", kQelBoardHostBridge});
  t.entries.push_back({0, 0x40, 0, 0, 0, "PCI2", kQelBoardRootBridge});
  t.entries.push_back({0, 0x00, 0, 0, 0, "PCI0", kQelBoardRootBridge});
  t.entries.push_back({0, 0x20, 0, 0, 0, "PCI1", kQelBoardRootBridge});
  t.entries.push_back({0, 0, 0, 0, 3, "HB1", kQelBoardHostBridge});
  t.entries.push_back({4, 0x80, 0, 0, 0, "PCI3", kQelBoardRootBridge});
  t.entries.push_back({4, 0xC0, 0, 0, 0, "PCI4", kQelBoardRootBridge});
  t.entries.push_back({0, 0x10, 0, 0, 0, "", 0});  // a device below host bridge 0: no root bridge
  t.fixed = host::DefaultBoardPciTopology().fixed;
  return t;
}

TEST_F(PciTest, UidsCountEveryRootBridgeByPositionHiddenOnesToo) {
  boardOptions.pciTopology = TwoHostBridges();
  boardOptions.pciCallouts = {[](UINT64, QEL_PCI_INIT_PARAMETERS *p) {
    // Unsupported means that this call-out has nothing to say about the step, and the start
    // carries on.
    if (p->Step != kQelPciInitRootBridge) return EFI_UNSUPPORTED;
    auto *rb = static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(p->Record);
    if (rb->BoardIndex == 3) rb->Hidden = 1;  // buses 0x20-
    return EFI_SUCCESS;
  }};
  BootAndStart();
  ASSERT_EQ(State().hostBridgeCount, 2u);
  ASSERT_EQ(Host(0).RootBridges.Count, 3u);
  // The table lists buses 0x40, 0x00, 0x20; the records are in bus order, and BoardEntry leads
  // back to the table's entry.
  EXPECT_EQ(Root(0).BoardEntry->Bus, 0x00);
  EXPECT_EQ(Root(1).BoardEntry->Bus, 0x20);
  EXPECT_EQ(Root(2).BoardEntry->Bus, 0x40);
  EXPECT_TRUE(Root(1).Hidden);
  // A hidden root bridge keeps its record and its place in the count but is never published, so it
  // has neither handle nor path.
  EXPECT_EQ(Root(1).Handle, nullptr);
  EXPECT_EQ(Root(1).DevicePath, nullptr);
  struct Expect {
    UINTN host;
    UINT64 index;
    UINT32 uid;
    UINT64 busMax;
  };
  // The hidden root bridge still ends its neighbour's range at start: buses come from the board.
  constexpr Expect kVisible[] = {{0, 0, 0, 0x1F}, {0, 2, 2, 0xFF}, {1, 0, 3, 0xBF}, {1, 1, 4, 0xFF}};
  for (const Expect &e : kVisible) {
    QEL_ROOT_BRIDGE_PRIVATE &rb = Root(e.index, e.host);
    EXPECT_EQ(PathUid(rb.Handle), e.uid);
    EXPECT_EQ(RootBridgeUid(&rb), e.uid);
    UINT64 max = 0;
    BusMin(Allocation(e.host), rb.Handle, &max);
    EXPECT_EQ(max, e.busMax) << e.uid;
  }
  EXPECT_EQ(RootBridgeUid(&Root(1)), 1u);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Allocation(0)->GetNextRootBridge(Allocation(0), &h), EFI_SUCCESS);
  ASSERT_EQ(Allocation(0)->GetNextRootBridge(Allocation(0), &h), EFI_SUCCESS);
  EXPECT_EQ(h, Root(2).Handle) << "the hidden root bridge is skipped";
}

struct CalloutCase {
  EFI_STATUS own, common, expected;
};

// One success is enough, whichever side it comes from. Without a success, an error other than
// unsupported wins, and the entry's own comes before the common one: access denied with not found
// gives access denied. Unsupported is left only when neither side handled the step.
TEST_F(PciTest, CalloutResultsCombineAndOnlyTwoUnsupportedMakeUnsupported) {
  constexpr CalloutCase kCases[] = {
      {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS},
      {EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS},
      {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
      {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      // EFI_DEVICE_ERROR shares EFI_UNSUPPORTED's low bits; it is still an error.
      {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_DEVICE_ERROR},
      {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {EFI_ACCESS_DENIED, EFI_NOT_FOUND, EFI_ACCESS_DENIED},
      {EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  for (const CalloutCase &c : kCases) {
    // Slot 0 of the table is the common call-out and slot 1 the entry's own, hence the
    // CalloutIndex of 1 below.
    host::BoardPciInit init({[&](UINT64, QEL_PCI_INIT_PARAMETERS *) { return c.common; }, [&](UINT64, QEL_PCI_INIT_PARAMETERS *) { return c.own; }});
    QEL_BOARD_PCI_ENTRY entry{};
    entry.CalloutIndex = 1;
    QEL_ROOT_BRIDGE_PRIVATE rb{};
    rb.BoardEntry = &entry;
    rb.Callouts = init.Table();
    int marker = 0;
    EXPECT_EQ(CallBoardPciInit(&rb, 13, 2, &rb, &marker), c.expected) << std::hex << c.own << "/" << c.common;
    // Both are called in each case, also when the entry's own has already succeeded, so a common
    // call-out can't count on being skipped.
    ASSERT_EQ(init.Calls().size(), 2u);
    EXPECT_EQ(init.Calls()[0].first, 1u) << "the entry's own call-out first";
    EXPECT_EQ(init.Calls()[1].first, 0u);
  }
}

TEST_F(PciTest, CalloutIndexesAreCheckedAgainstTheTable) {
  // Two slots exist but hold no function. This separates an empty slot, which counts as
  // unsupported, from an index outside the table, which is an error.
  host::BoardPciInit init({nullptr, nullptr});
  QEL_BOARD_PCI_ENTRY entry{};
  QEL_ROOT_BRIDGE_PRIVATE rb{};
  rb.BoardEntry = &entry;
  rb.Callouts = init.Table();
  entry.CalloutIndex = 2;  // the table has slots 0 and 1
  EXPECT_EQ(CallBoardPciInit(&rb, 13, 2, &rb, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(init.Calls().empty()) << "nothing is called through a slot past the table";
  entry.CalloutIndex = 0;
  EXPECT_EQ(CallBoardPciInit(&rb, 13, 2, &rb, nullptr), EFI_UNSUPPORTED);
  // Differs from the accepted call above only in its third argument, so that is what gets refused.
  EXPECT_EQ(CallBoardPciInit(&rb, 13, 3, &rb, nullptr), EFI_INVALID_PARAMETER);
  rb.Callouts = nullptr;
  EXPECT_EQ(CallBoardPciInit(&rb, 13, 2, &rb, nullptr), EFI_UNSUPPORTED);

  // On the board: an entry naming a slot the table lacks stops the start.
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
  // Only the host bridge's entry is damaged; the root bridges' entries are left as they are, yet
  // none of them is published.
  boardOptions.pciTopology.entries[host::DefaultPciIndex::kHostBridge].callout = 7;
  Boot();
  EXPECT_EQ(Start(), EFI_INVALID_PARAMETER);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kEfiPciRootBridgeIoProtocolGuid, nullptr, &count, &handles), EFI_NOT_FOUND);
}

TEST_F(PciTest, AFailingRootBridgeCalloutStopsTheStartAndTheStartLeavesNothingBehind) {
  boardOptions.pciCallouts = {[](UINT64, QEL_PCI_INIT_PARAMETERS *p) {
    auto *rb = static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(p->Record);
    // Bus 0x80 is the third of the four root bridges, so the failure comes with part of the work
    // done and something to undo.
    return p->Step == kQelPciInitRootBridge && rb->BoardEntry->Bus == 0x80 ? EFI_DEVICE_ERROR : EFI_UNSUPPORTED;
  }};
  Boot();
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  // The image is unloaded after a failed entry: none of its protocols may stay installed.
  EXPECT_EQ(Root(0).Handle, nullptr);
  // The records outlive the failed start, so their handles have to be cleared as well as the
  // protocols removed.
  EXPECT_EQ(Host().Handle, nullptr);
  void *any = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kEfiPciRootBridgeIoProtocolGuid, nullptr, &any), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->LocateProtocol(&kEfiPciHostBridgeResourceAllocationProtocolGuid, nullptr, &any), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->LocateProtocol(&kEfiPciHotPlugInitProtocolGuid, nullptr, &any), EFI_NOT_FOUND);
}

// The call-out edits the bus descriptor in place and the driver checks it afterwards. For bus 0x40
// the new base plus length is 0x42 + 0x3E = 0x80, so the end stays at 0x7F. For bus 0x80 the sum
// is 0x280, beyond the 0x100 buses there are.
TEST_F(PciTest, CalloutFourteenMayMoveTheBusRangeWithinItsLimits) {
  boardOptions.pciCallouts = {[](UINT64, QEL_PCI_INIT_PARAMETERS *p) {
    if (p->Step != kQelPciInitRootBridgeBus) return EFI_UNSUPPORTED;
    auto *bus = static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(p->StepData);
    if (bus->AddrRangeMin == 0x40) {
      bus->AddrRangeMin = 0x42;
      bus->AddrLen = 0x3E;
    }
    if (bus->AddrRangeMin == 0x80) bus->AddrLen = 0x200;  // past bus 255
    return EFI_SUCCESS;
  }};
  Boot();
  EXPECT_EQ(Start(), EFI_INVALID_PARAMETER) << "a bus range past bus 255 is refused";
  // Root bridge 1 was handled before the one that fails, so its record can still be examined: 0x42
  // - 0x40 = 2.
  EXPECT_EQ(Root(1).BusBaseDelta, 2);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *bus = nullptr;
  ASSERT_EQ(FindRootBridgeBusDescriptor(&Root(1), &bus), EFI_SUCCESS);
  EXPECT_EQ(UINT64(bus->AddrRangeMin), 0x42u);
}

// The first row writes no Setup at all and expects decoding to be on, which makes on the default.
// Only an explicit 0 turns it off, and then for the host bridge and all its root bridges together.
TEST_F(PciTest, SetupAbove4GDecodingOffDropsMem64AndDualAddressCycles) {
  struct Case {
    bool writeSetup;
    UINT8 above4G;
    bool mem64;
  };
  constexpr Case kCases[] = {{false, 0, true}, {true, 1, true}, {true, 0, false}};
  for (const Case &c : kCases) {
    Boot();
    // Has to come between Boot and Start: the variable must be in place when the start reads it.
    if (c.writeSetup) WriteSetup([&](std::vector<UINT8> &s) { s[kSetupAbove4GDecode] = c.above4G; });
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ((Host().AllocAttributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) != 0, c.mem64);
    for (UINT64 i = 0; i < 4; ++i) EXPECT_EQ((Root(i).Supports & EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0, c.mem64);
    UINT64 attributes = 0;
    EXPECT_EQ(Allocation()->GetAllocAttributes(Allocation(), Root(0).Handle, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, Host().AllocAttributes);
  }
}

TEST_F(PciTest, ASetupOfAnotherSizeCountsAsUnreadable) {
  Boot();
  // The bytes are all zero while the checks below expect 1, so a setting taken from this buffer
  // instead of the defaults would show.
  std::vector<UINT8> shortSetup(100, 0);
  ASSERT_EQ(gRT->SetVariable(u"Setup", &kSetupVariableGuid, 7, shortSetup.size(), shortSetup.data()), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(State().setupRead);
  EXPECT_EQ(State().above4GDecode, 1);
  EXPECT_EQ(State().rootHotPlug, 1);
}

struct TableCase {
  const char *name;
  std::function<void(std::vector<UINT8> &)> damage;
};

TEST_F(PciTest, BoardTablesThatContradictThemselvesAreRefusedWhole) {
  const std::vector<UINT8> good = host::BuildBoardInfo2(host::DefaultBoardPciTopology());
  // Overwrites four bytes at a fixed offset with no bounds check, so the offset must lie inside
  // the table.
  auto set32 = [](std::vector<UINT8> &t, size_t at, UINT32 v) { std::memcpy(t.data() + at, &v, 4); };
  const TableCase kCases[] = {
      {"signature", [](std::vector<UINT8> &t) { t[0] ^= 1; }},
      {"size below the header", [&](std::vector<UINT8> &t) { set32(t, 12, 16); }},
      {"size past the bytes there", [&](std::vector<UINT8> &t) { set32(t, 12, UINT32(t.size() + 1)); }},
      {"devices past the size", [&](std::vector<UINT8> &t) { set32(t, 24, 1000); }},
      {"fixed records past the size", [&](std::vector<UINT8> &t) { set32(t, 28, 5); }},
      {"counts that wrap", [&](std::vector<UINT8> &t) { set32(t, 24, 0xFFFFFFFF); set32(t, 28, 0xFFFFFFFF); }},
  };
  for (const TableCase &c : kCases) {
    // Each case damages its own copy, so faults don't pile up and each refusal belongs to the one
    // named.
    std::vector<UINT8> t = good;
    c.damage(t);
    // Clears what an earlier table left, so a null board afterwards shows that this refusal stored
    // nothing.
    ResetState();
    EXPECT_EQ(UseBoardTable(t.data(), t.size()), EFI_VOLUME_CORRUPTED) << c.name;
    EXPECT_EQ(State().board, nullptr) << c.name;
  }
  ResetState();
  // The undamaged table is accepted, which ties the refusals above to the damage.
  EXPECT_EQ(UseBoardTable(good.data(), good.size()), EFI_SUCCESS);
  const QEL_BOARD_PCI_ENTRY *e = nullptr;
  // Indexes run from 0 to deviceCount - 1, so the count itself is the first bad one.
  EXPECT_EQ(BoardEntry(State().deviceCount, &e), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BoardEntry(2, &e), EFI_SUCCESS);
  UINT64 index = 0;
  EXPECT_EQ(BoardEntryIndex(e, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 2u);
  // One byte into a valid entry is inside the table but on no entry boundary. Dividing the offset
  // by the entry size would round it down to a false match.
  EXPECT_EQ(BoardEntryIndex(reinterpret_cast<const QEL_BOARD_PCI_ENTRY *>(reinterpret_cast<const UINT8 *>(e) + 1), &index), EFI_NOT_FOUND);
}

TEST_F(PciTest, NoTableOrNoHostBridgeIsNotFound) {
  BoardPciTopology noHost = host::DefaultBoardPciTopology();
  // The entry stays in the table and keeps its children, but without the flag it is no host
  // bridge, and root bridges alone don't make one.
  noHost.entries[0].flags57 = 0;
  boardOptions.pciTopology = noHost;
  Boot();
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
}

TEST_F(PciTest, SortingKeepsRootBridgesInBusOrderStably) {
  Boot();
  // The driver isn't started here. Boot supplies the pool that the child list is allocated from,
  // and the state is emptied so the table below can be handed in directly.
  ResetState();
  BoardPciTopology t;
  t.entries.push_back({0, 0, 0, 0, 0, "", kQelBoardHostBridge});
  // The entries get the indexes 1 to 5. Bus 0x10, at index 5, carries no root bridge flag: it
  // counts among the five children but the sort drops it.
  for (UINT8 bus : {0x80, 0x00, 0x40, 0x00, 0x10}) t.entries.push_back({0, bus, 0, 0, 0, "", static_cast<UINT8>(bus == 0x10 ? 0 : kQelBoardRootBridge)});
  const std::vector<UINT8> table = host::BuildBoardInfo2(t);
  ASSERT_EQ(UseBoardTable(table.data(), table.size()), EFI_SUCCESS);
  UINT64 *children = nullptr;
  UINTN count = 0;
  ASSERT_EQ(BoardRootBridgeChildren(0, &children, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 5u);
  // Sorts in place and lowers the count through the pointer, here from 5 to 4. The two entries on
  // bus 0x00 stay in table order, 2 before 4.
  ASSERT_EQ(SortRootBridgesByBus(children, &count), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT64>(children, children + count), (std::vector<UINT64>{2, 4, 3, 1})) << "equal buses keep their order";
  // The child list belongs to the caller, who has to free it.
  FreePool(children);
}

TEST_F(PciTest, ItemListsGrowByTenAndRefuseBadIndexes) {
  Boot();
  QEL_ITEM_LIST list{};
  EXPECT_EQ(ItemListInsert(&list, 1, nullptr), EFI_INVALID_PARAMETER) << "an insert past the start of an empty list";
  // The eleventh item no longer fits the first ten slots, so the list grows once, to 20.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(ItemListAdd(&list, AllocatePool(4)), EFI_SUCCESS);
  EXPECT_EQ(list.Capacity, 20u);
  void *first = list.Items[0];
  void *middle = AllocatePool(4);
  // The insert moves the later items up by one and leaves those before the index alone.
  ASSERT_EQ(ItemListInsert(&list, 1, middle), EFI_SUCCESS);
  EXPECT_EQ(list.Items[0], first);
  EXPECT_EQ(list.Items[1], middle);
  EXPECT_EQ(ItemListDelete(&list, list.Count), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ItemListDelete(&list, 0), EFI_SUCCESS);
  // Deleting closes the gap, so the item from index 1 is now the first.
  EXPECT_EQ(list.Items[0], middle);
  ItemListFree(&list);
  EXPECT_EQ(list.Count, 0u);
}

}  // namespace
}  // namespace pci::testing
