// The DMI edits' flash copy over fuzzed block bytes, with and without the variables: a block that
// does not hold together is never restored and nothing is written over the flash then; a block
// that does is restored whole (every record's value back under its name, DmiArray counting them)
// and the board resets; and a block built from the variables always holds together.
//
// Input: u8 flags (bit 0: DmiArray present with one edit), then the block's bytes (4096, padded
// with 0xFF).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/core/reset.h"
#include "host/flash/flash_part.h"
#include "host/flash/flash_services.h"
#include "smbios/dmi_backup.h"
#include "smbios/dmi_edits.h"
#include "smbios/fuzz/fuzz_rig.h"

namespace {

using namespace smbios;

using dmifuzz::Check;

struct Rig {
  dmifuzz::VariablesRig base{"BoardSmbiosDxe"};
  host::FlashPart part;
  host::FlashServices flash{part};
  Rig() { Check(flash.InstallDxe(base.platform.SystemTable()) == EFI_SUCCESS); }
  std::vector<UINT8> Block() const {
    const auto image = part.Image();
    const UINT64 at = kDmiBackupBlockAddress - part.Base();
    return std::vector<UINT8>(image.begin() + long(at), image.begin() + long(at + kDmiBackupBlockSize));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  rig.base.Forget();
  const bool withArray = (data[0] & 1) != 0;
  std::vector<UINT8> block(data + 1, data + std::min(size, kDmiBackupBlockSize + 1));
  block.resize(kDmiBackupBlockSize, 0xFF);
  const QelFlash *flash = rig.flash.Table();
  flash->Enable();
  flash->Erase(kDmiBackupFlashBlock, kDmiBackupFlashBlockSize);
  flash->Write(kDmiBackupBlockAddress, block.size(), block.data());
  flash->Disable();
  if (withArray) {
    DmiArray array;
    array.SetEntry(1, DmiArrayEntry{1, 1, 5, 0});
    array.SetCount(1);
    WriteDmiArray(gRT, array);
    gRT->SetVariable(u"DmiVar0100010500", &kSmbiosVariableGuid, 7, 4, "abc");
  }
  const bool valid = DmiBackupBlockValid(block);
  const bool requested = block[offsetof(DmiBackupHeader, Restore)] == kDmiBackupRestoreRequested;
  bool reset = false;
  try {
    RunDmiBackupSync();
  } catch (const host::ResetException &) {
    reset = true;
  }
  DmiArray after;
  const bool haveArray = ReadDmiArray(gRT, &after) == EFI_SUCCESS;
  if (!valid) {
    Check(!reset);
    Check(haveArray == withArray);
    if (!withArray) Check(rig.Block() == block);
  }
  if (reset) {
    // Everything the block held is back.
    Check(valid && (requested || !withArray) && haveArray && after.Count() == block[offsetof(DmiBackupHeader, Count)]);
    UINTN at = sizeof(DmiBackupHeader);
    for (UINTN i = 1; i <= after.Count(); ++i) {
      DmiArrayEntry entry;
      UINT64 length = 0;
      std::memcpy(&entry, block.data() + at, sizeof entry);
      std::memcpy(&length, block.data() + at + sizeof entry, sizeof length);
      Check(SameEntry(after.Entry(i), entry));
      at += kDmiBackupRecordHeaderSize + length;
    }
  }
  // What the variables make is always a block that can be restored.
  std::vector<UINT8> built(kDmiBackupBlockSize);
  if (BuildDmiBackupBlock(gRT, std::span<UINT8, kDmiBackupBlockSize>(built.data(), kDmiBackupBlockSize)) == EFI_SUCCESS) Check(DmiBackupBlockValid(built));
  return 0;
}
