#include "host/legacy/legacy_bios.h"

#include <cstring>

#include "host/optionrom/expansion_rom.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/oprom_policy.h"
#include "uefi/protocol/pci_io.h"

namespace host {

namespace {

BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL *, UINT8, void *) { return TRUE; }
BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL *, UINT16, UINT16, void *, void *, UINTN) { return TRUE; }
EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, void **, UINTN *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, void **, UINTN *, UINT8 *, UINT8 *, void **, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL *, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *, BBS_TABLE **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, UINTN, UINTN, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, void *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL *, UINT8, UINTN, void *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoEmbeddedRom(EfiLegacyBiosExt *, UINT16, UINT16, UINT16, void **, UINTN *) { return EFI_UNSUPPORTED; }
UINTN EFIAPI NoLegacyTableCopy(EfiLegacyBiosExt *, const void *, UINT16, UINT16, UINT16) { return 0; }
EFI_STATUS EFIAPI NoShadowLock(EfiLegacyBiosExt *, UINT32, UINT32) { return EFI_UNSUPPORTED; }

}  // namespace

LegacyBiosStandIn::LegacyBiosStandIn(std::vector<BBS_TABLE> table) : table_(std::move(table)) {
  wrapper_.protocol = {Int86,      FarCall86,  CheckPciRom,           InstallPciRom,    LegacyBoot,       UpdateKeyboardLedStatus,
                       GetBbsInfo, ShadowAllLegacyOproms, PrepareToBootEfi, GetLegacyRegion, CopyLegacyRegion, BootUnconventionalDevice};
  wrapper_.owner = this;
}

LegacyBiosStandIn::~LegacyBiosStandIn() = default;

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
  const UINT64 value = reinterpret_cast<UINT64>(handle);
  entry.IBV1 = static_cast<UINT32>(value);
  entry.IBV2 = static_cast<UINT32>(value >> 32);
  return entry;
}

UINT64 LegacyLowMemory::Read(UINT64 offset, UINT32 width) {
  UINT64 value = 0;
  if (offset < kSize && width <= kSize - offset) std::memcpy(&value, bytes_.data() + offset, width);
  return value;
}

void LegacyLowMemory::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (offset >= kSize || width > kSize - offset) return;
  for (UINT32 i = 0; i < width; ++i) {
    if (gate_ && !gate_(offset + i)) {
      ++refused_;
      continue;
    }
    bytes_[offset + i] = static_cast<UINT8>(value >> (8 * i));
  }
}

void LegacyBiosStandIn::SetDescription(size_t index, const std::string &text) {
  if (index >= table_.size() || nextString_ + text.size() + 1 > 0xF0000) return;
  std::memcpy(lowMemory_.Bytes().data() + nextString_, text.c_str(), text.size() + 1);
  table_[index].DescStringSegment = static_cast<UINT16>(nextString_ >> 4 & 0xF000);
  table_[index].DescStringOffset = static_cast<UINT16>(nextString_ - (static_cast<UINT32>(table_[index].DescStringSegment) << 4));
  nextString_ += static_cast<UINT32>(text.size() + 1);
}

EFI_STATUS LegacyBiosStandIn::InstallExtension(ProtocolDb &db) {
  extension_.protocol = {};
  extension_.protocol.GetEmbeddedRom = NoEmbeddedRom;
  extension_.protocol.CopyLegacyTable = NoLegacyTableCopy;
  extension_.protocol.UnlockShadow = NoShadowLock;
  extension_.protocol.LockShadow = NoShadowLock;
  extension_.protocol.GetBbsTable = GetBbsTable;
  extension_.owner = this;
  return db.InstallProtocolInterface(&extensionHandle_, &kEfiLegacyBiosExtProtocolGuid, EFI_NATIVE_INTERFACE, &extension_.protocol);
}

