/*
 * Fakes the UEFI boot and runtime service tables so that driver code can be taken from boot
 * services through ExitBootServices to virtual addressing inside one test process. The constructor
 * fills the tables and hands them to PlatformLibInit; the table functions then reach events,
 * protocols, variables and pools through current_. Runtime pools come from a region mapped at two
 * addresses, the physical one for use before the address change and the virtual one after it. A
 * test calls ExitBootServices first and SetVirtualAddressMap second.
 */
#include "ipmi/tests/transport_board.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "lib/uefi_lib.h"

namespace ipmi_test {

// The service tables hold plain function pointers with no context argument, so they find their
// board here. Constructing another board redirects them to it; one board at a time is the rule.
TransportBoard *TransportBoard::current_ = nullptr;

namespace {

constexpr UINTN kRuntimeRegion = 8u << 20;
constexpr UINTN kPoolAlign = 16;
constexpr UINTN kPoolGap = 16;  // between pools, so a write past one does not land in the next

bool RuntimeType(EFI_MEMORY_TYPE type) { return type == EfiRuntimeServicesData || type == EfiRuntimeServicesCode; }

// Boot services after ExitBootServices: every call is counted and refused.
template <typename R, typename... A>
R Late(A...) {
  return static_cast<R>(EFI_UNSUPPORTED);
}

}  // namespace

TransportBoard::TransportBoard() {
  current_ = this;
  int fd = memfd_create("ipmi-test-runtime-pool", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, kRuntimeRegion) != 0) throw std::runtime_error("memfd");
  // Both mappings share the memfd's pages, so a byte written through the physical address is read
  // back through the virtual one. They stay valid after close.
  physical_ = static_cast<unsigned char *>(mmap(nullptr, kRuntimeRegion, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  virtual_ = static_cast<unsigned char *>(mmap(nullptr, kRuntimeRegion, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  if (physical_ == MAP_FAILED || virtual_ == MAP_FAILED) throw std::runtime_error("mmap");
  regionSize_ = kRuntimeRegion;
  virtualDelta_ = reinterpret_cast<UINT64>(virtual_) - reinterpret_cast<UINT64>(physical_);

  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  loadedImage_.ImageCodeType = EfiRuntimeServicesCode;
  loadedImage_.ImageDataType = EfiRuntimeServicesData;

  bs.RaiseTPL = [](EFI_TPL) -> EFI_TPL { return TPL_APPLICATION; };
  bs.RestoreTPL = [](EFI_TPL) {};
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.Stall = [](UINTN us) -> EFI_STATUS {
    // Time moves on the model's clock, not by sleeping: a stall of 10 us adds 10,000 ns. onStall
    // runs after that and so sees the new time.
    current_->clock.Advance(static_cast<UINT64>(us) * 1000);
    if (current_->onStall) current_->onStall();
    return EFI_SUCCESS;
  };
  bs.CreateEvent = [](UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) -> EFI_STATUS {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    // The event's handle is its position counted from 1, so null is not a valid event. CloseEvent
    // marks entries rather than removing them, which keeps later handles valid.
    current_->events_.push_back({type, notify, context});
    *event = reinterpret_cast<EFI_EVENT>(current_->events_.size());
    return EFI_SUCCESS;
  };
  bs.CreateEventEx = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *, EFI_EVENT *event) -> EFI_STATUS {
    return current_->bs.CreateEvent(type, tpl, notify, const_cast<void *>(context), event);
  };
  bs.CloseEvent = [](EFI_EVENT event) -> EFI_STATUS {
    const UINTN index = reinterpret_cast<UINTN>(event);
    if (index == 0 || index > current_->events_.size()) return EFI_INVALID_PARAMETER;
    current_->events_[index - 1].closed = true;
    return EFI_SUCCESS;
  };
  bs.SignalEvent = [](EFI_EVENT event) -> EFI_STATUS {
    const UINTN index = reinterpret_cast<UINTN>(event);
    if (index == 0 || index > current_->events_.size()) return EFI_INVALID_PARAMETER;
    // Copied because the notify function may create events, which can move the list's storage
    // while it runs. It is called at once, inside SignalEvent, with no queueing by TPL.
    Event e = current_->events_[index - 1];
    if (!e.closed && e.notify != nullptr) e.notify(event, e.context);
    return EFI_SUCCESS;
  };
  bs.RegisterProtocolNotify = [](const EFI_GUID *guid, EFI_EVENT event, void **registration) -> EFI_STATUS {
    if (guid == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
    current_->notifies_.emplace_back(*guid, reinterpret_cast<UINTN>(event));
    *registration = reinterpret_cast<void *>(current_->notifies_.size());
    return EFI_SUCCESS;
  };
  bs.InstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface) -> EFI_STATUS {
    if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    if (*handle == nullptr) *handle = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(0x1000 + ++current_->handleCounter_));
    current_->handles_[*handle].emplace_back(*guid, interface);
    // Runs over a copy, since a notify function may register another while the loop is going.
    // Signals come after the interface is stored, so LocateProtocol already finds it from inside
    // the notify function.
    for (auto [watched, event] : std::vector(current_->notifies_))
      if (watched == *guid) current_->bs.SignalEvent(reinterpret_cast<EFI_EVENT>(event));
    return EFI_SUCCESS;
  };
  bs.HandleProtocol = [](EFI_HANDLE, const EFI_GUID *guid, void **interface) -> EFI_STATUS {
    if (*guid != kEfiLoadedImageProtocolGuid) return EFI_UNSUPPORTED;
    *interface = &current_->loadedImage_;
    return EFI_SUCCESS;
  };
  bs.LocateProtocol = [](const EFI_GUID *guid, void *, void **interface) -> EFI_STATUS {
    void *found = current_->Protocol(*guid);
    if (found == nullptr) return EFI_NOT_FOUND;
    *interface = found;
    return EFI_SUCCESS;
  };
  rt.GetVariable = [](const CHAR16 *name, const EFI_GUID *guid, UINT32 *, UINTN *size, void *data) -> EFI_STATUS {
    if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    Variable *v = current_->FindVariable(name, *guid);
    if (v == nullptr) return EFI_NOT_FOUND;
    if (*size < v->data.size()) {
      *size = v->data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = v->data.size();
    if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
    return EFI_SUCCESS;
  };
  rt.SetVariable = [](const CHAR16 *name, const EFI_GUID *guid, UINT32, UINTN size, const void *data) -> EFI_STATUS {
    if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    auto &all = current_->variables;
    Variable *v = current_->FindVariable(name, *guid);
    if (size == 0) {
      if (v == nullptr) return EFI_NOT_FOUND;
      all.erase(all.begin() + (v - all.data()));
      return EFI_SUCCESS;
    }
    const auto *bytes = static_cast<const UINT8 *>(data);
    if (v == nullptr) all.push_back({name, *guid, {}}), v = &all.back();
    v->data.assign(bytes, bytes + size);
    return EFI_SUCCESS;
  };
  rt.ConvertPointer = [](UINTN, void **address) -> EFI_STATUS {
    if (address == nullptr) return EFI_INVALID_PARAMETER;
    auto *p = static_cast<unsigned char *>(*address);
    TransportBoard &b = *current_;
    // Only addresses in the runtime region convert: physical_ + 0x40 becomes virtual_ + 0x40.
    // Null, heap pointers and pointers already converted fall outside it and give EFI_NOT_FOUND.
    if (p < b.physical_ || p >= b.physical_ + b.regionSize_) return EFI_NOT_FOUND;
    *address = p + b.virtualDelta_;
    return EFI_SUCCESS;
  };

  if (EFI_ERROR(PlatformLibInit(reinterpret_cast<EFI_HANDLE>(0x77), &st))) throw std::runtime_error("PlatformLibInit");
}

TransportBoard::~TransportBoard() {
  for (void *p : bootLive_) std::free(p);
  munmap(physical_, regionSize_);
  munmap(virtual_, regionSize_);
  if (current_ == this) current_ = nullptr;
}

TransportBoard::Variable *TransportBoard::FindVariable(const std::u16string &name, const EFI_GUID &guid) {
  for (Variable &v : variables)
    if (v.name == name && v.guid == guid) return &v;
  return nullptr;
}

void *TransportBoard::Protocol(const EFI_GUID &guid) const {
  if (guid == kHostPlatformProtocolGuid) return const_cast<host::PlatformProtocolImpl &>(platform).Table();
  for (const auto &[handle, protocols] : handles_)
    for (const auto &[g, interface] : protocols)
      if (g == guid) return interface;
  return nullptr;
}

EFI_STATUS EFIAPI TransportBoard::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  TransportBoard &b = *current_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Counts calls from 0, refused ones too: with failFrom_ at 2 the first two succeed and the third
  // and later ones fail.
  if (b.allocations_++ >= b.failFrom_) return EFI_OUT_OF_RESOURCES;
  if (!RuntimeType(type)) {
    *buffer = std::malloc(size ? size : 1);
    b.bootLive_.insert(*buffer);
    return EFI_SUCCESS;
  }
  // A 20-byte pool at 0 moves regionUsed_ to 20 + 16 = 36, and the next one starts at 48, the next
  // multiple of 16.
  const UINTN start = (b.regionUsed_ + kPoolAlign - 1) / kPoolAlign * kPoolAlign;
  // The size is compared first so that the subtraction cannot wrap, and no sum is formed that a
  // huge size could overflow.
  if (size > b.regionSize_ || start > b.regionSize_ - size) return EFI_OUT_OF_RESOURCES;
  b.regionUsed_ = start + size + kPoolGap;
  *buffer = b.physical_ + start;
  b.runtimeLive_[*buffer] = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TransportBoard::FreePool(void *buffer) {
  TransportBoard &b = *current_;
  if (b.bootLive_.erase(buffer) != 0) {
    std::free(buffer);
    return EFI_SUCCESS;
  }
  // Freed runtime memory is not handed out again, as regionUsed_ only grows; a second free or an
  // unknown pointer gets EFI_INVALID_PARAMETER.
  return b.runtimeLive_.erase(buffer) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

bool TransportBoard::RuntimeGapsIntact() const {
  for (const auto &[p, size] : runtimeLive_) {
    // The region starts as zeros and gaps are not handed out, so a nonzero byte means a write ran
    // past the pool. Pools already freed are no longer checked.
    const unsigned char *gap = static_cast<const unsigned char *>(p) + size;
    for (UINTN i = 0; i < kPoolGap; i++)
      if (gap[i] != 0) return false;
  }
  return true;
}

void TransportBoard::Signal(UINT32 type) {
  // By index and with a copy, because a notify function may create events; the size is read anew,
  // so those are visited as well.
  for (UINTN i = 0; i < events_.size(); i++) {
    Event e = events_[i];
    if (e.type == type && !e.closed && e.notify != nullptr) e.notify(reinterpret_cast<EFI_EVENT>(i + 1), e.context);
  }
}

void TransportBoard::ExitBootServices() {
  // Comes before the services are replaced, so that notify functions still have working ones.
  Signal(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN, void **) -> EFI_STATUS {
    current_->lateCalls_++;
    return EFI_UNSUPPORTED;
  };
  bs.FreePool = [](void *) -> EFI_STATUS {
    current_->lateCalls_++;
    return EFI_UNSUPPORTED;
  };
  bs.Stall = [](UINTN) -> EFI_STATUS {
    current_->lateCalls_++;
    return EFI_UNSUPPORTED;
  };
  bs.LocateProtocol = [](const EFI_GUID *, void *, void **) -> EFI_STATUS {
    current_->lateCalls_++;
    return EFI_UNSUPPORTED;
  };
  bs.CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *) -> EFI_STATUS {
    current_->lateCalls_++;
    return EFI_UNSUPPORTED;
  };
  bs.InstallProtocolInterface = Late<EFI_STATUS, EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE, void *>;
}

void TransportBoard::SetVirtualAddressMap() {
  // Handlers run while the physical mapping can still be read, since they convert pointers stored
  // there.
  Signal(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  // A pointer that missed its conversion now faults at once.
  mprotect(physical_, regionSize_, PROT_NONE);
}

}  // namespace ipmi_test
