/*
 * Checks the bus's decoding, splitting, logging and width rules with fake devices that note each
 * call they receive. The first tests use small hand-made maps whose expected values follow from
 * the fake's read pattern. The last one applies random mapping changes and compares the bus with a
 * plain newest-first search over its own list of ranges, which also exercises the index and the
 * cache of recent lookups.
 */
#include "host/io/io_bus.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "host/core/reset.h"

namespace host {
namespace {

// Remembers what reached it and answers reads with a fixed pattern (offset in the low byte).
struct Probe : IoDevice {
  // One call as the device saw it, with the offset already relative to its range. Reads are stored
  // with value 0, since the result is not kept.
  struct Hit {
    bool write;
    UINT64 offset;
    UINT32 width;
    UINT64 value;
    friend bool operator==(const Hit &, const Hit &) = default;
  };
  // Added to the offset in read data, so that a value shows which probe answered and at what
  // offset.
  UINT64 tag;
  bool byteOnly = false;
  std::vector<Hit> hits;
  explicit Probe(UINT64 t, bool bytes = false) : tag(t), byteOnly(bytes) {}
  UINT64 Read(UINT64 offset, UINT32 width) override {
    hits.push_back({false, offset, width, 0});
    UINT64 v = 0;
    // Byte i of the result is the low byte of tag + offset + i. Tag 0x40 at offset 0x10 gives the
    // bytes 50 51 52 53, which as a little-endian dword is 0x53525150.
    for (UINT32 i = 0; i < width; ++i) v |= ((tag + offset + i) & 0xFF) << (8 * i);
    // Eight-byte reads also get the bits of 0xAB set in their top byte.
    return v | (width == 8 ? 0xAB00000000000000ull : 0);
  }
  void Write(UINT64 offset, UINT32 width, UINT64 value) override { hits.push_back({true, offset, width, value}); }
  // A byte-only probe declines wider accesses, which forces the bus to try older ranges or to
  // split.
  bool Claims(UINT64, UINT32 width) override { return !byteOnly || width == 1; }
};

TEST(IoBus, DispatchesToTheRangeWithOffsetsFromItsBase) {
  IoBus bus;
  Probe a(0x10), b(0x40);
  bus.MapPorts(0x60, 4, &a);
  bus.MapMmio(0xFED00000, 0x400, &b);
  // Tag 0x10 plus offset 2.
  EXPECT_EQ(bus.IoRead(1, 0x62), 0x12u);
  bus.IoWrite(2, 0x60, 0xBEEF);
  EXPECT_EQ(bus.MmioRead(4, 0xFED00010), 0x53525150u);
  bus.MmioWrite(8, 0xFED00100, 0x1122334455667788ull);
  EXPECT_EQ(a.hits, (std::vector<Probe::Hit>{{false, 2, 1, 0}, {true, 0, 2, 0xBEEF}}));
  EXPECT_EQ(b.hits, (std::vector<Probe::Hit>{{false, 0x10, 4, 0}, {true, 0x100, 8, 0x1122334455667788ull}}));
}

TEST(IoBus, PortsAndMmioAreSeparateSpaces) {
  IoBus bus;
  Probe port(0);
  bus.MapPorts(0x80, 4, &port);
  // The same number is mapped as a port, yet the MMIO read finds nothing and the port device is
  // not called.
  EXPECT_EQ(bus.MmioRead(1, 0x80), 0xFFu);
  EXPECT_TRUE(port.hits.empty());
}

TEST(IoBus, LaterMappingsShadowEarlierOnesUntilUnmapped) {
  IoBus bus;
  Probe wide(0x00), narrow(0x80);
  bus.MapMmio(0xE0000000, 0x10000000, &wide);
  bus.MapMmio(0xE0001000, 0x1000, &narrow);
  // Offset 4 from the narrow range's base plus its tag 0x80. The wide range also holds this
  // address but was mapped earlier.
  EXPECT_EQ(bus.MmioRead(1, 0xE0001004), 0x84u);
  EXPECT_EQ(bus.MmioRead(1, 0xE0002004), 0x04u);  // outside the newer range
  bus.Unmap(&narrow);
  // The address was already decoded to the narrow range above, so this also checks that Unmap
  // discards the remembered result. The wide range now answers at offset 0x1004, whose low byte is
  // 0x04.
  EXPECT_EQ(bus.MmioRead(1, 0xE0001004), 0x04u);
  bus.Unmap(&wide);
  EXPECT_EQ(bus.MmioRead(1, 0xE0001004), 0xFFu);
}

struct UnmappedCase {
  IoAccess::Space space;
  UINT32 width;
  UINT64 expected;
};
// Covers both spaces and the widest access of each, where the expected ones fill exactly the
// access width.
constexpr UnmappedCase kUnmapped[] = {
    {IoAccess::Space::Port, 1, 0xFF},         {IoAccess::Space::Port, 2, 0xFFFF},
    {IoAccess::Space::Port, 4, 0xFFFFFFFF},   {IoAccess::Space::Mmio, 1, 0xFF},
    {IoAccess::Space::Mmio, 4, 0xFFFFFFFF},   {IoAccess::Space::Mmio, 8, ~0ull},
};

TEST(IoBus, UnmappedReadsAreAllOnesOfTheWidthAndRecordedAsUnmapped) {
  for (const auto &c : kUnmapped) {
    // A new bus per case keeps the log at one entry.
    IoBus bus;
    bus.StartRecording();
    const bool port = c.space == IoAccess::Space::Port;
    const UINT64 v = port ? bus.IoRead(c.width, 0x1234) : bus.MmioRead(c.width, 0xF0000000);
    EXPECT_EQ(v, c.expected) << "width " << c.width;
    const auto log = bus.StopRecording();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].unmapped);
    EXPECT_EQ(log[0].value, c.expected);
  }
}

