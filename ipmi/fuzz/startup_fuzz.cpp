// The BMC's checks at start over scripted answers: each request the start-up makes (capabilities,
// self test, Device ID, boot options get and set) is answered with the next chunk of the input, a
// length byte and the answer from its completion code on (length 0xFF: no answer at all). Whatever
// the BMC says, the log keeps at most 20 codes and a known state, the transport is offered exactly
// when the BMC is not in hard failure, IpmiCmosClear is written only after the BMC took the clear
// of its request, and nothing is written past a buffer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ipmi/bmc_send.h"
#include "ipmi/tests/transport_board.h"
#include "ipmi/transport_driver.h"
#include "lib/memory_lib.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Script {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  std::optional<std::vector<UINT8>> Next() {
    if (at >= size) return std::vector<UINT8>{0xC1};
    const UINT8 length = data[at++];
    if (length == 0xFF) return std::nullopt;
    const size_t n = length < size - at ? length : size - at;
    std::vector<UINT8> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ipmi::Driver() = {};
  ipmi::SendState() = {};
  auto board = std::make_unique<ipmi_test::TransportBoard>();
  Script script{data, size};
  bool clearTaken = false;
  host::BmcModel &bmc = board->bmc.model;
  for (auto [netFn, command] : {std::pair<UINT8, UINT8>{0x06, 0x57}, {0x06, 0x04}, {0x06, 0x01}, {0x00, 0x09}})
    bmc.Handle(netFn, command, [&script](const host::BmcExchange &) { return script.Next(); });
  bmc.Handle(0x00, 0x08, [&script, &clearTaken](const host::BmcExchange &request) {
    auto answer = script.Next();
    if (answer && !answer->empty() && (*answer)[0] == 0 && request.data.size() == 6 && (request.data[2] & 0x80) == 0) clearTaken = true;
    return answer;
  });

  auto *instance = static_cast<ipmi::IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(ipmi::IpmiTransportInstance)));
  instance->SelectedInterface = kIpmiInterfaceKcs;
  if (ipmi::TransportStart(*instance) != EFI_SUCCESS) std::abort();
  // Short waits: a silent BMC still ends in a timeout, sooner.
  instance->KcsRecord->PollCount = 20;
  ipmi::Driver().instance = instance;
  (void)ipmi::IpmiDxeStart();

  const auto *log = static_cast<const BmcSelfTestRecord *>(board->Protocol(kEfiBmcSelfTestLogGuid));
  Check(log != nullptr);
  Check(log->Count <= kBmcSelfTestLogMaxCodes);
  Check(log->BmcState <= kBmcStatusUpdateInProgress);
  Check(log->BmcState == instance->BmcState);
  const bool offered = board->Protocol(kEfiDxeIpmiTransportGuid) != nullptr;
  Check(offered == (log->BmcState != kBmcStatusHardFail));
  if (board->FindVariable(u"IpmiCmosClear", kIpmiCmosClearGuid) != nullptr) Check(clearTaken);
  Check(instance->KcsRecord->Busy == 0);
  Check(board->RuntimeGapsIntact());
  board.reset();
  ipmi::Driver() = {};
  ipmi::SendState() = {};
  return 0;
}
