// Runs the ACPI compiler's disassembler over dumped tables, for tests that check what the firmware
// published against an independent reader.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace host {

inline bool IaslAvailable() { return std::system("iasl -v >/dev/null 2>&1") == 0; }

// Disassembles `datFile` (written by AcpiTableService::Dump) and returns the .dsl text, or an empty
// string when iasl failed.
inline std::string IaslDisassemble(const std::string &datFile) {
  namespace fs = std::filesystem;
  const fs::path dat(datFile);
  const fs::path dsl = fs::path(dat).replace_extension(".dsl");
  fs::remove(dsl);
  const std::string command = "cd '" + dat.parent_path().string() + "' && iasl -d '" + dat.filename().string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(dsl);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory under the test's temporary folder.
inline std::string FreshDirectory(const std::string &name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fw_acpi_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

}  // namespace host
