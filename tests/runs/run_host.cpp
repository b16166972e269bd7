// A tiny program that starts a full lite run in the workspace named by
// TARN_ROOT, prints the run folder on one line and then waits forever. The
// reliability test kills it with SIGKILL in the middle of the run.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "runner/run_control.h"
#include "support/fake_shell.h"

int main() {
  auto shell = std::make_shared<tarn::testing::FakeShell>();
  auto state = std::make_shared<tarn::RunState>();
  auto workspace = std::make_shared<tarn::Workspace>();
  tarn::OwnedThread run_thread;
  auto started = tarn::begin_run(run_thread, shell, state, workspace, {tarn::RunMode::Full, tarn::RunTier::Lite, false},
                                 std::nullopt);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return 1;
  }
  std::printf("%s\n", started->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