EFI_STATUS EFIAPI LegacyBiosStandIn::GetBbsTable(EfiLegacyBiosExt *self, BBS_TABLE **table, UINT8 *count) {
  if (table == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  LegacyBiosStandIn *owner = reinterpret_cast<ExtensionWrapper *>(self)->owner;
  *table = owner->table_.empty() ? nullptr : owner->table_.data();
  *count = static_cast<UINT8>(owner->table_.size() > 0xFF ? 0xFF : owner->table_.size());
  return EFI_SUCCESS;
}

EFI_STATUS LegacyBiosStandIn::Install(ProtocolDb &db) {
  db_ = &db;
  return db.InstallProtocolInterface(&handle_, &kEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI LegacyBiosStandIn::LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *self, BBS_BBS_DEVICE_PATH *option, UINT32 loadOptionsSize, void *) {
  LegacyBiosStandIn *bios = Of(self);
  if (option == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = reinterpret_cast<const UINT8 *>(option);
  const UINT16 length = static_cast<UINT16>(bytes[2] | bytes[3] << 8);
  bios->boots_.push_back({std::vector<UINT8>(bytes, bytes + length), loadOptionsSize});
  // The last word before the legacy boot: the drivers that prepare the hand-over hear of it.
  if (bios->db_ != nullptr) {
    EFI_HANDLE signal = nullptr;
    (void)bios->db_->InstallProtocolInterface(&signal, &kQelLegacyBootGuid, EFI_NATIVE_INTERFACE, nullptr);
  }
  return bios->legacyBootStatus_;
}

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
  Of(self)->ShadowRoms();
  return EFI_SUCCESS;
}

namespace {

// The interfaces of every handle that carries `protocol`, in handle order.
template <typename Interface>
std::vector<Interface *> Interfaces(ProtocolDb &db, const EFI_GUID &protocol) {
  std::vector<Interface *> out;
  for (EFI_HANDLE handle : db.HandlesWith(protocol))
    if (void *interface = db.Interface(handle, protocol); interface != nullptr) out.push_back(static_cast<Interface *>(interface));
  return out;
}

}  // namespace

void LegacyBiosStandIn::ShadowRoms() {
  romRuns_.clear();
  endCalls_ = 0;
  if (db_ == nullptr) return;
  ProtocolDb &db = *db_;
  auto callAll = [&db](void *record) -> UINTN {
    UINTN calls = 0;
    for (QelOpromPolicy *p : Interfaces<QelOpromPolicy>(db, kQelOpromPolicyGuid))
      if (p->ProcessOpRom != nullptr) p->ProcessOpRom(record), ++calls;
    for (QelCsmOpromPolicy *p : Interfaces<QelCsmOpromPolicy>(db, kQelCsmOpromPolicyGuid))
      if (p->ProcessOpRom != nullptr) p->ProcessOpRom(record), ++calls;
    return calls;
  };
  for (EFI_PCI_IO_PROTOCOL *io : Interfaces<EFI_PCI_IO_PROTOCOL>(db, kEfiPciIoProtocolGuid)) {
    if (io->RomImage == nullptr || io->RomSize == 0) continue;
    std::vector<RomImageView> images;
    ReadExpansionRom(std::span<const UINT8>(static_cast<const UINT8 *>(io->RomImage), io->RomSize), &images);
    bool legacy = false;
    for (const RomImageView &image : images) legacy = legacy || image.codeType == kRomCodeTypeLegacy;
    if (!legacy) continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    io->GetLocation(io, &segment, &bus, &device, &function);
    UINT32 id = 0, classCode = 0;
    io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &id);
    io->Pci.Read(io, EfiPciIoWidthUint32, 8, 1, &classCode);
    QelOpromRecord record{io, 0, 1};
    callAll(&record);
    // The board's policy decides last, from its notification on this protocol.
    EFI_HANDLE handle = nullptr;
    if (!EFI_ERROR(db.InstallProtocolInterface(&handle, &kQelOpromStartEndGuid, EFI_NATIVE_INTERFACE, &record)))
      db.UninstallProtocolInterface(handle, &kQelOpromStartEndGuid, &record);
    romRuns_.push_back({static_cast<UINT8>(bus), static_cast<UINT8>(device), static_cast<UINT8>(function), static_cast<UINT16>(id),
                        static_cast<UINT16>(id >> 16), static_cast<UINT8>(classCode >> 24), record.Execute != 0});
  }
  endCalls_ = callAll(nullptr);
}

}  // namespace host
