// The slot and on-board device fix-ups, the records they add (types 161 and 40) and the VPD the
// type-40 records carry. Every configuration read goes through the platform's accessors; every
// byte a device gives (buses, capability pointers, VPD resources, BARs) is checked before use.
#include "smbios/board_slots.h"

#include <array>
#include <cstring>

#include "boot/groups/slot_location.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "smbios/board_fixups.h"
#include "uefi/protocol/ipmi_info.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/smbios.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

// System slot record (types 9 and 161).
inline constexpr UINTN kSlotType = 0x05;
inline constexpr UINTN kSlotWidth = 0x06;
inline constexpr UINTN kSlotUsage = 0x07;
inline constexpr UINTN kSlotLength = 0x08;
inline constexpr UINTN kSlotId = 0x09;
inline constexpr UINTN kSlotSegment = 0x0D;
inline constexpr UINTN kSlotBus = 0x0F;
inline constexpr UINTN kSlotDeviceFunction = 0x10;
inline constexpr UINTN kSlotMinLength = 0x11;  // through Device/Function Number
inline constexpr UINT8 kSlotWidthX4 = 0x0A;
inline constexpr UINT8 kSlotWidthX16 = 0x0D;
inline constexpr UINT8 kUsageAvailable = 3;
inline constexpr UINT8 kUsageInUse = 4;
inline constexpr UINT8 kSlotPortType = SMBIOS_TYPE_BOARD_SLOT_PORT;

// On-board device record (type 41).
inline constexpr UINTN kDeviceType = 0x05;
inline constexpr UINTN kDeviceInstance = 0x06;
inline constexpr UINTN kDeviceSegment = 0x07;
inline constexpr UINTN kDeviceBus = 0x09;
inline constexpr UINTN kDeviceDeviceFunction = 0x0A;
inline constexpr UINTN kDeviceMinLength = 0x0B;
inline constexpr UINT8 kDeviceTypeEthernet = 5;
inline constexpr UINT8 kDeviceEnabled = 0x80;

// Platform configuration values the on-board fix-up consults.
inline constexpr UINTN kPcdOnboardNicFunctions = 1591;  // 8 bits: how the NIC functions are numbered
inline constexpr UINTN kPcdOnboardNicBus = 1593;        // 32 bits: 0x640 puts on-board Ethernet on bus 6
inline constexpr UINT32 kOnboardNicOnBus6 = 0x640;

// PCI configuration registers.
inline constexpr UINT16 kRegVendor = 0x00;
inline constexpr UINT16 kRegCommand = 0x04;
inline constexpr UINT16 kRegProgIf = 0x09;
inline constexpr UINT16 kRegSubClass = 0x0A;
inline constexpr UINT16 kRegBaseClass = 0x0B;
inline constexpr UINT16 kRegHeaderType = 0x0E;
inline constexpr UINT16 kRegBar0 = 0x10;
inline constexpr UINT16 kRegBar1 = 0x14;
inline constexpr UINT16 kRegSecondaryBus = 0x19;
inline constexpr UINT16 kRegSubordinateBus = 0x1A;
inline constexpr UINT16 kRegSubsystem = 0x2C;
inline constexpr UINT16 kRegCapabilities = 0x34;
inline constexpr UINT16 kClassBridge = 0x0604;
inline constexpr UINT16 kClassEthernet = 0x0200;
inline constexpr UINT8 kCapVpd = 0x03;
inline constexpr UINT8 kCapVendor = 0x09;
inline constexpr UINT8 kCapBridgeSubsystem = 0x0D;
inline constexpr UINTN kMaxCapabilities = 20;

// VPD resources.
inline constexpr UINT8 kVpdIdentifier = 0x82;
inline constexpr UINT8 kVpdReadOnly = 0x90;
inline constexpr UINT8 kVpdReadWrite = 0x91;
inline constexpr UINT8 kVpdEnd = 0x78;
inline constexpr UINT16 kVpdFlag = 0x8000;
inline constexpr UINT16 kVpdMaxAddress = 0x7FFF;
inline constexpr UINTN kVpdPolls = 1000;
inline constexpr UINTN kVpdPollMicroseconds = 100;
inline constexpr UINTN kVpdWalkResources = 3;
inline constexpr char kBoardMaker[] = "Havrox";

