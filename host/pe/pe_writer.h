// Writes PE/COFF images as firmware and signing tools expect them: PE32+ (x64) and PE32 (IA-32)
// EFI images with any sections, the optional header's data directories, a certificate table behind
// the security directory, and the image checksum. Tests make images to sign with sbsign and
// osslsigncode, to hash the Authenticode way and to load, and damage them on purpose.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "host/pe/pe_format.h"
#include "uefi/base.h"

namespace host::pe {

inline constexpr UINT16 kWinCertificateRevision = 0x0200;
inline constexpr UINT16 kWinCertificateTypePkcsSignedData = 0x0002;
inline constexpr UINT16 kWinCertificateTypeEfiGuid = 0x0EF1;

enum class PeFormat { Pe32, Pe32Plus };

struct PeSection {
  std::string name;  // at most 8 characters
  std::vector<UINT8> data;
  UINT32 virtualSize = 0;  // 0: the data's size
  UINT32 characteristics = kSectionInitializedData | kSectionRead;
};

struct DataDirectory {
  UINT32 virtualAddress = 0;
  UINT32 size = 0;
};

struct PeImagePlan {
  PeFormat format = PeFormat::Pe32Plus;
  UINT16 machine = 0;  // 0: x64 for PE32+, IA-32 for PE32
  UINT16 subsystem = kSubsystemEfiApplication;
  UINT64 imageBase = 0;  // 0: 0x10000000
  UINT32 sectionAlignment = 0x1000;
  UINT32 fileAlignment = 0x200;
  UINT32 entryPoint = 0;  // RVA; 0: the start of the first code section
  UINT32 timeDateStamp = 0;
  UINT32 numberOfDataDirectories = kDirectoryCount;
  std::vector<PeSection> sections;
  // Directories other than the security directory, as (RVA, size). A section named ".reloc" fills
  // the base-relocation entry unless it is given here.
  std::array<DataDirectory, kDirectoryCount> directories{};
  // Appended at the end of the file, 8-byte aligned, and pointed at by the security directory.
  std::vector<UINT8> certificateTable;
  bool computeChecksum = true;
};

// An EFI application that stands for a host program: a one-instruction .text and, when `program`
// is not empty, a .qhost section naming it, so the core's loader runs that program when the image
// is started. An empty name makes a plain image, which loads and returns EFI_SUCCESS.
std::vector<UINT8> BuildHostProgramPe(const std::string &program, UINT16 subsystem = kSubsystemEfiApplication);

// Offsets of the fields readers and signers look at.
struct PeLayout {
  UINT32 peOffset = 0;  // e_lfanew
  UINT16 machine = 0;
  UINT16 numberOfSections = 0;
  UINT16 magic = 0;
  UINT32 optionalHeaderOffset = 0;
  UINT32 sizeOfOptionalHeader = 0;
  UINT32 checksumOffset = 0;
  UINT32 numberOfDataDirectories = 0;
  UINT32 dataDirectoryOffset = 0;
  UINT32 sectionTableOffset = 0;
  UINT32 sizeOfHeaders = 0;
  DataDirectory security;
};

std::vector<UINT8> BuildPeImage(const PeImagePlan &plan);

// An EFI application that returns EFI_SUCCESS: .text, .data and .reloc. `padding` bytes of
// patterned data are added to .data so images of different sizes can be made.
PeImagePlan MinimalEfiApplication(PeFormat format = PeFormat::Pe32Plus, UINT32 padding = 0);

// Reads the headers of an image (bounded; false when they do not fit or are not PE).
bool ReadPeLayout(std::span<const UINT8> image, PeLayout &layout);

// The optional header's checksum over the image, its own field counted as zero.
UINT32 PeChecksum(std::span<const UINT8> image, UINT32 checksumOffset);

// One WIN_CERTIFICATE of type PKCS signed data around a PKCS#7, padded to 8 bytes.
std::vector<UINT8> WinCertificatePkcs7(std::span<const UINT8> pkcs7);
// One WIN_CERTIFICATE_UEFI_GUID of the given certificate type around the data, padded to 8 bytes.
std::vector<UINT8> WinCertificateGuid(const EFI_GUID &certType, std::span<const UINT8> data);

// The image with its certificate table replaced (an image without one gets it appended), the
// security directory and the checksum updated.
std::vector<UINT8> WithCertificateTable(std::span<const UINT8> image, std::span<const UINT8> table);

// The PKCS#7 blobs of every PKCS-signed-data WIN_CERTIFICATE in the image's certificate table.
std::vector<std::vector<UINT8>> ExtractPkcs7Signatures(std::span<const UINT8> image);

}  // namespace host::pe
