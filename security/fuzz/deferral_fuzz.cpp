// Arbitrary sequences of image loads from outside the platform firmware, the end of DXE and the
// boot manager's reads of the deferred list, against a model of the table: before the end of DXE
// each image is refused and listed once; after it each passes and marks its entry; reading from
// index 0 drops what has loaded and keeps the order of the rest; a path handed out earlier stays
// readable to the end; a path that does not hold together is refused and listed nowhere.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Start() {
  static host::HostPlatform *platform = [] {
    auto *p = new host::HostPlatform();
    if (PlatformLibInit(p->CreateTestImage("ImageAuthDxe"), p->SystemTable()) != EFI_SUCCESS) std::abort();
    return p;
  }();
  (void)platform;
}

// A vendor hardware node whose data is `body`, and END.
Bytes VendorPath(const UINT8 *body, size_t length) {
  Bytes path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, static_cast<UINT8>(20 + length), 0};
  path.resize(20, 0xA5);
  path.insert(path.end(), body, body + length);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

struct Entry {
  Bytes path;
  bool bootPolicy;
  bool loaded;
};

struct HandedOut {
  const EFI_DEVICE_PATH_PROTOCOL *pointer;
  Bytes path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Start();
  if (size > 0x1000) return 0;
  security::ResetState();
  security::ImageAuth &state = security::State();
  std::vector<Entry> model;
  std::vector<HandedOut> handedOut;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL protocol{};
  for (size_t at = 0; at < size;) {
    const UINT8 op = data[at++];
    switch (op % 6) {
      case 0:
      case 1: {  // an image load; the low bits of the next byte pick its path, bit 7 its boot policy
        if (at >= size) break;
        const UINT8 pick = data[at++];
        const size_t length = pick & 7;
        const Bytes path = VendorPath(data + at - 1, length > size - at + 1 ? 0 : length);
        const EFI_STATUS status = security::DeferNonFirmwareImage(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), (pick & 0x80) != 0);
        Entry *found = nullptr;
        for (Entry &e : model)
          if (e.path == path) found = &e;
        if (state.endOfDxe) {
          Check(status == EFI_SUCCESS);
          if (found != nullptr) found->loaded = true;
        } else {
          Check(status == EFI_ACCESS_DENIED);
          if (found == nullptr) model.push_back({path, (pick & 0x80) != 0, false});
        }
        break;
      }
      case 2: {  // a path whose node runs past its end: refused, listed nowhere
        Bytes bad = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0xFF, 0x7F, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
        bad.resize(0x10000 + 64, 0);
        Check(security::DeferNonFirmwareImage(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bad.data()), FALSE) == EFI_ACCESS_DENIED);
        break;
      }
      case 3:
        state.endOfDxe = true;
        break;
      case 4: {  // the boot manager reads an entry
        const UINTN index = at < size ? data[at++] % 8 : 0;
        EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
        void *image = reinterpret_cast<void *>(1);
        UINTN imageSize = 1;
        BOOLEAN bootPolicy = 2;
        const EFI_STATUS status = security::GetImageInfo(&protocol, index, &path, &image, &imageSize, &bootPolicy);
        if (index == 0) std::erase_if(model, [](const Entry &e) { return e.loaded; });
        if (index >= model.size()) {
          Check(status == EFI_NOT_FOUND);
          break;
        }
        Check(status == EFI_SUCCESS && image == nullptr && imageSize == 0 && bootPolicy == (model[index].bootPolicy ? TRUE : FALSE));
        Check(std::memcmp(path, model[index].path.data(), model[index].path.size()) == 0);
        handedOut.push_back({path, model[index].path});
        break;
      }
      case 5: {
        EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
        UINTN imageSize = 0;
        BOOLEAN bootPolicy = 0;
        Check(security::GetImageInfo(&protocol, 0, &path, nullptr, &imageSize, &bootPolicy) == EFI_INVALID_PARAMETER);
        Check(security::GetImageInfo(nullptr, 0, &path, nullptr, &imageSize, &bootPolicy) == EFI_INVALID_PARAMETER);
        break;
      }
    }
    // Every path handed out is still there, as it was.
    for (const HandedOut &h : handedOut) Check(std::memcmp(h.pointer, h.path.data(), h.path.size()) == 0);
    Check(state.deferredImages.count == model.size());
  }
  security::ResetState();
  return 0;
}
