// Delays and the performance counter for driver code. While boot services exist a delay is a
// Stall; at run time, and in SMM, it spins on the time-stamp counter (which moves the board's
// clock on).
#pragma once

#include "uefi/base.h"

UINTN MicroSecondDelay(UINTN microSeconds);
UINTN NanoSecondDelay(UINTN nanoSeconds);
UINT64 GetPerformanceCounter();
// The counter counts up from startValue to endValue; the result is its frequency in hertz.
UINT64 GetPerformanceCounterProperties(UINT64 *startValue, UINT64 *endValue);
UINT64 GetTimeInNanoSecond(UINT64 ticks);
