// Speed and memory of the encrypted run archive on a run folder of 1 GiB:
// export (tar stream, AES-256-GCM frames, flushed archive) and import
// (decryption, strict tar reading, every file flushed).
//
// The goal: the streaming part (the total minus the fixed Argon2id cost,
// measured on its own) at least 50% of the slowest of what the operation
// cannot avoid: min(disk read speed, AES-256-GCM speed, durable write of its
// output), all measured in the same run:
// - AES-256-GCM over 16 KiB blocks through EVP in this process on one
//   thread (what `openssl speed -evp aes-256-gcm -bytes 16384` measures), in
//   each direction;
// - the disk read speed: reading the run's files in the export's piece size.
//   Which read figure is fair depends on where the operation finds its
//   input, so both are taken and each operation is timed in the matching
//   state. Warm: the files were just written and sit in the page cache, as
//   an export right after a run finds them; reading them then copies memory
//   and is no disk speed at all. Cold: the files' pages are dropped first
//   (posix_fadvise), as for a run saved days earlier or an archive copied in
//   from elsewhere; this is the disk read speed proper and the pair the goal
//   is judged on. A warm baseline against a cold operation, or the reverse,
//   would compare two different things. The import reads an archive written
//   moments before, and on this kind of disk the first read of freshly
//   written data is slower than later ones: its cold baseline is a 1 GiB
//   file written, flushed and read back once with its pages dropped ("fresh
//   cold").
// - the durable write: 1 GiB written to a new file and flushed, the share
//   of the disk that neither direction can avoid: a durable export writes
//   the whole archive and a durable import every file, so neither can
//   stream faster than it. Left out, a warm operation would be held to half
//   the page cache's speed while it must wait for the disk.
// The slowest term is taken within each repetition, the ratios' range
// decides the verdict ("not resolved" when it lies on both sides of 50%),
// and the confidence with which that range holds the median is printed.
// A fourth figure, a plain durable copy of the run's files with
// their pages dropped first (each copy written, paced and flushed as the
// import does it), is what the disk gives when it reads and writes at once,
// as both directions do on cold input. Peak resident memory (VmHWM,
// reset before each operation) shows that no file is held whole: the
// largest file is larger than everything the process holds at its peak. The machine's load average is
// printed at the start and the end (other programs share the cores).
//
// The disk is given the same rest before every timed step that touches it
// (each cold read, the write and copy baselines, each export and import):
// on this kind of machine the disk below the system keeps recently read and
// written data for some seconds. A 1 GiB file read right after its pages
// were dropped came at 0.9-1.4 GB/s, 15 s later at 0.5 GB/s; an import
// started right after an export's flushed 1 GiB took 2.4 s, after a 15 s
// rest 0.6 s. Without the rest each figure depends on what ran before it.
//
// The 1 GiB folder is a few large files; a real run is many small ones (a
// detailed full run: 61,200 raw files of a few hundred bytes), where each
// file's own cost (its tar header, its opening, its creation and flush on
// import) decides the time rather than the bytes. So the same export and
// import are timed on a generated detailed run too. The export, which opens
// and reads each file, reads them as a plain read loop over its files
// (open, read, close) does, warm and cold, in the same run. The import reads
// one small archive but creates, writes and flushes 61,200 files, which no
// write of one large file measures: its durable write is a flushed copy of
// the same files from the page cache, made durable the way the import does
// it (the copy reads each file from the page cache as well, some
// microseconds a file that the import does not spend).
//
// Usage: perf_archive [repetitions=5] [base folder=system temporary folder]
//                     [rest in seconds before each timed step=15]
// The run folders are made in a fresh folder below the base and deleted at
// the end.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/parallel.h"
#include "platform/stream_file.h"
#include "secure_export/archive_format.h"
#include "secure_export/run_archive.h"
#include "state/run_record.h"
#include "support/generated_run.h"
#include "support/perf_goal.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::InputFile;
using tarn::OutputFile;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kLargeFiles = 3;        // 3 x 256 MiB
constexpr std::uint64_t kLargeBytes = 256 * kMiB;
constexpr std::uint64_t kSmallFiles = 256;      // + 256 x 1 MiB = 1 GiB
constexpr std::uint64_t kSmallBytes = kMiB;
constexpr std::uint64_t kTotalBytes = kLargeFiles * kLargeBytes + kSmallFiles * kSmallBytes;
constexpr std::uint64_t kWritebackBytes = 8 * kMiB;  // the import's writeback pace
constexpr const char* kPassword = "benchmark passphrase, not a secret";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread s;
  s.low = values.front();
  s.high = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// Rates are printed in GB/s; the detailed run's, whose files hold a few
