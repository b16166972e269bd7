#pragma once
// Short tool runs with a time limit and captured output, and the pipe readers
// that keep the last 1 MiB of a stream.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/process.h"
#include "process/child_output.h"

namespace tarn {

struct ProcessOutput {
  int exit_code = 0;
  std::string stdout_bytes;  // at most the last 1 MiB
  std::string stderr_bytes;  // at most the last 1 MiB
};

inline constexpr const char* kTimedOutSentence =
    "The operation timed out. Try again after checking the local tools.";
inline constexpr const char* kOutputKeptOpenSentence = "A child process kept its output open.";

// Runs `command` in its own kill-on-close job, standard input on /dev/null
// and both outputs piped, reading both until it exits or `seconds` pass:
// kTimedOutSentence when it did not exit in time, kOutputKeptOpenSentence
// when its outputs stayed open 2 s after it exited. When it returns, on every
// path, nothing the child started is left running.
Result<ProcessOutput> run_with_timeout(const ChildCommand& command, double seconds);

// Reads `fd` to its end in 8 KiB chunks, keeping the last 1 MiB; closes fd.
std::string read_pipe_tail(int fd);

// read_pipe_tail decoded as text with invalid UTF-8 replaced.
std::string read_stream_tail(int fd);

}  // namespace tarn
