// A stand-in for the board maker's SMM flash service: HvxSwSmiFlash in DXE announces it, and its
// software SMI 0xE9 handler writes the flash block a SWSMIVAR_DATA request names. It writes only
// the DMI edits' 64 KB block at 0xFFB70000, from a buffer in firmware memory outside SMRAM;
// everything else is refused and counted, so a test can tell.
#pragma once

#include "host/flash/flash_part.h"
#include "host/platform.h"

namespace host {

class SwSmiFlashStandIn {
 public:
  SwSmiFlashStandIn(HostPlatform &platform, FlashPart &flash) : platform_(platform), flash_(flash) {}
  ~SwSmiFlashStandIn();
  SwSmiFlashStandIn(const SwSmiFlashStandIn &) = delete;
  SwSmiFlashStandIn &operator=(const SwSmiFlashStandIn &) = delete;

  EFI_STATUS Install();

  int Writes() const { return writes_; }
  int Refusals() const { return refusals_; }
  // A test's flash that takes the SMI but writes nothing.
  void SetIgnoresRequests(bool ignores) { ignores_ = ignores; }

 private:
  static EFI_STATUS EFIAPI Handler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
  void Serve();

  static SwSmiFlashStandIn *current_;
  HostPlatform &platform_;
  FlashPart &flash_;
  EFI_HANDLE dxeHandle_ = nullptr;
  EFI_HANDLE smmHandle_ = nullptr;
  int writes_ = 0, refusals_ = 0;
  bool ignores_ = false;
};

}  // namespace host
