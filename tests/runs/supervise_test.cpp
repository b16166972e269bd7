// Progress lines, the failure text, error-output filtering, the option
// listing, the plan, and supervise_benchmark with small scripted benchmarks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "../support/escape.h"
#include "../support/fake_shell.h"
#include "runner/run_context.h"
#include "runner/run_driver.h"
#include "runs_support.h"

namespace tarn {
namespace {

using testing::FakeShell;
using testing::TempDir;

// Each context gets a new RunState, so cancel requests and job handles from one case never reach
// the next. root defaults to "." for tests that never start a program.
RunContext make_context(const std::shared_ptr<FakeShell>& shell, const std::filesystem::path& root = ".") {
  RunContext context;
  context.shell = shell;
  context.state = std::make_shared<RunState>();
  context.root = root;
  return context;
}

// Maps JSON null to nullopt, so an absent seconds-per-point can be compared directly with the
// table's optional.
std::optional<double> as_optional(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<double>();
}

// The first "N%" in a line, with no space before the sign, gives base + min(N/100, 1) * span. For
// example, 37% with span 0.95 gives 0.3515, and 250% or a number too large for a double clamps to
// 0.95. The ETA is the trimmed text after "ETA:", up to any " (" part. secondsPerPoint is set only
// for a positive number, so 0, -1 and "abc" give null. "100 %" has a space before the sign and
// gives no event.
TEST(HandleBenchmarkLine, Table) {
  struct Case {
    std::string line;
    bool event;
    double fraction;
    std::string eta;
    std::optional<double> seconds_per_point;
  };
  const std::vector<Case> cases = {
      {"  37% | ETA: 5m 12s (3.2 s/pt)", true, 0.3515, "5m 12s", 3.2},
      {"45%", true, 0.4275, "", std::nullopt},
      {"100 %", false, 0, "", std::nullopt},
      {"12% | ETA: 1m (0 s/pt)", true, 0.114, "1m", std::nullopt},
      {"12% | ETA: 1m (-1 s/pt)", true, 0.114, "1m", std::nullopt},
      {"12% | ETA: 1m (abc s/pt)", true, 0.114, "1m", std::nullopt},
      {"12% | ETA:   7s   ", true, 0.114, "7s", std::nullopt},
      {"250% done", true, 0.95, "", std::nullopt},
      {std::string(400, '9') + "% beyond any double", true, 0.95, "", std::nullopt},
      {"no percent here (2 s/pt)", false, 0, "", std::nullopt},
      {"   \t", false, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto shell = std::make_shared<FakeShell>();
    RunContext context = make_context(shell);
    context.progress_base = 0;
    context.progress_span = 0.95;
    handle_benchmark_line(context, c.line);
    auto events = shell->events_named("run:progress");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.line;
    if (!c.event) continue;
    const Json& p = events[0].payload;
    EXPECT_NEAR(p["fraction"].get<double>(), c.fraction, 1e-9) << c.line;
    EXPECT_EQ(p["eta"], c.eta) << c.line;
    EXPECT_EQ(as_optional(p["secondsPerPoint"]), c.seconds_per_point) << c.line;
    // The payload keeps its keys in insertion order, and fraction comes first.
    EXPECT_EQ(p.begin().key(), "fraction");
  }
}

// Each non-empty line is stored right-trimmed in output_tail, whether or not it reports progress.
// The 20% line still sends an event, but that event repeats the earlier 0.6 because the fraction
// never falls.
TEST(HandleBenchmarkLine, TailKeepsTrimmedLinesAndFractionNeverFalls) {
  auto shell = std::make_shared<FakeShell>();
  RunContext context = make_context(shell);
  context.progress_span = 1;
  handle_benchmark_line(context, "60% |  \t ");
  handle_benchmark_line(context, "20%");
  handle_benchmark_line(context, "");
  handle_benchmark_line(context, "100 %");
  auto events = shell->events_named("run:progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[1].payload["fraction"].get<double>(), 0.6);
  EXPECT_EQ(context.output_tail, (std::deque<std::string>{"60% |", "20%", "100 %"}));

  for (int i = 0; i < 50; ++i) push_output_tail(context, "line " + std::to_string(i));
  ASSERT_EQ(context.output_tail.size(), 40u);
  EXPECT_EQ(context.output_tail.front(), "line 10");

  // A NaN stored fraction does not block progress. The call with 2.0 is clamped to 1.0, and the
  // later 0.5 cannot lower it again.
  context.progress_fraction = NAN;
  report_run_progress(context, 2.0, "soon");
  EXPECT_EQ(context.progress_fraction, 1.0);
  report_run_progress(context, 0.5, "");
  EXPECT_EQ(context.progress_fraction, 1.0);
  auto last = shell->events_named("run:progress").back().payload;
  EXPECT_EQ(json_text(last), "{\"fraction\":1,\"eta\":\"\",\"secondsPerPoint\":null}");
}

// The text is the exit code, then the hint picked by the perf_event_paranoid line, then the tail
// joined by line feeds after a blank line. The size check pins the hint at 124 bytes.
TEST(BenchmarkFailureText, CounterHintExact) {
  std::deque<std::string> tail = {"Measuring...", "Error: perf_event_paranoid is 4"};
  const std::string hint =
      "\n\nTarn needs access to the system-wide hardware performance counters. Ask an administrator to allow that "
      "access, then retry.";
  EXPECT_EQ(hint.size(), 124u);
  EXPECT_EQ(benchmark_failure_text(2, tail),
            "The benchmark exited with code 2." + hint + "\n\nMeasuring...\nError: perf_event_paranoid is 4");
}

TEST(BenchmarkFailureText, CounterAccessHintExactAndLastTwelveLines) {
  std::deque<std::string> tail;
  for (int i = 0; i < 20; ++i) tail.push_back("line " + std::to_string(i));
  tail.push_back("RDMSR failed; Permission denied");
  std::string text = benchmark_failure_text(-1073741819, tail);
  const std::string hint =
      "\n\nTarn could not read the memory controller's counters, which needs counter access rights on Linux. Close "
      "the app, start Tarn as root or as a user granted \u2018CAP_PERFMON\u2019 or \u2018CAP_SYS_RAWIO\u2019, then "
      "retry.";
  // The size is 208 bytes because each curly quote takes three bytes in UTF-8.
  EXPECT_EQ(hint.size(), 208u);
  std::string expected = "The benchmark exited with code -1073741819." + hint + "\n\n";
  for (int i = 9; i < 20; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "RDMSR failed; Permission denied";
  EXPECT_EQ(text, expected);

  // An empty tail still leaves the blank separator after the first sentence.
  EXPECT_EQ(benchmark_failure_text(1, {}), "The benchmark exited with code 1.\n\n");
}

// Every text the benchmark's output carries into an event is cut at
// kEventTextBytes, between two characters: here the cut falls inside a
// three-byte character, which is left out whole.
TEST(EventTexts, CutBetweenCharactersAtTheLimit) {
  // The three-byte character starts one byte before kEventTextBytes and so crosses the limit. The
  // megabyte of 'y' after it checks that nothing past the cut is kept.
  const std::string huge = std::string(kEventTextBytes - 1, 'x') + "\xE2\x82\xAC" + std::string(1 << 20, 'y');
  const std::string cut(kEventTextBytes - 1, 'x');
  auto shell = std::make_shared<FakeShell>();
  RunContext context = make_context(shell);
  // The four calls cover every path that puts benchmark text into an event: a parsed line, both
  // progress reporters and the stage event.
  handle_benchmark_line(context, "5% | ETA: " + huge + " (2 s/pt)");
  report_run_progress(context, 0.5, huge);
  emit_run_progress(shell, 0.5, huge, 1.0);
  emit_run_stage(shell, huge, huge, StageProgress::Determinate);
  auto progress = shell->events_named("run:progress");
  ASSERT_EQ(progress.size(), 3u);
  for (const auto& event : progress) EXPECT_EQ(event.payload["eta"], cut);
  // The line was still read whole: its seconds per point lie past the cut.
  EXPECT_EQ(progress[0].payload["secondsPerPoint"], 2.0);
  auto stages = shell->events_named("run:stage");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].payload["text"], cut);
  EXPECT_EQ(stages[0].payload["detail"], cut);
  // The failure text quotes each of its lines up to the same limit; the hint
  // is still chosen from the whole line.
  EXPECT_EQ(benchmark_failure_text(1, {"first", huge + " permission denied"}),
            "The benchmark exited with code 1.\n\nTarn needs access to the system-wide hardware performance "
            "counters. Ask an administrator to allow that access, then retry.\n\nfirst\n" +
                cut);
}

// filtered_error_lines drops blank and whitespace-only lines and the job-control messages from
// bash, sh and zsh. It keeps indentation and other text exactly.
TEST(FilteredErrorLines, DropsBlankAndJobControlLines) {
  std::string text =
      "bash: no job control in this shell\n   \nreal error\r\nsh: cannot set terminal process group (1)\n"
      "  indented  \nzsh: job control turned off\nlast";
  EXPECT_EQ(filtered_error_lines(text), (std::vector<std::string>{"real error", "  indented  ", "last"}));
  // A carriage return goes only when a line feed follows it.
  EXPECT_EQ(filtered_error_lines("one\r\ntwo\r"), (std::vector<std::string>{"one", "two\r"}));
}

// Options count only as whole words. Whitespace separates words, including no-break, em and
// ideographic spaces. "[--multiseq]" and "--profile=yes" do not count. A listed "--no-profile"
// leaves profile false even when "--profile" is also listed.
TEST(BenchmarkOptions, Table) {
  struct Case {
    std::string help;
    bool profile;
    bool multiseq;
  };
  const std::vector<Case> cases = {
      {"usage: tarn [--multiseq] --profile --folder=DIR", true, false},
      {"  --multiseq\n  --profile\n  --no-profile\n", false, true},
      {"--profile=yes --multiseq", false, true},
      {"--PROFILE\t--multiseq\u00a0--profile", true, true},
      {"x\u2003--multiseq\u3000y", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto o = parse_benchmark_options(c.help);
    EXPECT_EQ(o.profile, c.profile) << c.help;
    EXPECT_EQ(o.multiseq, c.multiseq) << c.help;
  }
}

// Giving no tier plans the same as Standard, which benchmark_tier_name also reports as "standard".
// Lite has a tenth of Standard's points and Detailed has four times as many. Points times seconds
// per point gives 3600 for Lite, 21600 for Standard, 86400 for Detailed and 240 for Quick.
TEST(RunPlanTable, PointsAndSeconds) {
  struct Case {
    RunMode mode;
    std::optional<RunTier> tier;
    std::string json;
  };
  const std::vector<Case> cases = {
      {RunMode::Full, RunTier::Lite,
       "{\"totalPoints\":765,\"secondsPerPoint\":4.705882352941177,\"measurementFraction\":0.95}"},
      {RunMode::Full, RunTier::Standard,
       "{\"totalPoints\":7650,\"secondsPerPoint\":2.823529411764706,\"measurementFraction\":0.95}"},
      {RunMode::Full, std::nullopt,
       "{\"totalPoints\":7650,\"secondsPerPoint\":2.823529411764706,\"measurementFraction\":0.95}"},
      {RunMode::Full, RunTier::Detailed,
       "{\"totalPoints\":30600,\"secondsPerPoint\":2.823529411764706,\"measurementFraction\":0.95}"},
      {RunMode::Quick, RunTier::Detailed,
       "{\"totalPoints\":19,\"secondsPerPoint\":12.631578947368421,\"measurementFraction\":0.95}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(run_plan_json(run_plan(c.mode, c.tier))), c.json);
  EXPECT_STREQ(benchmark_tier_name(std::nullopt), "standard");
  EXPECT_STREQ(benchmark_tier_name(RunTier::Lite), "lite");
}

// The sleeps below last an hour, longer than the test may run: a sleeper
// that a stop does not wake makes the test time out.
constexpr std::chrono::hours kLongerThanTheTest{1};

// With the stop already requested, the call returns false at once instead of sleeping the hour.
TEST(SleepUnlessStopped, AStopRequestedBeforeAnswersAtOnce) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), kLongerThanTheTest));
}

// The first call runs its full 20 ms without a stop and returns true. The thread records its id so
// the test can wait until the kernel shows it blocked.
TEST(SleepUnlessStopped, AStopRequestWakesTheSleeperAtOnce) {
  std::stop_source source;
  EXPECT_TRUE(sleep_unless_stopped(source.get_token(), std::chrono::milliseconds(20)));
  bool answer = true;
  std::atomic<pid_t> sleeper_id{0};
  std::thread sleeper([&] {
    sleeper_id = ::gettid();
    answer = sleep_unless_stopped(source.get_token(), kLongerThanTheTest);
  });
  // Stopped once the sleeper is blocked in its wait, so that the request has
  // to wake it.
  EXPECT_TRUE(testing::wait_until([&] { return sleeper_id != 0 && testing::thread_asleep(sleeper_id); },
                                  std::chrono::seconds(60)));
  source.request_stop();
  sleeper.join();
  EXPECT_FALSE(answer);
  // A token that has already stopped keeps answering false without sleeping.
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), kLongerThanTheTest));
}

