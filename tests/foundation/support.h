#pragma once
// Small helpers for the foundation tests: temporary folders, environment and
// working-folder changes that are undone, files, and process checks.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "support/proc_text.h"
#include "support/temp_folder.h"

namespace tarn::foundation_test {

namespace fs = std::filesystem;

class TempDir : public ::tarn::testing::TempFolder {
 public:
  TempDir() : TempFolder("tarn-foundation") {}
};

// Sets or removes an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file; none when it cannot be opened or read (a /proc file of a
// process that ended meanwhile).
inline std::optional<std::string> read_text(const fs::path& path) { return testing::read_file_text(path); }

// The process has ended: it no longer exists, or only as a zombie waiting
// for a parent (init) that is not us.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Waits up to `limit` for the process to end.
// Looks every 10 ms whether `done` holds, for at most `limit`.
template <class Condition>
bool wait_until(Condition done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool process_gone_within(pid_t pid, std::chrono::seconds limit) {
  return wait_until([pid] { return process_gone(pid); }, limit);
}

// Waits up to `limit` for a file to hold a whole line (a process id written
// by a child shell) and answers it.
inline std::optional<pid_t> wait_for_pid_file(const fs::path& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto text = read_text(path); text && !text->empty() && text->back() == '\n') return std::stoi(*text);
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The byte at `index` of the pattern that `foundation_child print` writes.
inline char pattern_byte(std::size_t index) { return static_cast<char>((index * 131 + (index >> 13)) & 0xff); }

}  // namespace tarn::foundation_test
