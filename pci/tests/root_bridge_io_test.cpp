// Root-bridge I/O: the access check against apertures and bus ranges, widths and ECAM, ports,
// polling on timers, DMA with and without an IOMMU, attributes and the configuration copy.
#include <cstring>

#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"

namespace pci::testing {
namespace {

// Drives the root bridges' I/O protocol through its function pointers, and the access check and
// the ECAM routine also directly, against windows written by hand. SetUp boots and starts the
// driver but enumerates nothing, so addresses are judged by the fixture's apertures and
// Configuration has no resources to report. Io(n) points into the same record that Root(n)
// returns. A test therefore changes Attributes, Apertures or Supports in place and the next call
// works on the new values. The DMA tests run once with no IOMMU protocol and once with a counting
// fake installed after the start.
class RootBridgeIoTest : public PciTest {
 protected:
  // The start has to come first, because Root(i) looks up records in the driver's state that the
  // start fills.
  void SetUp() override {
    BootAndStart();
    // Apertures as a placement would leave them.
    for (UINT64 i = 0; i < 4; ++i) {
      auto &a = Root(i).Apertures;
      // The third value is the window's last address, base + length - 1: root bridge 1 gets ports
      // 0x2000-0x2FFF. The four windows adjoin, so one port past a window already belongs to the
      // next root bridge and must still be refused.
      a[kApertureIo] = {0x1000 + i * 0x1000, 0x1000, 0x1FFF + i * 0x1000, 0xFFF, 0xFFFF, 4};
      a[kApertureMem32] = {0xF0000000 + i * 0x1000000, 0x1000000, 0xF0FFFFFF + i * 0x1000000, 0xFFFFF, 0xFFFFFFFF, 4};
    }
    // Only root bridge 0 gets a window above 4 GB: 1 MiB at 1 TiB, with 0x100000FFFFF as its last
    // byte.
    Root(0).Apertures[kApertureMem64] = {0x10000000000ull, 0x100000, 0x100000FFFFFull, 0xFFFFF, ~0ull, 4};
  }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io(UINT64 i = 0) { return &Root(i).Io; }
};

struct AccessCase {
  const char *name;
  UINT64 rootBridge;
  AccessKind kind;
  // The length is in bytes. For Config accesses the address is an EfiPciAddress encoding of bus,
  // device, function and register, not a memory address.
  UINT64 length, address;
  UINT64 attributes;
  EFI_STATUS expected;
};

// Both ends of an access must lie in one window. Four bytes at 0x1FFC end at 0x1FFF and pass; at
// 0x1FFD they end at 0x2000 and fail. 0x11 bytes at 0xFF0 end at 0x1000, which is the root
// bridge's own first port, yet the range straddles two windows and is refused. The wrapping case
// adds up to 0xEFFFFFFF in 64 bits, below the window's limit, so comparing the bare sum would let
// it through.
TEST_F(RootBridgeIoTest, AccessesAreCheckedAgainstTheRootBridgesWindowsAndBuses) {
  constexpr UINT64 kIsa = EFI_PCI_ATTRIBUTE_ISA_IO, kVgaMem = EFI_PCI_ATTRIBUTE_VGA_MEMORY;
  const AccessCase kCases[] = {
      {"I/O inside", 0, AccessKind::Io, 4, 0x1FFC, 0, EFI_SUCCESS},
      {"I/O one past", 0, AccessKind::Io, 4, 0x1FFD, 0, EFI_INVALID_PARAMETER},
      {"COM1 without ISA decoding", 0, AccessKind::Io, 1, 0x3F8, 0, EFI_INVALID_PARAMETER},
      {"COM1 with ISA decoding", 0, AccessKind::Io, 1, 0x3F8, kIsa, EFI_SUCCESS},
      {"legacy range end", 0, AccessKind::Io, 0x10, 0xFF0, kIsa, EFI_SUCCESS},
      {"past the legacy range", 0, AccessKind::Io, 0x11, 0xFF0, kIsa, EFI_INVALID_PARAMETER},
      {"memory below 4 GB", 1, AccessKind::Memory, 0x100, 0xF1000000, 0, EFI_SUCCESS},
      {"another root bridge's memory", 1, AccessKind::Memory, 0x100, 0xF0000000, 0, EFI_INVALID_PARAMETER},
      {"memory above 4 GB", 0, AccessKind::Memory, 8, 0x100000FFFF8ull, 0, EFI_SUCCESS},
      {"memory above 4 GB, one past", 0, AccessKind::Memory, 8, 0x100000FFFF9ull, 0, EFI_INVALID_PARAMETER},
      {"VGA memory without the attribute", 0, AccessKind::Memory, 0x1000, 0xA0000, 0, EFI_INVALID_PARAMETER},
      {"VGA memory", 0, AccessKind::Memory, 0x20000, 0xA0000, kVgaMem, EFI_SUCCESS},
      {"a length that wraps", 0, AccessKind::Memory, ~0ull, 0xF0000000, 0, EFI_INVALID_PARAMETER},
      {"bus 0x3F", 0, AccessKind::Config, 4, EfiPciAddress(0x3F, 0, 0, 0), 0, EFI_SUCCESS},
      {"bus 0x41 on 0x00-0x3F", 0, AccessKind::Config, 4, EfiPciAddress(0x41, 0, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"bus 0x41 on 0x40-0x7F", 1, AccessKind::Config, 4, EfiPciAddress(0x41, 0, 0, 0), 0, EFI_SUCCESS},
      {"device 32", 0, AccessKind::Config, 4, EfiPciAddress(0, 0x20, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"function 8", 0, AccessKind::Config, 4, EfiPciAddress(0, 0, 8, 0), 0, EFI_INVALID_PARAMETER},
      {"register 0xFFC, 4 bytes", 0, AccessKind::Config, 4, EfiPciAddress(0, 0, 0, 0xFFC), 0, EFI_SUCCESS},
      {"register 0xFFC, 8 bytes", 0, AccessKind::Config, 8, EfiPciAddress(0, 0, 0, 0xFFC), 0, EFI_INVALID_PARAMETER},
  };
  for (const AccessCase &c : kCases) {
    // Assigned rather than or-ed in, so a row with 0 switches off the ISA or VGA decoding an
    // earlier row turned on.
    Root(c.rootBridge).Attributes = c.attributes;
    EXPECT_EQ(CheckRootBridgeAccess(&Root(c.rootBridge), c.kind, c.length, c.address), c.expected) << c.name;
  }
  // Works on a copy to leave the driver's record whole. Port 0x1000 lies in the copied window,
  // which leaves the cleared signature as the ground for the refusal.
  QEL_ROOT_BRIDGE_PRIVATE forged = Root(0);
  forged.Signature = 0;
  EXPECT_EQ(CheckRootBridgeAccess(&forged, AccessKind::Io, 1, 0x1000), EFI_INVALID_PARAMETER);
}

TEST_F(RootBridgeIoTest, ConfigurationSpaceThroughEcamWithEveryWidthClass) {
  auto *io = Io(0);
  UINT32 id = 0;
  // Device 0x18 on bus 0 answers with a known ID, so a right value proves that the address was
  // turned into the right ECAM offset.
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthUint32, EfiPciAddress(0, 0x18, 0, 0), 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0x16501022u) << "the data fabric's vendor and device";
  UINT64 both = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthUint64, EfiPciAddress(0, 0x18, 0, 0), 1, &both), EFI_SUCCESS);
  EXPECT_EQ(both & 0xFFFFFFFF, 0x16501022u) << "an 8-byte element is two 4-byte accesses";
  // FIFO: the register stays, the buffer moves; FILL: the register moves, the buffer stays.
  UINT8 fifo[4] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthFifoUint8, EfiPciAddress(0, 0x18, 0, 0), 4, fifo), EFI_SUCCESS);
  // The ID's bytes in register order are 22 10 50 16. Four reads of register 0 leave 0x22 in the
  // last slot; a register that moved along would leave 0x16 there.
  EXPECT_EQ(fifo[3], 0x22);
  const UINT32 scratch = 0xA5A5A5A5;
  // One source value goes to registers 0x200 and 0x204. If the buffer moved too, the second
  // element would be read from beyond scratch.
  ASSERT_EQ(io->Pci.Write(io, EfiPciWidthFillUint32, EfiPciAddress(0, 0x18, 0, 0x200), 2, const_cast<UINT32 *>(&scratch)), EFI_SUCCESS);
  UINT32 back[2] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthUint32, EfiPciAddress(0, 0x18, 0, 0x200), 2, back), EFI_SUCCESS);
  EXPECT_EQ(back[0], scratch);
  EXPECT_EQ(back[1], scratch);
  // Eight bytes from 0xFFC would end at 0x1003, past the 4 KiB of one function's configuration
  // space.
  EXPECT_EQ(io->Pci.Read(io, EfiPciWidthUint64, EfiPciAddress(0, 0, 0, 0xFFC), 1, &both), EFI_INVALID_PARAMETER);
  UINT32 many[100];
  EXPECT_EQ(io->Pci.Read(io, EfiPciWidthFifoUint32, EfiPciAddress(0, 0, 0, 0xFFC), 100, many), EFI_SUCCESS)
      << "a FIFO read stays on its register: one element is checked";
  EXPECT_EQ(io->Pci.Read(io, EfiPciWidthUint32, EfiPciAddress(0, 0, 0, 0xFFC), 2, back), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Pci.Read(io, EfiPciWidthMaximum, EfiPciAddress(0, 0, 0, 0), 1, &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Pci.Read(io, EfiPciWidthUint32, EfiPciAddress(0, 0, 0, 0), 1, nullptr), EFI_INVALID_PARAMETER);
  // Past the 256 MiB window every later access of the call is suppressed.
  State().ecamBases[0] = 0xE0000000;
  UINT32 tail[3] = {1, 2, 3};
  // Called below the protocol, whose check would refuse a range running past register 0xFFF. The
  // elements fall on 0xFF8, 0xFFC and 0x1000 of the last function, and the third is at 0xE0000000
  // + 0x10000000, just outside the window. It is filled with all ones instead of keeping its 3,
  // and the call still succeeds.
  ASSERT_EQ(EcamConfigAccess(&Root(3), EfiPciWidthUint32, EfiPciAddress(0xFF, 0x1F, 7, 0xFF8), 3, tail, false), EFI_SUCCESS);
  EXPECT_EQ(tail[2], 0xFFFFFFFFu);
}

