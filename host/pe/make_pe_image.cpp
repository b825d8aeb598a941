// Writes a minimal EFI application for the signing tools: make_pe_image [--pe32] [--padding N] OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "host/pe/pe_writer.h"

int main(int argc, char **argv) {
  host::pe::PeFormat format = host::pe::PeFormat::Pe32Plus;
  UINT32 padding = 0;
  const char *out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pe32") == 0) {
      format = host::pe::PeFormat::Pe32;
    } else if (std::strcmp(argv[i], "--padding") == 0 && i + 1 < argc) {
      // Base 0 accepts decimal, hexadecimal and octal, so 0x200 and 512 mean the same. The test on
      // i + 1 keeps the step to the next argument inside argv.
      padding = UINT32(std::strtoul(argv[++i], nullptr, 0));
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) {
    std::fprintf(stderr, "usage: make_pe_image [--pe32] [--padding N] OUT\n");
    // Exit status 2 means bad usage, which keeps it apart from 1 for a failed write.
    return 2;
  }
  const auto image = host::pe::BuildPeImage(host::pe::MinimalEfiApplication(format, padding));
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
  // A failed open also ends up here, since the stream keeps its error state through the write.
  return f.good() ? 0 : 1;
}