TEST(IoBus, RecordsEveryAccessInOrderWithWritesMaskedToTheirWidth) {
  IoBus bus;
  Probe dev(0);
  bus.MapPorts(0x70, 2, &dev);
  bus.IoWrite(1, 0x500, 0x99);  // before recording: not logged
  bus.StartRecording();
  // 0x18A does not fit a byte and is cut to 0x8A, both in the log and at the device.
  bus.IoWrite(1, 0x70, 0x18A);
  bus.IoRead(1, 0x71);
  bus.IoWrite(1, 0x500, 0x12);
  bus.MmioWrite(4, 0xFEC20040, 4);
  const auto log = bus.StopRecording();
  using S = IoAccess::Space;
  // The last field defaults to false, so the first two entries are accesses that a device decoded.
  EXPECT_EQ(log, (std::vector<IoAccess>{{S::Port, true, 1, 0x70, 0x8A},
                                        {S::Port, false, 1, 0x71, 0x01},
                                        {S::Port, true, 1, 0x500, 0x12, true},
                                        {S::Mmio, true, 4, 0xFEC20040, 4, true}}));
  // The first hit is the write to 0x70, because the earlier one to 0x500 reached no device.
  EXPECT_EQ(dev.hits[0].value, 0x8Au) << "the device must see the value cut to the access width";
  bus.IoRead(1, 0x70);
  EXPECT_TRUE(bus.Recorded().empty()) << "recording continued after StopRecording";
}

TEST(IoBus, AnAccessNoRangeHoldsWholeIsSplitIntoBytes) {
  IoBus bus;
  Probe uart(0x00);
  bus.MapPorts(0x3F8, 8, &uart);
  // 0x3FE-0x401: two bytes decode, two do not.
  EXPECT_EQ(bus.IoRead(4, 0x3FE), 0xFFFF0706u);
  // The device sees two single-byte reads at offsets 6 and 7, not a dword. Their values 06 and 07
  // fill the low half of the result, and the undecoded bytes give FFFF above them.
  EXPECT_EQ(uart.hits, (std::vector<Probe::Hit>{{false, 6, 1, 0}, {false, 7, 1, 0}}));
  uart.hits.clear();
  bus.StartRecording();
  bus.IoWrite(2, 0x3FF, 0xA1B2);
  // The low byte B2 lands on the last port of the range, and A1 falls on 0x400, where nothing is
  // mapped.
  EXPECT_EQ(uart.hits, (std::vector<Probe::Hit>{{true, 7, 1, 0xB2}}));
  // One entry stands for the whole word, and a single decoded byte is enough to count it as
  // mapped.
  EXPECT_FALSE(bus.Recorded()[0].unmapped) << "a partly decoded access reached a device";
}

