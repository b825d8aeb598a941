#include "lib/uefi_lib.h"
#include "netboot/https_boot_cert/https_boot_cert.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) { return netboot::HttpsBootCertEntry(imageHandle, systemTable); }
