/*
 * Saves the DMI edit variables into a flash block and, when they are gone or a restore is
 * requested, turns that block back into variables. DmiBackupStart prepares the shared BackupState
 * and an event; its notification runs RunDmiBackupSync once, which picks one direction for this
 * boot. Saving goes from BuildDmiBackupBlock to WriteDmiBackupBlock. Restoring goes from
 * DmiBackupBlockValid to RestoreDmiVariables, then through the same writer to clear the request,
 * and only then to a reset.
 */
#include "smbios/dmi_backup.h"

#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/dmi_edits.h"
#include "uefi/protocol/flash.h"
#include "uefi/smm.h"

namespace smbios {

namespace {

constexpr UINTN kHeader = sizeof(DmiBackupHeader);
constexpr UINTN kBlockOffsetInFlashBlock = kDmiBackupBlockAddress - kDmiBackupFlashBlock;
constexpr UINT32 kSwSmiVarAttributes = 0x06;  // BS|RT

// Copied out rather than cast, since a byte span promises no alignment for the header. The block
// must hold at least kHeader bytes.
DmiBackupHeader HeaderOf(std::span<const UINT8> block) {
  DmiBackupHeader h;
  CopyMem(&h, block.data(), sizeof h);
  return h;
}

bool Signed(std::span<const UINT8> block) { return CompareMem(block.data(), kDmiBackupSignature, sizeof kDmiBackupSignature) == 0; }

QelFlash *Flash() {
  void *flash = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelFlashGuid, nullptr, &flash))) return nullptr;
  return static_cast<QelFlash *>(flash);
}

// A pool buffer freed on every way out.
class Pool {
 public:
  explicit Pool(UINTN size) : data_(static_cast<UINT8 *>(AllocatePool(size))), size_(size) {}
  ~Pool() { FreePool(data_); }
  // A copied Pool would free the same buffer twice.
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  UINT8 *Get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  // N has to be the size the pool was made with, and the pool must have tested true; neither is
  // checked here.
  template <UINTN N>
  std::span<UINT8, N> Fixed() const {
    return std::span<UINT8, N>(data_, N);
  }
  std::span<UINT8> Span() const { return {data_, size_}; }

 private:
  UINT8 *data_;
  UINTN size_;
};

// The header and the records say the same of both blocks (what follows the records and the
// reserved bytes, the restore request among them, is no part of what the block holds).
bool SameContent(std::span<const UINT8> a, std::span<const UINT8> b) {
  const DmiBackupHeader x = HeaderOf(a), y = HeaderOf(b);
  if (!Signed(a) || !Signed(b) || x.Count != y.Count || x.Length != y.Length || x.ByteTotal != y.ByteTotal) return false;
  // Without the lower bound, Length - kHeader would wrap to a huge count; the upper bound keeps
  // the comparison inside both blocks.
  if (x.Length < kHeader || x.Length > kDmiBackupBlockSize) return false;
  return CompareMem(a.data() + kHeader, b.data() + kHeader, x.Length - kHeader) == 0;
}

}  // namespace

DmiBackupState &BackupState() {
  static DmiBackupState state;
  return state;
}

// For example, 300 bytes of 0xFF add up to 76500, which is kept as 76500 - 65536 = 10964.
UINT16 DmiBackupByteTotal(std::span<const UINT8> bytes) {
  UINT16 total = 0;
  for (UINT8 b : bytes) total = UINT16(total + b);
  return total;
}

bool DmiBackupBlockValid(std::span<const UINT8> block) {
  if (block.size() != kDmiBackupBlockSize || !Signed(block)) return false;
  const DmiBackupHeader h = HeaderOf(block);
  if (h.Length < kHeader || h.Length > kDmiBackupBlockSize) return false;
  // The reader covers just the first Length bytes, so a record that runs past Length into the
  // filler is refused even though the 4 KB block would still contain it.
  ByteReader in(block.first(h.Length));
  UINTN records = 0;
  for (UINTN at = kHeader; at < h.Length; ++records) {
    UINT64 size = 0;
    // The 64-bit size is capped before it is narrowed and added to the position, so the walk
    // cannot wrap.
    if (!in.U64(at + sizeof(DmiArrayEntry), size) || size > kDmiBackupMaxValueSize || !in.Has(at + kDmiBackupRecordHeaderSize, size)) return false;
    at += kDmiBackupRecordHeaderSize + UINTN(size);
  }
  return records == h.Count && DmiBackupByteTotal(block.subspan(kHeader, h.Length - kHeader)) == h.ByteTotal;
}