TEST_F(RootBridgeIoTest, AnEcamTableWhoseFirstBaseIsZeroUsesTheDefaultWindow) {
  // SetUp has already made a board, and boardOptions is read only when a board is made. Without
  // dropping it the zero base would have no effect.
  Fresh();
  boardOptions.ecamBase = 0;
  BootAndStart();
  UINT32 id = 0;
  ASSERT_EQ(Io(0)->Pci.Read(Io(0), EfiPciWidthUint32, EfiPciAddress(0, 0x18, 0, 0), 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0x16501022u);
  EXPECT_EQ(State().ecamBases[0], 0xE0000000u);
  // The segment number selects the entry of ecamBases. The default stands in for the first entry
  // only, so another segment without a base stays unsupported.
  Root(0).Io.SegmentNumber = 1;
  EXPECT_EQ(Io(0)->Pci.Read(Io(0), EfiPciWidthUint32, EfiPciAddress(0, 0x18, 0, 0), 1, &id), EFI_UNSUPPORTED) << "segment 1 has no base";
}

TEST_F(RootBridgeIoTest, PortsUpToTheLastOneAndNoWiderWritesThanFourBytes) {
  auto *io = Io(0);
  // Moves the window to the top of the port space, so that the window's end and the last port,
  // 0xFFFF, coincide.
  Root(0).Apertures[kApertureIo] = {0xF000, 0x1000, 0xFFFF, 0xFFF, 0xFFFF, 4};
  UINT8 b = 0;
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthUint8, 0xFFFF, 1, &b), EFI_SUCCESS) << "port 0xFFFF is a port";
  UINT16 w = 0;
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthUint16, 0xFFFF, 1, &w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthUint8, 0x10000, 1, &b), EFI_INVALID_PARAMETER);
  UINT64 q = 0;
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthUint64, 0xF000, 1, &q), EFI_SUCCESS);
  // Same port, width and count as the read above: the 8-byte limit is on the direction, not on the
  // range.
  EXPECT_EQ(io->Io.Write(io, EfiPciWidthUint64, 0xF000, 1, &q), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthUint32, 0xF000, ~UINTN{0} / 2, &q), EFI_INVALID_PARAMETER) << "count x size overflows";
  // The count is 2^62 - 1, and times 8 it wraps to 2^64 - 8. Added to the base that wraps again,
  // to 0xEFFFFFF8, so the product must be checked before any end address is formed.
  EXPECT_EQ(io->Mem.Read(io, EfiPciWidthUint64, 0xF0000000, ~UINTN{0} / 4, &q), EFI_INVALID_PARAMETER);
  UINT8 fifo[8];
  EXPECT_EQ(io->Io.Read(io, EfiPciWidthFifoUint8, 0xFFFF, 8, fifo), EFI_SUCCESS) << "FIFO: one port";
}

