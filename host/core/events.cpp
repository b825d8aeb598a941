/*
 * Keeps the firmware's events in one map and runs their notifications in order of task priority,
 * driven by a virtual clock. Signalling, whether by a caller, a group or a timer that fell due,
 * puts an event's id in the queue for its TPL, and DispatchAbove then empties the queues above the
 * current level. The clock calls CheckTimers when it advances, so notifications can also run
 * inside Stall, AdvanceTo and WaitForEvent. A notification may close events, so code that
 * dispatches looks its event up again afterwards or has copied what it needs.
 */
#include "host/core/events.h"

#include <limits>

#include "host/core/fatal.h"
#include "host/core/reset.h"
#include "uefi/event_groups.h"

namespace host {

namespace {

// The top 16 bits mark a value as an event and the lower 48 hold its id, so id 5 becomes
// 0x0E7E000000000005. Find can thus turn down a foreign pointer without dereferencing it.
constexpr UINT64 kEventTag = 0x0E7Eull << 48;
constexpr UINT64 kTagMask = 0xFFFF000000000000ull;
// A zero trigger time means "at the next timer tick".
constexpr UINT64 kTickNs = 1'000'000;
// WaitForEvent polls NOTIFY_WAIT events this often while no timer is armed.
constexpr UINT64 kPollStepNs = 1'000'000;

// The permitted combinations, with EVT_RUNTIME left out. NOTIFY_WAIT together with NOTIFY_SIGNAL
// is not among them, so an event has at most one kind of notification.
constexpr UINT32 kBaseTypes[] = {
    0,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
};

bool ValidType(UINT32 type) {
  // Compared whole, because this type contains the EVT_RUNTIME bit that the next step masks away.
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  const UINT32 base = type & ~EVT_RUNTIME;
  for (UINT32 t : kBaseTypes)
    if (base == t) return true;
  return false;
}

// Sums and products of times stop at the largest value instead of wrapping; a wrapped deadline
// would lie in the past and fire at once.
UINT64 SaturatingAdd(UINT64 a, UINT64 b) { return b > std::numeric_limits<UINT64>::max() - a ? std::numeric_limits<UINT64>::max() : a + b; }

// The test for zero also keeps the division from dividing by zero.
UINT64 SaturatingMul(UINT64 a, UINT64 b) { return a != 0 && b > std::numeric_limits<UINT64>::max() / a ? std::numeric_limits<UINT64>::max() : a * b; }

// Charges memory to the event's image while its notification runs, and puts the previous owner
// back however the notification ends.
class OwnerScope {
 public:
  OwnerScope(const EventSystem::Hooks &hooks, EFI_HANDLE owner) : hooks_(hooks) {
    // Both hooks are needed: without currentOwner there is nothing to put back, and without
    // setOwner no way to do it. If either is unset the scope does nothing.
    if (hooks_.currentOwner && hooks_.setOwner) {
      saved_ = hooks_.currentOwner();
      active_ = true;
      hooks_.setOwner(owner);
    }
  }
  ~OwnerScope() {
    if (active_) hooks_.setOwner(saved_);
  }
  OwnerScope(const OwnerScope &) = delete;
  OwnerScope &operator=(const OwnerScope &) = delete;

 private:
  const EventSystem::Hooks &hooks_;
  EFI_HANDLE saved_ = nullptr;
  bool active_ = false;
};

}  // namespace

// The clock keeps a callback that captures this, so the clock must outlive the event system, and
// the destructor takes the callback out again.
EventSystem::EventSystem(Clock &clock) : clock_(clock) {
  clock_.OnAdvance([this] { CheckTimers(); });
}

EventSystem::~EventSystem() { clock_.OnAdvance({}); }

EFI_EVENT EventSystem::Value(UINT64 id) const { return reinterpret_cast<EFI_EVENT>(kEventTag | id); }

// Returns null for a value without the tag and for an id that has been closed. Ids count up and
// are not reused, so a stale value doesn't match a newer event. The pointer stays valid while
// other events come and go, but not once this one is closed.
EventSystem::Event *EventSystem::Find(EFI_EVENT event) {
  const auto v = reinterpret_cast<UINT64>(event);
  if ((v & kTagMask) != kEventTag) return nullptr;
  auto it = events_.find(v & ~kTagMask);
  return it == events_.end() ? nullptr : &it->second;
}

const EventSystem::Event *EventSystem::Find(EFI_EVENT event) const { return const_cast<EventSystem *>(this)->Find(event); }

bool EventSystem::IsEvent(EFI_EVENT event) const { return Find(event) != nullptr; }

EFI_STATUS EventSystem::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void *notifyContext, EFI_EVENT *event) {
  return CreateEventEx(type, notifyTpl, notifyFunction, notifyContext, nullptr, event);
}

