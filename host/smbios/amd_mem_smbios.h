// A stand-in for the chip maker's memory SMBIOS services (AmdMemSmbiosServices): the memory data of
// the board's DIMMs and empty positions (uefi/protocol/amd_mem_smbios.h), and the producer that
// makes sure the table has a physical-memory array and calls the board's builder once per slot
// position. Tests change the DIMMs, the raw data or the answers.
#pragma once

#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/amd_mem_smbios.h"

namespace host {

struct DimmSpec {
  UINT8 socket = 0, channel = 0, slot = 0;
  UINT8 memoryType = 0x1A;     // DDR4
  UINT32 sizeMiB = 32768;      // 0: a position without a working module (configured speed 0)
  UINT16 speedMhz = 1600;      // 3200 MT/s
  UINT8 makerBank = 0x80;      // continuation count with its parity bit
  UINT8 makerCode = 0x2C;      // Micron
  std::string serial = "1A2B3C4D";
  std::string part = "36ASF4G72PZ-3G2R1";
  std::string firmware = "0102";
  UINT8 location = 0x05, year = 0x21, week = 0x47;
};

// The default board: eight channels of two positions, a 32 GiB 3200 MT/s RDIMM in the first
// position of each channel (Micron, with a Samsung, an SK Hynix and a Kingston among them), the
// second positions empty.
std::vector<DimmSpec> BoardDimms();
inline constexpr UINT8 kBoardMemoryChannels = 8;
inline constexpr UINT8 kBoardMemorySlots = 2;

// The memory data for the DIMMs (a size of 0: the position's type is set, without a working
// module); positions no DIMM names are absent (dword 0x34 zero).
std::vector<UINT8> MemoryData(const std::vector<DimmSpec> &dimms);

class AmdMemSmbiosStandIn {
 public:
  explicit AmdMemSmbiosStandIn(std::vector<UINT8> data = MemoryData(BoardDimms()));
  AmdMemSmbiosStandIn(const AmdMemSmbiosStandIn &) = delete;
  AmdMemSmbiosStandIn &operator=(const AmdMemSmbiosStandIn &) = delete;

  EFI_STATUS Install(ProtocolDb &db);
  AmdMemSmbiosServices *Protocol() { return &wrapper_.protocol; }

  std::vector<UINT8> data;  // amd_mem::kDataSize bytes
  UINT8 sockets = 1, channels = kBoardMemoryChannels, slots = kBoardMemorySlots;
  EFI_STATUS getAnswer = EFI_SUCCESS;  // GetMemoryData fails with this (the buffer untouched)
  int GetCalls() const { return getCalls_; }
  // The builder's status for each slot position, in call order.
  const std::vector<EFI_STATUS> &BuilderResults() const { return results_; }
  UINT16 ArrayHandle() const { return arrayHandle_; }

 private:
  struct Wrapper {
    AmdMemSmbiosServices protocol;
    AmdMemSmbiosStandIn *owner;
  };
  static EFI_STATUS EFIAPI AddMemoryRecords(AmdMemSmbiosServices *self, const EFI_SMBIOS_PROTOCOL *smbios, AMD_ADD_SMBIOS_TYPE17 builder);
  static EFI_STATUS EFIAPI GetMemoryData(AmdMemSmbiosServices *self, void *buffer);
  Wrapper wrapper_;
  EFI_HANDLE handle_ = nullptr;
  int getCalls_ = 0;
  std::vector<EFI_STATUS> results_;
  UINT16 arrayHandle_ = 0xFFFF;
};

}  // namespace host
