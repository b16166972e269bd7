// Run records (tarn-gui-run.json): text, reading, writing; run-folder names; recovery of interrupted runs.
#include "state/run_record.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "paths/atomic_write.h"
#include "platform/files.h"
#include "platform/locks.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {
// A record is well under a kilobyte; anything beyond this is not one.
constexpr std::uintmax_t kRunRecordLimit = 1024 * 1024;
}  // namespace

// Any mode other than Quick is written as "full", so the two words cover every RunMode value.
const char* run_mode_word(RunMode mode) { return mode == RunMode::Quick ? "quick" : "full"; }

const char* run_tier_word(RunTier tier) {
  // Each of the three tiers has its own word; the return after the switch gives "standard" for a
  // value outside the enumerators.
  switch (tier) {
    case RunTier::Lite:
      return "lite";
    case RunTier::Standard:
      return "standard";
    case RunTier::Detailed:
      return "detailed";
  }
  return "standard";
}

namespace {
// The position of each word is its RunStatus value in both directions: run_status_word indexes by
// the value and run_status_from_word casts the index back, so this order must follow the
// enumerators' order.
constexpr std::array<const char*, 6> kStatusWords = {"running", "completed", "cancelled",
                                                     "failed",  "interrupted", "legacy"};
}

const char* run_status_word(RunStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::optional<RunMode> run_mode_from_word(std::string_view word) {
  if (word == "quick") return RunMode::Quick;
  if (word == "full") return RunMode::Full;
  return std::nullopt;
}

std::optional<RunTier> run_tier_from_word(std::string_view word) {
  if (word == "lite") return RunTier::Lite;
  if (word == "standard") return RunTier::Standard;
  if (word == "detailed") return RunTier::Detailed;
  return std::nullopt;
}

// A linear search over the six words, matched byte for byte; "completed" yields the status of
// value 1, and a word with other capitalisation yields none.
std::optional<RunStatus> run_status_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i)
    if (word == kStatusWords[i]) return static_cast<RunStatus>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Figures

Json figures_json(const Figures& f) {
  // hasData is always written, and ratioCount becomes null when absent, so figures_from_json can
  // read the object back.
  Json j = Json::object();
  j["hasData"] = f.has_data;
  j["peakBandwidthGbs"] = json_number(f.peak_bandwidth_gbs);
  j["unloadedLatencyNs"] = json_number(f.unloaded_latency_ns);
  j["tarnScore"] = json_number(f.tarn_score);
  j["ratioCount"] = f.ratio_count ? Json(*f.ratio_count) : Json(nullptr);
  return j;
}