// Adapters whose VPD is rewritten from a template, and those whose image is always kept.
inline constexpr UINT16 kVendorMellanox = 0x15B3;
inline constexpr UINT32 kIntelE810 = 0x159B8086;
inline constexpr UINT16 kVendorsKept[] = {0x1D8D, 0x403C};
inline constexpr UINTN kMaxPorts = 6;
// Where the E810 keeps its MAC address in its memory BAR (16 MiB aligned).
inline constexpr UINT64 kE810MacLow = 0x1E3B20;
inline constexpr UINT64 kE810MacHigh = 0x1E3BA0;
inline constexpr UINT64 kE810BarMask = ~UINT64{0xFFFFFF};
// The Mellanox vendor capability's MAC window.
inline constexpr UINT16 kMlxSelect = 0x04;
inline constexpr UINT16 kMlxSelectMac = 0x000F;
inline constexpr UINT16 kMlxMacHigh = 0x10;
inline constexpr UINT16 kMlxMacLow = 0x14;

// The additional-information record.
inline constexpr UINT8 kAdditionalInfoType = SMBIOS_TYPE_ADDITIONAL_INFORMATION;
inline constexpr UINT8 kAdditionalInfoLength = 27;
inline constexpr UINT8 kAdditionalInfoVpdLength = 33;
inline constexpr UINTN kAdditionalInfoBuffer = 512;

struct Location {
  UINT8 bus, device, function;
};
constexpr Location Split(UINT32 location) {
  return {static_cast<UINT8>(location >> 8), static_cast<UINT8>((location >> 3) & 0x1F), static_cast<UINT8>(location & 7)};
}

UINT8 Cfg8(UINT8 b, UINT8 d, UINT8 f, UINT16 r) { return PciRead8(PciEcamAddress(b, d, f, r)); }
UINT16 Cfg16(UINT8 b, UINT8 d, UINT8 f, UINT16 r) { return PciRead16(PciEcamAddress(b, d, f, r)); }
UINT32 Cfg32(UINT8 b, UINT8 d, UINT8 f, UINT16 r) { return PciRead32(PciEcamAddress(b, d, f, r)); }
UINT8 Cfg8(Location l, UINT16 r) { return Cfg8(l.bus, l.device, l.function, r); }

UINT16 Get16(std::span<const UINT8> r, UINTN at) { return static_cast<UINT16>(r[at] | r[at + 1] << 8); }
void Put16(std::span<UINT8> r, UINTN at, UINT16 v) {
  r[at] = static_cast<UINT8>(v);
  r[at + 1] = static_cast<UINT8>(v >> 8);
}

// A record copy whose formatted part (at least `minimum` bytes) lies inside what the pass gave.
bool RecordFits(std::span<const UINT8> record, const UINT16 *size, UINTN minimum) {
  return size != nullptr && *size <= record.size() && *size >= minimum && record[1] >= minimum && record[1] <= *size;
}

PCD_PROTOCOL *Pcd() {
  void *interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface))) return nullptr;
  return static_cast<PCD_PROTOCOL *>(interface);
}
UINT32 PcdValue32(UINTN token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr && pcd->Get32 != nullptr ? pcd->Get32(token) : 0;
}
UINT8 PcdValue8(UINTN token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr && pcd->Get8 != nullptr ? pcd->Get8(token) : 0;
}
// The board maker's PCI vendor id: the subsystem vendor of the BMC's settings; 0xFFFF (no
// vendor) when the board gives none.
UINT16 BoardPciVendor() {
  PCD_PROTOCOL *pcd = Pcd();
  if (pcd == nullptr || pcd->GetSizeEx == nullptr || pcd->Get32Ex == nullptr ||
      pcd->GetSizeEx(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId) != sizeof(UINT32))
    return 0xFFFF;
  return static_cast<UINT16>(pcd->Get32Ex(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId));
}

void AddToTable(void *record, UINT16 size) {
  void *interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kQelSmbiosGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *smbios = static_cast<QelSmbios *>(interface);
  if (smbios->AddRecord != nullptr) (void)smbios->AddRecord(record, size);
}

bool IsBridge(Location l) { return Cfg16(l.bus, l.device, l.function, kRegVendor) != 0xFFFF && (Cfg8(l, kRegHeaderType) & 0x7F) == 1; }

// A device answers at function 0 of device 0 of the bus. Bus 0 lies behind no bridge, and 0xFF is
// what an absent bridge reads.
bool BusAnswers(UINT32 bus) { return bus != 0 && bus < 0xFF && (Cfg8(static_cast<UINT8>(bus), 0, 0, kRegVendor) != 0xFF); }

// The first bus from the bridge's subordinate down to its secondary with a device; false for none.
bool FirstAnsweringBus(Location bridge, UINT8 *found) {
  if (!IsBridge(bridge)) return false;
  const UINT8 secondary = Cfg8(bridge, kRegSecondaryBus);
  const UINT8 subordinate = Cfg8(bridge, kRegSubordinateBus);
  if (subordinate < secondary) return false;
  for (UINT32 bus = subordinate; bus >= secondary && bus != 0; --bus) {
    if (!BusAnswers(bus)) continue;
    *found = static_cast<UINT8>(bus);
    return true;
  }
  return false;
}

