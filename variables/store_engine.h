// The NVRAM store engine: the list of variable stores and every variable operation on them. Both
// variable drivers link it; all of its state is one NvramEngine that the caller owns and passes
// in, so two engines (a front end's and an SMM instance's, or two in one test) never meet.
// The engine has no lock: its callers serialise it.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/flash.h"
#include "uefi/status_code.h"
#include "uefi/variable.h"
#include "variables/name_cache.h"
#include "variables/nvram_platform.h"
#include "variables/nvar_flash_ops.h"
#include "variables/nvar_store.h"
#include "variables/nvram_area.h"

namespace variables {

inline constexpr UINT32 kMaxStores = 10;
inline constexpr UINT64 kVolatileStoreSize = 65536;
inline constexpr UINT64 kMemoryOnlyStoreSize = 262144;
inline constexpr UINT32 kNoStore = 0xFFFFFFFF;

// One pool split in three buffers, each holding a whole store image.
struct ScratchPool {
  UINT8 *base = nullptr;
  UINT64 bufferSize = 0;
  bool taken[3] = {};
};

struct NvramEngine {
  NvramPlatform *platform = nullptr;
  NvarStore stores[kMaxStores];  // in search order
  UINT32 storeCount = 0;
  UINT32 mainIndex = kNoStore;
  UINT32 volatileIndex = kNoStore;
  UINT32 enumIndex = 0;  // store in which the previous enumerated name was found
  UINT32 modeFlags = 0;
  bool atRuntime = false;
  // From the end of DXE on, code from outside the platform firmware writes: no write may then
  // cost another variable its place (a full store refuses it instead).
  bool endOfDxe = false;
  ScratchPool scratch;
  // One rebuild's record of what it copied (RebuildCopier): two bits of 2^18 per variable, so a
  // store of thousands of variables rarely needs a lookup in the image being built.
  UINT64 copyFilter[4096] = {};
  VariableNameCache cache;
  // The cache stays on after ExitBootServices: set by an engine whose memory (SMRAM) outlives boot
  // services and never moves to virtual addresses, so its run-time writes find a variable without
  // walking the store.
  bool cacheAtRuntime = false;
  void *cacheMemory = nullptr;
  UINTN cacheBytes = 0;
  UINT8 *mainImage = nullptr;
  UINT64 mainSize = 0;
  UINT8 *volatileImage = nullptr;
  NvarFlashAccess flashAccess;
  NvarMemoryAccess memoryAccess;      // volatile store and scratch images
  NvarMemoryAccess mainMemoryAccess;  // a main store that never writes flash
  bool flashBacked = false;  // the main store writes flash
  // The room the last reclaim that could not fit a new variable left for records. While nothing
  // in that store has died since (no record deleted or superseded, the image not walked anew) its
  // live records have only grown, so a new variable needing more than that is refused without
  // rebuilding the store again: a write to a full store costs what it asks, not the store's size.
  struct FullStore {
    const UINT8 *begin = nullptr;  // the store's image; none when nothing is known
    UINT32 rescans = 0;
    UINT64 room = 0;
  } full;
};

// Loads the stores: the main store from the NVRAM areas (or memory when hob is null or has no
// area), defaults handling, the store list, the volatile store, the scratch pool and the name
// cache. Returns Validate's warning (formatted, promoted) on success.
EFI_STATUS NvramEngineLoad(NvramEngine &engine, NvramPlatform *platform, const NvramHobData *hob, const QelFlash *flash);
void NvramEngineRelease(NvramEngine &engine);
// Records without the run-time flag vanish and the name cache goes off.
void NvramExitBootServices(NvramEngine &engine);
// The driver saw the end of DXE.
inline void NvramEndOfDxe(NvramEngine &engine) { engine.endOfDxe = true; }
EFI_STATUS NvramConvertPointers(NvramEngine &engine);

struct VariableLocation {
  UINT32 storeIndex = kNoStore;
  NvarRecordView first, last;
  UINT32 nameLength = 0;
  UINT32 updatableIndex = kNoStore;  // first non-defaults store that holds it
  NvarRecordView updatableFirst, updatableLast;
};

EFI_STATUS FindVariable(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid, bool wantUpdatable,
                        VariableLocation &out);
EFI_STATUS GetVariable(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                       UINTN *dataSize, void *data);
EFI_STATUS GetNextVariableName(NvramEngine &engine, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
EFI_STATUS CheckSetVariableParams(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                  UINTN dataSize, const void *data);
EFI_STATUS SetVariableCore(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                           UINTN dataSize, const void *data);
// SetVariableCore without its parameter check, for a driver's write path that has just run
// CheckSetVariableParams on the same arguments (and its pre-hooks after it).
EFI_STATUS SetVariableAfterCheck(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data);
EFI_STATUS QueryVariableInfoCore(NvramEngine &engine, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining,
                                 UINT64 *maximumVariable);

EFI_STATUS ReclaimStore(NvramEngine &engine, UINT32 storeIndex, bool fromDefaultsFile, UINT32 flags);
EFI_STATUS CommitStoreImage(NvramEngine &engine, UINT32 storeIndex, NvarStore &newImage, bool eraseSpare);
// The check before a write (slot 7) and, when it reports a change, the recovery; device-error
// when the store stays unhealthy.
EFI_STATUS CheckAndRecoverStore(NvramEngine &engine, UINT32 storeIndex);

// Status reports reach the platform only before ExitBootServices.
void ReportNvramStatus(NvramEngine &engine, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
// The drivers' Notice: one line of debug output for each notice.
void EFIAPI NvramConsoleNotice(NvramPlatform *self, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid);
// The console line beside an error report (any time: the driver decides how it prints).
void NvramNotice(NvramEngine &engine, EFI_STATUS_CODE_VALUE code, const CHAR16 *name = nullptr,
                 const EFI_GUID *guid = nullptr);

// Scratch buffers, taken and released by address.
UINT8 *ScratchTake(ScratchPool &pool, UINT64 size);
void ScratchRelease(ScratchPool &pool, UINT8 *buffer);

// Rebuilds the store list (nested defaults stores re-located) and the name cache.
void RebuildStoreList(NvramEngine &engine);
// The store list alone: the name cache is left as it is.
void RelistStores(NvramEngine &engine);
void RebuildNameCache(NvramEngine &engine);
// After the volatile store (the last of the list) was laid anew, as a compaction does: its nodes
// are made again from its records and every other store's stay, with the lookups a full rebuild
// gives. Falls back to RebuildNameCache for a cache that could not hold all or a stale node.
void ReindexVolatileStore(NvramEngine &engine);

// Takes in what another engine added at the end of one of this engine's store images (the SMM
// instance writing into the front end's copies): the descriptor walks on over the new records and
// the name cache gains or moves one node for each, so a write costs what it added, not the store.
// False when that cannot stand in for RescanStore and RebuildNameCache (the descriptor cannot be
// continued, the new records met damage, or one is a defaults variable, which moves the store
// list): the caller then does those.
bool TakeInAppendedRecords(NvramEngine &engine, UINT32 storeIndex);
// After another engine wrote name and GUID: a node left on a record that write deleted moves to
// the defaults or goes, as after a delete of this engine's own.
void CacheForgetDeleted(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid);

}  // namespace variables
