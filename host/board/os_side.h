// The operating system's side of the hand-off: it leaves boot services, sets the virtual address
// map (run-time memory at physical + kVirtualOffset) and from then on reaches the firmware only
// through the run-time services, as a kernel does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/board/dmi_utility.h"
#include "host/platform.h"

namespace host {

struct OsSideOptions {
  // A snapshot of the run-time variables as efivarfs files, written at the hand-off and again
  // when the command is done (not written when empty).
  std::string efivarsDir;
  // A command run with EFIVARFS_PATH set to the live efivarfs (efivarfs_mount.h), also mounted at
  // /sys/firmware/efi/efivars for it. Where that cannot be mounted, it works on a folder of files
  // (efivarsDir, or a temporary one) and what it changed there goes to the firmware through
  // SetVariable once it has exited.
  std::string command;
  // When the OS side ends: the SMBIOS table as the OS found it, as dmidecode dumps
  // (smbios3.bin, smbios2.bin).
  std::string smbiosDir;
  // String changes a DMI utility makes through the PnP SMBIOS functions once the command is done
  // (before the SMBIOS dump, which then shows them).
  std::vector<DmiStringEdit> dmiStrings;
};

// Where the OS side says what reached the firmware, one line at a time, as it happens.
using OsLog = std::function<void(const std::string &line)>;

// What the runner asked the OS side to do; the OS loader program reads it when it runs.
OsSideOptions &CurrentOsSideOptions();

// Returns the run-time services table as the OS sees it after the virtual address change.
EFI_RUNTIME_SERVICES *EnterOperatingSystem(HostPlatform &platform, EFI_HANDLE loaderImage);

// What the runner's OS does once it runs: writes the snapshot, runs the command on the firmware's
// variables (each SetVariable it caused is logged, refused ones with their status), and writes
// the snapshot again so that it shows what the firmware kept. Returns false when a folder cannot
// be written.
bool RunOsSide(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, const OsLog &log);

}  // namespace host
