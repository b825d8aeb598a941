// The BMC's out-of-band side of the board, as the firmware meets it:
// - OobVariableSide: the variables the BMC wants written, handed to every installed instance of
//   HvxOobUpdatePlatformVariableGuid at one point of the boot manager's run (the setup engine's
//   pause before a given step), with each instance's status kept for the runner and the tests;
// - PauseHookStandIn: the setup engine's pause hook (QelPause), called before every step of the
//   boot manager's control flow, counting the steps and running what is due before one;
// - OobLibraryStandIn: the board maker's OOB library (HvxOobLibrary, version 181, an MD5 digest of
//   the boot-settings image) and the gate protocol whose byte 110 lets digests be compared.
// - OobUploadSide: the out-of-band tool's uploads: the upload fields the firmware's forms name
//   ("$HVXFUnn$" help texts, read through the form browser stand-in), the VEQ_FILES write of the
//   files those fields ask for, the keys handed to HvxSecureKeyOobProtocol, and HvxOobDataReady
//   installed once the data is delivered.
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

// A file the out-of-band tool uploads (one VEQ_FILES record) and a key it hands over.
struct OobFileUpload {
  UINT8 fileId = 0;
  std::vector<UINT8> contents;
};
struct OobKeyHandOver {
  UINT8 type = 0;
  std::vector<UINT8> data;
};

// An upload field of a form the firmware published.
struct OobUploadField {
  std::string formset;  // the form set's title
  UINT16 questionId = 0;
  UINT8 fileId = 0;
  std::string prompt, keyword;  // the keyword: the prompt's string in the x-UEFI-QEL package
};

class OobUploadSide {
 public:
  // Every string question whose help text starts with an upload mark, in the order the form
  // browser finds them.
  static std::vector<OobUploadField> FindUploadFields(EFI_BOOT_SERVICES *bs);
  // The VEQ_FILES data of the files: records back to back (a file over 0xFFFF bytes is cut).
  static std::vector<UINT8> VeqFiles(const std::vector<OobFileUpload> &files);
  // The delivery: the files whose id an upload field names go to every hook instance as one
  // VEQ_FILES write (one buffer passed along in handle order, so an instance sees what the ones
  // before it edited), the edited data is stored (boot-service access), and HvxOobDataReady is
  // installed. Each step is a line of the log.
  static void Deliver(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt, const std::vector<OobFileUpload> &files, std::vector<std::string> &log);
  // Installs HvxOobDataReady on a new handle.
  static EFI_STATUS SignalDataReady(EFI_BOOT_SERVICES *bs);
  // Hands the key to HvxSecureKeyOobProtocol; on success it does not return (the board resets).
  static EFI_STATUS EnrollKey(EFI_BOOT_SERVICES *bs, const OobKeyHandOver &key, std::vector<std::string> &log);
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
