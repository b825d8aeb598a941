// A driver dispatched between the two variable drivers: it writes a volatile and a non-volatile
// variable while the front end still serves them alone.
#include "lib/uefi_lib.h"

namespace {
constexpr EFI_GUID kVendor = {0x3C1F9A20, 0x7B44, 0x4E0D, {0x91, 0x5A, 0x0E, 0x6B, 0x2D, 0x48, 0xC3, 0x17}};
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  EFI_RUNTIME_SERVICES *rt = systemTable->RuntimeServices;
  EFI_STATUS status = rt->SetVariable(u"EarlyVolatile", &kVendor, 0x06, 5, "early");
  if (EFI_ERROR(status)) return status;
  return rt->SetVariable(u"EarlyNv", &kVendor, 0x07, 2, "nv");
}