TEST(IoBus, ADeviceThatDeclinesAnAccessPassesItToEarlierMappings) {
  IoBus bus;
  Probe below(0x00), bytePorts(0x50, /*bytes=*/true);
  bus.MapPorts(0xCD0, 0x10, &below);
  bus.MapPorts(0xCD6, 2, &bytePorts);
  // The newer range wins for a byte: tag 0x50 at offset 0.
  EXPECT_EQ(bus.IoRead(1, 0xCD6), 0x50u);
  // A word at the pair is not decoded whole by the pair, and the wide range holds it whole.
  EXPECT_EQ(bus.IoRead(2, 0xCD6), 0x0706u);
  // Only the byte read counts. Claims was enough to turn the word away, and it was not split
  // because an older range could take it whole.
  EXPECT_EQ(bytePorts.hits.size(), 1u);
}

TEST(IoBus, DeclinedWideAccessWithNothingBehindIsDecodedByteByByte) {
  IoBus bus;
  Probe pair(0x20, /*bytes=*/true);
  bus.MapPorts(0xC00, 2, &pair);
  bus.IoWrite(2, 0xC00, 0x5A13);
  // With no older range to take the word, it reaches the same device after all as two byte writes,
  // low byte first.
  EXPECT_EQ(pair.hits, (std::vector<Probe::Hit>{{true, 0, 1, 0x13}, {true, 1, 1, 0x5A}}));
}

struct BadWidthCase {
  bool mmio;
  bool write;
  UINT32 width;
};
// Width 8 appears only for ports, since MMIO allows it. Zero, 3 and 16 stand for sizes that
// neither space accepts.
constexpr BadWidthCase kBadWidths[] = {
    {false, false, 8}, {false, true, 8}, {false, false, 3}, {false, true, 0},
    {true, false, 16}, {true, true, 3},  {true, false, 0},
};

TEST(IoBus, AWidthNoInstructionHasEndsTheBoot) {
  for (const auto &c : kBadWidths) {
    IoBus bus;
    try {
      if (c.mmio)
        c.write ? bus.MmioWrite(c.width, 0xFED00000, 0) : (void)bus.MmioRead(c.width, 0xFED00000);
      else
        c.write ? bus.IoWrite(c.width, 0x80, 0) : (void)bus.IoRead(c.width, 0x80);
      // Reached only when the access returned normally, that is, when no reset was raised.
      ADD_FAILURE() << "width " << c.width << " was accepted";
    } catch (const ResetException &e) {
      EXPECT_EQ(e.cause, ResetCause::DeadLoop);
      // Checks the message as well, so the wording "width N" in the bus's reason text is relied on
      // here.
      EXPECT_NE(e.reason.find("width " + std::to_string(c.width)), std::string::npos) << e.reason;
    }
  }
}

TEST(IoBus, RangesAtTheTopOfTheAddressSpaceDoNotWrap) {
  IoBus bus;
  Probe top(1);
  bus.MapMmio(0xFFFFFFFFFFFFF000ull, 0x1000, &top);
  // Offset 0xFFF plus tag 1 is 0x1000, whose low byte is 0x00. That differs from the 0xFF of an
  // unmapped read, so the range must have answered.
  EXPECT_EQ(bus.MmioRead(1, 0xFFFFFFFFFFFFFFFFull), 0x00u);
  EXPECT_EQ(bus.MmioRead(1, 0x10), 0xFFu);
  // The last byte decodes, the one past the end of the space is nowhere.
  EXPECT_EQ(bus.MmioRead(2, 0xFFFFFFFFFFFFFFFFull), 0xFF00u);
  // One hit from the byte read and one from the decoded half of the word.
  EXPECT_EQ(top.hits.size(), 2u);
}

