// The NVMe admin commands of the drive-password functions: Identify, the security protocol list
// and the SAT3 ATA security tunnel (information, erase prepare, erase unit), and Format NVM.
#include "lib/memory_lib.h"
#include "storage/tcg/tcg_console.h"
#include "storage/tcg/tcg_functions.h"
#include "storage/tcg/tcg_internal.h"

namespace storage {

namespace {

constexpr UINT64 kOneSecond = 10000000;  // 100 ns units
constexpr UINTN kIdentifySize = 4096;

// Sends one admin command from the state's packet, zeroed first. A completion whose status field
// is not zero fails even when the pass-thru itself says success.
EFI_STATUS Admin(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT8 opcode, UINT8 flags, UINT32 nsid, UINT32 cdw10, UINT32 cdw11, void *data,
                 UINT32 length, UINT64 timeout, UINT32 *transferred = nullptr) {
  if (passThru == nullptr || passThru->PassThru == nullptr) return EFI_UNSUPPORTED;
  // The command, completion and packet live in the shared function state, so one admin command
  // runs at a time and the next call overwrites the last completion.
  TcgFunctionState &state = TcgFunctions();
  ZeroMem(&state.command, sizeof(state.command));
  ZeroMem(&state.completion, sizeof(state.completion));
  ZeroMem(&state.packet, sizeof(state.packet));
  state.command.Cdw0.Opcode = opcode;
  state.command.Flags = flags;
  state.command.Nsid = nsid;
  state.command.Cdw10 = cdw10;
  state.command.Cdw11 = cdw11;
  state.packet.CommandTimeout = timeout;
  state.packet.TransferBuffer = data;
  state.packet.TransferLength = length;
  state.packet.QueueType = NVME_ADMIN_QUEUE;
  state.packet.NvmeCmd = &state.command;
  state.packet.NvmeCompletion = &state.completion;
  // With a null event the call blocks, so the completion can be read as soon as it returns.
  const EFI_STATUS status = passThru->PassThru(passThru, 0, &state.packet, nullptr);
  if (EFI_ERROR(status)) return status;
  // Bit 16 of DW3 is the phase tag, not status: 0x00010000 shifts to 0 and passes, 0x00020000
  // gives 1 and fails.
  if ((state.completion.DW3 >> 17) != 0) return EFI_DEVICE_ERROR;
  if (state.packet.TransferLength > length) return EFI_DEVICE_ERROR;  // more than the buffer holds
  if (transferred != nullptr) *transferred = state.packet.TransferLength;
  return EFI_SUCCESS;
}

EFI_STATUS IdentifyNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT32 nsid, UINT8 *data) {
  UINT32 got = 0;
  const EFI_STATUS status = Admin(passThru, kNvmeAdminIdentify, CDW10_VALID, nsid, 0, 0, data, kIdentifySize, kOneSecond, &got);
  if (EFI_ERROR(status)) return status;
  // The caller zeroed the buffer, so a short reply would leave zeros that read as real settings;
  // only the full 4096 bytes count.
  return got == kIdentifySize ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS NvmeSecurityCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT8 opcode, UINT8 protocolId, UINT16 protocolSpecific, void *buffer,
                               UINT32 length, UINT64 timeout, UINT32 *transferred) {
  if (opcode != kNvmeAdminSecuritySend && opcode != kNvmeAdminSecurityReceive) return EFI_INVALID_PARAMETER;
  // Callers pass the protocol-specific value in ATA byte order, and NVMe wants it the other way
  // round. For protocol 1 and 0xFE07 the swap gives 0x07FE, and CDW10 becomes 0x0107FE00.
  const UINT16 spsp = static_cast<UINT16>((protocolSpecific >> 8) | (protocolSpecific << 8));
  return Admin(passThru, opcode, CDW10_VALID | CDW11_VALID, 0, (UINT32(protocolId) << 24) | (UINT32(spsp) << 8), length, buffer, length, timeout,
               transferred);
}

// The caller owns the returned pool buffer and must free it; null stands for a failed allocation,
// a failed command or a short reply.
UINT8 *NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru) {
  auto *data = static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize));
  if (data == nullptr) return nullptr;
  UINT32 got = 0;
  const EFI_STATUS status = Admin(passThru, kNvmeAdminIdentify, CDW10_VALID, 0, kNvmeIdentifyController, 0, data, kIdentifySize, kOneSecond, &got);
  if (EFI_ERROR(status) || got != kIdentifySize) {
    FreePool(data);
    return nullptr;
  }
  return data;
}

// The list has an 8-byte header with a big-endian count in bytes 6 and 7, then one byte per
// protocol. The count is the drive's word, so it is cut to the maximum and to the bytes present: a
// count of 100 in a 12-byte reply searches 4 entries. The size test comes first because size() - 8
// would wrap below 8.
BOOLEAN NvmeProtocolListed(std::span<const UINT8> list, UINT8 protocolId) {
  if (list.size() < 8) return FALSE;
  UINTN count = ReadBe16(list.data() + 6);
  if (count > kNvmeProtocolListMax) count = kNvmeProtocolListMax;
  if (count > list.size() - 8) count = list.size() - 8;
  for (UINTN i = 0; i < count; ++i)
    if (list[8 + i] == protocolId) return TRUE;
  return FALSE;
}

