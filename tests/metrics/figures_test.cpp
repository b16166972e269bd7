// The data stamp, the summary cache and the figures lookup of a run folder.
#include <gtest/gtest.h>

#include <limits>

#include "metrics/figures.h"
#include "metrics/siphash.h"
#include "metrics/run_fixture.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::set_modified;
using testing::write_file;
using testing::write_measurement;

// The stamp of an empty run folder, which the test below shows is also SipHash13 of an empty
// message. The next constant is the hash of the little-endian 64-bit value 1 followed by "a",
// which DataStamp.Vectors shows is what a folder whose only entry is the subfolder "a" stamps to.
constexpr std::uint64_t kEmptyStamp = 15130871412783076140ULL;
constexpr std::uint64_t kFolderAStamp = 13743199064115861684ULL;

TEST(SipHash13, IncrementalFeedEqualsOneMessage) {
  EXPECT_EQ(SipHash13().finish(), kEmptyStamp);
  SipHash13 a;
  a.update_u64_le(1);
  a.update("a");
  EXPECT_EQ(a.finish(), kFolderAStamp);

  // Pieces of every length across block boundaries give the one-shot hash.
  std::string message;
  // The cast wraps i * 7 into the char range, so the 100 bytes differ from one another. Feeding
  // them in pieces of 1 to 9 bytes makes the pieces straddle SipHash's 8-byte blocks at every
  // offset.
  for (int i = 0; i < 100; ++i) message.push_back(static_cast<char>(i * 7));
  SipHash13 whole;
  whole.update(message);
  for (size_t piece = 1; piece <= 9; ++piece) {
    SipHash13 fed;
    for (size_t at = 0; at < message.size(); at += piece) fed.update(message.substr(at, piece));
    // This calls finish() on `whole` once per piece length and once more below, so the test also
    // relies on finish() leaving the hash state unchanged.
    EXPECT_EQ(fed.finish(), whole.finish()) << piece;
  }
  EXPECT_NE(whole.finish(), kEmptyStamp);
}

class DataStamp : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-stamp"};
  fs::path run = dir / "measuring_gui_full_x";
  void SetUp() override { fs::create_directories(run); }
  // On failure this records a test failure and answers 0, so the caller's comparisons still run.
  std::uint64_t stamp() {
    auto s = data_stamp(run);
    EXPECT_TRUE(s) << s.message();
    return s ? *s : 0;
  }
};

TEST_F(DataStamp, Vectors) {
  EXPECT_EQ(stamp(), kEmptyStamp);
  write_file(run / "tarn-gui-run.json", "{}");
  write_file(run / ".tarn-gui-summary.json", "[]");
  // The run record and the summary cache are not fed, so a folder holding only those two files
  // still stamps as empty.
  EXPECT_EQ(stamp(), kEmptyStamp);
  fs::remove(run / "tarn-gui-run.json");
  fs::remove(run / ".tarn-gui-summary.json");
  fs::create_directory(run / "a");
  EXPECT_EQ(stamp(), kFolderAStamp);
}

// Names matter at any depth: a "tarn-gui-run.json" one level down and ".tarn-write-" temporaries
// are skipped there too.
TEST_F(DataStamp, RecordCacheAndTemporaryFilesDoNotCount) {
  write_measurement(run / "multisequential", {Curve{50, {{10, 100}, {20, 150}}}});
  const std::uint64_t before = stamp();
  write_file(run / "tarn-gui-run.json", "{\"mode\":\"full\"}");
  write_file(run / ".tarn-gui-summary.json", "[1,{}]");
  write_file(run / ".tarn-write-123-1", "partial");
  write_file(run / "multisequential" / "tarn-gui-run.json", "nested record");
  write_file(run / "multisequential" / ".tarn-write-9-9", "");
  EXPECT_EQ(stamp(), before);
  // A record that grows leaves the stamp as it was, so the record's size is not fed either.
  write_file(run / "tarn-gui-run.json", "{\"mode\":\"quick\", \"longer\": true}");
  EXPECT_EQ(stamp(), before);

  fs::create_directory(run / "empty");  // a new folder's name is fed
  EXPECT_NE(stamp(), before);
}

