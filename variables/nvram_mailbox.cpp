#include "variables/nvram_mailbox.h"

#include <cstring>

#include "variables/nvram_sync.h"

namespace variables {
namespace {

SharedStoreDescriptor Describe(const NvarStore &store) {
  SharedStoreDescriptor d;
  std::memset(&d, 0, sizeof d);
  std::memcpy(&d, &store, sizeof d);  // one layout, checked where the types are declared
  return d;
}

bool RangeOk(UINT64 begin, UINT64 size) { return begin != 0 && size != 0 && size - 1 <= ~UINT64(0) - begin; }

}  // namespace

void PublishFrontEndStores(FrontEndEngineState &state, const NvarStore &mainStore, const NvarStore &volatileStore) {
  state.mainStore = Describe(mainStore);
  state.volatileStore = Describe(volatileStore);
}

EFI_STATUS ReadNvramMailBox(std::span<const UINT8> bytes, NvramMailBoxInfo &out) {
  if (bytes.size() != sizeof(NvramMailBox)) return EFI_INVALID_PARAMETER;
  ByteReader in(bytes);
  NvramMailBoxInfo info;
  UINT8 flush = 0, erase = 0;
  if (!in.U64(0, info.engineState) || !in.U64(8, info.smmReadyCallback) || !in.U64(16, info.syncWord) || !in.U8(24, flush) || !in.U8(25, erase))
    return EFI_INVALID_PARAMETER;
  if (info.engineState == 0 || info.smmReadyCallback == 0 || info.syncWord == 0) return EFI_INVALID_PARAMETER;
  // The sync block is read and written a field at a time, each in one access: it must lie where
  // its fields are aligned.
  if (info.syncWord % alignof(NvramSyncBlock) != 0) return EFI_INVALID_PARAMETER;
  info.flush = flush != 0;
  info.eraseSpare = erase != 0;
  out = info;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFrontEndStores(UINT64 engineState, const SmmBufferCheck *check, FrontEndStoreInfo &out) {
  if (engineState == 0) return EFI_INVALID_PARAMETER;
  if (check != nullptr && EFI_ERROR(check->CheckMemoryBuffer(engineState, 2 * sizeof(SharedStoreDescriptor)))) return EFI_ACCESS_DENIED;
  // One copy of the two descriptors; every test below is made on it.
  UINT8 copy[2 * sizeof(SharedStoreDescriptor)];
  std::memcpy(copy, reinterpret_cast<const void *>(static_cast<uintptr_t>(engineState)), sizeof copy);
  ByteReader in(copy);
  FrontEndStoreInfo info;
  if (!in.U64(kFrontEndMainStoreOffset + offsetof(SharedStoreDescriptor, Begin), info.mainBegin) ||
      !in.U64(kFrontEndMainStoreOffset + offsetof(SharedStoreDescriptor, Size), info.mainSize) ||
      !in.U32(kFrontEndMainStoreOffset + offsetof(SharedStoreDescriptor, HeaderSize), info.mainHeaderSize) ||
      !in.U64(kFrontEndVolatileStoreOffset + offsetof(SharedStoreDescriptor, Begin), info.volatileBegin) ||
      !in.U64(kFrontEndVolatileStoreOffset + offsetof(SharedStoreDescriptor, Size), info.volatileSize))
    return EFI_INVALID_PARAMETER;
  if (!RangeOk(info.mainBegin, info.mainSize) || !RangeOk(info.volatileBegin, info.volatileSize) || info.mainHeaderSize >= info.mainSize)
    return EFI_INVALID_PARAMETER;
  if (check != nullptr &&
      (EFI_ERROR(check->CheckMemoryBuffer(info.mainBegin, info.mainSize)) || EFI_ERROR(check->CheckMemoryBuffer(info.volatileBegin, info.volatileSize))))
    return EFI_ACCESS_DENIED;
  out = info;
  return EFI_SUCCESS;
}

}  // namespace variables
