// The one reader of the BMC's FRU devices (IPMI Read FRU Data and Write FRU Data, Storage NetFn),
// shared by every driver that reads the board's FRU. Each caller brings its sender and its own rule
// for a device that answers busy. The BMC's answers are outside input: only completion code 0
// delivers data; a chunk takes the least of the count asked, the count the BMC returned and the
// bytes it actually sent; an answer of count 0 is an error, so a read always ends.
#pragma once

#include "uefi/base.h"

namespace smbios {

inline constexpr UINT8 kIpmiNetFnStorage = 0x0A;
inline constexpr UINT8 kIpmiGetFruAreaInfo = 0x10;
inline constexpr UINT8 kIpmiReadFruData = 0x11;
inline constexpr UINT8 kIpmiWriteFruData = 0x12;
inline constexpr UINT8 kFruCcBusy = 0x81;
inline constexpr UINT8 kFruCcWriteProtected = 0x80;
// Bytes asked for (or written) per request.
inline constexpr UINTN kFruChunk = 16;

// Sends one request on LUN 0: the response starts with the completion code; *responseSize is the
// capacity on entry and the bytes stored on return. ipmi::SendBmcCommand has this form.
using FruSendFn = EFI_STATUS (*)(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response, UINT8 *responseSize);

// What a busy answer (0x81) does: the request is sent again after stallUs microseconds, at most
// `repeats` times, counted per chunk or over the whole read; one busy answer more ends the read
// with `busyStatus`.
struct FruBusyRule {
  UINT32 repeats;
  bool perChunk;
  UINTN stallUs;
  EFI_STATUS busyStatus;
};
// Three repeats per chunk, 30 ms apart (the SMBIOS identity reader).
inline constexpr FruBusyRule kFruBusyPerChunk{3, true, 30000, EFI_NOT_READY};
// Three repeats at once over the whole read (the fix-up pass's board-area reader).
inline constexpr FruBusyRule kFruBusyWholeRead{3, false, 0, EFI_NOT_READY};

// Reads `count` bytes from `offset` of FRU `device` into `destination`. EFI_SUCCESS with
// *bytesRead == count; on any failure *bytesRead is 0 and the status says why: the sender's
// error, the busy rule's status, EFI_DEVICE_ERROR for another completion code, a count of 0 or an
// answer without data, EFI_INVALID_PARAMETER for a read past offset 0xFFFF or a null pointer.
// A count of 0 reads nothing and succeeds.
EFI_STATUS ReadFruData(FruSendFn send, UINT8 device, UINTN offset, UINTN count, UINT8 *destination, UINTN *bytesRead,
                       const FruBusyRule &rule);

// Writes `count` bytes in chunks of kFruChunk; completion code 0x80 gives EFI_WRITE_PROTECTED,
// busy answers follow the rule, any other non-zero code EFI_DEVICE_ERROR. *bytesWritten: the bytes
// the BMC took before the end.
EFI_STATUS WriteFruData(FruSendFn send, UINT8 device, UINTN offset, UINTN count, const UINT8 *source, UINTN *bytesWritten,
                        const FruBusyRule &rule);

}  // namespace smbios
