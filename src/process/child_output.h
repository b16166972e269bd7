#pragma once
// Reading a child's output on the calling thread: both pipes and the child's
// end are watched together, each stream is kept as its tail or split into
// lines as it arrives, and the reading stops at a deadline or a stop flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"

namespace tarn {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kTailLimit = 1024 * 1024;

enum class OutputStream { Stdout, Stderr };

// Splits bytes into lines at every carriage return or line feed; each line is
// handed over without its end, an empty one too. An unfinished line keeps
// only its last `pending_limit` bytes, cut after each piece fed.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  LineSplitter(std::size_t pending_limit, OnLine on_line)
      : pending_limit_(pending_limit), on_line_(std::move(on_line)) {}
  void feed(const char* data, std::size_t size);
  // The unfinished line, unless it is empty.
  void finish();

 private:
  std::size_t pending_limit_;
  OnLine on_line_;
  std::string pending_;
};

class ChildOutput {
 public:
  // Takes the piped outputs of `child`, which must outlive this reader.
  explicit ChildOutput(Child& child);
  // Bare pipes (-1 for none) with no child to watch; they belong to this
  // reader from here on.
  ChildOutput(int stdout_fd, int stderr_fd);

  // By default a stream is read 8 KiB at a time and its last 1 MiB kept.
  // This splits it into lines instead, read `chunk` bytes at a time.
  void split_lines(OutputStream which, std::size_t chunk, std::size_t pending_limit, LineSplitter::OnLine on_line);

  enum class End {
    Closed,          // both streams have ended (a failed read or wait ends them too)
    ChildEnded,      // the child has ended (only when asked for)
    DeadlinePassed,  // the deadline came first
    Stopped,         // the stop flag was seen set
  };
  struct Until {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Also answer as soon as the child has ended, streams open or not.
    bool child_end = false;
    // Checked before each wait and at least every `slice`.
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds slice{100};
  };
  // Reads whatever arrives until one of the ends. May be called again.
  End read(const Until& until);

  // The kept tail of a stream (empty for a split one).
  std::string take_tail(OutputStream which);

 private:
  struct Stream {
    FileDescriptor fd;
    std::size_t chunk = kReadChunk;
    std::optional<LineSplitter> lines;
    std::string tail;
  };
  // Reads once from a stream that poll found ready; its end closes it.
  void read_ready(Stream& stream);
  void finish(Stream& stream);
  Child* child_ = nullptr;
  bool child_ended_ = false;
  Stream streams_[2];
};

}  // namespace tarn
