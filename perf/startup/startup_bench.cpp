// Start-up figures of tarn-gui against a bare GTK + WebKitGTK window, measured
// in the same run on an Xvfb display of its own:
//   - exec → the splash window is mapped
//   - exec → the main window is mapped (after the page's frontend_ready)
//   - resident memory of the program and its WebKit processes at that point
// and the same exec → mapped time and memory for the bare window (which maps
// once its empty page has loaded). Prints every run, the medians and the
// ratios to the bare window, beside the goals (splash 0.3 s, main 1.0 s,
// memory 1.3 × bare).
//
//   startup_bench TARN_GUI BARE_WEBVIEW [RUNS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  display = ":" + number;
  return pid;
}

// RSS in KiB of a process and of every descendant.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

long tree_rss_kib(pid_t root) {
  // Processes may end while they are read; they then count as nothing.
  try {
    long total = rss_kib(root);
    for (pid_t child : children_of(root)) total += tree_rss_kib(child);
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

struct Launch {
  pid_t pid = -1;
  Clock::time_point started;
};

Launch launch(const std::string& program, const std::string& display, const fs::path& home) {
  Launch l;
  l.started = Clock::now();
  l.pid = fork();
  if (l.pid == 0) {
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("TARN_ROOT");
    if (chdir(home.c_str()) != 0) _exit(127);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  return l;
}

void finish(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits for top-level windows with the given names to be mapped; answers the
// seconds since `started` for each name seen within the limit.
std::map<std::string, double> wait_for_maps(Display* x, const std::vector<std::string>& names,
                                            Clock::time_point started, double limit_s) {
  std::map<std::string, double> seen;
  const auto deadline = started + std::chrono::duration<double>(limit_s);
  while (seen.size() < names.size() && Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent e;
      XNextEvent(x, &e);
      if (e.type != MapNotify) continue;
      const double at = std::chrono::duration<double>(Clock::now() - started).count();
      char* name = nullptr;
      if (XFetchName(x, e.xmap.window, &name) && name) {
        for (const auto& wanted : names)
          if (wanted == name && !seen.count(wanted)) seen[wanted] = at;
        XFree(name);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench TARN_GUI BARE_WEBVIEW [RUNS]\n");
    return 2;
  }
  const std::string gui = fs::absolute(argv[1]).string(), bare = fs::absolute(argv[2]).string();
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  std::string display_name;
  pid_t xvfb = start_xvfb(display_name);
  if (xvfb < 0) {
    std::fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  Display* x = nullptr;
  for (int i = 0; i < 300 && !x; ++i) {
    x = XOpenDisplay(display_name.c_str());
    if (!x) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!x) {
    std::fprintf(stderr, "startup_bench: cannot open %s\n", display_name.c_str());
    kill(-xvfb, SIGTERM);
    return 1;
  }
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XFlush(x);

  const fs::path scratch = fs::temp_directory_path() / ("tarn-startup-bench-" + std::to_string(getpid()));
  std::vector<double> splash_s, main_s, gui_mb, bare_s, bare_mb;
  std::printf("run  splash_s  main_s  gui_rss_MiB  bare_map_s  bare_rss_MiB\n");
  for (int run = 0; run < runs; ++run) {
    // A fresh home each time: no lock, no settings, no web cache.
    const fs::path home = scratch / ("run" + std::to_string(run));
    fs::create_directories(home);
    Launch g = launch(gui, display_name, home);
    auto maps = wait_for_maps(x, {"Starting Tarn", "Tarn Benchmark"}, g.started, 60);
    const long g_rss = tree_rss_kib(g.pid);
    finish(g.pid);

    const fs::path bare_home = scratch / ("bare" + std::to_string(run));
    fs::create_directories(bare_home);
    Launch b = launch(bare, display_name, bare_home);
    auto bare_maps = wait_for_maps(x, {"Bare WebKit"}, b.started, 60);
    const long b_rss = tree_rss_kib(b.pid);
    finish(b.pid);

    if (!maps.count("Starting Tarn") || !maps.count("Tarn Benchmark") || !bare_maps.count("Bare WebKit")) {
      std::printf("%3d  (a window did not appear within 60 s)\n", run + 1);
      continue;
    }
    splash_s.push_back(maps["Starting Tarn"]);
    main_s.push_back(maps["Tarn Benchmark"]);
    gui_mb.push_back(g_rss / 1024.0);
    bare_s.push_back(bare_maps["Bare WebKit"]);
    bare_mb.push_back(b_rss / 1024.0);
    std::printf("%3d  %8.3f  %6.3f  %11.1f  %10.3f  %12.1f\n", run + 1, splash_s.back(), main_s.back(), gui_mb.back(),
                bare_s.back(), bare_mb.back());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  XCloseDisplay(x);
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  if (splash_s.empty()) return 1;
  const double ms = median(splash_s), mm = median(main_s), mg = median(gui_mb), mb = median(bare_s),
               mbm = median(bare_mb);
  std::printf("\nmedians over %zu runs\n", splash_s.size());
  std::printf("  exec -> splash mapped      %.3f s   ratio to bare window %.2f   (goal: within 0.3 s)\n", ms, ms / mb);
  std::printf("  exec -> main window shown  %.3f s   ratio to bare window %.2f   (goal: within 1.0 s)\n", mm, mm / mb);
  std::printf("  resident memory at main    %.1f MiB ratio to bare window %.2f   (goal: within 1.3 x bare)\n", mg,
              mg / mbm);
  std::printf("  bare window: exec -> mapped %.3f s, resident memory %.1f MiB\n", mb, mbm);
  return 0;
}