EFI_STATUS EventSystem::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event) {
  if (event == nullptr || !ValidType(type)) return EFI_INVALID_PARAMETER;
  // The two special types name their group themselves.
  if (eventGroup != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) return EFI_INVALID_PARAMETER;
  // The level must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL, which also keeps it a
  // valid index into queues_. Events without a notification skip the check because they are never
  // queued. The two special types include the NOTIFY_SIGNAL bit, so they need a function too.
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notifyFunction == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  Event e{};
  e.type = type;
  e.tpl = notifyTpl;
  e.function = notifyFunction;
  e.context = const_cast<void *>(notifyContext);
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
    e.group = kEfiEventExitBootServicesGuid;
  else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
    e.group = kEfiEventVirtualAddressChangeGuid;
  else if (eventGroup != nullptr)
    e.group = *eventGroup;
  // The owner is fixed at creation; whoever signals the event later doesn't change it.
  e.owner = hooks_.currentOwner ? hooks_.currentOwner() : nullptr;
  const UINT64 id = nextId_++;
  events_.emplace(id, e);
  *event = Value(id);
  return EFI_SUCCESS;
}

// The queued flag keeps an id in its queue at most once, however often it is signalled before it
// runs.
void EventSystem::Queue(UINT64 id, Event &e) {
  if (e.queued) return;
  e.queued = true;
  queues_[e.tpl].push_back(id);
}

// Only marks and queues; the caller has to call DispatchAbove. A grouped NOTIFY_SIGNAL event
// passes the signal to its whole group and leaves the signaled flags alone. For other events, a
// signal that arrives while the flag is still set is dropped.
void EventSystem::SignalOne(UINT64 id, Event &e) {
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && e.group) {
    // Every member hears it once, however many of them were signalled.
    const EFI_GUID group = *e.group;
    for (auto &[memberId, member] : events_)
      if ((member.type & EVT_NOTIFY_SIGNAL) != 0 && member.group && *member.group == group) Queue(memberId, member);
    return;
  }
  if (e.signaled) return;
  e.signaled = true;
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0) Queue(id, e);
}

EFI_STATUS EventSystem::SignalEvent(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  SignalOne(reinterpret_cast<UINT64>(event) & ~kTagMask, *e);
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

// All members are queued before the first one runs, so notifications that create or close events
// can't disturb the loop. Within one TPL, members not already queued run in order of creation,
// since the map is sorted by id.
void EventSystem::SignalGroup(const EFI_GUID &group) {
  for (auto &[id, e] : events_)
    if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && e.group && *e.group == group) Queue(id, e);
  DispatchAbove(tpl_);
}

// Counts members of all types, including those without NOTIFY_SIGNAL, which SignalGroup passes
// over.
size_t EventSystem::GroupSize(const EFI_GUID &group) const {
  size_t n = 0;
  for (const auto &[id, e] : events_)
    if (e.group && *e.group == group) ++n;
  return n;
}

std::vector<EFI_HANDLE> EventSystem::GroupNotifiedOwners(const EFI_GUID &group) const {
  std::vector<EFI_HANDLE> owners;
  for (const auto &[g, owner] : groupNotified_)
    if (g == group) owners.push_back(owner);
  return owners;
}

