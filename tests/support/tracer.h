#pragma once
// Holding a process in a tracer's stop, as a debugger does, or frozen in a
// cgroup of its own, for the tests of what a job does when its keeper
// cannot answer.
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tarn::testing {

// What the tracer does once it holds the process.
enum class Tracer {
  // Takes the reports of the stops, as a running debugger does, until the
  // traced process has ended: only then can its parent reap it.
  TakesReports,
  // Takes none, as a debugger waiting at its prompt: what is left of the
  // traced process once it has ended stays the tracer's until the tracer
  // ends (release_tracer).
  TakesNoReports,
};

// Holds `pid` in a tracer's stop from a process of its own; answers that
// process, or -1 when tracing is not allowed here.
inline pid_t hold_by_a_tracer(pid_t pid, Tracer kind = Tracer::TakesReports) {
  int answer[2];
  if (::pipe(answer) != 0) return -1;
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const char held =
        ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 && ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0
            ? 'y'
            : 'n';
    (void)!::write(answer[1], &held, 1);
    if (kind == Tracer::TakesNoReports)
      for (;;) ::pause();
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, __WALL);
      if (got < 0 && errno != EINTR) ::_exit(0);
      if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) ::_exit(0);
    }
  }
  ::close(answer[1]);
  char held = 'n';
  if (tracer < 0 || ::read(answer[0], &held, 1) != 1) held = 'n';
  ::close(answer[0]);
  if (held == 'y') return tracer;
  if (tracer > 0) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
  }
  return -1;
}

// Ends the tracer and reaps it: what it held is let go.
inline void release_tracer(pid_t tracer) {
  if (tracer <= 0) return;
  ::kill(tracer, SIGKILL);
  while (::waitpid(tracer, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A cgroup of its own with the freezer (version 2's cgroup.freeze, else
// version 1's freezer.state): a process moved into it and frozen is neither
// stopped nor able to do anything, so it stays silent. Only root may make
// one; `made()` is false where that is refused.
class FrozenCgroup {
 public:
  FrozenCgroup() {
    const std::string name = "tarn-test-" + std::to_string(::getpid());
    for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/freezer"}) {
      const std::filesystem::path folder = std::filesystem::path(base) / name;
      std::error_code ec;
      if (!std::filesystem::create_directory(folder, ec)) continue;
      if (std::filesystem::exists(folder / "cgroup.freeze")) {
        folder_ = folder;
        v2_ = true;
        return;
      }
      if (std::filesystem::exists(folder / "freezer.state")) {
        folder_ = folder;
        return;
      }
      std::filesystem::remove(folder, ec);
    }
  }
  ~FrozenCgroup() {
    if (!folder_) return;
    thaw();
    // Empty once what was moved in has ended.
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::error_code ec;
      if (std::filesystem::remove(*folder_, ec) || !std::filesystem::exists(*folder_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FrozenCgroup(const FrozenCgroup&) = delete;
  FrozenCgroup& operator=(const FrozenCgroup&) = delete;

  bool made() const { return folder_.has_value(); }
  // Moves `pid` in and freezes it; true once it is frozen.
  bool freeze(pid_t pid) {
    if (!folder_ || !write(v2_ ? "cgroup.procs" : "tasks", std::to_string(pid))) return false;
    if (!write(v2_ ? "cgroup.freeze" : "freezer.state", v2_ ? "1" : "FROZEN")) return false;
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (frozen()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void thaw() {
    if (folder_) (void)write(v2_ ? "cgroup.freeze" : "freezer.state", v2_ ? "0" : "THAWED");
  }

 private:
  bool write(const char* file, const std::string& text) {
    std::ofstream out(*folder_ / file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }
  bool frozen() {
    std::ifstream in(*folder_ / (v2_ ? "cgroup.events" : "freezer.state"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return v2_ ? text.find("frozen 1") != std::string::npos : text.rfind("FROZEN", 0) == 0;
  }
  std::optional<std::filesystem::path> folder_;
  bool v2_ = false;
};

// Runs `step` on a thread of its own and answers how long it took; one that
// is still going after `limit` (as a blocking wait for a keeper that only
// its tracer can let go of would be) gets `release` called, so that it ends
// and the test reports it instead of hanging.
template <class Step, class Release>
std::chrono::steady_clock::duration time_bounded(Step step, std::chrono::seconds limit, Release release) {
  const auto began = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(limit) != std::future_status::ready) release();
  done.get();
  return std::chrono::steady_clock::now() - began;
}

}  // namespace tarn::testing
