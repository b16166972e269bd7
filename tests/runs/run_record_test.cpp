// Run records, stamps, folder names, resolving page-named run folders and the
// sweep of interrupted runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "state/run_record.h"
#include "runs_support.h"

namespace tarn {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds the record a run writes when it starts: status Running, finished_at 0, and completed,
// checkout_revision, figures and data_stamp left empty. Later tests copy it and change single
// fields, then compare whole Manifests.
Manifest start_record() {
  Manifest m;
  m.mode = RunMode::Full;
  m.tier = RunTier::Lite;
  m.finished_at = 0;
  m.status = RunStatus::Running;
  m.started_at = 1741338300;
  m.live_plot = true;
  m.benchmark_binary = "/work/tarn/build/bin/tarn";
  m.platform = "linux-x86_64";
  return m;
}

// The expected text fixes the key order from mode to dataStamp, the two-space indent and the
// absence of a final newline. Every empty optional is written as null rather than left out.
// guiVersion appears even though start_record never sets it.
TEST(RunRecordText, StartRecordIsExact) {
  const std::string expected =
      "{\n"
      "  \"mode\": \"full\",\n"
      "  \"tier\": \"lite\",\n"
      "  \"completed\": null,\n"
      "  \"finishedAt\": 0,\n"
      "  \"guiVersion\": \"1.0.0-beta\",\n"
      "  \"status\": \"running\",\n"
      "  \"startedAt\": 1741338300,\n"
      "  \"livePlot\": true,\n"
      "  \"benchmarkBinary\": \"/work/tarn/build/bin/tarn\",\n"
      "  \"platform\": \"linux-x86_64\",\n"
      "  \"checkoutRevision\": null,\n"
      "  \"figures\": null,\n"
      "  \"dataStamp\": null\n"
      "}";
  EXPECT_EQ(run_record_text(start_record()), expected);
}

// Checks the cases the start record never hits. A negative finished_at is written unchanged, and a
// quote inside a string becomes backslash-quote. figures nests one level deeper with a four-space
// indent, and unset tier, startedAt and the other optionals become null.
TEST(RunRecordText, FinalRecordNestsFiguresAndWritesNegativeTimes) {
  Manifest m;
  m.mode = RunMode::Quick;
  m.completed = false;
  m.finished_at = -5;
  m.status = RunStatus::Cancelled;
  m.checkout_revision = "ab\"c";
  // Figures are given by position: has data, peak bandwidth, latency, score and ratio count, in
  // the key order of the expected text. The NaN latency is written as null, the same as the empty
  // score.
  m.figures = Figures{true, 97.25, std::numeric_limits<double>::quiet_NaN(), std::nullopt, 51};
  // This is the largest unsigned 64-bit value, and it must appear with every digit. Converting it
  // through a double would lose the last digits.
  m.data_stamp = 18446744073709551615ull;
  const std::string expected =
      "{\n"
      "  \"mode\": \"quick\",\n"
      "  \"tier\": null,\n"
      "  \"completed\": false,\n"
      "  \"finishedAt\": -5,\n"
      "  \"guiVersion\": \"1.0.0-beta\",\n"
      "  \"status\": \"cancelled\",\n"
      "  \"startedAt\": null,\n"
      "  \"livePlot\": false,\n"
      "  \"benchmarkBinary\": null,\n"
      "  \"platform\": null,\n"
      "  \"checkoutRevision\": \"ab\\\"c\",\n"
      "  \"figures\": {\n"
      "    \"hasData\": true,\n"
      "    \"peakBandwidthGbs\": 97.25,\n"
      "    \"unloadedLatencyNs\": null,\n"
      "    \"tarnScore\": null,\n"
      "    \"ratioCount\": 51\n"
      "  },\n"
      "  \"dataStamp\": 18446744073709551615\n"
      "}";
  EXPECT_EQ(run_record_text(m), expected);
}

// The file tarn-gui-run.json holds exactly run_record_text of the Manifest. Reading it back gives
// an equal Manifest, so figures with has_data false and no other values survive the round trip.
TEST(RunRecordFile, WrittenAtomicallyAndReadBack) {
  TempDir dir;
  Manifest m = start_record();
  m.figures = Figures{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_run_record(dir.path(), m).ok());
  EXPECT_EQ(read_text(dir.path() / "tarn-gui-run.json"), run_record_text(m));
  auto back = read_run_record(dir.path());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(has_run_record(dir.path()));
  // No temporary file is left beside it.
  int entries = 0;
  // Counts every entry in the folder. The record is expected to be the only one.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Writing into a folder that does not exist fails, and the check uses rfind at position 0 so it
// only matches a message that begins with "Could not save ". Reading from that folder also fails.
// has_run_record on the parent stays false because nothing was written there.
TEST(RunRecordFile, MissingFolderFailsToWriteAndRead) {
  TempDir dir;
  auto written = write_run_record(dir.path() / "absent", start_record());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message().rfind("Could not save ", 0), 0u) << written.message();
  EXPECT_FALSE(read_run_record(dir.path() / "absent").ok());
  EXPECT_FALSE(has_run_record(dir.path()));
}

// read_run_record must refuse three things under the record's name: a FIFO, a link to a character
// device that never reaches end of file, and an oversized file. A link to an ordinary record file
// is still read.
TEST(RunRecordFile, OnlyARegularFileOfRecordSizeIsRead) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path& root = dir.path();
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "tarn-gui-run.json").c_str(), 0600), 0);
  fs::create_directories(root / "device");
  fs::create_symlink("/dev/zero", root / "device" / "tarn-gui-run.json");
  fs::create_directories(root / "huge");
  // The padded record has valid values for all three required keys. Its 2 MiB of padding is
  // therefore the only thing that can make it fail.
  std::string padded = "{\"mode\":\"full\",\"finishedAt\":1,\"guiVersion\":\"v\",\"pad\":\"" +
                       std::string(2 * 1024 * 1024, 'x') + "\"}";
  write_text(root / "huge" / "tarn-gui-run.json", padded);
  fs::create_directories(root / "linked");
  write_text(root / "real.json", run_record_text(start_record()));
  fs::create_symlink(root / "real.json", root / "linked" / "tarn-gui-run.json");

  EXPECT_FALSE(read_run_record(root / "fifo").ok());
  EXPECT_FALSE(read_run_record(root / "device").ok());
  EXPECT_FALSE(read_run_record(root / "huge").ok());
  // A link to a record file is followed.
  EXPECT_TRUE(read_run_record(root / "linked").ok());
}

