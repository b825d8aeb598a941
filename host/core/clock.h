// The board's virtual clock. Nothing in the host sleeps: Stall, timer waits, polling loops and the
// time-stamp counter advance this clock, and timers fire when it passes their deadline.
#pragma once

#include <functional>

#include "uefi/base.h"

namespace host {

class Clock {
 public:
  UINT64 NowNs() const { return now_; }
  UINT64 NowUs() const { return now_ / 1000; }
  // Moves time forward; whoever watches the clock (the timer queue) runs afterwards.
  // Time saturates at the end of the counter rather than running back to zero.
  void Advance(UINT64 ns) {
    now_ = ns > ~now_ ? ~UINT64(0) : now_ + ns;
    if (onAdvance_) onAdvance_();
  }
  void OnAdvance(std::function<void()> hook) { onAdvance_ = std::move(hook); }

 private:
  UINT64 now_ = 0;
  std::function<void()> onAdvance_;
};

}  // namespace host