// hundred bytes each, in MB/s.
struct RateUnit {
  const char* name;
  double per_gbs;
};
RateUnit rate_unit{"GB/s", 1};

void print_rate(const char* what, const std::vector<double>& gbs) {
  const Spread s = spread_of(gbs);
  const double f = rate_unit.per_gbs;
  std::printf("%-58s median %6.2f %s  (min %.2f, max %.2f)\n", what, s.median * f, rate_unit.name, s.low * f,
              s.high * f);
}

void print_seconds(const char* what, const std::vector<double>& secs) {
  const Spread s = spread_of(secs);
  std::printf("%-58s median %6.3f s     (min %.3f, max %.3f)\n", what, s.median, s.low, s.high);
}

// Peak resident memory of this process, in MiB, from /proc/self/status.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the current resident size.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void fail(const std::string& what) {
  std::fprintf(stderr, "perf_archive: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  auto out = OutputFile::create_new(path);
  if (!out) fail(out.error().message);
  std::vector<std::uint64_t> piece(kMiB / 8);
  for (std::uint64_t done = 0; done < size; done += kMiB) {
    for (auto& word : piece) word = random();
    if (auto w = out->write(piece.data(), std::min<std::uint64_t>(kMiB, size - done)); !w) fail(w.error().message);
  }
  if (auto closed = out->sync_and_close(); !closed) fail(closed.error().message);
}

// A run folder as the program leaves it: a run record, a few large raw files
// and many small ones in sub-folders.
void make_run(const fs::path& run) {
  fs::create_directories(run / "raw");
  fs::create_directories(run / "processed" / "points");
  tarn::Manifest record;
  record.mode = tarn::RunMode::Full;
  record.status = tarn::RunStatus::Completed;
  record.completed = true;
  record.finished_at = 1741338300;
  record.started_at = 1741338000;
  if (auto written = tarn::write_run_record(run, record); !written) fail(written.error().message);
  std::mt19937_64 random(42);
  for (std::uint64_t i = 0; i < kLargeFiles; ++i) write_file(run / "raw" / ("counters_" + std::to_string(i) + ".bin"), kLargeBytes, random);
  for (std::uint64_t i = 0; i < kSmallFiles; ++i)
    write_file(run / "processed" / "points" / ("point_" + std::to_string(i) + ".txt"), kSmallBytes, random);
}

// Seconds the disk is left alone before a timed step (see the top).
int rest_seconds = 15;

void let_disk_rest() { std::this_thread::sleep_for(std::chrono::seconds(rest_seconds)); }

// Drops the cached pages of every file below `folder` (or of one file).
void drop_cached(const fs::path& path) {
  if (fs::is_regular_file(path)) {
    if (auto dropped = tarn::drop_cached_pages(path); !dropped) fail(dropped.error().message);
    return;
  }
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_regular_file()) drop_cached(entry.path());
}