// Leading space, tab, carriage return and line feed are accepted, and so is trailing whitespace. A
// record with only mode, finishedAt and guiVersion reads as status Legacy, with live_plot false
// and every optional field empty.
TEST(RunRecordReader, MinimalRecordIsLegacy) {
  auto m = parse_run_record(" \t\r\n{\"mode\":\"quick\",\"finishedAt\":12,\"guiVersion\":\"0.9\"} \n");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->mode, RunMode::Quick);
  EXPECT_EQ(m->status, RunStatus::Legacy);
  EXPECT_EQ(m->finished_at, 12);
  EXPECT_EQ(m->gui_version, "0.9");
  EXPECT_FALSE(m->tier);
  EXPECT_FALSE(m->completed);
  EXPECT_FALSE(m->live_plot);
  EXPECT_FALSE(m->started_at);
  EXPECT_FALSE(m->benchmark_binary);
  EXPECT_FALSE(m->platform);
  EXPECT_FALSE(m->checkout_revision);
  EXPECT_FALSE(m->figures);
  EXPECT_FALSE(m->data_stamp);
}

// The rules this table fixes: mode, finishedAt and guiVersion are required, and finishedAt must be
// an integer, not null or a fraction. Unknown keys are skipped whatever they nest. A key given
// twice is refused even when both values are equal. Enum fields accept only their known names.
// figures needs hasData as an object, or exactly five elements as an array. ratioCount and
// dataStamp must not be negative. Nothing may follow the closing brace.
TEST(RunRecordReader, Table) {
  const std::string base = "\"mode\":\"full\",\"finishedAt\":1,\"guiVersion\":\"v\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{" + base + ",\"extra\":{\"nested\":[1,2]},\"later\":true}", true},
      {"{" + base + ",\"status\":\"interrupted\",\"tier\":\"detailed\",\"dataStamp\":7}", true},
      {"{" + base + ",\"tier\":null,\"figures\":null,\"dataStamp\":null,\"completed\":null}", true},
      {"{" + base + ",\"figures\":[true,1.5,null,null,3]}", true},
      {"{" + base + ",\"figures\":[true,1.5]}", false},
      {"{" + base + ",\"figures\":{\"peakBandwidthGbs\":1}}", false},
      {"{" + base + ",\"figures\":{\"hasData\":true,\"ratioCount\":-1}}", false},
      {"{" + base + ",\"status\":\"paused\"}", false},
      {"{\"mode\":\"slow\",\"finishedAt\":1,\"guiVersion\":\"v\"}", false},
      {"{" + base + ",\"tier\":\"ultra\"}", false},
      {"{" + base + ",\"mode\":\"full\"}", false},
      {"{" + base + ",\"status\":\"running\",\"status\":\"running\"}", false},
      {"{\"mode\":\"full\",\"finishedAt\":1.5,\"guiVersion\":\"v\"}", false},
      {"{\"mode\":\"full\",\"finishedAt\":null,\"guiVersion\":\"v\"}", false},
      {"{\"mode\":\"full\",\"guiVersion\":\"v\"}", false},
      {"{\"finishedAt\":1,\"guiVersion\":\"v\"}", false},
      {"{\"mode\":\"full\",\"finishedAt\":1}", false},
      {"{" + base + ",\"livePlot\":\"yes\"}", false},
      {"{" + base + ",\"dataStamp\":-3}", false},
      {"{" + base + "} x", false},
      // Only space, tab, line feed and carriage return may come before the object.
      {"\xEF\xBB\xBF{" + base + "}", false},
      {"\f{" + base + "}", false},
      {"[" + base + "]", false},
      {"", false},
  };
  // The text is printed with any failing case so that it can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_run_record(c.text).ok(), c.ok) << c.text;
}

