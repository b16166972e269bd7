#pragma once
// What the start-up and idle benchmarks share: an Xvfb display of their own,
// starting a program as a user would (its own home, data and cache folders,
// optionally a checkout in TARN_ROOT), waiting for its windows, and reading
// the memory (PSS) and CPU time of a process and all its descendants.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline pid_t start_xvfb(std::string& display) {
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

inline void stop_xvfb(pid_t xvfb) {
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
}

// A window can be gone by the time its map event is read (a program ended
// meanwhile): asking its name then fails with BadWindow, which Xlib's
// default handler answers by ending the process. Such a window is skipped.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Opens the display and asks for map notifications of top-level windows.
inline Display* open_display(const std::string& name) {
  XSetErrorHandler(ignore_x_error);
  Display* x = nullptr;
  for (int i = 0; i < 300 && !x; ++i) {
    x = XOpenDisplay(name.c_str());
    if (!x) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (x) {
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XFlush(x);
  }
  return x;
}

struct ProcessInfo {
  pid_t ppid = 0;
  double cpu_seconds = 0;  // user + system
};

inline std::optional<ProcessInfo> process_info(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close_paren + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return std::nullopt;
  // After the name: state(0) ppid(1) ... utime(11) stime(12), in clock ticks.
  ProcessInfo info;
  info.ppid = std::stoi(fields[1]);
  info.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return info;
}

// The process and every descendant, found through /proc.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (auto info = process_info(std::stoi(name))) parent[std::stoi(name)] = info->ppid;
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// Proportional set size in KiB: shared pages are divided among the processes
// that map them, so a sum over processes counts each page once.
inline long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return 0;
}

inline long tree_pss_kib(pid_t root) {
  long total = 0;
  for (pid_t pid : process_tree(root)) total += pss_kib(pid);
  return total;
}

// CPU seconds used so far by the process and its descendants (those still
// running; none of them ends while the program idles).
inline double tree_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root))
    if (auto info = process_info(pid)) total += info->cpu_seconds;
  return total;
}

struct Launch {
  pid_t pid = -1;
  Clock::time_point started;
};

// Starts a program as a user with a checkout does (the way scripts/run.sh
// does: TARN_ROOT names the checkout), with a home of its own; `env` adds
// variables, `args` the program's arguments.
inline Launch launch(const std::string& program, const std::string& display, const fs::path& home,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const std::vector<std::string>& args = {}) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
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
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(home.c_str()) != 0) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return l;
}

inline void finish(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits for top-level windows with the given names to be mapped; answers the
// seconds since `started` for each name seen within the limit.
inline std::map<std::string, double> wait_for_maps(Display* x, const std::vector<std::string>& names,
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

// Waits for a line containing `what` in the file `path` (a probe's report
// file), looking every 2 ms; answers the seconds since `started`, or a
// negative value when the limit passed or a line containing `refusal` came.
inline double wait_for_report(const fs::path& path, const std::string& what, const std::string& refusal,
                              Clock::time_point started, double limit_s) {
  const auto deadline = started + std::chrono::duration<double>(limit_s);
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (!refusal.empty() && line.find(refusal) != std::string::npos) return -1;
      if (line.find(what) != std::string::npos) return std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace bench