// Every file below `run` read to its end in 1 MiB pieces: `file_start` is
// told its path, `piece_read` gets each piece, `file_done` its end; answers
// the bytes read.
std::uint64_t read_every_file(const fs::path& run, const std::function<void(const fs::path&)>& file_start,
                              const std::function<void(const std::uint8_t*, std::size_t)>& piece_read,
                              const std::function<void()>& file_done) {
  std::vector<std::uint8_t> piece(kMiB);
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(run)) {
    if (!entry.is_regular_file()) continue;
    auto in = InputFile::open(entry.path());
    if (!in) fail(in.error().message);
    file_start(entry.path());
    while (true) {
      auto got = in->read(piece.data(), piece.size());
      if (!got) fail(got.error().message);
      if (*got == 0) break;
      piece_read(piece.data(), *got);
      bytes += *got;
    }
    file_done();
  }
  return bytes;
}

// Baseline 1: every file of the run read once, in the export's piece size
// (1 MiB), from the page cache or, when `cold`, from the disk.
double read_files_gbs(const fs::path& run, bool cold) {
  if (cold) {
    drop_cached(run);
    let_disk_rest();
  }
  const auto start = Clock::now();
  const std::uint64_t bytes = read_every_file(run, [](const fs::path&) {},
                                              [](const std::uint8_t*, std::size_t) {}, [] {});
  return bytes / seconds_since(start) / 1e9;
}

// Baseline 4: every file of the run copied to a new file of the same name
// below a new folder, 1 MiB at a time, no encryption, made durable the way
// the import makes the files it restores durable: each file's writing paced
// and started when it is closed, then every file flushed, four at once, and
// last the folders. The run's files are read from the disk (pages dropped
// first) when `cold`, else from the page cache: then the copy times little
// more than the creation, writing and flushing of the files.
double copy_files_gbs(const fs::path& run, const fs::path& folder, bool cold) {
  if (cold) drop_cached(run);
  else read_files_gbs(run, false);  // back in the page cache
  let_disk_rest();
  const fs::path copies = folder / "copy-baseline";
  fs::create_directory(copies);
  std::vector<fs::path> written;
  std::set<fs::path> folders{copies};
  std::optional<OutputFile> out;
  const auto start = Clock::now();
  const std::uint64_t bytes = read_every_file(
      run,
      [&](const fs::path& source) {
        written.push_back(copies / source.lexically_relative(run));
        const fs::path parent = written.back().parent_path();
        if (!folders.contains(parent)) fs::create_directories(parent);
        for (fs::path made = parent; made != copies && folders.insert(made).second;) made = made.parent_path();
        auto created = OutputFile::create_new(written.back());
        if (!created) fail(created.error().message);
        out.emplace(std::move(*created));
        out->pace_writeback(kWritebackBytes);
      },
      [&](const std::uint8_t* data, std::size_t size) {
        if (auto w = out->write(data, size); !w) fail(w.error().message);
      },
      [&] {
        if (auto closed = out->close_with_writeback(); !closed) fail(closed.error().message);
        out.reset();
      });
  std::mutex mutex;
  std::string failure;
  tarn::parallel_chunks(written.size(), 4, 4, [&]() -> tarn::ChunkWorker {
    return [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i)
        if (auto flushed = tarn::flush_file(written[i]); !flushed) {
          std::lock_guard lock(mutex);
          failure = flushed.error().message;
        }
    };
  });
  if (!failure.empty()) fail(failure);
  for (const fs::path& made : folders) (void)tarn::sync_folder(made);
  const double rate = bytes / seconds_since(start) / 1e9;
  fs::remove_all(copies);
  return rate;
}

