// Events, timers and task priority levels, on the board's virtual clock.
//
// Notifications run at their own TPL when the current TPL drops below it: highest level first,
// first signalled first within a level. A notification may signal, raise, restore and stall;
// notifications nest. Timers fire when the clock passes their deadline and are dispatched like
// any other signal; while the TPL is at TPL_HIGH_LEVEL (interrupts off) they wait.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/clock.h"
#include "uefi/system_table.h"

namespace host {

class EventSystem {
 public:
  struct Hooks {
    // The image an event belongs to (memory is charged to it while its notification runs).
    std::function<EFI_HANDLE()> currentOwner;
    std::function<void(EFI_HANDLE)> setOwner;
    // An event is going away: the protocol database drops its registrations.
    std::function<void(EFI_EVENT)> onClose;
  };

  // Installs itself as the clock's watcher: every advance fires the timers that fell due.
  explicit EventSystem(Clock &clock);
  ~EventSystem();
  EventSystem(const EventSystem &) = delete;
  EventSystem &operator=(const EventSystem &) = delete;

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void *notifyContext, EFI_EVENT *event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS WaitForEvent(UINTN numberOfEvents, EFI_EVENT *event, UINTN *index);
  // triggerTime in 100 ns units, as UEFI counts.
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  // Busy-waits at the current TPL: the clock moves on and timers above the TPL fire on time.
  void Stall(UINT64 microseconds);

  // Host side.
  EFI_TPL CurrentTpl() const { return tpl_; }
  // The clock moved: timers that fell due fire (the platform's clock watcher calls it).
  void ClockAdvanced() { CheckTimers(); }
  // Lowers the TPL without running what is pending: for a boot that is being unwound by a reset,
  // where no firmware may run any more.
  void UnwindTo(EFI_TPL tpl) {
    if (tpl < tpl_) tpl_ = tpl;
  }
  // The boot has ended (a reset unwound it): what is still queued is dropped and nothing is
  // dispatched any more, while the board takes its services down.
  void Halt() {
    halted_ = true;
    for (auto &queue : queues_) queue.clear();
  }
  bool IsEvent(EFI_EVENT event) const;
  // Signals every member of a group (ExitBootServices, SetVirtualAddressMap, tests).
  void SignalGroup(const EFI_GUID &group);
  size_t GroupSize(const EFI_GUID &group) const;
  // The images whose notifications of the group have run so far, once per run, in run order.
  std::vector<EFI_HANDLE> GroupNotifiedOwners(const EFI_GUID &group) const;
  size_t EventCount() const { return events_.size(); }
  // Moves the clock to `ns`, stopping at each timer deadline on the way so every timer fires at
  // its own time.
  void AdvanceTo(UINT64 ns);
  // The earliest armed deadline (timers and the watchdog), if any.
  std::optional<UINT64> NextDeadline() const;
  // Runs at a deadline the way a timer does; the watchdog uses it. Cleared by passing nullptr.
  void SetWatchdog(std::optional<UINT64> deadlineNs, std::function<void()> onExpiry);
  // While suspended (the processor is in SMM) no timer fires; due timers fire on resume.
  void SuspendTimers() { ++suspended_; }
  void ResumeTimers();
  // How long WaitForEvent polls NOTIFY_WAIT events with no timer armed before it gives up and
  // ends the boot as a dead loop.
  void SetPollLimit(UINT64 ns) { pollLimitNs_ = ns; }

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
    void *context;
    std::optional<EFI_GUID> group;
    EFI_HANDLE owner;
    bool signaled = false;
    bool queued = false;
    bool armed = false;
    UINT64 deadline = 0;
    UINT64 period = 0;
  };

  EFI_EVENT Value(UINT64 id) const;
  Event *Find(EFI_EVENT event);
  const Event *Find(EFI_EVENT event) const;
  void Queue(UINT64 id, Event &e);
  void SignalOne(UINT64 id, Event &e);
  // Runs every queued notification above `level`, then leaves the TPL at `level`.
  void DispatchAbove(EFI_TPL level);
  bool halted_ = false;
  void CheckTimers();

  Clock &clock_;
  Hooks hooks_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  UINT64 nextId_ = 1;
  std::map<UINT64, Event> events_;
  std::vector<std::pair<EFI_GUID, EFI_HANDLE>> groupNotified_;
  std::array<std::deque<UINT64>, TPL_HIGH_LEVEL + 1> queues_;
  bool timersDue_ = false;
  int suspended_ = 0;
  UINT64 pollLimitNs_ = 60'000'000'000ull;
  std::optional<UINT64> watchdogDeadline_;
  std::function<void()> onWatchdog_;
};

}  // namespace host
