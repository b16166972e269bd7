// Short tool runs with a time limit, and the readers that keep the tail of a
// child's output.
#include "process/run_with_timeout.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/utf8.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace tarn {

using namespace std::chrono_literals;

bool OutputChannel::Sender::send(OutputStream which, std::string bytes) const {
  std::lock_guard lock(channel_->mutex_);
  if (channel_->closed_) return false;
  channel_->queue_.emplace_back(which, std::move(bytes));
  channel_->ready_.notify_one();
  return true;
}

bool OutputChannel::Sender::receiver_gone() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->closed_;
}

std::optional<OutputChannel::Message> OutputChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void OutputChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

namespace {

// Reads `fd` to its end keeping the last 1 MiB, and closes it. With `sender`,
// waits for data in 100 ms slices and gives up once its receiver is gone.
std::string read_tail(int raw_fd, const OutputChannel::Sender* sender) {
  const FileDescriptor fd(raw_fd);
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    if (sender) {
      const ReadWait ready = wait_readable(fd, std::chrono::milliseconds(100));
      if (ready == ReadWait::TimedOut) {
        if (sender->receiver_gone()) break;
        continue;
      }
      if (ready == ReadWait::Failed) break;  // like a read error: keep what was read
    }
    const auto read = read_some(fd, chunk, sizeof chunk);
    if (!read || *read == 0) break;  // end of stream, or a read error: keep what was read
    const std::size_t n = *read;
    // Grow by doubling, but never past the limit plus one chunk. A request
    // below twice the current capacity would be rounded up to the double by
    // the library, so past half the cap the buffer goes straight to the cap.
    if (buffer.size() + n > buffer.capacity()) {
      constexpr size_t cap = kTailLimit + kReadChunk;
      size_t wanted = std::max(buffer.capacity() * 2, buffer.size() + n);
      buffer.reserve(wanted > cap / 2 ? cap : wanted);
    }
    buffer.append(chunk, n);
    if (buffer.size() > kTailLimit) buffer.erase(0, buffer.size() - kTailLimit);
  }
  return buffer;
}

}  // namespace

std::string read_pipe_tail(int fd) { return read_tail(fd, nullptr); }

std::string read_stream_tail(int fd) { return lossy_utf8(read_pipe_tail(fd)); }

void drain_pipe_to_channel(int fd, OutputStream which, OutputChannel::Sender sender) {
  std::string bytes = read_tail(fd, &sender);
  sender.send(which, std::move(bytes));
}

Result<ProcessOutput> run_with_timeout(const ChildCommand& command, double seconds) {
  auto job_result = create_kill_on_close_job();
  if (!job_result) return job_result.error();
  // Declared first so that it is dropped last: on every return path the
  // whole group is killed after everything else is done.
  JobHandle job = std::move(*job_result);

  auto spawned = spawn_child(command, job);
  if (!spawned) return spawned.error();
  Child child = std::move(*spawned);

  auto channel = std::make_shared<OutputChannel>();
  // The readers are detached: after a time-out a pipe may stay open in a
  // process outside our reach, and the answer must not wait for it. They
  // hold the channel themselves, and their sends fail once it is closed.
  struct CloseOnReturn {
    std::shared_ptr<OutputChannel> channel;
    ~CloseOnReturn() { channel->close(); }
  } close_on_return{channel};
  int out_fd = child.take_stdout(), err_fd = child.take_stderr();
  try {
    std::thread(drain_pipe_to_channel, out_fd, OutputStream::Stdout, OutputChannel::Sender(channel)).detach();
    out_fd = -1;
    std::thread(drain_pipe_to_channel, err_fd, OutputStream::Stderr, OutputChannel::Sender(channel)).detach();
    err_fd = -1;
  } catch (const std::system_error& e) {
    // A pipe without a reader could block the child: it is ended, with
    // everything it started, and the pipes not handed over are closed.
    for (int fd : {out_fd, err_fd}) FileDescriptor{fd}.reset();
    job->terminate(1);
    child.kill();
    (void)child.wait();
    return error(system_error_text(e.code().value()));
  }

  // Clamped so that the deadline cannot overflow the clock.
  const auto limit = std::chrono::duration<double>(std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, 1e9));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  int exit_code = 0;
  for (;;) {
    // Sleeps until the child ends or the deadline passes.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto polled = left.count() > 0 ? child.wait_for(left) : child.try_wait();
    if (!polled) {
      job->terminate(1);
      child.kill();
      (void)child.wait();
      return polled.error();
    }
    if (*polled) {
      exit_code = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      job->terminate(1);
      child.kill();
      (void)child.wait();
      return error(kTimedOutSentence);
    }
  }

  ProcessOutput output;
  output.exit_code = exit_code;
  for (int i = 0; i < 2; ++i) {
    auto message = channel->receive_for(2000ms);
    if (!message) {
      job->terminate(1);
      return error(kOutputKeptOpenSentence);
    }
    (message->first == OutputStream::Stdout ? output.stdout_bytes : output.stderr_bytes) = std::move(message->second);
  }
  return output;
}

}  // namespace tarn