// Baseline 3: the bytes both directions cannot help writing: 1 GiB written
// to a new file in the same folder in 64 KiB pieces and flushed to the disk.
// Also reads the new file back once with its pages dropped, into
// `fresh_cold_read`: the first read of data just written and flushed, as the
// import finds a new archive, costs this machine's disk more than later
// reads of the same data.
double write_flush_gbs(const fs::path& folder, double& fresh_cold_read) {
  const fs::path own = folder / "write-baseline";
  fs::create_directory(own);
  const fs::path file = own / "written.bin";
  std::vector<std::uint8_t> piece(64 * 1024, 0x5a);
  const auto start = Clock::now();
  {
    auto out = OutputFile::create_new(file);
    if (!out) fail(out.error().message);
    for (std::uint64_t done = 0; done < kTotalBytes; done += piece.size())
      if (auto w = out->write(piece.data(), piece.size()); !w) fail(w.error().message);
    if (auto closed = out->sync_and_close(); !closed) fail(closed.error().message);
  }
  const double rate = kTotalBytes / seconds_since(start) / 1e9;
  fresh_cold_read = read_files_gbs(own, true);
  fs::remove_all(own);
  return rate;
}

// Baseline 2: AES-256-GCM over 16 KiB blocks through EVP, as `openssl speed
// -evp aes-256-gcm -bytes 16384` runs it (one key, one IV, update after
// update), for about a second.
double gcm_gbs(bool encrypt) {
  std::vector<std::uint8_t> in(16384, 0x5a), out(16384 + 16);
  std::uint8_t key[32] = {1}, iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0);
  std::uint64_t bytes = 0;
  int length = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < 1.0) {
    for (int i = 0; i < 256; ++i) {
      EVP_CipherUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size()));
      bytes += in.size();
    }
    elapsed = seconds_since(start);
  }
  EVP_CIPHER_CTX_free(ctx);
  return bytes / elapsed / 1e9;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double kdf_seconds() {
  std::uint8_t salt[16] = {7};
  const auto start = Clock::now();
  auto cipher = tarn::derive_archive_key(kPassword, salt, tarn::ArchiveCipher::Direction::Encrypt);
  if (!cipher) fail(cipher.error().message);
  return seconds_since(start);
}

// The export and import of one run folder, timed with its files in the page
// cache (0) and dropped from it first (1).
struct RoundTrips {
  std::vector<double> export_total[2], import_total[2], export_stream[2], import_stream[2];
  double export_peak = 0, import_peak = 0, rest_before_export = 0, rest_before_import = 0;
  std::uint64_t archive_bytes = 0;
};

// One export and import of `run` in each cache state; `bytes` is the
// content's size, `key_time` the key derivation's share of each, and
// `restored_file` (relative) with `restored_size` proves the import.
void round_trips(const fs::path& run, const fs::path& work, std::uint64_t bytes, double key_time,
                 const fs::path& restored_file, std::uint64_t restored_size, RoundTrips& r) {
  for (int cold = 0; cold < 2; ++cold) {
    const fs::path archive = work / "run.tarnenc";
    fs::remove(archive);
    if (cold) drop_cached(run);
    else read_files_gbs(run, false);  // back in the page cache
    let_disk_rest();
    reset_peak_rss();
    r.rest_before_export = std::max(r.rest_before_export, peak_rss_mib());
    auto start = Clock::now();
    if (auto written = tarn::write_encrypted_archive(run, archive, kPassword); !written) fail(written.error().message);
    const double exported = seconds_since(start);
    r.export_peak = std::max(r.export_peak, peak_rss_mib());
    r.archive_bytes = fs::file_size(archive);
    r.export_total[cold].push_back(exported);
    r.export_stream[cold].push_back(bytes / (exported - key_time) / 1e9);

    const fs::path target = work / "restored";
    fs::remove_all(target);
    fs::create_directory(target);
    if (cold) drop_cached(archive);
    let_disk_rest();
    reset_peak_rss();
    r.rest_before_import = std::max(r.rest_before_import, peak_rss_mib());
    start = Clock::now();
    if (auto unpacked = tarn::unpack_encrypted_archive(archive, target, kPassword); !unpacked)
      fail(unpacked.error().message);
    const double imported = seconds_since(start);
    r.import_peak = std::max(r.import_peak, peak_rss_mib());
    r.import_total[cold].push_back(imported);
    r.import_stream[cold].push_back(bytes / (imported - key_time) / 1e9);
    if (fs::file_size(target / restored_file) != restored_size) fail("the restored run differs");
    fs::remove_all(target);
    fs::remove(archive);
  }
}

