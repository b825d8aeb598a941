// A stand-in for the board maker's platform driver (HavroxDriver): its first member fills the
// board-information record from the board's identity. A test can make it fail, or change the
// record it hands out.
#pragma once

#include <array>

#include "host/core/protocol_db.h"
#include "uefi/protocol/havrox_driver.h"

namespace host {

// The record this board hands out: "$HVX", version 1, its length, board ID 0x1100, revision
// 0x0102, SKU 1, platform "HX" 0x11 0x00, the board's MAC address, the baseboard's serial number.
std::array<UINT8, kBoardInfoRecordSize> BoardInfoRecord();

class HavroxDriverStandIn {
 public:
  HavroxDriverStandIn();
  ~HavroxDriverStandIn();
  HavroxDriverStandIn(const HavroxDriverStandIn &) = delete;
  HavroxDriverStandIn &operator=(const HavroxDriverStandIn &) = delete;

  // On a new handle.
  EFI_STATUS Install(ProtocolDb &db);
  HavroxDriver *Protocol() { return &wrapper_.protocol; }

  std::array<UINT8, kBoardInfoRecordSize> record = BoardInfoRecord();
  // What GetBoardInfo answers; anything but EFI_SUCCESS leaves the caller's buffer as it was.
  EFI_STATUS answer = EFI_SUCCESS;
  int Calls() const { return calls_; }

 private:
  struct Wrapper {
    HavroxDriver protocol;
    HavroxDriverStandIn *owner;
  };
  static EFI_STATUS EFIAPI GetBoardInfo(HavroxDriver *self, UINTN recordSize, void *record);
  Wrapper wrapper_;
  EFI_HANDLE handle_ = nullptr;
  int calls_ = 0;
};

}  // namespace host
