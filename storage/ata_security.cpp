/*
 * Builds the ATA commands that set, unlock, disable or erase with a drive's user password and runs
 * them one at a time over one shared command state. Send fills the packet from a Command and is
 * the one place that calls PassThru; password and IDENTIFY callers prepare their buffers before
 * it. The change, clear and erase flows read IDENTIFY, call RecoverFrozenDrive and read IDENTIFY
 * again, because a port reset can alter the security bits. Since the IDENTIFY buffer is reused, an
 * answer needed after the next command is held in an AtaIdentify copy.
 */
#include "storage/ata_security.h"

#include <cstdarg>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "storage/ata_identify.h"
#include "storage/storage_state.h"
#include "uefi/protocol/pcd.h"

namespace storage {

namespace {

constexpr UINT8 kIdentifyDevice = 0xEC, kSetFeatures = 0xEF, kSetPassword = 0xF1, kUnlock = 0xF2, kErasePrepare = 0xF3, kEraseUnit = 0xF4,
                kDisablePassword = 0xF6;
constexpr UINT8 kDisableSataFeature = 0x90, kSsp = 0x06;
constexpr UINT8 kErrorAbrt = 0x04;

void Print(const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  ConOutVPrint(format, marker);
  va_end(marker);
}

// The blocks of the command packet, allocated once.
bool CommandBlocks(AtaCommandState &s) {
  // Each pointer is tested on its own, so a call after a partial failure keeps the blocks already
  // held and asks just for those still absent.
  if (s.asb == nullptr) s.asb = static_cast<EFI_ATA_STATUS_BLOCK *>(AllocateZeroPool(sizeof(EFI_ATA_STATUS_BLOCK)));
  if (s.acb == nullptr) s.acb = static_cast<EFI_ATA_COMMAND_BLOCK *>(AllocateZeroPool(sizeof(EFI_ATA_COMMAND_BLOCK)));
  if (s.block == nullptr) s.block = static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize));
  return s.asb != nullptr && s.acb != nullptr && s.block != nullptr;
}

// One command as Send needs it. The defaults describe a command without data, so callers set only
// what differs; in and block choose the direction and should agree with protocol.
struct Command {
  UINT8 opcode = 0;
  UINT8 features = 0;
  UINT8 count = 0;
  UINT8 protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
  UINT64 timeout = kAtaCommandTimeout;
  void *in = nullptr;   // 512 bytes
  bool block = false;   // the 512-byte data block goes out
};

// Runs one command to its end and returns the pass-thru status. The status block keeps the drive's
// answer until the next Send clears it, which is what Aborted relies on. A password must already
// be in the data block on entry, and it is gone on return whatever the result.
EFI_STATUS Send(EFI_ATA_PASS_THRU_PROTOCOL *passThru, UINT16 port, const Command &c) {
  AtaCommandState &s = AtaState();
  if (passThru == nullptr) return EFI_UNSUPPORTED;
  if (!CommandBlocks(s)) return EFI_OUT_OF_RESOURCES;
  ZeroMem(&s.packet, sizeof s.packet);
  ZeroMem(s.asb, sizeof *s.asb);
  ZeroMem(s.acb, sizeof *s.acb);
  s.acb->AtaCommand = c.opcode;
  s.acb->AtaFeatures = c.features;
  s.acb->AtaSectorCount = c.count;
  s.packet.Asb = s.asb;
  s.packet.Acb = s.acb;
  s.packet.Timeout = c.timeout;
  s.packet.Protocol = c.protocol;
  s.packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
  if (c.in != nullptr) {
    s.packet.InDataBuffer = c.in;
    s.packet.InTransferLength = kIdentifySize;
  }
  if (c.block) {
    s.packet.OutDataBuffer = s.block;
    s.packet.OutTransferLength = kIdentifySize;
  }
  // 0xFFFF is the UEFI value for a disk attached without a port multiplier; the null event makes
  // the call blocking, so the shared packet is free again on return.
  const EFI_STATUS status = passThru->PassThru(passThru, port, 0xFFFF, &s.packet, nullptr);
  // The block carried a password.
  ZeroMem(s.block, kIdentifySize);
  return status;
}

// Gives max + 1 for any longer text, so callers can tell too long from just fitting without
// reading further: with max 32, a 40-character password gives 33. Null counts as empty.
UINTN BoundedLength(const CHAR8 *text, UINTN max) { return text == nullptr ? 0 : AsciiStrnLenS(text, max + 1); }

