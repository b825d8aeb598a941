/*
 * Writes a minimal PE32+ image into a zeroed buffer, so that only fields with a nonzero value need
 * setting. Headers take the first 0x200-byte block of the file, .text the second and, when a
 * program is named, its section the third. In memory the same parts lie 0x1000 apart.
 */
#include "host/board/host_program_pe.h"

#include <cstring>

#include "host/pe/pe_image.h"

namespace host {

namespace {

template <typename T>
void Put(std::vector<UINT8> &file, size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof(value));
}

// Fills one 40-byte section header. Names shorter than the 8-byte field are padded by the zeros
// already in the buffer, and bytes 24 to 35 are left at 0.
void PutSection(std::vector<UINT8> &file, size_t at, const char *name, UINT32 virtualSize, UINT32 virtualAddress, UINT32 rawSize, UINT32 rawOffset,
                UINT32 characteristics) {
  std::memcpy(file.data() + at, name, std::strlen(name));
  Put(file, at + 8, virtualSize);
  Put(file, at + 12, virtualAddress);
  Put(file, at + 16, rawSize);
  Put(file, at + 20, rawOffset);
  Put(file, at + 36, characteristics);
}

}  // namespace

std::vector<UINT8> BuildHostProgramPe(const std::string &program, UINT16 subsystem) {
  constexpr UINT32 kFileAlignment = 0x200, kSectionAlignment = 0x1000;
  // The optional header starts at 88 and the section table at 328. Two section headers end at 408,
  // which keeps all headers inside the first 512 bytes.
  constexpr size_t kPe = 0x40, kOptional = kPe + 4 + 20, kOptionalSize = 240, kSections = kOptional + kOptionalSize;
  const UINT16 sectionCount = program.empty() ? 1 : 2;
  // The headers take one memory page and each section another: 0x2000 without a program name,
  // 0x3000 with one.
  const UINT32 sizeOfImage = kSectionAlignment * (1 + sectionCount);
  std::vector<UINT8> file(kFileAlignment * (1 + sectionCount), 0);

  file[0] = 'M';
  file[1] = 'Z';
  Put<UINT32>(file, 0x3C, kPe);
  std::memcpy(file.data() + kPe, "PE\0\0", 4);
  Put<UINT16>(file, kPe + 4, pe::kMachineX64);
  Put<UINT16>(file, kPe + 6, sectionCount);
  Put<UINT16>(file, kPe + 20, kOptionalSize);
  Put<UINT16>(file, kPe + 22, 0x0022);  // executable, large-address aware

  Put<UINT16>(file, kOptional + 0, pe::kMagicPe32Plus);
  Put<UINT32>(file, kOptional + 4, kFileAlignment);                          // SizeOfCode
  Put<UINT32>(file, kOptional + 8, program.empty() ? 0 : kFileAlignment);    // SizeOfInitializedData
  Put<UINT32>(file, kOptional + 16, kSectionAlignment);                      // AddressOfEntryPoint
  Put<UINT32>(file, kOptional + 20, kSectionAlignment);                      // BaseOfCode
  Put<UINT32>(file, kOptional + 32, kSectionAlignment);
  Put<UINT32>(file, kOptional + 36, kFileAlignment);
  Put<UINT32>(file, kOptional + 56, sizeOfImage);
  Put<UINT32>(file, kOptional + 60, kFileAlignment);  // SizeOfHeaders
  Put<UINT16>(file, kOptional + 68, subsystem);
  Put<UINT64>(file, kOptional + 72, 0x100000);  // stack reserve
  Put<UINT64>(file, kOptional + 80, 0x1000);
  Put<UINT64>(file, kOptional + 88, 0x100000);
  Put<UINT64>(file, kOptional + 96, 0x1000);
  // 16 directory entries of 8 bytes after the first 112 bytes give the 240 of kOptionalSize; all
  // of them stay empty.
  Put<UINT32>(file, kOptional + 108, 16);  // NumberOfRvaAndSizes

  PutSection(file, kSections, ".text", 1, kSectionAlignment, kFileAlignment, kFileAlignment, 0x60000020);
  file[kFileAlignment] = 0xC3;  // ret: the code a real processor would meet
  if (!program.empty()) {
    // The size includes the terminating NUL, which the copy below writes as well.
    PutSection(file, kSections + 40, pe::kHostProgramSection, static_cast<UINT32>(program.size() + 1), 2 * kSectionAlignment, kFileAlignment,
               2 * kFileAlignment, 0x40000040);
    std::memcpy(file.data() + 2 * kFileAlignment, program.c_str(), program.size() + 1);
  }
  return file;
}

}  // namespace host
