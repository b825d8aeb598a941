// TEST-ONLY STAND-IN, to be deleted when the host platform lands: boot services over the core's
// real protocol database and event system, pools from the C heap with accounting and failure
// injection, and the in-memory variable service in the run-time table.
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "host/core/clock.h"
#include "host/core/events.h"
#include "host/core/protocol_db.h"
#include "host/lib/uefi_lib.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "support/support.h"
#include "support/tests/fixture.h"
#include "uefi/protocol/loaded_image.h"

namespace support::testing {
namespace {

struct Platform;
// Boot services are plain function pointers without a context argument, so the functions put in
// the table reach their platform through this pointer.
Platform *gCurrent = nullptr;

// The members depend on their order: events is built on clock, and db takes the platform as its
// host. The tables point into the object itself, so it must stay at one address; Current() keeps
// it on the heap.
struct Platform : host::ProtocolDbHost {
  host::Clock clock;
  host::EventSystem events{clock};
  host::ProtocolDb db{*this, 0x5107};
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  // Keyed by block start, with the size that was asked for. Its entry count is the number of
  // outstanding pools.
  std::map<const void *, UINTN> live;
  UINTN failures = 0;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};

  EFI_STATUS Allocate(UINTN size, void **buffer) {
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    // A NULL buffer is turned away before this point, so such a call doesn't use up an injected
    // failure.
    if (failures > 0) {
      --failures;
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = std::malloc(size ? size : 1);
    // A request for 0 bytes is recorded as 0 although one byte is allocated, so IsPool measures
    // against what the caller asked for.
    live[*buffer] = size;
    return EFI_SUCCESS;
  }
  EFI_STATUS Free(void *buffer) {
    // An unknown pointer, such as one already freed, is reported here and doesn't reach the heap.
    if (live.erase(buffer) == 0) return EFI_INVALID_PARAMETER;
    std::free(buffer);
    return EFI_SUCCESS;
  }
  // The database's own buffers go through the same accounting, so they count as outstanding pools
  // and can fail by injection.
  EFI_STATUS AllocatePool(UINTN size, void **buffer) override { return Allocate(size, buffer); }
  void FreePool(void *buffer) override { Free(buffer); }
  void Notify(void *token, const EFI_GUID &, void *, EFI_HANDLE) override { events.SignalEvent(token); }
  // Returns the former TPL, which the database has to hand back to Unlock.
  EFI_TPL Lock() override { return events.RaiseTPL(TPL_NOTIFY); }
  void Unlock(EFI_TPL tpl) override { events.RestoreTPL(tpl); }

  // Reads GUID and interface pairs up to a NULL GUID. The interface is fetched after that test,
  // because the terminator has no partner. The caller may do nothing more with its va_list than
  // va_end.
  static std::vector<host::ProtocolDb::ProtocolInterface> Pairs(va_list args) {
    std::vector<host::ProtocolDb::ProtocolInterface> list;
    for (;;) {
      const auto *guid = va_arg(args, const EFI_GUID *);
      if (guid == nullptr) break;
      list.push_back({guid, va_arg(args, void *)});
    }
    return list;
  }

  static EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE *h, ...) {
    va_list args;
    va_start(args, h);
    auto list = Pairs(args);
    va_end(args);
    return gCurrent->db.InstallMultipleProtocolInterfaces(h, list);
  }
  static EFI_STATUS EFIAPI UninstallMultiple(EFI_HANDLE h, ...) {
    va_list args;
    va_start(args, h);
    auto list = Pairs(args);
    va_end(args);
    return gCurrent->db.UninstallMultipleProtocolInterfaces(h, list);
  }