TEST_F(RootBridgeIoTest, PollingEndsOnAMatchOrWhenItsTimerFires) {
  auto *io = Io(0);
  Root(0).Apertures[kApertureIo] = {0x0, 0x10000, 0xFFFF, 0xFFF, 0xFFFF, 4};
  UINT64 result = 0;
  // A port nobody decodes reads all ones.
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0xF800, 0xFF, 0xFF, 0, &result), EFI_SUCCESS);
  // The port reads 0xFF, and masked with 0xFF it can't equal 0, so this poll and the next can end
  // only by timeout.
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0xF800, 0xFF, 0x00, 0, &result), EFI_TIMEOUT) << "delay 0: one read";
  const UINT64 before = Platform().Clock().NowNs();
  // The delay counts units of 100 ns: 1000 of them are the 100000 ns that the clock is checked for
  // below.
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0xF800, 0xFF, 0x00, 1000, &result), EFI_TIMEOUT);
  EXPECT_GE(Platform().Clock().NowNs() - before, 100000u) << "100 us of virtual time passed";
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0xF800, 0xFF, 0x00, 1000, nullptr), EFI_INVALID_PARAMETER);
  // The address is inside the memory window, so the refusal is about the width: polling takes no
  // FIFO widths.
  EXPECT_EQ(io->PollMem(io, EfiPciWidthFifoUint8, 0xF0000000, 0xFF, 0, 0, &result), EFI_INVALID_PARAMETER);
}

