/*
 * Drives the event system the way firmware does and checks which notifications run, in what order
 * and at which task priority level (TPL). The fixture owns a virtual clock and an event system
 * built on it. Events made with Create carry a Probe as their context, through which the shared
 * Notify records the level, the run count and the name before it runs the test's own action. Tests
 * raise the level, signal events or move the clock, and then compare the log. Probes are often
 * looked up by position, so the order of the Create calls matters.
 */
#include "host/core/events.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/testing/reset_matchers.h"
#include "uefi/event_groups.h"

namespace host {
namespace {

constexpr EFI_GUID kCustomGroup = {0x6A0F, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class EventsTest : public ::testing::Test {
 protected:
  // What one notification leaves behind. The action is optional and lets a test signal, close or
  // reset from inside the notification; seenTpl keeps the level of the latest run.
  struct Probe {
    EventsTest *test;
    std::string name;
    std::function<void(EFI_EVENT)> action;
    EFI_TPL seenTpl = 0;
    int runs = 0;
  };

  // The clock is declared before the event system that is built on it, so it is constructed first
  // and destroyed last.
  Clock clock;
  EventSystem events{clock};
  std::vector<std::string> log;
  std::deque<Probe> probes;  // stable addresses: contexts point into it

  static void EFIAPI Notify(EFI_EVENT event, void *context) {
    auto *probe = static_cast<Probe *>(context);
    probe->seenTpl = probe->test->events.CurrentTpl();
    // Counted and logged before the action, so an action that looks at its own run count sees the
    // current run included.
    ++probe->runs;
    probe->test->log.push_back(probe->name);
    if (probe->action) probe->action(event);
  }

  Probe &NewProbe(std::string name, std::function<void(EFI_EVENT)> action = {}) {
    probes.push_back({this, std::move(name), std::move(action)});
    return probes.back();
  }

  // Adds one probe per call, so the n-th event made in a test has its results in probes[n - 1].
  // NewProbe called on its own takes a position too.
  EFI_EVENT Create(UINT32 type, EFI_TPL tpl, std::string name, std::function<void(EFI_EVENT)> action = {}, const EFI_GUID *group = nullptr) {
    Probe &probe = NewProbe(std::move(name), std::move(action));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(events.CreateEventEx(type, tpl, &Notify, &probe, group, &event), EFI_SUCCESS);
    return event;
  }
};

// One row of the dispatch test. The expected names are split by when they run: during the signals
// while the level is raised, or on return to the old level.
struct DispatchCase {
  const char *name;
  EFI_TPL raisedTo;
  std::vector<std::pair<EFI_TPL, std::string>> signals;  // in signal order
  std::vector<std::string> ranDuringSignals;
  std::vector<std::string> ranOnRestore;
};

TEST_F(EventsTest, PendingNotificationsRunHighestFirstFifoWithinALevel) {
  const DispatchCase cases[] = {
      {"at application everything runs at once", TPL_APPLICATION,
       {{TPL_CALLBACK, "c1"}, {TPL_NOTIFY, "n1"}, {TPL_CALLBACK, "c2"}}, {"c1", "n1", "c2"}, {}},
      {"at callback only notify-level runs at once", TPL_CALLBACK,
       {{TPL_CALLBACK, "c1"}, {TPL_NOTIFY, "n1"}, {TPL_CALLBACK, "c2"}}, {"n1"}, {"c1", "c2"}},
      {"at notify nothing runs until restored", TPL_NOTIFY,
       {{TPL_CALLBACK, "c1"}, {TPL_NOTIFY, "n1"}, {TPL_CALLBACK, "c2"}, {TPL_NOTIFY, "n2"}, {TPL_NOTIFY + 1, "x"}},
       {"x"}, {"n1", "n2", "c1", "c2"}},
      {"at high level even the highest waits", TPL_HIGH_LEVEL,
       {{TPL_CALLBACK, "c1"}, {TPL_HIGH_LEVEL - 1, "h"}, {TPL_NOTIFY, "n1"}}, {}, {"h", "n1", "c1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::vector<EFI_EVENT> created;
    // Events are made before the level is raised, so only the signals are affected by it.
    for (const auto &[tpl, name] : c.signals) created.push_back(Create(EVT_NOTIFY_SIGNAL, tpl, name));
    const EFI_TPL old = events.RaiseTPL(c.raisedTo);
    for (EFI_EVENT e : created) EXPECT_EQ(events.SignalEvent(e), EFI_SUCCESS);
    // Only events above the raised level may have run by now. In the third row x, one level above
    // notify, runs at once, while n1 and n2 at notify itself have to wait.
    EXPECT_EQ(log, c.ranDuringSignals);
    log.clear();
    // Leaving the raised level releases the queue: the highest level goes first, and equal levels
    // keep their signal order, which gives n1, n2, c1, c2 in the third row.
    events.RestoreTPL(old);
    EXPECT_EQ(log, c.ranOnRestore);
    EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION);
    for (EFI_EVENT e : created) events.CloseEvent(e);
  }
}

TEST_F(EventsTest, NotificationsRunAtTheirOwnTplAndNest) {
  EFI_EVENT inner = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  EFI_EVENT sibling = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sibling");
  EFI_EVENT outer = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback.begin", [&](EFI_EVENT) {
    events.SignalEvent(sibling);  // same level: waits for this notification to end
    events.SignalEvent(inner);    // higher level: interrupts it
    log.push_back("callback.end");
  });
  events.SignalEvent(outer);
  EXPECT_EQ(log, (std::vector<std::string>{"callback.begin", "notify", "callback.end", "sibling"}));
  // Probes are numbered by creation: 0 is the inner event, 1 the sibling and 2 the outer one.
  EXPECT_EQ(probes[0].seenTpl, TPL_NOTIFY);
  EXPECT_EQ(probes[2].seenTpl, TPL_CALLBACK);
  EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, SignalInsideOwnNotificationQueuesItAgain) {
  EFI_EVENT self = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "self", [&](EFI_EVENT e) {
    // The first and second runs signal again and the third does not. If both signals were queued,
    // the count would go past three.
    if (probes[0].runs < 3) {
      events.SignalEvent(e);
      events.SignalEvent(e);  // still only once more: a signalled event is not queued twice
    }
  });
  events.SignalEvent(self);
  EXPECT_EQ(probes[0].runs, 3);
}

TEST_F(EventsTest, CloseEventInsideNotificationAndWhileQueued) {
  EFI_EVENT queued = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "queued");
  EFI_EVENT closer = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "closer", [&](EFI_EVENT e) {
    // The event closes itself while its own notification is still running, then closes one that is
    // waiting in the queue.
    EXPECT_EQ(events.CloseEvent(e), EFI_SUCCESS);
    EXPECT_EQ(events.CloseEvent(queued), EFI_SUCCESS);
  });
  // At notify level nothing runs yet, so all three signals meet a full queue; the third adds
  // nothing, because closer is already waiting.
  const EFI_TPL old = events.RaiseTPL(TPL_NOTIFY);
  events.SignalEvent(closer);
  events.SignalEvent(queued);
  events.SignalEvent(closer);
  events.RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"closer"})) << "a closed event must leave the queue";
  EXPECT_EQ(events.EventCount(), 0u);
  // A closed handle is recognised and refused, both for signalling and for a second close.
  EXPECT_EQ(events.SignalEvent(closer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events.CloseEvent(closer), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, AResetInsideANotificationRunsNothingElseOnTheWayOut) {
  EFI_EVENT resets = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "resets", [](EFI_EVENT) {
    RaiseReset(ResetCause::ResetSystem, EfiResetCold, EFI_SUCCESS, "from a notification");
  });
  EFI_EVENT after = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "after");
  const EFI_TPL old = events.RaiseTPL(TPL_NOTIFY);
  events.SignalEvent(resets);
  events.SignalEvent(after);
  // The exception passes out of RestoreTPL itself. The second event is still queued at that point
  // and must not run during the unwinding.
  EXPECT_RESET(events.RestoreTPL(old));
  EXPECT_EQ(log, (std::vector<std::string>{"resets"}));
  EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION) << "the level the notification interrupted";
}