// ---------------------------------------------------------------------------
// supervise_benchmark with scripted benchmarks

class SuperviseTest : public ::testing::Test {
 protected:
  // Each test gets a new FakeShell, so event lists never carry over between tests.
  void SetUp() override {
    shell = std::make_shared<FakeShell>();
    root = dir.path();
  }
  // Writes the scripted checkout and points TARN_ROOT at it, so the run's workspace finds this
  // script's programs. The benchmark path is kept for the supervise calls.
  std::filesystem::path checkout(const std::string& body) {
    program = testing::make_script_checkout(root, body);
    testing::use_workspace(root);
    return program;
  }
  // Clearing settle_pending skips the settle wait of the first child, except in the tests that
  // turn it back on.
  RunContext context() {
    RunContext c = make_context(shell, root);
    c.settle_pending = false;
    return c;
  }

  TempDir dir;
  std::filesystem::path root, program;
  std::shared_ptr<FakeShell> shell;
};

// The script writes a, CR, b, CR LF and then c with no final newline. Each CR ends a line, CR LF
// counts as one break, and the unterminated c still becomes a line. With multiseq false, every
// "--multiseq" argument is removed. With profile true, "--profile" is added at the end. Other
// arguments keep their order.
TEST_F(SuperviseTest, LinesSplitAtCarriageReturnsAndArgumentsAdjusted) {
  checkout(
      "printf 'a\\rb\\r\\nc' \n"
      "for a in \"$@\"; do echo \"arg:$a\" >&2; done\n"
      "exit 0\n");
  RunContext c = context();
  c.multiseq = false;
  c.profile = true;
  EXPECT_TRUE(supervise_benchmark(c, "Stage text", program, {"--multiseq", "--folder=/x", "--multiseq", "--t"}));
  EXPECT_EQ(c.output_tail, (std::deque<std::string>{"a", "b", "c", "arg:--folder=/x", "arg:--t", "arg:--profile"}));
  auto stages = shell->events_named("run:stage");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(json_text(stages[0].payload),
            "{\"text\":\"Stage text\",\"detail\":\"Tarn is measuring in the background\",\"determinate\":true}");
  EXPECT_TRUE(shell->events_named("run:failed").empty());
}

