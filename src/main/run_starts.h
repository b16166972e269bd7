#pragma once
// The start_run calls that have been dispatched and not yet answered. A call
// is noted on the dispatching thread, before its task is queued, so that a
// cancel_run dispatched after it always knows of it, however the two tasks
// are scheduled: the cancel withdraws a start whose work has not begun (it
// then starts nothing) and waits for one whose work has begun, so that the
// run it starts is there to be cancelled. The cancel notes its own place in
// that order as it is dispatched (a mark), and a start dispatched after it is
// not its to withdraw. A confirmed close withdraws every start whose work has
// not begun.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tarn {

inline constexpr const char* kStartWithdrawnSentence = "The run was cancelled before it started.";

// A point in the order of dispatch: the starts dispatched before it are those
// whose number is below it (RunStarts::mark).
using StartMark = std::uint64_t;

class RunStarts;

// What a start's work is told as it begins: go on, or what withdrew it.
enum class StartTurn { Go, Cancelled, Closing };

// One dispatched start_run, held by its call until the call is answered or
// dropped unrun; its end settles it.
class StartTicket {
 public:
  StartTicket(std::shared_ptr<RunStarts> starts, std::uint64_t id) : starts_(std::move(starts)), id_(id) {}
  ~StartTicket();
  StartTicket(const StartTicket&) = delete;
  StartTicket& operator=(const StartTicket&) = delete;

  // Said by the start's work before it does anything: Go when it may go on,
  // otherwise whether a cancel or a confirmed close has withdrawn it.
  StartTurn begin() const;

 private:
  std::shared_ptr<RunStarts> starts_;
  std::uint64_t id_;
};

class RunStarts : public std::enable_shared_from_this<RunStarts> {
 public:
  // Notes a start_run as it is dispatched.
  std::shared_ptr<StartTicket> announce();
  // The point of dispatch reached now: a start announced from now on is not
  // before it.
  StartMark mark() const;
  // Withdraws every start dispatched before `before` whose work has not begun
  // and waits up to `limit` for those of them whose work has begun to be
  // answered; false when one is still going then. Starts dispatched later are
  // left alone.
  bool withdraw_and_settle(StartMark before, std::chrono::milliseconds limit);
  // Withdraws every start whose work has not begun, whenever it was
  // dispatched (a confirmed close).
  void withdraw_waiting();
  // A start is dispatched, not withdrawn and not yet answered.
  bool pending() const;

 private:
  friend class StartTicket;
  enum class Stage { Waiting, Begun, Cancelled, Closing };
  static bool withdrawn(Stage stage) { return stage == Stage::Cancelled || stage == Stage::Closing; }

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::uint64_t, Stage> starts_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tarn
