// The variable services' communication buffer: an MM communication header with NvramSmmCommGuid,
// then a 64-bit function code that SMM overwrites with the request's EFI_STATUS, then the payload.
// Offsets are from the start of the message (the function code).
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/var_check.h"

namespace variables {

enum VariableCommFunction : UINT64 {
  kCommGetVariable = 0xC000000000000000ull,
  kCommGetNextVariableName,
  kCommSetVariable,
  kCommQueryVariableInfo,
  kCommRequestToLock,
  kCommExitBootServices,
  kCommPlatformProgress,
  kCommVariablePropertySet,
  kCommVariablePropertyGet,
};

inline constexpr UINTN kCommHeaderSize = 24;  // EFI_MM_COMMUNICATE_HEADER

// Functions 0 and 2: GUID, Attributes (u32 in an 8-byte slot), NameSize, DataSize, Name, Data.
inline constexpr UINTN kVarGuidOffset = 8, kVarAttributesOffset = 24, kVarNameSizeOffset = 32, kVarDataSizeOffset = 40, kVarNameOffset = 48;
// Function 1: NameSize, GUID, Name. Function 4 uses the same places.
inline constexpr UINTN kNextNameSizeOffset = 8, kNextGuidOffset = 16, kNextNameOffset = 32;
// Function 3.
inline constexpr UINTN kQueryAttributesOffset = 8, kQueryMaximumStorageOffset = 16, kQueryRemainingOffset = 24, kQueryMaximumVariableOffset = 32,
                       kQueryMessageLength = 40;
// Functions 7 and 8: GUID, NameSize, the 24-byte property, Name.
inline constexpr UINTN kPropGuidOffset = 8, kPropNameSizeOffset = 24, kPropPropertyOffset = 32, kPropNameOffset = 56;
inline constexpr UINTN kNoPayloadLength = 8;

// The variable-check property of a variable, as functions 7 and 8 carry it.
using VarCheckVariableProperty = VAR_CHECK_VARIABLE_PROPERTY;
inline constexpr UINT16 kVarCheckVariablePropertyRevision = VAR_CHECK_VARIABLE_PROPERTY_REVISION;
inline constexpr UINT16 kVarCheckVariablePropertyReadOnly = VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY;

}  // namespace variables
