// The drive-password functions of the security erase driver on SATA disks that use the ATA
// security feature set: set, unlock, disable and change the user password, erase the disk with
// SECURITY ERASE UNIT, recover a disk whose security state is frozen; the two conversions of the
// setup page's CHAR16 password fields into byte strings. Commands go through the controller's
// private ATA pass-thru to the disk's port; progress and error lines go to the console.
//
// Passwords are NUL-terminated byte strings of 1 to 32 characters; a password that is set must
// keep to 0x1A-0x7E (the range the page lets an operator type). Every password block sent and
// every copy made is zeroed once used.
#pragma once

#include "storage/security_device_record.h"
#include "uefi/base.h"
#include "uefi/protocol/ata_pass_thru.h"

namespace storage {

inline constexpr UINTN kAtaPasswordMax = 32;
// The page's password fields: 32 characters and a terminating NUL.
inline constexpr UINTN kPasswordFieldChars = 33;

// Timeouts in 100 ns units, and the pauses after commands.
inline constexpr UINT64 kAtaCommandTimeout = 50000000;  // 5 s
inline constexpr UINTN kPasswordStallUs = 3000;
inline constexpr UINTN kSspStallUs = 100000;
inline constexpr UINTN kPrepareStallUs = 500000;
inline constexpr UINTN kTemporaryPasswordStallUs = 500000;
inline constexpr UINTN kFrozenResetStallUs = 1000000;

// The driver's command state: the one command packet with its blocks, zeroed before every
// command, the 512-byte data block and the IDENTIFY buffer (allocated on first use and reused by
// every IDENTIFY; read a value before the next one).
struct AtaCommandState {
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet;
  EFI_ATA_STATUS_BLOCK *asb;
  EFI_ATA_COMMAND_BLOCK *acb;
  UINT8 *block;
  UINT8 *identify;
};
AtaCommandState &AtaState();
// Frees what the state holds (a test calls it while its platform is alive).
void ResetAtaState();

// IDENTIFY DEVICE on the port: the IDENTIFY buffer, all zero when no data came (no pass-thru, a
// failed command); NULL only when the buffer cannot be had.
UINT8 *AtaIdentifyDevice(EFI_ATA_PASS_THRU_PROTOCOL *passThru, UINT16 port);

EFI_STATUS AtaSetPassword(SecurityDeviceRecord *record, const CHAR8 *password);
EFI_STATUS AtaUnlock(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length);
EFI_STATUS AtaDisablePassword(SecurityDeviceRecord *record, const CHAR8 *password);
// EFI_NOT_STARTED: the disk was neither frozen nor expired, nothing was done.
EFI_STATUS RecoverFrozenDrive(SecurityDeviceRecord *record);
EFI_STATUS AtaChangePassword(SecurityDeviceRecord *record, const CHAR8 *newPassword, const CHAR8 *oldPassword);
EFI_STATUS AtaEraseUnit(SecurityDeviceRecord *record, const CHAR8 *password);
EFI_STATUS AtaSecurityErase(SecurityDeviceRecord *record, const CHAR8 *password);
EFI_STATUS AtaClearPassword(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length);

// The low byte of each character up to the NUL, at most 32, into a zeroed 33-byte buffer.
UINT8 *AtaPasswordFromField(const CHAR16 *field, UINT8 *buffer);
// The low bytes in reverse order (the last character first), NUL-terminated, in a new pool buffer;
// NULL for an empty field (or no memory). Free it with FreePasswordBuffer.
UINT8 *TcgPasswordFromField(const CHAR16 *field);
// Zeroes a converted password (size bytes, or up to its NUL when size is 0) and frees it.
void FreePasswordBuffer(UINT8 *buffer, UINTN size = 0);

// Whether a password may be set: 1-32 characters, each within 0x1A-0x7E.
bool AtaPasswordAcceptable(const CHAR8 *password);

}  // namespace storage
