#pragma once
// What /proc says of a process or of a thread of this process, for tests
// that wait until a thread is blocked rather than sleeping and hoping.
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/proc_text.h"

namespace tarn::testing {

// The state letter of a /proc stat file (R, S, D, Z, ...); 0 when there is
// none (the process or thread is gone).
inline char state_in_stat(const std::filesystem::path& stat_file) {
  const std::string stat = read_file_text(stat_file).value_or("");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

// The ids of this process's threads.
inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return ids;
}

// The thread `tid` of this process is blocked, waiting for something to wake
// it (state S).
inline bool thread_asleep(pid_t tid) {
  return state_in_stat(std::filesystem::path("/proc/self/task") / std::to_string(tid) / "stat") == 'S';
}

}  // namespace tarn::testing
