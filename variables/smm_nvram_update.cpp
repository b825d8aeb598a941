// QelSmmNvramUpdate: the platform's NVRAM update tool hands a new store image (MigrateNvramImage)
// or a new pair of NVRAM areas (ReplaceNvramImage) to the SMM instance. The areas are flash the
// tool has written; nothing of them is trusted until it has been read back and checked.
#include <cstring>

#include "variables/nvram_area.h"
#include "variables/smm_instance.h"

namespace variables {

namespace {

bool InsideRange(UINT64 base, UINT64 length, UINT64 at, UINT64 size) {
  return at >= base && at - base <= length && size <= length - (at - base);
}

bool AllErased(const UINT8 *bytes, UINT64 size) {
  for (UINT64 i = 0; i < size; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// A valid area header whose file is the raw NvramAreaFile filling the rest of the area.
bool IsNvramArea(const UINT8 *bytes, UINT64 size) {
  const std::span<const UINT8> area(bytes, size);
  AreaHeader header;
  if (!ParseAreaHeader(area, size, header)) return false;
  ByteReader in(area);
  EFI_GUID name;
  UINT8 type = 0;
  UINT32 fileSize = 0;
  if (!in.Guid(header.fileHeaderOffset, name) || !in.U8(header.fileHeaderOffset + 18, type) || !in.U24(header.fileHeaderOffset + 20, fileSize))
    return false;
  return name == kNvramAreaFileGuid && type == kFfsTypeRaw && fileSize == size - header.fileHeaderOffset;
}

// A scratch pool of three buffers of `size` bytes, in SMRAM.
bool AllocatePool(NvramEngine &engine, UINT64 size, ScratchPool &out) {
  void *base = nullptr;
  if (EFI_ERROR(engine.platform->Allocate(engine.platform, UINTN(3 * size), &base))) return false;
  out = ScratchPool{};
  out.base = static_cast<UINT8 *>(base);
  out.bufferSize = size;
  return true;
}

void FreePool(NvramEngine &engine, ScratchPool &pool) {
  if (pool.base != nullptr) engine.platform->Free(engine.platform, pool.base, UINTN(3 * pool.bufferSize));
  pool = ScratchPool{};
}

}  // namespace

EFI_STATUS EFIAPI MigrateNvramImage(QelSmmNvramUpdate *, void *image, UINTN size, BOOLEAN commit) {
  SmmInstance &s = SmmState();
  NvramEngine &engine = s.engine;
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  if (engine.storeCount == 0) return EFI_NOT_READY;
  NvarStore &main = engine.stores[engine.mainIndex];
  if (commit && size != main.Size) return EFI_BAD_BUFFER_SIZE;
  AreaHeader header;
  if (!ParseAreaHeader(std::span<const UINT8>(static_cast<const UINT8 *>(image), size), size, header)) return EFI_VOLUME_CORRUPTED;
  // No variable of the running store is kept across a migration on this board, so without a
  // commit the image stays exactly as given.
  if (!commit) return EFI_SUCCESS;
  // Committed from a copy in SMRAM: the caller's buffer may change while flash is written.
  UINT8 *copy = ScratchTake(engine.scratch, size);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, image, size);
  NvarStore migrated;
  InitStore(migrated, copy, size, header.headerSize, main.Kind, &engine.memoryAccess.ops);
  const EFI_STATUS status = CommitStoreImage(engine, engine.mainIndex, migrated, false);
  ScratchRelease(engine.scratch, copy);
  // The front end serves reads from its copy: it must see what is now on flash.
  if (!EFI_ERROR(status)) MirrorToDxe(s, true, false);
  return status;
}

EFI_STATUS EFIAPI ReplaceNvramImage(QelSmmNvramUpdate *, void *image, void *backupImage, UINTN size) {
  SmmInstance &s = SmmState();
  NvramEngine &engine = s.engine;
  if (engine.storeCount == 0) return EFI_NOT_READY;
  const UINT32 mainIndex = engine.mainIndex;
  if (engine.stores[mainIndex].Access != &engine.flashAccess.ops) return EFI_UNSUPPORTED;
  if (size == 0) return EFI_INVALID_PARAMETER;
  if (s.flashLength == 0) return EFI_SECURITY_VIOLATION;
  const UINT64 newMain = reinterpret_cast<uintptr_t>(image);
  const UINT64 newBackup = reinterpret_cast<uintptr_t>(backupImage);
  if (!InsideRange(s.flashBase, s.flashLength, newMain, size) || !InsideRange(s.flashBase, s.flashLength, newBackup, size))
    return EFI_SECURITY_VIOLATION;
  // Two areas that share bytes would erase each other at the next commit.
  if (newMain < newBackup + size && newBackup < newMain + size) return EFI_SECURITY_VIOLATION;

  // A larger store needs a larger image and scratch buffers that hold it.
  const bool grow = engine.stores[mainIndex].Size < size;
  UINT8 *grownImage = nullptr;
  ScratchPool grownPool;
  if (grow) {
    void *buffer = nullptr;
    if (EFI_ERROR(engine.platform->Allocate(engine.platform, size, &buffer))) return EFI_UNSUPPORTED;
    grownImage = static_cast<UINT8 *>(buffer);
    if (!AllocatePool(engine, size, grownPool)) {
      engine.platform->Free(engine.platform, grownImage, size);
      return EFI_UNSUPPORTED;
    }
  }
  auto dropGrown = [&] {
    if (grownImage != nullptr) engine.platform->Free(engine.platform, grownImage, size);
    FreePool(engine, grownPool);
  };
  ScratchPool &checkPool = grow ? grownPool : engine.scratch;
  UINT8 *check = ScratchTake(checkPool, size);
  if (check == nullptr) {
    dropGrown();
    return EFI_OUT_OF_RESOURCES;
  }
  const QelFlash *flash = engine.flashAccess.flash;
  EFI_STATUS status = EFI_SUCCESS;
  if (EFI_ERROR(flash->Read(newBackup, size, check)) || !AllErased(check, size)) status = EFI_SECURITY_VIOLATION;
  if (!EFI_ERROR(status) && (EFI_ERROR(flash->Read(newMain, size, check)) || !IsNvramArea(check, size))) status = EFI_SECURITY_VIOLATION;
  ScratchRelease(checkPool, check);
  if (EFI_ERROR(status)) {
    dropGrown();
    return status;
  }

  // What the store is now, kept until the new areas have loaded.
  NvarStore &main = engine.stores[mainIndex];
  const NvarStore oldMain = main;
  const NvarFlashAccess oldAccess = engine.flashAccess;
  UINT8 *const oldImage = engine.mainImage;
  const UINT64 oldSize = engine.mainSize;
  UINT8 *saved = ScratchTake(engine.scratch, oldMain.Size);
  if (saved == nullptr) {
    dropGrown();
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(saved, oldMain.Begin, oldMain.Size);

  engine.flashAccess.spareArea = newBackup;
  engine.flashAccess.currentArea = newMain;
  engine.flashAccess.mainArea = newMain;
  engine.flashAccess.areaSize = size;
  UINT8 *image2 = grow ? grownImage : oldImage;
  UINT32 headerSize = 0;
  status = engine.flashAccess.ops.Validate(&engine.flashAccess.ops, image2, size, false, &headerSize);
  if (EFI_ERROR(status)) {
    engine.flashAccess = oldAccess;
    std::memcpy(oldImage, saved, oldMain.Size);
    ScratchRelease(engine.scratch, saved);
    main = oldMain;
    dropGrown();
    return status;
  }
  ScratchRelease(engine.scratch, saved);
  if (grow) {
    engine.platform->Free(engine.platform, oldImage, oldSize);
    ScratchPool oldPool = engine.scratch;
    engine.scratch = grownPool;
    FreePool(engine, oldPool);
    engine.mainImage = grownImage;
    engine.mainSize = size;  // the allocation's size, which release gives back
  }
  InitStore(main, image2, size, headerSize, oldMain.Kind, &engine.flashAccess.ops);
  // No variable of the old store is carried over on this board: the new areas are the store.
  RebuildStoreList(engine);
  MirrorToDxe(s, true, true);
  return EFI_SUCCESS;
}

}  // namespace variables
