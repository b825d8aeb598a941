/*
 * Builds a simulated host for the slot and onboard-device fix-ups and takes their results apart
 * for checking. SetUp brings up the platform, its PCD values and an SMBIOS protocol whose
 * AddRecord stores copies in one static list. Tests then place bridges, devices and network
 * functions on the PCI bus, build a type 9 or type 41 record by hand and run it through a fix-up.
 * The free functions at the end decode a type 40 record and look up keywords and the checksum in a
 * VPD image.
 */
#include "smbios/tests/slots_fixture.h"

#include <cstring>

#include "host/pci/pci_io_device.h"
#include "lib/uefi_lib.h"
#include "smbios/board_slots.h"
#include "uefi/protocol/ipmi_info.h"
#include "uefi/protocol/pcd.h"

namespace smbios::testing {

namespace {
// The protocol function has no context argument, so it reaches the fixture through the static
// list. The bytes are copied, and the caller may reuse its buffer afterwards.
EFI_STATUS EFIAPI AddRecordCall(void *record, UINT16 size) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const UINT8 *>(record);
  SlotsTest::Added().emplace_back(bytes, bytes + size);
  return EFI_SUCCESS;
}
}  // namespace

// The list outlives each fixture object, which is why both SetUp and TearDown empty it.
std::vector<std::vector<UINT8>> &SlotsTest::Added() {
  static std::vector<std::vector<UINT8>> added;
  return added;
}

void SlotsTest::SetUp() {
  platform_ = std::make_unique<host::HostPlatform>();
  EFI_HANDLE image = platform_->CreateTestImage("BoardSmbiosDxe");
  platform_->Memory().SetOwner(image);
  // Has to come before the use of gBS below, which the library setup provides.
  ASSERT_EQ(PlatformLibInit(image, platform_->SystemTable()), EFI_SUCCESS);
  pcd_.Define(nullptr, kPcdSlotDieCount, host::PcdType::U8, 1);
  pcd_.Define(nullptr, 1591, host::PcdType::U8, 4);
  pcd_.Define(nullptr, 1593, host::PcdType::U32, 0x0029);
  pcd_.Define(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId, host::PcdType::U32, 0x11001F6A);
  ASSERT_EQ(pcd_.Install(platform_->BootServices()), EFI_SUCCESS);
  // The protocol database keeps a pointer to smbios_, so the structure must live as long as the
  // platform that publishes it.
  smbios_.AddRecord = AddRecordCall;
  // A null handle asks InstallProtocolInterface to create a new one.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelSmbiosGuid, EFI_NATIVE_INTERFACE, &smbios_), EFI_SUCCESS);
  Added().clear();
}

void SlotsTest::TearDown() {
  Added().clear();
  platform_.reset();
}

// PCI scans skip a device that has no function 0, so a port on another function would go unseen; a
// host bridge (class 0x060000) is put there first if the place is empty.
void SlotsTest::AddPort(UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary) {
  if (Pci().Find(bus, device, 0) == nullptr) Pci().Add(bus, device, 0, host::PciFunctionInfo{.vendorId = 0x1022, .deviceId = 0x1482, .classCode = 0x060000});
  host::AddPciBridge(Pci(), bus, device, function, secondary);
}

// The subsystem vendor repeats the vendor and the subsystem ID is fixed at 0x0101, so a test can
// work out the expected subsystem value.
host::PciFunction &SlotsTest::AddDevice(UINT8 bus, UINT8 device, UINT8 function, UINT16 vendor, UINT16 deviceId, UINT32 classCode) {
  return Pci().Add(bus, device, function,
                   host::PciFunctionInfo{.vendorId = vendor, .deviceId = deviceId, .classCode = classCode, .subsystemVendorId = vendor, .subsystemId = 0x0101});
}

