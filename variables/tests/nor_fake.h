// A small NOR flash for the engine's tests: erase sets whole blocks to 0xFF, programming only
// clears bits, nothing changes unless writes are enabled, and the power can be cut after any
// byte programmed or any block erased. The QelFlash table it serves is called without a context,
// as on a board, so the part that answers is the one made current.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/protocol/flash.h"

namespace nvramtest {

class NorFlash {
 public:
  NorFlash(UINT64 base, UINT64 size, UINT64 blockSize);
  ~NorFlash();
  NorFlash(const NorFlash &) = delete;
  NorFlash &operator=(const NorFlash &) = delete;

  QelFlash *Table();
  void MakeCurrent();

  UINT64 Base() const { return base_; }
  std::vector<UINT8> &Bytes() { return bytes_; }
  UINT8 *At(UINT64 address) { return bytes_.data() + (address - base_); }

  // Counts "units" (one byte programmed, one block erased) from now on; with a budget, the power
  // goes when the budget is used up: a program stops after the bytes before the cut, an erase
  // leaves its block half erased, and host::ResetException is thrown.
  void StartCounting(UINT64 budget = UINT64(-1));
  UINT64 Units() const { return units_; }
  void StopCounting() { counting_ = false; }

  // The next `count` writes (or erases) after `after` successful ones fail with a device error; a
  // failing write programs its first `partial` bytes before it gives up.
  void FailWrites(UINT64 after, UINT64 count = 1, UINT64 partial = 0) {
    failWriteAfter_ = after, failWrites_ = count, failPartial_ = partial;
  }
  void FailErases(UINT64 after, UINT64 count = 1) { failEraseAfter_ = after, failErases_ = count; }
  void FailEnable(bool fail) { failEnable_ = fail; }

  bool Enabled() const { return enabled_; }
  UINT64 Writes() const { return writes_; }

  EFI_STATUS Read(UINTN address, UINTN size, void *buffer);
  EFI_STATUS Erase(UINTN address, UINTN size);
  EFI_STATUS Write(UINTN address, UINTN size, const void *buffer);
  EFI_STATUS Enable();
  EFI_STATUS Disable();

 private:
  bool InRange(UINTN address, UINTN size) const;
  bool Spend();  // true when the power goes with this unit

  UINT64 base_, blockSize_;
  std::vector<UINT8> bytes_;
  QelFlash table_{};
  bool enabled_ = false;
  bool counting_ = false;
  UINT64 units_ = 0, budget_ = 0;
  UINT64 failWriteAfter_ = 0, failWrites_ = 0, failPartial_ = 0, failEraseAfter_ = 0, failErases_ = 0;
  bool failEnable_ = false;
  UINT64 writes_ = 0;
};

}  // namespace nvramtest
