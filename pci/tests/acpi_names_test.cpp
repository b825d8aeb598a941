// The DSDT names: the AML patcher on every integer encoding and on tables that lie, the windows
// widened at ready to boot, hidden root bridges, the checksum and the MCFG.
#include <algorithm>
#include <cstring>

#include "host/acpi/board_tables.h"
#include "lib/acpi_aml.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "pci/tests/pci_fixture.h"
#include "support/support.h"

namespace pci::testing {
namespace {

// A DSDT of one Device "DEV0" holding a Name of every encoding and a nested Device with a Name
// the outer one lacks.
std::vector<UINT8> SmallDsdt() {
  std::vector<UINT8> body = {
      0x08, 'Z', 'E', 'R', 'O', 0x00,                                           // Name (ZERO, Zero)
      0x08, 'O', 'N', 'E', '_', 0x01,                                           // Name (ONE_, One)
      0x08, 'B', 'Y', 'T', 'E', 0x0A, 0x12,                                     // BytePrefix
      0x08, 'W', 'O', 'R', 'D', 0x0B, 0x34, 0x12,                               // WordPrefix
      0x08, 'D', 'W', 'R', 'D', 0x0C, 0x78, 0x56, 0x34, 0x12,                   // DWordPrefix
      0x08, 'Q', 'W', 'R', 'D', 0x0E, 1, 2, 3, 4, 5, 6, 7, 8,                   // QWordPrefix
      0x08, 'S', 'T', 'R', 'G', 0x0D, 'x', 0,                                   // a string
      0x5B, 0x82, 0x0C, 'I', 'N', 'N', 'R', 0x08, 'D', 'E', 'E', 'P', 0x0A, 0x01,  // Device (INNR) { Name (DEEP, 1) }
  };
  // The 36 zero bytes are the ACPI table header. Only the signature, the length at offset 4 and
  // the revision at offset 8 get filled in. The checksum at offset 9 stays 0, so this table does
  // not sum to zero.
  std::vector<UINT8> t(36, 0);
  std::memcpy(t.data(), "DSDT", 4);
  t[8] = 2;
  t.insert(t.end(), {0x5B, 0x82});
  // A PkgLength counts its own bytes and all that follows in the package, but not the DeviceOp
  // before it. The body is 73 bytes, so length is 79 = 0x4F. In the lead byte, 0x40 announces one
  // more byte and the low nibble carries 0xF; the next byte carries 79 >> 4 = 4.
  const size_t length = body.size() + 4 + 2;  // two PkgLength bytes and the name
  t.push_back(static_cast<UINT8>(0x40 | (length & 0x0F)));
  t.push_back(static_cast<UINT8>(length >> 4));
  t.insert(t.end(), {'D', 'E', 'V', '0'});
  t.insert(t.end(), body.begin(), body.end());
  // Taken once all the bytes are in: 36 + 2 + 79 = 117.
  const UINT32 total = static_cast<UINT32>(t.size());
  std::memcpy(t.data() + 4, &total, 4);
  return t;
}

// Offset of the first match, or npos when the bytes occur nowhere. It compares raw bytes and knows
// nothing of AML structure; a leading NameOp 0x08 in the needle keeps a mere reference to a name
// from matching.
size_t Find(const std::vector<UINT8> &t, std::initializer_list<UINT8> bytes) {
  const std::vector<UINT8> needle(bytes);
  auto it = std::search(t.begin(), t.end(), needle.begin(), needle.end());
  return it == t.end() ? std::string::npos : size_t(it - t.begin());
}

struct AmlCase {
  const char *device;
  const char *name;
  UINT64 value;
  EFI_STATUS expected;
  std::vector<UINT8> after;  // the name's bytes from the NameOp on, when changed
};

TEST(AmlNames, EachIntegerKeepsItsEncoding) {
  // Values wider than the encoding lose their high bytes: 0x1FF in BYTE becomes 0xFF, 0xABCDEF in
  // WORD becomes 0xCDEF, stored as EF CD. Zero and One are single opcodes that can only turn into
  // each other, so 2 is refused. The empty device name finds QWRD although it sits inside DEV0.
  const AmlCase kCases[] = {
      {"DEV0", "ZERO", 1, EFI_SUCCESS, {0x08, 'Z', 'E', 'R', 'O', 0x01}},
      {"DEV0", "ONE_", 0, EFI_SUCCESS, {0x08, 'O', 'N', 'E', '_', 0x00}},
      {"DEV0", "ZERO", 2, EFI_INVALID_PARAMETER, {}},
      {"DEV0", "BYTE", 0x1FF, EFI_SUCCESS, {0x08, 'B', 'Y', 'T', 'E', 0x0A, 0xFF}},
      {"DEV0", "WORD", 0xABCDEF, EFI_SUCCESS, {0x08, 'W', 'O', 'R', 'D', 0x0B, 0xEF, 0xCD}},
      {"DEV0", "DWRD", 0x1E0000000ull, EFI_SUCCESS, {0x08, 'D', 'W', 'R', 'D', 0x0C, 0, 0, 0, 0xE0}},
      {"DEV0", "QWRD", 0x1122334455667788ull, EFI_SUCCESS, {0x08, 'Q', 'W', 'R', 'D', 0x0E, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"DEV0", "STRG", 1, EFI_INVALID_PARAMETER, {}},
      {"DEV0", "DEEP", 1, EFI_NOT_FOUND, {}},  // a nested device's Name is not the outer one's
      {"INNR", "DEEP", 0x77, EFI_SUCCESS, {0x08, 'D', 'E', 'E', 'P', 0x0A, 0x77}},
      {"DEV1", "BYTE", 1, EFI_NOT_FOUND, {}},
      {"DEV", "BYTE", 1, EFI_NOT_FOUND, {}},  // "DEV_" after padding
      {"", "QWRD", 5, EFI_SUCCESS, {0x08, 'Q', 'W', 'R', 'D', 0x0E, 5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const AmlCase &c : kCases) {
    // A fresh table for each row, so no row sees a value patched by an earlier one.
    std::vector<UINT8> t = SmallDsdt();
    const std::vector<UINT8> before = t;
    EXPECT_EQ(SetAmlDeviceName(t, c.device, c.name, c.value), c.expected) << c.device << "." << c.name;
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(t, before) << "unchanged: " << c.device << "." << c.name;
      continue;
    }
    // Each name occurs once in SmallDsdt, so the first match is the patched one whichever device
    // was asked for.
    const size_t at = Find(t, {0x08, UINT8(c.name[0]), UINT8(c.name[1]), UINT8(c.name[2]), UINT8(c.name[3])});
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::vector<UINT8>(t.begin() + long(at), t.begin() + long(at + c.after.size())), c.after) << c.name;
  }
}

TEST(AmlNames, TablesThatLieAreLeftAlone) {
  struct Lie {
    const char *name;
    std::function<void(std::vector<UINT8> &)> damage;
    EFI_STATUS expected;
  };
  // A wrong signature or an impossible table length gives EFI_INVALID_PARAMETER; a walk that meets
  // no intact package gives EFI_NOT_FOUND. The outer PkgLength sits at offsets 38 and 39. With
  // 0xFF in the second byte it reads 0xFFF, far past the 117 bytes; with 0x40 and 0 it reads 0,
  // less than the two bytes it occupies.
  const Lie kLies[] = {
      {"not a DSDT", [](std::vector<UINT8> &t) { t[0] = 'S'; }, EFI_INVALID_PARAMETER},
      {"a length past the bytes", [](std::vector<UINT8> &t) { t[4] = 0xFF; t[5] = 0xFF; }, EFI_INVALID_PARAMETER},
      {"a length inside the header", [](std::vector<UINT8> &t) { t[4] = 20; }, EFI_INVALID_PARAMETER},
      {"a package past the table", [](std::vector<UINT8> &t) { t[39] = 0xFF; }, EFI_NOT_FOUND},
      {"a package length shorter than its own bytes", [](std::vector<UINT8> &t) { t[38] = 0x40; t[39] = 0; }, EFI_NOT_FOUND},
      {"a table cut inside the Name", [](std::vector<UINT8> &t) {
         // The sum is 90: header, DeviceOp with PkgLength, device name, the Names ZERO to DWRD,
         // then QWRD's opcode, name and prefix and 3 of its 8 value bytes. Only the length field
         // shrinks; the vector keeps its 117 bytes, so a write beyond the stated end would show in
         // the comparison below.
         const UINT32 cut = 36 + 4 + 4 + 6 + 6 + 7 + 8 + 10 + 6 + 3;  // into QWRD's bytes
         std::memcpy(t.data() + 4, &cut, 4);
       },
       EFI_NOT_FOUND},
  };
  for (const Lie &l : kLies) {
    std::vector<UINT8> t = SmallDsdt();
    l.damage(t);
    // Copied after the damage, so the comparison sees only what the patcher itself wrote.
    const std::vector<UINT8> before = t;
    EXPECT_EQ(SetAmlDeviceName(t, "DEV0", "QWRD", 9), l.expected) << l.name;
    EXPECT_EQ(t, before) << l.name;
  }
}

TEST(AmlNames, TheBoardsDsdtHasAWidePlaceholderForEveryValue) {
  std::vector<UINT8> t(host::BoardDsdtAml().begin(), host::BoardDsdtAml().end());
  // A Name encoded as Zero or One refuses 0xFFFFFFFF, so success shows a prefixed integer with
  // room for a value. The flags CPRB, LVGA and STAV are written as 1, which a one-byte encoding
  // would accept as well.
  for (const char *device : {"PCI0", "PCI1", "PCI2", "PCI3"}) {
    for (const char *name : {"BRB_", "BRL_", "IOB_", "IOL_", "MBB_", "MBL_", "_UID"}) EXPECT_EQ(SetAmlDeviceName(t, device, name, 0xFFFFFFFF), EFI_SUCCESS) << name;
    for (const char *name : {"MAB_", "MAM_", "MAL_"}) EXPECT_EQ(SetAmlDeviceName(t, device, name, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS) << name;
    for (const char *name : {"CPRB", "LVGA", "STAV"}) EXPECT_EQ(SetAmlDeviceName(t, device, name, 1), EFI_SUCCESS) << name;
  }
  EXPECT_EQ(SetAmlDeviceName(t, "", "PEBS", 0xE0000000), EFI_SUCCESS);
}

// A Name's integer as the DSDT holds it now, found independently of the patcher.
UINT64 NameValue(const std::vector<UINT8> &t, const char *device, const char *name) {
  // The search starts at the first DeviceOp, takes the first occurrence of the device's four
  // letters from there, then the first NameOp with the wanted name. It does not stop at the end of
  // the device's package, so ask only for names the device holds. Both names need four characters.
  const size_t d = Find(t, {0x5B, 0x82});
  size_t at = d;
  while (at != std::string::npos) {
    const size_t dev = Find(std::vector<UINT8>(t.begin() + long(at), t.end()), {UINT8(device[0]), UINT8(device[1]), UINT8(device[2]), UINT8(device[3])});
    if (dev == std::string::npos) break;
    const size_t start = at + dev;
    const std::vector<UINT8> rest(t.begin() + long(start), t.end());
    const size_t n = Find(rest, {0x08, UINT8(name[0]), UINT8(name[1]), UINT8(name[2]), UINT8(name[3])});
    if (n == std::string::npos) break;
    // Skips the NameOp and the four letters and lands on the encoding byte. For the prefixed
    // encodings the value starts one byte further on. Anything that is no integer falls out of the
    // switch and yields ~0.
    const size_t v = start + n + 5;
    switch (t[v]) {
      case 0x00: return 0;
      case 0x01: return 1;
      case 0x0A: return t[v + 1];
      case 0x0B: return ReadUnaligned16(&t[v + 1]);
      case 0x0C: return ReadUnaligned32(&t[v + 1]);
      case 0x0E: return ReadUnaligned64(&t[v + 1]);
    }
    break;
  }
  return ~0ull;
}

TEST_F(PciTest, ReadyToBootWritesEveryRootBridgesNamesAndTheChecksum) {
  BootAndStart();
  Enumerate();
  // The order counts: enumeration places the devices and so shapes the apertures, and ready to
  // boot widens them and writes the names. Table and apertures are therefore both read after the
  // signal.
  SignalReadyToBoot();
  const std::vector<UINT8> t = Dsdt();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(CalculateSum8(t.data(), t.size()), 0) << "checksum";
  for (UINT64 i = 0; i < 4; ++i) {
    const char *dev = Root(i).AslName;
    const auto &a = Root(i).Apertures;
    EXPECT_EQ(NameValue(t, dev, "_UID"), i);
    // The 256 buses are split evenly over four root bridges: bases 0, 0x40, 0x80 and 0xC0, each
    // 0x40 long.
    EXPECT_EQ(NameValue(t, dev, "BRB_"), i * 0x40);
    EXPECT_EQ(NameValue(t, dev, "BRL_"), 0x40u);
    EXPECT_EQ(NameValue(t, dev, "MBB_"), a[kApertureMem32].Base);
    EXPECT_EQ(NameValue(t, dev, "MBL_"), a[kApertureMem32].Length);
    EXPECT_EQ(NameValue(t, dev, "IOB_"), a[kApertureIo].Base);
    EXPECT_EQ(NameValue(t, dev, "STAV"), 1u);
    EXPECT_EQ(NameValue(t, dev, "LVGA"), i == 0 ? 1u : 0u) << "no root bridge decodes VGA: the first one does";
    EXPECT_EQ(NameValue(t, dev, "CPRB"), i == 0 ? 1u : 0u);
    // No window covers ECAM or the chip's MMIO, whatever it grew over.
    const UINT64 lo = a[kApertureMem32].Base, hi = a[kApertureMem32].Limit;
    // An empty window has no meaningful Base or Limit, so it is not checked. ECAM takes 1 MB for
    // each of 256 buses, 0xE0000000-0xEFFFFFFF, and a window has to lie wholly on one side of it.
    if (a[kApertureMem32].Length != 0) {
      EXPECT_TRUE(hi < 0xE0000000 || lo >= 0xF0000000) << std::hex << lo << "-" << hi;
      EXPECT_LT(hi, 0xFEC00000u);
    }
  }
  EXPECT_GT(Root(0).Apertures[kApertureMem32].Length, 0u) << "the boot devices' memory";
  // The DWordPrefix is part of the needle, so a match also proves that the encoding survived. The
  // value follows six bytes after the NameOp.
  const size_t pebs = Find(t, {0x08, 'P', 'E', 'B', 'S', 0x0C});
  ASSERT_NE(pebs, std::string::npos);
  EXPECT_EQ(ReadUnaligned32(&t[pebs + 6]), 0xE0000000u);
}

TEST_F(PciTest, AHiddenRootBridgeGetsStavZeroAndItsUidWithoutAPath) {
  boardOptions.pciCallouts = {[](UINT64, QEL_PCI_INIT_PARAMETERS *p) {
    auto *rb = static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(p->Record);
    // The step is tested first, so BoardEntry is read only when the record belongs to a root
    // bridge. Bus 0x80 is the base of root bridge 2, which the DSDT calls PCI2.
    if (p->Step == kQelPciInitRootBridge && rb->BoardEntry->Bus == 0x80) rb->Hidden = 1;
    return EFI_UNSUPPORTED;
  }};
  BootAndStart();
  Enumerate();
  SignalReadyToBoot();
  const std::vector<UINT8> t = Dsdt();
  EXPECT_EQ(NameValue(t, "PCI2", "STAV"), 0u);
  EXPECT_EQ(NameValue(t, "PCI2", "_UID"), 2u);
  // The UID follows the root bridge's index, not the count of visible ones: PCI3 stays 3 with PCI2
  // hidden.
  EXPECT_EQ(NameValue(t, "PCI3", "_UID"), 3u);
  EXPECT_EQ(NameValue(t, "PCI1", "STAV"), 1u);
  // Root bridge 1 starts at bus 0x40 and the next visible one at 0xC0, so its length is 0xC0 -
  // 0x40 = 0x80.
  EXPECT_EQ(NameValue(t, "PCI1", "BRL_"), 0x80u) << "root bridge 1 reaches up to the next visible one";
  EXPECT_EQ(CalculateSum8(t.data(), t.size()), 0);
}

TEST_F(PciTest, ARootBridgeWithoutADeviceInTheDsdtIsSkippedAndTheChecksumHolds) {
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
  boardOptions.pciTopology.entries[host::DefaultPciIndex::kRootBridge3].aslName = "XYZ";
  BootAndStart();
  // Nothing was enumerated here; the UIDs are written all the same.
  SignalReadyToBoot();
  const std::vector<UINT8> t = Dsdt();
  EXPECT_EQ(CalculateSum8(t.data(), t.size()), 0);
  EXPECT_EQ(NameValue(t, "PCI3", "_UID"), 0x7FFFFFF0u) << "PCI3 kept its placeholder";
  EXPECT_EQ(NameValue(t, "PCI2", "_UID"), 2u);
  boardOptions.pciTopology = host::DefaultBoardPciTopology();
}

TEST_F(PciTest, WindowsGrowBetweenRootBridgesAndStopAtSpaceOthersHold) {
  BootAndStart();
  const UINT32 bottomUp = 1;
  // Set by hand, with nothing placed behind it in the GCD maps. Limit has to agree with the other
  // two: 0xF0000000 + 0x100000 - 1 = 0xF00FFFFF.
  Root(0).Apertures[kApertureMem32] = {0xF0000000, 0x100000, 0xF00FFFFF, 0xFFFFF, 0xFFFFFFFF, bottomUp};
  Root(1).Apertures[kApertureMem32] = {0xF8000000, 0x100000, 0xF80FFFFF, 0xFFFFF, 0xFFFFFFFF, bottomUp};
  ASSERT_EQ(GrowRootBridgeAperture(&Root(0), &Root(1), kApertureMem32), EFI_SUCCESS);
  EXPECT_EQ(Root(0).Apertures[kApertureMem32].Limit, 0xF7FFFFFFu) << "up to one below the next one's base";
  ASSERT_EQ(GrowRootBridgeAperture(&Root(1), nullptr, kApertureMem32), EFI_SUCCESS);
  EXPECT_EQ(Root(1).Apertures[kApertureMem32].Base, 0xF8000000u);
  EXPECT_EQ(Root(1).Apertures[kApertureMem32].Limit, 0xFEBFFFFFu) << "the chip's MMIO is the image's, not free";
  // Top down from just above ECAM: ECAM belongs to the image and stops the growth.
  State().widened[kApertureMem32] = false;
  // A top-down window grows at its base. The byte below 0xF0000000 is ECAM's last, so the base
  // cannot move.
  Root(2).Apertures[kApertureMem32] = {0xF0000000, 0x100000, 0xF00FFFFF, 0xFFFFF, 0xFFFFFFFF, kAllocTypeTopDown};
  ASSERT_EQ(GrowRootBridgeAperture(&Root(2), nullptr, kApertureMem32), EFI_SUCCESS);
  EXPECT_EQ(Root(2).Apertures[kApertureMem32].Base, 0xF0000000u);
  // A next root bridge without a window, or at base 0, bounds nothing and wraps nothing.
  State().widened[kApertureMem32] = false;
  Root(3).Apertures[kApertureMem32] = {};
  // Back to 1 MB, since the first growth in this test already carried the limit to 0xF7FFFFFF.
  Root(0).Apertures[kApertureMem32] = {0xF0000000, 0x100000, 0xF00FFFFF, 0xFFFFF, 0xFFFFFFFF, bottomUp};
  ASSERT_EQ(GrowRootBridgeAperture(&Root(0), &Root(3), kApertureMem32), EFI_SUCCESS);
  EXPECT_EQ(Root(0).Apertures[kApertureMem32].Limit, 0xFEBFFFFFu) << "a next root bridge without a window bounds nothing";
  EXPECT_EQ(GrowRootBridgeAperture(&Root(3), nullptr, kApertureMem32), EFI_NOT_FOUND) << "nothing to widen";
  Root(3).Apertures[kApertureMem32] = {0x100, 0x100, 0x1FF, 0, 0, kAllocTypeFixed};
  EXPECT_EQ(GrowRootBridgeAperture(&Root(3), nullptr, kApertureMem32), EFI_NOT_FOUND) << "placed at a fixed address";
}

TEST_F(PciTest, TheMcfgDescribesTheEcamWindow) {
  BootAndStart();
  auto *sdt = static_cast<EFI_ACPI_SDT_PROTOCOL *>(nullptr);
  ASSERT_EQ(gBS->LocateProtocol(&kEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<void **>(&sdt)), EFI_SUCCESS);
  std::vector<UINT8> mcfg;
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) break;
    // The bytes are copied out, so the checks below do not depend on the service's pointer.
    if (t->Signature == kAcpiMcfgSignature) mcfg.assign(reinterpret_cast<UINT8 *>(t), reinterpret_cast<UINT8 *>(t) + t->Length);
  }
  // 36 bytes of header, 8 reserved and one 16-byte entry. The entry starts at offset 44 with the
  // ECAM base, and its first and last bus are at 54 and 55.
  ASSERT_EQ(mcfg.size(), 60u);
  EXPECT_EQ(CalculateSum8(mcfg.data(), mcfg.size()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&mcfg[10]), 6), "HAVROX");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&mcfg[16]), 8), "HVXQ--MB");
  EXPECT_EQ(ReadUnaligned32(&mcfg[24]), 0x01072009u);
  EXPECT_EQ(ReadUnaligned64(&mcfg[44]), 0xE0000000u);
  EXPECT_EQ(mcfg[54], 0);
  EXPECT_EQ(mcfg[55], 255);
  EXPECT_EQ(InstallMcfgTable(), EFI_SUCCESS) << "once only";
}

}  // namespace
}  // namespace pci::testing