TEST_F(RootBridgeIoTest, DmaStaysBelow4GWithoutAnIommu) {
  auto *io = Io(0);
  UINTN bytes = 0x1000;
  EFI_PHYSICAL_ADDRESS device = 0;
  // Starts as a non-null marker, so that the null checked below is one that Map wrote.
  void *mapping = reinterpret_cast<void *>(1);
  void *low = reinterpret_cast<void *>(UINTN(0x20000000));
  EXPECT_EQ(io->Map(io, EfiPciOperationBusMasterRead, low, &bytes, &device, &mapping), EFI_SUCCESS);
  EXPECT_EQ(device, 0x20000000u);
  EXPECT_EQ(mapping, nullptr);
  // Starts below 4 GB but 0x1000 bytes end at 0x1000007FF. The whole buffer has to be reachable,
  // not just its start, even for a 64-bit operation.
  void *high = reinterpret_cast<void *>(UINTN(0xFFFFF800));
  EXPECT_EQ(io->Map(io, EfiPciOperationBusMasterRead64, high, &bytes, &device, &mapping), EFI_UNSUPPORTED);
  EXPECT_EQ(mapping, nullptr);
  EXPECT_EQ(io->Map(io, EfiPciOperationMaximum, low, &bytes, &device, &mapping), EFI_INVALID_PARAMETER);
  // Null is what Map hands out without an IOMMU, so Unmap has to accept it; any other pointer is
  // no mapping of this path.
  EXPECT_EQ(io->Unmap(io, nullptr), EFI_SUCCESS);
  EXPECT_EQ(io->Unmap(io, low), EFI_INVALID_PARAMETER);
  void *buffer = nullptr;
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiLoaderData, 1, &buffer, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &buffer, EFI_PCI_ATTRIBUTE_VGA_IO), EFI_UNSUPPORTED);
  // Asking for dual address cycles is allowed here but doesn't raise the limit: the pages still
  // come from below 4 GB.
  ASSERT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 2, &buffer, EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<UINTN>(buffer), 0x100000000ull);
  EXPECT_EQ(io->FreeBuffer(io, 2, buffer), EFI_SUCCESS);
}