// Word 0 (user password, high level, normal erase), then the password bytes.
EFI_STATUS PasswordCommand(SecurityDeviceRecord *record, UINT8 opcode, const CHAR8 *password, UINTN length, UINT64 timeout, UINTN stallUs) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (record->AtaPassThru == nullptr) return EFI_UNSUPPORTED;
  if (password == nullptr || length == 0) return EFI_UNSUPPORTED;
  if (length > kAtaPasswordMax) return EFI_INVALID_PARAMETER;
  AtaCommandState &s = AtaState();
  if (!CommandBlocks(s)) return EFI_OUT_OF_RESOURCES;
  // Clearing the whole block leaves word 0 at zero and pads a short password with NULs up to its
  // 32 bytes. The password starts at byte 2, which is word 1.
  ZeroMem(s.block, kIdentifySize);
  CopyMem(s.block + 2, password, length);
  Command c;
  c.opcode = opcode;
  c.protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
  c.block = true;
  c.timeout = timeout;
  const EFI_STATUS status = Send(record->AtaPassThru, record->SataPort, c);
  // The pause comes after failed commands too, so a retry or a following command does not reach
  // the drive at once.
  if (stallUs != 0) MicroSecondDelay(stallUs);
  return status;
}

// A drive can reject a command while the pass-thru still reports success, so the ABRT bit of the
// status block is checked as well. Call it before another Send, which would overwrite that block.
bool Aborted(EFI_STATUS status) { return EFI_ERROR(status) || (AtaState().asb != nullptr && (AtaState().asb->AtaError & kErrorAbrt) != 0); }

// Callers go on after RecoverFrozenDrive on EFI_SUCCESS and EFI_NOT_STARTED.
bool Recovered(EFI_STATUS status) { return status == EFI_SUCCESS || status == EFI_NOT_STARTED; }

// The temporary user password of an erase on a disk without one, as the platform sets it.
EFI_STATUS TemporaryPassword(CHAR8 *out) {
  EFI_PCD_PROTOCOL *pcd = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd))) || pcd == nullptr) return EFI_NOT_FOUND;
  const auto *value = static_cast<const CHAR8 *>(pcd->GetPtr(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword));
  const UINTN size = pcd->GetSize(&kStorageSecurityTokenSpaceGuid, kPcdAtaEraseTemporaryPassword);
  if (value == nullptr || size == 0) return EFI_NOT_FOUND;
  // A length equal to size means the value holds no NUL. That test has to come first, because
  // AtaPasswordAcceptable scans up to 33 bytes and could run past a shorter value.
  const UINTN length = AsciiStrnLenS(value, size);
  if (length == size || !AtaPasswordAcceptable(value)) return EFI_NOT_FOUND;
  // Copies the terminator too. The accepted length is at most 32, so out needs room for 33 bytes.
  CopyMem(out, value, length + 1);
  return EFI_SUCCESS;
}

}  // namespace

AtaCommandState &AtaState() { return State().ata; }

void ResetAtaState() {
  AtaCommandState &s = AtaState();
  FreePool(s.asb);
  FreePool(s.acb);
  // Clears any password bytes before the block goes back to the pool, where its contents could be
  // read by the next owner.
  if (s.block != nullptr) ZeroMem(s.block, kIdentifySize);
  FreePool(s.block);
  FreePool(s.identify);
  // Null pointers make the next command allocate afresh instead of using freed blocks.
  s = AtaCommandState{};
}

bool AtaPasswordAcceptable(const CHAR8 *password) {
  const UINTN length = BoundedLength(password, kAtaPasswordMax);
  if (length == 0 || length > kAtaPasswordMax) return false;
  for (UINTN i = 0; i < length; ++i) {
    // The unsigned cast matters where CHAR8 is signed: a byte such as 0xE9 would otherwise compare
    // as negative.
    const UINT8 c = static_cast<UINT8>(password[i]);
    if (c < 0x1A || c > 0x7E) return false;
  }
  return true;
}

