// The stand-in benchmark: its build, its command line, its files and the
// environment variables that steer it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/standin.h"

namespace fs = std::filesystem;
using tarn::testing::ProgramResult;
using tarn::testing::run_program;
using Env = std::map<std::string, std::string>;

namespace {

// Default environment for runs through the fixture: the tests below expect it to give
// COUNTER_SOURCE=synthetic in plotter.txt and a 40 GB/s peak, and a point time of 0 ms keeps
// sweeps of thousands of points short.
const Env kSynthetic = {{"TARN_STANDIN_SYNTHETIC", "1"}, {"TARN_STANDIN_POINT_MS", "0"}};

// The first map is taken by value, so the caller's map is untouched; keys in more overwrite equal
// keys, e.g. with(kSynthetic, {{"TARN_STANDIN_POINT_MS", "30"}}) keeps SYNTHETIC=1 and turns the
// point time from 0 into 30.
Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// Splits on '\n' only, so a '\r' stays in the line; a trailing newline adds no empty last line,
// and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches whole whitespace-separated tokens only, so "--profile" in the help text cannot satisfy a
// search for "--no-profile", nor the other way round.
bool has_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// A progress line read the way the run supervisor reads it: the digits right
// before the first "%", the text after "ETA: " up to "(", the number before
// " s/pt)".
struct Progress {
  // Stays -1 only on a default-constructed value; read_progress sets it on every line it returns.
  long percent = -1;
  std::string eta;
  // Left empty when the number before " s/pt)" is zero or negative, so an unknown rate is not read
  // as a real one.
  std::optional<double> seconds_per_point;
};

// Worked example: "Progress 25% ETA: 3s (0.03 s/pt)" gives percent 25, eta "3s" (trailing blanks
// trimmed before the '(') and 0.03, with the leading '(' stripped from the word. With no '(' after
// "ETA: ", the length passed to substr runs past the end and the ETA takes the rest of the line.
std::optional<Progress> read_progress(const std::string& line) {
  auto percent_at = line.find('%');
  if (percent_at == std::string::npos) return std::nullopt;
  size_t digits = percent_at;
  while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
  // No digit right before the '%': "ratio 100 %" is not a progress line and yields nothing.
  if (digits == percent_at) return std::nullopt;
  Progress p;
  p.percent = std::stol(line.substr(digits, percent_at - digits));
  if (auto eta = line.find("ETA: "); eta != std::string::npos) {
    std::string rest = line.substr(eta + 5, line.find('(', eta) - eta - 5);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    p.eta = rest;
  }
  if (auto spt = line.find(" s/pt)"); spt != std::string::npos) {
    std::string before = line.substr(0, spt);
    // When the prefix has no blank, find_last_of gives npos and npos + 1 wraps to 0, so the whole
    // prefix is the word.
    std::string word = before.substr(before.find_last_of(' ') + 1);
    if (!word.empty() && word[0] == '(') word.erase(0, 1);
    double value = std::stod(word);
    if (value > 0) p.seconds_per_point = value;
  }
  return p;
}

// Keeps the output order, so tests can compare neighbouring points and index the first and last
// line.
std::vector<Progress> progress_lines(const std::string& out) {
  std::vector<Progress> all;
  for (const auto& line : lines_of(out))
    if (auto p = read_progress(line)) all.push_back(*p);
  return all;
}

// The largest number after "Max BW Achieved:" (first word after the marker).
std::optional<double> max_bandwidth(const std::string& out) {
  // Empty when no line holds a usable number, which lets tests tell "not printed" from a value of
  // zero.
  std::optional<double> best;
  for (const auto& line : lines_of(out)) {
    auto at = line.find("Max BW Achieved:");
    if (at == std::string::npos) continue;
    // The marker is 16 characters long; the stream then skips the blanks after it.
    std::istringstream rest(line.substr(at + 16));
    std::string word;
    rest >> word;
    try {
      size_t used = 0;
      double v = std::stod(word, &used);
      // The word must be a number end to end: "12.50" counts, "12.50GB/s" is rejected because stod
      // stopped early, and a word with no number throws and is ignored.
      if (used == word.size() && (!best || v > *best)) best = v;
    } catch (...) {
    }
  }
  return best;
}

std::set<std::string> names_in(const fs::path& folder) {
  // Names only, not recursive; a folder that was never created gives an empty set instead of an
  // exception, so tests can check folders a refused run must not make.
  std::set<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::vector<long long> pauses_of_tier(const std::string& key) {
  std::vector<long long> pauses;
  // Reads tarn_kernels.conf of the built checkout; the prefix test with "=" appended means
  // "PAUSES_LITE=0,5,10" gives {0, 5, 10} and a line for any other key is skipped.
  for (const auto& line : lines_of(tarn::testing::read_whole_file(tarn::testing::standin_checkout() / "build/bin/tarn_kernels.conf")))
    if (line.rfind(key + "=", 0) == 0) {
      std::istringstream in(line.substr(key.size() + 1));
      for (std::string part; std::getline(in, part, ',');) pauses.push_back(std::stoll(part));
    }
  return pauses;
}

class StandinRun : public ::testing::Test {
 protected:
  ProgramResult tarn(const std::vector<std::string>& args, const Env& env = kSynthetic) {
    return run_program(tarn::testing::standin_program(), args, env, temp_);
  }
  // A fresh folder per test, so files from one test cannot satisfy another test's counts.
  tarn::testing::TempFolder folder_{"standin-test"};
  // A reference into folder_; it must stay declared after folder_ so that folder_ is built before
  // the path is taken.
  const fs::path& temp_ = folder_.path();
};

// A child in its own process group, as the GUI runs the benchmark.
class GroupChild {
 public:
  // In the child, setenv overwrites on top of the inherited environment, so variables not in env
  // still come from this process. If execv returns, the child leaves with 127.
  GroupChild(const fs::path& program, const std::vector<std::string>& args, const Env& env) {
    pid_ = fork();
    if (pid_ == 0) {
      // Parent and child both call setpgid: whichever runs first makes the group, so a kill_group
      // right after the constructor cannot miss the child.
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // All three standard streams go to /dev/null, so a long sweep can never block on a full pipe
      // nobody reads.
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // execv needs non-const char*; the copies must live until execv, which they do, as it is
      // called in the same scope.
      std::vector<std::string> text = args;
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : text) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // _exit rather than exit, so the forked copy of the test process runs none of the parent's
      // exit handlers or stdio flushes.
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~GroupChild() {
    // A failing ASSERT leaves the scope early; the destructor still kills the group so no
    // benchmark keeps running after the test.
    if (pid_ > 0) kill_group();
  }
  bool running() {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child lives; a child that has exited is reaped
    // here, so a false result is final.
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  int kill_group() {
    // The negative pid signals the whole process group, so anything the benchmark started dies
    // with it.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped so the destructor does not signal the group a second time.
    pid_ = -1;
    // Shell-style code: a child killed by SIGKILL (9) gives 128 + 9 = 137; a normal exit gives its
    // own status.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
};

// Polls every 20 ms until the limit; the final check after the deadline lets a condition that
// turned true during the last sleep still count.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// ---------------------------------------------------------------------------

TEST(StandinBuild, CheckoutHoldsSourcesAndEveryProgram) {
  // The prebuilt checkout the other tests run from; it must hold both the sources and the four
  // built programs plus the generated configuration.
  const fs::path root = tarn::testing::standin_checkout();
  EXPECT_TRUE(fs::is_regular_file(root / "CMakeLists.txt"));
  EXPECT_TRUE(fs::is_regular_file(root / "CMakePresets.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_directory(root / "include"));
  for (const char* program : {"tarn", "traffic_gen_multiseq.x", "ptr_chase", "generate_code"})
    EXPECT_TRUE(fs::is_regular_file(root / "build" / "bin" / program)) << program;
  EXPECT_TRUE(fs::is_regular_file(root / "build" / "bin" / "tarn_kernels.conf"));
}

TEST(StandinBuild, TheThreeBuildStepsCompileAFreshCopyOfTheSources) {
  const fs::path temp = tarn::testing::make_temp_folder("standin-build");
  const fs::path root = temp / "Tarn-2.0";
  fs::create_directories(root);
  // Everything but the build tree is copied, so the three steps below start from sources alone.
  for (const auto& e : fs::directory_iterator(tarn::testing::standin_sources()))
    if (e.path().filename() != "build") fs::copy(e.path(), root / e.path().filename(), fs::copy_options::recursive);

  // Configure and build use the same preset; either failing stops the test with the tool's output
  // attached.
  ProgramResult configure = run_program("cmake", {"--preset", "windows-mingw"}, {}, root);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  ProgramResult compile = run_program("cmake", {"--build", "--preset", "windows-mingw"}, {}, root);
  ASSERT_EQ(compile.exit_code, 0) << compile.out << compile.err;
  for (const char* program : {"tarn", "traffic_gen_multiseq.x", "ptr_chase", "generate_code"})
    EXPECT_TRUE(fs::is_regular_file(root / "build/bin" / program)) << program;

  const fs::path generate = root / "build/bin/generate_code";
  ProgramResult first = run_program(generate, {}, {}, root);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path conf = root / "build/bin/tarn_kernels.conf";
  const std::string written = tarn::testing::read_whole_file(conf);
  const auto stamp = fs::last_write_time(conf);
  // The second generator run is the point of this part: equal content and an unchanged write time
  // show the file is left alone when its inputs are the same.
  ProgramResult again = run_program(generate, {}, {}, root);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(tarn::testing::read_whole_file(conf), written);
  EXPECT_EQ(fs::last_write_time(conf), stamp);  // nothing rewritten when nothing changed
  EXPECT_NE(written.find("CHASE_BUFFER_BYTES="), std::string::npos);
  fs::remove_all(temp);
}

TEST(StandinBuild, PauseSetsOfTheTiersRiseStrictlyFromZero) {
  // Expected sizes of the pause lists per tier; each list must start at 0 and rise strictly, which
  // also rules out duplicate pauses.
  const std::vector<std::pair<std::string, size_t>> tiers = {
      {"PAUSES_LITE", 15}, {"PAUSES_STANDARD", 150}, {"PAUSES_DETAILED", 600}};
  for (const auto& [key, count] : tiers) {
    auto pauses = pauses_of_tier(key);
    ASSERT_EQ(pauses.size(), count) << key;
    EXPECT_EQ(pauses.front(), 0) << key;
    for (size_t i = 1; i < pauses.size(); ++i) EXPECT_LT(pauses[i - 1], pauses[i]) << key;
  }
}

TEST(StandinCommandLine, HelpListsTheOptionsAndExitsZero) {
  // Run with no extra environment; help must go to stdout only, with stderr empty.
  ProgramResult help = run_program(tarn::testing::standin_program(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--multiseq", "--profile", "--folder=DIR", "--dry-run", "--repetitions=N"})
    EXPECT_TRUE(has_word(help.out, option)) << option;
  EXPECT_FALSE(has_word(help.out, "--no-profile"));
  EXPECT_EQ(help.err, "");
}

TEST_F(StandinRun, BadArgumentsAreRefusedWithASentence) {
  // Each case is refused with exit code 2 and a message containing "Error: "; the last argument
  // labels a failure.
  const std::vector<std::vector<std::string>> cases = {
      {"--multiseq", "--tier=lite"},                          // no folder
      {"--folder=x", "--ratio=101"},                          // ratio out of range
      {"--folder=x", "--pause=-1"},                           // negative pause
      {"--folder=x", "--tier=huge"},                          // unknown tier
      {"--folder=x", "--repetitions=0"},                      // no repetitions
      {"--folder=x", "--frobnicate"},                         // unknown option
      {"--multiseq=yes", "--folder=x"},                       // value on a flag
  };
  for (const auto& args : cases) {
    ProgramResult r = tarn(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << args.back();
  }
  // Refusal happens before anything is written: the folder named by --folder=x is never created.
  EXPECT_FALSE(fs::exists(temp_ / "x"));
}

TEST_F(StandinRun, LiteSweepWritesOnePairPerPointAndMonotoneProgress) {
  // --profile adds the "profile:" lines checked at the end.
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "run").string(), "--tier=lite", "--profile"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path folder = temp_ / "run" / "multisequential";
  ASSERT_TRUE(fs::is_regular_file(folder / "plotter.txt"));
  const std::string plotter = tarn::testing::read_whole_file(folder / "plotter.txt");
  EXPECT_NE(plotter.find("CACHE_LINE_SIZE="), std::string::npos);
  EXPECT_NE(plotter.find("COUNTER_SOURCE=synthetic"), std::string::npos);

  std::set<std::string> expected_bw, expected_lat;
  const auto pauses = pauses_of_tier("PAUSES_LITE");
  // Ratios 100, 98, ..., 0 are 51 values; with 15 lite pauses that is 51 x 15 = 765 points, each
  // with one bandwidth and one latency file.
  for (int ratio = 100; ratio >= 0; ratio -= 2)
    for (long long pause : pauses) {
      expected_bw.insert("bw_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt");
      expected_lat.insert("lat_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt");
    }
  EXPECT_EQ(expected_bw.size(), 765u);
  EXPECT_EQ(names_in(folder / "bw"), expected_bw);
  EXPECT_EQ(names_in(folder / "lat"), expected_lat);

  // One progress line per point; percent never falls, reaches 100 on the last line, and the first
  // line already carries an ETA.
  const auto progress = progress_lines(r.out);
  ASSERT_EQ(progress.size(), 765u);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].percent, progress[i].percent);
  EXPECT_EQ(progress.back().percent, 100);
  EXPECT_FALSE(progress.front().eta.empty());
  EXPECT_EQ(max_bandwidth(r.out), 40.0);  // the synthetic peak at 100 % reads, pause 0
  EXPECT_NE(r.out.find("profile: ratio 100 pause 0:"), std::string::npos);
}

TEST_F(StandinRun, ProgressLinesCarryEtaAndSecondsPerPoint) {
  // Two ratios times two pauses make four points, so the first line reads 1/4 = 25% and the last
  // 100%.
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "run").string(), "--ratio=100,50",
                          "--pause=0,5", "--repetitions=1"},
                         with(kSynthetic, {{"TARN_STANDIN_POINT_MS", "30"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto progress = progress_lines(r.out);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0].percent, 25);
  EXPECT_EQ(progress[3].percent, 100);
  ASSERT_TRUE(progress[0].seconds_per_point.has_value());
  // A point time of 30 ms must show as at least 0.02 seconds per point.
  EXPECT_GE(*progress[0].seconds_per_point, 0.02);
  EXPECT_EQ(progress[3].eta, "0s");
}

TEST_F(StandinRun, StandardSweepHas7650Points) {
  // The standard tier has 150 pauses: 51 ratios x 150 = 7650 points.
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "run").string(), "--tier=standard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names_in(temp_ / "run/multisequential/lat").size(), 7650u);
  EXPECT_EQ(names_in(temp_ / "run/multisequential/bw").size(), 7650u);
}

TEST_F(StandinRun, QuickSweepMeasuresExactlyTheListedPointsAndReportsMaxBandwidth) {
  // Exactly 3 ratios x 6 pauses = 18 latency files, no tier list mixed in.
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "load").string(), "--ratio=100,50,0",
                          "--pause=0,3,5,10,15,20", "--repetitions=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> expected;
  for (int ratio : {100, 50, 0})
    for (int pause : {0, 3, 5, 10, 15, 20})
      expected.insert("lat_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt");
  EXPECT_EQ(names_in(temp_ / "load/multisequential/lat"), expected);
  EXPECT_EQ(max_bandwidth(r.out), 40.0);

  // A later quick sweep into the same folder adds its points.
  ProgramResult pass = tarn({"--multiseq", "--folder=" + (temp_ / "load").string(), "--ratio=0", "--pause=34",
                             "--repetitions=1"});
  ASSERT_EQ(pass.exit_code, 0);
  // The earlier 18 files stay and the new point adds one, giving 19.
  EXPECT_EQ(names_in(temp_ / "load/multisequential/lat").size(), 19u);
  ASSERT_TRUE(max_bandwidth(pass.out).has_value());
  // For ratio 0 and pause 34 the expected peak is 22 / (1 + 34/200) = 22 / 1.17, about 18.80 GB/s.
  EXPECT_NEAR(*max_bandwidth(pass.out), 22.0 / (1 + 34 / 200.0), 0.01);

  // The unloaded latency: far below the 5 GB/s that would lengthen the pause.
  ProgramResult idle = tarn({"--multiseq", "--folder=" + (temp_ / "idle").string(), "--ratio=100",
                             "--pause=1000000", "--repetitions=1"});
  ASSERT_EQ(idle.exit_code, 0);
  ASSERT_TRUE(max_bandwidth(idle.out).has_value());
  EXPECT_LT(*max_bandwidth(idle.out), 5.0);
  // A pause of 1000000 still names its file with the full number.
  EXPECT_TRUE(fs::is_regular_file(temp_ / "idle/multisequential/lat/lat_100_1000000.txt"));
}

TEST_F(StandinRun, MeasurementFolderIsNamedByPattern) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string folder;
  };
  // --multiseq alone gives "multisequential", no pattern flag gives "random", and
  // TARN_STANDIN_PATTERN_DIR overrides the name.
  const std::vector<Case> cases = {
      {{"--multiseq"}, kSynthetic, "multisequential"},
      {{}, kSynthetic, "random"},
      {{"--multiseq"}, with(kSynthetic, {{"TARN_STANDIN_PATTERN_DIR", "other"}}), "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate run folder per case, so the count of one entry below proves nothing else was made
    // beside the pattern folder.
    const fs::path run = temp_ / ("run" + std::to_string(n++));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--folder=" + run.string(), "--ratio=100", "--pause=0"});
    ASSERT_EQ(tarn(args, c.env).exit_code, 0);
    EXPECT_TRUE(fs::is_regular_file(run / c.folder / "plotter.txt")) << c.folder;
    EXPECT_EQ(names_in(run).size(), 1u);
  }
}

TEST_F(StandinRun, FailureAfterNPointsPrintsTheChosenErrorAndExitCode) {
  // With a message and an exit code chosen, the run stops after three points and prints exactly
  // that message plus a newline on stderr.
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "run").string(), "--tier=lite"},
                         with(kSynthetic, {{"TARN_STANDIN_FAIL_AFTER", "3"},
                                           {"TARN_STANDIN_FAIL_MESSAGE", "Error: perf_event_paranoid is 4"},
                                           {"TARN_STANDIN_FAIL_EXIT", "2"}}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: perf_event_paranoid is 4\n");
  EXPECT_EQ(progress_lines(r.out).size(), 3u);
  EXPECT_EQ(names_in(temp_ / "run/multisequential/lat").size(), 3u);

  // Without a chosen message or code, failing before the first point exits with 1, prints some
  // "Error: " line and writes no latency file.
  ProgramResult at_once = tarn({"--multiseq", "--folder=" + (temp_ / "run0").string(), "--tier=lite"},
                               with(kSynthetic, {{"TARN_STANDIN_FAIL_AFTER", "0"}}));
  EXPECT_EQ(at_once.exit_code, 1);
  EXPECT_NE(at_once.err.find("Error: "), std::string::npos);
  EXPECT_TRUE(names_in(temp_ / "run0/multisequential/lat").empty());
}

TEST_F(StandinRun, ChosenHelpAndDryRunReplaceTheirOutput) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any case reads it.
  std::ofstream(temp_ / "report.txt") << "Memory Configuration\n  Channels: 2 x 64\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    int exit_code;
    std::string out;
  };
  // Each chosen text or file replaces the whole stdout of --help or --dry-run, and an exit
  // variable replaces the code 0.
  const std::vector<Case> cases = {
      {"help text", {"--help"}, {{"TARN_STANDIN_HELP_TEXT", "Usage: tarn --folder=DIR\n"}}, 0,
       "Usage: tarn --folder=DIR\n"},
      {"empty help", {"--help"}, {{"TARN_STANDIN_HELP_TEXT", ""}}, 0, ""},
      {"help file and code", {"--help"},
       {{"TARN_STANDIN_HELP_FILE", (temp_ / "report.txt").string()}, {"TARN_STANDIN_HELP_EXIT", "3"}}, 3,
       "Memory Configuration\n  Channels: 2 x 64\n"},
      {"dry-run file", {"--dry-run", "--verbose=2"}, {{"TARN_STANDIN_DRY_RUN_FILE", (temp_ / "report.txt").string()}},
       0, "Memory Configuration\n  Channels: 2 x 64\n"},
      {"dry-run file and code", {"--dry-run", "--verbose=2"},
       {{"TARN_STANDIN_DRY_RUN_FILE", (temp_ / "report.txt").string()}, {"TARN_STANDIN_DRY_RUN_EXIT", "3"}}, 3,
       "Memory Configuration\n  Channels: 2 x 64\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = tarn(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST_F(StandinRun, UnusableVariablesAreRefused) {
  // Each map holds one variable, used as the label; these runs start from an environment without
  // kSynthetic.
  const std::vector<Env> cases = {
      {{"TARN_STANDIN_POINT_MS", "soon"}},
      {{"TARN_STANDIN_FAIL_EXIT", "0"}},
      {{"TARN_STANDIN_THREADS", "1"}},
      {{"TARN_STANDIN_PATTERN_DIR", "../elsewhere"}},
      {{"TARN_STANDIN_HELP_FILE", (temp_ / "missing.txt").string()}},
  };
  for (const auto& env : cases) {
    // Checked with --help: an unusable variable is refused before any option is acted on, and
    // stderr names that variable.
    ProgramResult r = tarn({"--help"}, env);
    EXPECT_EQ(r.exit_code, 2) << env.begin()->first;
    EXPECT_NE(r.err.find(env.begin()->first), std::string::npos) << r.err;
  }
}

// Decimal variables: a point before the decimals, an optional plus sign, and
// no number too large or too small for a double.
TEST_F(StandinRun, DecimalVariablesAreReadWithAPoint) {
  const std::vector<std::string> args = {"--multiseq", "--folder=" + (temp_ / "run").string(), "--ratio=100",
                                         "--pause=0", "--repetitions=1"};
  // All four spellings mean 12.5, printed with two decimals.
  for (const char* peak : {"12.5", "+12.5", "1.25e1", "125e-1"}) {
    ProgramResult r = tarn(args, with(kSynthetic, {{"TARN_STANDIN_SYNTHETIC_PEAK_GBS", peak}}));
    ASSERT_EQ(r.exit_code, 0) << peak << ": " << r.err;
    EXPECT_NE(r.out.find("Max BW Achieved: 12.50 GB/s"), std::string::npos) << peak << ": " << r.out;
  }
  // Refused: a comma, doubled signs, overflow (1e999), a value below the smallest normal double
  // (1e-310), a missing exponent, hex, inf and a negative number.
  for (const char* peak : {"12,5", "+-12.5", "++12.5", "1e999", "1e-310", "12.5e", "0x10", "inf", "-2.5"}) {
    ProgramResult r = tarn({"--help"}, with(kSynthetic, {{"TARN_STANDIN_SYNTHETIC_PEAK_GBS", peak}}));
    EXPECT_EQ(r.exit_code, 2) << peak;
    EXPECT_NE(r.err.find("TARN_STANDIN_SYNTHETIC_PEAK_GBS must be a number above 0"), std::string::npos)
        << peak << ": " << r.err;
  }
}

TEST_F(StandinRun, HangsWhereTold) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    size_t points;
  };
  const fs::path run = temp_ / "run";
  // The number of points a sweep case must have written before its hang, 0 where no sweep runs.
  const std::vector<Case> cases = {
      {"help", {"--help"}, {{"TARN_STANDIN_HANG_HELP", "1"}}, 0},
      {"dry run", {"--dry-run", "--verbose=2"}, {{"TARN_STANDIN_HANG_DRY_RUN", "1"}}, 0},
      {"sweep after 2", {"--multiseq", "--folder=" + run.string(), "--tier=lite"},
       with(kSynthetic, {{"TARN_STANDIN_HANG_AFTER", "2"}}), 2},
  };
  const fs::path mark = temp_ / "hanging";
  for (const auto& c : cases) {
    // An old mark would end the wait for the next case at once, so it is removed first.
    fs::remove(mark);
    // The stand-in writes the mark where its hang begins: from then on
    // nothing more can come.
    GroupChild child(tarn::testing::standin_program(), c.args,
                     with(c.env, {{"TARN_STANDIN_HANG_MARK", mark.string()}}));
    // Ends when the mark appears or the child exits; the two checks after it tell a hang from an
    // early exit.
    EXPECT_TRUE(wait_until([&] { return fs::exists(mark) || !child.running(); }, std::chrono::seconds(120))) << c.name;
    EXPECT_TRUE(fs::exists(mark)) << c.name;
    EXPECT_TRUE(child.running()) << c.name;
    // Still alive and killed by the signal: 128 + SIGKILL.
    EXPECT_EQ(child.kill_group(), 128 + SIGKILL) << c.name;
    if (c.points > 0) {
      EXPECT_EQ(names_in(run / "multisequential/lat").size(), c.points) << c.name;
    }
  }
}

