// Pool memory for what the library hands out: boot-services data from the image's own tables.
#pragma once

#include <cstring>

#include "host/lib/uefi_lib.h"

namespace support::detail {

inline void *PoolAllocate(UINTN size) {
  void *buffer = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

inline void *PoolCopy(UINTN size, const void *source) {
  void *buffer = PoolAllocate(size);
  if (buffer != nullptr && size != 0) std::memcpy(buffer, source, size);
  return buffer;
}

inline void PoolFree(void *buffer) {
  if (buffer != nullptr) gBS->FreePool(buffer);
}

// Frees a pool buffer on every path out of a scope unless released.
class PoolGuard {
 public:
  explicit PoolGuard(void *buffer = nullptr) : buffer_(buffer) {}
  ~PoolGuard() { PoolFree(buffer_); }
  PoolGuard(const PoolGuard &) = delete;
  PoolGuard &operator=(const PoolGuard &) = delete;
  void Reset(void *buffer) {
    PoolFree(buffer_);
    buffer_ = buffer;
  }
  void *Release() {
    void *buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }

 private:
  void *buffer_;
};

}  // namespace support::detail