// Lives in a global because the fake's functions are lambdas without captures, which alone convert
// to the protocol's plain function pointers.
struct FakeIoMmu {
  EDKII_IOMMU_PROTOCOL protocol;
  int maps = 0, unmaps = 0, allocations = 0;
};
FakeIoMmu gIoMmu{};

TEST_F(RootBridgeIoTest, AnIommuInstalledLaterTakesOverDma) {
  // Clears the counters and leaves every protocol function null until it is set below.
  gIoMmu = {};
  gIoMmu.protocol.Map = [](EDKII_IOMMU_PROTOCOL *, UINT32, void *, UINTN *, EFI_PHYSICAL_ADDRESS *device, void **mapping) {
    ++gIoMmu.maps;
    *device = 0x123000;
    *mapping = &gIoMmu;
    return EFI_SUCCESS;
  };
  gIoMmu.protocol.Unmap = [](EDKII_IOMMU_PROTOCOL *, void *) {
    ++gIoMmu.unmaps;
    return EFI_SUCCESS;
  };
  gIoMmu.protocol.AllocateBuffer = [](EDKII_IOMMU_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void **host, UINT64) {
    ++gIoMmu.allocations;
    *host = &gIoMmu;
    return EFI_SUCCESS;
  };
  EFI_HANDLE handle = nullptr;
  // The driver has already started by now, so it can't rely on a lookup made during its start.
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEdkiiIoMmuProtocolGuid, EFI_NATIVE_INTERFACE, &gIoMmu.protocol), EFI_SUCCESS);
  auto *io = Io(1);
  UINTN bytes = 0x1000;
  EFI_PHYSICAL_ADDRESS device = 0;
  void *mapping = nullptr;
  void *high = reinterpret_cast<void *>(UINTN(0xFFFFF800));
  // The same buffer that is refused without an IOMMU: with one, the 4 GB limit no longer applies
  // and the device address is the IOMMU's, not the host's.
  EXPECT_EQ(io->Map(io, EfiPciOperationBusMasterRead64, high, &bytes, &device, &mapping), EFI_SUCCESS);
  EXPECT_EQ(device, 0x123000u);
  EXPECT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
  void *buffer = nullptr;
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &buffer, 0), EFI_SUCCESS);
  // One call of each kind. The buffer is the fake's own address and not pool pages, so it must not
  // be given back to the page allocator.
  EXPECT_EQ(gIoMmu.maps + gIoMmu.unmaps + gIoMmu.allocations, 3);
}

TEST_F(RootBridgeIoTest, AttributesAndTheConfigurationCopy) {
  auto *io = Io(0);
  UINT64 supports = 0, current = 1;
  EXPECT_EQ(io->GetAttributes(io, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(io->GetAttributes(io, &supports, &current), EFI_SUCCESS);
  EXPECT_EQ(supports, 0x1Fu | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_IDE_PRIMARY_IO, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_ISA_IO, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr, nullptr), EFI_SUCCESS);
  // Marks the bit as supported, so that the next call gets past the check that stopped the IDE
  // attribute. EFI_INVALID_PARAMETER then shows a further check, on a cached range sent without
  // base or length.
  Root(0).Supports |= EFI_PCI_ATTRIBUTE_MEMORY_CACHED;
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_MEMORY_CACHED, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(io->GetAttributes(io, nullptr, &current), EFI_SUCCESS);
  // ISA_IO is gone: a successful set replaces the earlier attributes, and the refused sets changed
  // nothing.
  EXPECT_EQ(current, EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
  void *resources = nullptr;
  EXPECT_EQ(io->Configuration(io, &resources), EFI_NOT_AVAILABLE_YET) << "before the resources are placed";
  EXPECT_EQ(io->Flush(io), EFI_SUCCESS);
  EXPECT_EQ(io->CopyMem(io, EfiPciWidthUint8, 0, 0x1000, 1), EFI_INVALID_PARAMETER);
  // Two 4-byte elements from four bytes below the top of the address space wrap past zero.
  EXPECT_EQ(io->CopyMem(io, EfiPciWidthUint32, ~0ull - 3, 0x1000, 2), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace pci::testing
