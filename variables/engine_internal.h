// Pieces of the engine shared between its files (store_*.cpp, param_check.cpp); not an interface
// for the drivers.
#pragma once

#include <cstring>

#include "uefi/variable.h"
#include "variables/store_engine.h"

namespace variables {

inline constexpr UINT32 kAttrNv = EFI_VARIABLE_NON_VOLATILE;
inline constexpr UINT32 kAttrBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kAttrRt = EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kAttrHr = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
inline constexpr UINT32 kAttrAuth = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAttrAppend = EFI_VARIABLE_APPEND_WRITE;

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

template <class Visit>
void ForEachVariable(const NvarStore &store, Visit &&visit) {
  ForEachRecord(store, [&](const NvarRecordView &r) { return (!r.Live() || r.DataOnly()) ? true : visit(r); });
}

inline bool ImageHasRecords(const NvarStore &store) { return store.EndOffset() > store.HeaderSize; }

// An empty image for `store` in a scratch buffer: the store's header bytes, the rest erased.
void BeginScratchImage(NvramEngine &engine, const NvarStore &store, UINT8 *buffer, NvarStore &out);

// Starts a rebuild into an empty image. Every (name, GUID) copied marks a bit of the engine's
// filter; a variable whose bit is still clear cannot be in the image yet, so only the few whose
// bit is set (a second copy in a damaged or hostile store, or a hash shared) are looked up there.
// A rebuild thus costs the same per variable however many the store holds, with or without the
// name cache.
class RebuildCopier {
 public:
  RebuildCopier(NvramEngine &engine, NvarStore &image) : engine_(engine), image_(image) {
    std::memset(engine.copyFilter, 0, sizeof engine.copyFilter);
  }
  EFI_STATUS Copy(const NvarStore &source, const NvarRecordView &r) {
    EFI_GUID guid;
    if (!RecordGuid(source, r, guid)) return EFI_SUCCESS;
    constexpr UINT32 kBits = 8 * sizeof engine_.copyFilter;
    static_assert(kBits == UINT32(1) << 18);
    const UINT32 hash = NameCacheHash(r.name, guid);
    const UINT32 bits[2] = {hash & (kBits - 1), (hash * 0x9E3779B1u) >> (32 - 18)};
    bool maybeCopied = true;
    for (const UINT32 bit : bits) {
      UINT64 &word = engine_.copyFilter[bit / 64];
      maybeCopied &= ((word >> (bit % 64)) & 1) != 0;
      word |= UINT64(1) << (bit % 64);
    }
    return CopyVariable(image_, source, r, !maybeCopied);
  }

 private:
  NvramEngine &engine_;
  NvarStore &image_;
};

// ---- The name cache (store_cache.cpp) -----------------------------------------------------------

bool CacheOn(const NvramEngine &engine);
NameCacheNode *CacheFind(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid, UINT32 hash, bool &stale);
void CacheNewRecord(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid, UINT8 *record);
void CacheAppended(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid,
                   const UINT8 *first, UINT8 *record);
// The node moves to the same variable in a non-volatile defaults store, or goes.
void CacheDeleted(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid);

// ---- A write in progress (store_write.cpp, store_reclaim.cpp) ------------------------------------

struct WriteRequest {
  NameRef name;
  EFI_GUID guid;
  UINT32 attributes;
  std::span<const UINT8> data;
  NvarAuthFields fields;
  bool targetIsMain;
  VariableLocation where;
  bool found;
  bool inWritable;
};

inline UINT32 TargetIndex(const NvramEngine &engine, const WriteRequest &w) {
  return w.targetIsMain ? engine.mainIndex : engine.volatileIndex;
}

// The target store rebuilt without dead records and with the new value, and committed.
EFI_STATUS ReclaimForWrite(NvramEngine &engine, WriteRequest &w, const NewVariable &variable, bool existing);

}  // namespace variables