TEST_F(DataStamp, MeasurementChangesCount) {
  const fs::path file = run / "multisequential" / "bw" / "bw_50_0.txt";
  write_file(file, "12,345 tarn_sw/dram_byte_rd/\n");
  // The arguments are seconds and nanoseconds. Moving the time by 100 ns changes the stamp, so
  // modification times are fed to the nanosecond.
  set_modified(file, 1741338300, 500);
  const std::uint64_t before = stamp();
  EXPECT_EQ(stamp(), before);

  set_modified(file, 1741338300, 600);  // 100 ns later
  const std::uint64_t touched = stamp();
  EXPECT_NE(touched, before);
  set_modified(file, 1741338300, 500);
  EXPECT_EQ(stamp(), before);

  // Contents are never read. A rewrite that keeps the size and is set back to the old time gives
  // the old stamp, while a size change alone moves it.
  write_file(file, "12,346 tarn_sw/dram_byte_rd/\n");  // same size, new contents: only the time tells
  set_modified(file, 1741338300, 500);
  EXPECT_EQ(stamp(), before);
  write_file(file, "12,3456 tarn_sw/dram_byte_rd/\n");  // resized
  set_modified(file, 1741338300, 500);
  EXPECT_NE(stamp(), before);
  write_file(file, "12,345 tarn_sw/dram_byte_rd/\n");
  set_modified(file, 1741338300, 500);
  EXPECT_EQ(stamp(), before);

  // A renamed file changes the stamp even with equal size and time, because entry names are fed.
  fs::rename(file, file.parent_path() / "bw_50_1.txt");  // renamed
  EXPECT_NE(stamp(), before);
}

// The two runs sit under different folder names yet stamp alike, so the run folder's own name is
// not fed.
TEST_F(DataStamp, SameTreeSameStampAndTimesBefore1970FeedZero) {
  const fs::path other = dir / "measuring_gui_full_y";
  for (const fs::path& root : {run, other}) {
    write_file(root / "m" / "plotter.txt", "MEM_FREQ=4800\n");
    write_file(root / "m" / "lat" / "lat_0_5.txt", "mean_ns: 90\n");
    set_modified(root / "m" / "plotter.txt", 1700000000, 1);
    set_modified(root / "m" / "lat" / "lat_0_5.txt", 1700000001, 2);
  }
  EXPECT_EQ(*data_stamp(other), stamp());

  // -5 s and 0 s give the same stamp, while 0 s plus 1 ns does not: a time before 1970 is fed as
  // zero, not clamped to its nanoseconds.
  set_modified(run / "m" / "plotter.txt", -5, 0);
  set_modified(other / "m" / "plotter.txt", 0, 0);
  EXPECT_EQ(*data_stamp(other), stamp());
  set_modified(other / "m" / "plotter.txt", 0, 1);
  EXPECT_NE(*data_stamp(other), stamp());
}

// Neither the folder link nor the file link is fed, nor is what lies behind them, even when that
// changes.
TEST_F(DataStamp, LinksAreIgnored) {
  write_measurement(run / "multisequential", {Curve{50, {{10, 100}, {20, 150}}}});
  const std::uint64_t before = stamp();
  write_measurement(dir / "elsewhere" / "random", {Curve{0, {{1, 100}, {2, 150}}}});
  fs::create_directory_symlink(dir / "elsewhere", run / "linked");
  fs::create_symlink(dir / "elsewhere" / "random" / "plotter.txt", run / "multisequential" / "facts.txt");
  EXPECT_EQ(stamp(), before);
  write_file(dir / "elsewhere" / "random" / "new.txt", "x");
  EXPECT_EQ(stamp(), before);
}

// The limit counts folders below the run: the eighth "d" still stamps, and the ninth makes
// data_stamp fail with the sentence checked below.
TEST_F(DataStamp, NestingLimit) {
  fs::path deep = run;
  for (int level = 1; level <= 8; ++level) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(data_stamp(run));  // eight levels below is still walked
  fs::create_directory(deep / "d");
  auto nine = data_stamp(run);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.message(), "Results are nested too deeply.");

  auto missing = data_stamp(dir / "gone");
  EXPECT_FALSE(missing);
}

