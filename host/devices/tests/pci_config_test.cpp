/*
 * Drives the PCI configuration space model and compares what comes back with register values
 * worked out by hand. A small fixture maps the model's memory window and its port pair on one bus,
 * so an access made through either path reaches the same functions. Tests add functions, write
 * registers through the bus as firmware would, and read them back to see which bits took. The last
 * test leaves the bus out and hands the whole space to lspci, so the layout is also judged by an
 * independent decoder.
 */
#include "host/devices/pci_config.h"
#include "host/testing/pci_dump.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace host {
namespace {

// Each function gets 4 KiB of the window, so Ecam(1, 0, 0, 0x18) is 0xE0100018. The fields are
// joined without range checks: dev must stay below 32, fn below 8 and reg below 0x1000, or they
// run into the next field.
constexpr UINT64 Ecam(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg) {
  return 0xE0000000ull | bus << 20 | dev << 15 | fn << 12 | reg;
}
// Bit 31 is the enable bit. The low two bits of reg are dropped here and come back as the offset
// from 0xCFC in PortRead and PortWrite: register 0x45 of 0:14.3 gives address 0x8000A344 and data
// port 0xCFD.
constexpr UINT32 Cf8(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg) {
  return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC);
}

// The bus is given the addresses of handlers inside pci, so both members have to stay in place for
// as long as the bus is used.
struct Pci {
  IoBus bus;
  PciConfigSpace pci;
  Pci() {
    bus.MapMmio(PciConfigSpace::kEcamBase, PciConfigSpace::kEcamSize, &pci.Ecam());
    bus.MapPorts(PciConfigSpace::kPortBase, PciConfigSpace::kPorts, &pci.PortPair());
  }
  UINT64 Read(UINT32 width, UINT64 ecam) { return bus.MmioRead(width, ecam); }
  void Write(UINT32 width, UINT64 ecam, UINT64 v) { bus.MmioWrite(width, ecam, v); }
  // The address is written before each data access, so a call does not depend on what an earlier
  // one selected. The access has to stay within one dword, since the data window ends at 0xCFF.
  UINT64 PortRead(UINT32 width, UINT32 b, UINT32 d, UINT32 f, UINT32 reg) {
    bus.IoWrite(4, 0xCF8, Cf8(b, d, f, reg));
    return bus.IoRead(width, 0xCFC + (reg & 3));
  }
  void PortWrite(UINT32 width, UINT32 b, UINT32 d, UINT32 f, UINT32 reg, UINT64 v) {
    bus.IoWrite(4, 0xCF8, Cf8(b, d, f, reg));
    bus.IoWrite(width, 0xCFC + (reg & 3), v);
  }
};

struct BarCase {
  const char *name;
  PciBar bar;
  UINT32 low, high;  // read back after writing all ones to the BAR (and the next one)
};

// The masks follow from the sizes. 1 MiB clears the low 20 bits and leaves 0xFFF00000; the type
// bits are then added, 1 for I/O, 4 for 64-bit and 8 for prefetchable. 16 GiB is 2^34, so the low
// half keeps no address bits and the high half loses its lowest two, giving 0xFFFFFFFC.
const BarCase kBars[] = {
    {"32 I/O ports", PciBar::Io(0x20), 0xFFFFFFE1, 0},
    {"1 MiB memory", PciBar::Mem32(0x100000), 0xFFF00000, 0},
    {"4 KiB prefetchable", PciBar::Mem32(0x1000, true), 0xFFFFF008, 0},
    {"16 KiB 64-bit", PciBar::Mem64(0x4000), 0xFFFFC004, 0xFFFFFFFF},
    {"16 GiB 64-bit prefetchable", PciBar::Mem64(0x400000000ull, true), 0x0000000C, 0xFFFFFFFC},
};