host::NicFunction &SlotsTest::AddNic(UINT8 bus, UINT8 device, UINT8 function, UINT16 vendor, UINT16 deviceId, std::vector<UINT8> vpd,
                                     std::optional<UINTN> polls) {
  host::PciFunctionInfo info{.vendorId = vendor, .deviceId = deviceId, .classCode = 0x020000, .subsystemVendorId = vendor, .subsystemId = 0x0007};
  info.bars[0] = host::PciBar::Mem64(0x1000000, true);
  auto nic = std::make_unique<host::NicFunction>(info, &platform_->Io());
  // VPD has to be attached before nic is moved into the bus. An empty vector means a function with
  // no VPD at all.
  if (!vpd.empty()) nic->AddVpd(std::move(vpd), polls);
  // The bus owns the function from here. The cast relies on Add returning the object just handed
  // over.
  return static_cast<host::NicFunction &>(Pci().Add(bus, device, function, std::move(nic)));
}

// Builds 0x13 formatted bytes, "PCIE5" and two zeros, 26 bytes in all. Segment and slot ID are
// stored low byte first: slot 0x0102 becomes 02 01. deviceFunction is the packed PCI form, so
// device 2 function 1 is 0x11.
std::vector<UINT8> SlotsTest::SlotRecord(UINT16 segment, UINT8 bus, UINT8 deviceFunction, UINT8 width, UINT16 slotId) {
  std::vector<UINT8> r(0x13, 0);
  r[0] = 9;
  r[1] = 0x13;
  r[2] = 0x08;
  r[4] = 1;
  r[5] = 0xBD;
  r[6] = width;
  r[7] = 3;
  r[8] = 4;
  r[9] = static_cast<UINT8>(slotId);
  r[10] = static_cast<UINT8>(slotId >> 8);
  r[0x0B] = 4;
  r[0x0D] = static_cast<UINT8>(segment);
  r[0x0E] = static_cast<UINT8>(segment >> 8);
  r[0x0F] = bus;
  r[0x10] = deviceFunction;
  r[0x11] = width;
  for (char c : std::string("PCIE5")) r.push_back(static_cast<UINT8>(c));
  r.insert(r.end(), {0, 0});
  return r;
}

// The braced list is exactly the 0x0B bytes that its second byte claims; adding a field means
// changing both.
std::vector<UINT8> SlotsTest::OnboardRecord(UINT8 type, UINT8 instance, UINT16 segment, UINT8 bus, UINT8 deviceFunction) {
  std::vector<UINT8> r{41, 0x0B, 0x09, 0, 1, type, instance, static_cast<UINT8>(segment), static_cast<UINT8>(segment >> 8), bus, deviceFunction};
  for (char c : std::string("Onboard")) r.push_back(static_cast<UINT8>(c));
  r.insert(r.end(), {0, 0});
  return r;
}

namespace {
// A fix-up on a copy with the pass's spare bytes; the record comes back at its new size.
std::vector<UINT8> RunFixup(EFI_STATUS (*fixup)(UINT16, std::span<UINT8>, UINT16 *), std::vector<UINT8> record, UINT16 handle) {
  // Taken before the resize: the fix-up gets the used length through size and the full capacity
  // through the span, and writes the new length back.
  UINT16 size = static_cast<UINT16>(record.size());
  record.resize(record.size() + 256, 0xEE);
  EXPECT_EQ(fixup(handle, record, &size), EFI_SUCCESS);
  // Drops the unused filler so that callers see just the record.
  record.resize(size);
  return record;
}
}  // namespace

// The handle is passed beside the record and not written into it; SlotRecord itself stores handle
// 8.
std::vector<UINT8> SlotsTest::RunSlot(std::vector<UINT8> record, UINT16 handle) { return RunFixup(FixupSystemSlot, std::move(record), handle); }
std::vector<UINT8> SlotsTest::RunOnboard(std::vector<UINT8> record, UINT16 handle) { return RunFixup(FixupOnboardDevice, std::move(record), handle); }

