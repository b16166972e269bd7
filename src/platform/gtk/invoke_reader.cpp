/*
 * Invoke messages are read off the main thread. `read` queues the text and its `done` callback on
 * a channel, and the first call starts the one reader thread. `loop` takes each item in arrival
 * order, parses it with `read_invoke_message`, wipes the text and calls `done` on that thread.
 * `finish` resets the sender, so the loop drains what is queued, sees the channel end and returns,
 * and is then joined.
 */
#include "invoke_reader.h"

#include <string.h>

#include <system_error>

namespace tarn::gtk {

void wipe_message_text(std::string& text) {
  // The whole buffer, also what lies behind the current length.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  std::string().swap(text);
}

std::string invoke_too_large_sentence() { return "The call is larger than the 64 MiB that Tarn reads."; }

Result<InvokeMessage> read_invoke_message(std::string_view text) {
  // A text of exactly 67108864 bytes (64 << 20) still passes.
  if (text.size() > kInvokeMessageLimit) return error(invoke_too_large_sentence());
  auto parsed = parse_json_strict(text);
  const Error unreadable = error("The call could not be read.");
  if (!parsed.ok() || !parsed->is_object()) return unreadable;
  Json& message = parsed.value();
  auto name = message.find("name");
  auto args = message.find("args");
  if (name == message.end() || !name->is_string()) return unreadable;
  // A missing or null "args" becomes {}; an array, string or number is refused.
  if (args != message.end() && !args->is_object() && !args->is_null()) return unreadable;
  InvokeMessage out{name->get<std::string>(), Json::object()};
  if (args != message.end() && args->is_object()) out.args = std::move(*args);
  return out;
}

void InvokeReader::read(std::string text, Done done) {
  if (finished_) return;
  sender_.send({std::move(text), std::move(done)});
  // Only the first call starts the thread; later calls just queue.
  if (thread_.joinable()) return;
  try {
    thread_ = std::jthread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread: this message is read here, and the next call tries again.
    if (auto first = receiver_.try_receive()) read_one(*first);
  }
}

void InvokeReader::finish() {
  if (finished_) return;
  finished_ = true;
  // With the sender gone, `receive` yields a non-item once the queue is empty, which ends `loop`.
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

void InvokeReader::read_one(std::pair<std::string, Done>& item) {
  auto& [text, done] = item;
  auto message = read_invoke_message(text);
  wipe_message_text(text);
  done(std::move(message));
}

void InvokeReader::loop() {
  for (;;) {
    auto received = receiver_.receive();
    if (received.kind != Queue::Received::Kind::Item) return;  // finished, and every message was read
    read_one(received.item);
  }
}

}  // namespace tarn::gtk