// One term of a goal's baseline: a rate measured once in each repetition.
struct Term {
  const char* name;
  const std::vector<double>& rates;
};

// The goal: the streaming rate at least half of the slowest of what the
// operation cannot avoid (reading its input, the cipher, writing its output
// durably), the slowest taken within each repetition so that both sides of
// a ratio saw the same machine. The verdict needs the whole range of the
// ratios on one side of the goal; that range holds the median ratio with
// the confidence printed beside it (1 - 2 / 2^repetitions).
void print_goal(const std::vector<Term>& terms, const std::vector<double>& stream) {
  std::vector<double> base, ratio;
  for (std::size_t rep = 0; rep < stream.size(); ++rep) {
    double slowest = terms.front().rates[rep];
    for (const Term& term : terms) slowest = std::min(slowest, term.rates[rep]);
    base.push_back(slowest);
    ratio.push_back(stream[rep] / slowest);
  }
  std::printf("    goal baseline, each repetition: min(");
  for (std::size_t i = 0; i < terms.size(); ++i)
    std::printf("%s%s %.2f", i ? ", " : "", terms[i].name, spread_of(terms[i].rates).median * rate_unit.per_gbs);
  std::printf(") (medians, %s)\n", rate_unit.name);
  print_rate("    goal baseline", base);
  const Spread r = spread_of(ratio);
  const char* verdict = r.low >= 0.5 ? tarn::perf::verdict(true)
                        : r.high < 0.5 ? tarn::perf::verdict(false)
                                       : "not resolved (the repetitions lie on both sides)";
  std::printf("    streaming / baseline within each repetition: median %.0f%% (min %.0f%%, max %.0f%%; %zu"
              " repetitions, the range holds the median with %.0f%% confidence)\n"
              "    goal at least 50%%: %s\n",
              100 * r.median, 100 * r.low, 100 * r.high, ratio.size(),
              100 * (1 - 2 / std::pow(2.0, double(ratio.size()))), verdict);
}

