/*
 * Models a network card's PCI function with a VPD capability, a vendor capability that reveals a
 * MAC, and memory registers holding a MAC. Config writes go to the base class first, and this
 * class then reacts to what was stored: it starts a VPD read, refreshes the MAC window or remaps
 * the registers. VPD results are worked out lazily, when config space is read.
 */
#include "host/pci/nic_function.h"

#include <array>
#include <string>

namespace host {

namespace {
constexpr UINT16 kCommand = 0x04;
constexpr UINT16 kBar0 = 0x10;
constexpr UINT16 kBar1 = 0x14;
constexpr UINT16 kFlag = 0x8000;
constexpr UINT16 kMacSelect = 0x04, kMacHigh = 0x10, kMacLow = 0x14;

// Both ranges are half-open, so merely adjacent ones do not overlap.
bool Overlaps(UINT16 offset, UINT32 width, UINT32 begin, UINT32 end) { return offset < end && offset + width > begin; }
}  // namespace

NicFunction::NicFunction(const PciFunctionInfo &info, IoBus *mmioBus) : PciFunction(info), bus_(mmioBus) {}

NicFunction::~NicFunction() {
  // The bus holds a pointer to a member of this object, so the mapping has to go first; the bus
  // must still be alive here.
  if (bus_ != nullptr && mappedAt_ != 0) bus_->Unmap(&registers_);
}

UINT8 NicFunction::AddVpd(std::vector<UINT8> image, std::optional<UINTN> pollsToComplete) {
  // Address register (flag in bit 15) and data register, both written by the firmware.
  const std::array<UINT8, 6> body{};
  // These six bytes follow the capability's ID and next pointer, so they sit at offsets 2 to 7.
  // With no poll count given, a started read never completes.
  const std::array<UINT8, 6> writable{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  vpdCap_ = AddCapability(0x03, body, writable);
  vpd_ = std::move(image);
  vpdPolls_ = pollsToComplete;
  return vpdCap_;
}

UINT8 NicFunction::AddMacCapability(UINT64 mac) {
  // Length byte, then the select word (writable) and the MAC window at +0x10 and +0x14.
  std::array<UINT8, 0x16> body{};
  std::array<UINT8, 0x16> writable{};
  // Body index 0 is capability offset 2, so the length is 0x16 + 2 = 0x18, and indexes 2 and 3 are
  // the select word at offset 4.
  body[0] = 0x18;
  writable[2] = writable[3] = 0xFF;
  macCap_ = AddCapability(0x09, body, writable);
  capMac_ = mac;
  return macCap_;
}

UINT16 NicFunction::MacSelect() const { return macCap_ == 0 ? 0 : static_cast<UINT16>(Peek(macCap_ + kMacSelect, 2)); }

void NicFunction::UpdateMacWindow() {
  // For a MAC of 0x112233445566 the window shows 0x1122 at +0x10 and 0x33445566 at +0x14; with
  // another select value both read 0.
  const bool show = MacSelect() == kMacSelectShow;
  Poke(macCap_ + kMacHigh, 2, show ? (capMac_ >> 32) & 0xFFFF : 0);
  Poke(macCap_ + kMacLow, 4, show ? capMac_ & 0xFFFFFFFF : 0);
}

UINT64 NicFunction::ConfigRead(UINT16 offset, UINT32 width) {
  if (vpdCap_ != 0 && Overlaps(offset, width, vpdCap_ + 2U, vpdCap_ + 8U)) {
    // Each read of the flag counts as a poll; the read completes after the device's polls.
    if (Overlaps(offset, width, vpdCap_ + 3U, vpdCap_ + 4U) && !vpdDone_ && vpdPolls_.has_value()) {
      // With a count of 2 the first poll shows the flag clear and the second shows it set. Counts
      // of 0 and 1 both finish on the first poll.
      if (++vpdPollCount_ >= *vpdPolls_) {
        vpdDone_ = true;
        vpdData_ = 0;
        for (UINT32 i = 0; i < 4; ++i) {
          const UINT32 at = vpdAddress_ + i;
          // Bytes are assembled little-endian, and addresses past the image read as 0xFF.
          vpdData_ |= UINT32(at < vpd_.size() ? vpd_[at] : 0xFF) << (8 * i);
        }
      }
    }
    // The registers are refreshed before the base class reads them, so this same read already sees
    // the outcome.
    Poke(vpdCap_ + 2, 2, vpdAddress_ | (vpdDone_ ? kFlag : 0));
    Poke(vpdCap_ + 4, 4, vpdDone_ ? vpdData_ : 0);
  }
  return PciFunction::ConfigRead(offset, width);
}

void NicFunction::ConfigWrite(UINT16 offset, UINT32 width, UINT64 value) {
  PciFunction::ConfigWrite(offset, width, value);
  if (vpdCap_ != 0 && Overlaps(offset, width, vpdCap_ + 2U, vpdCap_ + 4U)) {
    // Reading back the stored word gives the whole address even after a one-byte write.
    const UINT16 written = static_cast<UINT16>(Peek(vpdCap_ + 2, 2));
    // A write request (flag set) is not taken: this VPD is read-only.
    if ((written & kFlag) == 0) {
      vpdAddress_ = written & 0x7FFF;
      vpdDone_ = false;
      vpdPollCount_ = 0;
      ++vpdReads_;
    }
  }
  if (macCap_ != 0 && Overlaps(offset, width, macCap_ + kMacSelect, macCap_ + kMacSelect + 2U)) UpdateMacWindow();
  // The range runs through BAR 1 because a 64-bit BAR 0 keeps its upper half there.
  if (Overlaps(offset, width, kCommand, kCommand + 2) || Overlaps(offset, width, kBar0, kBar1 + 4)) FollowBar();
}

void NicFunction::FollowBar() {
  if (bus_ == nullptr || Bar(0).kind == PciBar::Kind::None || Bar(0).kind == PciBar::Kind::Io) return;
  // Address 0 stands for unmapped, which is also the result when memory decoding is off. A move
  // unmaps the old place before mapping the new one.
  const UINT64 at = MemoryDecode() ? BarAddress(0) : 0;
  if (at == mappedAt_) return;
  if (mappedAt_ != 0) bus_->Unmap(&registers_);
  mappedAt_ = at;
  if (at != 0) bus_->MapMmio(at, Bar(0).size, &registers_);
}

UINT64 NicFunction::Registers::Read(UINT64 offset, UINT32 width) {
  // The MAC's bytes in memory order: the first four at kBarMacLow, the last two at kBarMacHigh.
  const UINT64 mac = owner.barMac_;
  UINT64 value = 0;
  for (UINT32 i = 0; i < width && i < 8; ++i) {
    const UINT64 at = offset + i;
    UINT8 b = 0;
    // For a MAC of 0x112233445566 the low window holds 11 22 33 44, so a 4-byte read there gives
    // 0x44332211; the high window holds 55 66. Offsets outside both read 0.
    if (at >= kBarMacLow && at < kBarMacLow + 4) b = static_cast<UINT8>(mac >> (8 * (5 - (at - kBarMacLow))));
    if (at >= kBarMacHigh && at < kBarMacHigh + 2) b = static_cast<UINT8>(mac >> (8 * (1 - (at - kBarMacHigh))));
    value |= UINT64{b} << (8 * i);
  }
  return value;
}

// Builds an identifier string, a read-only section of keywords and an end tag. Keyword names need
// at least two characters, and a value's length must fit in one byte.
std::vector<UINT8> BuildVpdImage(const std::string &identifier, const std::vector<std::pair<std::string, std::string>> &keywords) {
  std::vector<UINT8> image{0x82, static_cast<UINT8>(identifier.size()), static_cast<UINT8>(identifier.size() >> 8)};
  image.insert(image.end(), identifier.begin(), identifier.end());
  const size_t readOnly = image.size();
  image.insert(image.end(), {0x90, 0, 0});
  for (const auto &[name, value] : keywords) {
    image.insert(image.end(), {static_cast<UINT8>(name[0]), static_cast<UINT8>(name[1]), static_cast<UINT8>(value.size())});
    image.insert(image.end(), value.begin(), value.end());
  }
  image.insert(image.end(), {'R', 'V', 1, 0});
  // The length excludes the section's 3-byte header and is taken before the end tag is added.
  // Identifier "A" with one keyword PN = "1" gives 15 - 4 - 3 = 8.
  const size_t length = image.size() - readOnly - 3;
  image[readOnly + 1] = static_cast<UINT8>(length);
  image[readOnly + 2] = static_cast<UINT8>(length >> 8);
  UINT8 sum = 0;
  // The sum covers everything before the checksum byte, including the length just filled in, so
  // all bytes through the checksum add up to 0 modulo 256.
  for (size_t i = 0; i + 1 < image.size(); ++i) sum = static_cast<UINT8>(sum + image[i]);
  image.back() = static_cast<UINT8>(-sum);
  image.push_back(0x78);
  return image;
}

}  // namespace host
