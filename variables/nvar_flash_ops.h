// NvarFlashOps: how a store reaches its medium. A flash store programs the NVRAM areas through the
// platform's flash service and keeps its memory image equal to flash after every step, failed
// ones included; a memory store only changes its image.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/flash.h"
#include "variables/nvram_platform.h"

namespace variables {

struct NvarFlashOps {
  bool(EFIAPI *EnableWrite)(NvarFlashOps *self, UINT8 *address, UINTN size);
  bool(EFIAPI *DisableWrite)(NvarFlashOps *self, UINT8 *address, UINTN size);
  bool(EFIAPI *Erase)(NvarFlashOps *self, UINT8 *address, UINTN size);
  bool(EFIAPI *Program)(NvarFlashOps *self, UINT8 *address, UINTN size, const void *source);
  EFI_STATUS(EFIAPI *BeginUpdate)(NvarFlashOps *self, UINT8 *image, UINTN size);
  EFI_STATUS(EFIAPI *EndUpdate)(NvarFlashOps *self, bool failed, UINT8 *image, UINTN size, bool eraseSpare);
  EFI_STATUS(EFIAPI *ConvertPointers)(NvarFlashOps *self, UINT8 *image);
  EFI_STATUS(EFIAPI *Check)(NvarFlashOps *self, UINT8 *image);
  EFI_STATUS(EFIAPI *Validate)(NvarFlashOps *self, UINT8 *image, UINTN size, bool noFormat, UINT32 *headerSize);
};

// BeginUpdate's answer for a flash store without a spare area: the caller copies the variables
// one by one into the erased record area.
inline constexpr EFI_STATUS kNvarCopyNeeded = EFI_WARN_WRITE_FAILURE + 0x100;
// Validate's warnings: the area was formatted (3) or promoted to current (5).
inline constexpr EFI_STATUS kNvarFormatted = EFI_WARN_WRITE_FAILURE;
inline constexpr EFI_STATUS kNvarPromoted = EFI_WARN_STALE_DATA;

// The bytes of up to two watched memory images that an access changed (Program, Erase) since a
// span was last emptied: one span of offsets per image, so a copy kept equal to the image needs
// only that span again. Changes elsewhere (a rebuild's scratch image) are not recorded.
struct ImageChanges {
  struct Span {
    const UINT8 *image = nullptr;
    UINT64 size = 0;
    UINT64 low = ~UINT64(0), high = 0;  // [low, high), empty when low >= high

    bool Empty() const { return low >= high; }
    void Watch(const UINT8 *begin, UINT64 bytes) { *this = Span{begin, bytes}; }
  };
  Span spans[2];

  void Note(const UINT8 *address, UINTN size) {
    for (Span &span : spans) {
      if (span.image == nullptr || address < span.image || UINT64(address - span.image) >= span.size) continue;
      const UINT64 offset = UINT64(address - span.image);
      const UINT64 end = size < span.size - offset ? offset + size : span.size;
      if (offset < span.low) span.low = offset;
      if (end > span.high) span.high = end;
    }
  }
};

struct NvarMemoryAccess {
  NvarFlashOps ops;
  UINT32 headerSize = 0;
  ImageChanges *changes = nullptr;  // told of every change, when set
};

struct NvarFlashAccess {
  NvarFlashOps ops;
  UINT64 spareArea = 0;    // flash address of the spare area, 0 when there is none
  UINT64 delta = 0;        // current area's flash address minus the memory image's address
  UINT64 currentArea = 0;  // flash address of the current area
  UINT64 mainArea = 0;     // flash address of the area the hand-off calls main
  UINT64 areaSize = 0;
  const QelFlash *flash = nullptr;
  // What it reports through and converts its pointers with: the driver's platform table; and
  // whether boot services have ended (reports are made only before), set with the engine's.
  NvramPlatform *platform = nullptr;
  bool atRuntime = false;
  ImageChanges *changes = nullptr;  // told of every change to the memory image, when set
};

void InitMemoryAccess(NvarMemoryAccess &access, UINT32 headerSize);

// The flash table the SMM flash service hands out; EFI_NOT_FOUND when the service or its table
// is missing, which ends the SMM variable instance's start.
EFI_STATUS SmmFlashTable(SmmFlashAccess *service, QelFlash **table);
void InitFlashAccess(NvarFlashAccess &access, NvramPlatform *platform, const QelFlash *flash, UINT64 mainArea,
                     UINT64 backupArea, UINT64 areaSize);
// Points the access at a memory image, after Validate has picked the current area.
inline void AttachFlashImage(NvarFlashAccess &access, const UINT8 *image) {
  access.delta = access.currentArea - reinterpret_cast<UINT64>(image);
}

}  // namespace variables