TEST(PciConfig, WritingAllOnesToABarReadsBackItsSizeMask) {
  for (const auto &c : kBars) {
    Pci p;
    PciFunctionInfo info{.vendorId = 0x8086, .deviceId = 0x1234};
    // BAR 2 is at 0x18. The slot at 0x1C is its upper half when it is 64-bit and an unused BAR
    // otherwise, which is why high is 0 for the other kinds.
    info.bars[2] = c.bar;
    p.pci.Add(1, 0, 0, info);
    p.Write(4, Ecam(1, 0, 0, 0x18), 0xFFFFFFFF);
    p.Write(4, Ecam(1, 0, 0, 0x1C), 0xFFFFFFFF);
    EXPECT_EQ(p.Read(4, Ecam(1, 0, 0, 0x18)), c.low) << c.name;
    EXPECT_EQ(p.Read(4, Ecam(1, 0, 0, 0x1C)), c.high) << c.name;
  }
}

TEST(PciConfig, ProgrammedBarsDecodeTheirAddress) {
  Pci p;
  PciFunctionInfo info{.vendorId = 0x144D, .deviceId = 0xA808, .classCode = 0x010802};
  info.bars[0] = PciBar::Mem64(0x4000);
  info.bars[4] = PciBar::Io(0x100);
  PciFunction &f = p.pci.Add(2, 0, 0, info);
  p.Write(4, Ecam(2, 0, 0, 0x10), 0xFE801234);  // low bits below the size are not kept
  p.Write(4, Ecam(2, 0, 0, 0x14), 0x00000001);
  p.Write(4, Ecam(2, 0, 0, 0x20), 0xE000);
  // A 16 KiB BAR drops address bits 0 to 13, so 0xFE801234 becomes 0xFE800000, and the dword at
  // 0x14 supplies bit 32.
  EXPECT_EQ(f.BarAddress(0), 0x1FE800000ull);
  EXPECT_EQ(f.BarAddress(4), 0xE000u);
  // The register shows the I/O flag in bit 0, which BarAddress leaves out.
  EXPECT_EQ(p.Read(4, Ecam(2, 0, 0, 0x20)), 0xE001u);
  EXPECT_EQ(p.Read(4, Ecam(2, 0, 0, 0x24)), 0u) << "an unused BAR is hardwired to zero";
}

TEST(PciConfig, ExpansionRomBarSizesAndEnables) {
  Pci p;
  p.pci.Add(3, 0, 0, {.vendorId = 0x10DE, .deviceId = 0x1, .romSize = 0x10000});
  // Bit 0 of the ROM BAR is its enable bit, so the sizing write leaves it clear. 64 KiB then keeps
  // the upper 16 bits.
  p.Write(4, Ecam(3, 0, 0, 0x30), 0xFFFFFFFE);
  EXPECT_EQ(p.Read(4, Ecam(3, 0, 0, 0x30)), 0xFFFF0000u);
  p.Write(4, Ecam(3, 0, 0, 0x30), 0xFEA00001);
  EXPECT_EQ(p.Read(4, Ecam(3, 0, 0, 0x30)), 0xFEA00001u);
  p.pci.Add(3, 1, 0, {.vendorId = 0x10DE, .deviceId = 0x2});
  p.Write(4, Ecam(3, 1, 0, 0x30), 0xFFFFFFFF);
  EXPECT_EQ(p.Read(4, Ecam(3, 1, 0, 0x30)), 0u) << "no ROM: the BAR stays zero";
}

