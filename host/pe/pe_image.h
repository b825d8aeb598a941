// The headers of a PE/COFF image, read from untrusted bytes (a file on a disk, a buffer handed to
// LoadImage): every offset and size is checked against the file before it is used.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/pe/pe_format.h"
#include "uefi/base.h"

namespace host::pe {

struct PeSectionHeader {
  std::string name;
  UINT32 virtualSize = 0;
  UINT32 virtualAddress = 0;
  UINT32 rawSize = 0;
  UINT32 rawOffset = 0;
  UINT32 characteristics = 0;
};

struct PeImage {
  UINT16 machine = 0;
  UINT16 subsystem = 0;
  UINT32 entryPoint = 0;
  UINT32 sizeOfImage = 0;
  UINT32 sizeOfHeaders = 0;
  std::vector<PeSectionHeader> sections;
  // Empty when the image names no host program.
  std::string hostProgram;
};

// EFI_LOAD_ERROR for anything that is not a well-formed PE32+ image (truncated headers, sections
// outside the file or the image, an entry point outside the image, a malformed program name);
// EFI_UNSUPPORTED for a well-formed image of another machine or of a subsystem UEFI cannot run.
EFI_STATUS ParsePeImage(std::span<const UINT8> file, PeImage *image);

}  // namespace host::pe