// The failure event quotes both the progress line from standard output and the error line from
// standard error. It also takes the counter hint from the error line. The state's run_job is
// cleared afterwards and read under its mutex.
TEST_F(SuperviseTest, NonZeroExitReportsCounterHintAndTail) {
  checkout(
      "echo ' 10% | ETA: 1m (2 s/pt)'\n"
      "echo 'Error: perf_event_paranoid is 4' >&2\n"
      "exit 2\n");
  RunContext c = context();
  c.multiseq = true;
  EXPECT_FALSE(supervise_benchmark(c, "s", program, {}));
  auto failed = shell->events_named("run:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.get<std::string>(),
            "The benchmark exited with code 2.\n\nTarn needs access to the system-wide hardware performance "
            "counters. Ask an administrator to allow that access, then retry.\n\n 10% | ETA: 1m (2 s/pt)\n"
            "Error: perf_event_paranoid is 4");
  std::lock_guard lock(c.state->run_job_mutex);
  EXPECT_FALSE(c.state->run_job);
}

// Progress lines whose estimate is almost a mebibyte long (the most a line
// keeps of its start) give events of a few hundred bytes each.
TEST_F(SuperviseTest, EndlessEstimatesReachThePageCut) {
  // Each line carries about a million 'x' characters between "ETA: " and " (1 s/pt)".
  checkout(
      "for i in 10 20 30; do\n"
      "  printf '%s%% | ETA: ' \"$i\"; head -c 1000000 /dev/zero | tr '\\0' x; echo ' (1 s/pt)'\n"
      "done\n");
  RunContext c = context();
  EXPECT_TRUE(supervise_benchmark(c, "s", program, {}));
  auto progress = shell->events_named("run:progress");
  ASSERT_EQ(progress.size(), 3u);
  for (const auto& event : progress) {
    EXPECT_EQ(event.payload["eta"], std::string(kEventTextBytes, 'x'));
    EXPECT_LT(json_text(event.payload).size(), kEventTextBytes + 100);
  }
}