TEST(PciConfig, IdentityRegistersAreReadOnly) {
  Pci p;
  p.pci.Add(0, 2, 0, {.vendorId = 0x1022, .deviceId = 0x1482, .classCode = 0x060400, .revision = 0x10,
                      .headerType = 1});
  // Zeros are written because they would show up in these registers, whose expected values are not
  // zero.
  for (UINT32 reg : {0x00u, 0x08u}) p.Write(4, Ecam(0, 2, 0, reg), 0);
  p.Write(1, Ecam(0, 2, 0, 0x0E), 0x00);
  EXPECT_EQ(p.Read(4, Ecam(0, 2, 0, 0x00)), 0x14821022u);
  EXPECT_EQ(p.Read(4, Ecam(0, 2, 0, 0x08)), 0x06040010u);
  EXPECT_EQ(p.Read(1, Ecam(0, 2, 0, 0x0E)), 0x01u);
  p.Write(2, Ecam(0, 2, 0, 0x04), 0xFFFF);
  // 0x0547 is bits 0, 1 and 2 (I/O, memory, bus master), 6 and 8 (parity error response, SERR) and
  // 10 (interrupt disable).
  EXPECT_EQ(p.Read(2, Ecam(0, 2, 0, 0x04)), 0x0547u) << "only the command bits that exist";
  // A bridge's bus numbers are writable.
  p.Write(4, Ecam(0, 2, 0, 0x18), 0x00050100);
  // A type 1 header has the primary, secondary and subordinate bus numbers at 0x18, here 0, 1 and
  // 5, where a type 0 header has BAR 2.
  EXPECT_EQ(p.Read(4, Ecam(0, 2, 0, 0x18)), 0x00050100u);
}

TEST(PciConfig, StatusErrorBitsClearOnlyWhereOnesAreWritten) {
  Pci p;
  PciFunction &f = p.pci.Add(0, 3, 0, {.vendorId = 0x1022, .deviceId = 0x1});
  f.AddCapability(0x01, std::array<UINT8, 6>{});  // sets the capability-list bit
  // Poke sets the bits from the device side, because a write through the bus can clear these bits
  // but not raise them.
  f.Poke(0x06, 2, f.Peek(0x06, 2) | 0xF900);        // every error bit raised
  p.Write(2, Ecam(0, 3, 0, 0x06), 0x0000);
  EXPECT_EQ(p.Read(2, Ecam(0, 3, 0, 0x06)), 0xF910u);
  p.Write(2, Ecam(0, 3, 0, 0x06), 0x2000);  // received master abort
  EXPECT_EQ(p.Read(2, Ecam(0, 3, 0, 0x06)), 0xD910u);
  // A dword write to command and status together clears through the status half.
  p.Write(4, Ecam(0, 3, 0, 0x04), 0xFFFF0006);
  // The capability-list bit also had a one written to it and stays, because it is read-only and
  // not an error bit. That leaves status 0x0010 above command 0x0006.
  EXPECT_EQ(p.Read(4, Ecam(0, 3, 0, 0x04)), 0x00100006u);
}

TEST(PciConfig, AbsentFunctionsReadAllOnesAndTakeNoWrites) {
  Pci p;
  p.pci.Add(0, 0, 0, {.vendorId = 0x1022, .deviceId = 0x1480});
  for (UINT32 width : {1u, 2u, 4u}) {
    // The 64-bit one matters: width 4 shifts by 32, which is undefined for a 32-bit operand.
    const UINT64 ones = (1ull << (8 * width)) - 1;
    // These cover an absent device, an absent function of a present device, and the last dword of
    // the window.
    EXPECT_EQ(p.Read(width, Ecam(0, 1, 0, 0)), ones);
    EXPECT_EQ(p.Read(width, Ecam(0, 0, 1, 0)), ones);
    EXPECT_EQ(p.Read(width, Ecam(255, 31, 7, 0xFFC)), ones);
    EXPECT_EQ(p.PortRead(width, 0, 1, 0, 0), ones);
  }
  p.Write(4, Ecam(0, 1, 0, 0x10), 0);
  // A write to an absent function must not bring it into being.
  EXPECT_EQ(p.pci.Find(0, 1, 0), nullptr);
  EXPECT_EQ(p.Read(4, Ecam(0, 1, 0, 0x10)), 0xFFFFFFFFu);
}

