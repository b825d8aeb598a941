/*
 * Defines the slot and device location values; 0x0029, for example, is bus 0, device 5, function 1
 * (5 << 3 | 1).
 */
#include "host/board/slot_table.h"

namespace host {

void DefineBoardSlotTable(PcdStore &pcd) {
  constexpr UINT32 kSlots[8] = {0x0029, 0x0019, 0, 0, 0, 0, 0, 0};
  for (UINTN i = 0; i < 8; ++i) pcd.Define(nullptr, kPcdSlotLocationFirst + i, PcdType::U32, kSlots[i]);
  pcd.Define(nullptr, kPcdSlotDivisorLow, PcdType::U8, 4);
  pcd.Define(nullptr, kPcdSlotDivisorHigh, PcdType::U8, 4);
  pcd.Define(nullptr, kPcdSlotDieCount, PcdType::U8, 1);
  constexpr UINT32 kPositions[5] = {0x0009, 0x0041, 0x0042, 0x10004, 0x002A};
  // Positions past the five listed are still defined, with the value 0.
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) pcd.Define(nullptr, kPcdDeviceLocations[i], PcdType::U32, i < 5 ? kPositions[i] : 0);
}

}  // namespace host
