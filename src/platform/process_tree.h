#pragma once
// Reading the process tree from /proc: which processes a process is the
// parent of, and in what state they are. Shared by a job's keeper, which
// calls it between fork and its end, so everything here is a plain system
// call: no allocation, no locks, no formatted output.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/process_exec.h"

namespace tarn::spawning {

// The process id that a /proc entry name spells, or 0.
inline pid_t pid_from_name(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || value > INT_MAX / 10) return 0;
    value = value * 10 + (*c - '0');
  }
  return value <= INT_MAX ? static_cast<pid_t>(value) : 0;
}

// The state letter, the parent and the number of threads of a process, from
// its /proc/<pid>/stat.
struct ProcessStat {
  char state = 0;  // 'R', 'S', 'D', 'T' (stopped), 't' (stopped by a tracer), 'Z' (ended, unreaped), …
  pid_t parent = 0;
  // The threads not yet gone. The state is the first thread's: a process
  // whose first thread has ended shows 'Z' while its other threads still
  // run, and what it started is still theirs until the last one has ended.
  long threads = 0;
};

// Reads the /proc/<pid>/stat text of `size` bytes. The command name in
// parentheses may hold anything; the state, the parent and, 16 fields on,
// the number of threads follow the last closing parenthesis. A text that
// cannot be read answers a state of 0.
inline ProcessStat parse_stat(const char* text, size_t size) {
  size_t close = size;
  for (size_t i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  if (close == size) return {};
  size_t at = close + 1;
  const auto skip_spaces = [&] {
    while (at < size && text[at] == ' ') ++at;
  };
  const auto number = [&] {
    long value = 0;
    for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
    return value;
  };
  skip_spaces();
  if (at >= size) return {};
  ProcessStat stat;
  stat.state = text[at++];
  skip_spaces();
  stat.parent = static_cast<pid_t>(number());
  // Fields 5 to 19 (group, session, …, nice; some may be negative) are
  // passed over; the number of threads is field 20.
  for (int field = 5; field < 20; ++field) {
    skip_spaces();
    while (at < size && text[at] != ' ') ++at;
  }
  skip_spaces();
  stat.threads = number();
  return stat;
}

// Reads the stat of the /proc entry `name` ("1234" or "self") opened below
// the /proc descriptor `proc`; a state of 0 when it is gone.
inline ProcessStat read_stat_at(int proc, const char* name) {
  char path[32];
  const size_t length = std::strlen(name);
  if (length + sizeof "/stat" > sizeof path) return {};
  std::memcpy(path, name, length);
  std::memcpy(path + length, "/stat", sizeof "/stat");
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[512];
  const size_t got = read_fully(fd, text, sizeof text);
  ::close(fd);
  return parse_stat(text, got);
}

// Calls `visit(pid, stat)` for every process there is now, zombies
// included. Processes that start or end during the listing may be missed;
// callers look again until they are sure.
template <class Visit>
void for_each_process(Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  struct Entry {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char entries[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->reclen;
      const pid_t pid = pid_from_name(entry->name);
      if (pid == 0) continue;
      const ProcessStat stat = read_stat_at(proc, entry->name);
      if (stat.state != 0) visit(pid, stat);
    }
  }
  ::close(proc);
}

// Calls `visit(pid, state)` for every process whose parent is `parent` now,
// as for_each_process finds them.
template <class Visit>
void for_each_child_of(pid_t parent, Visit visit) {
  for_each_process([&](pid_t pid, const ProcessStat& stat) {
    if (stat.parent == parent) visit(pid, stat.state);
  });
}

}  // namespace tarn::spawning
