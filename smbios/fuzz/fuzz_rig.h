// Shared by the DMI-edit fuzz targets: a host platform with the in-memory variable service and
// the image the code runs as, the input read through the platform library's bounded reader, and a
// trap that turns a broken invariant into a crash the fuzzer keeps.
#pragma once

#include <memory>
#include <vector>

#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"

namespace dmifuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Up to `n` bytes of what is left of the input.
inline std::vector<UINT8> TakeBytes(ByteReader &in, UINTN n) {
  std::span<const UINT8> bytes;
  in.ReadSpan(n < in.Remaining() ? n : in.Remaining(), bytes);
  return std::vector<UINT8>(bytes.begin(), bytes.end());
}

struct VariablesRig {
  host::HostPlatform platform;
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  EFI_HANDLE image;
  explicit VariablesRig(const char *imageName, host::VariableServiceOptions options = {}) : image(platform.CreateTestImage(imageName)) {
    variables = std::make_unique<host::VariableService>(store, options);
    Check(variables->Install(platform.SystemTable()) == EFI_SUCCESS);
    Check(PlatformLibInit(image, platform.SystemTable()) == EFI_SUCCESS);
  }
  // Every variable of the last input gone.
  void Forget() {
    store.Variables().clear();
    variables->Volatile().clear();
  }
};

}  // namespace dmifuzz