// The x4 port offsets of a divided slot, by the low bits of its template device/function, and
// the two further ones an x16 slot has.
struct PortOffsets {
  std::array<UINT8, 4> offsets;
  UINT8 count, x16Count;
};
PortOffsets DividedPorts(UINT8 deviceFunction) {
  switch (deviceFunction & 0x0F) {
    case 0: return {{0, 4, 8, 12}, 2, 4};
    case 4: return {{4, 0, 0, 0}, 2, 2};
    case 8: return {{8, 12, 0, 0}, 2, 2};
    case 12: return {{12, 8, 4, 0}, 2, 4};
    default: return {{}, 0, 0};
  }
}

// --- VPD ---------------------------------------------------------------------------------------

// The board's VPD templates: an identifier, then a VPD-R with the keywords below, then the end tag
// at the template's size.
struct Keyword {
  char name[3];
  UINT8 length;
  char fill;  // each value byte
};
inline constexpr Keyword kTemplateKeywords[2][11] = {
    {{"PN", 16, 0}, {"V0", 4, '0'}, {"V1", 6, '0'}, {"SN", 20, 0}, {"VA", 1, '1'},
     {"V2", 12, 0}, {"V3", 12, 0}, {"V4", 12, 0}, {"V5", 12, 0}, {"RV", 1, 0x71}, {"", 0, 0}},
    {{"PN", 16, ' '}, {"V0", 4, ' '}, {"V1", 6, ' '}, {"SN", 20, ' '}, {"VA", 1, ' '},
     {"V2", 12, ' '}, {"V3", 12, ' '}, {"V4", 12, ' '}, {"V5", 12, ' '}, {"RV", 1, 0x3E}, {"", 0, 0}},
};
inline constexpr const char *kTemplateNames[2] = {"Mellanox Network Adapter", "Intel E810 Network Adapter"};
enum class Template : UINT8 { Mellanox = 0, Intel = 1 };

// Writes the template into `out` (zeroed, kVpdBufferSize bytes); returns its size (where the
// end tag goes).
UINTN WriteTemplate(Template which, std::span<UINT8> out) {
  const UINTN index = static_cast<UINTN>(which);
  const UINTN nameLength = strlen(kTemplateNames[index]);
  UINTN at = 0;
  out[at++] = kVpdIdentifier;
  Put16(out, at, static_cast<UINT16>(nameLength));
  at += 2;
  CopyMem(&out[at], kTemplateNames[index], nameLength);
  at += nameLength;
  const UINTN readOnly = at;
  out[at] = kVpdReadOnly;
  at += 3;
  for (const Keyword &k : kTemplateKeywords[index]) {
    if (k.length == 0) break;
    out[at] = static_cast<UINT8>(k.name[0]);
    out[at + 1] = static_cast<UINT8>(k.name[1]);
    out[at + 2] = k.length;
    SetMem(&out[at + 3], k.length, static_cast<UINT8>(k.fill));
    at += 3 + k.length;
  }
  Put16(out, readOnly + 1, static_cast<UINT16>(at - readOnly - 3));
  return at;
}

// The keywords of a VPD-R resource whose data lies at [begin, end) of `image`: each call to
// Next gives the next whole keyword inside the resource.
class KeywordWalk {
 public:
  KeywordWalk(std::span<UINT8> image, UINTN begin, UINTN end) : image_(image), at_(begin), end_(end) {}
  bool Next(UINTN *keyword, UINT8 *length) {
    if (at_ + 3 > end_) return false;
    const UINT8 l = image_[at_ + 2];
    if (l > end_ - at_ - 3) return false;
    *keyword = at_;
    *length = l;
    at_ += 3 + l;
    return true;
  }

 private:
  std::span<UINT8> image_;
  UINTN at_, end_;
};

// The first VPD-R resource of the resource list in image[0, limit): its data range.
bool FindReadOnly(std::span<UINT8> image, UINTN limit, UINTN *begin, UINTN *end) {
  UINTN at = 0;
  while (at + 3 <= limit) {
    const UINT8 tag = image[at];
    if (tag != kVpdIdentifier && tag != kVpdReadOnly && tag != kVpdReadWrite) return false;
    const UINTN length = Get16(image, at + 1);
    if (length > limit - at - 3) return false;
    if (tag == kVpdReadOnly) {
      *begin = at + 3;
      *end = at + 3 + length;
      return true;
    }
    at += 3 + length;
  }
  return false;
}

