// Writes the PE file that stands for the board's operating-system loader, for the signing tools:
// make_loader_image OUT
#include <cstdio>
#include <fstream>

#include "host/os/host_os.h"
#include "host/pe/pe_writer.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_loader_image OUT\n");
    return 2;
  }
  const auto image = host::pe::BuildHostProgramPe(host::kHostOsProgram);
  std::ofstream f(argv[1], std::ios::binary);
  f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
  return f.good() ? 0 : 1;
}