// When the program path does not exist, one run:failed event is sent, naming the start failure
// with the system's error text.
TEST_F(SuperviseTest, MissingProgramIsAStartFailure) {
  checkout("exit 0\n");
  RunContext c = context();
  EXPECT_FALSE(supervise_benchmark(c, "s", root / "absent-program", {}));
  auto failed = shell->events_named("run:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.get<std::string>(), "Could not start the benchmark: No such file or directory");
}

// The canceller waits for the stage event, which is sent before the settle, and then cancels
// during the hour-long settle. The script never runs, so its marker file is missing.
// settle_pending is cleared, and a cancel sends no run:failed event.
TEST_F(SuperviseTest, CancelDuringSettleStartsNothing) {
  checkout("touch \"$0.started\"\nexit 0\n");
  RunContext c = context();
  c.settle_pending = true;
  // Only the cancel can end this settle within the test's time.
  c.timings.settle = kLongerThanTheTest;
  std::thread canceller([&] {
    shell->wait_for({"run:stage"}, std::chrono::seconds(60));
    request_run_cancel(*c.state, RunOutput::Keep);
  });
  EXPECT_FALSE(supervise_benchmark(c, "s", program, {}));
  canceller.join();
  EXPECT_FALSE(c.settle_pending);
  EXPECT_FALSE(std::filesystem::exists(program.string() + ".started"));
  EXPECT_EQ(shell->events_named("run:stage").size(), 1u);
  EXPECT_TRUE(shell->events_named("run:failed").empty());
}

// With default timings, the first child waits at least one second before starting.
TEST_F(SuperviseTest, SettleWaitsAboutOneSecond) {
  checkout("exit 0\n");
  RunContext c = context();
  c.settle_pending = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(supervise_benchmark(c, "s", program, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Only the first child of a run settles.
  EXPECT_FALSE(c.settle_pending);
  // The next child neither settles nor waits for its watchdog's sleep slice
  // once it has exited: with both an hour long, it still ends.
  c.timings.settle = kLongerThanTheTest;
  c.timings.watchdog_period = kLongerThanTheTest;
  EXPECT_TRUE(supervise_benchmark(c, "s", program, {}));
}

// The cancel comes after the background sleeper's id is written. The sleeper belongs to the
// benchmark's process group, so it must end within five seconds. A cancel is neither a failure nor
// stale.
TEST_F(SuperviseTest, CancelEndsTheWholeGroupSilently) {
  std::filesystem::path pids = root / "pids";
  checkout("sleep 300 &\necho $! > '" + pids.string() + "'\necho 5%\nwait\n");
  RunContext c = context();
  std::thread canceller([&] {
    testing::wait_until([&] { return std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0; },
                        std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_run_cancel(*c.state, RunOutput::Keep);
  });
  EXPECT_FALSE(supervise_benchmark(c, "s", program, {}));
  canceller.join();
  pid_t sleeper = std::stoi(testing::read_text(pids));
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(sleeper); }, std::chrono::seconds(5)));
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  EXPECT_TRUE(shell->events_named("run:stale").empty());
}

// Processes a benchmark starts that leave its job (a session of their own, a
// cleared environment, a double fork with closed standard streams) are gone
// once supervise_benchmark answers, after a cancel and after a normal end.
TEST_F(SuperviseTest, ProcessesThatLeftTheBenchmarksJobEndWithIt) {
  // The loop runs once with a cancel and once with a normal exit. supervise_benchmark returns true
  // only for the normal exit. Any recorded process that survives is killed, so a failed check does
  // not leave it running past the test.
  for (bool cancel : {true, false}) {
    const std::filesystem::path pids = root / (cancel ? "cancel" : "end");
    std::filesystem::create_directories(pids);
    checkout(testing::escape_each_way_command(pids) + "\necho 5%\n" + (cancel ? "exec sleep 300\n" : "exit 0\n"));
    RunContext c = context();
    std::thread canceller([&] {
      if (!cancel) return;
      testing::wait_until([&] { return std::filesystem::exists(pids / "double-fork"); }, std::chrono::seconds(30));
      request_run_cancel(*c.state, RunOutput::Keep);
    });
    EXPECT_EQ(supervise_benchmark(c, "s", program, {}), !cancel);
    canceller.join();
    for (const char* form : testing::kEscapeForms) {
      const pid_t pid = std::stoi(testing::read_text(pids / form));
      const bool gone = testing::process_gone(pid);
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << form << (cancel ? " after a cancel" : " after the benchmark's end");
    }
    EXPECT_TRUE(shell->events_named("run:failed").empty());
  }
}

TEST_F(SuperviseTest, LeftoverHoldingTheOutputDoesNotHangTheRun) {
  std::filesystem::path pids = root / "pids";
  // The benchmark exits at once, but a process it started keeps both pipes
  // for longer than the test may run.
  checkout("sleep 3600 &\necho $! > '" + pids.string() + "'\necho done\nexit 0\n");
  RunContext c = context();
  // The result comes back even though the sleeper still holds both output pipes. The sleeper is
  // then ended as well.
  EXPECT_TRUE(supervise_benchmark(c, "s", program, {}));
  pid_t sleeper = std::stoi(testing::read_text(pids));
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(sleeper); }, std::chrono::seconds(5)));
}