// Success consumes the signal, so a second check reports EFI_NOT_READY until the event is
// signalled again. If the current TPL is at or above that of a NOTIFY_WAIT event, its notification
// stays queued and can't answer yet.
EFI_STATUS EventSystem::CheckEvent(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) != 0) {
    // A waiting event learns of its condition from its own notification.
    Queue(reinterpret_cast<UINT64>(event) & ~kTagMask, *e);
    DispatchAbove(tpl_);
    // The notification may have closed the event, so the old pointer can't be used.
    e = Find(event);
    if (e == nullptr) return EFI_NOT_READY;
  }
  if (!e->signaled) return EFI_NOT_READY;
  e->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::WaitForEvent(UINTN numberOfEvents, EFI_EVENT *event, UINTN *index) {
  if (numberOfEvents == 0 || event == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  UINT64 idleSince = clock_.NowNs();
  for (;;) {
    bool polling = false;
    for (UINTN i = 0; i < numberOfEvents; ++i) {
      EFI_STATUS status = CheckEvent(event[i]);
      // An invalid event ends the wait as well, and index then tells which entry was at fault.
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
      if (const Event *e = Find(event[i]); e != nullptr && (e->type & EVT_NOTIFY_WAIT) != 0) polling = true;
    }
    const UINT64 now = clock_.NowNs();
    // Timers held (the processor is in SMM) cannot end the wait.
    const std::optional<UINT64> next = suspended_ > 0 ? std::nullopt : NextDeadline();
    // A deadline already reached needs no clock movement; firing it here lets the next round see
    // the signal.
    if (next && *next <= now) {
      CheckTimers();
      continue;
    }
    if (next) {
      // Poll on the way when something is polled, else go straight to the deadline.
      AdvanceTo(polling ? std::min(*next, SaturatingAdd(now, kPollStepNs)) : *next);
      idleSince = clock_.NowNs();
      continue;
    }
    // Idle time is counted from the last moment a timer was armed. With the default limit of 60 s
    // and steps of 1 ms, this makes at most 60,000 steps.
    if (polling && now - idleSince < pollLimitNs_) {
      AdvanceTo(SaturatingAdd(now, kPollStepNs));
      continue;
    }
    RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_NOT_READY, "WaitForEvent: no armed timer and nothing else can signal the awaited events");
  }
}

EFI_STATUS EventSystem::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *e = Find(event);
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
  // Disarming first makes TimerCancel complete at this point and lets a new setting replace the
  // old one.
  e->armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  // 10,000 units of 100 ns give 1,000,000 ns, or 1 ms. A periodic timer set to 0 gets the tick as
  // its period, which matters because a period of 0 marks a one-shot timer.
  const UINT64 ns = triggerTime == 0 ? kTickNs : SaturatingMul(triggerTime, 100);
  e->deadline = SaturatingAdd(clock_.NowNs(), ns);
  e->period = type == TimerPeriodic ? ns : 0;
  e->armed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::CloseEvent(EFI_EVENT event) {
  Event *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 id = reinterpret_cast<UINT64>(event) & ~kTagMask;
  // The queue entry goes before the event does, so a pending notification of a closed event
  // doesn't run.
  if (e->queued) std::erase(queues_[e->tpl], id);
  events_.erase(id);
  if (hooks_.onClose) hooks_.onClose(event);
  return EFI_SUCCESS;
}

EFI_TPL EventSystem::RaiseTPL(EFI_TPL newTpl) {
  if (newTpl > TPL_HIGH_LEVEL || newTpl < tpl_)
    HostFatal("RaiseTPL(%llu) while the TPL is %llu", static_cast<unsigned long long>(newTpl), static_cast<unsigned long long>(tpl_));
  const EFI_TPL old = tpl_;
  tpl_ = newTpl;
  return old;
}

void EventSystem::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > tpl_)
    HostFatal("RestoreTPL(%llu) while the TPL is %llu", static_cast<unsigned long long>(oldTpl), static_cast<unsigned long long>(tpl_));
  // Worked out beforehand because DispatchAbove lowers tpl_. Timers held back at TPL_HIGH_LEVEL
  // are then checked at the restored level.
  const bool interruptsBack = tpl_ >= TPL_HIGH_LEVEL && oldTpl < TPL_HIGH_LEVEL;
  DispatchAbove(oldTpl);
  if (interruptsBack && timersDue_) CheckTimers();
}

