/*
 * Checks two things firmware does through single ports: reporting progress codes and resetting the
 * machine. Code writes go to one of two latches, each with its own log stamped from a shared
 * clock. Reset writes go to a control register that ends the boot by throwing ResetException, so
 * the tests catch it where a real board would restart. The last test maps the reset port inside
 * the PCI port range and shows that the access width decides which device answers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/core/reset.h"
#include "host/devices/pci_config.h"
#include "host/devices/post_code.h"
#include "host/devices/reset_control.h"

namespace host {
namespace {

// The clock comes first because both latches are constructed from it.
struct PostBoard {
  Clock clock;
  IoBus bus;
  PostLatch port{clock}, mirror{clock};
  PostBoard() {
    bus.MapPorts(PostCodePorts::kPort, PostCodePorts::kPorts, &port);
    bus.MapMmio(PostCodePorts::kMirror, PostCodePorts::kMirrorSize, &mirror);
  }
};

TEST(PostCodes, PortLogsEachCodeWithItsVirtualTime) {
  PostBoard b;
  b.bus.IoWrite(4, 0x80, 0xB2020060);
  b.clock.Advance(5000);
  b.bus.IoWrite(4, 0x80, 0xB20200D3);
  // The fields are time in nanoseconds, value as written, access width and byte offset from the
  // port.
  EXPECT_EQ(b.port.Log(), (std::vector<PostCode>{{0, 0xB2020060, 4, 0}, {5000, 0xB20200D3, 4, 0}}));
  // Codes reduces each write to its lowest byte, so 0xB2020060 counts as 0x60.
  EXPECT_EQ(b.port.Codes(), (std::vector<UINT8>{0x60, 0xD3}));
  EXPECT_EQ(b.bus.IoRead(4, 0x80), 0xB20200D3u);
}

TEST(PostCodes, ByteWritesReplaceOnlyTheirByteOfTheLatch) {
  PostBoard b;
  b.bus.IoWrite(4, 0x80, 0xB2020060);
  b.bus.IoWrite(1, 0x80, 0x61);
  b.bus.IoWrite(1, 0x81, 0x7F);
  // The writes at offsets 0 and 1 replace 0x60 and the zero above it, while 0xB202 stays from the
  // dword.
  EXPECT_EQ(b.port.Value(), 0xB2027F61u);
  EXPECT_EQ(b.port.Codes(), (std::vector<UINT8>{0x60, 0x61, 0x7F}));
  EXPECT_EQ(b.port.Log()[2].offset, 1);
}

TEST(PostCodes, MirrorRegisterKeepsItsOwnLog) {
  PostBoard b;
  b.bus.MmioWrite(1, 0xFED40F80, 0x60);
  b.clock.Advance(10);
  b.bus.MmioWrite(4, 0xFED40F80, 0x000000AD);
  EXPECT_EQ(b.mirror.Codes(), (std::vector<UINT8>{0x60, 0xAD}));
  EXPECT_EQ(b.mirror.Log()[1].timeNs, 10u);
  EXPECT_EQ(b.bus.MmioRead(4, 0xFED40F80), 0xADu);
  EXPECT_TRUE(b.port.Log().empty()) << "a mirror write reached port 0x80";
}

struct ResetCase {
  const char *name;
  std::vector<UINT8> writes;
  std::optional<EFI_RESET_TYPE> reset;  // none: the boot goes on
};

// Bit 2 carries out the reset and bit 3 makes it cold instead of warm. 0x06 has only bit 2 of the
// two and is warm, 0x0E has both and is cold, and 0x0A lacks bit 2, so the boot goes on.
const ResetCase kResets[] = {
    {"hard reset", {0x06}, EfiResetWarm},
    {"full reset", {0x0E}, EfiResetCold},
    {"type armed, then carried out", {0x02, 0x06}, EfiResetWarm},
    {"full type armed, then carried out", {0x0A, 0x0E}, EfiResetCold},
    {"processor INIT", {0x04}, EfiResetWarm},
    {"type only", {0x02}, std::nullopt},
    {"full type only", {0x08}, std::nullopt},
    {"types armed and cleared", {0x0A, 0x00}, std::nullopt},
};

TEST(ResetControlPort, WritesEndTheBootOnlyWhenBit2IsSet) {
  for (const auto &c : kResets) {
    IoBus bus;
    ResetControl reset;
    bus.MapPorts(ResetControl::kPort, 1, &reset);
    // Holds a copy of the exception so it can be examined after the handler. The throw also leaves
    // the write loop, so no write follows a reset.
    std::optional<ResetException> caught;
    try {
      for (UINT8 v : c.writes) bus.IoWrite(1, 0xCF9, v);
    } catch (const ResetException &e) {
      caught = e;
    }
    // Has to be an ASSERT: the block below dereferences c.reset, which is empty when no reset is
    // expected.
    ASSERT_EQ(caught.has_value(), c.reset.has_value()) << c.name;
    if (caught) {
      EXPECT_EQ(caught->cause, ResetCause::ResetPort) << c.name;
      EXPECT_EQ(caught->type, *c.reset) << c.name;
      EXPECT_NE(caught->reason.find("0xCF9"), std::string::npos) << caught->reason;
    }
  }
}

TEST(ResetControlPort, ArmedTypeBitsReadBack) {
  IoBus bus;
  ResetControl reset;
  bus.MapPorts(ResetControl::kPort, 1, &reset);
  // Bit 2 is clear in 0xFA, so nothing resets, and of the other bits only 1 and 3 are kept.
  bus.IoWrite(1, 0xCF9, 0xFA);
  EXPECT_EQ(bus.IoRead(1, 0xCF9), 0x0Au);
}

TEST(ResetControlPort, PciAddressDwordAtCf8DoesNotReset) {
  IoBus bus;
  ResetControl reset;
  PciConfigSpace pci;
  bus.MapPorts(PciConfigSpace::kPortBase, PciConfigSpace::kPorts, &pci.PortPair());
  bus.MapPorts(ResetControl::kPort, 1, &reset);
  // 0x80000600 has 0x06 in the byte at 0xCF9, and still only addresses PCI.
  EXPECT_NO_THROW(bus.IoWrite(4, 0xCF8, 0x80000600));
  EXPECT_EQ(pci.ConfigAddress(), 0x80000600u);
  // The same byte value resets once it is written to 0xCF9 by itself.
  EXPECT_THROW(bus.IoWrite(1, 0xCF9, 0x06), ResetException);
}

}  // namespace
}  // namespace host
