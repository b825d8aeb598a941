// PspNvEraseHandler under hostile requests: the data byte and the size the SMM core hands over,
// the mask and regions the entry found, a buffer check that refuses or accepts, and an SMM PSP
// flash service that fails or not. It never erases a region the mask and the directory did not
// name, erases only for the byte 1, and goes after the first request the check accepts.
#include <cstdlib>
#include <cstring>

#include "smm/psp_nv_erase.h"

namespace {

struct Flash {
  QelPspFlash protocol{};
  UINT32 erases = 0;
  UINT64 last = 0;
  EFI_STATUS fail = EFI_SUCCESS;
};
Flash gFlash;
bool gRefuse = false;

EFI_STATUS EFIAPI Erase(UINT64 address, UINT32, QelPspFlash *self) {
  if (self != &gFlash.protocol) std::abort();
  ++gFlash.erases;
  gFlash.last = address;
  return gFlash.fail;
}

struct Fixture {
  EFI_SMM_SYSTEM_TABLE2 smst{};
  SmmBufferCheck check{};
  Fixture() {
    smst.SmiHandlerUnRegister = [](EFI_HANDLE) -> EFI_STATUS { return EFI_SUCCESS; };
    smst.SmmRegisterProtocolNotify = [](const EFI_GUID *, EFI_SMM_NOTIFY_FN, void **) -> EFI_STATUS { return EFI_SUCCESS; };
    check.CheckMemoryBuffer = [](EFI_PHYSICAL_ADDRESS buffer, UINT64) -> EFI_STATUS {
      return buffer == 0 ? EFI_INVALID_PARAMETER : gRefuse ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    };
    gFlash.protocol.EraseRegion = Erase;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture f;
  if (size < 3) return 0;
  const UINT8 control = data[0], mask = data[1], answer = data[2];
  smm::PspNvEraseState &s = smm::EraseState();
  s = smm::PspNvEraseState{};
  s.smst = &f.smst;
  s.bufferCheck = (control & 1) ? &f.check : nullptr;
  s.pspFlash = (control & 2) ? &gFlash.protocol : nullptr;
  s.mask = mask & 3;
  s.nvData = (control & 4) ? PspRegion{0xFF0B0000, 0x10000} : PspRegion{};
  s.ftpmData = (control & 8) ? PspRegion{0xFF0C0000, 0x10000} : PspRegion{};
  s.handler = reinterpret_cast<EFI_HANDLE>(0x1234);
  gRefuse = (control & 16) != 0;
  gFlash.erases = 0;
  gFlash.fail = (control & 32) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  // The byte in a heap block of exactly the size given (none for size 0).
  UINTN given = size - 3;
  UINT8 *byte = given != 0 ? static_cast<UINT8 *>(std::malloc(given)) : nullptr;
  if (byte != nullptr) std::memcpy(byte, data + 3, given);
  if (byte != nullptr) byte[0] = answer;
  UINTN reported = (control & 64) ? given : (control & 128) ? 0 : 1;
  if (byte == nullptr) reported = 0;
  const EFI_STATUS status = smm::PspNvEraseHandler(s.handler, nullptr, byte, &reported);
  const bool accepted = s.bufferCheck != nullptr && byte != nullptr && reported >= 1 && !gRefuse;
  if (!accepted && s.handler == nullptr) std::abort();      // a refused request keeps the handler
  if (accepted && s.handler != nullptr) std::abort();       // an accepted one takes it away
  if (gFlash.erases != 0 && (!accepted || answer != 1 || s.mask == 0)) std::abort();
  if (gFlash.erases > UINT32((s.mask & 1) && (control & 4)) + UINT32((s.mask & 2) && (control & 8))) std::abort();
  if (gFlash.fail == EFI_SUCCESS && gFlash.erases != 0 && status != EFI_SUCCESS) std::abort();
  std::free(byte);
  return 0;
}
