// The disk-information protocol a storage controller driver puts on each disk: the raw answers of
// the disk's own identify and inquiry commands, and where on the controller the disk sits.
#pragma once

#include "uefi/base.h"

struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;  // which command set the answers come from
  EFI_STATUS(EFIAPI *Inquiry)(EFI_DISK_INFO_PROTOCOL *self, void *inquiryData, UINT32 *inquiryDataSize);
  EFI_STATUS(EFIAPI *Identify)(EFI_DISK_INFO_PROTOCOL *self, void *identifyData, UINT32 *identifyDataSize);
  EFI_STATUS(EFIAPI *SenseData)(EFI_DISK_INFO_PROTOCOL *self, void *senseData, UINT32 *senseDataSize, UINT8 *senseDataNumber);
  EFI_STATUS(EFIAPI *WhichIde)(EFI_DISK_INFO_PROTOCOL *self, UINT32 *ideChannel, UINT32 *ideDevice);
};
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 24);

inline constexpr EFI_GUID kEfiDiskInfoProtocolGuid = {0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27}};
inline constexpr EFI_GUID kEfiDiskInfoIdeInterfaceGuid = {0x5E948FE3, 0x26D3, 0x42B5, {0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC}};
inline constexpr EFI_GUID kEfiDiskInfoAhciInterfaceGuid = {0x9E498932, 0x4ABC, 0x45AF, {0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6}};
inline constexpr EFI_GUID kEfiDiskInfoNvmeInterfaceGuid = {0x3AB14680, 0x5D3F, 0x4A4D, {0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7}};
inline constexpr EFI_GUID kEfiDiskInfoUsbInterfaceGuid = {0xCB871572, 0xC11A, 0x47B5, {0xB4, 0x92, 0x67, 0x5E, 0xAF, 0xA7, 0x77, 0x27}};

// ATA IDENTIFY DEVICE: 256 words; the serial number is words 10-19, the model words 27-46, both
// ASCII with the two bytes of each word swapped.
inline constexpr UINTN kAtaIdentifySize = 512;
inline constexpr UINTN kAtaIdentifySerialOffset = 20;
inline constexpr UINTN kAtaIdentifySerialSize = 20;
inline constexpr UINTN kAtaIdentifyModelOffset = 54;
inline constexpr UINTN kAtaIdentifyModelSize = 40;