EFI_STATUS BuildDmiBackupBlock(EFI_RUNTIME_SERVICES *rt, std::span<UINT8, kDmiBackupBlockSize> block) {
  // Whatever is not written below stays 0xFF, the Restore byte included, so a freshly built block
  // carries no restore request.
  SetMem(block.data(), block.size(), 0xFF);
  CopyMem(block.data(), kDmiBackupSignature, sizeof kDmiBackupSignature);
  DmiArray array;
  if (ReadDmiArray(rt, &array) != EFI_SUCCESS) return EFI_NOT_FOUND;
  if (array.Count() == kDmiArrayMaxEntries) return EFI_ABORTED;
  UINT8 value[kDmiBackupMaxValueSize];
  UINTN at = kHeader;
  UINT8 records = 0;
  for (UINTN i = 1; i <= array.Count(); ++i) {
    const DmiArrayEntry entry = array.Entry(i);
    // Set anew for each entry because the read overwrites it. A value larger than the buffer fails
    // the read and its entry is skipped.
    UINTN size = sizeof value;
    if (ReadDmiEditValue(rt, entry, value, &size) != EFI_SUCCESS) continue;
    // The block holds what fits; the edits after the first that does not are left out.
    if (kDmiBackupRecordHeaderSize + size > kDmiBackupBlockSize - at) break;
    const UINT64 size64 = size;
    CopyMem(block.data() + at, &entry, sizeof entry);
    CopyMem(block.data() + at + sizeof entry, &size64, sizeof size64);
    CopyMem(block.data() + at + kDmiBackupRecordHeaderSize, value, size);
    at += kDmiBackupRecordHeaderSize + size;
    // Counts the records written, not the entries seen: with three entries of which the second
    // cannot be read, the block says 2 and a restore numbers them 1 and 2.
    ++records;
  }
  DmiBackupHeader h = HeaderOf(block);
  h.Count = records;
  h.Length = UINT16(at);
  // The header is outside the total, so Restore can be changed later without making the block
  // invalid.
  h.ByteTotal = DmiBackupByteTotal(block.subspan(kHeader, at - kHeader));
  CopyMem(block.data(), &h, sizeof h);
  return EFI_SUCCESS;
}

// Relies on DmiBackupBlockValid having passed: sizes and positions are taken from the block
// unchecked. DmiArray goes last, so a value that fails to write leaves the stored array as it was.
EFI_STATUS RestoreDmiVariables(EFI_RUNTIME_SERVICES *rt, std::span<const UINT8, kDmiBackupBlockSize> block) {
  const DmiBackupHeader h = HeaderOf(block);
  DmiArray array;
  UINTN at = kHeader;
  for (UINTN i = 1; i <= h.Count; ++i) {
    DmiArrayEntry entry;
    UINT64 size = 0;
    CopyMem(&entry, block.data() + at, sizeof entry);
    CopyMem(&size, block.data() + at + sizeof entry, sizeof size);
    array.SetEntry(i, entry);
    CHAR16 name[kDmiVarNameLength + 1];
    DmiVarName(entry, true, name);
    const EFI_STATUS status = rt->SetVariable(name, &kSmbiosVariableGuid, kDmiVariableAttributes, UINTN(size), block.data() + at + kDmiBackupRecordHeaderSize);
    if (EFI_ERROR(status)) return status;
    at += kDmiBackupRecordHeaderSize + UINTN(size);
  }
  array.SetCount(h.Count);
  return WriteDmiArray(rt, array);
}