// Layered, overlapping and partly declining ranges, some at the very top of the space, mapped
// and unmapped at random: every access reaches the device a newest-first walk of all ranges
// picks, at the same offset.
TEST(IoBus, DecodesAsANewestFirstWalkOfEveryRange) {
  struct Mapped {
    UINT64 base, size;
    Probe *probe;
  };
  // Probes stay alive until the test ends, even after being unmapped, because the bus and the list
  // below hold plain pointers to them.
  std::vector<std::unique_ptr<Probe>> probes;
  // The test's own copy of the mappings, oldest first, changed in step with the bus.
  std::vector<Mapped> mapped;
  IoBus bus;
  // The fixed seed makes each run produce the same sequence, so a failure can be repeated.
  std::mt19937_64 random(34);
  // Starts that lie close together make ranges overlap or touch, and the last two put ranges at
  // the top of the space.
  const UINT64 bases[] = {0x0, 0x1000, 0x1004, 0x10FF, 0xFED00000, 0xFFFFFFFFFFFFF000ull, 0xFFFFFFFFFFFFFFFEull};
  // Includes an empty range and one of the largest possible size, the two ends that the index has
  // to handle specially.
  const UINT64 sizes[] = {0, 1, 2, 4, 8, 0x100, 0x1000, 0x10000, ~0ull};
  // Picks an address from 0x100 below the base to 0x1FF above it, so accesses fall on both sides
  // of a range's start. For base 0 it stays within 0 to 0x2FF.
  auto pick = [&](UINT64 base) { return base + random() % 0x300 - (base >= 0x100 ? 0x100 : 0); };
  // Half the accesses come back to a few addresses, so the bus answers many from what it decoded
  // before, across the mappings that change in between.
  struct Access {
    UINT64 address;
    UINT32 width;
  };
  std::vector<Access> regulars;
  // The shift by 0 to 3 gives the widths 1, 2, 4 and 8.
  for (int i = 0; i < 12; ++i) regulars.push_back({pick(bases[random() % std::size(bases)]), 1u << (random() % 4)});
  for (int step = 0; step < 400; ++step) {
    // About three steps in four add a range, so layers build up. An empty list forces a mapping,
    // since there is nothing to remove.
    if (random() % 4 != 0 || mapped.empty()) {
      // About a third of the probes accept bytes only.
      probes.push_back(std::make_unique<Probe>(probes.size() * 0x10, random() % 3 == 0));
      const Mapped m{bases[random() % std::size(bases)], sizes[random() % std::size(sizes)], probes.back().get()};
      bus.MapMmio(m.base, m.size, m.probe);
      mapped.push_back(m);
    } else {
      // Each probe is mapped once, so this removes a single range, often from the middle of the
      // list.
      Probe *gone = mapped[random() % mapped.size()].probe;
      bus.Unmap(gone);
      std::erase_if(mapped, [gone](const Mapped &m) { return m.probe == gone; });
    }
    for (int access = 0; access < 24; ++access) {
      const Access a = access % 2 == 0 ? regulars[random() % regulars.size()] : Access{pick(bases[random() % std::size(bases)]), 1u << (random() % 4)};
      const UINT32 width = a.width;
      const UINT64 address = a.address;
      const Mapped *expected = nullptr;
      // Walks from the newest range and takes the first that holds the whole access and whose
      // probe would claim it. These are the bus's own conditions, applied without index or cache.
      for (auto it = mapped.rbegin(); it != mapped.rend() && expected == nullptr; ++it)
        if (address >= it->base && address - it->base < it->size && it->size - (address - it->base) >= width &&
            (!it->probe->byteOnly || width == 1))
          expected = &*it;
      // Clears the unmapped probes too, so the hits that follow come from this one access.
      for (auto &p : probes) p->hits.clear();
      bus.MmioRead(width, address);
      if (expected == nullptr) {
        // Split into bytes, or nowhere: no device saw the access whole.
        for (const auto &p : probes)
          for (const auto &hit : p->hits) EXPECT_EQ(hit.width, 1u) << std::hex << address << " width " << width;
        // With no range to take the access whole, only the width of the hits is checked, not which
        // bytes were decoded.
        continue;
      }
      // Asserts rather than expects, because the next line reads the first hit. More than one
      // would mean the access was split or repeated.
      ASSERT_EQ(expected->probe->hits.size(), 1u) << std::hex << address << " width " << width;
      EXPECT_EQ(expected->probe->hits[0], (Probe::Hit{false, address - expected->base, width, 0}));
    }
  }
}

}  // namespace
}  // namespace host