TEST(SummaryCache, TextAndReading) {
  // Fields are in the order hasData, peak bandwidth, unloaded latency, score, ratio count. Below,
  // a NaN latency is written as null and the score 3.0 is written as the integer 3.
  Figures f{true, 97.25, 88.5, std::nullopt, 51};
  EXPECT_EQ(summary_cache_text(42, f),
            "[42,{\"hasData\":true,\"peakBandwidthGbs\":97.25,\"unloadedLatencyNs\":88.5,\"tarnScore\":null,"
            "\"ratioCount\":51}]");
  Figures nan_latency{true, 1.5, std::numeric_limits<double>::quiet_NaN(), 3.0, 2};
  EXPECT_EQ(summary_cache_text(std::nullopt, nan_latency),
            "[null,{\"hasData\":true,\"peakBandwidthGbs\":1.5,\"unloadedLatencyNs\":null,\"tarnScore\":3,"
            "\"ratioCount\":2}]");

  // Leading and trailing whitespace is accepted, as is a null stamp and the full 64-bit range. A
  // five-element array stands in for the object. Rejected inputs: a short array, an object without
  // hasData, a negative or fractional stamp, a third element, a bare object, trailing text and
  // empty text.
  struct Case {
    const char* text;
    bool reads;
    std::optional<std::uint64_t> stamp;
  } cases[] = {
      {"[42,{\"hasData\":true,\"peakBandwidthGbs\":97.25,\"unloadedLatencyNs\":88.5,\"tarnScore\":null,"
       "\"ratioCount\":51}]",
       true, 42},
      {" \n[18446744073709551615,[true,1.5,null,null,3]]\n ", true, 18446744073709551615ULL},
      {"[null,{\"hasData\":false}]", true, std::nullopt},
      {"[42,[true,1.5]]", false, std::nullopt},
      {"[42,{\"peakBandwidthGbs\":1}]", false, std::nullopt},  // hasData is required
      {"[-1,{\"hasData\":false}]", false, std::nullopt},
      {"[1.5,{\"hasData\":false}]", false, std::nullopt},
      {"[42,{\"hasData\":false},3]", false, std::nullopt},
      {"{\"dataStamp\":1}", false, std::nullopt},
      {"[42,{\"hasData\":false}] x", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cache = parse_summary_cache(c.text);
    EXPECT_EQ(cache.has_value(), c.reads) << c.text;
    if (cache) {
      EXPECT_EQ(cache->stamp, c.stamp) << c.text;
    }
  }
  // The array form maps by position, null giving an absent latency and score.
  auto array_form = parse_summary_cache("[7,[true,1.5,null,null,3]]");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->figures, (Figures{true, 1.5, std::nullopt, std::nullopt, 3}));
}

class RunFigures : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-figures"};
  fs::path root = dir.path();
  fs::path run = root / "measuring_gui_full_2025-03-07T09-05-00";
  // The figures the curves below load to.
  const Figures loaded{true, 20, 100, std::nullopt, 1};
  // Figures that no load gives: when they come back, they were taken from
  // the record or the cache.
  const Figures planted{true, 1234, 5, 99, 7};

  void SetUp() override { write_measurement(run / "multisequential", {Curve{50, {{10, 100}, {20, 150}}}}); }
  std::optional<SummaryCache> cache() { return read_summary_cache(run); }
  // A record carrying only a stamp and figures; every other field keeps its default.
  Manifest record(std::optional<std::uint64_t> stamp, std::optional<Figures> figures) {
    Manifest m;
    m.data_stamp = stamp;
    m.figures = figures;
    return m;
  }
};