void EventSystem::DispatchAbove(EFI_TPL level) {
  if (halted_) {
    if (level < tpl_) tpl_ = level;
    return;
  }
  // However a notification ends (a reset unwinds through it), the caller's level comes back.
  struct Level {
    EFI_TPL &tpl;
    EFI_TPL level;
    ~Level() { tpl = level; }
  } restore{tpl_, level};
  for (;;) {
    EFI_TPL highest = 0;
    // The search starts again from the top after each drained level, since notifications may have
    // queued more. It stops above level, so 0 can stand for "nothing found".
    for (EFI_TPL t = TPL_HIGH_LEVEL; t > level; --t)
      if (!queues_[t].empty()) {
        highest = t;
        break;
      }
    if (highest == 0) break;
    tpl_ = highest;
    while (!queues_[highest].empty()) {
      const UINT64 id = queues_[highest].front();
      queues_[highest].pop_front();
      auto it = events_.find(id);
      if (it == events_.end()) continue;
      Event &e = it->second;
      e.queued = false;
      // Cleared before the call, so a notification that signals its own event runs again.
      if ((e.type & EVT_NOTIFY_SIGNAL) != 0) e.signaled = false;
      // Copied out because the notification may close its own event, which destroys e.
      EFI_EVENT_NOTIFY function = e.function;
      void *context = e.context;
      // Recorded before the call, so a notification that doesn't return normally is still listed.
      if (e.group) groupNotified_.emplace_back(*e.group, e.owner);
      OwnerScope owner(hooks_, e.owner);
      function(Value(id), context);
      // A notification may come back with the TPL changed; the rest of this queue must run at its
      // own level.
      tpl_ = highest;
    }
  }
}

std::optional<UINT64> EventSystem::NextDeadline() const {
  std::optional<UINT64> next = watchdogDeadline_;
  for (const auto &[id, e] : events_)
    if (e.armed && (!next || e.deadline < *next)) next = e.deadline;
  return next;
}

// Each step ends at the nearest deadline still ahead. From 0 to 5 ms with timers at 2 and 3 ms,
// the clock moves by 2, 1 and 2 ms. Deadlines already passed but held back are left out, as they
// would give no forward step. The time is read anew each round because a notification may itself
// have stalled.
void EventSystem::AdvanceTo(UINT64 ns) {
  for (;;) {
    const UINT64 now = clock_.NowNs();
    if (now >= ns) return;
    UINT64 step = ns;
    if (watchdogDeadline_ && *watchdogDeadline_ > now && *watchdogDeadline_ < step) step = *watchdogDeadline_;
    for (const auto &[id, e] : events_)
      if (e.armed && e.deadline > now && e.deadline < step) step = e.deadline;
    clock_.Advance(step - now);
  }
}

void EventSystem::Stall(UINT64 microseconds) { AdvanceTo(SaturatingAdd(clock_.NowNs(), SaturatingMul(microseconds, 1000))); }

void EventSystem::SetWatchdog(std::optional<UINT64> deadlineNs, std::function<void()> onExpiry) {
  watchdogDeadline_ = deadlineNs;
  onWatchdog_ = std::move(onExpiry);
}

// Suspensions nest: timers run again only when the last one is lifted, and a resume without a
// suspend is ignored.
void EventSystem::ResumeTimers() {
  if (suspended_ > 0 && --suspended_ == 0 && timersDue_) CheckTimers();
}

void EventSystem::CheckTimers() {
  if (halted_) return;
  // Timers can't fire now, so the flag tells ResumeTimers or RestoreTPL to come back for them.
  if (suspended_ > 0 || tpl_ >= TPL_HIGH_LEVEL) {
    timersDue_ = true;
    return;
  }
  timersDue_ = false;
  for (;;) {
    const UINT64 now = clock_.NowNs();
    UINT64 dueId = 0;
    Event *due = nullptr;
    // Picks the earliest due timer; on a tie the lower id, the event created first, wins.
    for (auto &[id, e] : events_)
      if (e.armed && e.deadline <= now && (due == nullptr || e.deadline < due->deadline)) {
        due = &e;
        dueId = id;
      }
    // The watchdog goes ahead of a timer due at the same moment. It is disarmed before its
    // callback, so it fires once per setting.
    if (watchdogDeadline_ && *watchdogDeadline_ <= now && (due == nullptr || *watchdogDeadline_ <= due->deadline)) {
      watchdogDeadline_.reset();
      if (onWatchdog_) onWatchdog_();
      continue;
    }
    if (due == nullptr) return;
    if (due->period != 0) {
      // Periods the clock jumped over are not made up for.
      const UINT64 missed = (now - due->deadline) / due->period + 1;
      due->deadline = SaturatingAdd(due->deadline, SaturatingMul(missed, due->period));
    } else {
      due->armed = false;
    }
    SignalOne(dueId, *due);
    DispatchAbove(tpl_);
    if (suspended_ > 0 || tpl_ >= TPL_HIGH_LEVEL) {
      timersDue_ = true;
      return;
    }
  }
}

}  // namespace host
