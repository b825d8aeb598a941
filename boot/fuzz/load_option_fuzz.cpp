// Arbitrary bytes as a Boot#### body, as the operating system may have written it: the parser
// never reads past the body, and what it accepts adds up to the body exactly, with a description
// that ends inside it and a first path that ends inside the path list.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/boot_manager.h"
#include "support/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input, so a read past it is seen by the address sanitizer.
  std::vector<UINT8> body(data, data + size);
  boot::LoadOptionView view;
  if (boot::ParseLoadOption(body, view) != EFI_SUCCESS) return 0;
  if (6 + view.descriptionSize + view.filePathListLength + view.optionalDataSize != size) std::abort();
  if (view.descriptionSize < 2 || view.description[view.descriptionSize / 2 - 1] != 0) std::abort();
  UINTN pathSize = 0;
  if (support::DevicePathSizeBounded(view.filePath, view.filePathListLength, &pathSize) != EFI_SUCCESS || pathSize > view.filePathListLength)
    std::abort();
  return 0;
}
