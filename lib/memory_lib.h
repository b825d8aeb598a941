// Pool and page allocation for driver code. A DXE image allocates through the boot services; an
// SMM image (gSmst set) allocates from SMRAM through the SMM services table, and frees through it
// what SMRAM holds (anything else goes back to the boot services). Every allocating function
// returns NULL when the memory cannot be had.
#pragma once

#include <type_traits>
#include <utility>

#include "uefi/system_table.h"

void *AllocatePool(UINTN size);
void *AllocateZeroPool(UINTN size);
void *AllocateCopyPool(UINTN size, const void *source);
void *AllocateRuntimePool(UINTN size);
void *AllocateRuntimeZeroPool(UINTN size);
void *AllocateRuntimeCopyPool(UINTN size, const void *source);
void *AllocateReservedPool(UINTN size);
void *AllocateReservedZeroPool(UINTN size);
// A new pool of newSize holding the first min(oldSize, newSize) bytes of oldBuffer; the old buffer
// is freed only when the new one was allocated. Zero-fills what is added.
void *ReallocatePool(UINTN oldSize, UINTN newSize, void *oldBuffer);
// NULL is accepted and ignored.
void FreePool(void *buffer);

void *AllocatePages(UINTN pages);
void *AllocateRuntimePages(UINTN pages);
void *AllocateReservedPages(UINTN pages);
void FreePages(void *buffer, UINTN pages);

// Raw forms for callers that choose the memory type themselves.
EFI_STATUS AllocatePoolOfType(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS AllocatePagesOfType(EFI_MEMORY_TYPE type, UINTN pages, void **buffer);

// Owns one pool buffer and frees it when it goes out of scope; Release() hands it on.
template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *pointer) : pointer_(pointer) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&other) noexcept : pointer_(other.Release()) {}
  PoolPtr &operator=(PoolPtr &&other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~PoolPtr() { Reset(); }

  T *Get() const { return pointer_; }
  T *operator->() const { return pointer_; }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U &operator*() const {
    return *pointer_;
  }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For out parameters of the "void **buffer" kind: frees what was held first.
  T **Out() {
    Reset();
    return &pointer_;
  }
  T *Release() { return std::exchange(pointer_, nullptr); }
  void Reset(T *pointer = nullptr) {
    if (pointer_ != nullptr && pointer_ != pointer) FreePool(const_cast<void *>(static_cast<const void *>(pointer_)));
    pointer_ = pointer;
  }

 private:
  T *pointer_ = nullptr;
};
