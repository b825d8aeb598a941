// The variable-check interfaces: a driver registers checks that every SetVariable passes and sets
// properties (read-only, attributes, sizes) of single variables. EdkiiVarCheck is the DXE form,
// EdkiiSmmVarCheck the SMM form; both are called without an interface pointer.
#pragma once

#include "uefi/base.h"

// A variable's property.
struct VAR_CHECK_VARIABLE_PROPERTY {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;  // 0: any
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VAR_CHECK_VARIABLE_PROPERTY) == 24);
inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_REVISION = 0x0001;
inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY = 0x0001;

// A registered check: any error refuses the write with that error.
using VAR_CHECK_SET_VARIABLE_CHECK_HANDLER = EFI_STATUS(EFIAPI *)(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                                                                    UINTN dataSize, const void *data);

struct EDKII_VAR_CHECK_PROTOCOL {
  EFI_STATUS(EFIAPI *RegisterSetVariableCheckHandler)(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler);
  EFI_STATUS(EFIAPI *VariablePropertySet)(const CHAR16 *name, const EFI_GUID *guid, const VAR_CHECK_VARIABLE_PROPERTY *property);
  EFI_STATUS(EFIAPI *VariablePropertyGet)(const CHAR16 *name, const EFI_GUID *guid, VAR_CHECK_VARIABLE_PROPERTY *property);
};
using EDKII_SMM_VAR_CHECK_PROTOCOL = EDKII_VAR_CHECK_PROTOCOL;
inline constexpr EFI_GUID kEdkiiVarCheckProtocolGuid = {0xAF23B340, 0x97B4, 0x4685, {0x8D, 0x4F, 0xA3, 0xF2, 0x81, 0x69, 0xB2, 0x1D}};
inline constexpr EFI_GUID kEdkiiSmmVarCheckProtocolGuid = {0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
