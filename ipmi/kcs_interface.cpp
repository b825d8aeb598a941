// The KCS system interface: a request is written a byte at a time through the data register,
// framed by WRITE_START and WRITE_END, and the response is read back a byte at a time, each one
// acknowledged with READ. Every step waits on IBF or OBF with a bounded poll, so a BMC that stops
// answering ends the call with EFI_TIMEOUT; a BMC in the wrong state is aborted back to IDLE.
#include <atomic>

#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "ipmi/ipmi_transport.h"

namespace ipmi {

namespace {

constexpr UINT8 kObf = 0x01;
constexpr UINT8 kIbf = 0x02;
enum class KcsState : UINT8 { Idle = 0, Read = 1, Write = 2, Error = 3 };
constexpr UINT8 kGetStatusAbort = 0x60;
constexpr UINT8 kWriteStart = 0x61;
constexpr UINT8 kWriteEnd = 0x62;
constexpr UINT8 kRead = 0x68;

constexpr UINT8 kGetSystemInterfaceCapabilities = 0x57;
constexpr UINT8 kCapabilitiesKcsMaxMessage = 3;  // response byte: the input maximum message size

KcsState StateOf(UINT8 status) { return static_cast<KcsState>(status >> 6); }

UINT8 ReadStatus(const KcsInterface &k) {
  return k.AccessType == kKcsAccessPortIo ? IoRead8(k.CommandStatusPort) : MmioRead8(k.MmioBase + k.MmioRegisterOffset);
}
UINT8 ReadData(const KcsInterface &k) { return k.AccessType == kKcsAccessPortIo ? IoRead8(k.DataPort) : MmioRead8(k.MmioBase); }
void WriteCommand(const KcsInterface &k, UINT8 code) {
  if (k.AccessType == kKcsAccessPortIo)
    IoWrite8(k.CommandStatusPort, code);
  else
    MmioWrite8(k.MmioBase + k.MmioRegisterOffset, code);
}
void WriteData(const KcsInterface &k, UINT8 byte) {
  if (k.AccessType == kKcsAccessPortIo)
    IoWrite8(k.DataPort, byte);
  else
    MmioWrite8(k.MmioBase, byte);
}

enum class Await { IbfClear, ObfSet };

// The budget starts afresh for every wait, so one wait gives up after PollCount polls.
EFI_STATUS Wait(const KcsInterface &k, Await what, UINT8 &status) {
  UINT32 budget = k.PollCount;
  for (;;) {
    status = ReadStatus(k);
    const bool done = what == Await::IbfClear ? (status & kIbf) == 0 : (status & kObf) != 0;
    if (done) return EFI_SUCCESS;
    if (budget == 0) return EFI_TIMEOUT;
    budget--;
    MicroSecondDelay(kKcsPollIntervalUs);
  }
}

EFI_STATUS Wait(const KcsInterface &k, Await what) {
  UINT8 status;
  return Wait(k, what, status);
}

void CountError(KcsInterface &k) {
  if (k.ErrorCount < 0xFF) k.ErrorCount++;
}

// After each byte of the request the BMC must still be taking the request.
EFI_STATUS CheckWriteState(const KcsInterface &k) {
  UINT8 status;
  EFI_STATUS result = Wait(k, Await::IbfClear, status);
  if (EFI_ERROR(result)) return result;
  if (StateOf(status) != KcsState::Write) return KcsErrorExit(k);
  (void)ReadData(k);
  return EFI_SUCCESS;
}

// count is at least 2 (NetFn/LUN and command).
EFI_STATUS WritePhase(const KcsInterface &k, const UINT8 *bytes, UINTN count) {
  EFI_STATUS result = Wait(k, Await::IbfClear);
  if (EFI_ERROR(result)) return result;
  (void)ReadData(k);
  WriteCommand(k, kWriteStart);
  result = CheckWriteState(k);
  if (EFI_ERROR(result)) return result;
  for (UINTN i = 0; i + 1 < count; i++) {
    WriteData(k, bytes[i]);
    result = CheckWriteState(k);
    if (EFI_ERROR(result)) return result;
  }
  WriteCommand(k, kWriteEnd);
  result = CheckWriteState(k);
  if (EFI_ERROR(result)) return result;
  WriteData(k, bytes[count - 1]);
  return EFI_SUCCESS;
}

// The reply to this request: the BMC answers with the request's NetFn + 1 and its command.
struct Expected {
  UINT8 netFunction;
  UINT8 command;
  bool Matches(const UINT8 *header) const {
    return (header[0] >> 2) == ((netFunction + 1) & 0x3F) && header[1] == command;
  }
};

// Reads the reply to `expected`, at most limit bytes into staging; a BMC that offers more has its
// transfer aborted, so the next exchange starts with the interface back in IDLE. A reply to some
// other request (a late answer to one that timed out before) is read to its end and dropped, and
// the wait for the right one goes on, each wait within its own poll budget; discard bounds what a
// dropped reply may hold.
EFI_STATUS ReadPhase(const KcsInterface &k, UINT8 *staging, UINTN limit, UINTN discard, const Expected &expected, UINTN &received) {
  for (UINT32 dropped = 0;; dropped++) {
    if (dropped > kKcsStaleReplies) return EFI_DEVICE_ERROR;
    received = 0;
    bool stale = false;
    UINTN staleBytes = 0;
    for (;;) {
      UINT8 status;
      EFI_STATUS result = Wait(k, Await::IbfClear, status);
      if (EFI_ERROR(result)) return result;
      if (StateOf(status) == KcsState::Write || StateOf(status) == KcsState::Error) return KcsErrorExit(k);
      result = Wait(k, Await::ObfSet, status);
      if (EFI_ERROR(result)) return result;
      if (StateOf(status) == KcsState::Idle) {
        (void)ReadData(k);
        break;
      }
      if (StateOf(status) != KcsState::Read) return KcsErrorExit(k);
      if (stale) {
        if (++staleBytes > discard) {
          (void)KcsErrorExit(k);
          return EFI_DEVICE_ERROR;
        }
        (void)ReadData(k);
      } else {
        if (received == limit) {
          (void)KcsErrorExit(k);
          return EFI_DEVICE_ERROR;
        }
        staging[received++] = ReadData(k);
        if (received == kKcsWireHeader && !expected.Matches(staging)) {
          stale = true;
          staleBytes = received;
          received = 0;
        }
      }
      WriteData(k, kRead);
    }
    if (!stale) return EFI_SUCCESS;
  }
}

// Busy is taken with one atomic exchange, so an event notification (or another processor at run
// time) that calls in between a test and a set cannot start a second exchange on the registers.
class BusyClaim {
 public:
  explicit BusyClaim(KcsInterface &k) : busy_(k.Busy), taken_(std::atomic_ref<UINT8>(busy_).exchange(1, std::memory_order_acquire) == 0) {}
  ~BusyClaim() {
    if (taken_) std::atomic_ref<UINT8>(busy_).store(0, std::memory_order_release);
  }
  BusyClaim(const BusyClaim &) = delete;
  BusyClaim &operator=(const BusyClaim &) = delete;
  bool Taken() const { return taken_; }