TEST_F(EventsTest, GroupsSignalEveryMemberOncePerSignal) {
  EFI_EVENT m1 = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "m1", {}, &kCustomGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "m2", {}, &kCustomGroup);
  EFI_EVENT m3 = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "m3", {}, &kCustomGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "outsider");
  // Signalling one member signals the whole group. m2 runs first for its higher level; m1 runs
  // before m3 because it was created earlier, though m3 was the one signalled.
  events.SignalEvent(m3);
  EXPECT_EQ(log, (std::vector<std::string>{"m2", "m1", "m3"}));
  log.clear();
  const EFI_TPL old = events.RaiseTPL(TPL_NOTIFY);
  events.SignalEvent(m1);
  events.SignalEvent(m3);
  events.RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"m2", "m1", "m3"})) << "two signals while blocked still run each member once";
  log.clear();
  events.SignalGroup(kCustomGroup);
  // Three members and no more: the outsider shares their level but not their group.
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(EventsTest, SpecialTypesJoinTheirGroups) {
  // No group is given here; the type alone puts the event in the exit-boot-services group, as the
  // signal below shows.
  Create(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, "ebs-type");
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "ebs-group", {}, &kEfiEventExitBootServicesGuid);
  Create(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, "va-type");
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "ready", {}, &kEfiEventReadyToBootGuid);
  EFI_EVENT e = nullptr;
  EXPECT_EQ(events.CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &Notify, &NewProbe("x"), &kCustomGroup, &e), EFI_INVALID_PARAMETER)
      << "a special type names its own group";
  // Signalling the group reaches both kinds of member and leaves the events of other groups alone.
  events.SignalGroup(kEfiEventExitBootServicesGuid);
  EXPECT_EQ(log, (std::vector<std::string>{"ebs-type", "ebs-group"}));
  log.clear();
  events.SignalGroup(kEfiEventVirtualAddressChangeGuid);
  events.SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(log, (std::vector<std::string>{"va-type", "ready"}));
}

