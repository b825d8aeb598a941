// The SMM variable instance's start under a hostile front end: NvramMailBox and the engine state
// it points at are the input's. Input:
//   flags: bit 0 NvramHobData names flash areas (else the store is memory-only), bit 1 the mailbox
//     asks for a flush, bit 2 with the spare erased, bit 3 the front end's callback fails, bit 4
//     reading the mailbox fails;
//   mailbox size: 32 unless bit 7 is set, then bits 0-5;
//   engine state, sync word: a mode byte (0 where the front end keeps them, 1 an offset into the
//     front end's region, which may run past it, 2 a raw address) and a u64; the callback: the front
//     end's, or none;
//   the main and volatile descriptors: begin (mode and u64 as above), size (mode 0 the store's size,
//     else the u64), and the main header size (mode 0 the store's, else the u32);
//   the front end's main image bytes (u16 length first), then its volatile image bytes.
// SMM may read and write only where the buffer check lets it (the region between the guards);
// a start that fails leaves nothing registered and no SMRAM behind; one that succeeds keeps memory
// equal to flash, deletes the mailbox, and mirrors a write into the front end's copies only.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/input_reader.h"
#include "lib/base_lib.h"
#include "variables/fuzz/fuzz_common.h"
#include "variables/fuzz/smm_instance_rig.h"

using namespace variables;

