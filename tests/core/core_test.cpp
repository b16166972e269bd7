#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <limits>
#include <memory>
#include <vector>

#include "core/channel.h"
#include "core/json.h"
#include "core/parallel.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "core/utf8.h"

namespace tarn {
namespace {

using StringChannel = Channel<std::string>;
using Kind = StringChannel::Received::Kind;

// Items come in order from every sender; the channel ends only once every
// sender is gone and every item was taken, and waits time out before that.
TEST(Channel, EndsOnlyAfterTheLastSenderIsGoneAndEveryItemTaken) {
  auto [sender, receiver] = StringChannel::make();
  StringChannel::Sender second = sender;
  EXPECT_TRUE(sender.send("one"));
  EXPECT_TRUE(second.send("two"));
  sender.reset();
  auto first = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_EQ(first.kind, Kind::Item);
  EXPECT_EQ(first.item, "one");
  EXPECT_EQ(receiver.receive().item, "two");
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).kind, Kind::Timeout);

  // The last sender goes on another thread while the receiver waits with no
  // bound: the wait ends.
  std::thread last([s = std::move(second)]() mutable {
    EXPECT_TRUE(s.send("three"));
    s.reset();
  });
  EXPECT_EQ(receiver.receive().item, "three");
  EXPECT_EQ(receiver.receive().kind, Kind::Ended);
  last.join();
}

TEST(Channel, AClosedReceiverDropsWhatIsQueuedAndRefusesLaterSends) {
  auto [sender, receiver] = StringChannel::make();
  EXPECT_TRUE(sender.send("queued"));
  EXPECT_FALSE(sender.receiver_gone());
  receiver.close();
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send("late"));
  EXPECT_FALSE(receiver.try_receive());
  {
    auto dropped = StringChannel::make();
    StringChannel::Sender kept = dropped.sender;
    { StringChannel::Receiver gone = std::move(dropped.receiver); }
    EXPECT_FALSE(kept.send("after the receiver"));
  }
}

// The pool's workers share one queue: destroying the pool runs every task
// already posted, a task that throws included the ones after it.
TEST(TaskPool, RunsEveryPostedTaskBeforeItsWorkersEnd) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(3);
    for (int i = 0; i < 200; ++i)
      pool.post([&ran, i] {
        if (i % 50 == 0) throw std::runtime_error("a failing task");
        ++ran;
      });
  }
  EXPECT_EQ(ran.load(), 196);
}

// Finishing with a bound: a task still running keeps the pool from ending
// (the answer is false and the pool stays whole); once it returns, the rest
// of the queue runs, the workers are joined, and a late post is dropped.
TEST(TaskPool, FinishWithinWaitsForRunningTasksOnlyUpToItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  TaskPool pool(2);
  pool.post([&, released] {
    started.set_value();
    released.wait();
    ++ran;
  });
  started.get_future().wait();
  for (int i = 0; i < 10; ++i) pool.post([&ran] { ++ran; });

  EXPECT_FALSE(pool.finish_within(std::chrono::milliseconds(50)));
  release.set_value();
  EXPECT_TRUE(pool.finish_within(std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(pool.post([&ran] { ++ran; }));
  EXPECT_EQ(ran.load(), 11);
}

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
      {R"({"a":1} x)", false},
      {R"({"a":1}   )", true},
      {R"({"a":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;
  }
  EXPECT_EQ(parse_json_strict(R"({"k":1,"k":2})").message(), "duplicate key \"k\"");
}

// A wide object (the arguments of a call may hold any number of keys) is read
// in order, whole, and a repeated key is still found at its end.
TEST(StrictJson, WideObjectsKeepTheirOrderAndRefuseALateRepeat) {
  std::string text = "{\"list\":[1,{\"a\":[true,null]},\"s\"]";
  for (int i = 0; i < 200000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_json_strict(text + "}");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  ASSERT_EQ(parsed->size(), 200001u);
  EXPECT_EQ(parsed->begin().key(), "list");
  EXPECT_EQ(json_text((*parsed)["list"]), R"([1,{"a":[true,null]},"s"])");
  EXPECT_EQ(parsed->get_ref<const Json::object_t&>().back().first, "k199999");
  EXPECT_EQ((*parsed)["k123456"], 123456);
  EXPECT_EQ(parse_json_strict(text + ",\"k7\":0}").message(), "duplicate key \"k7\"");
  EXPECT_EQ(json_text(*parse_json_strict(R"({"b":{"x":1.5,"y":[]},"a":-2,"c":"t"})")),
            R"({"b":{"x":1.5,"y":[]},"a":-2,"c":"t"})");
  EXPECT_EQ(json_text(*parse_json_strict("[[],[[3]],{}]")), "[[],[[3]],{}]");
  EXPECT_EQ(json_text(*parse_json_strict("7")), "7");
}

TEST(JsonText, KeepsInsertionOrderAndWritesNonFiniteAsNull) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = json_number(std::numeric_limits<double>::quiet_NaN());
  j["mid"] = json_number(std::numeric_limits<double>::infinity());
  j["x"] = json_number(0.1);
  EXPECT_EQ(json_text(j), R"({"zeta":1,"alpha":null,"mid":null,"x":0.1})");
}

TEST(JsonText, WritesNumbersAsTheirShortestText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"}, {-3.0, "-3"}, {0.0, "0"}, {0.1, "0.1"}, {2.5, "2.5"},
      {1e300, "1e+300"}, {12.631578947368421, "12.631578947368421"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(json_number(c.value)), c.text) << c.value;
    Json nested = {{"a", Json::array({c.value})}};
    EXPECT_EQ(json_text(nested), std::string("{\"a\":[") + c.text + "]}");
  }
  Json pretty;
  pretty["peak"] = 40.0;
  EXPECT_EQ(json_pretty(pretty), "{\n  \"peak\": 40\n}");
}