UINT8 *AtaIdentifyDevice(EFI_ATA_PASS_THRU_PROTOCOL *passThru, UINT16 port) {
  AtaCommandState &s = AtaState();
  if (s.identify == nullptr) s.identify = static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize));
  if (s.identify == nullptr) return nullptr;
  ZeroMem(s.identify, kIdentifySize);
  // Without a pass-thru the zeroed buffer is the answer, so no security bit reads as set.
  // RecoverFrozenDrive depends on this to return before it would use a null AtaPassThru for the
  // reset.
  if (passThru == nullptr) return s.identify;
  Command c;
  c.opcode = kIdentifyDevice;
  c.count = 1;
  c.protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  c.in = s.identify;
  // A command that failed brought no data worth reading, whatever landed in the buffer.
  if (EFI_ERROR(Send(passThru, port, c))) ZeroMem(s.identify, kIdentifySize);
  return s.identify;
}

EFI_STATUS AtaSetPassword(SecurityDeviceRecord *record, const CHAR8 *password) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (record->AtaPassThru == nullptr) return EFI_UNSUPPORTED;
  // An empty or null password is EFI_UNSUPPORTED, while one that is too long or has a character
  // out of range is EFI_INVALID_PARAMETER. Both are refused before a command is sent.
  const UINTN length = BoundedLength(password, kAtaPasswordMax);
  if (length == 0) return EFI_UNSUPPORTED;
  if (!AtaPasswordAcceptable(password)) return EFI_INVALID_PARAMETER;
  return PasswordCommand(record, kSetPassword, password, length, kAtaCommandTimeout, kPasswordStallUs);
}

EFI_STATUS AtaUnlock(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length) {
  // Only the length is limited here, not the characters, so a disk password outside the range
  // allowed for setting can still be tried. A NUL before length ends the password early.
  if (password != nullptr && length > kAtaPasswordMax) return EFI_INVALID_PARAMETER;
  return PasswordCommand(record, kUnlock, password, password == nullptr ? 0 : AsciiStrnLenS(password, length), kAtaCommandTimeout, kPasswordStallUs);
}

EFI_STATUS AtaDisablePassword(SecurityDeviceRecord *record, const CHAR8 *password) {
  // A password over 32 characters arrives as length 33 and is refused in PasswordCommand; an empty
  // one ends there as EFI_UNSUPPORTED.
  return PasswordCommand(record, kDisablePassword, password, BoundedLength(password, kAtaPasswordMax), kAtaCommandTimeout, kPasswordStallUs);
}