// Keyword `name` of the VPD-R: its value offset and length.
bool FindKeyword(std::span<UINT8> image, UINTN limit, const char name[2], UINTN *value, UINT8 *length) {
  UINTN begin = 0, end = 0;
  if (!FindReadOnly(image, limit, &begin, &end)) return false;
  KeywordWalk walk(image, begin, end);
  UINTN keyword = 0;
  UINT8 l = 0;
  while (walk.Next(&keyword, &l))
    if (image[keyword] == static_cast<UINT8>(name[0]) && image[keyword + 1] == static_cast<UINT8>(name[1])) {
      *value = keyword + 3;
      *length = l;
      return true;
    }
  return false;
}

// The RV keyword's checksum: every byte from the start through it adds up to 0.
void SetChecksum(std::span<UINT8> image, UINTN limit) {
  UINTN value = 0;
  UINT8 length = 0;
  if (!FindKeyword(image, limit, "RV", &value, &length) || length == 0) return;
  UINT8 sum = 0;
  for (UINTN i = 0; i < value; ++i) sum = static_cast<UINT8>(sum + image[i]);
  image[value] = static_cast<UINT8>(-sum);
}

bool IdentifierNamesBoardMaker(std::span<const UINT8> image, UINTN start, UINTN size) {
  const UINTN name = sizeof(kBoardMaker) - 1;
  if (size < 3 + name) return false;
  for (UINTN at = start + 3; at + name <= start + size; ++at)
    if (memcmp(&image[at], kBoardMaker, name) == 0) return true;
  return false;
}

// The adapter's first MAC address, most significant byte first.
bool MellanoxMac(UINT8 b, UINT8 d, UINT8 f, UINT8 mac[6]) {
  const UINT8 cap = FindPciCapability(b, d, f, kCapVendor);
  if (cap == 0) return false;
  const UINT16 kept = Cfg16(b, d, f, static_cast<UINT16>(cap + kMlxSelect));
  PciWrite16(PciEcamAddress(b, d, f, cap + kMlxSelect), kMlxSelectMac);
  const UINT32 low = Cfg32(b, d, f, static_cast<UINT16>(cap + kMlxMacLow));
  const UINT16 high = Cfg16(b, d, f, static_cast<UINT16>(cap + kMlxMacHigh));
  PciWrite16(PciEcamAddress(b, d, f, cap + kMlxSelect), kept);
  const UINT64 value = UINT64{high} << 32 | low;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<UINT8>(value >> (8 * (5 - i)));
  return true;
}

bool IntelMac(UINT8 b, UINT8 d, UINT8 f, UINT8 mac[6]) {
  // A BAR the enumeration never placed, an I/O BAR or memory decoding off: nothing answers there.
  if ((Cfg16(b, d, f, kRegCommand) & 0x2) == 0) return false;
  const UINT32 low = Cfg32(b, d, f, kRegBar0);
  if ((low & 1) != 0) return false;
  UINT64 bar = low;
  if (((low >> 1) & 3) == 2) bar |= UINT64{Cfg32(b, d, f, kRegBar1)} << 32;
  bar &= kE810BarMask;
  if (bar == 0) return false;
  const UINT32 first = MmioRead32(bar + kE810MacLow);
  const UINT16 second = MmioRead16(bar + kE810MacHigh);
  for (int i = 0; i < 4; ++i) mac[i] = static_cast<UINT8>(first >> (8 * i));
  mac[4] = static_cast<UINT8>(second);
  mac[5] = static_cast<UINT8>(second >> 8);
  return true;
}

// The functions 0, 1, ... of the device that are ports of the same adapter.
UINTN PortCount(UINT8 b, UINT8 d, Template which) {
  UINTN count = 0;
  for (UINT8 f = 0; f < kMaxPorts; ++f) {
    const UINT32 id = Cfg32(b, d, f, kRegVendor);
    if (which == Template::Mellanox ? static_cast<UINT16>(id) != kVendorMellanox : id != kIntelE810) break;
    ++count;
  }
  return count;
}