TEST(ShortestDouble, RoundTrips) {
  for (double v : {0.1, 1.0 / 3.0, 5.0, 1e300, -2.5e-7, 123456.789}) {
    std::string t = shortest_double(v);
    EXPECT_EQ(std::stod(t), v) << t;
  }
  EXPECT_EQ(shortest_double(5.0), "5");
  EXPECT_EQ(shortest_double(0.1), "0.1");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80" "a", "\xEF\xBF\xBD" "a"},             // lone continuation byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // sequence cut at the end
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},         // cut in the middle
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(ParallelChunks, EveryIndexOnceWithAWorkerPerThread) {
  struct Case {
    size_t count, chunk, threads;
  } cases[] = {{0, 1, 8}, {1, 1, 8}, {24, 1, 8}, {100, 7, 3}, {1000, 64, 8}, {5, 10, 0}, {5, 0, 2}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> hits(c.count);
    std::atomic<int> workers{0};
    parallel_chunks(c.count, c.chunk, c.threads, [&]() -> ChunkWorker {
      ++workers;
      return [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) ++hits[i];
      };
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(hits[i].load(), 1) << c.count << " " << i;
    EXPECT_GE(workers.load(), 1);
    EXPECT_LE(workers.load(), static_cast<int>(std::max<size_t>(c.threads, 1)));
  }
}

// TRY is how errors travel up: it evaluates its expression once, moves the
// value out (a large value is never copied), and on failure returns the same
// error from the enclosing function before anything after it runs, also
// across Result types and for a Status.
struct CopyCounted {
  explicit CopyCounted(int* copies) : copies(copies) {}
  CopyCounted(CopyCounted&& other) noexcept = default;
  CopyCounted(const CopyCounted& other) : copies(other.copies) { ++*copies; }
  int* copies;
};

TEST(Try, YieldsTheMovedValueOrPassesTheErrorUpOnce) {
  int calls = 0;
  int copies = 0;
  std::vector<std::string> effects;
  auto counted = [&](bool ok) -> Result<CopyCounted> {
    ++calls;
    if (!ok) return error("counted failed");
    return CopyCounted(&copies);
  };
  auto status = [&](bool ok) -> Status {
    ++calls;
    return ok ? Status() : error("status failed");
  };
  auto caller = [&](bool counted_ok, bool status_ok) -> Result<std::string> {
    CopyCounted value = TRY(counted(counted_ok));
    effects.push_back("after value");
    TRY(status(status_ok));
    effects.push_back("after status");
    return std::string(value.copies == &copies ? "value" : "other");
  };

  struct Case {
    bool counted_ok, status_ok;
    const char* answer;  // the value, or the error's message
    int calls;
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      {true, true, "value", 2, {"after value", "after status"}},
      {false, true, "counted failed", 1, {}},
      {true, false, "status failed", 2, {"after value"}},
  };
  for (const Case& c : cases) {
    calls = 0;
    effects.clear();
    auto answer = caller(c.counted_ok, c.status_ok);
    EXPECT_EQ(answer.ok() ? *answer : answer.message(), c.answer);
    EXPECT_EQ(calls, c.calls) << c.answer;
    EXPECT_EQ(effects, c.effects) << c.answer;
  }
  EXPECT_EQ(copies, 0);

  // A move-only value comes out whole.
  auto owned = []() -> Result<int> {
    auto pointer = TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(7)));
    return *pointer;
  };
  EXPECT_EQ(*owned(), 7);
}

}  // namespace
TEST(DecodeUtf8, CharactersAndInvalidBytes) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x80\xAF", 0x202F, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xA0", 0xFFFD, 1},          // overlong space
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xE2\x80", 0xFFFD, 1},          // cut
      {"\x80", 0xFFFD, 1},              // stray continuation byte
  };
  for (const auto& c : cases) {
    const DecodedChar d = decode_utf8_at(c.text, 0);
    EXPECT_EQ(d.code, c.code) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
  }
}

TEST(Utf8Prefix, CutsBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string prefix;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a", 0, ""},
      {"a" + euro, 3, "a"},  // the euro sign would need bytes 2 to 4
      {"a" + euro, 4, "a" + euro},
      {"ab" + smile + "c", 5, "ab"},
      {"ab" + smile + "c", 6, "ab" + smile},
      {euro + euro, 5, euro},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " " << c.max_bytes;
    EXPECT_TRUE(is_valid_utf8(utf8_prefix(c.text, c.max_bytes)));
  }
}

TEST(TrimIf, UnicodeWhiteSpaceAndAsciiBlanks) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim_if(nbsp + " x y\t" + ideographic, is_unicode_white_space), "x y");
  EXPECT_EQ(trim_if(nbsp + "x" + nbsp, is_ascii_blank), nbsp + "x" + nbsp);
  EXPECT_EQ(trim_if(" \r\n", is_ascii_blank), "");
  EXPECT_EQ(trim_end_if("  x \n", is_ascii_blank), "  x");
  // An invalid byte is never white space, also at the end.
  EXPECT_EQ(trim_if("\xA0 x \xC2", is_unicode_white_space), "\xA0 x \xC2");
}

}  // namespace tarn