BOOLEAN NvmeSecurityProtocolSupported(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT8 protocolId) {
  PoolPtr<UINT8> identify(NvmeIdentifyController(passThru));
  if (!identify) return FALSE;
  // Bytes 256 and 257 are the little-endian optional admin command field; bit 0 stands for
  // Security Send and Receive, without which the list cannot be asked for.
  const UINT16 oacs = static_cast<UINT16>(identify.Get()[256] | (identify.Get()[257] << 8));
  if ((oacs & 1) == 0) return FALSE;
  alignas(8) UINT8 list[512] = {};
  UINT32 got = 0;
  if (EFI_ERROR(Admin(passThru, kNvmeAdminSecurityReceive, CDW10_VALID | CDW11_VALID, 0, 0, sizeof(list), list, sizeof(list), kOneSecond, &got)))
    return FALSE;
  // Only the bytes received are searched; Admin has already made sure that got does not exceed the
  // buffer.
  return NvmeProtocolListed(std::span<const UINT8>(list, got), protocolId);
}

const UINT8 *NvmeGetAtaSecurityInfo(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru) {
  TcgFunctionState &state = TcgFunctions();
  // Cleared first, so that a failed query cannot leave an older answer marked valid for
  // NvmeSecureErase. The pointer returned is into the shared state, and the next successful query
  // overwrites what it points to.
  state.ataSecurityInfoValid = FALSE;
  if (!NvmeSecurityProtocolSupported(passThru, kNvmeProtocolAtaSecurity)) return nullptr;
  alignas(8) UINT8 info[16] = {};
  UINT32 got = 0;
  const EFI_STATUS status = Admin(passThru, kNvmeAdminSecurityReceive, CDW10_VALID | CDW11_VALID, 0, UINT32(kNvmeProtocolAtaSecurity) << 24,
                                  sizeof(info), info, sizeof(info), kOneSecond, &got);
  if (EFI_ERROR(status) || got != sizeof(info)) return nullptr;
  CopyMem(state.ataSecurityInfo, info, sizeof(info));
  state.ataSecurityInfoValid = TRUE;
  return state.ataSecurityInfo;
}

EFI_STATUS NvmeFormatErase(SecurityDeviceRecord *record) {
  if (record == nullptr || record->NvmePassThru == nullptr) return EFI_UNSUPPORTED;
  PoolPtr<UINT8> controller(NvmeIdentifyController(record->NvmePassThru));
  if (!controller) return EFI_UNSUPPORTED;
  // The record's own namespace: a controller with several must not have the wrong one formatted.
  if (record->NamespaceId == 0 || record->NamespaceId == 0xFFFFFFFF) return EFI_UNSUPPORTED;
  PoolPtr<UINT8> ns(static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize)));
  if (!ns || EFI_ERROR(IdentifyNamespace(record->NvmePassThru, record->NamespaceId, ns.Get()))) return EFI_UNSUPPORTED;
  // FLBAS fills bits 4:0 of CDW10 and DPS bits 8:5. With flbas 0x11 and dps 0x09 the value is 0x11
  // + 0x120 + 0x200 = 0x331.
  const UINT8 flbas = ns.Get()[26];
  const UINT8 dps = ns.Get()[29];
  // The same LBA format, metadata and protection settings; secure erase setting 1 (user data).
  const UINT32 cdw10 = (flbas & 0x1Fu) | (UINT32(dps & 0x0F) << 5) | (1u << 9);
  TcgConsolePrint("Starting do Nvme Format command! Please Waiting!\n");
  // A format can run for long, so timeout 0 makes the pass-thru wait without limit.
  return Admin(record->NvmePassThru, kNvmeAdminFormatNvm, CDW10_VALID, record->NamespaceId, cdw10, 0, nullptr, 0, 0);
}

// The time is in units of two minutes: 30 gives 60 minutes and 254 gives 508. Only the last string
// has a %d; with the others minutes stays 0 and is not printed.
const CHAR8 *NvmeEraseTimeFormat(UINT16 time, UINT32 *minutes) {
  *minutes = 0;
  if (time == 0) return "Not specified!\n";
  if (time == 255) return "Greater than 508 mins!\n";
  if (time >= 256) return "Un Defined!\n";
  *minutes = 2u * time;
  return "%d mins!\n";
}

EFI_STATUS NvmeSecureErase(SecurityDeviceRecord *record, const CHAR8 *password) {
  if (record == nullptr || record->NvmePassThru == nullptr) return EFI_UNSUPPORTED;
  if (!record->AtaSecuritySupported) return NvmeFormatErase(record);
  // Erase prepare, protocol-specific value 3, has to precede erase unit, value 4; if it fails, the
  // password is not sent.
  EFI_STATUS status = Admin(record->NvmePassThru, kNvmeAdminSecuritySend, CDW10_VALID | CDW11_VALID, 0, 0xEF000300, 0, nullptr, 0, kOneSecond);
  if (EFI_ERROR(status)) return status;
  // Bytes 0 and 1 stay zero, the password takes at most 32 bytes from byte 2, and the rest is zero
  // padding.
  alignas(8) UINT8 block[36] = {};
  const UINTN length = password != nullptr ? AsciiStrnLenS(password, 32) : 0;
  CopyMem(block + 2, password, length);
  TcgFunctionState &state = TcgFunctions();
  // The estimate comes from the last NvmeGetAtaSecurityInfo; without a valid one the time is 0 and
  // prints as not specified.
  const UINT16 time = state.ataSecurityInfoValid ? ReadBe16(state.ataSecurityInfo + 2) : 0;
  UINT32 minutes = 0;
  const CHAR8 *line = NvmeEraseTimeFormat(time, &minutes);
  TcgConsolePrint("Estimated Time:      \n");
  TcgConsolePrint(line, minutes);
  status = Admin(record->NvmePassThru, kNvmeAdminSecuritySend, CDW10_VALID | CDW11_VALID, 0, 0xEF000400, sizeof(block), block, sizeof(block), 0);
  // The stack copy of the password is wiped whether or not the erase succeeded.
  TcgWipe(block, sizeof(block));
  return status;
}

}  // namespace storage
