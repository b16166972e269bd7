// The numbers in the program's own texts and files read the same in every
// language of the desktop. GTK's start sets the C library's locale from the
// environment (setlocale(LC_ALL, "")), after which the printf and strtod
// families write and read a decimal comma in a German session, and a
// two-byte decimal point (U+066B) in a Pashto one. The program's start then
// puts the numbers alone back in the C locale (use_c_locale_numbers); its
// own number helpers hold also without that. Each run here is finished once
// in the C locale and once after taking the desktop's locale the same way
// (with or without the program's step), and both must leave the same bytes: the quick evaluation's notes and
// stage texts, the end-of-run exports (CSV, PDF, JSON), the run record, and
// what reading the record, the JSON files and load_metrics gives back.
//
// setlocale changes the whole process: this program holds only these tests,
// and each one returns the process to the C locale when it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "exports/run_exports.h"
#include "measurements/measurement_fixture.h"
#include "metrics/load_run.h"
#include "platform/system.h"
#include "runner/quick_evaluation.h"
#include "runner/run_control.h"
#include "state/run_record.h"
#include "support/fake_shell.h"
#include "support/standin.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A desktop language: its locale source, the locale's name, and how the C
// library writes 2.5 with "%.2f" in it.
struct DesktopLocale {
  const char* source;
  const char* name;
  const char* two_and_a_half;
};

void PrintTo(const DesktopLocale& locale, std::ostream* os) { *os << locale.name; }

const DesktopLocale kDesktopLocales[] = {
    {"de_DE", "de_DE.UTF-8", "2,50"},
    {"ps_AF", "ps_AF.UTF-8",
     "2\xD9\xAB"
     "50"},
};
// Memory facts that give the report and the score a theoretical peak
// (76.8 GB/s).
constexpr const char* kPeakFacts = "MEM_FREQ=4800\nN_CHANNELS=2 x 64\n";

// What a finished run left: its texts and every file below its folder, by
// path relative to the run folder.
struct FinishedRun {
  std::vector<std::string> texts;
  std::map<std::string, std::string> files;
};

ExportStop never_stop() {
  return ExportStop([] { return false; }, ExportStop::Clock::time_point::max());
}

std::string argument_value(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

std::vector<std::uint64_t> number_list(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (std::string_view item : split_at(text, ',')) {
    std::uint64_t value = 0;
    if (std::from_chars(item.data(), item.data() + item.size(), value).ec == std::errc()) out.push_back(value);
  }
  return out;
}

// A latency that differs from point to point and needs all its digits.
double latency_of(std::uint64_t ratio, std::uint64_t pause) {
  return 95.0 + static_cast<double>(ratio) / 8.0 + static_cast<double>(pause % 97) / 3.0;
}

// The benchmark as the quick evaluation meets it, chosen so that every note
// is written: 100 % reads stay flat from 12.3456 GB/s (it stops climbing),
// 50 % reads never leave a file (unreadable), 0 % reads keep climbing by 3 %
// a probe, read from the "Max BW Achieved:" line once it is the only mix open
// (the safety limit), and the unloaded latency stays at 7.25 GB/s (doubled
// four times, then still loaded).
class ScriptedBenchmark {
 public:
  explicit ScriptedBenchmark(fs::path run) : run_(std::move(run)) {}

  bool run_child(RunContext& context, const std::string& stage, const std::vector<std::string>& args) {
    for (const auto& line : context.output_tail) texts_.push_back(line);
    context.output_tail.clear();  // as the supervisor does at the start of every child
    const std::string ratio_text = argument_value(args, "--ratio=");
    const std::string pause_text = argument_value(args, "--pause=");
    texts_.push_back(stage + " | --ratio=" + ratio_text + " --pause=" + pause_text);

    const fs::path folder = fs::path(argument_value(args, "--folder=")) / "multisequential";
    testing::write_file(folder / "plotter.txt", kPeakFacts);
    const std::vector<std::uint64_t> ratios = number_list(ratio_text);
    const std::vector<std::uint64_t> pauses = number_list(pause_text);
    const bool idle = folder.parent_path().filename() == "idle";
    for (std::uint64_t pause : pauses)
      for (std::uint64_t ratio : ratios)
        if (std::optional<double> gbs = file_bandwidth(idle, ratio, pause))
          testing::write_point(folder, static_cast<long>(ratio), static_cast<long>(pause), *gbs,
                               latency_of(ratio, pause));
    if (std::optional<double> max = max_line(idle, ratios))
      context.output_tail.push_back("Max BW Achieved: " + shortest_double(*max) + " GB/s");
    return true;
  }

  std::vector<std::string> texts(const RunContext& context) {
    std::vector<std::string> all = texts_;
    all.insert(all.end(), context.output_tail.begin(), context.output_tail.end());
    return all;
  }

 private:
  std::optional<double> file_bandwidth(bool idle, std::uint64_t ratio, std::uint64_t pause) const {
    if (idle) return 7.25;
    if (ratio == 100) return 12.3456 + 0.0001 * static_cast<double>(pause);
    if (ratio == 0 && pause <= 20) return 10.0 * std::pow(1.03, static_cast<double>(pause));
    return std::nullopt;
  }

  std::optional<double> max_line(bool idle, const std::vector<std::uint64_t>& ratios) {
    if (idle) return 7.25;
    if (ratios != std::vector<std::uint64_t>{0}) return std::nullopt;
    return 1234.5 * std::pow(1.03, static_cast<double>(++probes_));
  }

  fs::path run_;
  std::vector<std::string> texts_;
  int probes_ = 0;
};

// A full run's measurement folder: two read ratios of three pauses each.
void write_full_run_points(const fs::path& run) {
  const fs::path folder = run / "multisequential";
  testing::write_file(folder / "plotter.txt", kPeakFacts);
  for (long ratio : {0L, 50L})
    for (long pause : {0L, 20L, 100L})
      testing::write_point(folder, ratio, pause, 80.125 / (1.0 + static_cast<double>(pause) / 37.0) - ratio / 7.0,
                           latency_of(static_cast<std::uint64_t>(ratio), static_cast<std::uint64_t>(pause)));
}

std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(folder).string()] = testing::read_whole_file(entry.path());
  return files;
}