// The array form fills the figures fields by position, in the same order the writer uses for the
// object keys.
TEST(RunRecordReader, FiguresArrayForm) {
  auto m = parse_run_record(
      "{\"mode\":\"full\",\"finishedAt\":1,\"guiVersion\":\"v\",\"figures\":[true,1.5,null,null,3]}");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->figures);
  EXPECT_TRUE(m->figures->has_data);
  EXPECT_EQ(m->figures->peak_bandwidth_gbs, 1.5);
  EXPECT_EQ(m->figures->ratio_count, 3u);
}

// folder_stamp keeps a given stamp only if it has the exact shape: a four-digit year, two-digit
// fields, a 'T' and dashes as separators. The digits are not range-checked, so month 13 and hour
// 99 are kept. Anything else, including an empty or absent stamp, is replaced by a fresh stamp of
// the same shape. That stamp is checked only for its shape and its leading "20".
TEST(FolderStamp, Table) {
  struct Case {
    std::optional<std::string> given;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"2025-03-07T09-05-00", true},  {"2025-13-45T99-99-99", true},  {"2025-3-07T09-05-00", false},
      {"2025-03-07 09-05-00", false}, {"2025-03-07T09-05-000", false}, {"2025-03-07T09:05:00", false},
      {"", false},                    {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string stamp = folder_stamp(c.given);
    if (c.kept) {
      EXPECT_EQ(stamp, *c.given);
    } else {
      EXPECT_TRUE(has_stamp_form(stamp)) << stamp;
      EXPECT_EQ(stamp.substr(0, 2), "20") << stamp;
      if (c.given) {
        EXPECT_NE(stamp, *c.given);
      }
    }
  }
}

// Stamps are formatted in UTC. Negative seconds round down rather than toward zero: -1 gives the
// last second of the day before, and -86400 gives midnight exactly one day earlier. Leap days are
// handled. Years are always written with four digits, down to year zero and up to 9999.
TEST(FolderStamp, FormatsUtcSeconds) {
  EXPECT_EQ(format_folder_stamp(0), "1970-01-01T00-00-00");
  EXPECT_EQ(format_folder_stamp(-1), "1969-12-31T23-59-59");
  EXPECT_EQ(format_folder_stamp(951782400), "2000-02-29T00-00-00");
  EXPECT_EQ(format_folder_stamp(1741338300), "2025-03-07T09-05-00");
  EXPECT_EQ(format_folder_stamp(-86400), "1969-12-31T00-00-00");
  EXPECT_EQ(format_folder_stamp(-62167219200), "0000-01-01T00-00-00");
  EXPECT_EQ(format_folder_stamp(253402300799), "9999-12-31T23-59-59");
}

