// The core's LoadImage for PE/COFF files: from a buffer, and (through the file-system loader) from
// a file on a disk. A well-formed image (application or driver) whose host-program section names a
// registered host program runs that program's C++ entry when started; any other well-formed image
// is loaded like one and, started, returns EFI_SUCCESS.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "host/core/images.h"

namespace host::pe {

using HostProgram = std::function<EFI_STATUS(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable)>;

class PeLoader {
 public:
  explicit PeLoader(Images &images) : images_(images) {}

  // A program an application on a disk can stand for (the operating system's loader, a shell).
  void Register(const std::string &name, HostProgram program) { programs_[name] = std::move(program); }
  bool Has(const std::string &name) const { return programs_.count(name) != 0; }

  // Parses the file and loads it as an image of the core; the device path is the one LoadImage
  // was given (NULL for a plain buffer).
  EFI_STATUS Load(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, std::span<const UINT8> file, EFI_HANDLE *imageHandle);

  // Makes this loader the core's buffer loader.
  void Install();

 private:
  Images &images_;
  std::map<std::string, HostProgram> programs_;
};

}  // namespace host::pe
