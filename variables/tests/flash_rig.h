// The board's flash part (host/flash) as the engine's tests use it: the part with its NOR rules,
// faults and power cuts, bound to a QelFlash table, plus the few views a test needs (bytes at an
// address, a snapshot to start each cut from, a count of work since a point).
#pragma once

#include <vector>

#include "host/flash/flash_part.h"
#include "host/flash/flash_services.h"

namespace nvramtest {

class FlashRig {
 public:
  FlashRig(UINT64 base, UINT64 size, UINT32 blockSize, std::vector<UINT8> initial = {});

  const QelFlash *Table() const { return services_.Table(); }
  host::FlashPart &Part() { return part_; }

  const UINT8 *At(UINT64 address) const { return part_.Image().data() + (address - base_); }
  std::vector<UINT8> Snapshot() const { return {part_.Image().begin(), part_.Image().end()}; }
  void Restore(const std::vector<UINT8> &image) { part_.Program(0, image); }
  // Changes one byte outside the NOR rules, as another writer or a bench programmer would.
  void Poke(UINT64 address, UINT8 value) { part_.Program(address - base_, std::span<const UINT8>(&value, 1)); }

  // Counts units (bytes programmed, blocks erased) from here; with a budget the power fails
  // after that many more.
  void StartCounting(UINT64 budget = UINT64(-1));
  void StopCounting() { part_.CancelPowerCut(); }
  UINT64 Units() const { return part_.Units() - start_; }

  // The write (or erase) `after` calls from now fails, after `partial` of its units.
  void FailWrite(UINTN after, UINT64 partial = 0) { part_.FailCall(host::FlashOp::Write, after + 1, partial); }
  void FailErase(UINTN after) { part_.FailCall(host::FlashOp::Erase, after + 1); }

  UINT64 Writes() const { return part_.WriteCalls(); }
  void Disable() { part_.Disable(); }

 private:
  UINT64 base_;
  host::FlashPart part_;
  host::FlashServices services_;
  UINT64 start_ = 0;
};

}  // namespace nvramtest
