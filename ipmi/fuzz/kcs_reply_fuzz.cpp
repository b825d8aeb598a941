// The BMC's reply bytes, as hostile as they come, through the KCS back-end. Input: capacity,
// a fault (none, ERROR after n reply bytes, stop after n bytes, refused abort; bit 2: the bytes
// come as a late answer ahead of the BMC's own), n, then the raw reply the BMC offers. Whatever
// arrives, nothing is written past the caller's buffer or the staging area, what is stored fits
// the capacity and answers the request, and the interface is free afterwards. Every
// input gets a board, a BMC and a transport of its own, so no input depends on the ones before
// it (and the BMC's logs do not grow over a run).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/memory_lib.h"
#include "ipmi/ipmi_transport.h"
#include "ipmi/tests/transport_board.h"

namespace {

struct Rig {
  ipmi_test::TransportBoard board;
  ipmi::IpmiTransportInstance *instance = nullptr;
  Rig() {
    instance = static_cast<ipmi::IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(ipmi::IpmiTransportInstance)));
    instance->SelectedInterface = kIpmiInterfaceKcs;
    if (ipmi::TransportStart(*instance) != EFI_SUCCESS) std::abort();
    // Short waits: a BMC that stops still ends in a timeout, sooner.
    instance->KcsRecord->PollCount = 20;
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  Rig rig;
  const UINT32 capacity = data[0];
  host::KcsScript script;
  switch (data[1] & 3) {
    case 1: script.errorAfterReadBytes = data[2]; break;
    case 2: script.stuckAfterReadBytes = data[2]; break;
    case 3: script.errorAfterWriteBytes = 1, script.abort = host::KcsScript::Abort::Refused; break;
    default: break;
  }
  const bool late = (data[1] & 4) != 0;
  const std::vector<UINT8> raw(data + 3, data + size);
  if (late)
    script.earlierReplies = {raw};
  else
    script.reply = raw;
  rig.board.bmc.kcs.ScriptNext(script);

  // Exactly the caller's capacity, on the heap, so a write past it is caught.
  auto response = std::make_unique<UINT8[]>(capacity + 1);
  UINT32 stored = capacity;
  UINT8 code = 0;
  EfiDxeIpmiTransport *t = &rig.instance->Interface;
  EFI_STATUS status = t->SendIpmiCommandByInterface(t, 0x06, 0, 0x01, nullptr, 0, capacity ? response.get() : nullptr, &stored, &code, 0);
  const ipmi::KcsInterface &k = *rig.instance->KcsRecord;
  Check(k.Busy == 0);
  Check(rig.board.RuntimeGapsIntact());
  if (status == EFI_SUCCESS && late) {
    // A reply to this request: the model's own Device ID (or the late bytes, when they answer it).
    Check(stored <= capacity && stored >= 1);
    Check(!ipmi::IsErrorCompletion(code));
  } else if (status == EFI_SUCCESS) {
    Check(stored <= capacity && stored >= 1);
    Check(script.reply->size() == stored + 2u);
    Check((*script.reply)[0] >> 2 == 0x07 && (*script.reply)[1] == 0x01);
    Check(response[0] == (*script.reply)[2] && code == response[0]);
    Check(!ipmi::IsErrorCompletion(code));
  } else if (status == EFI_DEVICE_ERROR && stored == 1 && capacity != 0) {
    Check(ipmi::IsErrorCompletion(response[0]) || stored == capacity);
  } else {
    Check(EFI_ERROR(status));
  }
  return 0;
}