 private:
  UINT8 &busy_;
  bool taken_;
};

// A new staging area is had before the old one goes, so a failed allocation loses nothing. Pool
// is gone after ExitBootServices: the area then never grows.
EFI_STATUS GrowBuffer(KcsInterface &k, UINT64 needed) {
  if (k.BufferSize <= kKcsSmallBuffer || EfiAtRuntime()) return EFI_BAD_BUFFER_SIZE;
  if (needed > 0xFFFFFFFFull - kKcsWireHeader) return EFI_OUT_OF_RESOURCES;
  auto *fresh = static_cast<UINT8 *>(AllocateRuntimeZeroPool(static_cast<UINTN>(needed) + kKcsWireHeader));
  if (fresh == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(k.Buffer);
  k.Buffer = fresh;
  k.BufferSize = static_cast<UINT32>(needed);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS KcsErrorExit(const KcsInterface &k) {
  for (UINT32 pass = 0; pass < kKcsAbortPasses; pass++) {
    UINT8 status;
    EFI_STATUS result = Wait(k, Await::IbfClear);
    if (EFI_ERROR(result)) return result;
    WriteCommand(k, kGetStatusAbort);
    result = Wait(k, Await::IbfClear);
    if (EFI_ERROR(result)) return result;
    (void)ReadData(k);
    WriteData(k, 0x00);
    result = Wait(k, Await::IbfClear, status);
    if (EFI_ERROR(result)) return result;
    if (StateOf(status) != KcsState::Read) continue;
    result = Wait(k, Await::ObfSet);
    if (EFI_ERROR(result)) return result;
    (void)ReadData(k);  // the BMC's status byte
    WriteData(k, kRead);
    result = Wait(k, Await::IbfClear, status);
    if (EFI_ERROR(result)) return result;
    if (StateOf(status) == KcsState::Idle) {
      result = Wait(k, Await::ObfSet);
      if (EFI_ERROR(result)) return result;
      (void)ReadData(k);
      return EFI_ABORTED;
    }
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS KcsInit(IpmiTransportInstance &instance) {
  KcsInterface *&k = instance.KcsRecord;
  if (k == nullptr) {
    k = static_cast<KcsInterface *>(AllocateRuntimeZeroPool(sizeof(KcsInterface)));
    if (k == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (k->Ready == 1) {
    return EFI_SUCCESS;
  }
  if (k->Buffer == nullptr) {
    k->Buffer = static_cast<UINT8 *>(AllocateRuntimeZeroPool(kKcsSmallBuffer + kKcsWireHeader));
    if (k->Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    k->BufferSize = kKcsSmallBuffer;
  }
  k->DataPort = kKcsDataPort;
  k->CommandStatusPort = kKcsCommandStatusPort;
  k->PollCount = kKcsPollCount;
  k->AccessType = kKcsAccessPortIo;
  k->MmioBase = 0;
  k->MmioRegisterOffset = 0;
  k->Busy = 0;
  k->Ready = 1;

  // A BMC that takes messages of 255 bytes and more gets the large buffer; any doubt keeps 255.
  UINT8 interfaceType = static_cast<UINT8>(kIpmiInterfaceKcs);
  UINT8 reply[5] = {};
  UINT8 length = sizeof(reply);
  EFI_STATUS status = instance.Interface.SendIpmiCommand(&instance.Interface, kIpmiNetFnApp, 0, kGetSystemInterfaceCapabilities,
                                                         &interfaceType, 1, reply, &length);
  if (EFI_ERROR(status) || reply[0] != 0) return EFI_SUCCESS;
  if (length <= kCapabilitiesKcsMaxMessage || reply[kCapabilitiesKcsMaxMessage] != 0xFF) return EFI_SUCCESS;
  auto *large = static_cast<UINT8 *>(AllocateRuntimeZeroPool(kKcsLargeBuffer + kKcsWireHeader));
  if (large == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(k->Buffer);
  k->Buffer = large;
  k->BufferSize = kKcsLargeBuffer;
  return EFI_SUCCESS;
}

EFI_STATUS KcsSendReceive(IpmiTransportInstance &instance, UINT8 netFunction, UINT8 lun, UINT8 command, const UINT8 *data,
                          UINT32 dataSize, UINT8 *response, UINT32 *responseSize, UINT8 *completionCode, UINT32 interfaceType) {
  if (interfaceType != kIpmiInterfaceKcs) return EFI_UNSUPPORTED;
  KcsInterface *k = instance.KcsRecord;
  if (k == nullptr || k->Ready != 1) return EFI_NOT_READY;
  if (responseSize == nullptr || (response == nullptr && *responseSize != 0)) return EFI_INVALID_PARAMETER;
  BusyClaim busy(*k);
  if (!busy.Taken()) return EFI_ACCESS_DENIED;

  const UINT32 capacity = *responseSize;
  if (dataSize > k->BufferSize || capacity > k->BufferSize) {
    EFI_STATUS status = GrowBuffer(*k, dataSize > capacity ? dataSize : capacity);
    if (EFI_ERROR(status)) return status;
  }
  if (data == nullptr && dataSize != 0) return EFI_INVALID_PARAMETER;

  UINT8 *staging = k->Buffer;
  staging[0] = static_cast<UINT8>(netFunction << 2 | (lun & 3));
  staging[1] = command;
  CopyMem(staging + kKcsWireHeader, data, dataSize);

  EFI_STATUS status = WritePhase(*k, staging, UINTN{dataSize} + kKcsWireHeader);
  UINTN received = 0;
  if (!EFI_ERROR(status))
    status = ReadPhase(*k, staging, UINTN{capacity} + kKcsWireHeader, UINTN{k->BufferSize} + kKcsWireHeader, Expected{netFunction, command},
                       received);
  if (EFI_ERROR(status)) {
    CountError(*k);
    return status;
  }
  // Without a completion code there is nothing to hand back; the staging area past what arrived
  // still holds the request.
  if (received < 3) return EFI_DEVICE_ERROR;
  const UINT8 code = staging[2];
  if (completionCode != nullptr) *completionCode = code;
  if (IsErrorCompletion(code)) {
    if (CountsAsBmcError(code)) CountError(*k);
    if (capacity != 0) {
      if (response != nullptr) response[0] = code;
      *responseSize = 1;
    }
    return EFI_DEVICE_ERROR;
  }
  CopyMem(response, staging + kKcsWireHeader, received - kKcsWireHeader);
  *responseSize = static_cast<UINT32>(received - kKcsWireHeader);
  return EFI_SUCCESS;
}

}  // namespace ipmi
