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
#include "variables/nvar_flash_ops.h"
#include "variables/nvar_store.h"
#include "variables/nvram_area.h"

namespace variables {

inline constexpr UINT32 kMaxStores = 10;
inline constexpr UINT64 kVolatileStoreSize = 65536;
inline constexpr UINT64 kMemoryOnlyStoreSize = 262144;
inline constexpr UINT32 kNoStore = 0xFFFFFFFF;

inline constexpr EFI_STATUS_CODE_VALUE kNvramProgressCommit = 0x03108001;
inline constexpr EFI_STATUS_CODE_VALUE kNvramProgressReclaim = 0x03108002;
inline constexpr EFI_STATUS_CODE_VALUE kNvramErrorWriteEnable = 0x00051008;


// What the authenticated-variable step of a write sees and may change.
struct NvarAuthRequest {
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;   // in/out
  const void *data;    // in/out: the step may strip a descriptor
  UINTN dataSize;      // in/out
  bool exists;
  UINT32 existingAttributes;
  std::span<const UINT8> existingData;
  NvarAuthFields fields;  // in: the existing variable's; out: what the new record carries
};

// Services the driver around the engine provides. Allocate and Free are required; every other
// member may be null.
struct NvramPlatform {
  EFI_STATUS(EFIAPI *Allocate)(NvramPlatform *self, UINTN size, void **buffer);
  void(EFIAPI *Free)(NvramPlatform *self, void *buffer, UINTN size);
  void(EFIAPI *ReportStatusCode)(NvramPlatform *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
  EFI_STATUS(EFIAPI *ConvertPointer)(NvramPlatform *self, void **address);
  // The variable-check library's SetVariable check; EFI_NOT_READY counts as success.
  EFI_STATUS(EFIAPI *VariableCheck)(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                    UINTN dataSize, const void *data);
  // The authenticated-variable step of SetVariableCore; EFI_ALREADY_STARTED ends the write as
  // a success.
  EFI_STATUS(EFIAPI *AuthenticatedWrite)(NvramPlatform *self, NvarAuthRequest *request);
  // The raw section of NvramDefaultsFile (a store image without header).
  EFI_STATUS(EFIAPI *ReadDefaultsFile)(NvramPlatform *self, const UINT8 **image, UINTN *size);
};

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
  ScratchPool scratch;
  VariableNameCache cache;
  void *cacheMemory = nullptr;
  UINTN cacheBytes = 0;
  UINT8 *mainImage = nullptr;
  UINT64 mainSize = 0;
  UINT8 *volatileImage = nullptr;
  NvarFlashAccess flashAccess;
  NvarMemoryAccess memoryAccess;      // volatile store and scratch images
  NvarMemoryAccess mainMemoryAccess;  // a main store that never writes flash
  bool flashBacked = false;  // the main store writes flash
};

// Loads the stores: the main store from the NVRAM areas (or memory when hob is null or has no
// area), defaults handling, the store list, the volatile store, the scratch pool and the name
// cache. Returns Validate's warning (formatted, promoted) on success.
EFI_STATUS NvramEngineLoad(NvramEngine &engine, NvramPlatform *platform, const NvramHobData *hob, const QelFlash *flash);
void NvramEngineRelease(NvramEngine &engine);
// Records without the run-time flag vanish and the name cache goes off.
void NvramExitBootServices(NvramEngine &engine);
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
EFI_STATUS QueryVariableInfoCore(NvramEngine &engine, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining,
                                 UINT64 *maximumVariable);

EFI_STATUS ReclaimStore(NvramEngine &engine, UINT32 storeIndex, bool fromDefaultsFile, UINT32 flags);
EFI_STATUS CommitStoreImage(NvramEngine &engine, UINT32 storeIndex, NvarStore &newImage, bool eraseSpare);
// The check before a write (slot 7) and, when it reports a change, the recovery; device-error
// when the store stays unhealthy.
EFI_STATUS CheckAndRecoverStore(NvramEngine &engine, UINT32 storeIndex);

// Status reports reach the platform only before ExitBootServices.
void ReportNvramStatus(NvramEngine &engine, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);

// Scratch buffers, taken and released by address.
UINT8 *ScratchTake(ScratchPool &pool, UINT64 size);
void ScratchRelease(ScratchPool &pool, UINT8 *buffer);

// Rebuilds the store list (nested defaults stores re-located) and the name cache.
void RebuildStoreList(NvramEngine &engine);
void RebuildNameCache(NvramEngine &engine);

}  // namespace variables