// The pointer-chase program is removed once the script has recorded its own id. The watchdog then
// finds it missing and stops the benchmark after missing_limit. It sets the stale flag and sends
// one run:stale event instead of a run:failed event. The event's message names the benchmark
// program's path.
TEST_F(SuperviseTest, VanishedProgramsMakeTheRunStale) {
  std::filesystem::path pids = root / "pids";
  // The benchmark would outlast the test: only the watchdog ends it.
  checkout("echo $$ > '" + pids.string() + "'\necho 1%\nexec sleep 3600\n");
  RunContext c = context();
  std::thread remover([&] {
    testing::wait_until([&] { return std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0; },
                        std::chrono::seconds(30));
    std::filesystem::remove(root / "build" / "bin" / kPointerChaseProgram);
  });
  // The program checks every 10 s and fires after 15 s missing; shortened.
  c.timings.watchdog_period = std::chrono::milliseconds(20);
  c.timings.missing_limit = std::chrono::milliseconds(150);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(supervise_benchmark(c, "s", program, {}));
  auto took = std::chrono::steady_clock::now() - start;
  remover.join();
  EXPECT_GE(took, c.timings.missing_limit);
  EXPECT_TRUE(c.stale->load());
  auto stale = shell->events_named("run:stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].payload.get<std::string>(),
            "The benchmark stopped because " + program.string() + " was no longer there.");
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  pid_t child = std::stoi(testing::read_text(pids));
  EXPECT_TRUE(testing::process_gone(child));
}

// A stale flag set before the start does not turn a zero exit into failure. No run:stale event is
// sent, because only the watchdog's own finding sends one.
TEST_F(SuperviseTest, ExitZeroWhileStaleStillSucceeds) {
  checkout("exit 0\n");
  RunContext c = context();
  c.stale->store(true);
  EXPECT_TRUE(supervise_benchmark(c, "s", program, {}));
  EXPECT_TRUE(shell->events_named("run:stale").empty());
}

}  // namespace
}  // namespace tarn
