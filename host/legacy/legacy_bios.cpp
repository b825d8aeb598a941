/*
 * Answers the legacy BIOS protocol from ordinary memory and keeps a record of the calls instead of
 * running real-mode code. The protocol table sits in a wrapper with a pointer to its owner, which
 * the static callbacks use to reach the BBS table and the records. Description strings go into the
 * simulated low memory, and the table entries refer to them by segment and offset. Install must
 * come before a legacy boot if the boot is to be signalled.
 */
#include "host/legacy/legacy_bios.h"

#include <cstring>

#include "uefi/board_variables.h"

namespace host {

namespace {

// These two return a BOOLEAN, where TRUE stands for a BIOS error, so callers see a failed call.
BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL *, UINT8, void *) { return TRUE; }
BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL *, UINT16, UINT16, void *, void *, UINTN) { return TRUE; }
EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, void **, UINTN *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, void **, UINTN *, UINT8 *, UINT8 *, void **, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL *, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *, BBS_TABLE **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, UINTN, UINTN, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, void *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL *, UINT8, UINTN, void *, void *) { return EFI_UNSUPPORTED; }

}  // namespace

LegacyBiosStandIn::LegacyBiosStandIn(std::vector<BBS_TABLE> table) : table_(std::move(table)) {
  wrapper_.protocol = {Int86,      FarCall86,  CheckPciRom,           InstallPciRom,    LegacyBoot,       UpdateKeyboardLedStatus,
                       GetBbsInfo, ShadowAllLegacyOproms, PrepareToBootEfi, GetLegacyRegion, CopyLegacyRegion, BootUnconventionalDevice};
  wrapper_.owner = this;
}

LegacyBiosStandIn::~LegacyBiosStandIn() = default;

// Fields not set here stay zero. DeviceEntry starts from this and replaces the class.
BBS_TABLE LegacyBiosStandIn::Entry(UINT16 deviceType, UINT16 priority) {
  BBS_TABLE entry{};
  entry.BootPriority = priority;
  entry.DeviceType = deviceType;
  entry.Class = 1;
  return entry;
}

BBS_TABLE LegacyBiosStandIn::DeviceEntry(UINT16 deviceType, UINT16 priority, UINT8 bus, UINT8 device, UINT8 function, UINT8 classCode, UINT8 subClass,
                                         EFI_HANDLE handle) {
  BBS_TABLE entry = Entry(deviceType, priority);
  entry.Bus = bus;
  entry.Device = device;
  entry.Function = function;
  entry.Class = classCode;
  entry.SubClass = subClass;
  // The handle is split into two 32-bit halves: 0x123456789 gives IBV1 0x23456789 and IBV2 0x1. A
  // null handle leaves both at zero.
  const UINT64 value = reinterpret_cast<UINT64>(handle);
  entry.IBV1 = static_cast<UINT32>(value);
  entry.IBV2 = static_cast<UINT32>(value >> 32);
  return entry;
}

UINT64 LegacyLowMemory::Read(UINT64 offset, UINT32 width) {
  UINT64 value = 0;
  // Comparing the width with the space left avoids overflow in offset + width. Four bytes at
  // 0xFFFFE do not fit in the remaining two, so the result is 0. The width must not exceed the 8
  // bytes of value.
  if (offset < kSize && width <= kSize - offset) std::memcpy(&value, bytes_.data() + offset, width);
  return value;
}

void LegacyLowMemory::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (offset >= kSize || width > kSize - offset) return;
  for (UINT32 i = 0; i < width; ++i) {
    // The gate is asked for each byte, so one write can be partly refused. Offsets equal addresses
    // because the memory is mapped at 0.
    if (gate_ && !gate_(offset + i)) {
      ++refused_;
      continue;
    }
    // Lowest byte first: 0x1234 written at 0x10 puts 0x34 there and 0x12 at 0x11.
    bytes_[offset + i] = static_cast<UINT8>(value >> (8 * i));
  }
}

void LegacyBiosStandIn::SetDescription(size_t index, const std::string &text) {
  // A bad index or a full string area leaves everything unchanged. The limit also keeps all
  // strings within the 64 KiB from 0xE0000, so their offsets fit in 16 bits.
  if (index >= table_.size() || nextString_ + text.size() + 1 > 0xF0000) return;
  // Writes to the bytes directly, so the write gate is not consulted.
  std::memcpy(lowMemory_.Bytes().data() + nextString_, text.c_str(), text.size() + 1);
  // The first string, at 0xE0100, gets segment 0xE000 and offset 0x100, since 0xE000 * 16 + 0x100
  // = 0xE0100.
  table_[index].DescStringSegment = static_cast<UINT16>(nextString_ >> 4 & 0xF000);
  table_[index].DescStringOffset = static_cast<UINT16>(nextString_ - (static_cast<UINT32>(table_[index].DescStringSegment) << 4));
  nextString_ += static_cast<UINT32>(text.size() + 1);
}

EFI_STATUS LegacyBiosStandIn::Install(ProtocolDb &db) {
  db_ = &db;
  return db.InstallProtocolInterface(&handle_, &kEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI LegacyBiosStandIn::LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *self, BBS_BBS_DEVICE_PATH *option, UINT32 loadOptionsSize, void *) {
  LegacyBiosStandIn *bios = Of(self);
  if (option == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = reinterpret_cast<const UINT8 *>(option);
  // The node length is little-endian in bytes 2 and 3: 0x0E, 0x01 means 270. The caller's node
  // must really be that long, as that many bytes are copied.
  const UINT16 length = static_cast<UINT16>(bytes[2] | bytes[3] << 8);
  bios->boots_.push_back({std::vector<UINT8>(bytes, bytes + length), loadOptionsSize});
  // The last word before the legacy boot: the drivers that prepare the hand-over hear of it.
  if (bios->db_ != nullptr) {
    // A null handle each time gives every boot attempt a new handle. The boot is already recorded,
    // so whoever reacts to the signal can find it in Boots().
    EFI_HANDLE signal = nullptr;
    (void)bios->db_->InstallProtocolInterface(&signal, &kQelLegacyBootGuid, EFI_NATIVE_INTERFACE, nullptr);
  }
  return bios->legacyBootStatus_;
}

// Hands out the live table, not a copy, so the caller's edits show up in Table(). The pointer
// holds only until that vector is resized.
EFI_STATUS EFIAPI LegacyBiosStandIn::GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 *hddCount, void **hddInfo, UINT16 *bbsCount, BBS_TABLE **bbsTable) {
  LegacyBiosStandIn *bios = Of(self);
  if (hddCount == nullptr || hddInfo == nullptr || bbsCount == nullptr || bbsTable == nullptr) return EFI_INVALID_PARAMETER;
  *hddCount = 0;
  *hddInfo = nullptr;
  *bbsCount = static_cast<UINT16>(bios->table_.size());
  *bbsTable = bios->table_.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBiosStandIn::ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *self) {
  ++Of(self)->shadowCalls_;
  return EFI_SUCCESS;
}

}  // namespace host
