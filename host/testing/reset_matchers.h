// Test helpers for the end of a boot: a reset unwinds the platform with host::ResetException.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "host/core/reset.h"

namespace host::testing {

// Runs `body`; returns the reset it raised, or nothing when it returned normally.
template <typename Body>
std::optional<ResetException> CatchReset(Body &&body) {
  try {
    body();
  } catch (const ResetException &reset) {
    return reset;
  }
  return std::nullopt;
}

}  // namespace host::testing

// Expects `statement` to end the boot. The caught reset is available as `reset` inside
// EXPECT_RESET_AND(statement, checks).
#define EXPECT_RESET(statement)                                                                 \
  do {                                                                                          \
    auto reset_ = ::host::testing::CatchReset([&] { statement; });                              \
    EXPECT_TRUE(reset_.has_value()) << "expected a reset from: " #statement;                    \
  } while (0)

#define EXPECT_RESET_AND(statement, checks)                                                     \
  do {                                                                                          \
    auto reset_ = ::host::testing::CatchReset([&] { statement; });                              \
    EXPECT_TRUE(reset_.has_value()) << "expected a reset from: " #statement;                    \
    if (reset_) {                                                                               \
      [[maybe_unused]] const ::host::ResetException &reset = *reset_;                           \
      checks;                                                                                   \
    }                                                                                           \
  } while (0)

#define EXPECT_NO_RESET(statement)                                                              \
  do {                                                                                          \
    auto reset_ = ::host::testing::CatchReset([&] { statement; });                              \
    EXPECT_FALSE(reset_.has_value()) << "unexpected reset (" << (reset_ ? reset_->reason : "") \
                                     << ") from: " #statement;                                  \
  } while (0)
