// The operating system's side of the hand-off: it leaves boot services, sets the virtual address
// map (run-time memory at physical + kVirtualOffset) and from then on reaches the firmware only
// through the run-time services, as a kernel does.
#pragma once

#include <string>

#include "host/platform.h"

namespace host {

struct OsSideOptions {
  std::string efivarsDir;  // export the variables there when not empty
  // A command run with EFIVARFS_PATH set to the exported folder (a temporary one when efivarsDir
  // is empty); what it changed there then goes to the firmware through SetVariable.
  std::string command;
  // When the OS side ends: the SMBIOS table as the OS found it, as dmidecode dumps
  // (smbios3.bin, smbios2.bin).
  std::string smbiosDir;
};

// What the runner asked the OS side to do; the OS loader program reads it when it runs.
OsSideOptions &CurrentOsSideOptions();

// Returns the run-time services table as the OS sees it after the virtual address change.
EFI_RUNTIME_SERVICES *EnterOperatingSystem(HostPlatform &platform, EFI_HANDLE loaderImage);

// What the runner's OS does once it runs: exports the variables, runs the command and applies
// its changes (each refused write is logged with its status), and exports again so the folder
// shows what the firmware kept. Returns false when the folder cannot be written.
bool RunOsSide(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log);

}  // namespace host
