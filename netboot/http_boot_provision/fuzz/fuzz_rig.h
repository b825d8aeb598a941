// The platform HttpBootProvisionDxe's fuzz targets run on: variables only, the driver's code as a
// test image.
#pragma once

#include <memory>

#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "lib/uefi_lib.h"

// Turns a failed check into a trap the fuzzer sees as a crash, and builds the host platform;
// variables left in a static rig's store carry over to the next input.
inline void FuzzCheck(bool ok) {
  if (!ok) __builtin_trap();
}

struct NetbootFuzzRig {
  NetbootFuzzRig() {
    host::HostPlatformOptions options;
    options.board = [this](host::HostPlatform &p) {
      vars = std::make_unique<host::VariableService>(store);
      vars->Install(p.SystemTable());
    };
    platform = std::make_unique<host::HostPlatform>(options);
    const EFI_HANDLE image = platform->CreateTestImage("HttpBootProvisionDxe");
    platform->Memory().SetOwner(image);
    PlatformLibInit(image, platform->SystemTable());
  }
  // Destruction runs in reverse: the platform goes first, then the service installed in its system
  // table, then the store under that service.
  host::VariableStore store;
  std::unique_ptr<host::VariableService> vars;
  std::unique_ptr<host::HostPlatform> platform;
};
