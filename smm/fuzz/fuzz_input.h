// What the SMM fuzz targets share: little-endian values taken from the front of the input (as many
// bytes as are left, the rest zero), and an SMM services table whose pool is the heap, so that
// AddressSanitizer sees every block the code under test allocates.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "uefi/smm.h"

namespace smmfuzz {

template <typename T>
T Take(const uint8_t *&data, size_t &size) {
  T v = 0;
  const size_t n = size < sizeof v ? size : sizeof v;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

inline void HeapPool(EFI_SMM_SYSTEM_TABLE2 &smst) {
  smst.SmmAllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) -> EFI_STATUS {
    *buffer = std::malloc(size);
    return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  };
  smst.SmmFreePool = [](void *buffer) -> EFI_STATUS {
    std::free(buffer);
    return EFI_SUCCESS;
  };
}

}  // namespace smmfuzz
