// Shared by the NVRAM fuzz targets: the area size the area target's inputs are cut into, a trap
// that turns a broken invariant into a crash the fuzzer keeps, and the walk over every name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "variables/store_engine.h"

namespace nvramfuzz {

inline constexpr unsigned kAreaSize = 2048;

[[noreturn]] inline void Broken(const char *what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// Every name GetNextVariableName lists (at most 4096), with its GUID: visit(name, guid). The name
// buffer grows as the engine asks, and only to a size it could need.
template <class Visit>
void ForEachName(variables::NvramEngine &e, Visit &&visit) {
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (int steps = 0; steps < 4096; ++steps) {
    UINTN size = name.size() * sizeof(CHAR16);
    const EFI_STATUS status = variables::GetNextVariableName(e, &size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size > 0x20000 || size <= name.size() * sizeof(CHAR16)) Broken("bad size");
      name.resize(size / sizeof(CHAR16));
      continue;
    }
    if (status != EFI_SUCCESS) return;
    visit(name, guid);
  }
}

}  // namespace nvramfuzz