TEST(PciConfig, EcamAndPortPairAgree) {
  Pci p;
  PciFunctionInfo nic{.vendorId = 0x8086, .deviceId = 0x1533, .classCode = 0x020000, .revision = 3,
                      .subsystemVendorId = 0x15D9, .subsystemId = 0x1533, .interruptPin = 1};
  nic.bars[0] = PciBar::Mem32(0x20000);
  nic.bars[2] = PciBar::Io(0x20);
  p.pci.Add(4, 0, 0, nic);
  // Makes 0x40 to 0xFF writable, so the byte lane checks below have plain storage to work on.
  p.pci.Add(0, 0x14, 3, {.vendorId = 0x1022, .deviceId = 0x790E}).DefineWritable(0x40, 0xC0);
  // The last location is absent, so both paths must also agree on all ones. The loop stops at
  // 0x100 because the port pair reaches only the first 256 bytes.
  const UINT32 locations[][3] = {{4, 0, 0}, {0, 0x14, 3}, {0, 0x14, 2}};
  for (const auto &l : locations)
    for (UINT32 reg = 0; reg < 0x100; reg += 4)
      ASSERT_EQ(p.Read(4, Ecam(l[0], l[1], l[2], reg)), p.PortRead(4, l[0], l[1], l[2], reg))
          << l[0] << ":" << l[1] << "." << l[2] << " reg " << reg;
  // Writes through one path are seen through the other, for every width and byte lane.
  p.PortWrite(4, 4, 0, 0, 0x10, 0xFEB00000);
  EXPECT_EQ(p.Read(4, Ecam(4, 0, 0, 0x10)), 0xFEB00000u);
  p.PortWrite(1, 0, 0x14, 3, 0x45, 0xAB);
  p.PortWrite(2, 0, 0x14, 3, 0x4A, 0xCDEF);
  // Register 0x45 is byte lane 1 of the dword at 0x44, so 0xAB lands in bits 8 to 15.
  EXPECT_EQ(p.Read(4, Ecam(0, 0x14, 3, 0x44)), 0x0000AB00u);
  EXPECT_EQ(p.Read(4, Ecam(0, 0x14, 3, 0x48)), 0xCDEF0000u);
  p.Write(1, Ecam(0, 0x14, 3, 0x47), 0x12);
  EXPECT_EQ(p.PortRead(1, 0, 0x14, 3, 0x47), 0x12u);
  EXPECT_EQ(p.PortRead(2, 0, 0x14, 3, 0x46), 0x1200u);
}

TEST(PciConfig, PortPairNeedsTheEnableBitAndKeepsOnlyAddressBits) {
  Pci p;
  p.pci.Add(0, 0, 0, {.vendorId = 0x1022, .deviceId = 0x1480});
  // With bit 31 clear the data port selects nothing, even though 0:0.0 exists.
  p.bus.IoWrite(4, 0xCF8, 0x00000000);
  EXPECT_EQ(p.bus.IoRead(4, 0xCFC), 0xFFFFFFFFu);
  // Bits 24 to 30 and the low two bits are dropped, which leaves the enable bit and register 0 of
  // 0:0.0.
  p.bus.IoWrite(4, 0xCF8, 0xFF000003);
  EXPECT_EQ(p.bus.IoRead(4, 0xCF8), 0x80000000u);
  EXPECT_EQ(p.bus.IoRead(4, 0xCFC), 0x14801022u);
  // Byte and word accesses at 0xCF8 are not the address register.
  p.bus.IoWrite(1, 0xCF8, 0x00);
  p.bus.IoWrite(2, 0xCFA, 0x1234);
  EXPECT_EQ(p.pci.ConfigAddress(), 0x80000000u);
}

TEST(PciConfig, AccessesAcrossAFunctionsEndAreSplit) {
  Pci p;
  PciFunction &f = p.pci.Add(0, 5, 0, {.vendorId = 1, .deviceId = 2});
  f.DefineWritable(0xFF0, 0x10);
  f.Poke(0xFFC, 4, 0x44332211);
  // The last two bytes of 0:5.0 and the first two of the absent 0:5.1.
  EXPECT_EQ(p.Read(4, Ecam(0, 5, 0, 0xFFE)), 0xFFFF4433u);
  // The upper half is the poked dword at 0xFFC and the lower half the zeros at 0xFF8. This access
  // ends exactly at the function's end.
  EXPECT_EQ(p.Read(8, Ecam(0, 5, 0, 0xFF8)), 0x4433221100000000ull);
}

