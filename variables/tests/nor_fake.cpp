#include "variables/tests/nor_fake.h"

#include <cstring>

#include "host/core/reset.h"

namespace nvramtest {

namespace {
NorFlash *gCurrent = nullptr;  // the part the context-free QelFlash table talks to

EFI_STATUS EFIAPI TableRead(UINTN a, UINTN s, void *b) { return gCurrent->Read(a, s, b); }
EFI_STATUS EFIAPI TableErase(UINTN a, UINTN s) { return gCurrent->Erase(a, s); }
EFI_STATUS EFIAPI TableWrite(UINTN a, UINTN s, const void *b) { return gCurrent->Write(a, s, b); }
EFI_STATUS EFIAPI TableEnable() { return gCurrent->Enable(); }
EFI_STATUS EFIAPI TableDisable() { return gCurrent->Disable(); }
}  // namespace

NorFlash::NorFlash(UINT64 base, UINT64 size, UINT64 blockSize)
    : base_(base), blockSize_(blockSize), bytes_(size, 0xFF) {
  table_ = QelFlash{TableRead, TableErase, TableWrite, nullptr, TableEnable, TableDisable};
  gCurrent = this;
}

NorFlash::~NorFlash() {
  if (gCurrent == this) gCurrent = nullptr;
}

QelFlash *NorFlash::Table() { return &table_; }
void NorFlash::MakeCurrent() { gCurrent = this; }

void NorFlash::StartCounting(UINT64 budget) {
  counting_ = true;
  units_ = 0;
  budget_ = budget;
}

bool NorFlash::Spend() {
  if (!counting_) return false;
  if (units_ == budget_) return true;
  ++units_;
  return false;
}

bool NorFlash::InRange(UINTN address, UINTN size) const {
  return address >= base_ && size <= bytes_.size() && address - base_ <= bytes_.size() - size;
}

EFI_STATUS NorFlash::Read(UINTN address, UINTN size, void *buffer) {
  if (!InRange(address, size)) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, At(address), size);
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::Erase(UINTN address, UINTN size) {
  if (!enabled_) return EFI_WRITE_PROTECTED;
  if (!InRange(address, size)) return EFI_INVALID_PARAMETER;
  if (failErases_ != 0) {
    if (failEraseAfter_ == 0) {
      --failErases_;
      return EFI_DEVICE_ERROR;
    }
    --failEraseAfter_;
  }
  const UINT64 first = (address - base_) / blockSize_ * blockSize_;
  const UINT64 last = address - base_ + size;
  for (UINT64 block = first; block < last; block += blockSize_) {
    if (Spend()) {
      std::memset(bytes_.data() + block, 0xFF, blockSize_ / 2);
      host::RaiseReset(host::ResetCause::PowerCut, EfiResetCold, EFI_SUCCESS, "power cut during erase");
    }
    std::memset(bytes_.data() + block, 0xFF, blockSize_);
  }
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::Write(UINTN address, UINTN size, const void *buffer) {
  if (!enabled_) return EFI_WRITE_PROTECTED;
  if (!InRange(address, size)) return EFI_INVALID_PARAMETER;
  if (failWrites_ != 0) {
    if (failWriteAfter_ == 0) {
      --failWrites_;
      const UINT8 *source = static_cast<const UINT8 *>(buffer);
      for (UINTN i = 0; i < size && i < failPartial_; ++i) At(address)[i] &= source[i];
      return EFI_DEVICE_ERROR;
    }
    --failWriteAfter_;
  }
  ++writes_;
  const UINT8 *source = static_cast<const UINT8 *>(buffer);
  UINT8 *target = At(address);
  for (UINTN i = 0; i < size; ++i) {
    if (Spend()) host::RaiseReset(host::ResetCause::PowerCut, EfiResetCold, EFI_SUCCESS, "power cut during program");
    target[i] &= source[i];
  }
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::Enable() {
  if (failEnable_) return EFI_DEVICE_ERROR;
  enabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::Disable() {
  enabled_ = false;
  return EFI_SUCCESS;
}

}  // namespace nvramtest
