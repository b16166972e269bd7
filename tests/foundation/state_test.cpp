// The workspace guard, the cancel request and the busy test.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "state/state.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;

TEST(WorkspaceGuard, TwoCommandsStartedTogetherOneProceeds) {
  auto state = std::make_shared<RunState>();
  for (int round = 0; round < 50; ++round) {
    std::latch start(2), attempted(2);
    std::optional<std::string> answers[2];
    auto command = [&](int i) {
      start.arrive_and_wait();
      auto guard = lock_workspace(state);
      answers[i] = guard.ok() ? std::string() : guard.message();
      // The winner keeps the guard until both have tried.
      attempted.arrive_and_wait();
    };
    std::thread a(command, 0), b(command, 1);
    a.join();
    b.join();
    int proceeded = 0;
    for (const auto& answer : answers) {
      if (answer->empty()) {
        ++proceeded;
      } else {
        EXPECT_EQ(*answer, "Another workspace operation is still in progress. Try again when it finishes.");
      }
    }
    EXPECT_EQ(proceeded, 1);
    EXPECT_FALSE(is_work_active(*state));
  }
}

TEST(WorkspaceGuard, RunSetupOrClosingRefusesEveryGuardedCommand) {
  struct Case {
    const char* name;
    void (*set)(RunState&, bool);
    bool counts_as_work;
    const char* sentence;
  } cases[] = {
      {"running", [](RunState& s, bool v) { s.set_running(v); }, true,
       "Wait for the current benchmark or setup operation to finish before changing the workspace."},
      {"setup_active", [](RunState& s, bool v) { s.set_setup_active(v); }, true,
       "Wait for the current benchmark or setup operation to finish before changing the workspace."},
      {"closing", [](RunState& s, bool v) { s.closing.store(v); }, false,
       "Wait for the current benchmark or setup operation to finish before changing the workspace."},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<RunState>();
    c.set(*state, true);
    for (int command = 0; command < 13; ++command) {
      auto guard = lock_workspace(state);
      ASSERT_FALSE(guard.ok()) << c.name;
      EXPECT_EQ(guard.message(), c.sentence) << c.name;
    }
    EXPECT_EQ(is_work_active(*state), c.counts_as_work) << c.name;
    // The refusal left the lock free.
    c.set(*state, false);
    EXPECT_TRUE(lock_workspace(state).ok()) << c.name;
  }
}

TEST(WorkspaceGuard, HeldGuardMakesWorkActiveUntilReleased) {
  auto state = std::make_shared<RunState>();
  {
    auto guard = lock_workspace(state);
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE(is_work_active(*state));
    // A second guarded command meanwhile gets the busy sentence, even with a
    // run flag set too: the lock is tested first.
    state->set_running(true);
    auto second = lock_workspace(state);
    EXPECT_EQ(second.message(), kWorkspaceBusySentence);
    state->set_running(false);
  }
  EXPECT_FALSE(is_work_active(*state));
  auto again = lock_workspace(state);
  EXPECT_TRUE(again.ok());
}

TEST(WorkspaceGuard, HolderFailingAbnormallyBreaksTheLockForGood) {
  auto state = std::make_shared<RunState>();
  try {
    auto guard = lock_workspace(state);
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("guarded work failed");
  } catch (const std::runtime_error&) {
    // A guard taken and released inside a handler is a normal release.
  }
  for (int i = 0; i < 3; ++i) {
    auto guard = lock_workspace(state);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.message(), "Another workspace operation is still in progress. Try again when it finishes.");
    EXPECT_TRUE(is_work_active(*state));
  }
}

TEST(WorkspaceGuard, GuardTakenInsideAHandlerReleasesNormally) {
  auto state = std::make_shared<RunState>();
  try {
    throw std::runtime_error("earlier failure");
  } catch (const std::runtime_error&) {
    auto guard = lock_workspace(state);
    ASSERT_TRUE(guard.ok());
  }
  EXPECT_FALSE(is_work_active(*state));
  EXPECT_TRUE(lock_workspace(state).ok());
}

TEST(RequestRunCancel, RecordsTheChoiceAndTheStoppedRun) {
  RunState state;
  // No run current: discarding leaves nothing to hide.
  EXPECT_FALSE(request_run_cancel(state, RunOutput::Discard));
  EXPECT_TRUE(state.cancel_requested->load());
  EXPECT_TRUE(state.discard_output.load());
  EXPECT_FALSE(state.stopped_run);

  state.current_run = RunRef{"/work/measuring_gui_full_2026-01-01T00-00-00", RunMode::Full};
  auto cancelled = request_run_cancel(state, RunOutput::Discard);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->folder, state.current_run->folder);
  ASSERT_TRUE(state.stopped_run);
  EXPECT_EQ(state.stopped_run->folder, state.current_run->folder);

  // A cancel that keeps the output clears the earlier stopped run.
  cancelled = request_run_cancel(state, RunOutput::Keep);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->mode, RunMode::Full);
  EXPECT_FALSE(state.discard_output.load());
  EXPECT_FALSE(state.stopped_run);
}

TEST(RequestRunCancel, TerminatesTheRunJob) {
  RunState state;
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job.ok());
  auto child = spawn_child(ChildCommand{"/bin/sh", {"-c", "sleep 300 & wait"}, std::nullopt, {}}, *job);
  ASSERT_TRUE(child.ok()) << child.message();
  state.run_job = *job;
  EXPECT_FALSE(request_run_cancel(state, RunOutput::Keep));
  auto code = child->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128 + SIGKILL);
  // The job stays in its slot for its supervisor to empty; a second cancel on
  // a group that is gone reports nothing.
  EXPECT_TRUE(state.run_job);
  EXPECT_FALSE(request_run_cancel(state, RunOutput::Keep));
}

}  // namespace
}  // namespace tarn