EFI_STATUS RewriteFromTemplate(UINT8 b, UINT8 d, UINT8 f, Template which, std::span<UINT8> buffer, UINTN readEnd, UINTN *end) {
  // The adapter's part and serial numbers, from the keywords of its VPD-R only.
  std::array<UINT8, 16> partNumber{};
  std::array<UINT8, 20> serialNumber{};
  UINT8 partLength = 0, serialLength = 0;
  UINTN begin = 0, roEnd = 0;
  if (FindReadOnly(buffer, readEnd, &begin, &roEnd)) {
    KeywordWalk walk(buffer, begin, roEnd);
    UINTN keyword = 0;
    UINT8 length = 0;
    while (walk.Next(&keyword, &length)) {
      if (buffer[keyword] == 'P' && buffer[keyword + 1] == 'N') {
        partLength = static_cast<UINT8>(length < partNumber.size() ? length : partNumber.size());
        CopyMem(partNumber.data(), &buffer[keyword + 3], partLength);
      } else if (buffer[keyword] == 'S' && buffer[keyword + 1] == 'N') {
        serialLength = static_cast<UINT8>(length < serialNumber.size() ? length : serialNumber.size());
        CopyMem(serialNumber.data(), &buffer[keyword + 3], serialLength);
      }
    }
  }
  UINT8 mac[12] = {};
  if (!(which == Template::Mellanox ? MellanoxMac(b, d, f, mac) : IntelMac(b, d, f, mac))) return EFI_UNSUPPORTED;

  ZeroMem(buffer.data(), buffer.size());
  const UINTN size = WriteTemplate(which, buffer);
  UINTN value = 0;
  UINT8 length = 0;
  if (FindKeyword(buffer, size, "PN", &value, &length)) CopyMem(&buffer[value], partNumber.data(), partLength < length ? partLength : length);
  if (FindKeyword(buffer, size, "SN", &value, &length)) CopyMem(&buffer[value], serialNumber.data(), serialLength < length ? serialLength : length);
  const UINTN ports = PortCount(b, d, which);
  if (FindKeyword(buffer, size, "VA", &value, &length) && length >= 1) buffer[value] = static_cast<UINT8>('0' + ports);
  UINT64 first = 0;
  for (int i = 0; i < 6; ++i) first = first << 8 | mac[i];
  for (UINTN s = 0; s < ports; ++s) {
    const char name[2] = {'V', static_cast<char>('2' + s)};
    if (!FindKeyword(buffer, size, name, &value, &length)) continue;
    // Each port's address is the first one plus its index, carried through all 48 bits.
    const UINT64 port = (first + s) & 0xFFFFFFFFFFFFull;
    UINT8 text[12];
    for (int i = 0; i < 6; ++i) text[i] = static_cast<UINT8>(port >> (8 * (5 - i)));
    MacToHexText(text);
    CopyMem(&buffer[value], text, length < sizeof(text) ? length : sizeof(text));
  }
  SetChecksum(buffer, size);
  buffer[size] = kVpdEnd;
  *end = size;
  return EFI_SUCCESS;
}

// Where a record's copy of the image ends: the last resource boundary that leaves room for the
// end tag inside kMaxRecordVpd bytes. 0 when not even the first resource fits.
UINTN CutAtResource(std::span<const UINT8> image, UINTN end) {
  UINTN at = 0;
  while (at + 3 <= end) {
    const UINTN next = at + 3 + Get16(image, at + 1);
    if (next > end || next + 1 > kMaxRecordVpd) break;
    at = next;
  }
  return at;
}

}  // namespace

void MacToHexText(std::span<UINT8> buffer) {
  if (buffer.size() < 12) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // From the last byte back, so that every byte is read before its place is written.
  for (int i = 5; i >= 0; --i) {
    const UINT8 byte = buffer[i];
    buffer[2 * i] = static_cast<UINT8>(kDigits[byte >> 4]);
    buffer[2 * i + 1] = static_cast<UINT8>(kDigits[byte & 0x0F]);
  }
}

UINT8 FindPciCapability(UINT8 bus, UINT8 device, UINT8 function, UINT8 capabilityId) {
  UINT8 pointer = Cfg8(bus, device, function, kRegCapabilities) & 0xFC;
  UINT8 id = 0;
  // A list that loops back on itself (or never ends) is cut after kMaxCapabilities entries.
  for (UINTN visited = 0; visited < kMaxCapabilities && pointer != 0 && id != 0xFF; ++visited) {
    id = Cfg8(bus, device, function, pointer);
    if (id == capabilityId) return pointer;
    pointer = Cfg8(bus, device, function, static_cast<UINT16>(pointer + 1)) & 0xFC;
  }
  return 0;
}