// parse_run_folder_name reads "measuring_gui_<mode>_<stamp>". The mode must be lowercase full or
// quick, and a bad mode still lets the stamp be read. The stamp comes back as a string when the
// text starts with the stamp shape, ignoring anything after it such as "_2". It comes back as an
// int64 when it is all digits and fits. Otherwise it is monostate, which covers "run7", an empty
// stamp and a 20-digit overflow.
TEST(RunFolderName, Table) {
  struct Case {
    std::string name;
    std::optional<RunMode> mode;
    FolderStamp stamp;
  };
  const std::vector<Case> cases = {
      {"measuring_gui_full_2025-03-07T09-05-00_2", RunMode::Full, std::string("2025-03-07T09-05-00")},
      {"measuring_gui_quick_1741338300", RunMode::Quick, std::int64_t{1741338300}},
      {"measuring_gui_full_run7", RunMode::Full, std::monostate{}},
      {"measuring_gui_full_", RunMode::Full, std::monostate{}},
      {"measuring_gui_full_99999999999999999999", RunMode::Full, std::monostate{}},
      {"measuring_gui_quick", std::nullopt, std::monostate{}},
      {"measuring_gui_Full_2025-03-07T09-05-00", std::nullopt, std::string("2025-03-07T09-05-00")},
      {"measuring_gui_full_2025-03-07T09-05-00_abcdef", RunMode::Full, std::string("2025-03-07T09-05-00")},
      {"measuring_gu", std::nullopt, std::monostate{}},
      {"other_gui_full_1", std::nullopt, std::monostate{}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_run_folder_name(c.name);
    EXPECT_EQ(parsed.mode, c.mode) << c.name;
    EXPECT_EQ(parsed.stamp, c.stamp) << c.name;
  }
}

// resolve_saved_run compares real paths. The target must sit directly inside the real root and
// carry a run-folder name. The root itself, a run folder nested one level lower, a non-run name,
// and a folder under "root-sibling" whose path text begins with the root's text all get the same
// refusal.
TEST(ResolveSavedRun, AcceptsOnlyRunFoldersDirectlyInTheRoot) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "measuring_gui_full_x" / "measuring_gui_quick_y");
  fs::create_directories(root / "other");
  fs::create_directories(dir.path() / "root-sibling" / "measuring_gui_full_z");
  fs::create_symlink(root / "measuring_gui_full_x", dir.path() / "link");

  auto ok = resolve_saved_run((root / "measuring_gui_full_x").string(), root);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->path(), root / "measuring_gui_full_x");
  // A link is followed to the real folder, and "." parts are simplified.
  auto via_link = resolve_saved_run((dir.path() / "link").string(), root / "." / "");
  ASSERT_TRUE(via_link.ok()) << via_link.message();
  EXPECT_EQ(via_link->path(), root / "measuring_gui_full_x");

  for (const fs::path& refused : {root, root / "measuring_gui_full_x" / "measuring_gui_quick_y", root / "other",
                                  dir.path() / "root-sibling" / "measuring_gui_full_z"}) {
    auto r = resolve_saved_run(refused.string(), root);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.message(), "Only saved runs inside the selected Tarn workspace can be accessed.");
  }

  auto missing = resolve_saved_run((root / "measuring_gui_full_gone").string(), root);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Could not find the results folder: No such file or directory");
  // With the root missing, the message reports the root rather than the run folder, and carries
  // the system's error text.
  auto bad_root = resolve_saved_run((root / "measuring_gui_full_x").string(), dir.path() / "absent");
  ASSERT_FALSE(bad_root.ok());
  EXPECT_EQ(bad_root.message(), "Could not resolve the Tarn folder: No such file or directory");
}

