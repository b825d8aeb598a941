// The shadowed legacy BIOS area (0xC0000-0xFFFFF of low memory) and the CSM parts the SMBIOS
// store reads:
// - LegacyRegionStandIn: PI's legacy region protocol over the chip's write protection of the area
//   (16 KiB blocks, locked unless unlocked); writes also go through where the processor's fixed
//   MTRRs send them to DRAM. It sets the low memory's write gate.
// - CsmStandIn: the CSM's table in the F segment (found through the word at 0xFFF4C: the "IFE$"
//   signature, the room for the SMBIOS entry-point copies, the field for the SMBIOS module's
//   address) and the legacy BIOS extension protocol with that module among its embedded ROMs.
// Boards with a CSM (and tests) add them; the default board has none.
#pragma once

#include <vector>

#include "host/core/protocol_db.h"
#include "host/devices/cpu.h"
#include "host/legacy/legacy_bios.h"
#include "uefi/protocol/legacy_bios_ext.h"
#include "uefi/protocol/legacy_region.h"

namespace host {

class LegacyRegionStandIn {
 public:
  static constexpr UINT32 kBase = 0xC0000;
  static constexpr UINT32 kGranularity = 0x4000;
  static constexpr UINT32 kBlocks = (0x100000 - kBase) / kGranularity;

  // `cpu` may be null: then only the protocol's locks decide.
  LegacyRegionStandIn(LegacyLowMemory &memory, const CpuModel *cpu);
  ~LegacyRegionStandIn();
  LegacyRegionStandIn(const LegacyRegionStandIn &) = delete;
  LegacyRegionStandIn &operator=(const LegacyRegionStandIn &) = delete;

  EFI_STATUS Install(ProtocolDb &db);
  EFI_LEGACY_REGION2_PROTOCOL *Protocol() { return &wrapper_.protocol; }

  bool WriteEnabled(UINT64 address) const;
  // The chip's side, as firmware outside the protocol (the CSM) reaches it.
  EFI_STATUS SetLocked(UINT32 start, UINT32 length, bool locked);
  bool AllLocked() const;

  struct Call {
    bool unlock;
    UINT32 start, length;
  };
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  struct Wrapper {
    EFI_LEGACY_REGION2_PROTOCOL protocol;
    LegacyRegionStandIn *owner;
  };
  static LegacyRegionStandIn *Of(EFI_LEGACY_REGION2_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI Decode(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity, BOOLEAN *on);
  static EFI_STATUS EFIAPI Lock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  static EFI_STATUS EFIAPI BootLock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  static EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  static EFI_STATUS EFIAPI GetInfo(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 *descriptorCount, EFI_LEGACY_REGION_DESCRIPTOR **descriptor);

  LegacyLowMemory &memory_;
  const CpuModel *cpu_;
  bool locked_[kBlocks];
  std::vector<Call> calls_;
  Wrapper wrapper_{};
};

struct CsmLayout {
  UINT16 table = 0xE000;           // the table's offset in the F segment (the word at 0xFFF4C)
  UINT16 signature = 0xE100;       // where "IFE$" lies (the table's word at +0x18)
  UINT16 entryPointRoom = 0xE120;  // 0x40 bytes for the 2.x copy and, 0x20 after it, the 3.x copy (+0x1A)
  UINT16 romAddressField = 0xE1A0; // the word that receives the SMBIOS module's address (+0x10)
  bool signatureOk = true;         // false: the signature is missing
};

class CsmStandIn {
 public:
  static constexpr UINT64 kTablePointer = 0xFFF4C;
  static constexpr UINT32 kFSegment = 0xF0000;
  // Where CopyLegacyTable puts tables in the F segment.
  static constexpr UINT32 kTableArea = 0xF8000;

  CsmStandIn(LegacyLowMemory &memory, LegacyRegionStandIn &region, CsmLayout layout = {});
  CsmStandIn(const CsmStandIn &) = delete;
  CsmStandIn &operator=(const CsmStandIn &) = delete;

  // Writes the CSM's table into the F segment, as the CSM's own image lies there.
  void LayOut();
  EFI_STATUS InstallExtension(ProtocolDb &db);
  EfiLegacyBiosExt *Extension() { return &wrapper_.protocol; }

  const CsmLayout &Layout() const { return layout_; }
  // The SMBIOS module GetEmbeddedRom hands out; the addresses CopyLegacyTable returned.
  std::vector<UINT8> &SmbiosRom() { return rom_; }
  const std::vector<UINT64> &Copies() const { return copies_; }
  UINT64 EntryPointCopy2() const { return kFSegment + layout_.entryPointRoom; }
  UINT64 EntryPointCopy3() const { return kFSegment + layout_.entryPointRoom + 0x20; }
  UINT16 RomAddressWord() const;

 private:
  struct Wrapper {
    EfiLegacyBiosExt protocol;
    CsmStandIn *owner;
  };
  static CsmStandIn *Of(EfiLegacyBiosExt *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI GetEmbeddedRom(EfiLegacyBiosExt *self, UINT16 module, UINT16 vendorId, UINT16 deviceId, void **imageStart, UINTN *imageSize);
  static UINTN EFIAPI CopyLegacyTable(EfiLegacyBiosExt *self, const void *table, UINT16 size, UINT16 alignment, UINT16 location);
  static EFI_STATUS EFIAPI UnlockShadow(EfiLegacyBiosExt *self, UINT32 start, UINT32 length);
  static EFI_STATUS EFIAPI LockShadow(EfiLegacyBiosExt *self, UINT32 start, UINT32 length);

  LegacyLowMemory &memory_;
  LegacyRegionStandIn &region_;
  CsmLayout layout_;
  std::vector<UINT8> rom_;
  std::vector<UINT64> copies_;
  UINT32 nextTable_ = kTableArea;
  Wrapper wrapper_{};
};

}  // namespace host
