// Arbitrary bytes as a PE/COFF file from a disk: the header reader never reads past the file, and
// what it accepts has every section inside the file and the image.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/pe/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UINT8> file(data, data + size);
  host::pe::PeImage image;
  if (host::pe::ParsePeImage(file, &image) != EFI_SUCCESS) return 0;
  if (image.entryPoint >= image.sizeOfImage || image.sizeOfHeaders > size) std::abort();
  for (const auto &s : image.sections) {
    if (s.rawSize != 0 && (s.rawOffset > size || s.rawSize > size - s.rawOffset)) std::abort();
    if (s.virtualAddress > image.sizeOfImage) std::abort();
  }
  if (image.hostProgram.size() > host::pe::kMaxHostProgramName) std::abort();
  return 0;
}