TEST(PciConfig, CapabilitiesFormALinkedList) {
  Pci p;
  PciFunction &f = p.pci.Add(0, 6, 0, {.vendorId = 0x1022, .deviceId = 0x1});
  // The body leaves out the two header bytes for id and next pointer. The returned offset is that
  // of the id byte, so body byte 0 is at pm + 2.
  const UINT8 pm = f.AddCapability(0x01, std::array<UINT8, 6>{0x03, 0x00});
  // The third argument is a write mask, byte for byte over the body. Only bit 0 of the first body
  // byte can be changed.
  const UINT8 msi = f.AddCapability(0x05, std::array<UINT8, 10>{}, std::array<UINT8, 10>{0x01});
  EXPECT_EQ(p.Read(2, Ecam(0, 6, 0, 0x06)) & 0x10, 0x10u);
  EXPECT_EQ(p.Read(1, Ecam(0, 6, 0, 0x34)), pm);
  EXPECT_EQ(p.Read(2, Ecam(0, 6, 0, pm)), 0x0000u | msi << 8 | 0x01);
  EXPECT_EQ(p.Read(2, Ecam(0, 6, 0, msi)), 0x0005u);
  p.Write(1, Ecam(0, 6, 0, msi + 2), 0xFF);
  EXPECT_EQ(p.Read(1, Ecam(0, 6, 0, msi + 2)), 0x01u) << "only the body's writable bits take";
  p.Write(1, Ecam(0, 6, 0, pm + 1), 0);
  EXPECT_EQ(p.Read(1, Ecam(0, 6, 0, pm + 1)), msi) << "the list pointer is read-only";
  const UINT16 aer = f.AddExtendedCapability(0x0001, 2, std::array<UINT8, 0x44>{});
  const UINT16 dsn = f.AddExtendedCapability(0x0003, 1, std::array<UINT8, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(aer, 0x100);
  // An extended header holds the id in bits 0 to 15, the version in 16 to 19 and the next offset
  // from bit 20. The last entry has next offset 0.
  EXPECT_EQ(p.Read(4, Ecam(0, 6, 0, aer)), 0x00020001u | UINT32{dsn} << 20);
  EXPECT_EQ(p.Read(4, Ecam(0, 6, 0, dsn)), 0x00010003u);
  std::array<UINT8, 250> huge{};
  // 250 bytes and a two-byte header exceed the 192 bytes from 0x40 to 0xFF, so this could not fit
  // even in an empty list.
  EXPECT_THROW(f.AddCapability(0x09, huge), std::length_error);
}

// Bit 7 of function 0's header type tells software to probe functions 1 to 7, so it has to change
// whenever Add or Remove changes the device.
TEST(PciConfig, MultiFunctionBitFollowsTheFunctionsPresent) {
  Pci p;
  p.pci.Add(0, 0x14, 0, {.vendorId = 0x1022, .deviceId = 0x790B});
  EXPECT_EQ(p.Read(1, Ecam(0, 0x14, 0, 0x0E)), 0x00u);
  p.pci.Add(0, 0x14, 3, {.vendorId = 0x1022, .deviceId = 0x790E});
  EXPECT_EQ(p.Read(1, Ecam(0, 0x14, 0, 0x0E)), 0x80u);
  p.pci.Remove(0, 0x14, 3);
  EXPECT_EQ(p.Read(1, Ecam(0, 0x14, 0, 0x0E)), 0x00u);
}

TEST(PciConfig, BadBarDefinitionsAreRefusedWhenTheBoardIsBuilt) {
  // 0x30 and 0x3000 are not powers of two, so no address mask can express them. 2 and 8 are too
  // small: the low two bits of an I/O BAR and the low four of a memory BAR are flags, which makes
  // 4 and 16 the least sizes.
  const PciBar bad[] = {PciBar::Io(0x30), PciBar::Io(2), PciBar::Mem32(8), PciBar::Mem32(0x3000)};
  for (const auto &b : bad) {
    PciFunctionInfo info{.vendorId = 1, .deviceId = 1};
    info.bars[0] = b;
    EXPECT_THROW(PciFunction{info}, std::invalid_argument);
  }
  PciFunctionInfo last{.vendorId = 1, .deviceId = 1};
  // BAR 5 is the last slot, so no register is left for the upper half.
  last.bars[5] = PciBar::Mem64(0x1000);
  EXPECT_THROW(PciFunction{last}, std::invalid_argument) << "a 64-bit BAR needs the slot after it";
}

// lspci decodes configuration space from a dump in its own -xxxx format: it reads our layout
// (header, BAR types, capability chains) with no knowledge of this model.
class LspciDecodes : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT can't return from a function that yields a value. The
  // output is handed back even after a failed run.
  std::string Decode(PciConfigSpace &pci, std::initializer_list<std::array<UINT8, 3>> locations) {
    const testing::ToolRun run = testing::Lspci(pci, locations, "-vvv -nn");
    EXPECT_EQ(run.exitCode, 0) << "lspci (pciutils) is needed for this check";
    return run.output;
  }
};