namespace {

// A float field: none for null, any JSON number, else a type error.
bool read_optional_float(const Json& v, std::optional<double>& out) {
  // Null resets the field and is accepted. A JSON integer is also a number, so 3 is read as 3.0.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Null resets the field; any value that json_unsigned does not turn into a number fails the whole
// figures value.
bool read_optional_unsigned(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto value = json_unsigned(v);
  if (!value) return false;
  out = value;
  return true;
}

bool read_optional_signed(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto value = json_signed(v);
  if (!value) return false;
  out = value;
  return true;
}

bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

// Two forms are accepted: a five-element array in the fixed order hasData, peak bandwidth,
// unloaded latency, score, ratio count (e.g. [true, 12.5, null, null, 3]), or an object with those
// keys.
std::optional<Figures> figures_from_json(const Json& value) {
  Figures f;
  if (value.is_array()) {
    // The array form needs exactly five elements with a boolean first; any other element of the
    // wrong type fails it below.
    if (value.size() != 5 || !value[0].is_boolean()) return std::nullopt;
    f.has_data = value[0].get<bool>();
    if (!read_optional_float(value[1], f.peak_bandwidth_gbs) ||
        !read_optional_float(value[2], f.unloaded_latency_ns) || !read_optional_float(value[3], f.tarn_score) ||
        !read_optional_unsigned(value[4], f.ratio_count))
      return std::nullopt;
    return f;
  }
  if (!value.is_object()) return std::nullopt;
  // In the object form, hasData is required while the other keys may be absent and keep their
  // defaults. Unknown keys are passed over.
  bool has_data_seen = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    bool ok = true;
    if (key == "hasData") {
      ok = v.is_boolean();
      if (ok) f.has_data = v.get<bool>();
      has_data_seen = true;
    } else if (key == "peakBandwidthGbs") {
      ok = read_optional_float(v, f.peak_bandwidth_gbs);
    } else if (key == "unloadedLatencyNs") {
      ok = read_optional_float(v, f.unloaded_latency_ns);
    } else if (key == "tarnScore") {
      ok = read_optional_float(v, f.tarn_score);
    } else if (key == "ratioCount") {
      ok = read_optional_unsigned(v, f.ratio_count);
    }
    if (!ok) return std::nullopt;
  }
  if (!has_data_seen) return std::nullopt;
  return f;
}

// ---------------------------------------------------------------------------
// The record text

namespace {

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Every key is written, with absent optional values as null, so the text always carries the three
// keys that parse_run_record requires.
std::string run_record_text(const Manifest& r) {
  Json j = Json::object();
  j["mode"] = run_mode_word(r.mode);
  j["tier"] = r.tier ? Json(run_tier_word(*r.tier)) : Json(nullptr);
  j["completed"] = r.completed ? Json(*r.completed) : Json(nullptr);
  j["finishedAt"] = r.finished_at;
  j["guiVersion"] = r.gui_version;
  j["status"] = run_status_word(r.status);
  j["startedAt"] = r.started_at ? Json(*r.started_at) : Json(nullptr);
  j["livePlot"] = r.live_plot;
  j["benchmarkBinary"] = optional_text(r.benchmark_binary);
  j["platform"] = optional_text(r.platform);
  j["checkoutRevision"] = optional_text(r.checkout_revision);
  j["figures"] = r.figures ? figures_json(*r.figures) : Json(nullptr);
  j["dataStamp"] = r.data_stamp ? Json(*r.data_stamp) : Json(nullptr);
  // The text is pretty-printed with an indent of two spaces.
  return json_pretty(j, 2);
}

Result<Manifest> parse_run_record(std::string_view text) {
  // Only space, tab, line feed and carriage return may precede the object (the
  // JSON parser would also pass over a byte order mark).
  auto first = text.find_first_not_of(" \t\n\r");
  // Empty text, text that is only white space, and text that starts with anything but '{' (an
  // array, a BOM) all get the same refusal as a parsed non-object.
  if (first == std::string_view::npos || text[first] != '{') return error("The run record is not a JSON object.");
  // The strict parser skips surrounding white space, refuses trailing text and
  // refuses a key given twice.
  auto parsed = parse_json_strict(text);
  if (!parsed) return error("The run record is not valid JSON: " + parsed.message());
  const Json& j = *parsed;
  if (!j.is_object()) return error("The run record is not a JSON object.");

  Manifest m;
  // A record without a "status" key is treated as Legacy.
  m.status = RunStatus::Legacy;
  bool have_mode = false, have_finished = false, have_version = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // The refusal names the key whose value is wrong, e.g. The run record has an invalid "tier".
    auto bad = [&] { return error("The run record has an invalid \"" + key + "\"."); };
    if (key == "mode") {
      if (!v.is_string()) return bad();
      auto mode = run_mode_from_word(v.get<std::string>());
      if (!mode) return bad();
      m.mode = *mode;
      have_mode = true;
    } else if (key == "tier") {
      if (v.is_null()) {
        m.tier.reset();
      } else {
        if (!v.is_string()) return bad();
        auto tier = run_tier_from_word(v.get<std::string>());
        if (!tier) return bad();
        m.tier = *tier;
      }
    } else if (key == "completed") {
      if (v.is_null())
        m.completed.reset();
      else if (v.is_boolean())
        m.completed = v.get<bool>();
      else
        return bad();
    } else if (key == "finishedAt") {
      // finishedAt must be an integer, never null. read_optional_signed would accept null, so null
      // is refused first, which guarantees *at holds a value.
      std::optional<std::int64_t> at;
      if (v.is_null() || !read_optional_signed(v, at)) return bad();
      m.finished_at = *at;
      have_finished = true;
    } else if (key == "guiVersion") {
      if (!v.is_string()) return bad();
      m.gui_version = v.get<std::string>();
      have_version = true;
    } else if (key == "status") {
      if (!v.is_string()) return bad();
      auto status = run_status_from_word(v.get<std::string>());
      if (!status) return bad();
      m.status = *status;
    } else if (key == "startedAt") {
      // startedAt, unlike finishedAt, may be null.
      if (!read_optional_signed(v, m.started_at)) return bad();
    } else if (key == "livePlot") {
      if (!v.is_boolean()) return bad();
      m.live_plot = v.get<bool>();
    } else if (key == "benchmarkBinary") {
      if (!read_optional_text(v, m.benchmark_binary)) return bad();
    } else if (key == "platform") {
      if (!read_optional_text(v, m.platform)) return bad();
    } else if (key == "checkoutRevision") {
      if (!read_optional_text(v, m.checkout_revision)) return bad();
    } else if (key == "figures") {
      if (v.is_null()) {
        m.figures.reset();
      } else {
        auto figures = figures_from_json(v);
        if (!figures) return bad();
        m.figures = *figures;
      }
    } else if (key == "dataStamp") {
      if (!read_optional_unsigned(v, m.data_stamp)) return bad();
    }
    // Keys written by other versions are skipped with their values.
  }
  // Only these three keys are required; every other field keeps its default when missing.
  if (!have_mode || !have_finished || !have_version)
    return error("The run record lacks \"mode\", \"finishedAt\" or \"guiVersion\".");
  return m;
}

Status write_run_record(const fs::path& folder, const Manifest& record) {
  // The record is written atomically, so a reader sees either the old text or the new one.
  return write_file_atomically(folder / kRunRecordFile, run_record_text(record));
}

Result<Manifest> read_run_record(const fs::path& folder) {
  const fs::path file = folder / kRunRecordFile;
  // Only a regular file of record size is read: a pipe or a device under the
  // record's name would block or never end, a huge file would exhaust memory.
  std::error_code ec;
  // is_regular_file follows links, and a missing file also fails here.
  if (!fs::is_regular_file(file, ec)) return error("The run record is not a file.");
  auto size = fs::file_size(file, ec);
  // A size that cannot be read is refused with the same sentence as a file over the 1 MiB limit.
  if (ec || size > kRunRecordLimit) return error("The run record is too large.");
  std::string content;
  // The read is given the same limit again, and each outcome maps to its own sentence.
  switch (read_regular_file(file, content, kRunRecordLimit)) {
    case FileRead::Ok:
      return parse_run_record(content);
    case FileRead::CannotOpen:
      return error("The run record could not be opened.");
    case FileRead::NotAFile:
      return error("The run record is not a file.");
    case FileRead::TooLarge:
      return error("The run record is too large.");
    case FileRead::ReadFailed:
      break;
  }
  return error("The run record could not be read.");
}

// True only when the record both reads and parses; a damaged record counts as none.
bool has_run_record(const fs::path& folder) { return read_run_record(folder).ok(); }

// ---------------------------------------------------------------------------
// Stamps and folder names

std::int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool has_stamp_form(std::string_view s) {
  // The stamp has 19 characters: digits everywhere except '-' at positions 4, 7, 13 and 16 and 'T'
  // at position 10. The ranges are not checked, so "9999-99-99T99-99-99" passes.
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    char c = s[i];
    switch (i) {
      case 4:
      case 7:
      case 13:
      case 16:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::string folder_stamp(const std::optional<std::string>& stamp) {
  // A stamp of the wrong form is replaced by the current time, so the folder name always has a
  // stamp of the right form.
  if (stamp && has_stamp_form(*stamp)) return *stamp;
  return format_folder_stamp(unix_now());
}

std::string format_folder_stamp(std::int64_t s) {
  // Floor division, so times before 1970 count back from midnight.
  std::int64_t days = s / 86400;
  // For example, s = -1 gives days = -1 and rem = 86399, so the time part is 23-59-59 on the day
  // before the epoch.
  std::int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from a day count: eras of 146,097 days starting on 0000-03-01.
  std::int64_t z = days + 719468;
  // The era is computed by floor division, so a negative z falls into the era below rather than
  // era 0.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // The year of the era subtracts the leap days counted so far (every 4 years, minus every 100,
  // plus the era's last day) before dividing by 365.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March (mp 0) so that February comes last, and its leap day falls at
  // the end of the counted year.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the civil year after the March-based year.
  if (m <= 2) y += 1;

  char buffer[64];
  // Each field is zero-padded to two digits, and the year to four, which gives the 19-character
  // form that has_stamp_form accepts.
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>((rem / 60) % 60), static_cast<long long>(rem % 60));
  return buffer;
}

RunFolderName parse_run_folder_name(std::string_view name) {
  // Each part that is not found stays empty. An unknown mode word leaves mode empty but the stamp
  // is still read, e.g. "measuring_gui_full_42" gives Full and the number 42.
  RunFolderName out;
  if (!has_run_folder_prefix(name)) return out;
  std::string_view rest = name.substr(std::string_view(kRunFolderPrefix).size());
  auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return out;
  std::string_view mode = rest.substr(0, underscore);
  if (mode == "quick")
    out.mode = RunMode::Quick;
  else if (mode == "full")
    out.mode = RunMode::Full;
  std::string_view remainder = rest.substr(underscore + 1);
  if (remainder.empty()) return out;
  bool all_digits = true;
  for (char c : remainder)
    if (c < '0' || c > '9') all_digits = false;
  // An all-digit remainder is read as a number of seconds. If from_chars overflows, for example
  // with 20 digits, the stamp stays unset.
  if (all_digits) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(remainder.data(), remainder.data() + remainder.size(), value);
    if (ec == std::errc() && ptr == remainder.data() + remainder.size()) out.stamp = value;
    return out;
  }
  // Otherwise only the text up to the next underscore is taken as a text stamp, and anything after
  // it is ignored.
  std::string_view candidate = remainder.substr(0, remainder.find('_'));
  if (has_stamp_form(candidate)) out.stamp = std::string(candidate);
  return out;
}

Result<Manifest> legacy_run_record(std::string_view folder_name) {
  const RunFolderName parsed = parse_run_folder_name(folder_name);
  // A folder whose name gives no mode word cannot become a record.
  if (!parsed.mode) return error(kUnknownRunTypeSentence);
  Manifest record;
  record.mode = *parsed.mode;
  // Only a numeric stamp becomes finished_at; a text stamp or none gives the current time.
  record.finished_at =
      std::holds_alternative<std::int64_t>(parsed.stamp) ? std::get<std::int64_t>(parsed.stamp) : unix_now();
  record.gui_version = kLegacyGuiVersion;
  record.status = RunStatus::Legacy;
  record.live_plot = false;
  return record;
}

// ---------------------------------------------------------------------------
// The sweep of interrupted runs

void recover_interrupted_runs(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be listed leaves the sweep with nothing changed.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the sweep; folders already handled keep their changes.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // symlink_status: a link is never taken for the folder it points at.
    fs::file_status status = entry.symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(status) || !fs::is_directory(status)) continue;
    std::string name = entry.path().filename().string();
    if (!is_run_folder_name(name)) continue;
    auto record = read_run_record(entry.path());
    // Only records that still say Running are candidates; unreadable records are left alone.
    if (!record || record->status != RunStatus::Running) continue;
    // The process that measures the run holds its folder locked; a folder
    // whose lock can be taken, or where no lock can be had, has no live run
    // that this could tell.
    const auto held = lock_folder(entry.path());
    if (!held || held->held_elsewhere()) continue;
    // The record is read again after the lock is taken, because the run may have finished between
    // the first read and the lock. Only a record still marked Running is changed.
    record = read_run_record(entry.path());
    if (!record || record->status != RunStatus::Running) continue;
    // The result of the write is ignored; if the write fails, the record stays Running and a later
    // sweep tries again.
    record->status = RunStatus::Interrupted;
    (void)write_run_record(entry.path(), *record);
  }
}

}  // namespace tarn
