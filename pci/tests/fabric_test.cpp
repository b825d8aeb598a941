// The fabric path: placement in the fabric windows, the check that MMIO below 4 GB starts above
// the top of memory (APCB type 8 and a cold reset, once), the routing registers of 0:18.0 and
// their resume records, replayed on a fabric as it comes out of reset.
#include <map>

#include "host/acpi/smm_boot_script.h"
#include "host/board/pci_board.h"
#include "host/devices/board_devices.h"
#include "host/devices/cpu.h"
#include "host/testing/reset_matchers.h"
#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"

namespace pci::testing {
namespace {

constexpr UINT8 kMem = ACPI_ADDRESS_SPACE_TYPE_MEM, kIo = ACPI_ADDRESS_SPACE_TYPE_IO;

// Takes a snapshot of the 32 dwords from 0x80 to 0xFC, keyed by register offset, so tests can
// compare two whole states with one == or look up a single register.
std::map<UINT32, UINT32> FabricRegisters(host::HostPlatform &p) {
  std::map<UINT32, UINT32> out;
  for (UINT32 reg = 0x80; reg < 0x100; reg += 4) out[reg] = static_cast<UINT32>(p.Devices().DataFabric().Peek(static_cast<UINT16>(reg), 4));
  return out;
}

// Calls the protocol through its own function pointer, as a bus driver would. SubmitResources
// takes a non-const pointer, hence the cast on the test's constant list.
EFI_STATUS Submit(PciTest &, QEL_ROOT_BRIDGE_PRIVATE &rb, const std::vector<UINT8> &list) {
  auto *a = &rb.HostBridge->ResAlloc;
  return a->SubmitResources(a, rb.Handle, const_cast<UINT8 *>(list.data()));
}

TEST_F(PciTest, MmioThatStartsBelowTheTopOfMemoryMovesTheBaseAndResetsOnce) {
  Fresh();
    // Boot() builds a board only when there is none, so the board made here, with its APCB value
    // already seeded, is the one that boots.
    board = std::make_unique<host::Board>(boardOptions);
  board->Apcb().values[kApcbTypeMmioBelow4GBase] = 0xD0;  // top of memory 0xD0000000
  BootAndStart();
  ASSERT_EQ(Platform().Cpu().ReadMsr(host::CpuModel::kMsrTopMem), 0xD0000000u);
  // One 512 MiB window: length 0x20000000, with the alignment mask one less, 0x1FFFFFFF.
  const std::vector<UINT8> request = List({Qword(kMem, 32, 0, 0x1FFFFFFF, 0x20000000)});
  EXPECT_RESET(Submit(*this, Root(1), request));
  EXPECT_EQ(board->Apcb().values[kApcbTypeMmioBelow4GBase], 0xC0u) << "B = 0xC0000000, in 16 MiB units";
  EXPECT_TRUE(board->Apcb().updatedLastBoot);
  // The next boot starts from the lower base with the boot-output flag set, and fits.
  BootAndStart();
  // Boot() replaces the session but keeps the board, so the value stored before the reset carries
  // over: 0xC0 in 16 MiB units is 0xC0 << 24 = 0xC0000000.
  EXPECT_EQ(Platform().Cpu().ReadMsr(host::CpuModel::kMsrTopMem), 0xC0000000u);
  EXPECT_EQ(Submit(*this, Root(1), request), EFI_SUCCESS);
  // The submitted window is read back at Items[1], not Items[0]; the routing test finds its two
  // I/O windows at 1 and 2 in the same way.
  auto *d = static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(Root(1).Descriptors.Items[1]);
  EXPECT_GE(UINT64(d->AddrRangeMin), 0xC0000000u);
  // A third boot without the flag and with everything fitting changes nothing.
  BootAndStart();
  EXPECT_EQ(Submit(*this, Root(1), request), EFI_SUCCESS);
  EXPECT_EQ(board->Apcb().values[kApcbTypeMmioBelow4GBase], 0xC0u);
}

TEST_F(PciTest, AFlashUpdateBootNeverResetsAndTheFlagStopsASecondMove) {
  // Two boots that must leave the APCB value at 0xD0 although the request is the one that moves
  // the base in the test above. They differ in the status the caller sees: success in the first,
  // EFI_INVALID_PARAMETER in the second.
  struct Case {
    EFI_BOOT_MODE mode;
    bool flag;
    EFI_STATUS expected;
  };
  constexpr Case kCases[] = {{0x20, false, EFI_SUCCESS}, {BOOT_WITH_FULL_CONFIGURATION, true, EFI_INVALID_PARAMETER}};
  for (const Case &c : kCases) {
    // The session was built on *board, so it has to go before that board is replaced.
    session.reset();
    boardOptions.bootMode = c.mode;
    Fresh();
    // The boot mode reaches the board through the options passed here, so it is set before the
    // board is built.
    board = std::make_unique<host::Board>(boardOptions);
    board->Apcb().values[kApcbTypeMmioBelow4GBase] = 0xD0;
    // Setting the flag by hand gives the state a board is in after one move, without going through
    // the reset.
    board->Apcb().updatedLastBoot = c.flag;
    BootAndStart();
    const std::vector<UINT8> request = List({Qword(kMem, 32, 0, 0x1FFFFFFF, 0x20000000)});
    EXPECT_EQ(Submit(*this, Root(1), request), c.expected);
    EXPECT_EQ(board->Apcb().values[kApcbTypeMmioBelow4GBase], 0xD0u) << "the configuration stays";
  }
  boardOptions.bootMode = BOOT_WITH_FULL_CONFIGURATION;
}

TEST_F(PciTest, RoutingRegistersTakeEachRootBridgesOwnSlots) {
  BootAndStart();
  const std::vector<UINT8> twoIo = List({Qword(kIo, 16, 0, 0xFFF, 0x1000), Qword(kIo, 16, 0, 0xFFF, 0x1000)});
  const std::vector<UINT8> oneIo = List({Qword(kIo, 16, 0, 0xFFF, 0x1000)});
  ASSERT_EQ(Submit(*this, Root(0), twoIo), EFI_SUCCESS);
  ASSERT_EQ(Submit(*this, Root(1), oneIo), EFI_SUCCESS);
  const auto regs = FabricRegisters(Platform());
  auto *d0 = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **>(Root(0).Descriptors.Items);
  const UINT32 f = host::board::kIomsFabricId;
  // Root bridge 0: pairs 0xC0/0xC4 and 0xC8/0xCC, bus register 0xA0.
  EXPECT_EQ(regs.at(0xC0), (UINT32(d0[1]->AddrRangeMin) & ~0xFFCu) | 3 | 0x10) << "VGA I/O is supported on root bridge 0";
  // The mask ~0xFFC clears bits 2 to 11, so a window placed at 0x2000 is expected as 0x2000 | 3 |
  // 0x10 = 0x2013.
  EXPECT_EQ(regs.at(0xC8), (UINT32(d0[2]->AddrRangeMin) & ~0xFFCu) | 3 | 0x10);
  // The limit comes from the root bridge's whole I/O aperture, not from the single window, which
  // is why both pairs hold the same limit although their bases differ. A limit of 0x5FFF would
  // leave 0x5000, with the fabric ID in the low bits.
  EXPECT_EQ(regs.at(0xC4), UINT32(Root(0).Apertures[kApertureIo].Limit & 0xFFF000) | f);
  EXPECT_EQ(regs.at(0xCC), regs.at(0xC4));
  // Last bus in bits 24 to 31 and first bus in bits 16 to 23: buses 0x00 to 0x3F here, 0x40 to
  // 0x7F for root bridge 1 below.
  EXPECT_EQ(regs.at(0xA0), f << 4 | 0x3Fu << 24 | 0x00u << 16 | 3);
  // Root bridge 1 from its own slots on: 0xD0/0xD4 and 0xA8.
  auto *d1 = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **>(Root(1).Descriptors.Items);
  // Root bridge 0 owns two pairs of 8 bytes, so the next root bridge starts at 0xC0 + 0x10 = 0xD0
  // even though it submits only one window. Bit 0x10 is not expected here.
  EXPECT_EQ(regs.at(0xD0), (UINT32(d1[1]->AddrRangeMin) & ~0xFFCu) | 3);
  EXPECT_EQ(regs.at(0xA8), f << 4 | 0x7Fu << 24 | 0x40u << 16 | 3);
  EXPECT_EQ(regs.at(0xC0) != regs.at(0xD0), true) << "no root bridge overwrites another's routing";
}

TEST_F(PciTest, ReplayingTheResumeRecordsOnAFreshFabricGivesTheBootsRouting) {
  BootAndStart();
  const auto fresh = FabricRegisters(Platform());
  Enumerate();
  const auto booted = FabricRegisters(Platform());
  // Without this difference the last comparison would pass even if the replay wrote nothing.
  EXPECT_NE(booted, fresh);
  EXPECT_EQ(booted.at(0x80) & 1, 1u) << "the last root bridge sets the configuration register";
  auto *script = session->BootScript();
  ASSERT_NE(script, nullptr);
  ASSERT_FALSE(script->Records().empty());
  for (const auto &r : script->Records()) {
    EXPECT_EQ(r.opCode, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE);
    EXPECT_EQ(r.width, UINT32(EfiBootScriptWidthUint32));
    // A record's address packs bus, device, function and register into one byte each: 0x001800C0
    // is bus 0, device 0x18, function 0, register 0xC0.
    EXPECT_EQ(r.address >> 8, 0x001800u) << "0:18.0";
    EXPECT_TRUE(r.fromSmm) << "SMM takes the records once it says so";
  }
  // Back to the fabric as reset left it, then the resume path.
  auto &df = Platform().Devices().DataFabric();
  for (const auto &[reg, value] : fresh) df.Poke(static_cast<UINT16>(reg), 4, value);
  script->Replay(Platform().Devices().pci, &Platform().Io());
  EXPECT_EQ(FabricRegisters(Platform()), booted);
}

TEST_F(PciTest, AtReadyToBootTheSmmSideStopsTakingRecords) {
  BootAndStart();
  Enumerate();
  const size_t records = session->BootScript()->Records().size();
  SignalReadyToBoot();
  EXPECT_TRUE(session->SmmBootScript()->Closed());
  const UINT32 value = 0x12345678;
  // The target is a routing register of 0:18.0, the same kind of write the records above hold, so
  // the closed state is what makes the difference.
  SmmBootScriptWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, 0x001800C0, 1, &value);
  // Both checks are needed: the record count shows that nothing was added, and the refusal count
  // shows that the write did reach the SMM side.
  EXPECT_EQ(session->BootScript()->Records().size(), records);
  EXPECT_EQ(session->SmmBootScript()->Refused(), 1);
}

TEST_F(PciTest, ARootBridgeTheFabricDoesNotKnowIsNotPlacedButStillRouted) {
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
  // The topology has to change before BootAndStart(), because the board is built from boardOptions
  // during Boot().
  boardOptions.pciTopology.entries[host::DefaultPciIndex::kRootBridge2].bus = 0x90;
  BootAndStart();
  const std::vector<UINT8> request = List({Qword(kMem, 32, 0, 0xFFFFF, 0x100000)});
  // Attaching the list directly lets the aperture lookup be checked on its own before
  // SubmitResources runs.
  ASSERT_EQ(ReplaceDescriptors(&Root(2), ListKind::Resources, request.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadFabricApertures(&Root(2)), EFI_NOT_FOUND);
  EXPECT_EQ(Submit(*this, Root(2), request), EFI_SUCCESS);
  auto *d = static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(Root(2).Descriptors.Items[1]);
  // Success does not mean placed: the minimum is still the 0 that the request carried.
  EXPECT_EQ(UINT64(d->AddrRangeMin), 0u);
  // Bus registers are 8 bytes apart, so root bridge 2 uses 0xA0 + 2 * 8 = 0xB0. Its first bus sits
  // in bits 16 to 23.
  EXPECT_EQ(FabricRegisters(Platform()).at(0xB0) >> 16 & 0xFF, 0x90u);
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
}

TEST_F(PciTest, ABoardWhoseCardDoesNotFitResetsOnceThenBoots) {
  boardOptions.hotPlugCardMem32 = 0x40000000;  // a 1 GiB BAR
  Fresh();
    board = std::make_unique<host::Board>(boardOptions);
  // A BAR is aligned to its size, so above 0xA0000000 a 1 GiB BAR could start only at 0xC0000000
  // and would fill everything up to 4 GiB. Lowering the base to 0x80000000 opens a second 1 GiB
  // boundary.
  board->Apcb().values[kApcbTypeMmioBelow4GBase] = 0xA0;  // shipped with 2.5 GiB below 4 GiB
  BootAndStart();
  EXPECT_RESET(Enumerate());
  EXPECT_EQ(board->Apcb().values[kApcbTypeMmioBelow4GBase], 0x80u);
  BootAndStart();
  Enumerate();
  bool seen = false;
  for (const auto &r : session->PciBus()->Resources()) {
    // The card sits on bus 0x41, behind root bridge 1, whose range starts at 0x40. The seen flag
    // keeps the test from passing when no resource matches.
    if (r.bus != 0x41 || r.bar != 0) continue;
    seen = true;
    EXPECT_TRUE(r.placed);
    EXPECT_GE(r.address, 0x80000000u) << "above the top of memory";
    // Config offset 0x10 is BAR 0, so the device itself must hold the address that the bus driver
    // reports.
    EXPECT_EQ(static_cast<UINT32>(Platform().Devices().pci.Read(host::PciLocation(0x41, 0, 0), 0x10, 4)), r.address);
  }
  EXPECT_TRUE(seen);
  for (EFI_STATUS s : session->PciBus()->AllocateStatuses()) EXPECT_EQ(s, EFI_SUCCESS);
  boardOptions.hotPlugCardMem32 = host::kHotPlugCardMem32;
}

}  // namespace
}  // namespace pci::testing
