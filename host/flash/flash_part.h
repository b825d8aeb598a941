// The board's boot flash: a NOR part. Erased bytes read 0xFF; programming can only clear bits;
// erasing works on whole blocks; nothing changes unless writes are enabled. A test can script
// failures of single calls and cut the power after any byte programmed or block erased, and the
// image persists in a file so the next boot finds what the last one left.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "uefi/base.h"

namespace host {

struct FlashOptions {
  UINT64 base = kFlashBase;
  UINT64 size = kFlashSize;
  UINT32 blockSize = 0x1000;
  // Where the image persists; empty keeps it in memory only. A file that does not exist yet (or is
  // empty) is created from initialImage; one of another size than the part is refused
  // (std::runtime_error).
  std::string file;
  // The contents of a new part, padded with 0xFF to its size (all 0xFF when empty).
  std::vector<UINT8> initialImage;
};

enum class FlashOp { Erase, Write };

// Something a driver did that a real part would not have done as asked.
struct FlashViolation {
  enum class Kind { SetBit, WriteDisabled, WriteByAddress } kind;
  UINT64 address;
  UINT64 had;     // SetBit: the byte in the part; WriteByAddress: the access width
  UINT64 wanted;  // the value the driver tried to put there
};

class FlashPart {
 public:
  explicit FlashPart(FlashOptions options = {});
  ~FlashPart();
  FlashPart(const FlashPart &) = delete;
  FlashPart &operator=(const FlashPart &) = delete;

  // The flash service's view. Addresses are processor addresses (the part's base, or its virtual
  // base once the operating system has mapped it); a range outside the part is
  // EFI_INVALID_PARAMETER. Erase and Write while writes are disabled: EFI_WRITE_PROTECTED.
  // Program clears the bits the buffer has clear; a byte that would need a bit set comes out as
  // (old AND new), is recorded, and the call answers EFI_DEVICE_ERROR.
  EFI_STATUS Read(UINT64 address, UINT64 size, void *buffer) const;
  EFI_STATUS Erase(UINT64 address, UINT64 size);
  EFI_STATUS Write(UINT64 address, UINT64 size, const void *buffer);
  EFI_STATUS Enable();
  EFI_STATUS Disable();
  bool WriteEnabled() const { return enabled_; }

  // The nth call of op from now (1 = the next) fails with EFI_DEVICE_ERROR after completing
  // unitsDone of its units (bytes for Write, blocks for Erase).
  void FailCall(FlashOp op, UINTN nth, UINT64 unitsDone = 0);
  // After units more units (bytes programmed plus blocks erased) the power fails: the unit in
  // progress is left unfinished, the file is brought up to date, and the boot ends with a
  // PowerCut reset. A block cut in its erase has its first half erased and its second half as it
  // was. A byte cut in its programming keeps its old value.
  void CutPowerAfter(UINT64 units);
  // The nth Erase or Write call from now (the two counted together, 1 = the next) loses power
  // halfway through its units, as CutPowerAfter cuts; a call with no units loses it at once.
  void CutPowerInCall(UINT64 nth);
  void CancelPowerCut() { cutArmed_ = false; }

  // What has been done to the part since it was made (a sweep runs an operation once to count).
  UINT64 BytesProgrammed() const { return bytesProgrammed_; }
  UINT64 BlocksErased() const { return blocksErased_; }
  UINT64 Units() const { return bytesProgrammed_ + blocksErased_; }
  UINT64 EraseCalls() const { return eraseCalls_; }
  UINT64 WriteCalls() const { return writeCalls_; }
  const std::vector<FlashViolation> &Violations() const { return violations_; }
  void ClearViolations() { violations_.clear(); }

  std::span<const UINT8> Image() const { return image_; }
  // Puts bytes into the part outside the NOR rules, as a programmer on the bench would.
  void Program(UINT64 offset, std::span<const UINT8> data);

  UINT64 Base() const { return options_.base; }
  UINT64 Size() const { return options_.size; }
  UINT32 BlockSize() const { return options_.blockSize; }
  void SetVirtualBase(UINT64 virtualBase) { virtualBase_ = virtualBase; }

  // The part as the processor reads it at its base (map it on the bus with MapMmio). Writes by
  // address are refused and recorded.
  IoDevice &Mmio() { return mmio_; }

 private:
  class MmioWindow : public IoDevice {
   public:
    explicit MmioWindow(FlashPart &part) : part_(part) {}
    UINT64 Read(UINT64 offset, UINT32 width) override;
    void Write(UINT64 offset, UINT32 width, UINT64 value) override;

   private:
    FlashPart &part_;
  };
  struct ScriptedFailure {
    FlashOp op;
    UINTN nth;
    UINT64 unitsDone;
  };

  bool Translate(UINT64 address, UINT64 size, UINT64 *offset) const;
  // Counts one unit of work; false when the power fails before it.
  bool Spend();
  bool TakeFailure(FlashOp op, UINT64 *unitsDone);
  [[noreturn]] void PowerFails(UINT64 offset, UINT64 size);
  void Flush(UINT64 offset, UINT64 size);

  FlashOptions options_;
  std::vector<UINT8> image_;
  int fd_ = -1;
  bool enabled_ = false;
  UINT64 virtualBase_ = 0;
  UINT64 bytesProgrammed_ = 0, blocksErased_ = 0, eraseCalls_ = 0, writeCalls_ = 0;
  bool cutArmed_ = false;
  UINT64 cutBudget_ = 0;
  UINT64 cutCall_ = 0;  // the call CutPowerInCall cuts (counted as EraseCalls + WriteCalls), 0: none
  void ArmCutInCall(UINT64 offset, UINT64 units);
  std::vector<ScriptedFailure> failures_;
  std::vector<FlashViolation> violations_;
  MmioWindow mmio_{*this};
};

}  // namespace host
