// ServeVariableRequest under hostile messages, over a memory-only store engine. The first input byte
// places the message (0-7 bytes past an 8-byte boundary) and says whether ready-to-lock has passed;
// the rest is the message, in a heap block of exactly its size.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "variables/smm_variable_handler.h"
#include "variables/store_engine.h"
#include "variables/tests/engine_fixture.h"

namespace {

using namespace variables;

struct Fixture {
  nvramtest::TestPlatform platform;
  NvramEngine engine;
  EFI_SMM_SYSTEM_TABLE2 smst{};
  SmmBufferCheck check{};
  SmmVariableBackend backend{};
  Fixture() {
    NvramEngineLoad(engine, platform.Table(), nullptr, nullptr);
    const UINT8 value[4] = {1, 2, 3, 4};
    SetVariableCore(engine, u"Seed", &nvramtest::kVendorA, 0x07, sizeof value, value);
    smst.SmmAllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) -> EFI_STATUS {
      *buffer = std::malloc(size);
      return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    };
    smst.SmmFreePool = [](void *buffer) -> EFI_STATUS {
      std::free(buffer);
      return EFI_SUCCESS;
    };
    check.CheckMemoryBuffer = [](EFI_PHYSICAL_ADDRESS buffer, UINT64) -> EFI_STATUS { return buffer ? EFI_SUCCESS : EFI_INVALID_PARAMETER; };
    backend.context = &engine;
    backend.GetVariable = [](void *c, const CHAR16 *n, const EFI_GUID *g, UINT32 *a, UINTN *s, void *d) {
      return GetVariable(*static_cast<NvramEngine *>(c), n, g, a, s, d);
    };
    backend.GetNextVariableName = [](void *c, UINTN *s, CHAR16 *n, EFI_GUID *g) { return GetNextVariableName(*static_cast<NvramEngine *>(c), s, n, g); };
    backend.SetVariable = [](void *c, const CHAR16 *n, const EFI_GUID *g, UINT32 a, UINTN s, const void *d) {
      return SetVariableCore(*static_cast<NvramEngine *>(c), n, g, a, s, d);
    };
    backend.QueryVariableInfo = [](void *c, UINT32 a, UINT64 *m, UINT64 *r, UINT64 *v) {
      return QueryVariableInfoCore(*static_cast<NvramEngine *>(c), a, m, r, v);
    };
  }
};

Fixture &F() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Fixture &f = F();
  SmmVariableComm comm;
  comm.backend = &f.backend;
  comm.bufferCheck = &f.check;
  comm.smst = &f.smst;
  comm.readyToLock = (data[0] & 0x08) != 0;
  const size_t skew = data[0] & 7;
  const size_t length = size - 1;
  // The message's bytes behind the skew and one spare: a read or write further is a fault.
  auto *block = static_cast<UINT8 *>(std::malloc(skew + length + 1));  // malloc aligns to 16
  UINT8 *message = block + skew;
  if (length != 0) std::memcpy(message, data + 1, length);
  ServeVariableRequest(comm, message, length);
  std::free(block);
  return 0;
}