  Platform() {
    // Set first, so that a service called while the rest of the constructor runs finds its
    // platform.
    gCurrent = this;
    events.SetHooks({nullptr, nullptr, [this](EFI_EVENT e) { db.UnregisterNotifyToken(e); }});
    bs.RaiseTPL = [](EFI_TPL t) { return gCurrent->events.RaiseTPL(t); };
    bs.RestoreTPL = [](EFI_TPL t) { gCurrent->events.RestoreTPL(t); };
    // The memory type is dropped: every pool is treated alike here.
    bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) { return gCurrent->Allocate(size, buffer); };
    bs.FreePool = [](void *buffer) { return gCurrent->Free(buffer); };
    bs.CreateEvent = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, EFI_EVENT *e) { return gCurrent->events.CreateEvent(type, tpl, fn, ctx, e); };
    bs.CreateEventEx = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *ctx, const EFI_GUID *group, EFI_EVENT *e) {
      return gCurrent->events.CreateEventEx(type, tpl, fn, ctx, group, e);
    };
    bs.SignalEvent = [](EFI_EVENT e) { return gCurrent->events.SignalEvent(e); };
    bs.CloseEvent = [](EFI_EVENT e) { return gCurrent->events.CloseEvent(e); };
    bs.InstallProtocolInterface = [](EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t, void *i) { return gCurrent->db.InstallProtocolInterface(h, g, t, i); };
    bs.ReinstallProtocolInterface = [](EFI_HANDLE h, const EFI_GUID *g, void *o, void *n) { return gCurrent->db.ReinstallProtocolInterface(h, g, o, n); };
    bs.UninstallProtocolInterface = [](EFI_HANDLE h, const EFI_GUID *g, void *i) { return gCurrent->db.UninstallProtocolInterface(h, g, i); };
    bs.HandleProtocol = [](EFI_HANDLE h, const EFI_GUID *g, void **i) { return gCurrent->db.HandleProtocol(h, g, i); };
    bs.RegisterProtocolNotify = [](const EFI_GUID *g, EFI_EVENT e, void **r) { return gCurrent->db.RegisterProtocolNotify(g, e, r); };
    bs.LocateHandle = [](EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, void *k, UINTN *s, EFI_HANDLE *b) { return gCurrent->db.LocateHandle(t, g, k, s, b); };
    bs.LocateDevicePath = [](const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **p, EFI_HANDLE *d) { return gCurrent->db.LocateDevicePath(g, p, d); };
    bs.OpenProtocol = [](EFI_HANDLE h, const EFI_GUID *g, void **i, EFI_HANDLE a, EFI_HANDLE c, UINT32 at) { return gCurrent->db.OpenProtocol(h, g, i, a, c, at); };
    bs.CloseProtocol = [](EFI_HANDLE h, const EFI_GUID *g, EFI_HANDLE a, EFI_HANDLE c) { return gCurrent->db.CloseProtocol(h, g, a, c); };
    bs.OpenProtocolInformation = [](EFI_HANDLE h, const EFI_GUID *g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **e, UINTN *n) { return gCurrent->db.OpenProtocolInformation(h, g, e, n); };
    bs.ProtocolsPerHandle = [](EFI_HANDLE h, EFI_GUID ***b, UINTN *n) { return gCurrent->db.ProtocolsPerHandle(h, b, n); };
    bs.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, void *k, UINTN *n, EFI_HANDLE **b) { return gCurrent->db.LocateHandleBuffer(t, g, k, n, b); };
    bs.LocateProtocol = [](const EFI_GUID *g, void *r, void **i) { return gCurrent->db.LocateProtocol(g, r, i); };
    bs.InstallMultipleProtocolInterfaces = InstallMultiple;
    bs.UninstallMultipleProtocolInterfaces = UninstallMultiple;
    // A known GUID has its table replaced, or removed when the new table is NULL. An unknown one
    // is added, or gives EFI_NOT_FOUND for NULL. The erase invalidates the iterator, which is why
    // the function returns right after it.
    bs.InstallConfigurationTable = [](const EFI_GUID *g, void *t) -> EFI_STATUS {
      auto &tables = gCurrent->tables;
      for (auto it = tables.begin(); it != tables.end(); ++it) {
        if (it->VendorGuid == *g) {
          if (t == nullptr) tables.erase(it);
          else it->VendorTable = t;
          gCurrent->PublishTables();
          return EFI_SUCCESS;
        }
      }
      if (t == nullptr) return EFI_NOT_FOUND;
      tables.push_back({*g, t});
      gCurrent->PublishTables();
      return EFI_SUCCESS;
    };
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    variables = std::make_unique<host::VariableService>(store);
    // Install receives the system table, so the run-time table must already be linked into it.
    variables->Install(&st);
  }
  // Like the arena, the pools go with the platform.
  ~Platform() {
    // Frees what a test left behind. The map holds const pointers so that IsPool can look one up
    // without a cast.
    for (const auto &[pointer, size] : live) std::free(const_cast<void *>(pointer));
    gCurrent = nullptr;
  }

  void PublishTables() {
    // Adding an entry can move the vector's storage, so the count and the pointer are published
    // again after each change.
    st.NumberOfTableEntries = tables.size();
    st.ConfigurationTable = tables.empty() ? nullptr : tables.data();
  }

  // Installing on a null handle creates a new one, which becomes the image handle. The database is
  // given a pointer to loadedImage, so that member has to last as long as the handle.
  EFI_HANDLE MakeImage() {
    EFI_HANDLE image = nullptr;
    loadedImage.SystemTable = &st;
    loadedImage.ImageCodeType = EfiBootServicesCode;
    loadedImage.ImageDataType = EfiBootServicesData;
    db.InstallProtocolInterface(&image, &kEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &loadedImage);
    return image;
  }
};

std::unique_ptr<Platform> &Current() {
  static std::unique_ptr<Platform> platform;
  return platform;
}

}  // namespace

void SupportTest::SetUp() {
  // The old platform must go first. Otherwise the new one would set gCurrent in its constructor,
  // and the old one's destructor, run by the assignment, would clear it again.
  Current().reset();
  Current() = std::make_unique<Platform>();
  PlatformLibInit(Current()->MakeImage(), &Current()->st);
  ResetState();
}

void SupportTest::TearDown() {
  // The hook is undone while the run-time table still exists. The platform itself stays until the
  // next SetUp replaces it.
  RestoreHooks();
  ResetState();
}

UINTN SupportTest::OutstandingPools() const { return Current()->live.size(); }
// Replaces the count left from an earlier call and doesn't add to it; 0 switches the failures off.
void SupportTest::FailNextAllocations(UINTN count) { Current()->failures = count; }
bool SupportTest::IsPool(const void *pointer, UINTN size) const {
  // Looks up the exact start of a block, so a pointer into the middle of one is not found.
  auto found = Current()->live.find(pointer);
  return found != Current()->live.end() && found->second >= size;
}
EFI_STATUS SupportTest::FreePoolStatus(void *pointer) { return gBS->FreePool(pointer); }

}  // namespace support::testing