// One run of `mode` in a fresh workspace, finished as the run thread finishes
// it: measured (a quick run through the quick evaluation), exported, its
// figures in its record, then read back as load_metrics reads it.
FinishedRun finish_run(RunMode mode) {
  testing::TempFolder root("tarn-locale-run");
  const fs::path run = root / (std::string("measuring_gui_") + run_mode_word(mode) + "_2024-05-06T07-08-09");
  fs::create_directories(run);
  FinishedRun finished;

  if (mode == RunMode::Quick) {
    RunContext context;
    context.shell = std::make_shared<testing::FakeShell>();
    context.state = std::make_shared<RunState>();
    context.root = root.path();
    ScriptedBenchmark benchmark(run);
    const bool evaluated = run_quick_evaluation_with(
        context, run, [&](RunContext& ctx, const std::string& stage, std::vector<std::string> args) {
          return benchmark.run_child(ctx, stage, args);
        });
    EXPECT_TRUE(evaluated);
    finished.texts = benchmark.texts(context);
  } else {
    write_full_run_points(run);
  }

  for (const std::string& note : export_run_results(mode, run, never_stop())) finished.texts.push_back(note);

  Manifest record;
  record.mode = mode;
  if (mode == RunMode::Full) record.tier = RunTier::Lite;
  record.completed = true;
  record.status = RunStatus::Completed;
  record.started_at = 1714979289;
  record.finished_at = 1714979529;
  record.live_plot = true;
  record.platform = kPlatformName;
  record.figures = run_end_figures(run, root.path()).first;
  // The data stamp hashes the files' times, which differ between the two
  // runs; it is a whole number and never locale text.
  record.data_stamp = 0x1234'5678'9ABC'DEF0;
  EXPECT_TRUE(write_run_record(run, record));
  finished.files = files_below(run);

  Result<Manifest> read = read_run_record(run);
  finished.texts.push_back(read ? run_record_text(*read) : read.message());
  for (const auto& [name, bytes] : finished.files)
    if (name.ends_with(".json")) {
      Result<Json> parsed = parse_json_strict(bytes);
      finished.texts.push_back(name + ": " + (parsed ? json_pretty(*parsed) : parsed.message()));
    }

  Result<Json> metrics = load_metrics(run.string(), [&] { return root.path(); });
  EXPECT_TRUE(metrics) << metrics.message();
  if (metrics) finished.texts.push_back(json_pretty(*metrics));
  return finished;
}

