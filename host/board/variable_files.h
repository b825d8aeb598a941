// Variables given to the runner as efivarfs files (`Name-GUID`: 4 bytes of attributes, then the
// data), set at the first boot as soon as the variable services take writes, as setup would have
// set them before. A file is checked when it is added: its name, its attributes word, and for the
// board's `Setup` its size (another size would make the variable services reset every variable).
#pragma once

#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/system_table.h"

namespace host {

class HostPlatform;

struct VariableFile {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};

// Reads `Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx` (the file name) and its bytes.
bool ParseVariableFile(const std::string &fileName, const std::vector<UINT8> &bytes, VariableFile &out, std::string &error);

class VariableFiles {
 public:
  void Add(VariableFile file) { files_.push_back(std::move(file)); }
  bool Empty() const { return files_.empty(); }
  // Sets the files once, at the first boot this is attached to.
  void Attach(HostPlatform &platform);
  // "set NAME" or "NAME refused: STATUS", for the runner to print.
  const std::vector<std::string> &Log() const { return log_; }

 private:
  static void EFIAPI OnWritable(EFI_EVENT event, void *context);
  void SetAll();
  std::vector<VariableFile> files_;
  HostPlatform *platform_ = nullptr;
  EFI_EVENT event_ = nullptr;
  void *registration_ = nullptr;
  bool done_ = false;
  std::vector<std::string> log_;
};

}  // namespace host
