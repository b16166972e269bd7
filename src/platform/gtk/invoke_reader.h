#pragma once
// Reading the page's invoke messages away from the main thread.
//
// A message is JSON text {"name": ..., "args": {...}}. Its size is bounded
// before it is copied out of the web view, and it is parsed on a thread of
// its own, in arrival order, so that a large or wide message cannot stall the
// window. The largest message the page sends on purpose is save_results with
// the base64 picture of the results view, which that command takes up to
// 48 MiB (a larger one gets its own refusal there); 64 MiB leaves room for
// the other arguments and for JSON escapes.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

namespace tarn::gtk {

inline constexpr std::size_t kInvokeMessageLimit = 64u << 20;

// "The call is larger than the 64 MiB that Tarn reads."
std::string invoke_too_large_sentence();

struct InvokeMessage {
  std::string name;
  Json args;  // an object; {} when the message had none or null
};

// Parses one message; the error is the caller's refusal sentence.
Result<InvokeMessage> read_invoke_message(std::string_view text);

// Overwrites a message's text (a call may carry a password) and frees it.
void wipe_message_text(std::string& text);

// One reader thread, started with the first message and owned by the reader;
// `done` runs on it. finish() (or the reader's end) lets the thread read what
// is queued and joins it.
class InvokeReader {
 public:
  using Done = std::function<void(Result<InvokeMessage>)>;
  InvokeReader() : InvokeReader(Queue::make()) {}
  ~InvokeReader() { finish(); }
  InvokeReader(const InvokeReader&) = delete;
  InvokeReader& operator=(const InvokeReader&) = delete;

  // Queues a message for the thread; a message after finish() is dropped.
  void read(std::string text, Done done);
  // No more messages: the thread reads what is queued, ends and is joined
  // here. Not to be called from `done` (the thread cannot join itself); the
  // shell calls it on the main thread when its loop has ended.
  void finish();

 private:
  using Queue = Channel<std::pair<std::string, Done>>;
  explicit InvokeReader(Queue::Ends ends) : sender_(std::move(ends.sender)), receiver_(std::move(ends.receiver)) {}
  void loop();
  void read_one(std::pair<std::string, Done>& item);
  Queue::Sender sender_;
  Queue::Receiver receiver_;  // taken from by the thread, which the reader joins before it goes
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace tarn::gtk
