#pragma once
// An unbounded first-in first-out channel between threads: any number of
// senders, one receiving side (which several threads may share). It ends once
// every sender is gone and every item was taken; once the receiver is closed
// or dropped, what is queued is dropped and later sends fail.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { reset(); }

    // False when the receiver is gone or this sender was reset (the item is
    // dropped).
    bool send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(item));
      }
      state_->changed.notify_one();
      return true;
    }

    bool receiver_gone() const {
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

    // This sender is gone: once no other is left the channel ends.
    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  struct Received {
    enum class Kind { Item, Timeout, Ended } kind = Kind::Timeout;
    T item{};
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The next item, or Timeout at `until`, or Ended once every sender is
    // gone and every item was taken.
    Received receive_until(std::chrono::steady_clock::time_point until) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, until, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }
    Received receive_for(std::chrono::steady_clock::duration limit) {
      return receive_until(std::chrono::steady_clock::now() + limit);
    }
    // Waits with no bound: an item, or Ended.
    Received receive() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }
    // An item if one is waiting, without waiting.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

    // The receiver is gone: what is queued is dropped and later sends fail.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Received take(std::unique_lock<std::mutex>&) {
      if (!state_->items.empty()) {
        Received received{Received::Kind::Item, std::move(state_->items.front())};
        state_->items.pop_front();
        return received;
      }
      if (state_->senders == 0) return {Received::Kind::Ended, T{}};
      return {Received::Kind::Timeout, T{}};
    }
    std::shared_ptr<State> state_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tarn
