// Shared by the NVRAM fuzz targets: the area size the area target's inputs are cut into, and a
// trap that turns a broken invariant into a crash the fuzzer keeps.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace nvramfuzz {

inline constexpr unsigned kAreaSize = 2048;

[[noreturn]] inline void Broken(const char *what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace nvramfuzz
