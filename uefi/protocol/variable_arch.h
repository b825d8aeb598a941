// The architectural protocols of the variable services. Each is installed with no interface: the
// DXE core and the drivers that wait for variables only look for their presence.
#pragma once

#include "uefi/base.h"

// GetVariable, GetNextVariableName and QueryVariableInfo of the run-time table can be called.
inline constexpr EFI_GUID kEfiVariableArchProtocolGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
// SetVariable can be called too.
inline constexpr EFI_GUID kEfiVariableWriteArchProtocolGuid = {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
// GetNextMonotonicCount and GetNextHighMonotonicCount can be called.
inline constexpr EFI_GUID kEfiMonotonicCounterArchProtocolGuid = {0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};
