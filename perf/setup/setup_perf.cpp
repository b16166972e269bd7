// How much the program adds to a clone and a build: the stand-in's repository
// is cloned with `git clone --progress` and compiled with the three build
// commands, once directly and once through install_tarn and build_tarn (from
// the command to "setup:done"), on the same machine in the same run. Clones
// (7 rounds) and builds from scratch (5 rounds, after an untimed warm-up)
// alternate between the two ways; the median and the spread of the wall time
// and of the processor time (this program and all its children) are printed
// with the ratios. It judges nothing.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "main/dispatch.h"
#include "support/fake_shell.h"
#include "support/standin.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarn;
using namespace tarn::testing;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time used so far by this program and by every child it has
// reaped (their own children included): less disturbed by a busy machine
// than the wall clock.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Wall and processor seconds of some work.
struct Took {
  double wall, cpu;
};
template <class Work>
Took measure(Work work) {
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  work();
  return {seconds_since(start), cpu_seconds() - cpu};
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "perf_setup: " << what << "\n";
    std::exit(1);
  }
}

// As root, the same program again under a throwaway user id with a home of
// its own (the program refuses to clone or compile as root).
void become_regular_user(char** argv) {
  if (::geteuid() != 0) return;
  uid_t user = 61240;
  while (::getpwuid(user)) ++user;
  const fs::path home = make_temp_folder("tarn-perf-home");
  fs::create_directories(home / ".config");
  fs::create_directories(home / "tmp");
  for (const auto& f : {home, home / ".config", home / "tmp"}) must(::chown(f.c_str(), user, user) == 0, "chown");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  ::setenv("TARN_PERF_OWN_HOME", home.c_str(), 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string reuid = "--reuid=" + std::to_string(user), regid = "--regid=" + std::to_string(user);
  std::vector<char*> args = {const_cast<char*>("setpriv"), reuid.data(), regid.data(),
                             const_cast<char*>("--clear-groups"), const_cast<char*>("--"),
                             const_cast<char*>(self.c_str())};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execvp("setpriv", args.data());
  must(false, "cannot start setpriv");
}

// Counts the ends of setups, so that waiting for one costs nothing.
class CountingShell : public FakeShell {
 public:
  bool emit(const std::string& event, const Json& payload) override {
    const bool end = event == "setup:done" || event == "setup:failed";
    if (end) last_end_ = event + " " + payload.dump();
    const bool sent = FakeShell::emit(event, payload);
    if (end) {
      std::lock_guard lock(mutex_);
      ++ends_;
      ended_.notify_all();
    }
    return sent;
  }
  // Waits until more than `seen` setups have ended; answers how the last ended.
  std::string wait_past(size_t seen) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return ends_ > seen; });
    return last_end_;
  }
  size_t ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t ends_ = 0;
  std::string last_end_;
};

struct Program {
  Program() {
    shell = std::make_shared<CountingShell>();
    ShellConfig config;
    config.identifier = "org.example.tarn-perf";
    services = std::make_shared<App>(shell, nullptr, config, 4, 2);
    services->create_state();
  }
  // From the command to the end of its setup; fails loudly on anything but
  // "setup:done".
  void timed_setup(const std::string& command) {
    const size_t before = shell->ends();
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    dispatch_command(services, {command, Json::object(), [answer](Result<Json> r) { answer->set_value(std::move(r)); }});
    auto result = future.get();
    must(result.ok(), command + ": " + (result.ok() ? "" : result.message()));
    const std::string end = shell->wait_past(before);
    must(end.rfind("setup:done", 0) == 0, command + " failed: " + end);
  }
  std::shared_ptr<CountingShell> shell;
  AppPtr services;
};

void run_ok(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder = {}) {
  ProgramResult r = run_program(program, args, {{"TERM", "dumb"}, {"TARN_GUI_SKIP", "1"}}, folder);
  must(r.exit_code == 0, program.string() + " failed: " + r.err);
}

double build_directly(const fs::path& root) {
  const auto start = Clock::now();
  run_ok("cmake", {"--preset", "windows-mingw"}, root);
  run_ok("cmake", {"--build", "--preset", "windows-mingw"}, root);
  run_ok(root / "build/bin/generate_code", {}, root);
  return seconds_since(start);
}

struct Spread {
  double median, low, high;
};
Spread summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int, char** argv) {
  become_regular_user(argv);
  ::unsetenv("TARN_ROOT");
  ::unsetenv("TARN_CMAKE");
  const fs::path work = make_temp_folder("tarn-perf-setup");
  const fs::path repo = make_bare_standin_repo(work / "server");
  const std::string address = "file://" + repo.string();
  ::setenv("TARN_REPOSITORY_URL", address.c_str(), 1);
  Program program;

  // Clones: direct and through install_tarn, alternating, after a warm-up.
  constexpr int kClones = 7;
  std::vector<Took> direct_clone, program_clone;
  run_ok("git", {"clone", "--progress", "--", address, (work / "warm").string()});
  fs::path last_checkout;
  for (int i = 0; i < kClones; ++i) {
    const fs::path folder = work / ("round" + std::to_string(i));
    fs::create_directories(folder / "direct");
    fs::create_directories(folder / "program");
    direct_clone.push_back(
        measure([&] { run_ok("git", {"clone", "--progress", "--", address, (folder / "direct/Tarn-2.0").string()}); }));
    program.shell->queue_dialog_answer((folder / "program").string());
    program_clone.push_back(measure([&] { program.timed_setup("install_tarn"); }));
    last_checkout = folder / "program/Tarn-2.0";
  }

  // Builds from scratch: a warm-up, then directly and through build_tarn
  // (which builds the checkout the last install connected), alternating.
  constexpr int kBuilds = 5;
  build_directly(work / "warm");
  std::vector<Took> direct_build, program_build;
  for (int i = 0; i < kBuilds; ++i) {
    const fs::path direct = work / "round0/direct/Tarn-2.0";
    fs::remove_all(direct / "build");
    direct_build.push_back(measure([&] { build_directly(direct); }));
    fs::remove_all(last_checkout / "build");
    program_build.push_back(measure([&] { program.timed_setup("build_tarn"); }));
    must(fs::exists(last_checkout / "build/bin/tarn"), "the program's build left no benchmark");
  }

  auto line = [](const char* what, int rounds, const std::vector<Took>& direct, const std::vector<Took>& through) {
    auto pick = [](const std::vector<Took>& v, bool wall) {
      std::vector<double> out;
      for (const auto& t : v) out.push_back(wall ? t.wall : t.cpu);
      return summary(out);
    };
    for (bool wall : {true, false}) {
      const Spread d = pick(direct, wall), p = pick(through, wall);
      std::printf("%-6s %-4s (%d rounds)  direct median %7.3f s [%.3f .. %.3f]  program median %7.3f s [%.3f .. %.3f]"
                  "  ratio %.3f\n",
                  what, wall ? "wall" : "cpu", rounds, d.median, d.low, d.high, p.median, p.low, p.high,
                  p.median / d.median);
    }
  };
  line("clone", kClones, direct_clone, program_clone);
  line("build", kBuilds, direct_build, program_build);
  std::fflush(stdout);

  std::error_code ec;
  fs::remove_all(work, ec);
  if (const char* home = std::getenv("TARN_PERF_OWN_HOME")) fs::remove_all(home, ec);
  std::_Exit(0);
}