// One row of argument checks. When function is false, a null notification is passed.
struct CreateCase {
  const char *name;
  UINT32 type;
  EFI_TPL tpl;
  bool function;
  EFI_STATUS expected;
};

TEST_F(EventsTest, CreateEventChecksItsArguments) {
  // The level matters only when there is a notification: the first two rows pass level 0 and are
  // accepted. With a notification it must lie strictly between application and high level.
  const CreateCase cases[] = {
      {"plain", 0, 0, false, EFI_SUCCESS},
      {"timer without notification", EVT_TIMER, 0, false, EFI_SUCCESS},
      {"timer signal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {"wait and signal together", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {"notification at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {"notification at high level", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {"unknown bit", 0x00000400, 0, false, EFI_INVALID_PARAMETER},
      {"run-time signal", EVT_RUNTIME | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_EVENT e = nullptr;
    EXPECT_EQ(events.CreateEvent(c.type, c.tpl, c.function ? &Notify : nullptr, &NewProbe(c.name), &e), c.expected);
    // A refused call must leave the caller's handle null.
    EXPECT_EQ(e != nullptr, c.expected == EFI_SUCCESS);
  }
  // Without a place to store the handle, even a plain event is refused.
  EXPECT_EQ(events.CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CheckEventQueuesTheWaitNotification) {
  EFI_EVENT wait = Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll", [&](EFI_EVENT e) {
    // The first check runs the notification and finds no signal. The second run signals, so that
    // check succeeds and clears the signal again. The third run signals nothing, which makes three
    // runs in all.
    if (probes[0].runs == 2) events.SignalEvent(e);
  });
  EXPECT_EQ(events.CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(events.CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(events.CheckEvent(wait), EFI_NOT_READY) << "CheckEvent clears the signal";
  EXPECT_EQ(probes[0].runs, 3);
  EFI_EVENT signal = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  // An event that notifies on signal cannot be polled.
  EXPECT_EQ(events.CheckEvent(signal), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, TimersFireOnTheVirtualClock) {
  EFI_EVENT once = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once");
  std::vector<UINT64> ticks;
  EFI_EVENT periodic = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "tick", [&](EFI_EVENT) { ticks.push_back(clock.NowUs()); });
  EXPECT_EQ(events.SetTimer(once, TimerRelative, 25'000), EFI_SUCCESS);   // 2.5 ms
  EXPECT_EQ(events.SetTimer(periodic, TimerPeriodic, 10'000), EFI_SUCCESS);  // every 1 ms
  // Stall counts microseconds and SetTimer counts units of 100 ns. After 2000 microseconds the 1
  // ms timer has fired twice, and the single timer is still 500 microseconds away.
  events.Stall(2'000);
  EXPECT_EQ(ticks, (std::vector<UINT64>{1000, 2000}));
  EXPECT_EQ(probes[0].runs, 0);
  events.Stall(1'000);
  EXPECT_EQ(probes[0].runs, 1);
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(events.SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  events.Stall(10'000);
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(probes[0].runs, 1) << "a relative timer fires once";
  // The three stalls add up: 2000 + 1000 + 10,000 microseconds.
  EXPECT_EQ(clock.NowUs(), 13'000u);
  EFI_EVENT notTimer = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "x");
  EXPECT_EQ(events.SetTimer(notTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, TimersWaitForTheTplToAllowThem) {
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "timer");
  events.SetTimer(timer, TimerRelative, 10);
  EFI_TPL old = events.RaiseTPL(TPL_CALLBACK);
  // The timer is due after 1 microsecond, well inside the stall, but it has to wait for the level
  // to drop.
  events.Stall(5);
  EXPECT_EQ(probes[0].runs, 0) << "a callback-level timer cannot interrupt callback-level code";
  events.RestoreTPL(old);
  EXPECT_EQ(probes[0].runs, 1);

  events.SetTimer(timer, TimerRelative, 10);
  old = events.RaiseTPL(TPL_HIGH_LEVEL);
  // Here the clock moves without a stall and with the level at its highest, so the deadline passes
  // unserved until the level comes down.
  clock.Advance(5'000);
  // Comes down in two steps to show that leaving high level is not enough for a callback-level
  // timer.
  events.RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(probes[0].runs, 1) << "back from high level, but still at notify";
  events.RestoreTPL(old);
  EXPECT_EQ(probes[0].runs, 2);
}

TEST_F(EventsTest, SuspendedTimersFireOnResume) {
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "timer");
  events.SetTimer(timer, TimerRelative, 10);
  events.SuspendTimers();
  // The level would allow the timer to run here, so only the suspension holds it back. The missed
  // deadline is kept and served on resume.
  clock.Advance(5'000);
  EXPECT_EQ(probes[0].runs, 0);
  events.ResumeTimers();
  EXPECT_EQ(probes[0].runs, 1);
}

TEST_F(EventsTest, WaitForEventMovesTimeToTheNextDeadline) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(events.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EFI_EVENT never = nullptr;
  ASSERT_EQ(events.CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  events.SetTimer(timer, TimerRelative, 30'000'000);  // 3 s
  EFI_EVENT list[] = {never, timer};
  // Starts at a value no answer can have, so an index left unwritten would show.
  UINTN index = 99;
  // The first event can never be signalled, so the wait jumps to the timer's deadline: 30,000,000
  // units of 100 ns are 3,000,000 microseconds.
  EXPECT_EQ(events.WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(clock.NowUs(), 3'000'000u);

  EFI_EVENT signal = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EFI_EVENT bad[] = {never, signal};
  EXPECT_EQ(events.WaitForEvent(2, bad, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);

  const EFI_TPL old = events.RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed only at application level, even for a list that is otherwise valid.
  EXPECT_EQ(events.WaitForEvent(1, list, &index), EFI_UNSUPPORTED);
  events.RestoreTPL(old);
  EXPECT_EQ(events.WaitForEvent(0, list, &index), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WaitForEventPollsWaitEventsOnTheWay) {
  // A key that arrives at 1.5 ms is seen then, not at the 1 s timeout.
  EFI_EVENT key = Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll", [&](EFI_EVENT e) {
    if (clock.NowUs() >= 1500) events.SignalEvent(e);
  });
  EFI_EVENT timeout = nullptr;
  ASSERT_EQ(events.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timeout), EFI_SUCCESS);
  events.SetTimer(timeout, TimerRelative, 10'000'000);
  EFI_EVENT list[] = {key, timeout};
  UINTN index = 9;
  EXPECT_EQ(events.WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // The key becomes ready between two polls and is found at the first one after 1.5 ms, at 2 ms,
  // far ahead of the timeout.
  EXPECT_EQ(clock.NowUs(), 2000u);
}

TEST_F(EventsTest, WaitingForWhatCannotHappenEndsTheBoot) {
  EFI_EVENT never = nullptr;
  ASSERT_EQ(events.CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  UINTN index = 0;
  // No timer is set and there is no wait notification to poll, so nothing could ever signal the
  // event. The wait ends the boot as a dead loop instead of hanging the test.
  EXPECT_RESET_AND(events.WaitForEvent(1, &never, &index), EXPECT_EQ(reset.cause, ResetCause::DeadLoop));

  EFI_EVENT poll = Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll");
  // A polled event might still be signalled, so the wait lasts for the limit, here 50 ms in
  // nanoseconds, before it gives up.
  events.SetPollLimit(50'000'000);
  const UINT64 start = clock.NowNs();
  EXPECT_RESET(events.WaitForEvent(1, &poll, &index));
  EXPECT_GE(clock.NowNs() - start, 50'000'000u) << "a polled event gets its time before the boot ends";
}

TEST_F(EventsTest, TplMisuseIsAFirmwareBug) {
  // The statement runs in a child process, so the raised level is lost with it. That is why the
  // next check still expects level 4, the application level, in its message.
  EXPECT_DEATH(
      {
        events.RaiseTPL(TPL_NOTIFY);
        events.RaiseTPL(TPL_CALLBACK);
      },
      "RaiseTPL\\(8\\) while the TPL is 16");
  EXPECT_DEATH(events.RestoreTPL(TPL_NOTIFY), "RestoreTPL\\(16\\) while the TPL is 4");
}

}  // namespace
}  // namespace host