// The request travels in a variable that names the buffer's address and size, so the image and the
// variable must both be in place before the trigger.
EFI_STATUS FlashBySwSmi(std::span<const UINT8> image) {
  if (image.size() != kDmiBackupFlashBlockSize) return EFI_INVALID_PARAMETER;
  void *interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiSmmControl2ProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto *control = static_cast<EFI_SMM_CONTROL2_PROTOCOL *>(interface);
  UINT8 *copy = BackupState().smiBuffer;
  if (copy == nullptr) return EFI_NOT_READY;
  CopyMem(copy, image.data(), image.size());
  const SWSMIVAR_DATA request{kDmiBackupFlashBlock, kDmiBackupFlashBlockSize, reinterpret_cast<UINT64>(copy)};
  status = gRT->SetVariable(kSwSmiVarDataName, &kSwSmiVarDataGuid, kSwSmiVarAttributes, sizeof request, &request);
  if (!EFI_ERROR(status)) {
    UINT8 command = kHvxSwSmiFlashValue, data = 1;
    status = control->Trigger(control, &command, &data, FALSE, 0);
  }
  // A size of 0 deletes the variable. This comes before the status is looked at, so that no
  // request stays behind when the trigger failed.
  gRT->SetVariable(kSwSmiVarDataName, &kSwSmiVarDataGuid, kSwSmiVarAttributes, 0, nullptr);
  if (EFI_ERROR(status)) return status;
  // The trigger only says the SMI was raised; the flash says whether it was written.
  QelFlash *flash = Flash();
  if (flash == nullptr) return EFI_DEVICE_ERROR;
  Pool back(image.size());
  if (!back || EFI_ERROR(flash->Read(kDmiBackupFlashBlock, image.size(), back.Get()))) return EFI_DEVICE_ERROR;
  return CompareMem(back.Get(), image.data(), image.size()) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The erase unit is the whole 64 KB, so its present content is read first and only the 4 KB part
// replaced; the rest is written back unchanged.
EFI_STATUS WriteDmiBackupBlock(std::span<const UINT8, kDmiBackupBlockSize> block) {
  QelFlash *flash = Flash();
  if (flash == nullptr) return EFI_NOT_READY;
  Pool image(kDmiBackupFlashBlockSize);
  if (!image) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = flash->Read(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize, image.Get());
  if (EFI_ERROR(status)) return status;
  CopyMem(image.Get() + kBlockOffsetInFlashBlock, block.data(), block.size());
  void *service = nullptr;
  // Any failure of the SMM way, a mismatch on reading back included, falls through to the direct
  // way with the same image.
  if (!EFI_ERROR(gBS->LocateProtocol(&kHvxSwSmiFlashGuid, nullptr, &service)) && FlashBySwSmi(image.Span()) == EFI_SUCCESS) return EFI_SUCCESS;
  status = flash->Enable();
  if (EFI_ERROR(status)) return status;
  // Between the erase and the write a power cut loses the block; the variables stay.
  status = flash->Erase(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize);
  if (!EFI_ERROR(status)) status = flash->Write(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize, image.Get());
  // Never left open, whatever failed.
  const EFI_STATUS closed = flash->Disable();
  // An erase or write error takes precedence; the result of closing counts only when both
  // succeeded.
  return EFI_ERROR(status) ? status : closed;
}

void RunDmiBackupSync() {
  Pool current(kDmiBackupBlockSize), fresh(kDmiBackupBlockSize);
  QelFlash *flash = Flash();
  if (!current || !fresh || flash == nullptr || EFI_ERROR(flash->Read(kDmiBackupBlockAddress, kDmiBackupBlockSize, current.Get()))) return;
  const std::span<UINT8, kDmiBackupBlockSize> block = current.Fixed<kDmiBackupBlockSize>();
  DmiArray array;
  // False for an array of the wrong size or one that fails to read, as well as for a missing one.
  const bool haveArray = ReadDmiArray(gRT, &array) == EFI_SUCCESS;
  const DmiBackupHeader h = HeaderOf(block);
  // A block that is signed but not valid is not restored; control goes on to the rebuild below,
  // which needs readable variables.
  if (Signed(block) && (!haveArray || h.Restore == kDmiBackupRestoreRequested) && DmiBackupBlockValid(block)) {
    // A count of 0 has nothing to write back, and 255 is a count BuildDmiBackupBlock refuses to
    // produce.
    const bool restores = h.Count != 0 && h.Count < kDmiArrayMaxEntries;
    const bool restored = restores && RestoreDmiVariables(gRT, block) == EFI_SUCCESS;
    // The request is answered either way; only a restore that wrote everything resets the board,
    // so that the table is built from the restored edits.
    block[offsetof(DmiBackupHeader, Restore)] = 0;
    // The reset depends on this write: with the request still in flash, the next boot would
    // restore and reset again.
    const bool flagCleared = WriteDmiBackupBlock(block) == EFI_SUCCESS;
    if (restored && flagCleared) {
      IoWrite8(kResetControlPort, kResetControlColdReset);
      for (;;) CpuPause();
    }
    return;
  }
  const std::span<UINT8, kDmiBackupBlockSize> built = fresh.Fixed<kDmiBackupBlockSize>();
  // Without the variables there is nothing to keep; what the flash holds stays.
  if (BuildDmiBackupBlock(gRT, built) != EFI_SUCCESS) return;
  // Comparing first spares the flash an erase when nothing changed.
  if (!SameContent(built, block)) WriteDmiBackupBlock(built);
}

void EFIAPI SyncDmiBackupBlock(EFI_EVENT event, void *) {
  // Closing the event makes the sync run once, even if the group is signalled again.
  gBS->CloseEvent(event);
  DmiBackupState &s = BackupState();
  s.syncEvent = nullptr;
  RunDmiBackupSync();
  // The sync is the buffer's only user.
  if (s.smiBuffer != nullptr) gBS->FreePool(s.smiBuffer);
  s.smiBuffer = nullptr;
}

EFI_STATUS DmiBackupStart() {
  DmiBackupState &s = BackupState();
  s = DmiBackupState{};
  void *buffer = nullptr;
  if (!EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, kDmiBackupFlashBlockSize, &buffer))) s.smiBuffer = static_cast<UINT8 *>(buffer);
  const EFI_STATUS status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SyncDmiBackupBlock, nullptr, &kDmiBackupSyncGroupGuid, &s.syncEvent);
  // Without the event the sync never runs, so the buffer would have no user. A failed buffer
  // allocation, by contrast, does not show in the returned status.
  if (EFI_ERROR(status)) {
    s.syncEvent = nullptr;
    if (s.smiBuffer != nullptr) gBS->FreePool(s.smiBuffer);
    s.smiBuffer = nullptr;
  }
  return status;
}

}  // namespace smbios
