// Where the variable front end and the SMM variable instance meet outside the communication
// buffer: the NvramMailBox variable that hands the front end's stores to SMM once, the two-byte
// NvramSyncWord through which SMM says it rewrote the front end's copies, and the layout of the
// front end's engine state that SMM reads through the mailbox.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/nvram.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/variable.h"
#include "variables/nvar_store.h"

namespace variables {

inline constexpr CHAR16 kNvramMailBoxName[] = u"NvramMailBox";
inline constexpr UINT32 kNvramMailBoxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The front end's adoption callback; SMM calls it once, with four arguments the callee ignores.
using NvramSmmReadyCallback = EFI_STATUS(EFIAPI *)(void *, void *, void *, void *);

struct NvramMailBox {
  UINT64 EngineState;       // FrontEndEngineState of the front end
  UINT64 SmmReadyCallback;  // NvramSmmReadyCallback
  UINT64 SyncWord;          // NvramSyncWord
  UINT8 Flush;              // SMM must commit the front end's main image to flash
  UINT8 EraseSpare;         // passed to that commit
  UINT8 Zero[6];
};
static_assert(sizeof(NvramMailBox) == 32);

// NvramSyncWord, in the front end's run-time memory.
inline constexpr UINTN kSyncWordSize = 2;
inline constexpr UINT8 kSyncSmmOwnsStore = 1;       // byte 0: reads go to SMM too, for good
inline constexpr UINT8 kSyncMainRewritten = 0x01;   // byte 1, bit 0
inline constexpr UINT8 kSyncVolatileRewritten = 0x02;  // byte 1, bit 1
// Beside a rewritten bit: that image changed other than by records added at its end (a reclaim, a
// recovery, the first copy SMM makes), so the front end walks it anew instead of walking on from
// where it stood.
inline constexpr UINT8 kSyncMainRelaid = 0x04;      // byte 1, bit 2
inline constexpr UINT8 kSyncVolatileRelaid = 0x08;  // byte 1, bit 3

// The store descriptor as the engine lays out NvarStore; SMM reads Begin, Size and HeaderSize.
struct SharedStoreDescriptor {
  UINT64 Begin;
  UINT64 Size;
  UINT64 GuidTable;
  UINT64 End;
  UINT64 First;
  UINT16 GuidCount;
  UINT16 LastSize;
  UINT32 Rescans;
  UINT64 Cursor;
  UINT8 Kind;
  UINT8 Reserved1[3];
  UINT32 HeaderSize;
  UINT64 Access;
};
static_assert(sizeof(SharedStoreDescriptor) == 72);
static_assert(offsetof(NvarStore, Begin) == offsetof(SharedStoreDescriptor, Begin) && offsetof(NvarStore, Rescans) == offsetof(SharedStoreDescriptor, Rescans) && offsetof(NvarStore, Size) == offsetof(SharedStoreDescriptor, Size) &&
                  offsetof(NvarStore, HeaderSize) == offsetof(SharedStoreDescriptor, HeaderSize) && sizeof(NvarStore) == sizeof(SharedStoreDescriptor),
              "the engine's store descriptor and the one SMM reads must keep one layout");

// The front end's 768-byte engine state: the main store's descriptor at offset 0 and the volatile
// store's at offset 72. SMM reads nothing else of it; the rest is the front end's own.
inline constexpr UINTN kFrontEndStateSize = 768;
inline constexpr UINTN kFrontEndMainStoreOffset = 0;
inline constexpr UINTN kFrontEndVolatileStoreOffset = 72;
struct FrontEndEngineState {
  SharedStoreDescriptor mainStore;
  SharedStoreDescriptor volatileStore;
  UINT8 frontEndOwn[kFrontEndStateSize - 2 * sizeof(SharedStoreDescriptor)];
};
static_assert(sizeof(FrontEndEngineState) == kFrontEndStateSize);
static_assert(offsetof(FrontEndEngineState, mainStore) == kFrontEndMainStoreOffset &&
              offsetof(FrontEndEngineState, volatileStore) == kFrontEndVolatileStoreOffset);

// The front end copies its two descriptors in before it writes NvramMailBox.
void PublishFrontEndStores(FrontEndEngineState &state, const NvarStore &mainStore, const NvarStore &volatileStore);

struct FrontEndStoreInfo {
  UINT64 mainBegin = 0, mainSize = 0;
  UINT32 mainHeaderSize = 0;
  UINT64 volatileBegin = 0, volatileSize = 0;
};

struct NvramMailBoxInfo {
  UINT64 engineState = 0;
  UINT64 smmReadyCallback = 0;
  UINT64 syncWord = 0;
  bool flush = false, eraseSpare = false;
};

// SMM's reading of the 32-byte variable: anything but 32 bytes, a null address, or a sync word
// its block's fields would be misaligned at, is refused with EFI_INVALID_PARAMETER.
EFI_STATUS ReadNvramMailBox(std::span<const UINT8> bytes, NvramMailBoxInfo &out);
// SMM's one read of the front end's descriptors. The images and the state itself lie outside SMM;
// with a buffer check given, each must pass CheckMemoryBuffer, so a front end (or anyone who wrote
// its memory) cannot point SMM's mirror writes at SMRAM. Empty, wrapping or header-less images are
// refused with EFI_INVALID_PARAMETER, a refused range with EFI_ACCESS_DENIED.
EFI_STATUS ReadFrontEndStores(UINT64 engineState, const SmmBufferCheck *check, FrontEndStoreInfo &out);

}  // namespace variables
