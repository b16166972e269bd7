#pragma once
// The pieces that let the archive writer and reader work on several frames at
// once: reading or filling one frame while the ones before are encrypted or
// decrypted (several at a time, one per lane) and the one before those is
// written. Frames travel between the
// stages in order through bounded hand-overs, so memory stays at a few
// frames whatever the archive's size; every buffer is wiped when it is
// released.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"

namespace tarn {

// A heap buffer that overwrites its bytes with zeros when it is released.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::size_t size) : bytes_(new std::uint8_t[size]), size_(size) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~WipedBytes() { release(); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Overwrites the first `count` bytes with zeros.
  void wipe(std::size_t count);

 private:
  void release();
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// One frame on its way: its bytes and how many of them count, the end frame
// mark, or a failure that stands at this place in the stream.
struct FrameSlot {
  WipedBytes bytes;
  std::size_t length = 0;
  std::uint32_t number = 0;  // the frame's place in the archive
  bool end = false;
  std::optional<Error> failure;
};

// A bounded first-in first-out hand-over between two threads. `close` lets
// the taker drain what is left; `stop` wakes and refuses everyone at once.
template <class T>
class Handover {
 public:
  explicit Handover(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the hand-over is stopped (the item is dropped).
  bool push(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits for an item; none once stopped, or once closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
    if (stopped_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  // An item if one is waiting, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (stopped_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool stopped_ = false;
};

// A ring of frame buffers made as they are first needed, up to `limit`, and
// then reused: a short archive costs a buffer or two, a long one `limit`.
// Only one thread takes from a ring.
class BufferRing {
 public:
  BufferRing(std::size_t limit, std::size_t size) : returned_(limit), limit_(limit), size_(size) {}
  // A returned buffer, a new one while fewer than `limit` exist, or the next
  // one returned; none once stopped.
  std::optional<WipedBytes> take();
  // False once stopped.
  bool give_back(WipedBytes bytes) { return returned_.push(std::move(bytes)); }
  void stop() { returned_.stop(); }

 private:
  Handover<WipedBytes> returned_;
  std::size_t made_ = 0;
  std::size_t limit_;
  std::size_t size_;
};

}  // namespace tarn
