// How much the program adds to a clone and a build: the stand-in's repository
// is cloned with `git clone --progress` and compiled with the three build
// commands, once directly and once through install_tarn and build_tarn (from
// the command to "setup:done"), on the same machine in the same run. Clones
// (7 rounds) and builds from scratch (3 rounds, after an untimed warm-up)
// alternate between the two ways; the median and the spread of each are
// printed with the ratios. It judges nothing.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Program {
  Program() {
    shell = std::make_shared<FakeShell>();
    ShellConfig config;
    config.identifier = "org.example.tarn-perf";
    services = std::make_shared<AppServices>(shell, nullptr, config, 4, 2);
    services->run_state = std::make_shared<RunState>();
    services->setup_state = std::make_shared<SetupState>(services->run_state);
  }
  // From the command to the end of its setup; fails loudly on anything but
  // "setup:done".
  double timed_setup(const std::string& command) {
    const size_t before = ends();
    const auto start = Clock::now();
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    dispatch_command(services, {command, Json::object(), [answer](Result<Json> r) { answer->set_value(std::move(r)); }});
    auto result = future.get();
    must(result.ok(), command + ": " + (result.ok() ? "" : result.message()));
    while (ends() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double took = seconds_since(start);
    auto last = shell->events().back();
    must(last.name == "setup:done", command + " failed: " + last.payload.dump());
    return took;
  }
  size_t ends() {
    size_t n = 0;
    for (const auto& e : shell->events()) n += e.name == "setup:done" || e.name == "setup:failed";
    return n;
  }
  std::shared_ptr<FakeShell> shell;
  ServicesHandle services;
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

struct Figures {
  double median, low, high;
};
Figures summary(std::vector<double> v) {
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
  std::vector<double> direct_clone, program_clone;
  run_ok("git", {"clone", "--progress", "--", address, (work / "warm").string()});
  fs::path last_checkout;
  for (int i = 0; i < kClones; ++i) {
    const fs::path folder = work / ("round" + std::to_string(i));
    fs::create_directories(folder / "direct");
    fs::create_directories(folder / "program");
    auto start = Clock::now();
    run_ok("git", {"clone", "--progress", "--", address, (folder / "direct/Tarn-2.0").string()});
    direct_clone.push_back(seconds_since(start));
    program.shell->queue_dialog_answer((folder / "program").string());
    program_clone.push_back(program.timed_setup("install_tarn"));
    last_checkout = folder / "program/Tarn-2.0";
  }

  // Builds from scratch: a warm-up, then directly and through build_tarn
  // (which builds the checkout the last install connected), alternating.
  constexpr int kBuilds = 3;
  build_directly(work / "warm");
  std::vector<double> direct_builds, program_builds;
  for (int i = 0; i < kBuilds; ++i) {
    const fs::path direct = work / "round0/direct/Tarn-2.0";
    fs::remove_all(direct / "build");
    direct_builds.push_back(build_directly(direct));
    fs::remove_all(last_checkout / "build");
    program_builds.push_back(program.timed_setup("build_tarn"));
    must(fs::exists(last_checkout / "build/bin/tarn"), "the program's build left no benchmark");
  }
  const Figures db = summary(direct_builds), pb = summary(program_builds);

  const Figures dc = summary(direct_clone), pc = summary(program_clone);
  std::printf("clone (%d rounds)   direct median %.3f s [%.3f .. %.3f]   program median %.3f s [%.3f .. %.3f]   ratio %.3f\n",
              kClones, dc.median, dc.low, dc.high, pc.median, pc.low, pc.high, pc.median / dc.median);
  std::printf("build (%d rounds)    direct median %.3f s [%.3f .. %.3f]   program median %.3f s [%.3f .. %.3f]   ratio %.3f\n",
              kBuilds, db.median, db.low, db.high, pb.median, pb.low, pb.high, pb.median / db.median);
  std::printf("clone + build       direct %.3f s   program %.3f s   ratio %.3f\n", dc.median + db.median,
              pc.median + pb.median, (pc.median + pb.median) / (dc.median + db.median));
  std::fflush(stdout);

  std::error_code ec;
  fs::remove_all(work, ec);
  if (const char* home = std::getenv("TARN_PERF_OWN_HOME")) fs::remove_all(home, ec);
  std::_Exit(0);
}