namespace {

void Check(bool ok, const char *what) {
  if (!ok) nvramfuzz::Broken(what);
}

UINT64 AddressOf(smmrig::Rig &rig, UINT8 mode, UINT64 value, UINTN honest) {
  switch (mode % 3) {
    case 0: return rig.Address(honest);
    case 1: return rig.Address(value % (smmrig::kRegionSize + 64));
    default: return value;
  }
}

bool Overlap(UINT64 a, UINT64 aSize, UINT64 b, UINT64 bSize) { return a < b + bSize && b < a + aSize; }

bool InRegion(smmrig::Rig &rig, UINT64 begin, UINT64 size) {
  const UINT64 base = rig.Address(0);
  return begin >= base && begin - base <= smmrig::kRegionSize && size <= smmrig::kRegionSize - (begin - base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static smmrig::Rig rig;
  if (size > 0x30000) return 0;
  fuzzing::InputReader in(data, size);
  const UINT8 flags = in.Take<UINT8>();
  const UINT8 boxSize = in.Take<UINT8>();
  smmrig::Start start;
  start.flashBacked = flags & 1;
  start.callbackStatus = (flags & 8) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  start.mailboxStatus = (flags & 16) ? EFI_NOT_FOUND : EFI_SUCCESS;
  const UINT64 mainSize = start.flashBacked ? smmrig::kArea : kMemoryOnlyStoreSize;
  const UINT32 headerSize = start.flashBacked ? kFvHeaderLength + kFfsHeaderLength : 0;
  rig.ResetFrontEnd(mainSize);

  NvramMailBox box{};
  const UINT8 stateMode = in.Take<UINT8>();
  box.EngineState = AddressOf(rig, stateMode, in.Take<UINT64>(), smmrig::kStateAt);
  const UINT8 syncMode = in.Take<UINT8>();
  box.SyncWord = AddressOf(rig, syncMode, in.Take<UINT64>(), smmrig::kSyncAt);
  box.SmmReadyCallback = (in.Take<UINT8>() & 1) ? 0 : smmrig::Rig::CallbackAddress();
  box.Flush = (flags & 2) != 0;
  box.EraseSpare = (flags & 4) != 0;
  start.mailbox.resize(sizeof box);
  std::memcpy(start.mailbox.data(), &box, sizeof box);
  if (boxSize & 0x80) start.mailbox.resize(boxSize & 0x3F, 0);

  SharedStoreDescriptor main{}, vol{};
  const UINT8 mainMode = in.Take<UINT8>();
  main.Begin = AddressOf(rig, mainMode, in.Take<UINT64>(), smmrig::kMainAt);
  const UINT8 mainSizeMode = in.Take<UINT8>();
  const UINT64 mainSizeValue = in.Take<UINT64>();
  main.Size = mainSizeMode % 4 == 0 ? mainSize : mainSizeValue;
  const UINT8 headerMode = in.Take<UINT8>();
  const UINT32 headerValue = in.Take<UINT32>();
  main.HeaderSize = headerMode % 4 == 0 ? headerSize : headerValue;
  const UINT8 volMode = in.Take<UINT8>();
  vol.Begin = AddressOf(rig, volMode, in.Take<UINT64>(), smmrig::kVolatileAt);
  const UINT8 volSizeMode = in.Take<UINT8>();
  const UINT64 volSizeValue = in.Take<UINT64>();
  vol.Size = volSizeMode % 4 == 0 ? kVolatileStoreSize : volSizeValue;
  // Wherever the state is, the descriptors are written where the front end keeps them.
  std::memcpy(rig.Region() + kFrontEndMainStoreOffset, &main, sizeof main);
  std::memcpy(rig.Region() + kFrontEndVolatileStoreOffset, &vol, sizeof vol);
  const std::span<const uint8_t> mainBytes = in.Bytes(in.Take<UINT16>());
  std::memcpy(rig.Region() + smmrig::kMainAt, mainBytes.data(), std::min<size_t>(mainBytes.size(), mainSize));
  const std::span<const uint8_t> volBytes = in.Bytes(kVolatileStoreSize);
  std::memcpy(rig.Region() + smmrig::kVolatileAt, volBytes.data(), volBytes.size());

  const EFI_STATUS status = rig.Enter(start);
  Check(rig.GuardsIntact(), "SMM wrote outside the front end's region");
  Check(rig.Part().Violations().empty(), "asked the flash to set a bit or write while closed");
  if (!EFI_ERROR(status)) {
    SmmInstance &s = SmmState();
    const FrontEndStoreInfo &f = s.frontEnd.stores;
    Check(InRegion(rig, f.mainBegin, f.mainSize) && InRegion(rig, f.volatileBegin, f.volatileSize) &&
              InRegion(rig, reinterpret_cast<uintptr_t>(s.frontEnd.sync), kSyncBlockSize),
          "SMM kept front-end addresses the buffer check refuses");
    rig.Platform().Smm().EnterSmm([&] {
      NvramEngine &e = s.engine;
      if (e.flashBacked)
        Check(std::memcmp(e.mainImage, rig.Part().Image().data() + (e.flashAccess.currentArea - host::kFlashBase), smmrig::kArea) == 0,
              "memory differs from flash after the start");
      UINTN boxRead = 0;
      Check(GetVariable(e, kNvramMailBoxName, &kNvramSmmCommGuid, nullptr, &boxRead, nullptr) == EFI_NOT_FOUND, "the mailbox outlives the start");
      const UINT8 value[5] = {'w', 'r', 'i', 't', 'e'};
      const EFI_GUID vendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
      const EFI_STATUS written = SmmServicesSetVariable(u"AfterStart", &vendor, 0x07, sizeof value, value);
      // A front end that lays its sync block or its volatile copy over its main copy sees its own
      // copy overwritten; that is all it can do, inside its own memory.
      const bool overlapping = Overlap(f.mainBegin, f.mainSize, reinterpret_cast<uintptr_t>(s.frontEnd.sync), kSyncBlockSize) ||
                               Overlap(f.mainBegin, f.mainSize, f.volatileBegin, f.volatileSize);
      if (!EFI_ERROR(written) && !s.mirrorStopped && !overlapping) {
        const NvarStore &m = e.stores[e.mainIndex];
        Check(std::memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(f.mainBegin)), m.Begin, m.Size) == 0,
              "the front end's copy differs from SMM's store after a mirrored write");
      }
    });
    Check(rig.GuardsIntact(), "a mirrored write landed outside the front end's region");
  } else {
    void *found = nullptr;
    rig.Platform().Smm().EnterSmm([&] {
      Check(rig.Smst()->SmmLocateProtocol(&kEfiSmmVariableProtocolGuid, nullptr, &found) == EFI_NOT_FOUND, "a failed start left its protocol");
    });
  }
  rig.Leave();
  Check(rig.SmramClean(), "SMRAM left behind by the start");
  return 0;
}
