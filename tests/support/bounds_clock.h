#pragma once
// Takes the bounds' clock back to the steady clock at the end of a test that
// moved it ahead (advance_bounds_clock_for_tests), however the test ends.
#include <chrono>

#include "core/deadline.h"

namespace tarn::testing {

struct BoundsClockBack {
  BoundsClockBack() = default;
  BoundsClockBack(const BoundsClockBack&) = delete;
  BoundsClockBack& operator=(const BoundsClockBack&) = delete;
  ~BoundsClockBack() { advance_bounds_clock_for_tests(std::chrono::milliseconds(0)); }
};

}  // namespace tarn::testing
