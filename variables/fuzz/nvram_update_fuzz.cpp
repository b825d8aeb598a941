// The NVRAM update images the SMM instance accepts from the platform's update tool, after a start
// on flash with one variable written. The input is a run of calls:
//   {0 | 2 commit, u32 size, u16 n, n image bytes}: MigrateNvramImage of a buffer of exactly
//     `size` bytes starting with those bytes (0xFF after them);
//   {1, u32 main offset, u32 backup offset, u32 size, u16 n, n bytes}: the bytes are programmed at
//     the main offset of the part (as the tool writes its new area; never over the store's two
//     areas at the start of the part), then ReplaceNvramImage with the two offsets from the flash
//     base.
// After every call memory equals flash, the flash rules were kept and SMM wrote nothing outside
// the front end's region; a call that is refused leaves the store exactly as it was, its variable
// still there, and the flash as it was outside the areas it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/input_reader.h"
#include "variables/fuzz/fuzz_common.h"
#include "variables/fuzz/smm_instance_rig.h"

using namespace variables;

namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT8 kValue[4] = {'k', 'e', 'p', 't'};
constexpr UINT64 kLargestImage = 1u << 20;

void Check(bool ok, const char *what) {
  if (!ok) nvramfuzz::Broken(what);
}

// The store as it stands (taken inside SMM), to tell a refused call changed nothing.
struct Snapshot {
  std::vector<UINT8> image, flash;
  NvarFlashAccess access;
  NvarStore main;
  explicit Snapshot(smmrig::Rig &rig) {
    const NvramEngine &e = SmmState().engine;
    const NvarStore &m = e.stores[e.mainIndex];
    image.assign(m.Begin, m.Begin + m.Size);
    flash.assign(rig.Part().Image().begin(), rig.Part().Image().end());
    access = e.flashAccess;
    main = m;
  }
};

bool MemoryMatchesFlash(smmrig::Rig &rig) {
  const NvramEngine &e = SmmState().engine;
  const UINT64 offset = e.flashAccess.currentArea - host::kFlashBase;
  if (offset > smmrig::kFlashSize || e.flashAccess.areaSize > smmrig::kFlashSize - offset) return false;
  return std::memcmp(e.mainImage, rig.Part().Image().data() + offset, e.flashAccess.areaSize) == 0;
}

bool FlashKept(const std::vector<UINT8> &before, smmrig::Rig &rig, const std::vector<std::pair<UINT64, UINT64>> &allowed) {
  const std::span<const UINT8> now = rig.Part().Image();
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == now[i]) continue;
    bool inside = false;
    for (const auto &[at, size] : allowed) inside = inside || (i >= at && i - at < size);
    if (!inside) return false;
  }
  return true;
}

bool Kept() {
  UINT8 value[sizeof kValue] = {};
  UINTN size = sizeof value;
  return GetVariable(SmmState().engine, u"Kept", &kVendor, nullptr, &size, value) == EFI_SUCCESS && size == sizeof kValue &&
         std::memcmp(value, kValue, sizeof kValue) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static smmrig::Rig rig;
  if (size > 0x20000) return 0;
  rig.ResetFrontEnd(smmrig::kArea);
  smmrig::Start start;
  start.mailbox = rig.HonestMailbox();
  if (EFI_ERROR(rig.Enter(start))) std::abort();
  SmmInstance &s = SmmState();
  rig.Platform().Smm().EnterSmm([&] {
    if (SmmServicesSetVariable(u"Kept", &kVendor, 0x07, sizeof kValue, kValue) != EFI_SUCCESS) std::abort();
  });
  bool stillKept = true;
  fuzzing::InputReader in(data, size);
  for (int calls = 0; calls < 4 && in.More(); ++calls) {
    const UINT8 op = in.Take<UINT8>();
    EFI_STATUS status = EFI_SUCCESS;
    bool flashMayChange = false, unchanged = false;
    // A refused Replace may have begun on the areas it was given (they are the tool's); nothing
    // else of the flash may change.
    std::vector<std::pair<UINT64, UINT64>> newAreas;
    Snapshot before = rig.Platform().Smm().EnterSmm([&] { return Snapshot(rig); });
    if ((op & 1) == 0) {
      const UINT32 imageSize = in.Take<UINT32>();
      const std::span<const uint8_t> bytes = in.Bytes(in.Take<UINT16>());
      if (imageSize > kLargestImage) continue;
      // The tool's buffer: exactly what it says it holds.
      std::vector<UINT8> image;
      if (imageSize != 0) image.assign(imageSize, 0xFF);
      if (!image.empty() && !bytes.empty()) std::memcpy(image.data(), bytes.data(), std::min<size_t>(bytes.size(), image.size()));
      const BOOLEAN commit = (op & 2) != 0;
      flashMayChange = commit;
      status = rig.Platform().Smm().EnterSmm([&] {
        return s.nvramUpdate.MigrateNvramImage(&s.nvramUpdate, image.empty() ? nullptr : image.data(), image.size(), commit);
      });
      // Without a commit the image is only checked.
      unchanged = EFI_ERROR(status) || !commit;
    } else {
      const UINT32 mainOffset = in.Take<UINT32>(), backupOffset = in.Take<UINT32>(), areaSize = in.Take<UINT32>();
      const std::span<const uint8_t> bytes = in.Bytes(in.Take<UINT16>());
      // The tool writes its new area as it likes, bit rules or not, but not over the store's own
      // two areas (flash changed behind the driver's back is another matter).
      if (mainOffset >= 2 * smmrig::kArea && mainOffset < smmrig::kFlashSize && !bytes.empty())
        rig.Part().Program(mainOffset, bytes.first(std::min<size_t>(bytes.size(), smmrig::kFlashSize - mainOffset)));
      before = rig.Platform().Smm().EnterSmm([&] { return Snapshot(rig); });
      status = rig.Platform().Smm().EnterSmm([&] {
        return s.nvramUpdate.ReplaceNvramImage(&s.nvramUpdate, reinterpret_cast<void *>(static_cast<uintptr_t>(host::kFlashBase + mainOffset)),
                                               reinterpret_cast<void *>(static_cast<uintptr_t>(host::kFlashBase + backupOffset)), areaSize);
      });
      // Loading the new areas may format or recover them.
      flashMayChange = !EFI_ERROR(status);
      newAreas = {{mainOffset, areaSize}, {backupOffset, areaSize}};
      unchanged = EFI_ERROR(status);
    }
    rig.Platform().Smm().EnterSmm([&] {
      Check(MemoryMatchesFlash(rig), "memory differs from flash after an update call");
      if (unchanged) {
        const NvramEngine &e = s.engine;
        const NvarStore &m = e.stores[e.mainIndex];
        Check(m.Size == before.main.Size && std::memcmp(m.Begin, before.image.data(), m.Size) == 0, "a refused or uncommitted update changed the store");
        Check(e.flashAccess.currentArea == before.access.currentArea && e.flashAccess.spareArea == before.access.spareArea &&
                  e.flashAccess.areaSize == before.access.areaSize,
              "a refused update moved the store");
        if (!flashMayChange) Check(FlashKept(before.flash, rig, newAreas), "a refused update wrote flash outside the areas it was given");
        if (stillKept) Check(Kept(), "a refused update lost a variable");
      } else {
        stillKept = stillKept && Kept();
      }
    });
    Check(rig.GuardsIntact(), "an update wrote outside the front end's region");
    Check(rig.Part().Violations().empty(), "asked the flash to set a bit or write while closed");
  }
  rig.Leave();
  Check(rig.SmramClean(), "SMRAM left behind");
  return 0;
}
