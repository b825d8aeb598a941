// The operating system's side of the hand-off: it leaves boot services, sets the virtual address
// map (run-time memory at physical + kVirtualOffset) and from then on reaches the firmware only
// through the run-time services, as a kernel does.
#pragma once

#include <string>

#include "host/platform.h"

namespace host {

struct OsSideOptions {
  std::string efivarsDir;  // export the variables there when not empty
};

// What the runner asked the OS side to do; the OS loader program reads it when it runs.
OsSideOptions &CurrentOsSideOptions();

// Returns the run-time services table as the OS sees it after the virtual address change.
EFI_RUNTIME_SERVICES *EnterOperatingSystem(HostPlatform &platform, EFI_HANDLE loaderImage);

// What the runner's OS does once it runs: exports the variables. Returns false on failure.
bool RunOsSide(HostPlatform &platform, EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log);

}  // namespace host
