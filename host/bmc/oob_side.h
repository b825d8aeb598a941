// The BMC's out-of-band side of the board, as the firmware meets it:
// - OobVariableSide: the variables the BMC wants written, handed to every installed instance of
//   HvxOobUpdatePlatformVariableGuid at one point of the boot manager's run (the setup engine's
//   pause before a given step), with each instance's status kept for the runner and the tests;
// - PauseHookStandIn: the setup engine's pause hook (QelPause), called before every step of the
//   boot manager's control flow, counting the steps and running what is due before one;
// - OobLibraryStandIn: the board maker's OOB library (HvxOobLibrary, version 181, an MD5 digest of
//   the boot-settings image) and the gate protocol whose byte 110 lets digests be compared.
// The boot-settings image itself goes to the BMC model (bmc_model.h) with OEM command 0xA0.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi/boot_settings_image.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/oob_update.h"
#include "uefi/system_table.h"

namespace host {

struct OobVariableWrite {
  std::u16string name;
  EFI_GUID guid;
  std::vector<UINT8> data;
};

struct OobWriteResult {
  OobVariableWrite write;
  std::vector<EFI_STATUS> statuses;  // one per instance, in handle order; empty: no instance
  std::vector<UINT8> edited;         // the data as the instances left it
  bool stored = false;               // written to the variable store
};

class OobVariableSide {
 public:
  // Hands each write to every instance: name, GUID and data in boot-services pool (an instance
  // may change the data in place). The results, in the order of the writes.
  static std::vector<OobWriteResult> Deliver(EFI_BOOT_SERVICES *bs, const std::vector<OobVariableWrite> &writes);
  // The same, then the BMC stores what the instances left of each write that every instance
  // accepted (EFI_SUCCESS from each, at least one instance): with the attributes the variable has,
  // NV+BS for a new one. A write an instance refused is not stored. The data goes along one
  // buffer per write, so an instance sees what the ones before it edited.
  static std::vector<OobWriteResult> DeliverAndStore(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt, const std::vector<OobVariableWrite> &writes);
};

class PauseHookStandIn {
 public:
  explicit PauseHookStandIn(EFI_BOOT_SERVICES *bs);
  PauseHookStandIn(const PauseHookStandIn &) = delete;
  PauseHookStandIn &operator=(const PauseHookStandIn &) = delete;

  EFI_STATUS Install();
  // `action` runs at the pause before step `step` (the step-th call, counting from 0).
  void Before(UINTN step, std::function<void()> action) { actions_[step].push_back(std::move(action)); }
  UINTN Pauses() const { return pauses_; }

 private:
  struct Wrapper {
    QelPause protocol;
    PauseHookStandIn *owner;
  };
  static void EFIAPI Pause(QelPause *self);

  EFI_BOOT_SERVICES *bs_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  UINTN pauses_ = 0;
  std::map<UINTN, std::vector<std::function<void()>>> actions_;
};

class OobLibraryStandIn {
 public:
  struct Options {
    UINT32 version = kHvxOobLibraryVersion;
    bool gate = true;         // install the gate protocol
    UINT8 compareDigest = 1;  // its byte 110
  };
  OobLibraryStandIn(EFI_BOOT_SERVICES *bs, Options options);
  OobLibraryStandIn(const OobLibraryStandIn &) = delete;
  OobLibraryStandIn &operator=(const OobLibraryStandIn &) = delete;

  EFI_STATUS Install();
  UINTN DigestCalls() const { return digestCalls_; }
  // The digest the library computes (MD5).
  static std::vector<UINT8> Digest(const void *data, size_t size);

 private:
  static EFI_STATUS EFIAPI ComputeDigest(const void *image, UINTN size, UINT8 *digest);
  static OobLibraryStandIn *current_;
  EFI_BOOT_SERVICES *bs_;
  Options options_;
  HvxOobLibrary library_{};
  HvxOobGate gate_{};
  UINTN digestCalls_ = 0;
};

}  // namespace host
