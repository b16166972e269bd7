// The one reader of a child's output pipes.
#include "process/child_output.h"

#include <algorithm>

#include "platform/pipes.h"

namespace tarn {

using Clock = std::chrono::steady_clock;

void LineSplitter::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      on_line_(pending_);
      pending_.clear();
    } else {
      pending_.push_back(c);
    }
  }
  if (pending_.size() > pending_limit_) pending_.erase(0, pending_.size() - pending_limit_);
}

void LineSplitter::finish() {
  if (!pending_.empty()) on_line_(pending_);
  pending_.clear();
}

ChildOutput::ChildOutput(Child& child) : child_(&child) {
  streams_[0].fd = child.take_stdout();
  streams_[1].fd = child.take_stderr();
}

ChildOutput::ChildOutput(int stdout_fd, int stderr_fd) {
  streams_[0].fd = FileDescriptor(stdout_fd);
  streams_[1].fd = FileDescriptor(stderr_fd);
}

void ChildOutput::split_lines(OutputStream which, std::size_t chunk, std::size_t pending_limit,
                              LineSplitter::OnLine on_line) {
  Stream& stream = streams_[which == OutputStream::Stdout ? 0 : 1];
  stream.chunk = chunk;
  stream.lines.emplace(pending_limit, std::move(on_line));
}

std::string ChildOutput::take_tail(OutputStream which) {
  return std::move(streams_[which == OutputStream::Stdout ? 0 : 1].tail);
}

void ChildOutput::finish(Stream& stream) {
  stream.fd.reset();
  if (stream.lines) stream.lines->finish();
}

void ChildOutput::read_ready(Stream& stream) {
  char buffer[kReadChunk];
  const std::size_t wanted = std::min(stream.chunk, sizeof buffer);
  bool again = false;
  const auto read = read_some(stream.fd, buffer, wanted, &again);
  if (!read && again) return;
  if (!read || *read == 0) {  // the end of the stream, or a read error: what was read counts
    finish(stream);
    return;
  }
  const std::size_t n = *read;
  if (stream.lines) {
    stream.lines->feed(buffer, n);
    return;
  }
  std::string& tail = stream.tail;
  // Grow by doubling, but never past the limit plus one chunk. A request
  // below twice the current capacity would be rounded up to the double by
  // the library, so past half the cap the buffer goes straight to the cap.
  if (tail.size() + n > tail.capacity()) {
    constexpr std::size_t cap = kTailLimit + kReadChunk;
    const std::size_t wanted_capacity = std::max(tail.capacity() * 2, tail.size() + n);
    tail.reserve(wanted_capacity > cap / 2 ? cap : wanted_capacity);
  }
  tail.append(buffer, n);
  if (tail.size() > kTailLimit) tail.erase(0, tail.size() - kTailLimit);
}

ChildOutput::End ChildOutput::read(const Until& until) {
  for (;;) {
    if (until.stop && until.stop->load()) return End::Stopped;
    if (until.child_end && child_ended_) return End::ChildEnded;
    const bool open = streams_[0].fd.valid() || streams_[1].fd.valid();
    // With both streams ended only the child's end is left to wait for.
    if (!open && !(until.child_end && child_)) return End::Closed;
    std::optional<std::chrono::milliseconds> limit;
    if (until.deadline) {
      const auto now = Clock::now();
      if (now >= *until.deadline) return End::DeadlinePassed;
      limit = std::chrono::ceil<std::chrono::milliseconds>(*until.deadline - now);
    }
    if (until.stop) limit = limit ? std::min(*limit, until.slice) : until.slice;

    const FileDescriptor* pipes[] = {&streams_[0].fd, &streams_[1].fd};
    bool ready[2] = {false, false};
    const PipeWait wait = child_ ? child_->wait_outputs(pipes, ready, limit) : wait_pipes(pipes, ready, {}, limit);
    switch (wait) {
      case PipeWait::Readable:
        for (int i = 0; i < 2; ++i)
          if (ready[i] && streams_[i].fd.valid()) read_ready(streams_[i]);
        break;
      case PipeWait::Ended:
        child_ended_ = true;
        break;
      case PipeWait::TimedOut:
        break;
      case PipeWait::Failed:
        // Like a read error: both streams end with what was read.
        finish(streams_[0]);
        finish(streams_[1]);
        return End::Closed;
    }
  }
}

}  // namespace tarn
