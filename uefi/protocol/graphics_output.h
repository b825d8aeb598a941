// Graphics output: the UEFI graphics output protocol a video driver installs on each output child of
// a display controller, the EDID override protocol the boot manager offers the video drivers, and
// the boot manager's record of the output the operator chose.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
};

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask, GreenMask, BlueMask, ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue, Green, Red, Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                          UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
inline constexpr EFI_GUID kEfiGraphicsOutputProtocolGuid = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

// The EDID override protocol: a video driver asks it for an EDID to use in place of the monitor's.
inline constexpr UINT32 EFI_EDID_OVERRIDE_DONT_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_EDID_OVERRIDE_ENABLE_HOT_PLUG = 0x02;
struct EFI_EDID_OVERRIDE_PROTOCOL {
  EFI_STATUS(EFIAPI *GetEdid)(EFI_EDID_OVERRIDE_PROTOCOL *This, EFI_HANDLE *ChildHandle, UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid);
};
inline constexpr EFI_GUID kEfiEdidOverrideProtocolGuid = {0x48ECB431, 0xFB72, 0x45C0, {0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5}};

// QelGopOutputDp: the device path of the graphics output the operator chose (the display
// controller's path and the output child's node), written outside the boot manager.
inline constexpr EFI_GUID kQelGopOutputDpGuid = {0xC143929C, 0xBF5D, 0x423B, {0x99, 0x9F, 0x0F, 0x2D, 0xD2, 0xB6, 0x1F, 0xF7}};

// Carried by the handle of a video driver that is not the display controller's own (a legacy video
// thunk): a driver without it is the native graphics driver of the controllers it manages.
inline constexpr EFI_GUID kQelNonNativeVideoDriverGuid = {0x2362EA9C, 0x84E5, 0x4DFF, {0x83, 0xBC, 0xB5, 0xAC, 0xEC, 0xB5, 0x7C, 0xBB}};
