// The payloads of the BMC's replies as their callers read them, through the KCS transport on a
// board of its own: Get System Interface Capabilities at the transport's start (the large buffer
// or not), Get Device ID behind GetBmcStatus (an update in progress or not), Get System Boot
// Options parameter 0 while WaitBootOptionsSetComplete waits, and an OEM command sent with
// retries. The input is a run of replies, each a length byte and that many bytes (completion code
// first): the first answers the capabilities, the second the device ID, the rest answer the boot
// options and the OEM command in turn (a well-formed answer when they run out). What each caller
// concludes must follow from the bytes as a model reads them; nothing is written past any buffer.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "ipmi/bmc_send.h"
#include "ipmi/ipmi_transport.h"
#include "ipmi/tests/transport_board.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// What reaches a caller with `capacity` bytes: the reply when it fits and carries no error code.
bool Delivered(const Bytes &reply, size_t capacity) { return reply.size() >= 1 && reply.size() <= capacity && !ipmi::IsErrorCompletion(reply[0]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::deque<Bytes> replies;
  for (size_t at = 0; at < size;) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    replies.emplace_back(data + at, data + at + take);
    at += take;
  }
  auto next = [&](const Bytes &otherwise) {
    if (replies.empty()) return otherwise;
    Bytes r = replies.front();
    replies.pop_front();
    return r;
  };
  const Bytes capabilities = next({0x00, 0x00, 0x00, 0x40});
  const Bytes deviceId = next({0x00, 0x20, 0x01, 0x02, 0x15, 0x02});
  std::deque<Bytes> later = replies;

  ipmi_test::TransportBoard board;
  host::BmcModel &bmc = board.bmc.model;
  bmc.Handle(0x06, 0x57, [&](const host::BmcExchange &) { return std::optional<Bytes>(capabilities); });
  bmc.Handle(0x06, 0x01, [&](const host::BmcExchange &) { return std::optional<Bytes>(deviceId); });
  std::vector<Bytes> bootAnswers, oemAnswers;
  bmc.Handle(0x00, 0x09, [&](const host::BmcExchange &) {
    Bytes r = later.empty() ? Bytes{0x00, 0x01, 0x00, 0x00} : later.front();
    if (!later.empty()) later.pop_front();
    bootAnswers.push_back(r);
    return std::optional<Bytes>(r);
  });
  bmc.Handle(0x30, 0x10, [&](const host::BmcExchange &) {
    Bytes r = later.empty() ? Bytes{0x00, 0xAB} : later.front();
    if (!later.empty()) later.pop_front();
    oemAnswers.push_back(r);
    return std::optional<Bytes>(r);
  });

  auto *instance = static_cast<ipmi::IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(ipmi::IpmiTransportInstance)));
  instance->SelectedInterface = kIpmiInterfaceKcs;
  Check(ipmi::TransportStart(*instance) == EFI_SUCCESS);
  // Capabilities: the large buffer only for a reply of at most five bytes, no error, byte 3 0xFF.
  const bool large = Delivered(capabilities, 5) && capabilities[0] == 0 && capabilities.size() > 3 && capabilities[3] == 0xFF;
  Check(instance->KcsRecord->BufferSize == (large ? ipmi::kKcsLargeBuffer : ipmi::kKcsSmallBuffer));
  instance->KcsRecord->PollCount = 20;
  EfiDxeIpmiTransport *t = &instance->Interface;

  UINT32 status = 0xFFFFFFFF;
  IpmiComAddress address{};
  Check(t->GetBmcStatus(t, &status, &address) == EFI_SUCCESS);
  if (Delivered(deviceId, 16))
    Check(status == ((deviceId.size() > 3 && (deviceId[3] & 0x80)) ? kBmcStatusUpdateInProgress : kBmcStatusOk));
  else
    Check(status == kBmcStatusSoftFail || status == kBmcStatusHardFail);

  // Set in progress: each answer delivered with code 0, a fourth byte and bits 1:0 set asks again.
  const EFI_STATUS waited = ipmi::WaitBootOptionsSetComplete(t);
  EFI_STATUS expected = EFI_TIMEOUT;
  for (size_t i = 0; i < bootAnswers.size(); ++i) {
    const Bytes &r = bootAnswers[i];
    if (!Delivered(r, 4)) {
      expected = EFI_DEVICE_ERROR;
      break;
    }
    if (r[0] != 0 || r.size() <= 3 || (r[3] & 3) == 0) {
      expected = EFI_SUCCESS;
      break;
    }
  }
  Check(waited == expected && (waited != EFI_TIMEOUT || bootAnswers.size() == 11));

  // The OEM command with retries: the first answer that arrives whole is what the caller holds.
  EFI_HANDLE handle = nullptr;
  Check(gBS->InstallProtocolInterface(&handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, t) == EFI_SUCCESS);
  ipmi::SendState() = ipmi::BmcSendState{};
  UINT8 response[8] = {};
  UINT8 stored = sizeof response;
  const EFI_STATUS sent = ipmi::SendBmcCommandRetry(0x30, 0x10, nullptr, 0, response, &stored, 0);
  Check(!oemAnswers.empty() && oemAnswers.size() <= ipmi::kBmcSendAttempts);
  const Bytes &last = oemAnswers.back();
  if (Delivered(last, sizeof response)) {
    Check(sent == EFI_SUCCESS && stored == last.size() && std::equal(last.begin(), last.end(), response));
    for (size_t i = 0; i + 1 < oemAnswers.size(); ++i) Check(!Delivered(oemAnswers[i], sizeof response));
  } else {
    Check(EFI_ERROR(sent) && oemAnswers.size() == ipmi::kBmcSendAttempts);
  }

  Check(instance->KcsRecord->Busy == 0);
  Check(board.RuntimeGapsIntact());
  return 0;
}
