// BoardSmbiosDxe's flash copy of the DMI edits (`DmiBackupBlock`): once per boot, when
// DmiBackupSyncGroup is signalled, the variables are written back from the block and the board
// reset (when they are missing, or the block asks for it), or the block is brought up to date with
// the variables. The block is old data from flash: it is checked whole before anything of it is
// written back, and the board resets only when everything was.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/smbios.h"
#include "uefi/system_table.h"

namespace smbios {

inline constexpr UINT8 kDmiBackupSignature[4] = {'$', 'H', 'V', 'X'};
inline constexpr UINT8 kDmiBackupRestoreRequested = 1;
inline constexpr UINT16 kResetControlPort = 0xCF9;
inline constexpr UINT8 kResetControlColdReset = 0x06;

struct DmiBackupState {
  EFI_EVENT syncEvent = nullptr;
  // The 64 KB image handed to the SMM flash service: run-time data taken at the entry, before the
  // SMM lock, since memory that was free at the lock is not present to SMM from then on.
  UINT8 *smiBuffer = nullptr;
};

DmiBackupState &BackupState();

// 16-bit total (wrapping) of the bytes.
UINT16 DmiBackupByteTotal(std::span<const UINT8> bytes);

// A block that can be restored: the signature, a Length from 16 to 4096, records that lie whole
// inside it, each value at most 1024 bytes, as many records as Count says, and the total of the
// record bytes equal to ByteTotal.
bool DmiBackupBlockValid(std::span<const UINT8> block);

// Builds the block of the variables as they are: each counted entry whose value can be read (at
// most 1024 bytes) becomes a record, until the next would leave the 4 KB block. EFI_NOT_FOUND when
// `DmiArray` cannot be read; EFI_ABORTED for a full array (Count 255), which no block can hold.
EFI_STATUS BuildDmiBackupBlock(EFI_RUNTIME_SERVICES *rt, std::span<UINT8, kDmiBackupBlockSize> block);

// Writes the block's records back as variables and `DmiArray`; EFI_SUCCESS only when every write
// succeeded (it stops at the first that failed).
EFI_STATUS RestoreDmiVariables(EFI_RUNTIME_SERVICES *rt, std::span<const UINT8, kDmiBackupBlockSize> block);

// The 64 KB flash block with the 4 KB block in its place: through the SMM flash service when the
// board has one (checked by reading the flash back), else through QelFlash.
EFI_STATUS WriteDmiBackupBlock(std::span<const UINT8, kDmiBackupBlockSize> block);
// Hands a 64 KB image of the flash block to SMM (SWSMIVAR_DATA and software SMI 0xE9) in the
// buffer the entry took, then reads the flash back: EFI_DEVICE_ERROR when it does not hold the
// image, EFI_NOT_READY without the buffer.
EFI_STATUS FlashBySwSmi(std::span<const UINT8> image);

// The notification of DmiBackupSyncGroup (the event is closed first).
void EFIAPI SyncDmiBackupBlock(EFI_EVENT event, void *context);
// The sync's work, for the notification and for tests.
void RunDmiBackupSync();

// Takes the SMM flash service's buffer and registers the notification; BoardSmbiosDxe's entry
// calls it. Without the buffer the block is written through QelFlash alone.
EFI_STATUS DmiBackupStart();

}  // namespace smbios
