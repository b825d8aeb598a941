// STAND-IN, to be replaced when the board's platform protocol lands on main: the function table
// images use to reach ports, MMIO, MSRs, CPUID and the time-stamp counter, bound to the running
// HostPlatform. MSRs read as zero and CPUID as all zeros until the processor model exists.
#pragma once

#include "host/lib/platform_protocol.h"

namespace host {

HostPlatformProtocol MakeStandinPlatformProtocol();

}  // namespace host
