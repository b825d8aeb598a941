/*
 * Implements the NvarFlashOps table twice: over plain memory, and over flash, where a change goes
 * to the chip first and is then mirrored in the memory image. Image addresses become flash
 * addresses through `delta`, which must be set again whenever currentArea or the image moves.
 * Validate comes first, since it picks the current area and loads the image. A rebuild starts with
 * BeginUpdate, which switches to the spare area, if there is one, and writes a header in the
 * rebuilding state; the caller then programs records, and EndUpdate settles the State bytes. Erase
 * and Program leave opening the write window to their caller.
 */
#include "variables/nvar_flash_ops.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "variables/byte_reader.h"
#include "variables/nvar_record.h"
#include "variables/nvram_area.h"

namespace variables {

// ---- Memory stores ------------------------------------------------------------------------------

namespace {

// The cast relies on `ops` being the first member, so that it shares its address with the whole
// access; FlashSelf relies on the same layout.
NvarMemoryAccess *MemorySelf(NvarFlashOps *ops) { return reinterpret_cast<NvarMemoryAccess *>(ops); }

bool EFIAPI MemoryEnable(NvarFlashOps *, UINT8 *, UINTN) { return true; }
bool EFIAPI MemoryErase(NvarFlashOps *ops, UINT8 *address, UINTN size) {
  if (MemorySelf(ops)->changes) MemorySelf(ops)->changes->Note(address, size);
  std::memset(address, 0xFF, size);
  return true;
}
bool EFIAPI MemoryProgram(NvarFlashOps *ops, UINT8 *address, UINTN size, const void *source) {
  if (MemorySelf(ops)->changes) MemorySelf(ops)->changes->Note(address, size);
  std::memmove(address, source, size);
  return true;
}
EFI_STATUS EFIAPI MemoryBeginUpdate(NvarFlashOps *ops, UINT8 *image, UINTN size) {
  const UINT32 header = MemorySelf(ops)->headerSize;
  // Keeps the header bytes and blanks the rest. The comparison stops `size - header` from wrapping
  // when the image is no longer than its header.
  if (header < size) std::memset(image + header, 0xFF, size - header);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MemoryEndUpdate(NvarFlashOps *, bool, UINT8 *, UINTN, bool) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryConvert(NvarFlashOps *, UINT8 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryCheck(NvarFlashOps *, UINT8 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryValidate(NvarFlashOps *ops, UINT8 *, UINTN, bool, UINT32 *headerSize) {
  if (headerSize) *headerSize = MemorySelf(ops)->headerSize;
  return EFI_SUCCESS;
}

}  // namespace

void InitMemoryAccess(NvarMemoryAccess &access, UINT32 headerSize) {
  access.ops = NvarFlashOps{MemoryEnable, MemoryEnable,    MemoryErase,   MemoryProgram, MemoryBeginUpdate,
                            MemoryEndUpdate, MemoryConvert, MemoryCheck, MemoryValidate};
  access.headerSize = headerSize;
}

EFI_STATUS SmmFlashTable(SmmFlashAccess *service, QelFlash **table) {
  if (!table) return EFI_INVALID_PARAMETER;
  *table = (service && service->GetFlashTable) ? service->GetFlashTable() : nullptr;
  return *table ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Flash stores -------------------------------------------------------------------------------

namespace {

NvarFlashAccess *FlashSelf(NvarFlashOps *ops) { return reinterpret_cast<NvarFlashAccess *>(ops); }
// Unsigned arithmetic lets delta wrap when the image lies above the flash address, and the sum
// still comes out right. With the image at 0x80001000 and the area at 0xFFE00000, delta is
// 0x7FDFF000, and image address 0x80001048 maps to 0xFFE00048.
UINT64 FlashAddress(const NvarFlashAccess *self, const UINT8 *address) {
  return reinterpret_cast<UINT64>(address) + self->delta;
}
bool Ok(EFI_STATUS status) { return !EFI_ERROR(status); }

void Report(NvarFlashAccess *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  ReportPlatformStatus(self->platform, self->atRuntime, type, value);
}

void ReportEnableFailure(NvarFlashAccess *self) { Report(self, EFI_ERROR_CODE | EFI_ERROR_MAJOR, kNvramErrorWriteEnable); }

bool EFIAPI FlashEnable(NvarFlashOps *ops, UINT8 *, UINTN) {
  NvarFlashAccess *self = FlashSelf(ops);
  if (Ok(self->flash->Enable())) return true;
  ReportEnableFailure(self);
  return false;
}
bool EFIAPI FlashDisable(NvarFlashOps *ops, UINT8 *, UINTN) { return Ok(FlashSelf(ops)->flash->Disable()); }

bool AllErased(const UINT8 *at, UINTN size) {
  for (UINTN i = 0; i < size; ++i)
    if (at[i] != 0xFF) return false;
  return true;
}

bool EFIAPI FlashErase(NvarFlashOps *ops, UINT8 *address, UINTN size) {
  NvarFlashAccess *self = FlashSelf(ops);
  // Looks at the memory image instead of flash, which relies on the two being equal. A blank range
  // costs no erase cycle and is not noted as a change.
  if (AllErased(address, size)) return true;
  if (self->changes) self->changes->Note(address, size);
  const UINT64 at = FlashAddress(self, address);
  if (!Ok(self->flash->Erase(at, size))) {
    // A failed erase may have changed part of the range, so the image takes what flash holds now.
    // The range was noted beforehand, which covers these bytes too.
    self->flash->Read(at, size, address);
    return false;
  }
  std::memset(address, 0xFF, size);
  return true;
}

// Flash only clears bits, so a program over bytes that were not erased reports success and leaves
// other bytes than asked for; reading back catches that and keeps memory equal to flash.
bool Verify(NvarFlashAccess *self, UINT64 at, UINTN size, const UINT8 *expected) {
  UINT8 chunk[256];
  for (UINTN done = 0; done < size;) {
    const UINTN n = std::min<UINTN>(sizeof(chunk), size - done);
    if (!Ok(self->flash->Read(at + done, n, chunk)) || std::memcmp(chunk, expected + done, n) != 0) return false;
    done += n;
  }
  return true;
}

bool EFIAPI FlashProgram(NvarFlashOps *ops, UINT8 *address, UINTN size, const void *source) {
  NvarFlashAccess *self = FlashSelf(ops);
  // Noted before the write: a failed one reads flash back over the same bytes.
  if (self->changes) self->changes->Note(address, size);
  const UINT64 at = FlashAddress(self, address);
  const UINT8 *bytes = static_cast<const UINT8 *>(source);
  // Verification compares with `source`, because the image still holds the old bytes at this
  // point. The image is changed after flash has proved equal; a failure of either step reloads it
  // from flash.
  if (!Ok(self->flash->Write(at, size, source)) || !Verify(self, at, size, bytes)) {
    self->flash->Read(at, size, address);
    return false;
  }
  std::memmove(address, source, size);
  return true;
}

// Reads the start of an area, enough for its largest possible header.
UINT32 ReadAreaHead(NvarFlashAccess *self, UINT64 area, UINT8 (&head)[kAreaHeaderRead]) {
  const UINT32 n = UINT32(std::min<UINT64>(kAreaHeaderRead, self->areaSize));
  std::memset(head, 0xFF, sizeof(head));
  // A failed read is presented as erased flash, and this second fill wipes bytes it may have left
  // behind. The returned length tells callers how much of the buffer belongs to the area.
  if (!Ok(self->flash->Read(area, n, head))) std::memset(head, 0xFF, sizeof(head));
  return n;
}

UINT8 FlashAreaState(NvarFlashAccess *self, UINT64 area) {
  UINT8 head[kAreaHeaderRead];
  const UINT32 n = ReadAreaHead(self, area, head);
  return AreaStoredState(std::span<const UINT8>(head, n), self->areaSize);
}

// An area whose records can still be found: its header reads, or a record starts where records
// usually do.
bool AreaRecordsReadable(NvarFlashAccess *self, UINT64 area) {
  UINT8 head[kAreaHeaderRead];
  const std::span<const UINT8> bytes(head, ReadAreaHead(self, area, head));
  AreaHeader header;
  UINT32 signature = 0;
  return ParseAreaHeader(bytes, self->areaSize, header) ||
         (ByteReader(bytes).U32(kFvHeaderLength + kFfsHeaderLength, signature) && signature == kNvarSignature);
}

// Holds flash write-enabled for the life of a scope, so early returns close it too. Disable runs
// if Enable succeeded here; users must test `open` before writing.
struct FlashWindow {
  const QelFlash *flash;
  bool open;
  explicit FlashWindow(const QelFlash *f) : flash(f), open(Ok(f->Enable())) {}
  ~FlashWindow() {
    if (open) flash->Disable();
  }
};

// Programs an area's State byte. Flash only clears bits: a State that would need a bit set is
// never asked for (false), and one already there needs no write.
bool ProgramState(NvarFlashAccess *self, UINT64 area, UINT32 fileHeaderOffset, UINT8 state) {
  const UINT64 at = area + fileHeaderOffset + kFfsStateOffset;
  UINT8 stored = 0;
  if (!Ok(self->flash->Read(at, 1, &stored))) return false;
  if (stored == state) return true;
  // Asks whether `state` needs a bit that flash has already cleared. Stored 0xF0 can become 0x30,
  // since 0xF0 & 0x30 is 0x30; stored 0x30 cannot become 0xF0, since the result 0x30 lacks two of
  // its bits.
  if ((stored & state) != state) return false;
  return Ok(self->flash->Write(at, 1, &state)) && Ok(self->flash->Read(at, 1, &stored)) && stored == state;
}

// The area choice by the areas' own names: the rule prefers main, whichever is current now.
bool SpareWins(const NvarFlashAccess *self, UINT8 currentStored, UINT8 spareStored) {
  const bool currentIsMain = self->currentArea == self->mainArea;
  // ChooseCurrentArea is given main's state first, so the arguments change places when the backup
  // is current. A choice of main then gives true != false: the spare wins.
  const Area choice = currentIsMain ? ChooseCurrentArea(currentStored, spareStored) : ChooseCurrentArea(spareStored, currentStored);
  return (choice == Area::Main) != currentIsMain;
}

// Erases an area and programs the header bytes of the image into it.
bool WriteAreaHeader(NvarFlashAccess *self, UINT64 area, const UINT8 *image, UINT32 headerSize) {
  return Ok(self->flash->Erase(area, self->areaSize)) && Ok(self->flash->Write(area, headerSize, image));
}

EFI_STATUS EFIAPI FlashBeginUpdate(NvarFlashOps *ops, UINT8 *image, UINTN size) {
  NvarFlashAccess *self = FlashSelf(ops);
  Report(self, EFI_PROGRESS_CODE, kNvramProgressCommit);
  std::span<UINT8> bytes(image, size);
  AreaHeader header;
  if (!ParseAreaHeader(bytes, size, header)) {
    // An image without a readable header gets a fresh one, which is also written to the area in
    // use, erasing it. The second parse fills `header` with the offsets needed below.
    MakeFreshAreaHeader(bytes, size, kStateCurrent);
    ParseAreaHeader(bytes, size, header);
    FlashWindow window(self->flash);
    if (!window.open) {
      ReportEnableFailure(self);
      return EFI_DEVICE_ERROR;
    }
    if (!WriteAreaHeader(self, self->currentArea, image, header.headerSize)) return EFI_DEVICE_ERROR;
  }
  const bool haveSpare = self->spareArea != 0;
  if (haveSpare) {
    // From here on image addresses map to the spare area, so the records programmed next land
    // there, and the previous area keeps its contents while the new one is incomplete.
    std::swap(self->currentArea, self->spareArea);
    AttachFlashImage(*self, image);
  }
  // Marked as being rebuilt until every record is in: a cut before the end leaves the old area.
  image[header.fileHeaderOffset + kFfsStateOffset] = kStateRebuilding;
  FlashWindow window(self->flash);
  if (!window.open) {
    ReportEnableFailure(self);
    return EFI_DEVICE_ERROR;
  }
  // The header is programmed from the image, so the State byte had to be set there first. The
  // image's record bytes are blanked afterwards to match the freshly erased area.
  if (!WriteAreaHeader(self, self->currentArea, image, header.headerSize)) return EFI_DEVICE_ERROR;
  std::memset(image + header.headerSize, 0xFF, size - header.headerSize);
  return haveSpare ? EFI_SUCCESS : kNvarCopyNeeded;
}

EFI_STATUS EFIAPI FlashEndUpdate(NvarFlashOps *ops, bool failed, UINT8 *image, UINTN size, bool eraseSpare) {
  NvarFlashAccess *self = FlashSelf(ops);
  const bool haveSpare = self->spareArea != 0;
  if (failed) {
    if (haveSpare) {
      std::swap(self->currentArea, self->spareArea);
      AttachFlashImage(*self, image);
    }
    return EFI_SUCCESS;
  }
  AreaHeader header;
  if (!ParseAreaHeader(std::span<const UINT8>(image, size), size, header)) return EFI_DEVICE_ERROR;
  FlashWindow window(self->flash);
  if (!window.open) {
    ReportEnableFailure(self);
    return EFI_DEVICE_ERROR;
  }
  if (haveSpare) {
    // Superseded first: until the new area is marked current, the old one still wins. An old
    // area that is not usable loses the choice as it is (and its State may hold bits that
    // superseded would have to set).
    UINT8 head[kAreaHeaderRead];
    const UINT32 n = ReadAreaHead(self, self->spareArea, head);
    AreaHeader old;
    if (ParseAreaHeader(std::span<const UINT8>(head, n), self->areaSize, old) &&
        StateUsable(LogicalState(old.storedState)) &&
        !ProgramState(self, self->spareArea, old.fileHeaderOffset, kStateSuperseded))
      return EFI_DEVICE_ERROR;
  }
  if (!ProgramState(self, self->currentArea, header.fileHeaderOffset, kStateCurrent)) return EFI_DEVICE_ERROR;
  image[header.fileHeaderOffset + kFfsStateOffset] = kStateCurrent;
  // Erasing the old area waits until the new one is marked current; done earlier, a power cut
  // could leave neither area usable.
  if (haveSpare && eraseSpare && !Ok(self->flash->Erase(self->spareArea, self->areaSize))) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashConvert(NvarFlashOps *ops, UINT8 *image) {
  NvarFlashAccess *self = FlashSelf(ops);
  NvramPlatform *platform = self->platform;
  if (platform && platform->ConvertPointer) {
    platform->ConvertPointer(platform, reinterpret_cast<void **>(const_cast<QelFlash **>(&self->flash)));
    // Zero means that there is no spare area and must stay zero, so it is not converted.
    if (self->spareArea) platform->ConvertPointer(platform, reinterpret_cast<void **>(&self->spareArea));
    platform->ConvertPointer(platform, reinterpret_cast<void **>(&self->currentArea));
  }
  // delta is a difference of two addresses, so it is computed again once currentArea has been
  // converted; `image` must be the address used from then on.
  AttachFlashImage(*self, image);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashCheck(NvarFlashOps *ops, UINT8 *image) {
  NvarFlashAccess *self = FlashSelf(ops);
  AreaHeader header;
  if (!ParseAreaHeader(std::span<const UINT8>(image, self->areaSize), self->areaSize, header) ||
      !StateUsable(LogicalState(header.storedState)))
    return EFI_INVALID_PARAMETER;
  const UINT8 current = FlashAreaState(self, self->currentArea);
  const UINT8 spare = self->spareArea ? FlashAreaState(self, self->spareArea) : 0xFF;
  // Success needs the image's raw State byte to equal that of the current area, and the spare not
  // to be chosen over it. Failing that, logical state 0x07 in either area, the one Validate
  // promotes, is told apart from plain corruption.
  if (header.storedState == current && (!StateUsable(LogicalState(spare)) || !SpareWins(self, current, spare)))
    return EFI_SUCCESS;
  if (LogicalState(current) == 0x07 || LogicalState(spare) == 0x07) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS EFIAPI FlashValidate(NvarFlashOps *ops, UINT8 *image, UINTN size, bool noFormat, UINT32 *headerSize) {
  NvarFlashAccess *self = FlashSelf(ops);
  const bool haveSpare = self->spareArea != 0;
  if (size < kAreaMinimumSize || (haveSpare && size < 2 * kAreaMinimumSize) || size != self->areaSize)
    return EFI_OUT_OF_RESOURCES;
  const UINT8 current = FlashAreaState(self, self->currentArea);
  const UINT8 spare = haveSpare ? FlashAreaState(self, self->spareArea) : 0xFF;
  // With neither area usable, the one whose records can still be read is taken, so that what it
  // holds can be kept and only the other one is formatted.
  const bool neitherUsable = !StateUsable(LogicalState(current)) && !StateUsable(LogicalState(spare));
  // With neither area usable, the swap needs the current one unreadable and the spare readable; if
  // both are readable, the current one stays. Otherwise the normal area choice decides.
  if (haveSpare && (neitherUsable ? !AreaRecordsReadable(self, self->currentArea) && AreaRecordsReadable(self, self->spareArea)
                                  : SpareWins(self, current, spare)))
    std::swap(self->currentArea, self->spareArea);
  AttachFlashImage(*self, image);
  if (!Ok(self->flash->Read(self->currentArea, size, image))) return EFI_DEVICE_ERROR;
  AreaHeader header;
  if (!ParseAreaHeader(std::span<const UINT8>(image, size), size, header) ||
      !StateUsable(LogicalState(header.storedState))) {
    if (noFormat) return EFI_VOLUME_CORRUPTED;
    EFI_STATUS status = FlashBeginUpdate(ops, image, size);
    // Without a spare area BeginUpdate answers with the warning kNvarCopyNeeded. EFI_ERROR is
    // false for warnings, so formatting goes on to EndUpdate with an empty record area.
    if (EFI_ERROR(status)) {
      FlashEndUpdate(ops, true, image, size, false);
      return status;
    }
    status = FlashEndUpdate(ops, false, image, size, false);
    if (EFI_ERROR(status)) return status;
    ParseAreaHeader(std::span<const UINT8>(image, size), size, header);
    if (headerSize) *headerSize = header.headerSize;
    return kNvarFormatted;
  }
  if (headerSize) *headerSize = header.headerSize;
  // Promotion programs just the State byte and keeps the records. With noFormat set, the area is
  // left as found and the result is plain success.
  if (!noFormat && LogicalState(header.storedState) == 0x07) {
    FlashWindow window(self->flash);
    if (!window.open) {
      ReportEnableFailure(self);
      return EFI_DEVICE_ERROR;
    }
    if (!ProgramState(self, self->currentArea, header.fileHeaderOffset, kStateCurrent)) return EFI_DEVICE_ERROR;
    image[header.fileHeaderOffset + kFfsStateOffset] = kStateCurrent;
    return kNvarPromoted;
  }
  return EFI_SUCCESS;
}

}  // namespace

void InitFlashAccess(NvarFlashAccess &access, NvramPlatform *platform, const QelFlash *flash, UINT64 mainArea,
                     UINT64 backupArea, UINT64 areaSize) {
  access.ops = NvarFlashOps{FlashEnable,     FlashDisable, FlashErase, FlashProgram, FlashBeginUpdate,
                            FlashEndUpdate, FlashConvert, FlashCheck, FlashValidate};
  access.spareArea = backupArea;
  access.currentArea = mainArea;
  access.mainArea = mainArea;
  access.areaSize = areaSize;
  access.flash = flash;
  access.platform = platform;
  access.atRuntime = false;
  // Zero does not map anything yet: Validate or AttachFlashImage must set delta before Erase or
  // Program turns an image address into a flash address.
  access.delta = 0;
}

}  // namespace variables