namespace pci::testing {
namespace {

TEST_F(PciTest, TheMcfgWaitsForTheAcpiTableServiceWhenItComesLater) {
  Boot();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kEfiAcpiTableProtocolGuid, nullptr, &count, &handles), EFI_SUCCESS);
  // The interface pointer is kept, because the same instance is installed again further down.
  void *acpi = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(handles[0], &kEfiAcpiTableProtocolGuid, &acpi), EFI_SUCCESS);
  EFI_HANDLE handle = handles[0];
  FreePool(handles);
  ASSERT_EQ(gBS->UninstallProtocolInterface(handle, &kEfiAcpiTableProtocolGuid, acpi), EFI_SUCCESS);
  // Start has to succeed without the table service and leave an event waiting for it.
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(State().mcfgInstalled);
  EXPECT_NE(State().mcfgEvent, nullptr);
  // A null handle makes the install create a new one; the notification goes by the protocol, not
  // by the handle it used to be on.
  EFI_HANDLE again = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&again, &kEfiAcpiTableProtocolGuid, EFI_NATIVE_INTERFACE, acpi), EFI_SUCCESS);
  // Checked straight after the install, so the notification must have run before that call
  // returned.
  EXPECT_TRUE(State().mcfgInstalled);
  EXPECT_EQ(State().mcfgEvent, nullptr) << "the notification closed its event";
}

}  // namespace
}  // namespace pci::testing
