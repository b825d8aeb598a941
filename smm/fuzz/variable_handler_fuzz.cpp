// ServeVariableRequest under hostile messages, over a memory-only store engine. The first input byte
// places the message (bits 0-2: 0-7 bytes past an 8-byte boundary), says whether ready-to-lock has
// passed (bit 3), whether several messages follow (bit 4: each then has a u16 length in front) and
// whether the handler has a 64-byte scratch for its copies (bit 5); the rest is the message, in a
// heap block of exactly its size.
//
// The engine is built once, with a few variables; each input starts from that same store: what an
// input can change (the two store images as far as they are used, the engine's descriptors, the
// name cache) is put back afterwards, so no input depends on the ones before it and a run stays as
// fast at its millionth input as at its first.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smm/fuzz/fuzz_input.h"
#include "variables/smm_variable_handler.h"
#include "variables/store_engine.h"
#include "variables/tests/engine_fixture.h"

namespace {

using namespace variables;

// The used parts of a store image: records from the start, the GUID table at the end.
struct Image {
  std::vector<UINT8> bytes;
  UINT64 end = 0, table = 0;
  void Take(const NvarStore &s) {
    bytes.assign(s.Begin, s.Begin + s.Size);
    end = s.EndOffset();
    table = s.TableStart();
  }
  bool Same(const NvarStore &s) const { return s.Size == bytes.size() && std::memcmp(s.Begin, bytes.data(), bytes.size()) == 0; }
  // Writes back into `into` (the image as built) what either the store now or the copy uses; the
  // rest is erased in both. A store that moved to another buffer meanwhile gets all of it back.
  void Restore(const NvarStore &into, const NvarStore &now) const {
    if (now.Begin != into.Begin || now.Size != into.Size) {
      std::memcpy(into.Begin, bytes.data(), bytes.size());
      return;
    }
    const UINT64 records = std::min<UINT64>(std::max(end, now.EndOffset()) + 64, bytes.size());
    const UINT64 from = std::min(table, now.TableStart());
    std::memcpy(into.Begin, bytes.data(), records);
    std::memcpy(into.Begin + from, bytes.data() + from, bytes.size() - from);
  }
};

struct Fixture {
  nvramtest::TestPlatform platform;
  NvramEngine engine;
  EFI_SMM_SYSTEM_TABLE2 smst{};
  SmmBufferCheck check{};
  SmmVariableBackend backend{};
  NvramEngine saved;
  Image main, vol;
  size_t blocks = 0;
  UINT64 resets = 0;

  Fixture() {
    NvramEngineLoad(engine, platform.Table(), nullptr, nullptr);
    const UINT8 value[4] = {1, 2, 3, 4};
    SetVariableCore(engine, u"Seed", &nvramtest::kVendorA, 0x07, sizeof value, value);
    SetVariableCore(engine, u"Volatile", &nvramtest::kVendorA, 0x06, sizeof value, value);
    SetVariableCore(engine, u"BootTime", &nvramtest::kVendorB, 0x03, 2, value);
    smmfuzz::HeapPool(smst);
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
    saved = engine;
    main.Take(engine.stores[engine.mainIndex]);
    vol.Take(engine.stores[engine.volatileIndex]);
    blocks = platform.Outstanding();
  }

  // Back to the store as built: the images, then the descriptors, then the name cache from them.
  void Reset() {
    main.Restore(saved.stores[saved.mainIndex], engine.stores[engine.mainIndex]);
    vol.Restore(saved.stores[saved.volatileIndex], engine.stores[engine.volatileIndex]);
    engine = saved;
    RebuildNameCache(engine);
    // Now and then the whole images are compared, so a restore that missed a byte shows.
    if (++resets % 256 == 0 && (!main.Same(engine.stores[engine.mainIndex]) || !vol.Same(engine.stores[engine.volatileIndex]))) std::abort();
    // Nothing an input does may keep engine memory.
    if (platform.Outstanding() != blocks) std::abort();
  }
};

Fixture &F() {
  static Fixture f;
  return f;
}

void Serve(Fixture &f, bool readyToLock, bool scratch, size_t skew, const uint8_t *message, size_t length) {
  SmmVariableComm comm;
  comm.backend = &f.backend;
  comm.bufferCheck = &f.check;
  comm.smst = &f.smst;
  comm.readyToLock = readyToLock;
  std::vector<UINT8> scratchBlock(scratch ? 64 : 0);
  comm.scratch = scratch ? scratchBlock.data() : nullptr;
  comm.scratchSize = scratchBlock.size();
  // The message's bytes behind the skew and one spare: a read or write further is a fault.
  auto *block = static_cast<UINT8 *>(std::malloc(skew + length + 1));  // malloc aligns to 16
  UINT8 *at = block + skew;
  if (length != 0) std::memcpy(at, message, length);
  ServeVariableRequest(comm, at, length);
  std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Fixture &f = F();
  const bool readyToLock = (data[0] & 0x08) != 0;
  const bool scratch = (data[0] & 0x20) != 0;
  const size_t skew = data[0] & 7;
  if ((data[0] & 0x10) == 0) {
    Serve(f, readyToLock, scratch, skew, data + 1, size - 1);
  } else {
    for (size_t at = 1; size - at >= 2;) {
      const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
      Serve(f, readyToLock, scratch, skew, data + at + 2, length);
      at += 2 + length;
    }
  }
  f.Reset();
  return 0;
}
