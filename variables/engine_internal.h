// Pieces of the engine shared between its files; not an interface for the drivers.
#pragma once

#include "variables/store_engine.h"

namespace variables {

inline constexpr CHAR16 kStdDefaultsName[] = u"StdDefaults";
inline constexpr CHAR16 kMfgDefaultsName[] = u"MfgDefaults";

bool IsDefaultsVariable(const NameRef &name, const EFI_GUID &guid);
// What no rebuild of a full store may drop: the Secure Boot keys and databases, the mode and
// key-state variables, every authenticated variable.
bool NeverDropped(const NvarRecordView &r, const EFI_GUID &guid);
// Describes the store image held in a variable's current data (StdDefaults, MfgDefaults).
bool LocateNestedStore(const NvarStore &holder, const CHAR16 *name, NvarStore &out);

// The parameter check on a name that may come from a record (ASCII or unaligned). hookName is
// the same name as a terminated UCS-2 string for the variable-check library, or null when the
// caller could not provide one (the library is then skipped).
EFI_STATUS CheckParams(NvramEngine &engine, const NameRef &name, const CHAR16 *hookName, const EFI_GUID &guid,
                       UINT32 attributes, UINTN dataSize, const void *data);
// A new StdDefaults or MfgDefaults value must only carry known variables: access-denied otherwise.
EFI_STATUS DefaultsImageTest(NvramEngine &engine, const NameRef &name, std::span<const UINT8> data);

struct ScratchBuffer {  // a scratch buffer held for one operation
  ScratchPool &pool;
  UINT8 *data;
  ScratchBuffer(ScratchPool &p, UINT64 size) : pool(p), data(ScratchTake(p, size)) {}
  ~ScratchBuffer() { Release(); }
  void Release() {
    if (data) ScratchRelease(pool, data);
    data = nullptr;
  }
  ScratchBuffer(const ScratchBuffer &) = delete;
  ScratchBuffer &operator=(const ScratchBuffer &) = delete;
};

}  // namespace variables
