/*
 * Moves FRU data to and from the BMC in chunks of at most 16 bytes through a sender the caller
 * supplies. Reading and writing share the same path: the range is checked once, then each chunk
 * goes out under the caller's busy rule, and the loop advances by what the BMC confirmed, not by
 * what was requested. A short answer therefore just makes the next request start earlier. No state
 * outlives a call.
 */
#include "smbios/fru_reader.h"

#include <algorithm>

#include "lib/timer.h"

namespace smbios {

namespace {

constexpr UINTN kFruAddressLimit = 0x10000;  // offsets are 16 bits

// Sends one request under the busy rule. `busyLeft` is the repeats still allowed (per chunk or
// for the whole read). On success `response` holds a code-0 answer.
EFI_STATUS SendUnderBusyRule(FruSendFn send, UINT8 command, UINT8 *request, UINT8 requestSize, UINT8 *response,
                             UINT8 *responseSize, const FruBusyRule &rule, UINT32 &busyLeft) {
  // The sender overwrites *responseSize with the bytes stored, so the capacity is put back before
  // each repeat.
  const UINT8 capacity = *responseSize;
  for (;;) {
    *responseSize = capacity;
    EFI_STATUS status = send(kIpmiNetFnStorage, command, request, requestSize, response, responseSize);
    if (EFI_ERROR(status)) return status;
    if (*responseSize == 0) return EFI_DEVICE_ERROR;
    if (response[0] == 0) return EFI_SUCCESS;
    if (response[0] != kFruCcBusy) return command == kIpmiWriteFruData && response[0] == kFruCcWriteProtected ? EFI_WRITE_PROTECTED : EFI_DEVICE_ERROR;
    // With repeats = 3 a request is sent up to four times; the fourth busy answer returns
    // busyStatus. `busyLeft` belongs to the caller, so repeats used here also count against later
    // chunks unless it is refilled.
    if (busyLeft == 0) return rule.busyStatus;
    busyLeft--;
    if (rule.stallUs != 0) MicroSecondDelay(rule.stallUs);
  }
}

// A request inside the 16-bit FRU address space with somewhere to put its bytes; *moved := 0.
EFI_STATUS CheckRequest(FruSendFn send, const UINT8 *buffer, UINTN offset, UINTN count, UINTN *moved) {
  if (moved == nullptr) return EFI_INVALID_PARAMETER;
  *moved = 0;
  // A count of 0 succeeds before the pointers and the offset are looked at.
  if (count == 0) return EFI_SUCCESS;
  // Comparing with the room left avoids overflow in offset + count: at 0xFFF0 a count of 16 passes
  // and 17 fails.
  if (send == nullptr || buffer == nullptr || offset >= kFruAddressLimit || count > kFruAddressLimit - offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadFruData(FruSendFn send, UINT8 device, UINTN offset, UINTN count, UINT8 *destination, UINTN *bytesRead,
                       const FruBusyRule &rule) {
  if (EFI_STATUS status = CheckRequest(send, destination, offset, count, bytesRead); status != EFI_SUCCESS || count == 0) return status;
  UINT32 busyLeft = rule.repeats;
  UINTN done = 0;
  while (done < count) {
    if (rule.perChunk) busyLeft = rule.repeats;
    const UINTN at = offset + done;
    // At most 16, so the cast to one byte loses nothing.
    const UINT8 asked = static_cast<UINT8>(std::min(count - done, kFruChunk));
    // The offset goes low byte first: 0x0123 is sent as 0x23, 0x01.
    UINT8 request[4] = {device, static_cast<UINT8>(at), static_cast<UINT8>(at >> 8), asked};
    UINT8 response[2 + kFruChunk + 2] = {};
    UINT8 responseSize = sizeof(response);
    EFI_STATUS status = SendUnderBusyRule(send, kIpmiReadFruData, request, sizeof(request), response, &responseSize, rule, busyLeft);
    // *bytesRead is still 0 from CheckRequest, although earlier chunks may already be in
    // `destination`.
    if (EFI_ERROR(status)) return status;
    // {code, count returned, data}: what is used is what was asked, said and sent, all three.
    if (responseSize < 2) return EFI_DEVICE_ERROR;
    // Asked 16, count byte 16, but 10 bytes received in all: 8 are data, so 8 are taken and the
    // next request starts 8 further on.
    const UINTN got = std::min({static_cast<UINTN>(asked), static_cast<UINTN>(response[1]), static_cast<UINTN>(responseSize - 2)});
    if (got == 0) return EFI_DEVICE_ERROR;
    std::copy_n(response + 2, got, destination + done);
    done += got;
  }
  *bytesRead = done;
  return EFI_SUCCESS;
}

EFI_STATUS WriteFruData(FruSendFn send, UINT8 device, UINTN offset, UINTN count, const UINT8 *source, UINTN *bytesWritten,
                        const FruBusyRule &rule) {
  if (EFI_STATUS status = CheckRequest(send, source, offset, count, bytesWritten); status != EFI_SUCCESS || count == 0) return status;
  UINT32 busyLeft = rule.repeats;
  UINTN done = 0;
  while (done < count) {
    if (rule.perChunk) busyLeft = rule.repeats;
    const UINTN at = offset + done;
    const UINTN chunk = std::min(count - done, kFruChunk);
    UINT8 request[3 + kFruChunk] = {device, static_cast<UINT8>(at), static_cast<UINT8>(at >> 8)};
    std::copy_n(source + done, chunk, request + 3);
    UINT8 response[4] = {};
    UINT8 responseSize = sizeof(response);
    EFI_STATUS status = SendUnderBusyRule(send, kIpmiWriteFruData, request, static_cast<UINT8>(3 + chunk), response, &responseSize, rule, busyLeft);
    // Unlike a read, a failed write reports its progress, since those bytes have already reached
    // the device.
    if (EFI_ERROR(status)) {
      *bytesWritten = done;
      return status;
    }
    // An answer with only a completion code confirms no bytes and ends the write as an error.
    const UINTN taken = responseSize < 2 ? 0 : std::min(chunk, static_cast<UINTN>(response[1]));
    if (taken == 0) {
      *bytesWritten = done;
      return EFI_DEVICE_ERROR;
    }
    done += taken;
  }
  *bytesWritten = done;
  return EFI_SUCCESS;
}

}  // namespace smbios
