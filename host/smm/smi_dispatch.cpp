// SMI handlers and their dispatch: SmiManage, software SMIs on ports 0xB2/0xB3 and the
// EFI_SMM_SW_DISPATCH2 protocol, the periodic SMI.
#include <cstring>

#include "host/smm/smm_core.h"

namespace host {
namespace {

// Dispatch handles are opaque values, never addresses: a handler that dereferences one faults.
constexpr UINT64 kHandleTag = 0xD15Aull << 48;

}  // namespace

EFI_HANDLE SmmCore::HandleValue(UINT64 id) const { return reinterpret_cast<EFI_HANDLE>(kHandleTag | id); }
UINT64 SmmCore::IdOf(EFI_HANDLE handle) const {
  const UINT64 value = reinterpret_cast<UINT64>(handle);
  return (value & ~0xFFFFFFFFFFFFull) == kHandleTag ? value & 0xFFFFFFFFFFFFull : 0;
}

// ---- Handlers --------------------------------------------------------------------------------

EFI_STATUS SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 id = nextId_++;
  handlers_.push_back(Handler{id, handler, handlerType == nullptr, handlerType ? *handlerType : EFI_GUID{}, false});
  *dispatchHandle = HandleValue(id);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  const UINT64 id = IdOf(dispatchHandle);
  for (auto &h : handlers_) {
    if (h.id != id || h.removed || id == 0) continue;
    // A handler may unregister itself, or another, while SmiManage walks the list: the entry is
    // only marked, and dropped once no walk is under way.
    h.removed = true;
    PurgeRemoved();
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

void SmmCore::PurgeRemoved() {
  if (manageDepth_ != 0) return;
  std::erase_if(handlers_, [](const Handler &h) { return h.removed; });
}

// Root handlers (a null type) all run on every SMI; a handler of a GUID type that answers
// EFI_SUCCESS or EFI_INTERRUPT_PENDING ends the walk for that type.
EFI_STATUS SmmCore::SmiManage(const EFI_GUID *handlerType, const void *context, void *commBuffer, UINTN *commBufferSize) {
  const bool root = handlerType == nullptr;
  const EFI_GUID type = root ? EFI_GUID{} : *handlerType;
  bool handled = false, anyRan = false, allPending = true, interruptPending = false;
  ++manageDepth_;
  const size_t count = handlers_.size();  // handlers added by a handler wait for the next SMI
  EFI_STATUS result = EFI_NOT_FOUND;
  bool stopped = false;
  for (size_t i = 0; i < count && !stopped; ++i) {
    const Handler h = handlers_[i];
    if (h.removed || h.root != root || (!root && !(h.type == type))) continue;
    anyRan = true;
    const EFI_STATUS status = h.function(HandleValue(h.id), context, commBuffer, commBufferSize);
    if (status == EFI_SUCCESS) {
      handled = true;
      if (!root) {
        result = EFI_SUCCESS;
        stopped = true;
      }
    } else if (status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      handled = true;
    } else if (status == EFI_INTERRUPT_PENDING) {
      interruptPending = true;
      if (!root) {
        result = EFI_INTERRUPT_PENDING;
        stopped = true;
      }
    }
    if (status != EFI_WARN_INTERRUPT_SOURCE_PENDING) allPending = false;
  }
  --manageDepth_;
  PurgeRemoved();
  if (stopped) return result;
  if (handled) return EFI_SUCCESS;
  if (interruptPending) return EFI_INTERRUPT_PENDING;
  if (anyRan && allPending) return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  return EFI_NOT_FOUND;
}

// ---- Entering SMM for an SMI -----------------------------------------------------------------

void *SmmCore::Cached(CachedInterface &cache, const EFI_GUID &protocol) {
  if (cache.stamp != db_->Generation()) {
    void *interface = nullptr;
    if (db_->LocateProtocol(&protocol, nullptr, &interface) != EFI_SUCCESS) interface = nullptr;
    cache = {db_->Generation(), interface};
  }
  return cache.interface;
}

void SmmCore::PlatformHook(bool save) {
  void *interface = Cached(platformHook_, kSmmCorePlatformHookProtocolGuid);
  if (interface == nullptr) return;
  auto *hook = static_cast<SmmCorePlatformHookProtocol *>(interface);
  if (hook->SmmCorePlatformHook) hook->SmmCorePlatformHook(save ? TRUE : FALSE);
}

// SMIs raised while one was being served wait for it to end, as a pending SMI does on the chip.
void SmmCore::ServePending() {
  while (!inSmm_ && (!pendingSw_.empty() || pendingTimer_)) {
    if (!pendingSw_.empty()) {
      const auto [command, data] = pendingSw_.front();
      pendingSw_.pop_front();
      DispatchSoftwareSmi(command, data);
    } else {
      pendingTimer_ = false;
      DispatchTimerSmi();
    }
  }
}

// ---- Software SMIs ---------------------------------------------------------------------------

void SmmCore::SoftwareSmi(UINT8 command, UINT8 data) {
  if (inSmm_) {
    pendingSw_.emplace_back(command, data);
    return;
  }
  DispatchSoftwareSmi(command, data);
}

void SmmCore::DispatchSoftwareSmi(UINT8 command, UINT8 data) {
  RunSmi([&] {
    *swContext_ = EFI_SMM_SW_CONTEXT{0, command, data};
    ++manageDepth_;  // the list is walked; unregistering marks only
    const size_t count = swHandlers_.size();
    for (size_t i = 0; i < count; ++i) {
      const SwHandler h = swHandlers_[i];
      if (h.removed || h.context->SwSmiInputValue != command) continue;
      UINTN contextSize = sizeof(EFI_SMM_SW_CONTEXT);
      h.function(HandleValue(h.id), h.context, swContext_, &contextSize);
    }
    --manageDepth_;
    if (manageDepth_ == 0) {
      for (const auto &h : swHandlers_)
        if (h.removed) smram_.FreePool(h.context);
      std::erase_if(swHandlers_, [](const SwHandler &h) { return h.removed; });
    }
    SmiManage(nullptr, nullptr, nullptr, nullptr);
    return EFI_SUCCESS;
  });
}

EFI_STATUS SmmCore::SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 function, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *dispatchHandle) {
  if (function == nullptr || context == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto inUse = [&](UINTN value) {
    for (const auto &h : swHandlers_)
      if (!h.removed && h.context->SwSmiInputValue == value) return true;
    return false;
  };
  UINTN value = context->SwSmiInputValue;
  if (value == ~UINTN(0)) {
    // Asked for any free value; 0 stays unused, as the chip reserves it.
    value = 1;
    while (value <= kMaximumSwiValue && inUse(value)) ++value;
    if (value > kMaximumSwiValue) return EFI_OUT_OF_RESOURCES;
  } else if (value > kMaximumSwiValue || inUse(value)) {
    return EFI_INVALID_PARAMETER;
  }
  void *copy = nullptr;
  if (smram_.AllocatePool(EfiRuntimeServicesData, sizeof(EFI_SMM_SW_REGISTER_CONTEXT), &copy) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *own = static_cast<EFI_SMM_SW_REGISTER_CONTEXT *>(copy);
  own->SwSmiInputValue = value;
  context->SwSmiInputValue = value;
  const UINT64 id = nextId_++;
  swHandlers_.push_back(SwHandler{id, function, own, false});
  *dispatchHandle = HandleValue(id);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SwUnRegister(EFI_HANDLE dispatchHandle) {
  const UINT64 id = IdOf(dispatchHandle);
  for (auto it = swHandlers_.begin(); it != swHandlers_.end(); ++it) {
    if (it->id != id || it->removed || id == 0) continue;
    if (manageDepth_ != 0) {
      it->removed = true;
    } else {
      smram_.FreePool(it->context);
      swHandlers_.erase(it);
    }
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Port 0xB2 takes the command and raises the SMI; 0xB3 holds the data byte. A 16-bit write to
// 0xB2 sets both, data first.
UINT64 SmmCore::SwSmiPort::Read(UINT64 offset, UINT32 width) {
  if (offset == 0) return width >= 2 ? UINT64(command_) | UINT64(data_) << 8 : command_;
  return data_;
}

void SmmCore::SwSmiPort::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (offset != 0) {
    data_ = static_cast<UINT8>(value);
    return;
  }
  if (width >= 2) data_ = static_cast<UINT8>(value >> 8);
  command_ = static_cast<UINT8>(value);
  core_.SoftwareSmi(command_, data_);
}

// ---- The periodic SMI ------------------------------------------------------------------------

void SmmCore::SetPeriodicSmi(UINT64 periodUs, std::function<void()> inSmm) {
  timerPeriodUs_ = periodUs;
  timerBody_ = std::move(inSmm);
  timerDeadlineUs_ = clock_.NowUs() + periodUs;
  pendingTimer_ = false;
}

void SmmCore::ClockAdvanced() {
  if (timerPeriodUs_ == 0) return;
  const UINT64 now = clock_.NowUs();
  if (now < timerDeadlineUs_) return;
  // Periods that passed while nobody looked make one SMI, as a latched SMI source does.
  timerDeadlineUs_ += ((now - timerDeadlineUs_) / timerPeriodUs_ + 1) * timerPeriodUs_;
  if (inSmm_) {
    pendingTimer_ = true;
    return;
  }
  DispatchTimerSmi();
}

void SmmCore::DispatchTimerSmi() {
  RunSmi([&] {
    if (timerBody_) timerBody_();
    SmiManage(nullptr, nullptr, nullptr, nullptr);
    return EFI_SUCCESS;
  });
}

}  // namespace host