// The sweep writes as fast as it can; each round kills the group at a
// different moment, and whatever it left must read as whole points.
TEST_F(StandinRun, KillingTheGroupMidSweepLeavesOnlyWholeFiles) {
  for (int round = 0; round < 5; ++round) {
    const fs::path run = temp_ / ("run" + std::to_string(round));
    const fs::path folder = run / "multisequential";
    // The rounds wait for 10, 47, 84, 121 and 158 whole points, so each kill lands at a different
    // moment.
    const size_t wanted = 10 + 37 * round;
    GroupChild child(tarn::testing::standin_program(), {"--multiseq", "--folder=" + run.string(), "--tier=standard"},
                     kSynthetic);
    // Whole points only: a temporary file the sweep is writing is no point
    // yet, and the kill may leave it as it is.
    auto whole_points = [&] {
      size_t count = 0;
      for (const auto& name : names_in(folder / "lat"))
        if (name.rfind("lat_", 0) == 0) ++count;
      return count;
    };
    ASSERT_TRUE(wait_until([&] { return whole_points() >= wanted; }, std::chrono::seconds(120)));
    child.kill_group();

    const auto lat = names_in(folder / "lat");
    const auto bw = names_in(folder / "bw");
    // Without this check a sweep that ended before the kill would pass trivially.
    ASSERT_LT(lat.size(), 7650u) << "the sweep ended before the kill";
    size_t points = 0;
    for (const auto& name : lat) {
      if (name.rfind("lat_", 0) != 0) continue;  // a temporary file left by the kill
      ++points;
      // The part after "lat_", such as "100_0.txt", names the bandwidth file of the same point.
      const std::string middle = name.substr(4);
      ASSERT_TRUE(bw.count("bw_" + middle)) << name;
      const std::string latency = tarn::testing::read_whole_file(folder / "lat" / name);
      // A written latency file must hold both summary lines, each after a newline.
      EXPECT_NE(latency.find("\niqr_mean_ns: "), std::string::npos) << name;
      EXPECT_NE(latency.find("\nmax_ns: "), std::string::npos) << name;
      const std::string bandwidth = tarn::testing::read_whole_file(folder / "bw" / ("bw_" + middle));
      const std::string end = " seconds time elapsed\n";
      // A whole bandwidth file ends with the elapsed-time line; the size check keeps substr in
      // range.
      ASSERT_GE(bandwidth.size(), end.size());
      EXPECT_EQ(bandwidth.substr(bandwidth.size() - end.size()), end) << name;
    }
    EXPECT_GE(points, wanted);
    // At most one bandwidth file waits for its latency file: the point the
    // kill interrupted.
    size_t unpaired = 0;
    for (const auto& name : bw)
      if (name.rfind("bw_", 0) == 0 && !lat.count("lat_" + name.substr(3))) ++unpaired;
    EXPECT_LE(unpaired, 1u);
    // The plotter file must be complete even after the kill, down to its ENGINE line.
    EXPECT_NE(tarn::testing::read_whole_file(folder / "plotter.txt").find("\nENGINE="), std::string::npos);
  }
}

