// Arbitrary bytes as a device path from outside: the bounded walks never read past the bytes, and
// whatever ValidateDevicePath accepts the in-memory functions walk to the same size, and copy and
// append into paths that are well formed again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace {

// Pools from the C heap, so copies and appends have somewhere to go.
struct Pools {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  Pools() {
    bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) -> EFI_STATUS {
      *buffer = std::malloc(size ? size : 1);
      return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    };
    bs.FreePool = [](void *buffer) -> EFI_STATUS {
      std::free(buffer);
      return EFI_SUCCESS;
    };
    st.BootServices = &bs;
    gST = &st;
    gBS = &bs;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Bytes before the END_ENTIRE node of a path already validated.
UINTN Body(const UINT8 *path) {
  UINTN offset = 0;
  for (;;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path + offset);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return offset;
    offset += DevicePathNodeLength(node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Pools pools;
  using namespace support;
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(data);
  UINTN bounded = 0;
  const EFI_STATUS sizeStatus = size == 0 ? EFI_INVALID_PARAMETER : DevicePathSizeBounded(path, size, &bounded);
  Check(EFI_ERROR(sizeStatus) || bounded <= size);
  if (ValidateDevicePath(std::span<const UINT8>(data, size)) != EFI_SUCCESS) return 0;

  const UINTN total = DevicePathSize(path);
  Check(!EFI_ERROR(sizeStatus) && total == bounded && total <= size);
  const EFI_DEVICE_PATH_PROTOCOL *last = DevicePathLastNode(path);
  Check(last == nullptr || (reinterpret_cast<const UINT8 *>(last) >= data && reinterpret_cast<const UINT8 *>(last) < data + total));

  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(path);
  Check(copy != nullptr && std::memcmp(copy, data, total) == 0);
  // The last node appended once more, and the path appended to itself as a second instance: both
  // walk to their END within the size they were given.
  EFI_DEVICE_PATH_PROTOCOL *longer = DevicePathAppendNode(copy, last);
  EFI_DEVICE_PATH_PROTOCOL *twice = DevicePathAppendInstance(copy, copy);
  UINTN longerSize = 0, twiceSize = 0;
  Check(longer != nullptr && twice != nullptr);
  const UINTN body = Body(data);
  const UINTN expectedLonger = last == nullptr ? total : body + DevicePathNodeLength(last) + 4;
  const UINTN expectedTwice = 2 * (body + 4);
  Check(DevicePathSizeBounded(longer, expectedLonger, &longerSize) == EFI_SUCCESS && longerSize == expectedLonger);
  Check(DevicePathSizeBounded(twice, expectedTwice, &twiceSize) == EFI_SUCCESS && twiceSize == expectedTwice);
  FreePool(longer);
  FreePool(twice);
  FreePool(copy);
  return 0;
}