// The position and surroundings of the first byte where two texts differ.
std::string first_difference(const std::string& expected, const std::string& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "first difference at byte " + std::to_string(at) + ": C locale \"" + expected.substr(from, 80) +
         "\", desktop locale \"" + actual.substr(from, 80) + "\"";
}

// Every form of a JSON number, also those beyond a double's range, read
// with the strict reader: the values written back, or the refusals.
std::vector<std::string> read_json_numbers() {
  const std::vector<std::string> documents = {"[12.5, -0.125, 0.1, 1.5e3, 2.5E-3, -7.0e+2, 5, -0, 0.0]",
                                              "[1e-400, 1.5e-400, -1.5e-400, 2.5e-320]",
                                              "{\"peak\": 18.06111234669415}",
                                              "[1.5e400]",
                                              "[-1.5e400]",
                                              "[1e400]",
                                              "[12.5.1]",
                                              "[12,5]"};
  std::vector<std::string> answers;
  for (const std::string& document : documents) {
    Result<Json> parsed = parse_json_strict(document);
    answers.push_back(parsed ? json_text(*parsed) : "refused: " + parsed.message());
  }
  return answers;
}

class LocaleTest : public ::testing::TestWithParam<DesktopLocale> {
 protected:
  // Builds the desktop locale a test takes from the system's locale sources
  // into a folder of its own (LOCPATH points the C library there), so neither
  // root nor an installed locale is needed. Only that one: building a locale
  // is most of what these tests cost, and each test runs in a process of its
  // own.
  static void SetUpTestSuite() { definitions_ = std::make_unique<testing::TempFolder>("tarn-locale-definitions"); }
  static void TearDownTestSuite() { definitions_.reset(); }

  void SetUp() override {
    const DesktopLocale& locale = GetParam();
    const fs::path built = definitions_->path() / locale.name;
    if (!skip_reasons_.count(locale.name) && !fs::exists(built / "LC_NUMERIC")) {
      const std::string command =
          std::string("localedef -i ") + locale.source + " -f UTF-8 '" + built.string() + "' >/dev/null 2>&1";
      const int status = std::system(command.c_str());
      // localedef answers 1 when it only warned; the locale is written then.
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || !fs::exists(built / "LC_NUMERIC"))
        skip_reasons_[locale.name] = std::string("the ") + locale.name + " locale could not be built: `localedef -i " +
                                     locale.source +
                                     " -f UTF-8` needs localedef and the locale sources of Debian's \"locales\" "
                                     "package (/usr/share/i18n)";
    }
    if (auto reason = skip_reasons_.find(locale.name); reason != skip_reasons_.end()) GTEST_SKIP() << reason->second;
  }
  // For the tests that put the desktop's numbers in effect too, which the
  // program itself does not (see use_c_locale_numbers).
  static bool two_byte_point_stops_assertions() {
#ifndef NDEBUG
    // The JSON library puts the first byte of a two-byte decimal point in
    // place of '.' before strtod and, in a build with assertions, aborts when
    // strtod stops there; our reader mends the value after the library, so
    // only a build without assertions can show it.
    return std::string_view(GetParam().two_and_a_half).size() > 4;
#else
    return false;
#endif
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
  }

  // What GTK's start does in a session in that language.
  static void take_locale_from_environment(const DesktopLocale& locale) {
    setenv("LOCPATH", definitions_->path().c_str(), 1);
    setenv("LC_ALL", locale.name, 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", 2.5);
    ASSERT_STREQ(text, locale.two_and_a_half) << locale.name << " is not in effect";
  }

  static inline std::unique_ptr<testing::TempFolder> definitions_;
  static inline std::map<std::string, std::string> skip_reasons_;
};

