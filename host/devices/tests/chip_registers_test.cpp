/*
 * Checks the register building blocks and two chips, the interrupt controller and the HPET, each
 * alone and without the rest of the board. The MaskedRegisters tests call the object directly; the
 * others map a device on a small IoBus so that splitting and address decoding take part. HPET time
 * moves through Clock::Advance, which makes the tick counts exact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/devices/hpet.h"
#include "host/devices/pic_8259.h"
#include "host/devices/register_file.h"

namespace host {
namespace {

TEST(MaskedRegisters, WritableW1cAndReadOnlyBitsPerByte) {
  MaskedRegisters r(8, 0, 0);
  // Three rules in one word: the low half is writable, byte 2 is write-1-to-clear and byte 3 is
  // read-only. Writing 0x12345678 stores 0x5678, turns byte 2 into 0x55 & ~0x34 = 0x41 and leaves
  // 0xAA.
  r.Define(0, 4, 0xAA55F0F0, 0x0000FFFF, 0x00FF0000);
  r.Write(0, 4, 0x12345678);
  // Low half writable, byte 2 clears where ones are written, byte 3 read-only.
  EXPECT_EQ(r.Read(0, 4), 0xAA415678u);
  // Bytes 6 and 7 exist and hold 0; the two above them lie outside and supply the 0xFFFF.
  EXPECT_EQ(r.Read(6, 4), 0xFFFF0000u) << "bytes past the block read 0xFF";
  r.Write(7, 4, 0xFFFFFFFF);  // must not write past the end
  EXPECT_EQ(r.Size(), 8u);
  // Byte 3 refused the driver's write above, but Poke ignores the rules and clears it.
  r.Poke(3, 1, 0x00);
  EXPECT_EQ(r.Read(3, 1), 0u);
}

// A word inside the block is served whole; it must act as its bytes taken one at a time.
TEST(MaskedRegisters, AWideAccessActsAsItsBytes) {
  MaskedRegisters wide(16, 0x5A, 0), bytes(16, 0x5A, 0);
  for (MaskedRegisters *r : {&wide, &bytes}) {
    r->Define(0, 8, 0x0123456789ABCDEFull, 0xFF00FF00F0F00F0Full, 0x00FF000000000000ull);
    r->Define(8, 8, 0xFEDCBA9876543210ull, 0x00000000FFFFFFFFull, 0xFFFF000000000000ull);
  }
  struct Access {
    UINT64 offset;
    UINT32 width;
    UINT64 value;
  };
  // The rows run in order on the same two blocks, so each starts from the state the earlier ones
  // left. They mix whole words, unaligned pieces and single bytes, and all end within the 16
  // bytes.
  const Access accesses[] = {{0, 8, ~0ull}, {3, 4, 0x12345678}, {6, 2, 0xFFFF}, {8, 8, 0xAAAA5555AAAA5555ull},
                             {14, 2, 0x00FF}, {12, 4, 0xFFFFFFFF}, {1, 1, 0}, {9, 4, 0x0F0F0F0F}};
  for (const Access &a : accesses) {
    wide.Write(a.offset, a.width, a.value);
    // Byte i of the value goes to offset + i, the little-endian order that the wide write has to
    // match.
    for (UINT32 i = 0; i < a.width; ++i) bytes.Write(a.offset + i, 1, (a.value >> (8 * i)) & 0xFF);
    // The whole block is compared, not just the written range, so a wide write that spills into
    // neighbouring bytes is caught too.
    for (UINT64 at = 0; at < 16; at += 8) EXPECT_EQ(wide.Read(at, 8), bytes.Read(at, 8)) << "after the write at " << a.offset;
    UINT64 byByte = 0;
    for (UINT32 i = 0; i < a.width; ++i) byByte |= bytes.Read(a.offset + i, 1) << (8 * i);
    EXPECT_EQ(wide.Read(a.offset, a.width), byByte) << a.offset << " width " << a.width;
  }
}

TEST(RegisterFile, ReportsDriverWrites) {
  RegisterFile espi(0x100);
  std::vector<UINT64> seen;
  // Packs offset and value into one number for a simple comparison; this works because the value
  // written here fits in 32 bits.
  espi.OnWrite([&](UINT64 offset, UINT32, UINT64 value) { seen.push_back(offset << 32 | value); });
  IoBus bus;
  bus.MapMmio(0xFEC20000, 0x100, &espi);
  bus.MmioWrite(4, 0xFEC20040, 4);
  EXPECT_EQ(espi.Peek(0x40, 4), 4u);
  EXPECT_EQ(seen, (std::vector<UINT64>{0x40ull << 32 | 4}));
}

TEST(IndexDataPair, IndexReadsBackAndWordWritesSplitIntoIndexThenData) {
  IoBus bus;
  IndexDataPair pair;
  bus.MapPorts(0xC00, 2, &pair);
  // The low byte must land first: the data half goes to whichever register the index half has just
  // selected.
  bus.IoWrite(2, 0xC00, 0x5A13);  // index 0x13, data 0x5A, as one outw
  EXPECT_EQ(pair.Index(), 0x13);
  EXPECT_EQ(pair.Peek(0x13), 0x5A);
  EXPECT_EQ(bus.IoRead(1, 0xC00), 0x13u);
  EXPECT_EQ(bus.IoRead(1, 0xC01), 0x5Au);
}

TEST(IndexDataPair, CanFrontAnotherBlocksRegisters) {
  MaskedRegisters acpi(0x2000);
  // The pair adds its storage offset to the index, so index 0x10 reaches byte 0x310 of the shared
  // block.
  IndexDataPair pm(acpi, 0x300);
  IoBus bus;
  bus.MapPorts(0xCD6, 2, &pm);
  bus.IoWrite(1, 0xCD6, 0x10);
  bus.IoWrite(1, 0xCD7, 0x77);
  EXPECT_EQ(acpi.Read(0x310, 1), 0x77u);
}

// One sequence of port writes and the state it must leave. Offset 0 is the command port and offset
// 1 the data port, whose meaning depends on how far the initialisation has got.
struct PicCase {
  const char *name;
  std::vector<std::pair<UINT64, UINT8>> writes;  // (port offset, value)
  UINT8 vector, mask;
  bool initialised;
};

// Bit 4 of a command byte starts initialisation, bit 1 means a single chip and skips ICW3, and bit
// 0 announces ICW4. After the last expected word, the next data write is the mask. Rows that stop
// early stay uninitialised; the last row never starts a sequence and keeps the constructor's
// vector base.
const PicCase kPics[] = {
    {"cascade with ICW4", {{0, 0x11}, {1, 0x20}, {1, 0x04}, {1, 0x01}, {1, 0xFB}}, 0x20, 0xFB, true},
    {"single, no ICW3", {{0, 0x13}, {1, 0x48}, {1, 0x01}, {1, 0x7E}}, 0x48, 0x7E, true},
    {"no ICW4", {{0, 0x10}, {1, 0x30}, {1, 0x02}, {1, 0x55}}, 0x30, 0x55, true},
    {"ICW1 clears the mask", {{0, 0x11}}, 0x08, 0x00, false},
    {"stopped after ICW2", {{0, 0x11}, {1, 0x70}}, 0x70, 0x00, false},
    {"EOI and OCW3 leave the mask", {{0, 0x20}, {0, 0x0B}, {1, 0xF0}, {0, 0x0A}}, 0x08, 0xF0, true},
};

TEST(Pic8259, InitialisationSequenceAndMask) {
  for (const auto &c : kPics) {
    IoBus bus;
    // Starts with a mask other than 0, so the rows that expect 0x00 show that ICW1 cleared it.
    Pic8259 pic(0x08, 0xFB);
    bus.MapPorts(0x20, 2, &pic);
    for (auto [port, v] : c.writes) bus.IoWrite(1, 0x20 + port, v);
    EXPECT_EQ(pic.VectorBase(), c.vector) << c.name;
    EXPECT_EQ(pic.Mask(), c.mask) << c.name;
    EXPECT_EQ(bus.IoRead(1, 0x21), c.mask) << c.name;
    EXPECT_EQ(pic.Initialised(), c.initialised) << c.name;
  }
}

TEST(Hpet, CounterRunsAt14MHzWhileEnabled) {
  Clock clock;
  IoBus bus;
  Hpet hpet(clock, /*running=*/false);
  bus.MapMmio(Hpet::kBase, Hpet::kSize, &hpet);
  EXPECT_EQ(bus.MmioRead(8, 0xFED00000) >> 32, Hpet::kPeriodFs);
  EXPECT_EQ(bus.MmioRead(2, 0xFED00002), 0x1022u);
  // The counter is still disabled, so this millisecond must not be counted, not even after the
  // enable below.
  clock.Advance(1000000);
  EXPECT_EQ(bus.MmioRead(4, 0xFED000F0), 0u) << "stopped counter moved";
  bus.MmioWrite(8, 0xFED00010, 1);
  clock.Advance(1000000);  // 1 ms
  // 14.31818 MHz for 1 ms is 14318 whole ticks.
  EXPECT_EQ(bus.MmioRead(4, 0xFED000F0), 14318u);
  // Accesses that take only part of the counter (14318 = 0x37EE) still see it move.
  EXPECT_EQ(bus.MmioRead(2, 0xFED000EF), 0xEE00u);
  EXPECT_EQ(bus.MmioRead(1, 0xFED000F1), 0x37u);
  EXPECT_EQ(bus.MmioRead(4, 0xFED000EC), 0u) << "the bytes before the counter";
  bus.MmioWrite(8, 0xFED00010, 0);
  clock.Advance(1000000);
  EXPECT_EQ(bus.MmioRead(8, 0xFED000F0), 14318u) << "a 32-bit counter's upper half reads 0";
  // Loaded while the counter is stopped, 16 ticks short of the 32-bit wrap. The 28 ticks that
  // follow use up those 16 and leave 12.
  bus.MmioWrite(4, 0xFED000F0, 0xFFFFFFF0);
  bus.MmioWrite(1, 0xFED00010, 1);
  clock.Advance(2000);  // 28 ticks: wraps
  EXPECT_EQ(bus.MmioRead(4, 0xFED000F0), 12u);
}

