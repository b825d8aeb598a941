/*
 * Holds the part as a byte vector and, when a file is named, copies each changed range to it
 * before the call ends. Read, Erase and Write turn a processor address into an offset with
 * Translate. Erase and Write then check the write enable, count the call, and only then look for a
 * scheduled cut or scripted failure, because both are matched against the new count. They work
 * unit by unit, asking Spend before a unit is changed; a cut leaves through PowerFails, which
 * throws and does not return.
 */
#include "host/flash/flash_part.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/core/reset.h"

namespace host {

namespace {

[[noreturn]] void IoFailure(const std::string &what, const std::string &file) {
  throw std::runtime_error("flash: " + what + " " + file + ": " + std::strerror(errno));
}

}  // namespace

FlashPart::FlashPart(FlashOptions options) : options_(std::move(options)) {
  if (options_.size == 0 || options_.blockSize == 0 || options_.size % options_.blockSize != 0)
    throw std::invalid_argument("flash: the size must be a whole number of blocks");
  image_.assign(options_.size, 0xFF);
  std::copy_n(options_.initialImage.begin(), std::min<UINT64>(options_.initialImage.size(), options_.size), image_.begin());
  options_.initialImage.clear();
  options_.initialImage.shrink_to_fit();
  if (options_.file.empty()) return;

  fd_ = ::open(options_.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) IoFailure("cannot open", options_.file);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) IoFailure("cannot stat", options_.file);
  if (st.st_size == 0) {
    // A new or empty file gets the full image, so its length matches the part at the next start.
    Flush(0, options_.size);
    return;
  }
  // An existing file is the part as the last boot left it. One of another size is some other
  // image: refused, never cut or padded to fit.
  if (static_cast<UINT64>(st.st_size) != options_.size) {
    ::close(fd_);
    // Closed and cleared by hand because a constructor that throws gets no destructor call.
    fd_ = -1;
    throw std::runtime_error("flash: " + options_.file + " holds " + std::to_string(st.st_size) + " bytes, the part " +
                             std::to_string(options_.size));
  }
  UINT64 done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped. What it
  // reads replaces the initial image.
  while (done < options_.size) {
    ssize_t n = ::pread(fd_, image_.data() + done, options_.size - done, static_cast<off_t>(done));
    if (n <= 0) IoFailure("cannot read", options_.file);
    done += static_cast<UINT64>(n);
  }
}

FlashPart::~FlashPart() {
  if (fd_ >= 0) ::close(fd_);
}

void FlashPart::Flush(UINT64 offset, UINT64 size) {
  if (fd_ < 0) return;
  UINT64 done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, image_.data() + offset + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) IoFailure("cannot write", options_.file);
    done += static_cast<UINT64>(n);
  }
}

// Tries the physical base first, then the virtual one if set, and writes offset only on success.
// In a 0x10000-byte part, offset 0xFFF1 with size 16 fails since only 15 bytes remain, while size
// 0 at 0x10000 passes.
bool FlashPart::Translate(UINT64 address, UINT64 size, UINT64 *offset) const {
  // Checked as sizes so that no sum can wrap.
  auto inside = [&](UINT64 base) {
    if (address < base) return false;
    UINT64 start = address - base;
    if (start > options_.size || size > options_.size - start) return false;
    *offset = start;
    return true;
  };
  return inside(options_.base) || (virtualBase_ != 0 && inside(virtualBase_));
}