TEST_P(LocaleTest, FinishedRunsReadTheSameAsInTheCLocale) {
  if (two_byte_point_stops_assertions())
    GTEST_SKIP() << "a two-byte decimal point stops the JSON library's own assertion in a build with assertions";
  for (RunMode mode : {RunMode::Quick, RunMode::Full}) {
    SCOPED_TRACE(run_mode_word(mode));
    std::setlocale(LC_ALL, "C");
    const FinishedRun c = finish_run(mode);
    take_locale_from_environment(GetParam());
    const FinishedRun desktop = finish_run(mode);
    std::setlocale(LC_ALL, "C");

    // The runs wrote what a finished run writes, so the comparison is not an
    // empty one.
    const std::vector<std::string> written =
        mode == RunMode::Quick
            ? std::vector<std::string>{"load/multisequential/processed/memory_curves.csv",
                                       "load/multisequential/processed/memory_curves.pdf",
                                       "load/multisequential/processed/gui-export.json",
                                       "idle/multisequential/processed/memory_curves.csv", "tarn-gui-run.json"}
            : std::vector<std::string>{"multisequential/processed/memory_curves.csv",
                                       "multisequential/processed/memory_curves.pdf",
                                       "multisequential/processed/gui-export.json",
                                       "multisequential/processed/tarn_score.json", "tarn-gui-run.json"};
    for (const std::string& name : written) EXPECT_TRUE(c.files.count(name)) << name;
    if (mode == RunMode::Quick) {
      std::string all;
      for (const auto& text : c.texts) all += text + "\n";
      for (const char* note : {"stopped climbing: 3 probes with nothing above 12.35 GB/s", "unreadable bandwidth",
                               "safety limit", "doubling the pause", "note: still 7.25 GB/s", "GB/s so far"})
        EXPECT_NE(all.find(note), std::string::npos) << note;
    }

    ASSERT_EQ(desktop.texts.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(desktop.texts[i], c.texts[i]);
    std::vector<std::string> c_names, desktop_names;
    for (const auto& [name, bytes] : c.files) c_names.push_back(name);
    for (const auto& [name, bytes] : desktop.files) desktop_names.push_back(name);
    ASSERT_EQ(desktop_names, c_names);
    for (const auto& [name, bytes] : c.files)
      EXPECT_TRUE(desktop.files.at(name) == bytes) << name << ": " << first_difference(bytes, desktop.files.at(name));
  }
}

// Every form of a JSON number, also those beyond a double's range, reads as
// it reads in the C locale (the refusal of one too large included).
TEST_P(LocaleTest, JsonNumbersReadTheSameAsInTheCLocale) {
  if (two_byte_point_stops_assertions())
    GTEST_SKIP() << "a two-byte decimal point stops the JSON library's own assertion in a build with assertions";
  std::setlocale(LC_ALL, "C");
  const std::vector<std::string> c = read_json_numbers();
  EXPECT_EQ(c[0], "[12.5,-0.125,0.1,1500,0.0025,-700,5,0,0]");
  EXPECT_EQ(c[3], "refused: [json.exception.out_of_range.406] number overflow parsing '1.5e400'");
  take_locale_from_environment(GetParam());
  EXPECT_EQ(read_json_numbers(), c);
}

// What the program's start does after GTK's: the numbers go back to the C
// locale, everything else stays the desktop's. Then JSON numbers and whole
// runs read and write as in the C locale, in every build (also one with
// assertions, and with a two-byte decimal point).
TEST_P(LocaleTest, AfterTheProgramsStartNumbersAreInTheCLocale) {
  std::setlocale(LC_ALL, "C");
  const std::vector<std::string> c_numbers = read_json_numbers();
  const FinishedRun c = finish_run(RunMode::Full);
  take_locale_from_environment(GetParam());
  use_c_locale_numbers();
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  for (int category : {LC_MESSAGES, LC_TIME, LC_CTYPE, LC_COLLATE, LC_MONETARY})
    EXPECT_STREQ(std::setlocale(category, nullptr), GetParam().name) << "category " << category;
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", 2.5);
  EXPECT_STREQ(text, "2.50");

  EXPECT_EQ(read_json_numbers(), c_numbers);
  const FinishedRun desktop = finish_run(RunMode::Full);
  std::setlocale(LC_ALL, "C");
  EXPECT_FALSE(c.files.empty());
  EXPECT_EQ(desktop.texts, c.texts);
  EXPECT_TRUE(desktop.files == c.files) << "the files of a finished run differ";
}

INSTANTIATE_TEST_SUITE_P(DesktopLocales, LocaleTest, ::testing::ValuesIn(kDesktopLocales),
                         [](const ::testing::TestParamInfo<DesktopLocale>& info) {
                           return std::string(info.param.source);
                         });

}  // namespace
}  // namespace tarn
