// The drive-password functions on disks driven through the TCG methods (Opal V2, Opalite,
// Pyrite V1 and V2, Ruby V1 and Enterprise, over SATA or NVMe), and on NVMe namespaces without
// TCG (ATA security carried by the NVMe security commands, or a plain Format NVM), with the NVMe
// admin commands the security erase driver's enumeration uses. Passwords arrive as NUL-terminated
// byte strings; an empty password is an empty string, never a missing one.
#pragma once

#include "storage/security_device_record.h"
#include "storage/tcg/tcg_method_layer.h"
#include "uefi/base.h"
#include "uefi/protocol/nvme_pass_thru.h"

namespace storage {

// The cold reset that ends a boot on an Enterprise drive whose band tries are used up (the power
// cycle clears the drive's counter). The security erase driver sets its own, which records the
// slot's status and wipes the pending choice before resetting; until then it is the platform's
// ResetSystem (cold). It does not return; should it, the function fails with EFI_ABORTED.
using TcgColdResetFunction = void (*)(void *context, const SecurityDeviceRecord *record);
// The ATA security functions of SATA disks, which the TCG functions call in two cases: a SATA
// disk whose ATA user password is in force is cleared through ATA, and a Pyrite V1 SATA drive
// (which keeps user data through a revert) is erased through ATA after the revert. Unset:
// EFI_UNSUPPORTED.
using TcgAtaEraseFunction = EFI_STATUS (*)(SecurityDeviceRecord *record, const CHAR8 *password);
using TcgAtaClearFunction = EFI_STATUS (*)(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length);

struct TcgFunctionState {
  TcgSession session;
  TcgColdResetFunction coldReset = nullptr;
  void *coldResetContext = nullptr;
  TcgAtaEraseFunction ataSecurityErase = nullptr;
  TcgAtaClearFunction ataClearPassword = nullptr;
  // The SAT3 security information last read (driver-wide, as the callers expect).
  UINT8 ataSecurityInfo[16] = {};
  BOOLEAN ataSecurityInfoValid = FALSE;
  // The one NVMe command packet, zeroed before each command.
  EFI_NVM_EXPRESS_COMMAND command{};
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
};

// The image's one state; tests reset it between cases.
TcgFunctionState &TcgFunctions();
void TcgResetFunctionState();

// ---- TCG functions --------------------------------------------------------------------------

UINT32 TcgActivateLockingSp(SecurityDeviceRecord *record);
EFI_STATUS TcgSetPassword(SecurityDeviceRecord *record, const CHAR8 *password);
EFI_STATUS TcgChangePassword(SecurityDeviceRecord *record, const CHAR8 *newPassword, const CHAR8 *oldPassword);
EFI_STATUS TcgClearPassword(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length);
EFI_STATUS TcgEraseWithPassword(SecurityDeviceRecord *record, const CHAR8 *password);
EFI_STATUS TcgPsidRevert(SecurityDeviceRecord *record, const CHAR8 *psid);

// ---- NVMe -----------------------------------------------------------------------------------

inline constexpr UINT8 kNvmeAdminSecuritySend = 0x81;
inline constexpr UINT8 kNvmeAdminSecurityReceive = 0x82;
inline constexpr UINT8 kNvmeAdminFormatNvm = 0x80;
inline constexpr UINT8 kNvmeProtocolAtaSecurity = 0xEF;
inline constexpr UINT32 kNvmeProtocolListMax = 504;

// A new 4096-byte pool buffer with the controller's Identify data, or NULL.
UINT8 *NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru);
BOOLEAN NvmeSecurityProtocolSupported(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT8 protocolId);
// The 16-byte SAT3 security information (the state's buffer), or NULL; asks only when protocol
// 0xEF is listed.
const UINT8 *NvmeGetAtaSecurityInfo(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru);
EFI_STATUS NvmeFormatErase(SecurityDeviceRecord *record);
EFI_STATUS NvmeSecureErase(SecurityDeviceRecord *record, const CHAR8 *password);

// One Security Send or Receive (opcode 0x81 or 0x82) on the admin queue, namespace 0: CDW10 the
// protocol in bits 31:24 and the protocol-specific field (as the command carries it on the wire,
// byte-swapped by the caller) in bits 23:8, CDW11 the length. The completion is checked as well
// as the pass-thru's status, and a transfer longer than the buffer is refused.
EFI_STATUS NvmeSecurityCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT8 opcode, UINT8 protocolId, UINT16 protocolSpecific, void *buffer,
                               UINT32 length, UINT64 timeout, UINT32 *transferred);

// Reads the protocol list of a Security Receive (protocol 0): whether `protocolId` is among its
// entries, at most kNvmeProtocolListMax of them and never past the buffer.
BOOLEAN NvmeProtocolListed(std::span<const UINT8> list, UINT8 protocolId);
// The SAT3 erase-time line for the information's time T (units of 2 minutes).
const CHAR8 *NvmeEraseTimeFormat(UINT16 time, UINT32 *minutes);

}  // namespace storage