EFI_STATUS FlashPart::Read(UINT64 address, UINT64 size, void *buffer) const {
  UINT64 offset = 0;
  if ((buffer == nullptr && size != 0) || !Translate(address, size, &offset)) return EFI_INVALID_PARAMETER;
  if (size != 0) std::memcpy(buffer, image_.data() + offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::Enable() {
  enabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS FlashPart::Disable() {
  enabled_ = false;
  return EFI_SUCCESS;
}

void FlashPart::FailCall(FlashOp op, UINTN nth, UINT64 unitsDone) {
  if (nth == 0) return;
  // Stored as an absolute call number: after three writes, nth 2 becomes 5, which TakeFailure
  // compares with the running count.
  UINT64 calls = op == FlashOp::Erase ? eraseCalls_ : writeCalls_;
  failures_.push_back({op, static_cast<UINTN>(calls + nth), unitsDone});
}

bool FlashPart::TakeFailure(FlashOp op, UINT64 *unitsDone) {
  UINT64 call = op == FlashOp::Erase ? eraseCalls_ : writeCalls_;
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op == op && it->nth == call) {
      *unitsDone = it->unitsDone;
      failures_.erase(it);
      return true;
    }
  }
  return false;
}

void FlashPart::CutPowerAfter(UINT64 units) {
  cutArmed_ = true;
  cutBudget_ = units;
}

void FlashPart::CutPowerInCall(UINT64 nth) { cutCall_ = nth == 0 ? 0 : eraseCalls_ + writeCalls_ + nth; }

void FlashPart::ArmCutInCall(UINT64 offset, UINT64 units) {
  if (cutCall_ == 0 || eraseCalls_ + writeCalls_ != cutCall_) return;
  cutCall_ = 0;
  // With no units the caller's loop never reaches Spend, so the cut happens here.
  if (units == 0) PowerFails(offset, 0);
  // Eight bytes give a budget of 4, so the fifth is cut; one block gives 0, so that block itself
  // is left half erased.
  CutPowerAfter(units / 2);
}

bool FlashPart::Spend() {
  if (!cutArmed_) return true;
  if (cutBudget_ == 0) return false;
  --cutBudget_;
  return true;
}

void FlashPart::PowerFails(UINT64 offset, UINT64 size) {
  // State is settled and the file written before RaiseReset, since nothing after it runs. The
  // object stays usable for a caller that catches the reset.
  cutArmed_ = false;
  enabled_ = false;
  Flush(offset, size);
  RaiseReset(ResetCause::PowerCut, EfiResetCold, EFI_SUCCESS,
             "power cut after " + std::to_string(Units()) + " flash units");
}

EFI_STATUS FlashPart::Erase(UINT64 address, UINT64 size) {
  UINT64 offset = 0;
  if (!Translate(address, size, &offset) || offset % options_.blockSize != 0 || size % options_.blockSize != 0)
    return EFI_INVALID_PARAMETER;
  if (!enabled_) {
    violations_.push_back({FlashViolation::Kind::WriteDisabled, address, 0, 0xFF});
    return EFI_WRITE_PROTECTED;
  }
  ++eraseCalls_;
  ArmCutInCall(offset, size / options_.blockSize);
  UINT64 failAfter = 0;
  bool fails = TakeFailure(FlashOp::Erase, &failAfter);
  UINT64 blocks = size / options_.blockSize;
  for (UINT64 i = 0; i < blocks; ++i) {
    UINT64 block = offset + i * options_.blockSize;
    // Tested before Spend, so a scripted failure wins over a cut at the same unit. If failAfter is
    // not below the block count, the loop finishes and the last line still answers the error.
    if (fails && i == failAfter) {
      Flush(offset, i * options_.blockSize);
      return EFI_DEVICE_ERROR;
    }
    if (!Spend()) {
      std::fill_n(image_.begin() + static_cast<std::ptrdiff_t>(block), options_.blockSize / 2, 0xFF);
      // The range includes the half-erased block, which blocksErased_ does not count.
      PowerFails(offset, (i + 1) * options_.blockSize);
    }
    std::fill_n(image_.begin() + static_cast<std::ptrdiff_t>(block), options_.blockSize, 0xFF);
    ++blocksErased_;
  }
  Flush(offset, size);
  return fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS FlashPart::Write(UINT64 address, UINT64 size, const void *buffer) {
  UINT64 offset = 0;
  if ((buffer == nullptr && size != 0) || !Translate(address, size, &offset)) return EFI_INVALID_PARAMETER;
  if (!enabled_) {
    violations_.push_back({FlashViolation::Kind::WriteDisabled, address, 0, size != 0 ? *static_cast<const UINT8 *>(buffer) : 0u});
    return EFI_WRITE_PROTECTED;
  }
  ++writeCalls_;
  ArmCutInCall(offset, size);
  UINT64 failAfter = 0;
  bool fails = TakeFailure(FlashOp::Write, &failAfter);
  const auto *source = static_cast<const UINT8 *>(buffer);
  bool setBit = false;
  for (UINT64 i = 0; i < size; ++i) {
    if (fails && i == failAfter) {
      Flush(offset, i);
      return EFI_DEVICE_ERROR;
    }
    // The byte at i is not touched yet, so only the i bytes before it are flushed.
    if (!Spend()) PowerFails(offset, i);
    UINT8 &cell = image_[offset + i];
    // True when a wanted bit is already clear: 0xF0 programmed with 0x7F leaves 0x70. The
    // violation keeps the old value, so it is recorded before the AND, and later bytes are still
    // programmed.
    if ((cell & source[i]) != source[i]) {
      violations_.push_back({FlashViolation::Kind::SetBit, address + i, cell, source[i]});
      setBit = true;
    }
    cell &= source[i];
    ++bytesProgrammed_;
  }
  Flush(offset, size);
  return fails || setBit ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Needs no write enable and counts no call or unit, so scripted failures and cuts do not see it.
void FlashPart::Program(UINT64 offset, std::span<const UINT8> data) {
  if (offset > options_.size || data.size() > options_.size - offset) throw std::out_of_range("flash: program past the part");
  std::copy(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
  Flush(offset, data.size());
}

UINT64 FlashPart::MmioWindow::Read(UINT64 offset, UINT32 width) {
  if (width == 0 || width > 8 || offset > part_.options_.size || width > part_.options_.size - offset) return ~0ull;
  UINT64 value = 0;
  std::memcpy(&value, part_.image_.data() + offset, width);
  return value;
}

void FlashPart::MmioWindow::Write(UINT64 offset, UINT32 width, UINT64 value) {
  // The part sits read-only in the address space: a store there is a driver bug.
  part_.violations_.push_back({FlashViolation::Kind::WriteByAddress, part_.options_.base + offset, width, value});
}

}  // namespace host