EFI_STATUS ReadVpdDword(UINT8 bus, UINT8 device, UINT8 function, UINT8 addressRegister, UINT16 address, UINT32 *value) {
  if (value == nullptr || address > kVpdMaxAddress - 3 || addressRegister > 0xFA) return EFI_INVALID_PARAMETER;
  const UINT16 aligned = address & 0xFFFC;
  const UINTN shift = 8 * (address & 3);
  UINT32 dwords[2] = {};
  // The second dword is needed only when the four bytes cross into it.
  const UINTN count = shift == 0 ? 1 : 2;
  if (aligned + 4 * count - 1 > kVpdMaxAddress) return EFI_INVALID_PARAMETER;
  const UINT64 reg = PciEcamAddress(bus, device, function, addressRegister);
  for (UINTN i = 0; i < count; ++i) {
    PciWrite16(reg, static_cast<UINT16>(aligned + 4 * i));
    bool done = false;
    for (UINTN poll = 0; poll < kVpdPolls && !done; ++poll) {
      done = (PciRead16(reg) & kVpdFlag) != 0;
      if (!done) MicroSecondDelay(kVpdPollMicroseconds);
    }
    if (!done) return EFI_NO_RESPONSE;
    dwords[i] = PciRead32(reg + 2);
  }
  *value = shift == 0 ? dwords[0] : (dwords[0] >> shift) | (dwords[1] << (32 - shift));
  return EFI_SUCCESS;
}