// The dry-run report split the way the system check reads it: sections
// opened by "Memory Configuration" (1), "TrafficGen Configuration" (2), a line
// containing "Counter Discovery Results" (3) or "=== " (4), and key/value pairs
// around the first ": ".
std::map<std::pair<int, std::string>, std::string> report_map(const std::string& text) {
  std::map<std::pair<int, std::string>, std::string> map;
  int section = 0;
  for (const auto& raw : lines_of(text)) {
    const std::string t = [&] {
      size_t b = raw.find_first_not_of(" \t\r"), e = raw.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : raw.substr(b, e - b + 1);
    }();
    if (t.rfind("Memory Configuration", 0) == 0) section = 1;
    else if (t.rfind("TrafficGen Configuration", 0) == 0) section = 2;
    else if (t.find("Counter Discovery Results") != std::string::npos) section = 3;
    else if (t.rfind("=== ", 0) == 0) section = 4;
    auto colon = t.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = t.substr(0, colon), value = t.substr(colon + 2);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Empty keys, empty values and banner lines holding "===" add nothing.
    if (!key.empty() && !value.empty() && key.find("===") == std::string::npos) map[{section, key}] = value;
  }
  return map;
}

// Takes the first line that starts with key and has a ':'; e.g. "model name\t: X" gives "X". No
// matching line gives an empty string.
std::string first_line_value(const std::string& file, const std::string& key) {
  for (const auto& line : lines_of(tarn::testing::read_whole_file(file)))
    if (line.rfind(key, 0) == 0 && line.find(':') != std::string::npos) {
      std::string value = line.substr(line.find(':') + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return {};
}

TEST_F(StandinRun, DryRunReportsThisMachineInTheSectionsTheSystemCheckReads) {
  // An empty environment: the real machine, not the synthetic mode.
  ProgramResult r = tarn({"--dry-run", "--verbose=2"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto map = report_map(r.out);
  // operator[] inserts an empty value for a missing key, so a missing entry compares as "" instead
  // of throwing.
  auto at = [&map](int section, const std::string& key) { return map[std::make_pair(section, key)]; };
  for (const auto& key : {std::pair<int, std::string>{0, "OS"}, {0, "CPU"}, {0, "Architecture"}, {0, "Cores"},
                          {0, "Sockets"}, {1, "Type"}, {1, "Total Size"}, {1, "Channels"}, {1, "Huge pages"},
                          {2, "Cores"}, {3, "Bandwidth Measurement Tool"}, {3, "Read Events"},
                          {3, "Write Events"}, {3, "Performance counter access"}, {4, "Latency measurement"}})
    EXPECT_TRUE(map.count(key)) << key.first << " " << key.second;

  EXPECT_EQ(at(0, "CPU"), first_line_value("/proc/cpuinfo", "model name"));
  // uname prints its answer with a newline, hence the added "\n".
  EXPECT_EQ(at(0, "Architecture") + "\n", run_program("uname", {"-m"}).out);
  // The machine's online CPUs, and the traffic threads on the CPUs this
  // process may run on (fewer under taskset or a container's CPU set), one
  // left for the pointer chase.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const unsigned allowed_cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
  EXPECT_NE(at(0, "Cores").find("(" + std::to_string(online) + " logical CPUs online)"), std::string::npos);
  // Worked numbers: 8 allowed CPUs give 7 traffic threads; 1 allowed CPU is raised to 2 and still
  // gives 1.
  EXPECT_EQ(at(2, "Cores").substr(0, at(2, "Cores").find(' ')), std::to_string(std::max(allowed_cpus, 2u) - 1));
  // rfind at position 0 is a prefix test: the value must start with "OK".
  EXPECT_EQ(at(3, "Performance counter access").rfind("OK", 0), 0u);
  EXPECT_NE(at(3, "Bandwidth Measurement Tool").find("no memory-controller counters"), std::string::npos);
  EXPECT_NE(at(4, "Latency measurement").find("pointer chase"), std::string::npos);
  // Nothing readable here says how many channels there are: it stays unknown.
  EXPECT_EQ(at(1, "Channels").rfind("unknown", 0), 0u);
  // The bracket marks the active mode; "always" and "madvise" both count as huge pages the
  // benchmark can use.
  const std::string thp = tarn::testing::read_whole_file("/sys/kernel/mm/transparent_hugepage/enabled");
  const bool usable = thp.find("[always]") != std::string::npos || thp.find("[madvise]") != std::string::npos;
  EXPECT_EQ(at(1, "Huge pages").rfind(usable ? "enabled" : "disabled", 0), 0u);

  ProgramResult supplied = tarn({"--dry-run", "--verbose=2"},
                                {{"TARN_STANDIN_CHANNELS", "2 x 64"}, {"TARN_STANDIN_MEM_TYPE", "DDR5"}});
  // The lambda holds map by reference, so it now reads the second report.
  map = report_map(supplied.out);
  EXPECT_EQ(at(1, "Channels"), "2 x 64");
  EXPECT_EQ(at(1, "Type"), "DDR5");
}

TEST(StandinSupport, CopyIsACompiledCheckoutWithoutTheBuildTree) {
  const fs::path temp = tarn::testing::make_temp_folder("standin-copy");
  // The copy must hold sources and the built program but no CMakeCache.txt, and its program must
  // run.
  const fs::path copy = tarn::testing::copy_standin_checkout(temp / "Tarn-2.0");
  EXPECT_TRUE(fs::is_regular_file(copy / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_regular_file(copy / "build" / "bin" / "tarn"));
  EXPECT_FALSE(fs::exists(copy / "build" / "CMakeCache.txt"));
  EXPECT_EQ(run_program(copy / "build" / "bin" / "tarn", {"--help"}).exit_code, 0);
  fs::remove_all(temp);
}

TEST(StandinSupport, BareRepositoryClonesToTheSources) {
  const fs::path temp = tarn::testing::make_temp_folder("standin-repo");
  // A second call for the same place must throw std::runtime_error, checked at the end.
  const fs::path repo = tarn::testing::make_bare_standin_repo(temp / "remote");
  EXPECT_EQ(repo.filename(), "Tarn-2.0");
  ProgramResult clone = run_program("git", {"clone", "-q", "file://" + repo.string(), (temp / "clone").string()});
  ASSERT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_TRUE(fs::is_regular_file(temp / "clone" / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_regular_file(temp / "clone" / "CMakePresets.json"));
  EXPECT_FALSE(fs::exists(temp / "clone" / "build"));
  EXPECT_THROW(tarn::testing::make_bare_standin_repo(temp / "remote"), std::runtime_error);
  fs::remove_all(temp);
}

// Real measurement with small buffers and two threads, so it stays light on
// a busy machine.
TEST_F(StandinRun, MeasuresTheRequestedMixForReal) {
  // No TARN_STANDIN_SYNTHETIC here, so counters come from software, and two threads leave one for
  // traffic.
  const Env small = {{"TARN_STANDIN_THREADS", "2"}, {"TARN_STANDIN_BUFFER_MB", "16"},
                     {"TARN_STANDIN_POINT_MS", "40"}};
  ProgramResult r = tarn({"--multiseq", "--folder=" + (temp_ / "load").string(), "--ratio=100,50,0", "--pause=0",
                          "--repetitions=2"},
                         small);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path folder = temp_ / "load/multisequential";
  const std::string plotter = tarn::testing::read_whole_file(folder / "plotter.txt");
  EXPECT_NE(plotter.find("COUNTER_SOURCE=software"), std::string::npos);
  EXPECT_NE(plotter.find("TRAFFIC_THREADS=1\n"), std::string::npos);

  // Byte counts of the first block: reads then writes.
  auto counts = [&](int ratio) {
    std::vector<double> values;
    // Every digit before the event name is kept and anything else dropped, so a count printed as
    // 1,048,576 reads as 1048576.
    for (const auto& line : lines_of(tarn::testing::read_whole_file(folder / "bw" / ("bw_" + std::to_string(ratio) + "_0.txt")))) {
      if (line.find("tarn_sw/dram_byte_") == std::string::npos) continue;
      std::string digits;
      for (char c : line.substr(0, line.find("tarn_sw")))
        if (isdigit(static_cast<unsigned char>(c))) digits += c;
      values.push_back(std::stod(digits));
    }
    return values;
  };
  auto all = counts(100), none = counts(0), half = counts(50);
  // Four values: reads then writes of repetition one, then of repetition two; index 0 is reads and
  // 1 is writes of the first block.
  ASSERT_EQ(all.size(), 4u);  // two repetitions, two events each
  EXPECT_GT(all[0], 0);
  EXPECT_EQ(all[1], 0);
  EXPECT_EQ(none[0], 0);
  EXPECT_GT(none[1], 0);
  // At ratio 50 reads and writes must be within 10 % of each other.
  EXPECT_NEAR(half[0] / half[1], 1.0, 0.1);
  const std::string latency = tarn::testing::read_whole_file(folder / "lat/lat_100_0.txt");
  EXPECT_NE(latency.find("iqr_mean_ns: "), std::string::npos);
  EXPECT_EQ(latency.find("samples: 0"), std::string::npos);
  ASSERT_TRUE(max_bandwidth(r.out).has_value());
  EXPECT_GT(*max_bandwidth(r.out), 0.0);
}

}  // namespace
