// Configuration space as lspci reads it from a dump (`lspci -F`, its own -xxxx format), so a test
// can have pciutils decode what the board's functions hold with no knowledge of our model.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "host/devices/pci_config.h"
#include "host/testing/tool_runner.h"

namespace host::testing {

// lspci -F over the functions at the locations (bus, device, function), all 4 KiB of each, with
// the options given; the dump is gone when this returns.
inline ToolRun Lspci(PciConfigSpace &pci, std::initializer_list<std::array<UINT8, 3>> locations, const std::string &options) {
  static int serial = 0;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pci_dump_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".txt")).string();
  {
    std::ofstream out(path);
    for (const auto &l : locations) {
      char line[64];
      std::snprintf(line, sizeof line, "%02x:%02x.%x Device\n", l[0], l[1], l[2]);
      out << line;
      for (UINT32 row = 0; row < 0x1000; row += 16) {
        std::snprintf(line, sizeof line, "%03x:", row);
        out << line;
        for (UINT32 i = 0; i < 16; ++i) {
          std::snprintf(line, sizeof line, " %02x", static_cast<unsigned>(pci.Read(PciLocation(l[0], l[1], l[2]), static_cast<UINT16>(row + i), 1)));
          out << line;
        }
        out << "\n";
      }
      out << "\n";
    }
  }
  ToolRun run = RunTool("lspci -F " + path + " " + options + " 2>&1");
  std::filesystem::remove(path);
  return run;
}

}  // namespace host::testing