EFI_STATUS RecoverFrozenDrive(SecurityDeviceRecord *record) {
  if (record == nullptr) return EFI_NO_MEDIA;
  const UINT8 *data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // This copy keeps the state from before the recovery; the buffer behind data is overwritten by
  // the later IDENTIFY.
  const AtaIdentify first(data);
  if (!first.SecurityFrozen() && !first.SecurityCountExpired()) return EFI_NOT_STARTED;
  // Software Settings Preservation can carry the frozen state across a port reset, so it is turned
  // off first. If that fails, the reset is not attempted.
  if (first.SspEnabled()) {
    Command c;
    c.opcode = kSetFeatures;
    c.features = kDisableSataFeature;
    // For this SET FEATURES subcommand the sector count register selects which SATA feature is
    // disabled.
    c.count = kSsp;
    c.timeout = 0;
    const EFI_STATUS status = Send(record->AtaPassThru, record->SataPort, c);
    MicroSecondDelay(kSspStallUs);
    if (EFI_ERROR(status)) {
      Print("HDD already be frozen but cannot set SSP Feature to disabled!\n");
      return EFI_UNSUPPORTED;
    }
  }
  if (EFI_ERROR(record->AtaPassThru->ResetPort(record->AtaPassThru, record->SataPort))) {
    Print("HDD already be frozen but cannot reset Port!\n");
    return EFI_UNSUPPORTED;
  }
  // The drive needs time to come back after the reset before it can answer IDENTIFY.
  MicroSecondDelay(kFrozenResetStallUs);
  data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // A command that failed also reads as all zero, so this test proves only that no frozen bit was
  // reported.
  if (AtaIdentify(data).SecurityFrozen()) {
    Print("HDD already be frozen but cannot reset Security Status!\n");
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Replaces the user password in the order unlock, disable, set, each step run only if the state
// read after recovery calls for it. A disk with no password goes straight to set, and oldPassword
// may then be null.
EFI_STATUS AtaChangePassword(SecurityDeviceRecord *record, const CHAR8 *newPassword, const CHAR8 *oldPassword) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Checked before anything is sent: a refusal after the old password was disabled would leave
  // the disk without one.
  if (!AtaPasswordAcceptable(newPassword)) return EFI_INVALID_PARAMETER;
  const UINT8 *data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  const AtaIdentify before(data);
  if (!before.SecuritySupported()) {
    Print("ATA Device doesn't support set password!\n");
    return EFI_UNSUPPORTED;
  }
  // Checked while the disk is still untouched: an enabled password cannot be disabled without the
  // old one, so a missing or overlong one ends the call before any reset.
  const UINTN oldLength = BoundedLength(oldPassword, kAtaPasswordMax);
  if (before.SecurityEnabled() && (oldLength == 0 || oldLength > kAtaPasswordMax)) {
    Print("ATA Device user pwd already Enabled, Old Password shall 1 - 32 characters!\n");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = RecoverFrozenDrive(record);
  if (!Recovered(status)) return status;
  // The reset can leave a disk that has a password locked, so the decisions below need a fresh
  // answer and not the one in before.
  data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  const AtaIdentify now(data);
  // Unlocking comes before disabling because a locked drive rejects SECURITY DISABLE PASSWORD.
  if (now.SecurityLocked()) {
    status = AtaUnlock(record, oldPassword, oldLength);
    if (EFI_ERROR(status)) {
      Print("ATA Device unlock User Pwd failed! Old Pwd may wrong!\n");
      return status;
    }
  }
  // Remembers that the old password was taken off, which decides whether there is one to put back
  // if the new one fails.
  const bool disabled = now.SecurityEnabled();
  if (disabled) {
    status = AtaDisablePassword(record, oldPassword);
    if (EFI_ERROR(status)) {
      Print("Old Password is not match with Password stored in Device!\n");
      return status;
    }
  }
  status = AtaSetPassword(record, newPassword);
  // The disk keeps a password: the old one again when the new one did not take.
  if (EFI_ERROR(status) && disabled) AtaSetPassword(record, oldPassword);
  return status;
}

// Sends SECURITY ERASE PREPARE and then SECURITY ERASE UNIT. The ATA standard requires the prepare
// command immediately before the erase, so no other command may be put between them.
EFI_STATUS AtaEraseUnit(SecurityDeviceRecord *record, const CHAR8 *password) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (record->AtaPassThru == nullptr) return EFI_UNSUPPORTED;
  const UINTN length = BoundedLength(password, kAtaPasswordMax);
  if (length > kAtaPasswordMax) return EFI_INVALID_PARAMETER;
  Command prepare;
  prepare.opcode = kErasePrepare;
  // A timeout of 0 means no limit in the UEFI pass-thru; the erase below uses it too, as it can
  // run for hours on a large disk.
  prepare.timeout = 0;
  if (Aborted(Send(record->AtaPassThru, record->SataPort, prepare))) return EFI_ABORTED;
  MicroSecondDelay(kPrepareStallUs);
  AtaCommandState &s = AtaState();
  // The password is placed only now because the Send of the prepare command cleared the data
  // block. That Send also proved the block exists: a failed allocation would have returned above.
  ZeroMem(s.block, kIdentifySize);
  if (length != 0) CopyMem(s.block + 2, password, length);
  Command erase;
  erase.opcode = kEraseUnit;
  erase.protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
  erase.block = true;
  erase.timeout = 0;
  const EFI_STATUS status = Send(record->AtaPassThru, record->SataPort, erase);
  if (Aborted(status)) return EFI_ABORTED;
  return status;
}

// Erases the whole disk under its user password, setting a temporary one first if there is none.
// Returns after the erase has ended, so the caller is blocked for its full duration.
EFI_STATUS AtaSecurityErase(SecurityDeviceRecord *record, const CHAR8 *password) {
  if (record == nullptr) return EFI_NO_MEDIA;
  if (!record->AtaSecuritySupported) {
    Print("Device doesn't support ATA Security Protocol!\n");
    return EFI_UNSUPPORTED;
  }
  const UINTN length = BoundedLength(password, kAtaPasswordMax);
  if (length > kAtaPasswordMax) return EFI_OUT_OF_RESOURCES;
  // The extra byte keeps the copy terminated even with 32 characters. Working on a copy lets the
  // temporary password take its place without touching the caller's buffer.
  CHAR8 key[kAtaPasswordMax + 1] = {};
  if (length != 0) CopyMem(key, password, length);
  // The destructor clears the key on every return below, including the early ones.
  struct Wipe {
    CHAR8 *key;
    ~Wipe() { ZeroMem(key, kAtaPasswordMax + 1); }
  } wipe{key};

  const UINT8 *data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  Print("Estimated Time:      %d Minutes\n", AtaIdentify(data).EraseTimeMinutes());
  EFI_STATUS status = RecoverFrozenDrive(record);
  if (!Recovered(status)) return status;
  data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  bool temporary = false;
  // The erase command must carry the password the disk holds. With none enabled, the platform's
  // value replaces whatever the caller passed, and the erase stops here if it cannot be had or
  // set.
  if (!AtaIdentify(data).SecurityEnabled()) {
    status = TemporaryPassword(key);
    if (EFI_ERROR(status)) return status;
    status = AtaSetPassword(record, key);
    if (EFI_ERROR(status)) return status;
    Print("HDD has no user password: a temporary user password is set for the erase.\n");
    temporary = true;
    MicroSecondDelay(kTemporaryPasswordStallUs);
  }
  // No unlock is needed, since the ATA standard accepts this command on a locked disk. A completed
  // erase also turns the user password off, so only failure needs a cleanup.
  status = AtaEraseUnit(record, key);
  // A failed erase must not leave the disk under the platform's well-known temporary password.
  if (EFI_ERROR(status) && temporary) AtaDisablePassword(record, key);
  return status;
}

EFI_STATUS AtaClearPassword(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length) {
  if (record == nullptr) return EFI_NO_MEDIA;
  if (record->Kind == kSecurityDeviceNvme) {
    Print("Tool don't support disable Nvme device Pwd without TCG Security protocol! \n");
    return EFI_UNSUPPORTED;
  }
  if (record->Kind != kSecurityDeviceSata) return EFI_UNSUPPORTED;
  const UINT8 *data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // A disk with no password enabled is refused before recovery, so it is not reset for nothing. A
  // failed IDENTIFY ends here too, because its zeroed answer shows the bit clear.
  if (!AtaIdentify(data).SecurityEnabled()) {
    Print("ATA Device User Pwd doesn't be enabled!\n");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = RecoverFrozenDrive(record);
  if (!Recovered(status)) return status;
  data = AtaIdentifyDevice(record->AtaPassThru, record->SataPort);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // The state is read again after a possible reset; a disk that is already unlocked goes straight
  // to the disable command.
  if (AtaIdentify(data).SecurityLocked()) {
    status = AtaUnlock(record, password, length);
    if (EFI_ERROR(status)) {
      Print("ATA Device unlock User Pwd failed! Pwd may wrong!\n");
      return status;
    }
  }
  return AtaDisablePassword(record, password);
}

UINT8 *AtaPasswordFromField(const CHAR16 *field, UINT8 *buffer) {
  if (buffer == nullptr) return nullptr;
  ZeroMem(buffer, kAtaPasswordMax + 1);
  if (field == nullptr) return buffer;
  // The index is tested before the character, so a full field without a NUL is not read past 32.
  // The buffer must hold 33 bytes, and the last stays zero.
  for (UINTN i = 0; i < kAtaPasswordMax && field[i] != 0; ++i) buffer[i] = static_cast<UINT8>(field[i]);
  return buffer;
}

UINT8 *TcgPasswordFromField(const CHAR16 *field) {
  // The limit is applied before the order is turned: "abc" becomes "cba", and a longer field gives
  // its first 32 characters reversed.
  const UINTN length = field == nullptr ? 0 : StrnLenS(field, kAtaPasswordMax);
  if (length == 0) return nullptr;
  auto *out = static_cast<UINT8 *>(AllocateZeroPool(length + 1));
  if (out == nullptr) return nullptr;
  // Kept as the page has always done it: drives whose password was set through it hold the
  // characters in this order.
  for (UINTN i = 0; i < length; ++i) out[i] = static_cast<UINT8>(field[length - 1 - i]);
  return out;
}

void FreePasswordBuffer(UINT8 *buffer, UINTN size) {
  if (buffer == nullptr) return;
  // The length is found before the wipe; a password containing a zero byte needs its size passed
  // in to be cleared completely.
  if (size == 0) size = AsciiStrnLenS(reinterpret_cast<const CHAR8 *>(buffer), kMaxStringLength);
  ZeroMem(buffer, size);
  FreePool(buffer);
}

}  // namespace storage
