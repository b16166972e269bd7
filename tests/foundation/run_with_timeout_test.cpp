// Short tool runs: time limits, output tails and what they leave behind.
#include <gtest/gtest.h>

#include "process/run_with_timeout.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;
using namespace std::chrono_literals;

ChildCommand shell(const std::string& script) { return ChildCommand{"/bin/sh", {"-c", script}, std::nullopt, {}}; }

std::string pattern_tail(std::size_t total, std::size_t keep) {
  std::string tail;
  for (std::size_t i = total - keep; i < total; ++i) tail += pattern_byte(i);
  return tail;
}

TEST(RunWithTimeout, KeepsExactlyTheLastMebibyteOfEachStream) {
  const std::size_t out_total = 5 * 1024 * 1024, err_total = 3000001;
  auto result = run_with_timeout(
      ChildCommand{FOUNDATION_CHILD, {"print", std::to_string(out_total), std::to_string(err_total)}, std::nullopt, {}},
      120);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->exit_code, 0);
  ASSERT_EQ(result->stdout_bytes.size(), 1048576u);
  ASSERT_EQ(result->stderr_bytes.size(), 1048576u);
  EXPECT_TRUE(result->stdout_bytes == pattern_tail(out_total, 1048576));
  EXPECT_TRUE(result->stderr_bytes == pattern_tail(err_total, 1048576));
}

TEST(RunWithTimeout, ShortOutputIsKeptWhole) {
  auto result = run_with_timeout(ChildCommand{FOUNDATION_CHILD, {"print", "10", "0"}, std::nullopt, {}}, 60);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->stdout_bytes, pattern_tail(10, 10));
  EXPECT_EQ(result->stderr_bytes, "");
}

TEST(RunWithTimeout, ExitCodeThreeIsAResult) {
  auto result = run_with_timeout(shell("printf out; printf err >&2; exit 3"), 60);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_bytes, "out");
  EXPECT_EQ(result->stderr_bytes, "err");
}

TEST(RunWithTimeout, MissingProgramGivesTheSystemsText) {
  auto result = run_with_timeout(ChildCommand{"/nonexistent/git", {"rev-parse", "HEAD"}, std::nullopt, {}}, 5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "No such file or directory");
  EXPECT_FALSE(result.timed_out());
}

TEST(RunWithTimeout, NeverEndingChildIsEndedAtItsLimitWithItsChildren) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  auto result = run_with_timeout(shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; exec sleep 1000"), 1.5);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "The operation timed out. Try again after checking the local tools.");
  EXPECT_TRUE(result.timed_out());
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s);
  auto grandchild = wait_for_pid_file(pid_file, 1s);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(process_gone_within(*grandchild, 30s));
}

TEST(RunWithTimeout, ChildLeavingItsOutputOpenIsReportedAndEnded) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  auto result = run_with_timeout(shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; exit 0"), 60);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "A child process kept its output open.");
  EXPECT_TRUE(result.timed_out());
  // About 2 s: the wait for the first reader; well below the 60 s limit.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 50s);
  auto grandchild = wait_for_pid_file(pid_file, 1s);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(process_gone_within(*grandchild, 30s));
}

TEST(RunWithTimeout, NothingTheChildStartedSurvivesANormalEnd) {
  // The grandchild lets go of the pipes but stays in the group: the end of
  // the job ends it.
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  auto result = run_with_timeout(
      shell("sleep 1000 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; echo done"), 60);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->stdout_bytes, "done\n");
  auto grandchild = wait_for_pid_file(pid_file, 1s);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(process_gone_within(*grandchild, 30s));
}

// Feeds `bytes` into a pipe from a thread and answers the read end.
int pipe_with(std::string bytes, std::thread& writer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  return fds[0];
}

TEST(ReadStreamTail, ReplacesInvalidSequencesIncludingOneCutAtTheFront) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"bad \xff byte, good \xc3\xa9", "bad \xEF\xBF\xBD byte, good \xc3\xa9"},
      // "é" (C3 A9) followed by exactly 1 MiB - 1 further bytes: the limit cuts
      // the sequence, its second byte is left at the front.
      {"\xc3\xa9" + std::string(1048575, 'x'), "\xEF\xBF\xBD" + std::string(1048575, 'x')},
  };
  for (auto& c : cases) {
    std::thread writer;
    int fd = pipe_with(c.bytes, writer);
    EXPECT_TRUE(read_stream_tail(fd) == c.text);
    writer.join();
  }
}

TEST(DrainPipeToChannel, SendsItsStreamAndDropsItSilentlyOnceTheReceiverIsGone) {
  auto channel = std::make_shared<OutputChannel>();
  std::thread writer;
  int fd = pipe_with("error text", writer);
  drain_pipe_to_channel(fd, OutputStream::Stderr, OutputChannel::Sender(channel));
  writer.join();
  auto message = channel->receive_for(1s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->first, OutputStream::Stderr);
  EXPECT_EQ(message->second, "error text");

  channel->close();
  fd = pipe_with("late", writer);
  drain_pipe_to_channel(fd, OutputStream::Stdout, OutputChannel::Sender(channel));
  writer.join();
  EXPECT_FALSE(channel->receive_for(10ms));
}

}  // namespace
}  // namespace tarn
