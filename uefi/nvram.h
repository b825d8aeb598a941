// The NVRAM store's identities on flash and in the hand-off from the pre-DXE phase: the file that
// holds an NVRAM area, the firmware's defaults file and the vendor of its default stores, the
// NvramHobData HOB, and the interface through which the front end and the SMM instance meet.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kNvramAreaFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
inline constexpr EFI_GUID kNvramDefaultsFileGuid = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
// Vendor of StdDefaults and MfgDefaults, the default stores nested in the defaults file.
inline constexpr EFI_GUID kNvramDefaultsVendorGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// NvramHobData: u64 main area, u64 backup area, u32 area size, 4 bytes not read, u32 mode flags.
inline constexpr EFI_GUID kNvramHobGuid = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
inline constexpr UINT32 kNvramHobDataSize = 28;
inline constexpr UINT32 kNvramModeManufacturing = 0x01;
inline constexpr UINT32 kNvramModeResetToDefaults = 0x02;
inline constexpr UINT32 kNvramModeStdDefaultsFirst = 0x04;
inline constexpr UINT32 kNvramModeMemoryOnly = 0x08;

// Header GUID of the variable services' communication buffer, vendor GUID of NvramMailBox,
// handler type of the SMM handler and GUID of the SMM interface NvramSmmServices.
inline constexpr EFI_GUID kNvramSmmCommGuid = {0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
