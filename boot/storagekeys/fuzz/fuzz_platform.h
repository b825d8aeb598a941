// The platform the storage keys' fuzz targets run the feature's code on (pool memory, the tables).
#pragma once

#include <cstdlib>

#include "host/platform.h"
#include "lib/uefi_lib.h"

inline void StorageKeysFuzzPlatform() {
  static host::HostPlatform *platform = [] {
    auto *p = new host::HostPlatform();
    if (PlatformLibInit(p->CreateTestImage("StorageKeysFuzz"), p->SystemTable()) != EFI_SUCCESS) std::abort();
    return p;
  }();
  (void)platform;
}