// The first call loads the curves and writes a cache stamped with the folder's current stamp. A
// new file changes that stamp, so the planted cache is passed over, the folder is loaded again and
// the cache is rewritten.
TEST_F(RunFigures, LoadsOnceThenUsesTheCache) {
  EXPECT_EQ(run_figures(run, root, std::nullopt), loaded);
  auto written = cache();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->stamp, *data_stamp(run));
  EXPECT_EQ(written->figures, loaded);

  // The cache answers while the stamp matches ...
  write_file(run / ".tarn-gui-summary.json", summary_cache_text(*data_stamp(run), planted));
  EXPECT_EQ(run_figures(run, root, std::nullopt), planted);
  // ... and not once a measurement changes.
  write_file(run / "multisequential" / "notes.txt", "x");
  EXPECT_EQ(run_figures(run, root, std::nullopt), loaded);
  EXPECT_EQ(cache()->stamp, *data_stamp(run));
}

// Record figures are used only when the record's stamp equals the current one, and then nothing is
// loaded or cached. A stale stamp leads to a load, and a matching stamp without figures leads to
// the cache.
TEST_F(RunFigures, RecordWinsWhenItsStampMatches) {
  const std::uint64_t stamp = *data_stamp(run);
  EXPECT_EQ(run_figures(run, root, record(stamp, planted)), planted);
  EXPECT_FALSE(cache());  // nothing loaded, nothing cached

  // A stale record stamp, or a matching one without figures, falls through.
  EXPECT_EQ(run_figures(run, root, record(stamp + 1, planted)), loaded);
  write_file(run / ".tarn-gui-summary.json", summary_cache_text(stamp, Figures{true, 7, 7, 7.0, 7}));
  EXPECT_EQ(run_figures(run, root, record(stamp, std::nullopt)), (Figures{true, 7, 7, 7.0, 7}));
}

// Each text is unreadable, has the wrong form, or carries a stamp that cannot match, so the folder
// is loaded and the cache replaced with what was loaded.
TEST_F(RunFigures, UnusableCachesAreReplaced) {
  for (const char* text : {"[null,{\"hasData\":true,\"peakBandwidthGbs\":1234}]", "{\"dataStamp\":1}", "[1,2",
                           "\xff\xfe", "[1,{\"hasData\":true}]"}) {
    write_file(run / ".tarn-gui-summary.json", text);
    EXPECT_EQ(run_figures(run, root, std::nullopt), loaded) << text;
    EXPECT_EQ(cache()->figures, loaded) << text;
  }
}

// A folder with no measurement yields default Figures. That result is still cached under the
// folder's stamp, with hasData false and the peak null.
TEST_F(RunFigures, FailedLoadIsCachedWithoutData) {
  const fs::path empty = root / "measuring_gui_quick_1741338300";
  write_file(empty / "notes.txt", "no measurements");
  EXPECT_EQ(run_figures(empty, root, std::nullopt), Figures{});
  auto written = read_summary_cache(empty);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->stamp, *data_stamp(empty));
  EXPECT_EQ(file_text(empty / ".tarn-gui-summary.json").substr(0, 1), "[");
  EXPECT_NE(file_text(empty / ".tarn-gui-summary.json").find("{\"hasData\":false,\"peakBandwidthGbs\":null"),
            std::string::npos);
}

// Nine nested levels make data_stamp fail. The record's figures cannot be checked and are ignored,
// the cache is written with a null stamp, and a null-stamp cache is never taken, even with planted
// figures.
TEST_F(RunFigures, WithoutStampEveryCallLoadsAndCachesNull) {
  fs::path deep = run;
  for (int level = 1; level <= 9; ++level) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(run_figures(run, root, record(std::nullopt, planted)), loaded);
  EXPECT_EQ(file_text(run / ".tarn-gui-summary.json").substr(0, 6), "[null,");
  write_file(run / ".tarn-gui-summary.json", "[null,{\"hasData\":true,\"peakBandwidthGbs\":1234}]");
  EXPECT_EQ(run_figures(run, root, std::nullopt), loaded);
}

// The cache cannot be written over a folder. The loaded figures are still answered, and the folder
// stays in place.
TEST_F(RunFigures, UnwritableCacheIsLeftAlone) {
  fs::create_directories(run / ".tarn-gui-summary.json");  // a folder under the cache's name
  EXPECT_EQ(run_figures(run, root, std::nullopt), loaded);
  EXPECT_TRUE(fs::is_directory(run / ".tarn-gui-summary.json"));
}

}  // namespace
}  // namespace tarn
