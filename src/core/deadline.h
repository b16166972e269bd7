#pragma once
// One bound shared by several waits in turn: each wait gets what is left of
// it, so that together they never take longer than the bound.
#include <algorithm>
#include <atomic>
#include <chrono>

namespace tarn {

namespace detail {
// How far tests have moved the bounds' clock ahead of the steady clock.
inline std::atomic<std::chrono::steady_clock::rep> bounds_clock_ahead{0};
// Where a test holds the bounds' clock still; 0 while it runs.
inline std::atomic<std::chrono::steady_clock::rep> bounds_clock_held_at{0};
}  // namespace detail

// The clock bounds are counted on: the steady clock, unless a test has moved
// it ahead or holds it still.
inline std::chrono::steady_clock::time_point bounds_now() {
  if (const auto held = detail::bounds_clock_held_at.load(); held != 0)
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(held));
  return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(detail::bounds_clock_ahead.load());
}

// For tests: holds the bounds' clock still where it is (true) until it is
// let go (false), so that no bound passes meanwhile: what still ends shows
// that it waits for no bound.
inline void hold_bounds_clock_for_tests(bool held) {
  detail::bounds_clock_held_at.store(held ? bounds_now().time_since_epoch().count() : 0);
}

// For tests: moves the bounds' clock ahead by `ahead`, as if that much time
// had passed, without waiting for it. A wait already under way still ends
// when the time it was given has passed; 0 takes the clock back to the
// steady clock.
inline void advance_bounds_clock_for_tests(std::chrono::milliseconds ahead) {
  if (ahead.count() == 0)
    detail::bounds_clock_ahead.store(0);
  else
    detail::bounds_clock_ahead.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead).count());
}

class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::milliseconds bound) : end_(bounds_now() + bound) {}
  // A bound counted from `start` (a moment of bounds_now()), which may have
  // passed.
  WaitDeadline(std::chrono::steady_clock::time_point start, std::chrono::milliseconds bound) : end_(start + bound) {}

  // What is left of the bound; zero once it has passed.
  std::chrono::milliseconds left() const {
    // Rounded up, so that a wait given what is left lasts until the end.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end_ - bounds_now());
    return std::max(rest, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace tarn
