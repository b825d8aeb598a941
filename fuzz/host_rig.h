// One host platform for the whole run of a fuzz target: building a platform costs milliseconds,
// so a target builds it on its first input and resets only what an input can change. The target's
// own code runs as a test image of its own, with the platform library set up on it.
#pragma once

#include <cstdlib>

#include "host/platform.h"
#include "lib/uefi_lib.h"

namespace fuzzing {

inline host::HostPlatform &HostRig(const char *imageName) {
  static host::HostPlatform *platform = [imageName] {
    auto *p = new host::HostPlatform();
    if (PlatformLibInit(p->CreateTestImage(imageName), p->SystemTable()) != EFI_SUCCESS) std::abort();
    return p;
  }();
  return *platform;
}

}  // namespace fuzzing
