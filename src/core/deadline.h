#pragma once
// One bound shared by several waits in turn: each wait gets what is left of
// it, so that together they never take longer than the bound.
#include <algorithm>
#include <chrono>

namespace tarn {

class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::milliseconds bound) : end_(std::chrono::steady_clock::now() + bound) {}
  // A bound counted from `start`, a moment that may have passed.
  WaitDeadline(std::chrono::steady_clock::time_point start, std::chrono::milliseconds bound) : end_(start + bound) {}

  // What is left of the bound; zero once it has passed.
  std::chrono::milliseconds left() const {
    // Rounded up, so that a wait given what is left lasts until the end.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace tarn
