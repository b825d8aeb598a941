// The variable-check engine both variable drivers carry: properties of single variables (read
// only, attributes, sizes) and the checks drivers register, consulted at the end of every write's
// parameter check. Until its end-of-DXE step it checks nothing (EFI_NOT_READY, which the write
// path counts as success): only the platform's own firmware runs before it, and the properties
// and checks are complete only then.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/var_check.h"

namespace variables {

// Who asks, as the engine is told: the platform firmware (before the lock) and SMM drivers are
// trusted; after the lock everything else is not, and read-only variables refuse it.
inline constexpr UINT8 kVarCheckOriginTrusted = 2;
inline constexpr UINT8 kVarCheckOriginUntrusted = 3;

inline constexpr UINTN kVarCheckMaxProperties = 64;
inline constexpr UINTN kVarCheckMaxNameChars = 128;  // with the terminator
inline constexpr UINTN kVarCheckMaxHandlers = 16;

struct VarCheckPropertyEntry {
  EFI_GUID guid;
  CHAR16 name[kVarCheckMaxNameChars];
  VAR_CHECK_VARIABLE_PROPERTY property;
};

// One more check in the engine's list, called with its context (the policy engine's, say).
using VarCheckInternalHandler = EFI_STATUS (*)(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                               const void *data);

struct VarCheckEngine {
  VarCheckPropertyEntry properties[kVarCheckMaxProperties];
  UINTN propertyCount = 0;
  VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handlers[kVarCheckMaxHandlers] = {};
  UINTN handlerCount = 0;
  VarCheckInternalHandler internal = nullptr;
  void *internalContext = nullptr;
  bool endOfDxe = false;
};

// Registration and properties are taken until the end-of-DXE step (EFI_ACCESS_DENIED after it).
// EFI_INVALID_PARAMETER for a missing handler, name, GUID or property, an empty name or a property
// of another revision; EFI_OUT_OF_RESOURCES when the list is full or the name too long. A second
// property for one variable replaces the first.
EFI_STATUS VarCheckRegisterHandler(VarCheckEngine &engine, VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler);
EFI_STATUS VarCheckPropertySet(VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, const VAR_CHECK_VARIABLE_PROPERTY *property);
// EFI_NOT_FOUND when the variable has no property.
EFI_STATUS VarCheckPropertyGet(const VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, VAR_CHECK_VARIABLE_PROPERTY *property);
void VarCheckEndOfDxe(VarCheckEngine &engine);

// The check of one write (attributes without the append bit). Read-only refuses an untrusted
// origin (EFI_WRITE_PROTECTED, deletes too); a write with data must have the property's attributes
// (when it names any) and a size within its bounds (EFI_INVALID_PARAMETER); then the internal
// check and the registered handlers in order, the first error refusing the write.
EFI_STATUS VarCheckSetVariable(const VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                               const void *data, UINT8 origin);

}  // namespace variables
