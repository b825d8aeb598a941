/*
 * Keeps one lock flag per 16 KiB block and answers the low memory's write gate from them, while
 * static protocol functions get back to their object through the owner pointer stored behind the
 * protocol struct. Lock and UnLock log the call and then change the flags through SetLocked; the
 * CSM's shadow functions call SetLocked directly, so they leave no entry in Calls(). The CSM half
 * writes its table and copied tables straight into the memory's byte buffer, which does not
 * consult the gate. Both objects hold references, so the low memory must outlive them, and the
 * region must outlive the CSM.
 */
#include "host/legacy/legacy_region.h"

#include <cstring>

namespace host {

LegacyRegionStandIn::LegacyRegionStandIn(LegacyLowMemory &memory, const CpuModel *cpu) : memory_(memory), cpu_(cpu) {
  for (bool &block : locked_) block = true;
  wrapper_.protocol = {Decode, Lock, BootLock, UnLock, GetInfo};
  wrapper_.owner = this;
  // The gate captures this, so the destructor has to replace it with an empty one before the
  // object goes.
  memory_.SetWriteGate([this](UINT64 address) { return WriteEnabled(address); });
}

LegacyRegionStandIn::~LegacyRegionStandIn() { memory_.SetWriteGate({}); }

EFI_STATUS LegacyRegionStandIn::Install(ProtocolDb &db) {
  EFI_HANDLE handle = nullptr;
  return db.InstallProtocolInterface(&handle, &kEfiLegacyRegion2ProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

// Addresses below 0xC0000 pass and those from 0x100000 up are refused, which also keeps the index
// within the 16 flags. For 0xE4000 the index is 0x24000 / 0x4000 = 9.
bool LegacyRegionStandIn::WriteEnabled(UINT64 address) const {
  if (address < kBase) return true;
  if (address >= 0x100000) return false;
  if (!locked_[(address - kBase) / kGranularity]) return true;
  // A locked block is still writable where the processor's fixed MTRRs send the write to DRAM;
  // without a CPU model the lock is final.
  return cpu_ != nullptr && cpu_->FixedMtrrWritesDram(address);
}

EFI_STATUS LegacyRegionStandIn::SetLocked(UINT32 start, UINT32 length, bool locked) {
  // Testing start > 0x100000 first keeps the subtraction from wrapping. A start of exactly
  // 0x100000 leaves no room, so any nonzero length fails.
  if (start < kBase || length == 0 || start > 0x100000 || length > 0x100000 - start) return EFI_INVALID_PARAMETER;
  // A block touched only in part switches as a whole: start 0xC3FFF with length 2 changes blocks 0
  // and 1. The -1 keeps a range that ends on a boundary out of the next block, so 0xF0000 with
  // length 0x10000 covers blocks 12 to 15.
  for (UINT32 block = (start - kBase) / kGranularity; block <= (start + length - 1 - kBase) / kGranularity; ++block) locked_[block] = locked;
  return EFI_SUCCESS;
}

bool LegacyRegionStandIn::AllLocked() const {
  for (bool block : locked_)
    if (!block) return false;
  return true;
}

EFI_STATUS EFIAPI LegacyRegionStandIn::Decode(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 start, UINT32 length, UINT32 *granularity, BOOLEAN *on) {
  if (granularity == nullptr || on == nullptr || start < kBase || length > 0x100000 - start) return EFI_INVALID_PARAMETER;
  *granularity = kGranularity;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyRegionStandIn::Lock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity) {
  if (granularity == nullptr) return EFI_INVALID_PARAMETER;
  LegacyRegionStandIn *region = Of(self);
  // Logged before the range is checked, so Calls() also holds requests that SetLocked then
  // refuses.
  region->calls_.push_back({false, start, length});
  *granularity = kGranularity;
  return region->SetLocked(start, length, true);
}

EFI_STATUS EFIAPI LegacyRegionStandIn::BootLock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity) {
  // A boot lock is logged as a plain lock, and a later UnLock can still open the range.
  return Lock(self, start, length, granularity);
}

EFI_STATUS EFIAPI LegacyRegionStandIn::UnLock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity) {
  if (granularity == nullptr) return EFI_INVALID_PARAMETER;
  LegacyRegionStandIn *region = Of(self);
  region->calls_.push_back({true, start, length});
  *granularity = kGranularity;
  return region->SetLocked(start, length, false);
}

EFI_STATUS EFIAPI LegacyRegionStandIn::GetInfo(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 *, EFI_LEGACY_REGION_DESCRIPTOR **) { return EFI_UNSUPPORTED; }

// ---- The CSM --------------------------------------------------------------------------------

namespace {
EFI_STATUS EFIAPI NoBbsTable(EfiLegacyBiosExt *, BBS_TABLE **, UINT8 *) { return EFI_UNSUPPORTED; }
}  // namespace

CsmStandIn::CsmStandIn(LegacyLowMemory &memory, LegacyRegionStandIn &region, CsmLayout layout) : memory_(memory), region_(region), layout_(layout) {
  // A stand-in for the CSM's 16-bit SMBIOS functions: a header and a far return.
  rom_ = {'$', 'Q', 'S', 'M', 0x10, 0x00, 0x00, 0x00, 0xCB};
  // Only the bytes after the first nine get the fill value; the image becomes 64 bytes long.
  rom_.resize(64, 0x90);
  wrapper_.protocol = {};
  wrapper_.protocol.GetEmbeddedRom = GetEmbeddedRom;
  wrapper_.protocol.CopyLegacyTable = CopyLegacyTable;
  wrapper_.protocol.UnlockShadow = UnlockShadow;
  wrapper_.protocol.LockShadow = LockShadow;
  // The BBS table is the legacy BIOS stand-in's (LegacyBiosStandIn::InstallExtension).
  wrapper_.protocol.GetBbsTable = NoBbsTable;
  wrapper_.owner = this;
}

void CsmStandIn::LayOut() {
  std::vector<UINT8> &bytes = memory_.Bytes();
  auto put16 = [&](UINT64 at, UINT16 value) { std::memcpy(bytes.data() + at, &value, 2); };
  put16(kTablePointer, layout_.table);
  // With the default layout the table lies at 0xF0000 + 0xE000 = 0xFE000, so its signature word is
  // at 0xFE018. The words stored in it are offsets in the F segment, not full addresses.
  const UINT64 t = kFSegment + layout_.table;
  put16(t + 0x10, layout_.romAddressField);
  put16(t + 0x18, layout_.signature);
  put16(t + 0x1A, layout_.entryPointRoom);
  std::memcpy(bytes.data() + kFSegment + layout_.signature, layout_.signatureOk ? "IFE$" : "IFE?", 4);
}

EFI_STATUS CsmStandIn::InstallExtension(ProtocolDb &db) {
  EFI_HANDLE handle = nullptr;
  return db.InstallProtocolInterface(&handle, &kEfiLegacyBiosExtProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

UINT16 CsmStandIn::RomAddressWord() const {
  UINT16 value = 0;
  // Reads the field itself, not the table word at +0x10 that points to it. LayOut does not
  // initialize this field.
  std::memcpy(&value, memory_.Bytes().data() + kFSegment + layout_.romAddressField, 2);
  return value;
}

EFI_STATUS EFIAPI CsmStandIn::GetEmbeddedRom(EfiLegacyBiosExt *self, UINT16 module, UINT16 vendorId, UINT16 deviceId, void **imageStart, UINTN *imageSize) {
  if (imageStart == nullptr || imageSize == nullptr) return EFI_INVALID_PARAMETER;
  CsmStandIn *csm = Of(self);
  // All three identifiers must match. The caller gets a pointer into rom_ itself, so resizing the
  // vector through SmbiosRom() can invalidate it.
  if (module != kCsmSmbiosRomModule || vendorId != kCsmSmbiosRomVendor || deviceId != kCsmSmbiosRomDevice || csm->rom_.empty()) return EFI_NOT_FOUND;
  *imageStart = csm->rom_.data();
  *imageSize = csm->rom_.size();
  return EFI_SUCCESS;
}

// The CSM writes its own shadow: the region is opened for the copy and shut again.
UINTN EFIAPI CsmStandIn::CopyLegacyTable(EfiLegacyBiosExt *self, const void *table, UINT16 size, UINT16 alignment, UINT16 location) {
  CsmStandIn *csm = Of(self);
  if (table == nullptr || size == 0 || (location & kLegacyTableInFSegment) == 0) return 0;
  UINT32 at = csm->nextTable_;
  // Rounds up by masking, which needs a power of two: 0xF8013 with alignment 16 becomes 0xF8020.
  if (alignment > 1) at = (at + alignment - 1) & ~UINT32(alignment - 1);
  // Tables may fill the area up to 0xFE000, where the default CSM table begins. A refused copy
  // returns 0 and leaves nextTable_ where it was.
  if (at + size > kFSegment + 0xE000) return 0;
  std::memcpy(csm->memory_.Bytes().data() + at, table, size);
  csm->nextTable_ = at + size;
  csm->copies_.push_back(at);
  return at;
}

EFI_STATUS EFIAPI CsmStandIn::UnlockShadow(EfiLegacyBiosExt *self, UINT32 start, UINT32 length) { return Of(self)->region_.SetLocked(start, length, false); }
EFI_STATUS EFIAPI CsmStandIn::LockShadow(EfiLegacyBiosExt *self, UINT32 start, UINT32 length) { return Of(self)->region_.SetLocked(start, length, true); }

}  // namespace host
