#pragma once
// Short tool runs with a time limit and captured output, and the pipe readers
// that keep the last 1 MiB of a stream.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/process.h"

namespace tarn {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kTailLimit = 1024 * 1024;

struct ProcessOutput {
  int exit_code = 0;
  std::string stdout_bytes;  // at most the last 1 MiB
  std::string stderr_bytes;  // at most the last 1 MiB
};

inline constexpr const char* kTimedOutSentence =
    "The operation timed out. Try again after checking the local tools.";
inline constexpr const char* kOutputKeptOpenSentence = "A child process kept its output open.";

// Runs `command` in its own kill-on-close job, standard input on /dev/null
// and both outputs piped, polling every 20 ms until it exits or `seconds`
// pass: kTimedOutSentence when it did not exit in time, kOutputKeptOpenSentence
// when its outputs stayed open 2 s after it exited. When it returns, on every
// path, nothing the child started is left running.
Result<ProcessOutput> run_with_timeout(const ChildCommand& command, double seconds);

// Reads `fd` to its end in 8 KiB chunks, keeping the last 1 MiB; closes fd.
std::string read_pipe_tail(int fd);

enum class OutputStream { Stdout, Stderr };

// The channel between the reader threads and run_with_timeout: any number
// of senders, one receiver. Once the receiver is gone, sends fail silently.
class OutputChannel {
 public:
  using Message = std::pair<OutputStream, std::string>;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}
    // False when the receiver is gone.
    bool send(OutputStream which, std::string bytes) const;
    bool receiver_gone() const;

   private:
    std::shared_ptr<OutputChannel> channel_;
  };

  // Waits at most `timeout` for the next message.
  std::optional<Message> receive_for(std::chrono::milliseconds timeout);
  // The receiver is gone: later sends are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  bool closed_ = false;
};

// Body of each reader thread of run_with_timeout: reads `fd` to its end (a
// read error ends it too; what was read counts) keeping the last 1 MiB,
// closes it and sends (which, bytes). Once the receiver is gone it stops
// waiting for more (within 100 ms), so a pipe that a process outside the job
// keeps open does not hold the thread forever.
void drain_pipe_to_channel(int fd, OutputStream which, OutputChannel::Sender sender);

// read_pipe_tail decoded as text with invalid UTF-8 replaced.
std::string read_stream_tail(int fd);

}  // namespace tarn