EFI_STATUS ReadNicVpd(UINT8 bus, UINT8 device, UINT8 function, UINT8 addressRegister, std::span<UINT8> buffer, UINT16 *length) {
  if (length == nullptr || buffer.size() < kVpdBufferSize) return EFI_INVALID_PARAMETER;
  *length = 0;
  // The resource list: at most three resources, then the end tag, all inside the buffer.
  UINTN q = 0;
  UINTN identifierStart = 0, identifierSize = 0;
  for (UINTN i = 0; i < kVpdWalkResources; ++i) {
    UINT32 v = 0;
    if (ReadVpdDword(bus, device, function, addressRegister, static_cast<UINT16>(q), &v) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    const UINT8 tag = static_cast<UINT8>(v);
    const UINTN size = ((v >> 8) & 0xFFFF) + 3;
    if (tag == kVpdIdentifier) {
      identifierStart = q;
      identifierSize = size;
    }
    if (tag == kVpdIdentifier || tag == kVpdReadOnly || tag == kVpdReadWrite) q += size;
    if (q >= kVpdBufferSize) return EFI_UNSUPPORTED;
  }
  UINT32 end = 0;
  if (ReadVpdDword(bus, device, function, addressRegister, static_cast<UINT16>(q), &end) != EFI_SUCCESS || static_cast<UINT8>(end) != kVpdEnd)
    return EFI_UNSUPPORTED;
  ZeroMem(buffer.data(), kVpdBufferSize);
  for (UINTN at = 0; at <= q; at += 4) {
    UINT32 v = 0;
    if (ReadVpdDword(bus, device, function, addressRegister, static_cast<UINT16>(at), &v) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    for (UINTN i = 0; i < 4; ++i) buffer[at + i] = static_cast<UINT8>(v >> (8 * i));
  }
  // The board maker's own VPD (its name in the identifier) is kept as it is; any other image is
  // rewritten from the adapter's template, or not given at all.
  const bool keep = identifierSize != 0 && IdentifierNamesBoardMaker(buffer, identifierStart, identifierSize);
  if (!keep) {
    const UINT32 id = Cfg32(bus, device, function, kRegVendor);
    const UINT16 vendor = static_cast<UINT16>(id);
    bool kept = false;
    for (UINT16 v : kVendorsKept) kept = kept || vendor == v;
    if (!kept) {
      Template which;
      if (vendor == kVendorMellanox)
        which = Template::Mellanox;
      else if (id == kIntelE810)
        which = Template::Intel;
      else
        return EFI_UNSUPPORTED;
      if (RewriteFromTemplate(bus, device, function, which, buffer, q, &q) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    }
  }
  if (q + 1 > kMaxRecordVpd) {
    q = CutAtResource(buffer, q);
    if (q == 0) return EFI_UNSUPPORTED;
    buffer[q] = kVpdEnd;
    ZeroMem(&buffer[q + 1], kVpdBufferSize - q - 1);
  }
  *length = static_cast<UINT16>(q + 1);
  return EFI_SUCCESS;
}

void BuildSlotAdditionalInfo(UINT16 referencedHandle, UINT16 rootPort, UINT8 functionSelect) {
  PoolPtr<UINT8> record(static_cast<UINT8 *>(AllocateZeroPool(kAdditionalInfoBuffer)));
  if (!record) return;
  std::span<UINT8> r(record.Get(), kAdditionalInfoBuffer);
  const Location port = Split(rootPort);
  UINT32 id = 0, subsystem = 0;
  UINT8 baseClass = 0, subClass = 0, progIf = 0;
  UINT16 vpdLength = 0;
  std::array<UINT8, kVpdBufferSize> vpd{};
  const UINT8 secondary = Cfg8(port, kRegSecondaryBus);
  const UINT8 subordinate = Cfg8(port, kRegSubordinateBus);
  const UINT16 boardVendor = BoardPciVendor();
  bool taken = false;
  if (boot::IsSlotLocation(rootPort) && IsBridge(port) && secondary <= subordinate && subordinate != 0xFF && secondary != 0) {
    for (UINT32 bus = secondary; bus <= subordinate && !taken; ++bus)
      for (UINT8 d = 0; d < 32 && !taken; ++d)
        for (UINT8 f = 0; f < 8 && !taken; ++f) {
          const UINT8 b = static_cast<UINT8>(bus);
          if (Cfg16(b, d, f, kRegVendor) == 0xFFFF) continue;
          if (Cfg16(b, d, f, kRegSubClass) == kClassBridge) {
            // The board maker's own bridge (the BMC's) stands for what lies behind it, by the
            // subsystem ids it carries.
            const UINT8 cap = FindPciCapability(b, d, f, kCapBridgeSubsystem);
            if (cap == 0 || cap > 0xF8) continue;
            const UINT32 ids = Cfg32(b, d, f, static_cast<UINT16>(cap + 4));
            if (static_cast<UINT16>(ids) != boardVendor) continue;
            id = subsystem = ids;
            taken = true;
            continue;
          }
          const UINT8 from = functionSelect >= 1 && functionSelect <= 8 ? static_cast<UINT8>(functionSelect - 1) : f;
          id = Cfg32(b, d, from, kRegVendor);
          subsystem = Cfg32(b, d, from, kRegSubsystem);
          baseClass = Cfg8(b, d, from, kRegBaseClass);
          subClass = Cfg8(b, d, from, kRegSubClass);
          progIf = Cfg8(b, d, from, kRegProgIf);
          if (Cfg16(b, d, f, kRegSubClass) == kClassEthernet) {
            const UINT8 cap = FindPciCapability(b, d, f, kCapVpd);
            if (cap != 0 && cap <= 0xF8 && ReadNicVpd(b, d, f, static_cast<UINT8>(cap + 2), vpd, &vpdLength) != EFI_SUCCESS) vpdLength = 0;
          }
          taken = true;
        }
  }
  const bool withVpd = vpdLength != 0 && vpdLength <= kMaxRecordVpd;
  r[0] = kAdditionalInfoType;
  r[1] = static_cast<UINT8>(withVpd ? kAdditionalInfoVpdLength + vpdLength : kAdditionalInfoLength);
  Put16(r, 2, 0xFFFF);
  r[4] = 1;
  r[5] = static_cast<UINT8>(r[1] - 5);
  Put16(r, 6, referencedHandle);
  r[8] = 0;
  r[9] = 0;
  CopyMem(&r[10], "_AST", 4);
  r[14] = 0x01;
  r[15] = 0x11;
  for (int i = 0; i < 4; ++i) {
    r[16 + i] = static_cast<UINT8>(id >> (8 * i));
    r[20 + i] = static_cast<UINT8>(subsystem >> (8 * i));
  }
  r[24] = baseClass;
  r[25] = subClass;
  r[26] = progIf;
  if (withVpd) {
    CopyMem(&r[27], "_VPD", 4);
    r[31] = 0x02;
    r[32] = 0x06;
    CopyMem(&r[33], vpd.data(), vpdLength);
  }
  // No strings: two zero bytes after the formatted part (the buffer is zeroed).
  AddToTable(r.data(), static_cast<UINT16>(r[1] + 2));
}

void AddSlotPortRecord(UINT8 portIndex, UINT16 rootPort, std::span<const UINT8> record, UINT16 size) {
  if (size > record.size() || size < kSlotMinLength + 2 || record[1] < kSlotMinLength || record[1] > size) return;
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateZeroPool(size)));
  if (!copy) return;
  std::span<UINT8> p(copy.Get(), size);
  CopyMem(p.data(), record.data(), size);
  p[0] = kSlotPortType;
  Put16(p, 2, 0xFFFF);
  p[kSlotType] = 1;
  p[kSlotWidth] = 1;
  p[kSlotLength] = 1;
  Put16(p, kSlotId, static_cast<UINT16>(Get16(p, kSlotId) | portIndex << 4));
  Put16(p, kSlotSegment, 0);
  p[kSlotBus] = static_cast<UINT8>(rootPort >> 8);
  p[kSlotDeviceFunction] = static_cast<UINT8>(rootPort);
  AddToTable(p.data(), size);
}

EFI_STATUS FixupSystemSlot(UINT16 handle, std::span<UINT8> record, UINT16 *size) {
  if (!RecordFits(record, size, kSlotMinLength)) return EFI_INVALID_PARAMETER;
  const UINT16 segment = Get16(record, kSlotSegment);
  UINT32 e = UINT32{segment} << 16 | UINT32{record[kSlotBus]} << 8 | record[kSlotDeviceFunction];
  // A divided slot: each x4 port with a device behind it; the first is the slot's own location,
  // each further one gets a record of its own.
  if (segment != 0 && record[kSlotWidth] > kSlotWidthX4) {
    const PortOffsets ports = DividedPorts(record[kSlotDeviceFunction]);
    const UINT8 count = record[kSlotWidth] == kSlotWidthX16 ? ports.x16Count : ports.count;
    UINT8 found = 0;
    UINT32 own = e;
    for (UINT8 i = 0; i < count; ++i) {
      const UINT32 g = boot::TranslateSlotLocation((e & ~UINT32{0x0F}) + ports.offsets[i]);
      if (!boot::IsSlotLocation(g)) continue;
      UINT8 bus = 0;
      if (!FirstAnsweringBus(Split(g), &bus)) continue;
      if (found == 0)
        own = g;
      else
        AddSlotPortRecord(found, static_cast<UINT16>(g), record, *size);
      ++found;
    }
    e = own;
  }
  UINT32 r = boot::TranslateSlotLocation(e);
  if (!boot::IsSlotLocation(r) || r > 0xFFFF) r = 0;
  record[kSlotDeviceFunction] = static_cast<UINT8>(r);
  record[kSlotBus] = static_cast<UINT8>(r >> 8);
  Put16(record, kSlotSegment, 0);
  // The bridge in front of the slot; location 5:0.0 stands for the one behind bridge 0:2.1.
  Location bridge = Split(r);
  if (r == 0x0500) bridge = {static_cast<UINT8>(Cfg8(0, 2, 1, kRegSecondaryBus) + 1), 0, 0};
  UINT8 b2 = r != 0 && IsBridge(bridge) ? Cfg8(bridge, kRegSecondaryBus) : 0xFF;
  if (b2 == 0) b2 = 0xFF;
  record[kSlotBus] = b2;
  record[kSlotDeviceFunction] = 0;
  const bool inUse = b2 >= 1 && b2 <= 0xFE && Cfg32(b2, 0, 0, kRegVendor) != 0xFFFFFFFF;
  record[kSlotUsage] = inUse ? kUsageInUse : kUsageAvailable;
  BuildSlotAdditionalInfo(handle, static_cast<UINT16>(r), 0);
  return EFI_SUCCESS;
}

EFI_STATUS FixupOnboardDevice(UINT16 handle, std::span<UINT8> record, UINT16 *size) {
  if (!RecordFits(record, size, kDeviceMinLength)) return EFI_INVALID_PARAMETER;
  const UINT32 value = UINT32{Get16(record, kDeviceSegment)} << 16 | UINT32{record[kDeviceBus]} << 8 | record[kDeviceDeviceFunction];
  UINT32 r = boot::TranslateSlotLocation(value);
  if (r > 0xFFFF) r = 0;
  Put16(record, kDeviceSegment, 0);
  const bool ethernet = (record[kDeviceType] & 0x7F) == kDeviceTypeEthernet;
  const Location at = Split(r);
  const UINT8 bus = ethernet && PcdValue32(kPcdOnboardNicBus) == kOnboardNicOnBus6 ? 6 : at.bus;
  const Location bridge{bus, at.device, at.function};
  UINT8 found = 0;
  // With no device behind the bridge, the bus before its secondary one; with no bridge, none.
  if (!FirstAnsweringBus(bridge, &found)) found = IsBridge(bridge) ? static_cast<UINT8>(Cfg8(bridge, kRegSecondaryBus) - 1) : 0xFF;
  record[kDeviceBus] = found;
  record[kDeviceDeviceFunction] = 0;
  const UINT8 instance = record[kDeviceInstance];
  const UINT8 numbering = PcdValue8(kPcdOnboardNicFunctions);
  if (ethernet && instance != 0) {
    if (numbering >= 4)
      record[kDeviceDeviceFunction] = static_cast<UINT8>(instance - 1);
    else if (numbering >= 2)
      record[kDeviceDeviceFunction] = static_cast<UINT8>(instance <= 2 ? instance - 1 : instance - 3);
  }
  const Location device = Split(UINT32{record[kDeviceBus]} << 8 | record[kDeviceDeviceFunction]);
  if (Cfg16(device.bus, device.device, device.function, kRegVendor) == 0xFFFF)
    record[kDeviceType] &= static_cast<UINT8>(~kDeviceEnabled);
  else
    record[kDeviceType] |= kDeviceEnabled;
  const UINT8 k = ethernet && numbering == 1 ? 0 : instance;
  BuildSlotAdditionalInfo(handle, static_cast<UINT16>(r), k);
  return EFI_SUCCESS;
}

}  // namespace smbios
