// Short tool runs: time limits, output tails and what they leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <vector>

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
}

// Each child starts a grandchild (sleep) that stays in its group and writes
// the grandchild's process id to a file; whatever the ending, the grandchild
// must be gone afterwards.
TEST(RunWithTimeout, NothingTheChildStartedSurvives) {
  struct Case {
    const char* name;
    std::string script;  // {pid} is the file for the grandchild's id
    double limit;
    std::optional<std::string> sentence;  // none: a normal result
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"never ends", "sleep 1000 & echo $! > {pid}; exec sleep 1000", 1.5,
       "The operation timed out. Try again after checking the local tools.", 1500ms},
      // Exits at once while the grandchild holds the inherited output pipe:
      // answered after the 2 s wait for the first reader.
      {"keeps its output open", "sleep 1000 & echo $! > {pid}; exit 0", 60, "A child process kept its output open.",
       1900ms},
      // The grandchild lets go of the pipes but stays in the group.
      {"ends normally", "sleep 1000 >/dev/null 2>&1 & echo $! > {pid}; echo done", 60, std::nullopt, 0ms},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto pid_file = dir / "grandchild";
    std::string script = c.script;
    script.replace(script.find("{pid}"), 5, "'" + pid_file.string() + "'");
    const auto started = std::chrono::steady_clock::now();
    auto result = run_with_timeout(shell(script), c.limit);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.sentence) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.message(), *c.sentence) << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.message();
      EXPECT_EQ(result->stdout_bytes, "done\n");
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 50s) << c.name;
    auto grandchild = wait_for_pid_file(pid_file, 5s);
    ASSERT_TRUE(grandchild) << c.name;
    EXPECT_TRUE(process_gone_within(*grandchild, 30s)) << c.name;
  }
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A grandchild that left the job's session keeps the output pipe open: the
// answer comes after 2 s as usual, the job ends the grandchild all the same,
// and the reader threads let go of their pipes.
TEST(RunWithTimeout, ReadersLetGoOfAPipeHeldOutsideTheJob) {
  TempDir dir;
  const auto pid_file = dir / "escaped";
  const int before = open_descriptors();
  auto result = run_with_timeout(
      shell("setsid sh -c 'echo $$ > \"$0\"; exec sleep 1000' '" + pid_file.string() + "' & exit 0"), 60);
  auto escaped = wait_for_pid_file(pid_file, 30s);
  ASSERT_TRUE(escaped);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "A child process kept its output open.");
  int open_now = open_descriptors();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       open_now > before && std::chrono::steady_clock::now() < until; open_now = open_descriptors()) {
    std::this_thread::sleep_for(10ms);
  }
  const bool gone = process_gone_within(*escaped, 30s);
  if (!gone) ::kill(*escaped, SIGKILL);
  EXPECT_TRUE(gone) << "the process that left the session is still running";
  EXPECT_LE(open_now, before) << "descriptors still open";
}

// The output is read on the calling thread: with too little address space
// left for a thread stack the run still answers, and no descriptor is left
// open.
TEST(RunWithTimeout, NeedsNoThreadOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child caps its address space, within which the address sanitizer cannot start";
#endif
  auto result = run_with_timeout(ChildCommand{FOUNDATION_CHILD, {"run-without-threads"}, std::nullopt, {}}, 60);
  ASSERT_TRUE(result.ok()) << result.message();
  std::istringstream lines(result->stdout_bytes);
  std::string answer, before, after;
  std::getline(lines, answer);
  std::getline(lines, before);
  std::getline(lines, after);
  EXPECT_EQ(answer, "exit 0") << result->stderr_bytes;
  EXPECT_EQ(after, before);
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

// Output memory stays within 1 MiB plus one 8 KiB chunk per stream, whatever
// pieces the writer delivers: the buffer (handed back whole) never grew past
// it.
TEST(ReadPipeTail, BufferNeverGrowsPastTheLimitPlusOneChunk) {
  const std::string bytes = pattern_tail(5 * 1024 * 1024 + 77, 5 * 1024 * 1024 + 77);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{8192}, std::size_t{65536}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, fd = fds[1]] {
      for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, std::min(piece, bytes.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const std::string tail = read_pipe_tail(fds[0]);
    writer.join();
    EXPECT_TRUE(tail == bytes.substr(bytes.size() - kTailLimit)) << piece;
    EXPECT_LE(tail.capacity(), kTailLimit + kReadChunk) << piece;
  }
}

// One stream split into lines (every line end counts, an empty line too, the
// last one without an end as well), the other kept as its tail.
TEST(ChildOutput, SplitsOneStreamIntoLinesAndKeepsTheOthersTail) {
  std::thread out_writer, err_writer;
  ChildOutput output(pipe_with("one\r\n\rtwo\nlast", out_writer), pipe_with("error text", err_writer));
  std::vector<std::string> lines;
  output.split_lines(OutputStream::Stdout, 3, kTailLimit, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(output.read({.deadline = std::chrono::steady_clock::now() + 30s}), ChildOutput::End::Closed);
  out_writer.join();
  err_writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "", "two", "last"}));
  EXPECT_EQ(output.take_tail(OutputStream::Stderr), "error text");
  EXPECT_EQ(output.take_tail(OutputStream::Stdout), "");
}

// A pipe that stays open: the stop flag and the deadline each end the read,
// and a later read picks up where it stopped.
TEST(ChildOutput, StopFlagAndDeadlineEndAReadOfAPipeThatStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChildOutput output(fds[0], -1);
  std::vector<std::string> lines;
  output.split_lines(OutputStream::Stdout, 1024, 8, [&](std::string_view line) { lines.emplace_back(line); });
  const std::string written = "first\nunfinished line";
  ASSERT_EQ(::write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  std::atomic<bool> stop{true};
  EXPECT_EQ(output.read({.deadline = std::nullopt, .child_end = false, .stop = &stop}), ChildOutput::End::Stopped);
  stop = false;
  EXPECT_EQ(output.read({.deadline = std::chrono::steady_clock::now() + 50ms, .child_end = false, .stop = &stop, .slice = 10ms}),
            ChildOutput::End::DeadlinePassed);
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
  ::close(fds[1]);
  EXPECT_EQ(output.read({.deadline = std::chrono::steady_clock::now() + 30s}), ChildOutput::End::Closed);
  // The unfinished line kept only its last 8 bytes.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "hed line"}));
}

// The child's end is answered while a process it left holds both pipes;
// after that only the pipes are watched, until the job ends that process.
TEST(ChildOutput, AnswersTheChildsEndWhileAProcessItLeftKeepsThePipesOpen) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job.ok()) << job.message();
  auto child = spawn_child(shell("sleep 300 & echo ready; echo problem >&2; exit 3"), *job);
  ASSERT_TRUE(child.ok()) << child.message();
  ChildOutput output(*child);
  const auto soon = [] { return std::chrono::steady_clock::now() + 30s; };
  EXPECT_EQ(output.read({.deadline = soon(), .child_end = true}), ChildOutput::End::ChildEnded);
  EXPECT_EQ(child->try_wait()->value_or(-1), 3);
  EXPECT_EQ(output.read({.deadline = std::chrono::steady_clock::now() + 200ms}), ChildOutput::End::DeadlinePassed);
  (*job)->terminate(1);
  EXPECT_EQ(output.read({.deadline = soon()}), ChildOutput::End::Closed);
  EXPECT_EQ(output.take_tail(OutputStream::Stdout), "ready\n");
  EXPECT_EQ(output.take_tail(OutputStream::Stderr), "problem\n");
}

}  // namespace
}  // namespace tarn
