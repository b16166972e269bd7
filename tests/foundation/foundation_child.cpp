// A child program for the foundation tests.
//   print <stdout bytes> <stderr bytes>   writes the test pattern to both
//                                         streams, interleaved
//   atomic-loop <target> <size>           replaces <target> again and again
//                                         with write_file_atomically, each
//                                         time all 'a' or all 'b'; prints
//                                         "ready" after the first write
//   roots                                 prints Workspace::configured_root()
//                                         ("none" when absent) and
//                                         Workspace::root(), one a line
//   hold-job <script>                     starts `sh -c <script>` in a job of
//                                         its own, prints "ready" and waits
//                                         (for the test to kill it)
//   join-group <pgid>                     moves itself into process group
//                                         <pgid>, prints "ready" and waits
//   threads-and-session <file> <ended>    runs four threads, starts `sleep
//                                         300` in a session of its own and
//                                         writes its id to <file>; with
//                                         <ended> "yes" its first thread
//                                         then ends while the others go on
//                                         (the process shows as ended), else
//                                         it waits (for the test to kill it)
//   run-without-threads                   runs `sh -c "exit 0"` through
//                                         run_with_timeout with too little
//                                         address space left for a thread
//                                         stack; prints the answer, then the
//                                         open descriptors before and after
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include "paths/atomic_write.h"
#include "paths/workspace.h"
#include "platform/process.h"
#include "process/run_with_timeout.h"
#include "support.h"

namespace {

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int print(size_t out_bytes, size_t err_bytes) {
  const size_t chunk = 4096 + 123;  // not a multiple of the readers' chunk
  size_t out_done = 0, err_done = 0;
  std::string buffer;
  while (out_done < out_bytes || err_done < err_bytes) {
    for (auto [fd, done, total] : {std::tuple{1, &out_done, out_bytes}, std::tuple{2, &err_done, err_bytes}}) {
      size_t n = std::min(chunk, total - *done);
      if (n == 0) continue;
      buffer.resize(n);
      for (size_t i = 0; i < n; ++i) buffer[i] = tarn::foundation_test::pattern_byte(*done + i);
      if (!write_all(fd, buffer.data(), n)) return 1;
      *done += n;
    }
  }
  return 0;
}

int atomic_loop(const char* target, size_t size) {
  const std::string a(size, 'a'), b(size + size / 2, 'b');
  for (unsigned long round = 0;; ++round) {
    auto written = tarn::write_file_atomically(target, round % 2 ? b : a);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.message().c_str());
      return 1;
    }
    if (round == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

// A process with threads of its own that started a process in a session of
// its own; its first thread may end before the others.
int threads_and_session(const char* file, bool first_ends) {
  for (int i = 0; i < 4; ++i)
    std::thread([] {
      for (;;) ::pause();
    }).detach();
  const pid_t sleeper = ::fork();
  if (sleeper < 0) return 1;
  if (sleeper == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string part = std::string(file) + ".part";
  FILE* out = std::fopen(part.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%d\n", static_cast<int>(sleeper));
  std::fclose(out);
  if (std::rename(part.c_str(), file) != 0) return 1;
  if (first_ends) ::pthread_exit(nullptr);
  for (;;) ::pause();
}

// Plays the application that is ended abruptly while a job's owner still
// holds it.
int hold_job(const char* script) {
  auto job = tarn::create_kill_on_close_job();
  if (!job) return 1;
  auto child = tarn::spawn_child(tarn::ChildCommand{"/bin/sh", {"-c", script}, std::nullopt, {}}, *job,
                                 tarn::SpawnOptions{tarn::StdStream::Null, tarn::StdStream::Null});
  if (!child) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

int run_without_threads() {
  auto statm = tarn::foundation_test::read_text("/proc/self/statm");
  if (!statm) return 1;
  const rlim_t used = std::stoull(*statm) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  // Room for small allocations, not for a thread stack (2 MiB or more).
  const rlimit limit{used + 1024 * 1024, used + 1024 * 1024};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 1;
  const int before = open_descriptors();
  std::string answer;
  try {
    auto result = tarn::run_with_timeout(tarn::ChildCommand{"/bin/sh", {"-c", "exit 0"}, std::nullopt, {}}, 30);
    answer = result ? "exit " + std::to_string(result->exit_code) : result.message();
  } catch (const std::exception& e) {
    answer = std::string("threw: ") + e.what();
  }
  std::printf("%s\n%d\n%d\n", answer.c_str(), before, open_descriptors());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "print") == 0) return print(std::stoull(argv[2]), std::stoull(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "atomic-loop") == 0) return atomic_loop(argv[2], std::stoull(argv[3]));
  if (argc == 2 && std::strcmp(argv[1], "roots") == 0) {
    const tarn::Workspace workspace;
    auto configured = workspace.configured_root();
    std::printf("%s\n%s\n", configured ? configured->c_str() : "none", workspace.root().c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "hold-job") == 0) return hold_job(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "run-without-threads") == 0) return run_without_threads();
  if (argc == 4 && std::strcmp(argv[1], "threads-and-session") == 0)
    return threads_and_session(argv[2], std::strcmp(argv[3], "yes") == 0);
  if (argc == 3 && std::strcmp(argv[1], "join-group") == 0) {
    if (::setpgid(0, static_cast<pid_t>(std::stol(argv[2]))) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: foundation_child print|atomic-loop|roots|hold-job|join-group|run-without-threads ...\n");
  return 2;
}
