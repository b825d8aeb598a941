// What every image keeps from its entry: the tables it was handed and the platform protocol.
// Each image links its own copy, so each image has its own values, as firmware images do.
#pragma once

#include "lib/platform_protocol.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;  // set in SMM images only
extern HostPlatformProtocol *gPlatform;

// Caches the tables and locates the platform protocol; in an SMM image also the SMM services
// table. A run-time image converts gST, gRT and its own conversions at the virtual-address change.
// _ModuleEntryPoint calls it before DriverEntry; unit tests call it with a platform's tables.
EFI_STATUS PlatformLibInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
// Closes what PlatformLibInit made (the run-time events), as library destructors do: an image
// whose entry failed is unloaded, and nothing may still point into it.
void PlatformLibRelease();

// The driver's own entry point; every image defines it.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// ---- Run-time images ------------------------------------------------------------------------

// True once ExitBootServices has run (tracked in run-time images only; always false elsewhere).
bool EfiAtRuntime();
// True once SetVirtualAddressMap has converted this image's pointers.
bool EfiGoneVirtual();
// True for an image loaded as run-time code (its LoadedImage says EfiRuntimeServicesCode).
bool EfiIsRuntimeImage();

// Library code of a run-time image registers the pointers it keeps (each a void * slot that must
// stay valid for the image's life); the virtual-address change converts them all before gST and
// gRT. Up to kMaxRuntimePointers slots; EFI_OUT_OF_RESOURCES beyond.
inline constexpr UINTN kMaxRuntimePointers = 32;
EFI_STATUS RegisterRuntimePointer(void **slot);
EFI_STATUS UnregisterRuntimePointer(void **slot);
