// The firmware images a benchmark boots.
#pragma once

#include <cstdlib>
#include <string>

// The images built with the benchmark, or those FW_BENCH_IMAGE_DIR names (another build's, to
// compare two builds in one minute).
inline std::string ImageFolder() {
  const char *folder = std::getenv("FW_BENCH_IMAGE_DIR");
  return folder != nullptr && *folder != 0 ? folder : FW_IMAGE_DIR;
}
