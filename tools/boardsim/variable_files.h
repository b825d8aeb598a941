// Variables the runner sets before the first boot, from files in efivarfs form (the file name is
// Name-GUID; the content is the 4-byte attributes, then the data), and the echo of the firmware's
// screen.
#pragma once

#include <string>
#include <vector>

#include "uefi/system_table.h"

namespace boardsim {

struct VariableFile {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  std::string path;
};

// Reads and checks one file: a name and GUID in the file name, at least the 4 bytes of attributes.
bool ReadVariableFile(const std::string &path, VariableFile &out, std::string &error);
// SetVariable of each, in order; each result is named on standard error.
void SetVariableFiles(EFI_RUNTIME_SERVICES *runtime, const std::vector<VariableFile> &files);
// The screen's text on standard error, a line at a time ("boardsim: screen: ...").
void EchoScreen(const std::string &text);
// What is left of the last line (a halted pop-up ends without a new line).
void FlushScreen();

}  // namespace boardsim
