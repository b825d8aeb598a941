/*
 * Reads the headers and section table of a PE32+ file into a PeImage. ParsePeImage goes from the
 * DOS header to the COFF header, the optional header and the section table, checking sizes against
 * the file or the image on the way. The result is built in a local and moved out at the end, so a
 * failed parse leaves the caller's image as it was. Malformed input gives EFI_LOAD_ERROR, and a
 * PE32 file, another machine or another subsystem gives EFI_UNSUPPORTED.
 */
#include "host/pe/pe_image.h"

#include <algorithm>
#include <cctype>

#include "lib/base_lib.h"

namespace host::pe {

namespace {

constexpr UINT32 kPeSignature = 0x00004550;  // "PE\0\0"
constexpr UINT16 kDosSignature = 0x5A4D;     // "MZ"
constexpr UINTN kDosLfanewOffset = 0x3C;
constexpr UINT16 kMaxSections = 96;
constexpr UINT32 kMaxDataDirectories = 16;
// The fixed part of the PE32+ optional header, up to and including NumberOfRvaAndSizes.
constexpr UINTN kOptionalHeaderFixedSize = 112;

// Comparing offset first keeps the subtraction from wrapping. Offset 0x300 and size 0x200 against
// limit 0x400 fail, since only 0x100 is left.
bool FitsIn(UINT64 offset, UINT64 size, UINT64 limit) { return offset <= limit && size <= limit - offset; }

// The terminator must lie inside the given bytes, and `name` is written only on success. The
// character set leaves out dots and slashes, so a name cannot form a path.
bool ValidProgramName(std::span<const UINT8> raw, std::string *name) {
  const auto end = std::find(raw.begin(), raw.end(), UINT8{0});
  if (end == raw.end()) return false;
  const UINTN length = static_cast<UINTN>(end - raw.begin());
  if (length == 0 || length > kMaxHostProgramName) return false;
  std::string text(raw.begin(), end);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; })) return false;
  *name = std::move(text);
  return true;
}

}  // namespace

EFI_STATUS ParsePeImage(std::span<const UINT8> file, PeImage *image) {
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  ByteReader dos(file);
  UINT16 mz = 0;
  UINT32 lfanew = 0;
  if (!dos.Read(mz) || mz != kDosSignature || !dos.Seek(kDosLfanewOffset) || !dos.Read(lfanew)) return EFI_LOAD_ERROR;

  ByteReader in(file);
  UINT32 signature = 0;
  PeImage out;
  UINT16 sectionCount = 0, optionalSize = 0, characteristics = 0;
  UINT32 ignored32 = 0;
  if (!in.Seek(lfanew) || !in.Read(signature) || signature != kPeSignature) return EFI_LOAD_ERROR;
  if (!in.Read(out.machine) || !in.Read(sectionCount) || !in.Read(ignored32) || !in.Read(ignored32) || !in.Read(ignored32) ||
      !in.Read(optionalSize) || !in.Read(characteristics))
    return EFI_LOAD_ERROR;
  const UINTN optionalStart = in.Offset();
  // Reads through this reader are bounded by the header's declared size, not by the end of the
  // file.
  ByteReader optional = in.Sub(optionalSize);
  if (!optional.Ok() || sectionCount == 0 || sectionCount > kMaxSections) return EFI_LOAD_ERROR;

  UINT16 magic = 0;
  if (!optional.Read(magic)) return EFI_LOAD_ERROR;
  if (magic != kMagicPe32Plus) return magic == kMagicPe32 ? EFI_UNSUPPORTED : EFI_LOAD_ERROR;
  if (optionalSize < kOptionalHeaderFixedSize) return EFI_LOAD_ERROR;
  UINT32 sectionAlignment = 0, fileAlignment = 0, rvaCount = 0;
  if (!optional.Seek(16) || !optional.Read(out.entryPoint) || !optional.Seek(32) || !optional.Read(sectionAlignment) ||
      !optional.Read(fileAlignment) || !optional.Seek(56) || !optional.Read(out.sizeOfImage) || !optional.Read(out.sizeOfHeaders) ||
      !optional.Seek(68) || !optional.Read(out.subsystem) || !optional.Seek(108) || !optional.Read(rvaCount))
    return EFI_LOAD_ERROR;
  // Each directory entry takes 8 bytes, so 16 of them need a header of at least 112 + 128 = 240
  // bytes.
  if (rvaCount > kMaxDataDirectories || optionalSize < kOptionalHeaderFixedSize + 8 * UINTN{rvaCount}) return EFI_LOAD_ERROR;
  if (sectionAlignment == 0 || fileAlignment == 0 || out.sizeOfImage == 0 || out.sizeOfHeaders > file.size() || out.sizeOfHeaders > out.sizeOfImage)
    return EFI_LOAD_ERROR;
  if (out.entryPoint >= out.sizeOfImage) return EFI_LOAD_ERROR;

  ByteReader table(file);
  // The section table follows the declared size of the optional header, however much of it was
  // read above.
  if (!table.Seek(optionalStart + optionalSize)) return EFI_LOAD_ERROR;
  for (UINT16 i = 0; i < sectionCount; ++i) {
    char name[8];
    PeSectionHeader section;
    if (!table.ReadBytes(name, sizeof(name)) || !table.Read(section.virtualSize) || !table.Read(section.virtualAddress) ||
        !table.Read(section.rawSize) || !table.Read(section.rawOffset) || !table.Skip(12) || !table.Read(section.characteristics))
      return EFI_LOAD_ERROR;
    // A name that fills all 8 bytes has no terminator; the search then stops at the end of the
    // array.
    section.name.assign(name, std::find(name, name + sizeof(name), '\0'));
    if (section.rawSize != 0 && !FitsIn(section.rawOffset, section.rawSize, file.size())) return EFI_LOAD_ERROR;
    // The larger size has to fit, so neither the raw data nor the zero-filled tail can run past
    // the image.
    const UINT64 extent = std::max(section.virtualSize, section.rawSize);
    if (!FitsIn(section.virtualAddress, extent, out.sizeOfImage)) return EFI_LOAD_ERROR;
    if (section.name == kHostProgramSection) {
      if (!out.hostProgram.empty()) return EFI_LOAD_ERROR;  // two names: which one runs?
      // Raw data is padded to the file alignment, so a nonzero virtual size caps what is read:
      // 0x10 virtual and 0x200 raw leave 0x10 bytes in which to find the terminator.
      const UINT32 used = section.virtualSize != 0 ? std::min(section.virtualSize, section.rawSize) : section.rawSize;
      if (!ValidProgramName(file.subspan(section.rawOffset, used), &out.hostProgram)) return EFI_LOAD_ERROR;
    }
    out.sections.push_back(std::move(section));
  }
  // Tested after the section table, so a malformed file for another machine still reports
  // EFI_LOAD_ERROR.
  if (out.machine != kMachineX64) return EFI_UNSUPPORTED;
  if (out.subsystem != kSubsystemEfiApplication && out.subsystem != kSubsystemEfiBootServiceDriver && out.subsystem != kSubsystemEfiRuntimeDriver)
    return EFI_UNSUPPORTED;
  *image = std::move(out);
  return EFI_SUCCESS;
}

}  // namespace host::pe
