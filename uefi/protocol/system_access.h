// The variable services' private SystemAccess interface. Administrator access (SystemAccess = 0)
// is what lets keys change without signatures. After the end of DXE, when code from outside the
// platform firmware can run, SetVariable no longer changes SystemAccess; the firmware's own drivers
// (the setup engine, the out-of-band key enrollment) locate this interface before the end of DXE,
// when it is withdrawn, and keep using it.
#pragma once

#include "uefi/base.h"

struct QelSystemAccess {
  // Writes SystemAccess (1 byte of Value with Attributes; Attributes 0 deletes it).
  EFI_STATUS(EFIAPI *SetSystemAccess)(QelSystemAccess *This, UINT32 Attributes, UINT8 Value);
};
inline constexpr EFI_GUID kQelSystemAccessGuid = {0x9AEE456F, 0xA266, 0x49AE, {0xA2, 0x2C, 0x12, 0xAB, 0x28, 0x17, 0x16, 0x79}};
