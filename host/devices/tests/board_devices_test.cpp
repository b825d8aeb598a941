/*
 * Builds the whole board on an IoBus and drives it with the port and MMIO accesses that firmware
 * makes, then compares what the bus returns with what the devices hold. Board owns the clock, the
 * bus, the CMOS state and the devices; the tests go in through the bus and look at the result
 * through dev. Tests that care about stray accesses call StartRecording first and later ask
 * whether a recorded access hit an unmapped address. The last test destroys the devices to show
 * that their ranges disappear while the CMOS bytes stay.
 */
#include "host/devices/board_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "host/core/reset.h"

namespace host {
namespace {

// The devices are built on references to the members above them, so dev stays last: it is
// constructed after them and destroyed before them.
struct Board {
  Clock clock;
  IoBus bus;
  CmosState cmosState;
  std::unique_ptr<BoardDevices> dev;
  explicit Board(const BoardDevicesConfig &config = {})
      : dev(std::make_unique<BoardDevices>(bus, clock, cmosState, config)) {}
  // Looks only at accesses made since StartRecording; with an empty log it returns true, so a test
  // must start recording before the accesses it wants judged.
  bool TouchedNothingUnmapped() const {
    const auto &log = bus.Recorded();
    return std::none_of(log.begin(), log.end(), [](const IoAccess &a) { return a.unmapped; });
  }
};

// What the status-code driver and the boot manager do to the chip before COM1 is set up.
void ChipsetSerialStartUp(IoBus &bus) {
  // 0xFF is what a port without a device returns, so the decode write happens only when no UART
  // answers at 0x3FE.
  if (bus.IoRead(1, 0x3FE) == 0xFF) bus.MmioWrite(4, 0xFEC20040, 4);
  const UINT64 reg = bus.MmioRead(4, 0xE00A3044);
  // Clears bits 6 and 7 and writes the other bits back as read.
  bus.MmioWrite(4, 0xE00A3044, reg & ~0xC0ull);
}

TEST(BoardDevices, SerialStartUpLandsOnRealRegisters) {
  Board b;
  b.bus.StartRecording();
  ChipsetSerialStartUp(b.bus);
  EXPECT_TRUE(b.TouchedNothingUnmapped());
  EXPECT_EQ(b.dev->Lpc().Peek(0x44, 4), 0x00u) << "the decode bits were not cleared";
  EXPECT_EQ(b.dev->espi.Peek(0x40, 4), 0u) << "COM1 answered, so the eSPI decode is left alone";
  // The port read, the MMIO read and the MMIO write; a fourth entry would mean the eSPI write was
  // made as well.
  EXPECT_EQ(b.bus.Recorded().size(), 3u);
}

TEST(BoardDevices, BoardWithoutLegacyUartTakesTheDecodeWrite) {
  Board b({.uartDecoded = false});
  ChipsetSerialStartUp(b.bus);
  EXPECT_EQ(b.dev->espi.Peek(0x40, 4), 4u);
}

TEST(BoardDevices, VariableCriticalSectionRegistersSaveAndRestore) {
  Board b;
  b.bus.StartRecording();
  // Both masks are read before either is changed, because the leave sequence has to put back
  // exactly these values.
  const UINT64 master = b.bus.IoRead(1, 0x21), slave = b.bus.IoRead(1, 0xA1);
  EXPECT_EQ(master, 0xFBu);
  EXPECT_EQ(slave, 0xFFu);
  b.bus.IoWrite(1, 0x21, 0xFF);
  b.bus.IoWrite(1, 0xA1, 0xFF);
  const UINT64 smiByte = b.bus.MmioRead(1, 0xFED8029B);
  const UINT64 source = b.bus.MmioRead(1, 0xFED802B2);
  EXPECT_EQ(smiByte & 0x80, 0u) << "SMIs start enabled";
  EXPECT_EQ(source & 0x40, 0x40u);
  b.bus.MmioWrite(1, 0xFED802B2, source & ~0x40ull);
  b.bus.MmioWrite(1, 0xFED8029B, smiByte | 0x80);
  const UINT64 hpetConfig = b.bus.MmioRead(8, 0xFED00010);
  EXPECT_EQ(hpetConfig & 1, 1u);
  b.bus.MmioWrite(8, 0xFED00010, hpetConfig & ~1ull);
  EXPECT_FALSE(b.dev->hpet.Running());
  EXPECT_EQ(b.dev->pic.master.Mask(), 0xFF);
  // The byte read 0 in its other bits, so setting bit 7 gives exactly 0x80.
  EXPECT_EQ(b.dev->acpiMmio.Peek(0x29B, 1), 0x80u);
  // Leave.
  b.bus.MmioWrite(1, 0xFED802B2, source);
  b.bus.MmioWrite(1, 0xFED8029B, smiByte);
  b.bus.MmioWrite(8, 0xFED00010, hpetConfig);
  b.bus.IoWrite(1, 0x21, master);
  b.bus.IoWrite(1, 0xA1, slave);
  EXPECT_TRUE(b.TouchedNothingUnmapped());
  EXPECT_EQ(b.dev->pic.master.Mask(), 0xFB);
  EXPECT_EQ(b.dev->acpiMmio.Peek(0x2B2, 1), 0x40u);
  EXPECT_TRUE(b.dev->hpet.Running());
}

TEST(BoardDevices, SmiHookIndexRegistersReadBackWhatWasWritten) {
  Board b;
  // Each index gets a different value, so a register that aliased another would show up in the
  // reads below.
  b.bus.IoWrite(4, 0xCF8, 0x8000A044);
  b.bus.IoWrite(1, 0x70, 0x04);
  b.bus.IoWrite(1, 0x72, 0x33);
  b.bus.IoWrite(1, 0xCD8, 0x21);
  b.bus.IoWrite(1, 0xC00, 0x0A);
  b.bus.MmioWrite(4, 0xE00000B8, 0x13B10000);
  b.bus.StartRecording();
  EXPECT_EQ(b.bus.IoRead(4, 0xCF8), 0x8000A044u);
  EXPECT_EQ(b.bus.IoRead(1, 0x70), 0x04u);
  EXPECT_EQ(b.bus.IoRead(1, 0x72), 0x33u);
  EXPECT_EQ(b.bus.IoRead(1, 0xCD8), 0x21u);
  EXPECT_EQ(b.bus.IoRead(1, 0xC00), 0x0Au);
  EXPECT_EQ(b.bus.MmioRead(4, 0xE00000B8), 0x13B10000u);
  EXPECT_TRUE(b.TouchedNothingUnmapped());
}

TEST(BoardDevices, DataFabricRoutesEverythingToRootBridge0) {
  Board b;
  const UINT32 ioLimit = static_cast<UINT32>(b.bus.MmioRead(4, 0xE00C00C4));
  EXPECT_EQ(ioLimit & 0xFF, board::kIomsFabricId);
  // The fabric id sits in bits 4 to 11 here, while the limit register above carries it in its low
  // byte.
  EXPECT_EQ(b.bus.MmioRead(4, 0xE00C00A0), 0xFF000003u | board::kIomsFabricId << 4);
  // The host bridge driver's routing writes stay as written.
  b.bus.MmioWrite(4, 0xE00C00C4, 0x00FFF000u | board::kIomsFabricId);
  b.bus.MmioWrite(4, 0xE00C00C0, 0x00001013);
  // Replaces bits 4 to 11 with the fabric id and sets bit 0. With the id 0x18 that is 0x180 | 1,
  // the 0x181 expected below.
  b.bus.MmioWrite(4, 0xE00C0080, (b.bus.MmioRead(4, 0xE00C0080) & ~0xFF0ull) | board::kIomsFabricId << 4 | 1);
  EXPECT_EQ(b.dev->DataFabric().Peek(0xC0, 4), 0x1013u);
  EXPECT_EQ(b.dev->DataFabric().Peek(0x80, 4), 0x181u);
  // Each function has its own 4 KiB of configuration space, hence fn << 12. Function 3 is read at
  // 0xE00C3000 and must return 0x16531022: device id 0x1650 + 3 above the vendor id.
  for (UINT8 fn = 0; fn < 8; ++fn)
    EXPECT_EQ(b.bus.MmioRead(4, 0xE00C0000 | fn << 12), 0x16501022u + (UINT32{fn} << 16)) << "function " << +fn;
  EXPECT_EQ(b.bus.MmioRead(1, 0xE00C000E), 0x80u) << "multi-function";
}

TEST(BoardDevices, DefaultPciFunctionsIdentifyAsAmd) {
  Board b;
  EXPECT_EQ(b.bus.MmioRead(4, 0xE0000000), 0x14801022u);
  EXPECT_EQ(b.bus.MmioRead(4, 0xE00A0000), 0x790B1022u);
  EXPECT_EQ(b.bus.MmioRead(4, 0xE00A3000), 0x790E1022u);
  // The shift drops the revision byte and leaves the 24-bit class code.
  EXPECT_EQ(b.bus.MmioRead(4, 0xE00A3008) >> 8, 0x060100u);
  EXPECT_EQ(b.bus.MmioRead(4, 0xE0008000), 0xFFFFFFFFu) << "nothing at 0:1.0 yet";
}

TEST(BoardDevices, PmRegistersShowThroughBothPaths) {
  Board b;
  // The index port reaches the block that MMIO shows at 0xFED80300, so index 0x60 is the byte at
  // 0xFED80360. The second half of the test goes the other way, from MMIO to the data port.
  b.bus.IoWrite(1, 0xCD6, 0x60);
  b.bus.IoWrite(1, 0xCD7, 0x5C);
  EXPECT_EQ(b.bus.MmioRead(1, 0xFED80360), 0x5Cu);
  b.bus.MmioWrite(1, 0xFED80361, 0x01);
  b.bus.IoWrite(1, 0xCD6, 0x61);
  EXPECT_EQ(b.bus.IoRead(1, 0xCD7), 0x01u);
}

TEST(BoardDevices, DevicesAnswerAtTheirPorts) {
  Board b;
  b.bus.IoWrite(1, 0x3F8, 'A');
  EXPECT_EQ(b.dev->uart.Output(), "A");
  // A four-byte write still logs one code, its low byte 0x60.
  b.bus.IoWrite(4, 0x80, 0xB2020060);
  b.bus.MmioWrite(1, 0xFED40F80, 0x60);
  EXPECT_EQ(b.dev->post.Codes(), (std::vector<UINT8>{0x60}));
  EXPECT_EQ(b.dev->postMirror.Codes(), (std::vector<UINT8>{0x60}));
  b.bus.IoWrite(1, 0x70, 0x40);
  b.bus.IoWrite(1, 0x71, 0x99);
  EXPECT_EQ(b.cmosState.bank0[0x40], 0x99);
  // 0xB6 is binary 10 11 011 0: channel 2, low then high byte, mode 3.
  b.bus.IoWrite(1, 0x43, 0xB6);
  EXPECT_EQ(b.dev->pit.Mode(2), 3);
  EXPECT_THROW(b.bus.IoWrite(1, 0xCF9, 0x0E), ResetException);
}

TEST(BoardDevices, GoingAwayUnmapsEveryDeviceAndKeepsTheCmos) {
  Board b;
  b.bus.IoWrite(1, 0x72, 0x05);
  b.bus.IoWrite(1, 0x73, 0xEE);
  b.dev.reset();
  // Recording starts after the devices are gone, so the log holds only the probes below and all of
  // them must be unmapped.
  b.bus.StartRecording();
  for (UINT64 port : {0x21u, 0x61u, 0x71u, 0x80u, 0x3F8u, 0xCD7u, 0xCF9u, 0xCFCu}) b.bus.IoRead(1, port);
  for (UINT64 addr : {0xE0000000ull, 0xFEC20040ull, 0xFED00000ull, 0xFED80000ull, 0xFED40F80ull}) b.bus.MmioRead(1, addr);
  const auto &log = b.bus.Recorded();
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](const IoAccess &a) { return a.unmapped; }));
  EXPECT_EQ(b.cmosState.bank1[0x05], 0xEE);
  Board next;  // a new boot with the kept state
  // The fresh devices are dropped before the state is replaced and rebuilt afterwards, so no
  // device is attached to the CMOS state while it is overwritten.
  next.dev.reset();
  next.cmosState = b.cmosState;
  next.dev = std::make_unique<BoardDevices>(next.bus, next.clock, next.cmosState);
  next.bus.IoWrite(1, 0x72, 0x05);
  EXPECT_EQ(next.bus.IoRead(1, 0x73), 0xEEu);
}

}  // namespace
}  // namespace host
