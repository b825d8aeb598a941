// A variable read whole into a pool buffer, with the attributes it was stored with.
#pragma once

#include <span>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "support/support.h"
#include "uefi/base.h"

namespace support {

struct VariableValue {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  UINT32 attributes = 0;

  EFI_STATUS Read(const CHAR16 *name, const EFI_GUID &guid) {
    void *buffer = nullptr;
    size = 0;
    const EFI_STATUS status = support::ReadVariableAlloc(name, &guid, &attributes, &size, &buffer);
    data.Reset(static_cast<UINT8 *>(buffer));
    if (EFI_ERROR(status)) {
      data.Reset();
      size = 0;
    }
    return status;
  }
  std::span<UINT8> Bytes() const { return {data.Get(), data ? size : 0}; }
  // The same bytes (two absent variables are the same).
  bool Same(const VariableValue &other) const {
    return size == other.size && (size == 0 || CompareMem(data.Get(), other.data.Get(), size) == 0);
  }
};

}  // namespace support
