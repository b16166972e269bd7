#pragma once
// Helpers for the run tests: temporary folders, a scripted benchmark checkout,
// waiting with a limit, and the processes of a process group.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paths/workspace.h"
#include "support/temp_folder.h"
#include "support/thread_state.h"

namespace tarn::testing {

namespace fs = std::filesystem;

class TempDir : public TempFolder {
 public:
  TempDir() : TempFolder("tarn-runs") {}
};

inline void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// The whole file; empty when it cannot be opened or read (a /proc file of a
// process that ended meanwhile).
inline std::string read_text(const fs::path& file) { return read_file_text(file).value_or(""); }

inline void write_script(const fs::path& file, const std::string& body) {
  write_text(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Points the workspace at `root` through TARN_ROOT, so that a workspace with
// no saved root names this checkout and its benchmark program.
inline void use_workspace(const fs::path& root) {
  ::setenv("TARN_ROOT", root.c_str(), 1);
  ::unsetenv("TARN_BINARY");
}

// A compiled checkout whose benchmark program is a shell script. The two
// component programs are empty files; the source files make it a checkout
// even while programs are missing.
inline fs::path make_script_checkout(const fs::path& root, const std::string& benchmark_body) {
  fs::path bin = root / "build" / "bin";
  fs::create_directories(bin);
  fs::create_directories(root / "include");
  write_text(root / "CMakeLists.txt", "");
  write_text(root / "Tarn.cpp", "");
  write_script(bin / kBenchmarkProgram, benchmark_body);
  write_text(bin / kTrafficGenProgram, "");
  write_text(bin / kPointerChaseProgram, "");
  return bin / kBenchmarkProgram;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Ids of the processes (zombies excepted) whose process group is `pgid`.
inline std::vector<pid_t> live_processes_in_group(pid_t pgid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = read_text(fs::path("/proc") / entry->d_name / "stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// The process is gone or a zombie.
inline bool process_gone(pid_t pid) {
  const char state = state_in_stat(fs::path("/proc") / std::to_string(pid) / "stat");
  return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace tarn::testing
