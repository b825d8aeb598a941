// Just enough of the boot services for the handler queues: task priorities with pending
// notifications dispatched highest first when the priority drops, signal events, and pools with
// accounting and failure injection. The router reaches the platform only through these slots.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "uefi/system_table.h"

namespace statuscode::testing {

// Code under test calls the function table, whose entries forward to the one live instance through
// current_. Raise, Restore and Signal act on a single simulated priority, and Dispatch runs
// notifications synchronously on the caller's stack. Only one instance should exist at a time,
// because a second would take over the first one's table.
class FakeBootServices {
 public:
  FakeBootServices() {
    current_ = this;
    // Table entries are plain function pointers, so these lambdas capture nothing and find the
    // object through current_.
    bs_.RaiseTPL = [](EFI_TPL tpl) { return current_->Raise(tpl); };
    bs_.RestoreTPL = [](EFI_TPL tpl) { current_->Restore(tpl); };
    bs_.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void **out) { return current_->Allocate(type, size, out); };
    bs_.FreePool = [](void *buffer) { return current_->Free(buffer); };
    bs_.CreateEvent = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
      return current_->Create(type, tpl, notify, context, event);
    };
    bs_.SignalEvent = [](EFI_EVENT event) { return current_->Signal(event); };
    bs_.CloseEvent = [](EFI_EVENT event) { return current_->Close(event); };
    bs_.Stall = [](UINTN microseconds) {
      // Without a handler a stall succeeds at once and no simulated time passes.
      if (current_->onStall_) current_->onStall_(microseconds);
      return EFI_SUCCESS;
    };
  }
  ~FakeBootServices() {
    // Frees what the test left allocated, so leaks must be checked through OpenPools before
    // destruction.
    for (auto &[pointer, pool] : pools_) std::free(pointer);
    current_ = nullptr;
  }

  EFI_BOOT_SERVICES *Table() { return &bs_; }
  EFI_TPL Tpl() const { return tpl_; }

  // What a Stall does (a board fixture moves its clock).
  void OnStall(std::function<void(UINTN)> stall) { onStall_ = std::move(stall); }

  // The next `count` pool allocations fail.
  void FailAllocations(UINTN count) { failAllocations_ = count; }
  UINTN OpenPools() const { return pools_.size(); }
  UINTN OpenEvents() const { return events_.size(); }
  // Allocations made while the priority was above TPL_NOTIFY (none are allowed there).
  UINTN AllocationsAboveNotify() const { return allocationsAboveNotify_; }
  UINTN DoubleCloses() const { return doubleCloses_; }

  // Runs `body` at `tpl`, then drops back and lets the pending notifications run.
  template <typename F>
  void At(EFI_TPL tpl, F body) {
    // An event signalled in the body at or below `tpl` waits until Restore: at TPL_NOTIFY, a
    // TPL_CALLBACK notification runs only after the body returns.
    const EFI_TPL old = Raise(tpl);
    body();
    Restore(old);
  }

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool pending = false;
    UINT64 order = 0;
  };

  EFI_TPL Raise(EFI_TPL tpl) {
    const EFI_TPL old = tpl_;
    // A raise to a lower level changes nothing, yet the old level is still returned for the
    // matching Restore.
    if (tpl > tpl_) tpl_ = tpl;
    return old;
  }

  void Restore(EFI_TPL tpl) {
    // The level must drop before Dispatch, which picks only events strictly above the current one.
    tpl_ = tpl;
    Dispatch();
  }

  void Dispatch() {
    // Each round searches the map afresh, because a notification may signal, create or close
    // events. Among equal priorities the earliest signal wins.
    for (;;) {
      Event *best = nullptr;
      for (auto &[handle, event] : events_)
        if (event->pending && event->tpl > tpl_ &&
            (best == nullptr || event->tpl > best->tpl || (event->tpl == best->tpl && event->order < best->order)))
          best = event.get();
      if (best == nullptr) return;
      // Cleared before the call, so a signal made inside the notification queues another run.
      best->pending = false;
      const EFI_TPL old = tpl_;
      tpl_ = best->tpl;
      best->notify(best, best->context);
      // The event is not touched after its notification returns, so it may close itself. The level
      // is put back even if the notification left it changed.
      tpl_ = old;
    }
  }

  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, void **out) {
    // Counted before the injected failure, so a refused request is recorded too.
    if (tpl_ > TPL_NOTIFY) ++allocationsAboveNotify_;
    if (failAllocations_ > 0) {
      --failAllocations_;
      return EFI_OUT_OF_RESOURCES;
    }
    void *pointer = std::malloc(size);
    std::memset(pointer, 0xA5, size);  // pools are not zeroed
    pools_[pointer] = type;
    *out = pointer;
    return EFI_SUCCESS;
  }

  EFI_STATUS Free(void *buffer) {
    auto it = pools_.find(buffer);
    // An unknown or already freed pointer is refused without reaching std::free.
    if (it == pools_.end()) return EFI_INVALID_PARAMETER;
    std::free(buffer);
    pools_.erase(it);
    return EFI_SUCCESS;
  }

  EFI_STATUS Create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *out) {
    if (type != EVT_NOTIFY_SIGNAL || notify == nullptr || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY && tpl != TPL_HIGH_LEVEL))
      return EFI_INVALID_PARAMETER;
    auto event = std::make_unique<Event>(Event{type, tpl, notify, context});
    *out = event.get();
    // The handle is the address of the heap object, which stays put when ownership moves into the
    // map.
    events_[event.get()] = std::move(event);
    return EFI_SUCCESS;
  }

  EFI_STATUS Signal(EFI_EVENT handle) {
    auto it = events_.find(handle);
    if (it == events_.end()) return EFI_INVALID_PARAMETER;
    // Signals to a pending event merge into one run, and it keeps its first place in the order.
    if (!it->second->pending) {
      it->second->pending = true;
      it->second->order = ++order_;
    }
    // When the event's priority is above the current one, its notification has finished before
    // SignalEvent returns.
    Dispatch();
    return EFI_SUCCESS;
  }

  EFI_STATUS Close(EFI_EVENT handle) {
    // Closing a pending event also drops its notification. A handle that never existed counts as a
    // double close too.
    if (events_.erase(handle) == 0) {
      ++doubleCloses_;
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  static inline FakeBootServices *current_ = nullptr;
  EFI_BOOT_SERVICES bs_{};
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::map<void *, EFI_MEMORY_TYPE> pools_;
  std::map<EFI_EVENT, std::unique_ptr<Event>> events_;
  UINT64 order_ = 0;
  UINTN failAllocations_ = 0;
  UINTN allocationsAboveNotify_ = 0;
  UINTN doubleCloses_ = 0;
  std::function<void(UINTN)> onStall_;
};

}  // namespace statuscode::testing
