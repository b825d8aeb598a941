// The slot and on-board device fix-ups over PCI functions the tests lay out: divided slots and
// their port records, bus numbers and usage, on-board device numbering, the additional-information
// records with their identities, and the VPD read through the capability (templates, kept images,
// cuts, stuck and unaligned reads, the checks on resources and capability lists).
#include <cstring>
#include <string>

#include "smbios/board_slots.h"
#include "smbios/tests/slots_fixture.h"

namespace smbios::testing {
namespace {

using host::BuildVpdImage;

// Both addresses are picked so that adding one shows how the sum is done: D9 becomes DA, which
// decimal counting would miss, and CF becomes D0, which needs a carry between hexadecimal digits.
constexpr UINT64 kMellanoxMac = 0x0C42A1B2C3D9;
constexpr UINT64 kE810Mac = 0xB49691A1B2CF;

std::string Text(const std::vector<UINT8> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// PN and SN hold twelve characters each, fewer than the 16 and 20 bytes the template reserves for
// them, so tests using this image also see the padding. EC is a keyword that no test expects back.
std::vector<UINT8> MellanoxVpd() { return BuildVpdImage("CX516A - ConnectX-5", {{"PN", "MCX516A-CCAT"}, {"EC", "A7"}, {"SN", "MT2143X12345"}}); }

// --- the small helpers ---

TEST(MacToHexText, DigitsInPlaceMostSignificantFirst) {
  struct Case {
    std::array<UINT8, 6> mac;
    const char *text;
  } cases[] = {
      {{0x0C, 0x42, 0xA1, 0xB2, 0xC3, 0xD9}, "0C42A1B2C3D9"},
      {{0, 0, 0, 0, 0, 0}, "000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFFFFFF"},
  };
  for (const Case &c : cases) {
    // Input and output share one buffer: six raw bytes at the front become twelve characters with
    // no terminator. Writing "0C" over bytes 0 and 1 first would destroy the 0x42 still to be
    // converted, so these cases also check the order of the conversion.
    std::array<UINT8, 12> buffer{};
    std::memcpy(buffer.data(), c.mac.data(), 6);
    MacToHexText(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.text);
  }
  // The six input bytes fit, but the twelve digits need one byte more than the buffer has.
  std::array<UINT8, 11> tooShort{1, 2, 3, 4, 5, 6};
  MacToHexText(tooShort);
  EXPECT_EQ(tooShort[0], 1) << "a buffer without room for the digits is left alone";
}

class CapabilityTest : public SlotsTest {};

TEST_F(CapabilityTest, FoundAbsentAndCircularListsEnd) {
  // FindPciCapability returns the capability's offset in configuration space, with 0 for "not
  // found". The function starts with a VPD capability (0x03), and AddMacCapability links a
  // vendor-specific one (0x09) after it and returns its offset.
  host::NicFunction &nic = AddNic(0x10, 0, 0, 0x15B3, 0x1017, MellanoxVpd());
  const UINT8 vendor = nic.AddMacCapability(kMellanoxMac);
  const UINT8 vpd = FindPciCapability(0x10, 0, 0, 0x03);
  EXPECT_NE(vpd, 0);
  EXPECT_EQ(FindPciCapability(0x10, 0, 0, 0x09), vendor);
  EXPECT_EQ(FindPciCapability(0x10, 0, 0, 0x10), 0) << "no such capability";
  EXPECT_EQ(FindPciCapability(0x11, 0, 0, 0x03), 0) << "an absent function reads all ones";
  // The vendor capability points back at the first: the walk ends all the same.
  nic.Poke(vendor + 1, 1, vpd);
  EXPECT_EQ(FindPciCapability(0x10, 0, 0, 0x10), 0);
  // A list pointing at itself.
  nic.Poke(vpd + 1, 1, vpd);
  // The vendor capability is still in configuration space, but the VPD capability's next pointer
  // no longer leads to it. The result is therefore 0 for an id that was found earlier, and the
  // call must still return.
  EXPECT_EQ(FindPciCapability(0x10, 0, 0, 0x09), 0);
}

// --- VPD reads ---

class VpdTest : public SlotsTest {
 protected:
  // The image as ReadNicVpd gives it, or nothing (status in *status).
  std::vector<UINT8> Read(UINT8 bus, UINT8 device, UINT8 function, EFI_STATUS *status = nullptr) {
    // The offset is looked up afresh on each call, so a test may change the function between
    // reads. The VPD address register sits two bytes into the capability, after its id and next
    // pointer, hence cap + 2 below. A missing capability gives the same EFI_UNSUPPORTED that
    // ReadNicVpd gives for an image it refuses.
    const UINT8 cap = FindPciCapability(bus, device, function, 0x03);
    std::array<UINT8, kVpdBufferSize> buffer{};
    UINT16 length = 0;
    const EFI_STATUS s = cap == 0 ? EFI_UNSUPPORTED : ReadNicVpd(bus, device, function, static_cast<UINT8>(cap + 2), buffer, &length);
    if (status != nullptr) *status = s;
    if (EFI_ERROR(s)) return {};
    EXPECT_LE(length, kMaxRecordVpd);
    // Only the reported length is returned, so size() and back() in the tests speak of the image a
    // record would carry and not of the rest of the buffer.
    return std::vector<UINT8>(buffer.begin(), buffer.begin() + length);
  }
  // Places the E810's BAR and turns memory decoding on, as the enumeration does.
  void Enable(host::PciFunction &f, UINT64 bar) {
    // The low half carries the flag bits 0x0C of a 64-bit prefetchable memory BAR and register
    // 0x14 takes the high half: 0x4000000000 is written as 0x0000000C and 0x40. Command value 0x06
    // turns on memory decoding and bus mastering, and comes last so that decoding starts with the
    // full address in place.
    f.ConfigWrite(0x10, 4, (bar & 0xFFFFFFFF) | 0x0C);
    f.ConfigWrite(0x14, 4, bar >> 32);
    f.ConfigWrite(0x04, 2, 0x06);
  }
};

TEST_F(VpdTest, DwordsAlignedUnalignedAndStuck) {
  std::vector<UINT8> image(64);
  // Each byte is different and tells its own address, so a shifted or swapped result cannot pass.
  // Address 17 must give 0x24232221, from bytes 0x21 to 0x24.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(0x10 + i);
  AddNic(0x10, 0, 0, 0x1D8D, 0x0001, image, 5);
  const UINT8 reg = static_cast<UINT8>(FindPciCapability(0x10, 0, 0, 0x03) + 2);
  // 0 and 4 are aligned, while 1, 2, 3, 17 and 59 each straddle two aligned dwords. The read at 59
  // ends at byte 62, still inside the 64-byte image.
  for (UINT16 address : {0, 1, 2, 3, 4, 17, 59}) {
    UINT32 value = 0;
    ASSERT_EQ(ReadVpdDword(0x10, 0, 0, reg, address, &value), EFI_SUCCESS) << address;
    UINT32 expected = 0;
    for (int i = 0; i < 4; ++i) expected |= UINT32(image[address + i]) << (8 * i);
    EXPECT_EQ(value, expected) << "the four bytes from address " << address;
  }
  UINT32 value = 0;
  // The four bytes would run from 0x7FFE to 0x8001, while the highest VPD address is 0x7FFF.
  EXPECT_EQ(ReadVpdDword(0x10, 0, 0, reg, 0x7FFE, &value), EFI_INVALID_PARAMETER) << "past the 15-bit address space";

  // With no poll count the function never reports the read as complete, so the call has to give up
  // by itself. It sits on its own bus to leave the working function alone.
  AddNic(0x11, 0, 0, 0x1D8D, 0x0001, image, std::nullopt);
  const UINT8 stuck = static_cast<UINT8>(FindPciCapability(0x11, 0, 0, 0x03) + 2);
  EXPECT_EQ(ReadVpdDword(0x11, 0, 0, stuck, 0, &value), EFI_NO_RESPONSE) << "the polls end";
}

TEST_F(VpdTest, MellanoxTemplateWithTwoPorts) {
  for (UINT8 f = 0; f < 2; ++f) AddNic(0x10, 0, f, 0x15B3, 0x1017, MellanoxVpd()).AddMacCapability(kMellanoxMac + f);
  auto *first = static_cast<host::NicFunction *>(Pci().Find(0x10, 0, 0));
  // The select word, four bytes into the vendor capability, is set to a nonzero value before the
  // read. Reading the MAC goes through this word, and a value left changed or simply zeroed would
  // show in the MacSelect check below.
  first->ConfigWrite(FindPciCapability(0x10, 0, 0, 0x09) + 4, 2, 0x0003);
  const std::vector<UINT8> vpd = Read(0x10, 0, 0);
  ASSERT_EQ(vpd.size(), 157u) << "the 156-byte template and its end tag";
  EXPECT_EQ(first->MacSelect(), 0x0003) << "the select word is put back";
  EXPECT_EQ(vpd[0], 0x82);
  // Text starts at byte 3, after the 0x82 tag and its two-byte length, and the identifier is 24
  // characters long.
  EXPECT_EQ(std::string(vpd.begin() + 3, vpd.begin() + 27), "Mellanox Network Adapter");
  EXPECT_EQ(vpd[156], 0x78);
  // Template fields have a fixed width: the 12-character part number is filled to 16 with zeros,
  // and the serial number below to 20.
  EXPECT_EQ(VpdKeyword(vpd, "PN"), std::string("MCX516A-CCAT") + std::string(4, '\0')) << "from the adapter's VPD-R";
  EXPECT_EQ(VpdKeyword(vpd, "SN"), std::string("MT2143X12345") + std::string(8, '\0'));
  // VA holds the number of ports as a digit. V2 to V5 hold one address per port, and those past
  // the count keep the template's zeros.
  EXPECT_EQ(VpdKeyword(vpd, "VA"), "2");
  EXPECT_EQ(VpdKeyword(vpd, "V2"), "0C42A1B2C3D9");
  EXPECT_EQ(VpdKeyword(vpd, "V3"), "0C42A1B2C3DA") << "the second port: one hexadecimal step on";
  EXPECT_EQ(VpdKeyword(vpd, "V4"), std::string(12, '\0'));
  EXPECT_EQ(VpdKeyword(vpd, "V5"), std::string(12, '\0'));
  EXPECT_EQ(VpdKeyword(vpd, "V0"), "0000");
  EXPECT_TRUE(VpdChecksumHolds(vpd)) << "the RV byte is recomputed over the filled template";
}

TEST_F(VpdTest, PortAddressesCarryThroughTheWholeMac) {
  // All three functions report the same MAC, yet three different addresses are expected. The later
  // ports are thus counted up from the first function's MAC and not read from their own functions.
  // C3FF plus one is C400, so the carry must pass from the last byte into the one before.
  for (UINT8 f = 0; f < 3; ++f) AddNic(0x10, 0, f, 0x15B3, 0x1017, MellanoxVpd()).AddMacCapability(0x0C42A1B2C3FF);
  const std::vector<UINT8> vpd = Read(0x10, 0, 0);
  EXPECT_EQ(VpdKeyword(vpd, "VA"), "3");
  EXPECT_EQ(VpdKeyword(vpd, "V2"), "0C42A1B2C3FF");
  EXPECT_EQ(VpdKeyword(vpd, "V3"), "0C42A1B2C400");
  EXPECT_EQ(VpdKeyword(vpd, "V4"), "0C42A1B2C401");
}

TEST_F(VpdTest, E810TemplateFromTheBarAndNothingWithoutIt) {
  const std::vector<UINT8> e810 = BuildVpdImage("Intel(R) Ethernet E810", {{"PN", "E810XXVDA2"}, {"SN", "B49691A1B2CF"}});
  for (UINT8 f = 0; f < 2; ++f) AddNic(0x10, 0, f, 0x8086, 0x159B, e810).SetBarMac(kE810Mac + f);
  // The E810's MAC is read through memory at BAR 0, so the image is refused until the BAR has an
  // address and decoding is on. The steps below add one condition at a time to show that each is
  // needed.
  host::PciFunction &first = *Pci().Find(0x10, 0, 0);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_TRUE(Read(0x10, 0, 0, &status).empty()) << "BAR unassigned";
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  first.ConfigWrite(0x10, 4, 0x0C);
  first.ConfigWrite(0x14, 4, 0x40);
  EXPECT_TRUE(Read(0x10, 0, 0).empty()) << "BAR placed, memory decoding off";
  // Only function 0 is enabled. Function 1 still counts as a port in VA, and its address in V3 is
  // the first one plus one.
  Enable(first, 0x4000000000ull);
  const std::vector<UINT8> vpd = Read(0x10, 0, 0);
  // Two bytes more than the Mellanox result, which matches the identifier being 26 characters
  // instead of 24.
  ASSERT_EQ(vpd.size(), 159u);
  EXPECT_EQ(std::string(vpd.begin() + 3, vpd.begin() + 29), "Intel E810 Network Adapter");
  EXPECT_EQ(VpdKeyword(vpd, "PN"), "E810XXVDA2      ");
  EXPECT_EQ(VpdKeyword(vpd, "VA"), "2");
  EXPECT_EQ(VpdKeyword(vpd, "V2"), "B49691A1B2CF");
  EXPECT_EQ(VpdKeyword(vpd, "V3"), "B49691A1B2D0");
  // This template pads with spaces where the Mellanox one has zeros, both in PN and in the unused
  // port addresses.
  EXPECT_EQ(VpdKeyword(vpd, "V4"), std::string(12, ' '));
  EXPECT_TRUE(VpdChecksumHolds(vpd));
}

TEST_F(VpdTest, ImagesKeptRefusedAndCut) {
  // Keywords outside VPD-R never count: "PN" in the identifier and in VPD-W.
  std::vector<UINT8> tricky = BuildVpdImage("PN0123456789ABCDEFGH SN", {{"SN", "REAL-SERIAL"}});
  // The end tag comes off so that a further resource can be added, and goes back on afterwards.
  // The VPD-W resource is tag 0x91, length 8, and a PN keyword whose five characters are "WRONG".
  tricky.pop_back();
  tricky.insert(tricky.end(), {0x91, 8, 0, 'P', 'N', 5, 'W', 'R', 'O', 'N', 'G'});
  tricky.push_back(0x78);
  // A long image of the board maker's: identifier, VPD-R and VPD-W, the end tag at 250.
  std::vector<UINT8> longImage = BuildVpdImage("Havrox HX-1100 adapter", {{"PN", "HX-NIC-1"}, {"V9", std::string(100, 'x')}});
  longImage.pop_back();
  const size_t beforeWrite = longImage.size();
  longImage.push_back(0x91);
  // Three bytes of resource header and this much data put the end tag at index 250, making 251
  // bytes. The result is below 250, so it fits the low length byte and the high one is 0.
  const size_t writeLength = 250 - beforeWrite - 3;
  longImage.push_back(static_cast<UINT8>(writeLength));
  longImage.push_back(0);
  longImage.insert(longImage.end(), writeLength, 0x20);
  longImage.push_back(0x78);
  ASSERT_EQ(longImage.size(), 251u);
  // The two keywords alone hold 500 bytes of data. With their headers, the resource headers and
  // the identifier, the end tag falls beyond offset 512.
  std::vector<UINT8> past512 = BuildVpdImage("Havrox", {{"V9", std::string(250, 'y')}, {"VA", std::string(250, 'z')}});
  std::vector<UINT8> noEnd = BuildVpdImage("Havrox", {{"PN", "X"}});
  // Only the closing byte changes; the resources before it stay well formed, so nothing but the
  // missing 0x78 can cause the refusal.
  noEnd.back() = 0x79;
  std::vector<UINT8> fourResources = BuildVpdImage("Havrox", {{"PN", "X"}});
  fourResources.pop_back();
  // Each VPD-W here is a three-byte header and one data byte. After the identifier and VPD-R they
  // are the third and fourth resources, and the image does end in a proper end tag.
  fourResources.insert(fourResources.end(), {0x91, 1, 0, 0, 0x91, 1, 0, 0, 0x78});

  struct Case {
    const char *name;
    UINT16 vendor, device;
    std::vector<UINT8> image;
    std::optional<UINTN> polls;
    bool present;
    size_t length;  // 0: any
  } cases[] = {
      {"the board maker's own image is kept", 0x8086, 0x1533, BuildVpdImage("Havrox HX-1100 on-board LAN", {{"PN", "HX1100-LAN"}}), 2, true, 0},
      {"a vendor whose images are kept", 0x1D8D, 0x0100, BuildVpdImage("Other Adapter", {{"PN", "P1"}}), 2, true, 0},
      {"an adapter of another identity", 0x14E4, 0x16D7, BuildVpdImage("Broadcom", {{"PN", "BCM"}}), 2, false, 0},
      {"keywords only inside VPD-R", 0x15B3, 0x1017, tricky, 2, true, 157},
      {"the end tag at 250: cut at a resource", 0x8086, 0x1533, longImage, 2, true, 0},
      {"the end tag at 512 or beyond", 0x8086, 0x1533, past512, 2, false, 0},
      {"no end tag after the resources", 0x8086, 0x1533, noEnd, 2, false, 0},
      {"a fourth resource", 0x8086, 0x1533, fourResources, 2, false, 0},
      {"a read that never completes", 0x8086, 0x1533, BuildVpdImage("Havrox", {}), std::nullopt, false, 0},
      {"empty VPD (all ones)", 0x8086, 0x1533, {}, 1, false, 0},
  };
  // Each case gets its own bus, counted from 0x10 in table order. The reads after the loop depend
  // on it: bus 0x10 is the first case, 0x13 the fourth and 0x14 the fifth, so a case inserted
  // before those moves them.
  UINT8 bus = 0x10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::NicFunction &nic = AddNic(bus, 0, 0, c.vendor, c.device, c.image.empty() ? std::vector<UINT8>{0xFF} : c.image, c.polls);
    // Without this capability a Mellanox adapter gives no VPD at all, and the case would fail for
    // a reason other than the one it names.
    if (c.vendor == 0x15B3) nic.AddMacCapability(kMellanoxMac);
    EFI_STATUS status = EFI_SUCCESS;
    const std::vector<UINT8> vpd = Read(bus, 0, 0, &status);
    // Refusals share one status: even the read that never completes, which ReadVpdDword reports as
    // EFI_NO_RESPONSE, comes out as EFI_UNSUPPORTED.
    EXPECT_EQ(status, c.present ? EFI_SUCCESS : EFI_UNSUPPORTED);
    if (c.present) {
      ASSERT_FALSE(vpd.empty());
      EXPECT_EQ(vpd.back(), 0x78) << "the end tag closes what the record carries";
      if (c.length != 0) {
        EXPECT_EQ(vpd.size(), c.length);
      }
    }
    ++bus;
  }
  // What the kept and the cut images hold.
  const std::vector<UINT8> kept = Read(0x10, 0, 0);
  // A kept image must match byte for byte, from identifier to end tag.
  EXPECT_EQ(kept, cases[0].image);
  EXPECT_EQ(VpdKeyword(Read(0x13, 0, 0), "SN"), std::string("REAL-SERIAL") + std::string(9, '\0'));
  EXPECT_EQ(VpdKeyword(Read(0x13, 0, 0), "PN"), std::string(16, '\0')) << "no PN keyword in VPD-R";
  const std::vector<UINT8> cut = Read(0x14, 0, 0);
  // The cut falls between resources, never inside one. The RV checksum is in VPD-R and covers only
  // what precedes it, so it still holds without being recomputed.
  EXPECT_EQ(cut.size(), beforeWrite + 1) << "identifier and VPD-R, then the end tag where VPD-W began";
  EXPECT_TRUE(std::equal(cut.begin(), cut.end() - 1, longImage.begin()));
  EXPECT_TRUE(VpdChecksumHolds(cut));
}

TEST_F(VpdTest, MellanoxWithoutItsVendorCapabilityHasNoVpd) {
  AddNic(0x10, 0, 0, 0x15B3, 0x1017, MellanoxVpd());
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_TRUE(Read(0x10, 0, 0, &status).empty());
  EXPECT_EQ(status, EFI_UNSUPPORTED);
}

// --- slots ---

class SlotFixupTest : public SlotsTest {
 protected:
  // The divided slot's four x4 root ports (80:01.1-80:01.4, template values 0x10020-0x1002C on
  // a one-die board), secondary buses 0x81-0x84.
  void AddDividedSlotPorts() {
    // In bus and device/function form the ports are 0x8009 to 0x800C, the values expected in the
    // port records of the divided slot tests.
    for (UINT8 f = 1; f <= 4; ++f) AddPort(0x80, 1, f, static_cast<UINT8>(0x80 + f));
  }
  // Returns copies, so the result stays valid when a test clears Added() while still going through
  // it.
  std::vector<std::vector<UINT8>> AddedOfType(UINT8 type) {
    std::vector<std::vector<UINT8>> out;
    for (const auto &r : Added())
      if (r[0] == type) out.push_back(r);
    return out;
  }
};

TEST_F(SlotFixupTest, DividedSlots) {
  // Template values 0x20, 0x24, 0x28 and 0x2C select ports 1 to 4, and width 0x0D is x16, 0x0B x8.
  // The slot record takes the selected port; the others in its group get records in order away
  // from it. From 0x20 these are ports 2, 3 and 4, from 0x2C they are 3, 2 and 1, and an x8 slot
  // has just one partner. With only port 3 populated, the slot record itself moves to bus 0x83 and
  // no port records are added.
  struct Case {
    const char *name;
    std::vector<UINT8> populated;  // x4 ports (1-4) with a device behind them
    UINT8 deviceFunction;          // the template's, in the 0x10020 group
    UINT8 width;
    UINT8 slotBus;                 // where the slot record ends up
    std::vector<std::pair<UINT8, UINT16>> ports;  // port records: index, root port
  } cases[] = {
      {"x16, all four ports", {1, 2, 3, 4}, 0x20, 0x0D, 0x81, {{1, 0x800A}, {2, 0x800B}, {3, 0x800C}}},
      {"x16, third port only", {3}, 0x20, 0x0D, 0x83, {}},
      {"x16, nothing behind it", {}, 0x20, 0x0D, 0x81, {}},
      {"x16 from offset 12", {1, 2, 3, 4}, 0x2C, 0x0D, 0x84, {{1, 0x800B}, {2, 0x800A}, {3, 0x8009}}},
      {"x8 from offset 4", {1, 2, 3, 4}, 0x24, 0x0B, 0x82, {{1, 0x8009}}},
      {"x8 from offset 8", {1, 2, 3, 4}, 0x28, 0x0B, 0x83, {{1, 0x800C}}},
      {"an offset that names no port pair", {1, 2, 3, 4}, 0x22, 0x0D, 0x00, {}},
  };
  AddDividedSlotPorts();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Added().clear();
    // The configuration space lives for the whole test, so devices of the previous case must go
    // before this case's are placed.
    for (UINT8 bus = 0x81; bus <= 0x84; ++bus) Pci().Remove(bus, 0, 0);
    for (UINT8 port : c.populated) AddDevice(static_cast<UINT8>(0x80 + port), 0, 0, 0x1000 + port, 0x0001, 0x010802);
    const std::vector<UINT8> slot = RunSlot(SlotRecord(1, 0x00, c.deviceFunction, c.width));
    if (c.slotBus != 0) {
      EXPECT_EQ(slot[0x0F], c.slotBus);
      // Usage 4 is "in use" and 3 is "available".
      EXPECT_EQ(slot[0x07], c.populated.empty() ? 3 : 4) << "usage";
    } else {
      EXPECT_EQ(slot[0x0F], 0xFF) << "no root port: no bus";
    }
    EXPECT_EQ(slot[0x10], 0);
    // Segment 1 in the template only marks the slot as one of the divided group; the finished
    // record must carry the real segment, 0.
    EXPECT_EQ(slot[0x0D] | slot[0x0E] << 8, 0) << "segment";
    EXPECT_EQ(slot[0x06], c.width) << "the slot keeps its width";
    const auto ports = AddedOfType(161);
    ASSERT_EQ(ports.size(), c.ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::vector<UINT8> &p = ports[i];
      EXPECT_EQ(p.size(), slot.size()) << "the slot record's size, not 255";
      EXPECT_EQ(p[2] | p[3] << 8, 0xFFFF);
      // Slot type, width and length are all 1, "other", instead of the parent slot's values.
      EXPECT_EQ(p[0x05], 1);
      EXPECT_EQ(p[0x06], 1);
      EXPECT_EQ(p[0x08], 1);
      // The slot id keeps the slot's number in the low four bits and puts the port index above it:
      // slot 5 gives 0x15, 0x25 and 0x35.
      EXPECT_EQ(p[0x09] | p[0x0A] << 8, 5 | c.ports[i].first << 4);
      EXPECT_EQ(p[0x0D] | p[0x0E] << 8, 0);
      // At this stage the record holds the root port's own address, 0x800A being 80:01.2. Its own
      // fix-up then turns that into the bus behind the port.
      EXPECT_EQ(p[0x0F] << 8 | p[0x10], c.ports[i].second);
      EXPECT_EQ(Text(std::vector<UINT8>(p.begin() + 0x13, p.begin() + 0x18)), "PCIE5") << "the slot's name";
      // The type-161 row fixes the port record like a slot.
      Added().clear();
      std::vector<UINT8> copy = p;
      copy[2] = 0x50;
      copy[3] = 0;
      const std::vector<UINT8> fixed = RunSlot(copy, 0x0050);
      // Offset 0x19 of a bridge's configuration header is its secondary bus number. Usage is 4
      // below because the cases that expect port records populate all four ports.
      EXPECT_EQ(fixed[0x0F], Pci().Find(c.ports[i].second)->Peek(0x19, 1));
      EXPECT_EQ(fixed[0x07], 4);
      ASSERT_EQ(AddedOfType(161).size(), 0u) << "a port record is never divided again";
      ASSERT_EQ(AddedOfType(40).size(), 1u);
      EXPECT_EQ(ReadAdditionalInfo(AddedOfType(40)[0]).referenced, 0x0050);
    }
  }
}

TEST_F(SlotFixupTest, BusAndUsageOfPlainSlots) {
  // The cases name ports by device/function byte: 05.1 is 5 << 3 | 1 = 0x29, 05.2 is 0x2A and 06.1
  // is 0x31. Nothing is placed at 0x71, which is 0E.1.
  AddPort(0x00, 0x05, 1, 0x26);
  AddDevice(0x26, 0, 0, 0x10DE, 0x1EB8, 0x030000);
  AddPort(0x00, 0x05, 2, 0x27);  // empty
  AddPort(0x00, 0x06, 1, 0x00);  // secondary bus never set
  AddPort(0x00, 0x02, 1, 0x07);  // the bridge 5:0.0 stands for is behind this one, at 8:0.0
  AddPort(0x08, 0x00, 0, 0x09);
  AddDevice(0x09, 0, 0, 0x1B4B, 0x9230, 0x010601);
  struct Case {
    const char *name;
    UINT8 bus, deviceFunction;
    UINT8 expectedBus, usage;
  } cases[] = {
      {"a card behind the root port", 0x00, 0x29, 0x26, 4},
      {"an empty slot", 0x00, 0x2A, 0x27, 3},
      {"secondary bus 0", 0x00, 0x31, 0xFF, 3},
      {"no bridge there", 0x00, 0x71, 0xFF, 3},
      {"5:0.0 is the bridge behind 0:2.1", 0x05, 0x00, 0x09, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Added().clear();
    const std::vector<UINT8> slot = RunSlot(SlotRecord(0, c.bus, c.deviceFunction, 0x0D));
    // For the 5:0.0 case this is 0x09, the secondary bus of the bridge at 08:00.0, and not the
    // 0x07 of the root port in front of it.
    EXPECT_EQ(slot[0x0F], c.expectedBus);
    EXPECT_EQ(slot[0x10], 0);
    EXPECT_EQ(slot[0x07], c.usage);
    EXPECT_EQ(slot[0x06], 0x0D) << "segment 0: never divided";
    ASSERT_EQ(Added().size(), 1u) << "every slot gets its type-40 record, with or without a device";
    const AdditionalInfo info = ReadAdditionalInfo(Added()[0]);
    EXPECT_EQ(info.referenced, 0x0042);
    if (c.usage == 3) {
      EXPECT_EQ(info.id, 0u);
    }
  }
}

TEST_F(SlotFixupTest, AdditionalInformationIdentityAndVpd) {
  AddDividedSlotPorts();
  for (UINT8 f = 0; f < 2; ++f) AddNic(0x81, 0, f, 0x15B3, 0x1017, MellanoxVpd()).AddMacCapability(kMellanoxMac + f);
  RunSlot(SlotRecord(1, 0x00, 0x20, 0x0D));
  const auto records = AddedOfType(40);
  ASSERT_EQ(records.size(), 1u);
  const AdditionalInfo info = ReadAdditionalInfo(records[0]);
  // The identity has the device id in the upper half and the vendor id in the lower, as a dword
  // read at offset 0 gives it.
  EXPECT_EQ(info.id, 0x101715B3u);
  EXPECT_EQ(info.subsystem, 0x000715B3u);
  EXPECT_EQ(info.baseClass, 0x02);
  EXPECT_EQ(info.subClass, 0x00);
  ASSERT_EQ(info.vpd.size(), 157u);
  // The record's length byte counts 33 fixed bytes plus the VPD, here 190. As it is a single byte,
  // the VPD that fits is limited to 222 bytes.
  EXPECT_EQ(records[0][1], 33 + 157);
  EXPECT_EQ(VpdKeyword(info.vpd, "V3"), "0C42A1B2C3DA");
}

TEST_F(SlotFixupTest, ShortOrOversizedRecordsAreLeftAlone) {
  std::vector<UINT8> shortRecord = SlotRecord(1, 0, 0x20, 0x0D);
  // The segment field starts at 0x0D, so a formatted length of 0x0C ends just before it and there
  // is nowhere to write a bus.
  shortRecord[1] = 0x0C;  // no bus fields
  const std::vector<UINT8> before = shortRecord;
  UINT16 size = static_cast<UINT16>(shortRecord.size());
  shortRecord.resize(size + 256);
  EXPECT_EQ(FixupSystemSlot(1, shortRecord, &size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), shortRecord.begin()));
  // The size claims one byte more than the buffer holds.
  UINT16 tooLarge = static_cast<UINT16>(shortRecord.size() + 1);
  EXPECT_EQ(FixupSystemSlot(1, shortRecord, &tooLarge), EFI_INVALID_PARAMETER);
  std::vector<UINT8> device = OnboardRecord(0x85, 1, 0, 0, 0x09);
  // In a type-41 record the bus is at offset 0x09, just past this shortened length.
  device[1] = 0x09;
  size = static_cast<UINT16>(device.size());
  device.resize(size + 256);
  EXPECT_EQ(FixupOnboardDevice(1, device, &size), EFI_INVALID_PARAMETER);
  // A refused record must not leave a type-40 or type-161 record behind either.
  EXPECT_TRUE(Added().empty());
}

// --- on-board devices ---

TEST_F(SlotFixupTest, OnboardDeviceNumbering) {
  // Device/function 0x19 in the records is this port, 03.1. Under numbering 4 the function is the
  // instance less one: 2 gives function 1, while 6 gives function 5, which is absent and leaves
  // the device disabled. Under numbering 2, instances 3 and 4 give functions 0 and 1.
  AddPort(0x00, 0x03, 1, 0x21);
  for (UINT8 f = 0; f < 4; ++f) AddDevice(0x21, 0, f, 0x8086, 0x1521, 0x020000);
  AddPort(0x06, 0x03, 1, 0x30);  // what bus 6 holds for platform value 0x640
  AddDevice(0x30, 0, 0, 0x8086, 0x1533, 0x020000);
  struct Case {
    const char *name;
    UINT8 numbering;   // platform value 1591
    UINT32 placement;  // platform value 1593
    UINT8 type, instance;
    UINT8 bus, deviceFunction;
    bool enabled;
  } cases[] = {
      {"Ethernet 2, numbering 4", 4, 0x29, 0x05, 2, 0x21, 1, true},
      {"Ethernet 3, numbering 2", 2, 0x29, 0x05, 3, 0x21, 0, true},
      {"Ethernet 2, numbering 3", 3, 0x29, 0x05, 2, 0x21, 1, true},
      {"Ethernet 4, numbering 2", 2, 0x29, 0x05, 4, 0x21, 1, true},
      {"Ethernet 3, numbering 1", 1, 0x29, 0x05, 3, 0x21, 0, true},
      {"Ethernet 6, numbering 4: an absent function", 4, 0x29, 0x85, 6, 0x21, 5, false},
      {"Ethernet on bus 6 for 0x640", 4, 0x640, 0x05, 1, 0x30, 0, true},
      {"video is never moved to bus 6", 4, 0x640, 0x03, 1, 0x21, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both platform values are set again for each case, since the fix-up reads them and they would
    // otherwise carry over from the case before.
    Pcd().Define(nullptr, 1591, host::PcdType::U8, c.numbering);
    Pcd().Define(nullptr, 1593, host::PcdType::U32, c.placement);
    Added().clear();
    const std::vector<UINT8> d = RunOnboard(OnboardRecord(c.type, c.instance, 0, 0x00, 0x19));
    EXPECT_EQ(d[0x09], c.bus);
    EXPECT_EQ(d[0x0A], c.deviceFunction);
    // The top bit of the type byte says whether the device is enabled, and it follows what is
    // found: 0x05 gains the bit when the function exists, and 0x85 loses it when it does not.
    EXPECT_EQ((d[0x05] & 0x80) != 0, c.enabled);
    EXPECT_EQ(d[0x07] | d[0x08] << 8, 0);
    ASSERT_EQ(Added().size(), 1u);
    EXPECT_EQ(ReadAdditionalInfo(Added()[0]).referenced, 0x0043);
  }
  // A location with no bridge behind it names no bus.
  Pcd().Define(nullptr, 1593, host::PcdType::U32, 0x29);
  const std::vector<UINT8> none = RunOnboard(OnboardRecord(0x85, 1, 0, 0x00, 0x71));
  EXPECT_EQ(none[0x09], 0xFF);
  EXPECT_EQ(none[0x05] & 0x80, 0);
}

TEST_F(SlotFixupTest, OnboardIdentityByInstanceAndTheBmcBridge) {
  AddPort(0x00, 0x03, 1, 0x21);
  // The two functions differ in device id and subsystem id, so the identity in the record shows
  // which one was chosen.
  AddDevice(0x21, 0, 0, 0x8086, 0x1521, 0x020000).Poke(0x2C, 4, 0x00018086);
  AddDevice(0x21, 0, 1, 0x8086, 0x1522, 0x020000).Poke(0x2C, 4, 0x00028086);
  // The BMC's bridge: its subsystem capability names the board maker (0x1F6A).
  AddPort(0x00, 0x07, 1, 0x09);
  host::PciFunction &bmc = AddDevice(0x09, 0, 0, 0x1A03, 0x1150, 0x060400);
  // After the capability's id and next pointer come two reserved bytes, then vendor 0x1F6A and
  // device 0x1100, low byte first. Read as a dword they give 0x11001F6A, which the record is
  // expected to carry as both id and subsystem, in place of the bridge's own ids or those of the
  // display function behind it.
  const std::array<UINT8, 6> ssvid{0, 0, 0x6A, 0x1F, 0x00, 0x11};
  bmc.AddCapability(0x0D, ssvid);
  AddDevice(0x0A, 0, 0, 0x1A03, 0x2000, 0x030000);
  // Another maker's bridge is passed over: the function behind it on the next device is taken.
  AddPort(0x00, 0x07, 2, 0x0B);
  host::PciFunction &other = AddDevice(0x0B, 0, 0, 0x10B5, 0x8747, 0x060400);
  const std::array<UINT8, 6> otherSsvid{0, 0, 0xB5, 0x10, 0x47, 0x87};
  other.AddCapability(0x0D, otherSsvid);
  // This function shares bus 0x0B with the bridge, at device 1, so it is reached only if the
  // search goes on past device 0.
  AddDevice(0x0B, 1, 0, 0x1000, 0x0097, 0x010700);
  // Device/function 0x19 is port 03.1, 0x39 is 07.1 and 0x3A is 07.2. A device has at most eight
  // functions, so instance 9 cannot select one and function 0 is used.
  struct Case {
    const char *name;
    UINT8 type, instance;
    UINT8 deviceFunction;
    UINT32 id, subsystem;
    UINT8 baseClass;
  } cases[] = {
      {"instance 2 takes function 1", 0x03, 2, 0x19, 0x15228086, 0x00028086, 0x02},
      {"instance 1 takes function 0", 0x03, 1, 0x19, 0x15218086, 0x00018086, 0x02},
      {"an instance above 8 takes the function found", 0x03, 9, 0x19, 0x15218086, 0x00018086, 0x02},
      {"the BMC bridge stands for the BMC", 0x83, 1, 0x39, 0x11001F6A, 0x11001F6A, 0x00},
      {"another maker's bridge is passed over", 0x01, 1, 0x3A, 0x00971000, 0x01011000, 0x01},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Added().clear();
    RunOnboard(OnboardRecord(c.type, c.instance, 0, 0x00, c.deviceFunction));
    ASSERT_EQ(Added().size(), 1u);
    const AdditionalInfo info = ReadAdditionalInfo(Added()[0]);
    EXPECT_EQ(info.id, c.id);
    EXPECT_EQ(info.subsystem, c.subsystem);
    EXPECT_EQ(info.baseClass, c.baseClass);
    EXPECT_TRUE(info.vpd.empty()) << "no VPD capability";
  }
}

}  // namespace
}  // namespace smbios::testing