TEST_F(LspciDecodes, HeadersBarsAndCapabilities) {
  PciConfigSpace pci;
  PciFunctionInfo nvme{.vendorId = 0x144D, .deviceId = 0xA808, .classCode = 0x010802, .interruptPin = 1};
  nvme.bars[0] = PciBar::Mem64(0x4000);
  nvme.romSize = 0x10000;
  PciFunction &f = pci.Add(1, 0, 0, nvme);
  f.AddCapability(0x01, std::array<UINT8, 6>{0x03, 0x00});                  // power management
  // The entry takes 14 bytes with its header and would end at 0x56. The next one is expected at
  // 0x58, so starts are dword aligned.
  f.AddCapability(0x05, std::array<UINT8, 12>{0x80});                        // MSI, 64-bit
  std::array<UINT8, 58> express{};
  express[0] = 0x02;  // version 2, endpoint
  f.AddCapability(0x10, express);
  // The serial number is stored low byte first, so lspci prints these bytes in reverse.
  f.AddExtendedCapability(0x0003, 1, std::array<UINT8, 8>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  pci.Write(PciLocation(1, 0, 0), 0x10, 4, 0xFE800004);
  pci.Write(PciLocation(1, 0, 0), 0x04, 2, 0x0006);
  // The enable bit is left clear, which lspci reports as [disabled].
  pci.Write(PciLocation(1, 0, 0), 0x30, 4, 0xFEA00000);

  PciFunction &bridge = pci.Add(0, 1, 1, {.vendorId = 0x1022, .deviceId = 0x1483, .classCode = 0x060400,
                                          .headerType = 1});
  (void)bridge;
  // Primary 0, secondary 1 and subordinate 1 put the NVMe function's bus behind this bridge.
  pci.Write(PciLocation(0, 1, 1), 0x18, 4, 0x00010100);

  const std::string out = Decode(pci, {{1, 0, 0}, {0, 1, 1}});
  // Each fragment is searched for on its own, so the order of the output and the text between
  // fragments don't matter.
  for (const char *want : {"01:00.0 Non-Volatile memory controller [0108]", "[144d:a808]",
                           "Control: I/O- Mem+ BusMaster+", "Region 0: Memory at fe800000 (64-bit, non-prefetchable)",
                           "Expansion ROM at fea00000 [disabled]", "Capabilities: [40] Power Management version 3",
                           "Capabilities: [48] MSI: Enable- Count=1/1 Maskable- 64bit+",
                           "Capabilities: [58] Express (v2) Endpoint",
                           "Capabilities: [100 v1] Device Serial Number 11-22-33-44-55-66-77-88",
                           "00:01.1 PCI bridge [0604]", "Bus: primary=00, secondary=01, subordinate=01"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << out;
}

}  // namespace
}  // namespace host
