// The ACPI S3 save protocol of the framework: before the platform is locked for the boot, the boot
// manager asks it to save what a resume from S3 will need (the boot script, the ACPI context).
#pragma once

#include "uefi/base.h"

struct EFI_ACPI_S3_SAVE_PROTOCOL {
  // The bytes of legacy memory below 1 MiB the resume needs kept for it.
  EFI_STATUS(EFIAPI *GetLegacyMemorySize)(EFI_ACPI_S3_SAVE_PROTOCOL *This, UINTN *Size);
  // Saves the resume context; LegacyMemoryAddress may be NULL where no legacy memory is set aside.
  EFI_STATUS(EFIAPI *S3Save)(EFI_ACPI_S3_SAVE_PROTOCOL *This, void *LegacyMemoryAddress);
};
static_assert(offsetof(EFI_ACPI_S3_SAVE_PROTOCOL, S3Save) == 8);
inline constexpr EFI_GUID kEfiAcpiS3SaveProtocolGuid = {0x125F2DE1, 0xFB85, 0x440C, {0xA5, 0x4C, 0x4D, 0x99, 0x35, 0x8A, 0x8D, 0x38}};
