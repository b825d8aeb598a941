/*
 * Decides whether a variable write may go ahead, from a VarCheckEngine that holds a table of
 * properties and a list of handlers. One flag, endOfDxe, splits its life in two: before it is set,
 * the registration calls fill both tables and the write check answers EFI_NOT_READY; afterwards
 * they take nothing more and the check runs. A write meets the variable's property first, then the
 * internal hook, then the handlers, and the first refusal ends it.
 */
#include "variables/var_check.h"

#include "lib/base_lib.h"
#include "uefi/variable.h"

namespace variables {

namespace {

// Characters of a name with its terminator, looking at no more than `limit`; 0 when it is longer.
UINTN NameChars(const CHAR16 *name, UINTN limit) {
  for (UINTN i = 0; i < limit; ++i)
    if (name[i] == 0) return i + 1;
  return 0;
}

// Case matters. A shorter name differs at its terminator, so neither is read past its end,
// provided both are terminated.
bool SameName(const CHAR16 *a, const CHAR16 *b) {
  for (UINTN i = 0;; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

const VarCheckPropertyEntry *Find(const VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID &guid) {
  for (UINTN i = 0; i < engine.propertyCount; ++i) {
    const VarCheckPropertyEntry &e = engine.properties[i];
    if (e.guid == guid && SameName(e.name, name)) return &e;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS VarCheckRegisterHandler(VarCheckEngine &engine, VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler) {
  if (handler == nullptr) return EFI_INVALID_PARAMETER;
  if (engine.endOfDxe) return EFI_ACCESS_DENIED;
  // A handler already listed is not added again, so it runs once per write. Looking before the
  // capacity test lets a repeat succeed even when the list is full.
  for (UINTN i = 0; i < engine.handlerCount; ++i)
    if (engine.handlers[i] == handler) return EFI_SUCCESS;
  if (engine.handlerCount == kVarCheckMaxHandlers) return EFI_OUT_OF_RESOURCES;
  engine.handlers[engine.handlerCount++] = handler;
  return EFI_SUCCESS;
}

EFI_STATUS VarCheckPropertySet(VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, const VAR_CHECK_VARIABLE_PROPERTY *property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  if (property->Revision != VAR_CHECK_VARIABLE_PROPERTY_REVISION) return EFI_INVALID_PARAMETER;
  if (engine.endOfDxe) return EFI_ACCESS_DENIED;
  // The terminator counts: 127 characters fit, while 128 give 0 and are refused, so the copy below
  // cannot overrun entry->name.
  const UINTN chars = NameChars(name, kVarCheckMaxNameChars);
  if (chars == 0) return EFI_OUT_OF_RESOURCES;
  auto *entry = const_cast<VarCheckPropertyEntry *>(Find(engine, name, *guid));
  if (entry == nullptr) {
    if (engine.propertyCount == kVarCheckMaxProperties) return EFI_OUT_OF_RESOURCES;
    entry = &engine.properties[engine.propertyCount++];
    entry->guid = *guid;
    CopyMem(entry->name, name, chars * sizeof(CHAR16));
  }
  // Reached for new and known variables alike; a replacement needs no free slot.
  entry->property = *property;
  return EFI_SUCCESS;
}

EFI_STATUS VarCheckPropertyGet(const VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, VAR_CHECK_VARIABLE_PROPERTY *property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  const VarCheckPropertyEntry *entry = Find(engine, name, *guid);
  if (entry == nullptr) return EFI_NOT_FOUND;
  *property = entry->property;
  return EFI_SUCCESS;
}

void VarCheckEndOfDxe(VarCheckEngine &engine) { engine.endOfDxe = true; }

EFI_STATUS VarCheckSetVariable(const VarCheckEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                               const void *data, UINT8 origin) {
  if (!engine.endOfDxe) return EFI_NOT_READY;
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const VarCheckPropertyEntry *entry = Find(engine, name, *guid);
  if (entry != nullptr) {
    const VAR_CHECK_VARIABLE_PROPERTY &p = entry->property;
    if (origin != kVarCheckOriginTrusted && (p.Property & VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
    // A delete skips the attribute and size rules, else a MinSize of 1 would make the variable
    // impossible to remove.
    const bool deletes = attributes == 0 || dataSize == 0;
    if (!deletes) {
      // The match is exact apart from the append bit: a property of 0x07 accepts 0x47 and refuses
      // 0x03.
      if (p.Attributes != 0 && (attributes & ~EFI_VARIABLE_APPEND_WRITE) != p.Attributes) return EFI_INVALID_PARAMETER;
      if (dataSize < p.MinSize || dataSize > p.MaxSize) return EFI_INVALID_PARAMETER;
    }
  }
  if (engine.internal != nullptr) {
    const EFI_STATUS status = engine.internal(engine.internalContext, name, guid, attributes, dataSize, data);
    if (EFI_ERROR(status)) return status;
  }
  // Handlers see deletes too, and variables without a property.
  for (UINTN i = 0; i < engine.handlerCount; ++i) {
    const EFI_STATUS status = engine.handlers[i](name, guid, attributes, dataSize, data);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace variables
