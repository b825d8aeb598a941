// The group tables: the three the boot manager hands the fixed-boot-order driver, and the ones in
// use once the driver has handed its own back.
#include "boot/boot_manager.h"
#include "boot/groups/fixed_boot_order.h"

namespace boot {

namespace {

constexpr UINT8 kUsb = 0x02;
constexpr UINT8 kUsbKeyAttr = 0x06;

#define FBO_LEGACY_ROWS                                                                                                     \
  {kFboHardDisk, 2, kFboAnyPort, kFboMapAttrDisk}, {kFboCdDvd, 3, kFboAnyPort, 0}, {kFboUsbHardDisk, 2, kFboAnyPort, kUsb}, \
      {kFboUsbCdDvd, 3, kFboAnyPort, kUsb}, {kFboUsbKey, 2, kFboAnyPort, kUsbKeyAttr}, {kFboUsbFloppy, 1, kFboAnyPort, kUsb},  \
      {kFboUsbLan, 6, kFboAnyPort, kUsb}, {kFboNetwork, 6, kFboAnyPort, 0}
#define FBO_UEFI_ROWS                                                                                                   \
  {kFboUefiHardDisk, 0, kFboAnyPort, kFboMapAttrDisk}, {kFboUefiCdDvd, 0, kFboAnyPort, 0},                              \
      {kFboUefiUsbHardDisk, 0, kFboAnyPort, 0}, {kFboUefiUsbCdDvd, 0, kFboAnyPort, 0}, {kFboUefiUsbKey, 0, kFboAnyPort, 0}, \
      {kFboUefiUsbFloppy, 0, kFboAnyPort, 0}, {kFboUefiUsbLan, 0, kFboAnyPort, 0}, {kFboUefiNetwork, 0, kFboAnyPort, 0},    \
      {kFboUefiApp, 0, kFboAnyPort, 0}

}  // namespace

// The all-zero row ends the map, since its users get a pointer without a length.
const FboDeviceMap kLegacyFboMap[kLegacyMapRows + 1] = {FBO_LEGACY_ROWS, {0, 0, 0, 0}};
const FboDeviceMap kUefiFboMap[kUefiMapRows + 1] = {FBO_UEFI_ROWS, {0, 0, 0, 0}};
const FboDeviceMap kDualFboMap[kDualMapRows + 1] = {FBO_LEGACY_ROWS, FBO_UEFI_ROWS, {0, 0, 0, 0}};

#undef FBO_LEGACY_ROWS
#undef FBO_UEFI_ROWS

// A map with no end row within kMaxFboMapRows + 1 rows counts as empty, which bounds the reading
// of a map the driver supplied.
UINT16 CountFboMapRows(const FboDeviceMap *map) {
  if (map == nullptr) return 0;
  for (UINT16 rows = 0; rows <= kMaxFboMapRows; ++rows)
    if (map[rows].DevType == 0) return rows;
  return 0;
}

// Type 0 is never found, as it ends the map. kFboUefiHardDisk gives row 0 in the built-in UEFI map
// but 8 in the dual one, so a row means something only with its map.
UINT16 FindFboMapRow(const FboDeviceMap *map, UINT16 type) {
  const UINT16 rows = CountFboMapRows(map);
  for (UINT16 row = 0; row < rows; ++row)
    if (map[row].DevType == type) return row;
  return kFboNoRow;
}

// The state is read on each call, so a map set later takes effect at once; until then the built-in
// one serves.
const FboDeviceMap *LegacyMap() {
  const FboState &s = State().fbo;
  return s.legacyMap != nullptr ? s.legacyMap : kLegacyFboMap;
}
const FboDeviceMap *UefiMap() {
  const FboState &s = State().fbo;
  return s.uefiMap != nullptr ? s.uefiMap : kUefiFboMap;
}
const FboDeviceMap *DualMap() {
  const FboState &s = State().fbo;
  return s.dualMap != nullptr ? s.dualMap : kDualFboMap;
}

// Places in the stored list, not rows in use: the built-in dual map fills 17 of 32.
UINTN FboListCapacity(FboList list) { return list == FboList::Dual ? 32 : 16; }

const FboDeviceMap *FboListMap(FboList list) {
  switch (list) {
    case FboList::Legacy: return LegacyMap();
    case FboList::Uefi: return UefiMap();
    case FboList::Dual: return DualMap();
  }
  // Reached only by a value outside the enumeration; CountFboMapRows takes the null as an empty
  // map.
  return nullptr;
}

}  // namespace boot
