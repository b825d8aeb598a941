// The lock-box client: a DXE driver's data saved into SMRAM before the end of DXE, through MM
// Communicate, in a buffer from the PI SMM communication region table (the one buffer SMM accepts
// from DXE once it is locked).
#pragma once

#include "uefi/base.h"

// EFI_NOT_READY without the region table or the SMM communication protocol, EFI_BUFFER_TOO_SMALL
// when no region holds a request, the transport's error when the SMI fails, else SMM's answer.
EFI_STATUS SaveLockBox(const EFI_GUID *guid, const void *buffer, UINTN length);
EFI_STATUS SetLockBoxAttributes(const EFI_GUID *guid, UINT64 attributes);
