// Configuration tables about memory that SMM consults when it decides which buffers outside SMRAM
// it may share: the memory attributes table of UEFI and the table of buffers reserved for
// ordinary SMM communication.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

// Followed by NumberOfEntries descriptors of DescriptorSize bytes each.
struct EFI_MEMORY_ATTRIBUTES_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Flags;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16);
inline constexpr EFI_GUID kEfiMemoryAttributesTableGuid = {0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};

// Followed by NumberOfEntries descriptors of DescriptorSize bytes each, every one a buffer that DXE
// drivers may hand to MM Communicate.
struct EDKII_PI_SMM_COMMUNICATION_REGION_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
};
static_assert(sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) == 16);
inline constexpr EFI_GUID kEdkiiPiSmmCommunicationRegionTableGuid = {0x4E28CA50, 0xD582, 0x44AC, {0xA1, 0x1F, 0xE3, 0xD5, 0x65, 0x26, 0xDB, 0x34}};
