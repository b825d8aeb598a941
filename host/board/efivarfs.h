// What an operating system sees of the firmware's variables: an efivarfs folder, one file per
// run-time variable named Name-guid (the name in UTF-8), holding the 4-byte attributes and then
// the data, so that efivar and efibootmgr (EFIVARFS_PATH=DIR/) read and write the board's
// variables. What a tool changed in the folder goes back to the firmware as the kernel would send
// it: a written file is a SetVariable with the attributes and data it holds, a removed file a
// SetVariable that deletes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/system_table.h"

namespace host {

// Walks the variables through the run-time services as the kernel does and writes the folder
// (created when missing; files of variables that no longer exist are removed). Returns the number
// of variables written, or -1 when the folder cannot be written.
int ExportEfivarfs(EFI_RUNTIME_SERVICES *runtime, const std::string &dir);

// The file name efivarfs gives a variable.
std::string EfivarfsFileName(const std::u16string &name, const EFI_GUID &guid);
// The variable a file name stands for; nothing for a name that is not Name-guid.
struct EfivarfsName {
  std::u16string name;
  EFI_GUID guid{};
};
std::optional<EfivarfsName> ParseEfivarfsFileName(const std::string &file);

// The folder's files and their bytes.
using EfivarfsSnapshot = std::map<std::string, std::vector<UINT8>>;
EfivarfsSnapshot SnapshotEfivarfs(const std::string &dir);

// One change a tool made, as it went to the firmware.
struct EfivarfsWrite {
  std::string file;
  bool deleted = false;
  EFI_STATUS status = EFI_SUCCESS;
};
// Sends every file created, changed or removed since `before` through SetVariable, in file-name
// order (removals last). A file too short to hold its attributes, or with a name that is not a
// variable's, is refused with EFI_INVALID_PARAMETER as the kernel refuses the write.
std::vector<EfivarfsWrite> ApplyEfivarfsChanges(EFI_RUNTIME_SERVICES *runtime, const EfivarfsSnapshot &before, const std::string &dir);

}  // namespace host
