// What an operating system sees of the firmware's variables: an efivarfs folder, one file per
// run-time variable named Name-guid, holding the 4-byte attributes and then the data, so that
// efivar and efibootmgr (EFIVARFS_PATH=DIR) read the board's variables.
#pragma once

#include <string>

#include "uefi/system_table.h"

namespace host {

// Walks the variables through the run-time services as the kernel does and writes the folder
// (created when missing; files of variables that no longer exist are removed). Returns the number
// of variables written, or -1 when the folder cannot be written.
int ExportEfivarfs(EFI_RUNTIME_SERVICES *runtime, const std::string &dir);

// The file name efivarfs gives a variable.
std::string EfivarfsFileName(const std::u16string &name, const EFI_GUID &guid);

}  // namespace host