// has_run_folder_prefix is a case-sensitive test for the exact start "measuring_gui_".
// is_run_folder_name also looks past the prefix: it accepts the bare prefix but refuses the name
// that ends in byte 0xFF.
TEST(RunFolderName, PrefixAndUnicode) {
  const struct {
    std::string name;
    bool prefix;
    bool run_folder;
  } cases[] = {
      {"measuring_gui_", true, true},
      {"measuring_gui_full_2025-03-07T09-05-00", true, true},
      {"measuring_gui", false, false},
      {"Measuring_gui_x", false, false},
      {"x_measuring_gui_", false, false},
      {"", false, false},
      {std::string("measuring_gui_\xFF"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_run_folder_prefix(c.name), c.prefix) << c.name;
    EXPECT_EQ(is_run_folder_name(c.name), c.run_folder) << c.name;
  }
}

// The three checks of a folder the page names, on one workspace: a link in
// the root is followed by the export and save checks and refused by the
// load and delete check; the save check names saving in its refusal.
TEST(RunFolderChecks, EachKindOfCommandKeepsItsRule) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path() / "root";
  const fs::path run = root / "measuring_gui_full_x";
  fs::create_directories(run);
  fs::create_directories(root / "plain");
  // A directory link inside the root with a run-folder name, pointing at the real run folder.
  fs::create_directory_symlink(run, root / "measuring_gui_full_link");

  for (const fs::path& named : {run, root / "measuring_gui_full_link"}) {
    auto saved = resolve_saved_run(named.string(), root);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved->path(), run);
    auto to_save = resolve_run_to_save(named.string(), root);
    ASSERT_TRUE(to_save.ok()) << to_save.message();
    EXPECT_EQ(to_save->path(), run);
  }
  // resolve_named_run accepts the real folder but refuses the link, unlike the other two checks in
  // the loop above.
  auto own = resolve_named_run(run.string(), root);
  ASSERT_TRUE(own.ok()) << own.message();
  EXPECT_EQ(own->path(), run);
  EXPECT_EQ(resolve_named_run((root / "measuring_gui_full_link").string(), root).message(), kOnlySavedRunsSentence);

  // Outside the root every check refuses; the sentences are the commands'.
  const std::string plain = (root / "plain").string();
  EXPECT_EQ(resolve_saved_run(plain, root).message(), kOnlySavedRunsSentence);
  EXPECT_EQ(resolve_named_run(plain, root).message(), kOnlySavedRunsSentence);
  EXPECT_EQ(resolve_run_to_save(plain, root).message(), kOnlySavedRunsSentence);
  // The root's parent fails check_run_in_workspace, and its refusal uses kOnlyRunsSavedSentence.
  // This differs from kOnlySavedRunsSentence, which the three resolve calls share.
  EXPECT_EQ(check_run_in_workspace(dir.path(), root).message(), kOnlyRunsSavedSentence);
}

// recover_interrupted_runs changes only records with status Running in run-named folders directly
// in the root. It sets their status to Interrupted and keeps every other field, including
// finished_at 77. Completed records, non-run folder names, run-named links to folders outside the
// root, and unreadable records are all left untouched.
TEST(RecoverInterruptedRuns, MarksRunningRecordsOnly) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path& root = dir.path();
  auto make = [&](const fs::path& folder, RunStatus status) {
    fs::create_directories(folder);
    Manifest m = start_record();
    m.status = status;
    m.finished_at = 77;
    ASSERT_TRUE(write_run_record(folder, m).ok());
  };
  make(root / "measuring_gui_full_a", RunStatus::Running);
  make(root / "measuring_gui_full_b", RunStatus::Completed);
  make(root / "not_a_run", RunStatus::Running);
  make(dir.path() / "elsewhere" / "target", RunStatus::Running);
  // This link has a run-folder name, but its record lies outside the root. That record must still
  // read Running afterwards.
  fs::create_directory_symlink(dir.path() / "elsewhere" / "target", root / "measuring_gui_quick_x");
  fs::create_directories(root / "measuring_gui_full_broken");
  // A record that cannot be parsed must come through byte for byte as it was.
  write_text(root / "measuring_gui_full_broken" / "tarn-gui-run.json", "{not json");

  recover_interrupted_runs(root);

  auto a = read_run_record(root / "measuring_gui_full_a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, RunStatus::Interrupted);
  Manifest expected = start_record();
  expected.status = RunStatus::Interrupted;
  expected.finished_at = 77;
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(read_run_record(root / "measuring_gui_full_b")->status, RunStatus::Completed);
  EXPECT_EQ(read_run_record(root / "not_a_run")->status, RunStatus::Running);
  EXPECT_EQ(read_run_record(dir.path() / "elsewhere" / "target")->status, RunStatus::Running);
  EXPECT_EQ(read_text(root / "measuring_gui_full_broken" / "tarn-gui-run.json"), "{not json");

  recover_interrupted_runs(root / "absent");  // never fails
}

}  // namespace
}  // namespace tarn