TEST(Hpet, GeneralConfigurationSavesAndRestores) {
  Clock clock;
  IoBus bus;
  Hpet hpet(clock);
  bus.MapMmio(Hpet::kBase, Hpet::kSize, &hpet);
  const UINT64 saved = bus.MmioRead(8, 0xFED00010);
  EXPECT_EQ(saved, 1u) << "running as handed over";
  bus.MmioWrite(8, 0xFED00010, saved & ~1ull);
  EXPECT_FALSE(hpet.Running());
  // Writing all ones shows which bits are stored; the rest must be dropped, or a later read would
  // not match what was saved.
  bus.MmioWrite(8, 0xFED00010, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(hpet.GeneralConfig(), 3u) << "only enable and legacy routing exist";
  bus.MmioWrite(8, 0xFED00010, saved);
  EXPECT_EQ(hpet.GeneralConfig(), saved);
}

TEST(Hpet, InterruptStatusClearsByWritingOnes) {
  Clock clock;
  IoBus bus;
  Hpet hpet(clock);
  bus.MapMmio(Hpet::kBase, Hpet::kSize, &hpet);
  // No timer ever fires on the host; status bits can only be cleared.
  bus.MmioWrite(4, 0xFED00020, 0x7);
  EXPECT_EQ(bus.MmioRead(4, 0xFED00020), 0u);
  bus.MmioWrite(8, 0xFED00108, 0x1234);
  EXPECT_EQ(bus.MmioRead(8, 0xFED00108), 0x1234u) << "timer 0 comparator";
  EXPECT_EQ(bus.MmioRead(4, 0xFED00100) & 0x10, 0x10u) << "timer 0 can be periodic";
}

}  // namespace
}  // namespace host