// One direction, cold first (the goal's pair), then warm, each against the
// baseline terms of its state (`terms[1]` cold, `terms[0]` warm); the cold
// one also beside the cold flushed plain copy when `cold_copy` is given.
void print_direction(const char* input, const std::vector<Term> (&terms)[2], const std::vector<double>* cold_copy,
                     const std::vector<double>* total, const std::vector<double>* stream) {
  const char* state_name[2] = {"warm", "cold"};
  for (int cold = 1; cold >= 0; --cold) {
    std::printf("  %s: %s %s\n", state_name[cold], input, cold ? "dropped from the page cache first" : "in the page cache");
    print_seconds("    total, key derivation included", total[cold]);
    print_rate("    streaming (total minus key derivation)", stream[cold]);
    print_goal(terms[cold], stream[cold]);
    if (cold && cold_copy) {
      const double copy = spread_of(*cold_copy).median;
      std::printf("    against the cold flushed plain copy %.2f %s: %.0f%% (medians)\n", copy * rate_unit.per_gbs,
                  rate_unit.name, 100 * spread_of(stream[cold]).median / copy);
    }
  }
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  rest_seconds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 15;
  auto hex = tarn::random_hex_name();
  if (!hex) fail(hex.error().message);
  const fs::path work = base / (".perf-archive-" + *hex);
  fs::create_directories(work);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{work};

  const fs::path run = work / "measuring_gui_full_2025-03-07T09-00-00";
  make_run(run);
  // A detailed full run as the stand-in leaves it: 51 x 600 points, a
  // bandwidth and a latency file each, and its record.
  const fs::path detailed = work / "measuring_gui_full_2025-03-07T10-00-00";
  const std::vector<std::string> detailed_names = tarn::perf::generate_folder(detailed / "multisequential");
  {
    tarn::Manifest record;
    record.mode = tarn::RunMode::Full;
    record.status = tarn::RunStatus::Completed;
    record.completed = true;
    if (auto written = tarn::write_run_record(detailed, record); !written) fail(written.error().message);
  }
  const std::uint64_t detailed_bytes = folder_bytes(detailed);
  const fs::path detailed_probe = fs::path("multisequential") / detailed_names.back();
  const std::uint64_t detailed_probe_size = fs::file_size(detailed / detailed_probe);
  std::printf("run folder: %.3f GiB in %llu files (%llu x %llu MiB, %llu x %llu MiB) below %s; %d repetitions\n",
              double(kTotalBytes) / (1024.0 * kMiB), static_cast<unsigned long long>(kLargeFiles + kSmallFiles + 1),
              static_cast<unsigned long long>(kLargeFiles), static_cast<unsigned long long>(kLargeBytes / kMiB),
              static_cast<unsigned long long>(kSmallFiles), static_cast<unsigned long long>(kSmallBytes / kMiB),
              work.c_str(), repetitions);
  std::printf("detailed run: %.1f MiB in %zu raw files (51 x 600 points) and its plotter file and record\n",
              double(detailed_bytes) / kMiB, detailed_names.size());
  std::printf("the disk rests %d s before each timed step that touches it\n", rest_seconds);

  const std::string load_before = load_average();
  std::vector<double> read_warm, read_cold, read_fresh, encrypt_rate, decrypt_rate, write_rate, copy_rate, kdf;
  std::vector<double> detailed_warm, detailed_cold, detailed_copy, detailed_copy_warm;
  RoundTrips large, small;

  for (int rep = 0; rep < repetitions; ++rep) {
    read_warm.push_back(read_files_gbs(run, false));
    read_cold.push_back(read_files_gbs(run, true));
    detailed_warm.push_back(read_files_gbs(detailed, false));
    detailed_cold.push_back(read_files_gbs(detailed, true));
    encrypt_rate.push_back(gcm_gbs(true));
    decrypt_rate.push_back(gcm_gbs(false));
    double fresh = 0;
    let_disk_rest();
    write_rate.push_back(write_flush_gbs(work, fresh));
    read_fresh.push_back(fresh);
    copy_rate.push_back(copy_files_gbs(run, work, true));
    detailed_copy.push_back(copy_files_gbs(detailed, work, true));
    detailed_copy_warm.push_back(copy_files_gbs(detailed, work, false));
    const double key_time = kdf_seconds();
    kdf.push_back(key_time);
    round_trips(run, work, kTotalBytes, key_time, fs::path("raw") / "counters_0.bin", kLargeBytes, large);
    round_trips(detailed, work, detailed_bytes, key_time, detailed_probe, detailed_probe_size, small);
  }

  std::printf("\nmachine load average (1, 5, 15 min): %s at the start, %s at the end\n", load_before.c_str(),
              load_average().c_str());
  std::printf("\nbaselines (same run)\n");
  print_rate("  read the run's files, warm (page cache, 1 MiB pieces)", read_warm);
  print_rate("  read the run's files, cold (from the disk, 1 MiB pieces)", read_cold);
  print_rate("  AES-256-GCM encrypt, 16 KiB blocks (EVP, one thread)", encrypt_rate);
  print_rate("  AES-256-GCM decrypt, 16 KiB blocks (EVP, one thread)", decrypt_rate);
  print_rate("  write 1 GiB to a new file and flush it (64 KiB pieces)", write_rate);
  print_rate("  read that file back once, cold (fresh data, 1 MiB pieces)", read_fresh);
  print_rate("  copy the run's files, cold, flushed (no encryption)", copy_rate);
  print_seconds("  Argon2id key derivation (64 MiB, 3 passes), fixed cost", kdf);

  // Each direction against reading its input in the matching state, the
  // cipher, and writing its output durably: one archive (the flushed 1 GiB
  // write) for the export; for the import the run's files, which for the
  // large files is the same write, and for the detailed run the creation
  // and flush of 61,200 files, which only the flushed copy of the same files
  // measures (a read speed leaves it out).
  const Term write{"flushed write", write_rate};
  const Term encrypt{"encrypt", encrypt_rate}, decrypt{"decrypt", decrypt_rate};
  const Term archive_warm{"warm read", read_warm}, archive_cold{"fresh cold read", read_fresh};
  std::printf("\nexport (archive %.3f GiB)\n", double(large.archive_bytes) / (1024.0 * kMiB));
  print_direction("the run's files",
                  {{{"warm read", read_warm}, encrypt, write}, {{"cold read", read_cold}, encrypt, write}},
                  &copy_rate, large.export_total, large.export_stream);
  std::printf("\nimport\n");
  print_direction("the archive", {{archive_warm, decrypt, write}, {archive_cold, decrypt, write}}, &copy_rate,
                  large.import_total, large.import_stream);

  rate_unit = {"MB/s", 1000};
  std::printf("\ndetailed run, %zu small files: baselines (same run)\n", detailed_names.size());
  print_rate("  read loop over its files, warm", detailed_warm);
  print_rate("  read loop over its files, cold", detailed_cold);
  print_rate("  copy its files, cold, flushed", detailed_copy);
  print_rate("  copy its files from the page cache, flushed", detailed_copy_warm);
  std::printf("\ndetailed run: export (archive %.1f MiB)\n", double(small.archive_bytes) / kMiB);
  print_direction("the run's files",
                  {{{"warm read loop", detailed_warm}, encrypt, write},
                   {{"cold read loop", detailed_cold}, encrypt, write}},
                  &detailed_copy, small.export_total, small.export_stream);
  std::printf("\ndetailed run: import\n");
  const Term files{"flushed copy of the same files", detailed_copy_warm};
  print_direction("the archive", {{archive_warm, decrypt, files}, {archive_cold, decrypt, files}}, nullptr,
                  small.import_total, small.import_stream);
  std::printf("  per file: export %.0f us, import %.0f us (cold medians); flushed copy %.0f us; read loop %.0f us cold,"
              " %.0f us warm\n",
              spread_of(small.export_total[1]).median / detailed_names.size() * 1e6,
              spread_of(small.import_total[1]).median / detailed_names.size() * 1e6,
              detailed_bytes / (spread_of(detailed_copy_warm).median * 1e9) / detailed_names.size() * 1e6,
              detailed_bytes / (spread_of(detailed_cold).median * 1e9) / detailed_names.size() * 1e6,
              detailed_bytes / (spread_of(detailed_warm).median * 1e9) / detailed_names.size() * 1e6);

  std::printf("\nmemory (VmHWM, peak reset before each operation; largest file %llu MiB, run %llu MiB)\n",
              static_cast<unsigned long long>(kLargeBytes / kMiB), static_cast<unsigned long long>(kTotalBytes / kMiB));
  std::printf("  export: peak %.1f MiB (%.1f MiB resident before it, so %.1f MiB for the export, Argon2id's 64 included)\n",
              large.export_peak, large.rest_before_export, large.export_peak - large.rest_before_export);
  std::printf("  import: peak %.1f MiB (%.1f MiB resident before it, so %.1f MiB for the import, Argon2id's 64 included)\n",
              large.import_peak, large.rest_before_import, large.import_peak - large.rest_before_import);
  const bool bounded = large.export_peak - large.rest_before_export < double(kLargeBytes / kMiB) &&
                       large.import_peak - large.rest_before_import < double(kLargeBytes / kMiB);
  std::printf("  no whole-file buffer: %s\n", bounded ? "yes (each peak is below the size of the largest file)" : "NO");
  return 0;
}
