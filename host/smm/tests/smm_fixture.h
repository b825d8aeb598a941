// A board with firmware memory, SMRAM, a bus and the SMM core, for the SMM core's own tests.
#pragma once

#include <gtest/gtest.h>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"

namespace host::testing {

class SmmTest : public ::testing::Test {
 protected:
  // The memory is a shared mapping: a forked death-test child would write into this process's
  // SMRAM. Death tests run in a fresh process instead.
  SmmTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  EFI_SMM_SYSTEM_TABLE2 *Smst() { return smm.Smst(); }

  PhysicalMemory arena{kArenaBase, 64ull << 20, "arena"};
  PhysicalMemory smram{kSmramBase, kSmramSize, "smram"};
  IoBus io;
  Clock clock;
  SmmCore smm{smram, &arena, io, clock};
};

}  // namespace host::testing