AdditionalInfo ReadAdditionalInfo(const std::vector<UINT8> &r) {
  AdditionalInfo info;
  EXPECT_GE(r.size(), 29u);
  // EXPECT_GE does not stop the function, so this return keeps the fixed offsets below inside the
  // vector. 29 is the smallest record: 27 formatted bytes and two zeros.
  if (r.size() < 29) return info;
  EXPECT_EQ(r[0], 40);
  EXPECT_EQ(r.size(), r[1] + 2u) << "the formatted part and two zero bytes";
  EXPECT_EQ(r[r.size() - 2], 0);
  EXPECT_EQ(r[r.size() - 1], 0);
  EXPECT_EQ(r[4], 1) << "one entry";
  // The entry starts at offset 5, so a Length of 27 gives an entry of 22 bytes.
  EXPECT_EQ(r[5], r[1] - 5) << "the entry fills the record";
  EXPECT_EQ(r[8], 0) << "referenced offset";
  EXPECT_EQ(r[9], 0) << "no string";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[10]), 4), "_AST");
  EXPECT_EQ(r[14], 0x01);
  EXPECT_EQ(r[15], 0x11);
  // memcpy because the fields lie at unaligned offsets; the values come out in the host's byte
  // order.
  std::memcpy(&info.referenced, &r[6], 2);
  std::memcpy(&info.id, &r[16], 4);
  std::memcpy(&info.subsystem, &r[20], 4);
  info.baseClass = r[24];
  info.subClass = r[25];
  info.progIf = r[26];
  // Length 27 means the record has no VPD part.
  if (r[1] == 27) return info;
  EXPECT_GT(r[1], 33);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[27]), 4), "_VPD");
  EXPECT_EQ(r[31], 0x02);
  EXPECT_EQ(r[32], 0x06);
  // Data starts after the 6-byte "_VPD" header at 27. Length is one byte, so at most 255 - 33 =
  // 222 bytes fit.
  info.vpd.assign(r.begin() + 33, r.begin() + r[1]);
  return info;
}

namespace {
// The VPD-R resource's data range.
bool ReadOnlyRange(const std::vector<UINT8> &image, size_t *begin, size_t *end) {
  size_t at = 0;
  while (at + 3 <= image.size() && image[at] != 0x78) {
    // The shift binds tighter than the OR, so bytes 2C 01 give 0x12C, or 300.
    const size_t length = image[at + 1] | image[at + 2] << 8;
    // 0x90 is the VPD-R tag and 0x78 the end tag. The range is clamped to the image, so a cut
    // image still gives a usable range.
    if (image[at] == 0x90) {
      *begin = at + 3;
      *end = std::min(image.size(), at + 3 + length);
      return true;
    }
    at += 3 + length;
  }
  return false;
}
}  // namespace

// An entry is two letters, a length byte and the data. A missing keyword and an empty one both
// give "". name must have at least two characters.
std::string VpdKeyword(const std::vector<UINT8> &image, const std::string &name) {
  size_t at = 0, end = 0;
  if (!ReadOnlyRange(image, &at, &end)) return "";
  while (at + 3 <= end) {
    const size_t length = image[at + 2];
    if (image[at] == name[0] && image[at + 1] == name[1]) return std::string(image.begin() + at + 3, image.begin() + std::min(end, at + 3 + length));
    // An entry at 10 with 5 data bytes puts the next one at 18.
    at += 3 + length;
  }
  return "";
}

bool VpdChecksumHolds(const std::vector<UINT8> &image) {
  size_t at = 0, end = 0;
  if (!ReadOnlyRange(image, &at, &end)) return false;
  while (at + 3 <= end) {
    if (image[at] == 'R' && image[at + 1] == 'V') {
      UINT8 sum = 0;
      // Sums from the first byte of the image, not of VPD-R, through the checksum byte at at + 3,
      // and leaves out the rest of RV. Bytes adding up to 0x1F0 before it need a checksum of 0x10
      // to wrap to zero.
      for (size_t i = 0; i <= at + 3 && i < image.size(); ++i) sum = static_cast<UINT8>(sum + image[i]);
      return sum == 0;
    }
    at += 3 + image[at + 2];
  }
  return false;
}

}  // namespace smbios::testing
