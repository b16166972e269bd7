#pragma once
// Run folders and their run record "tarn-gui-run.json": the record type, its
// exact text, the tolerant reader, folder names and stamps, and the sweep
// that marks runs left "running" by an earlier process as interrupted. The
// check that a folder named by the page is a run folder of the workspace is
// in state/run_folder.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "state/run_folder.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kRunRecordFile = "tarn-gui-run.json";
// The version of shell/identity.json, handed in by the build.
inline constexpr const char* kGuiVersion = TARN_GUI_VERSION;
inline constexpr const char* kPlatformName = "linux-x86_64";

enum class RunTier : std::uint8_t { Lite = 0, Standard = 1, Detailed = 2 };

// The order of the codes is the order in which statuses are compared.
enum class RunStatus : std::uint8_t {
  Running = 0,
  Completed = 1,
  Cancelled = 2,
  Failed = 3,
  Interrupted = 4,
  Legacy = 5,
};

const char* run_mode_word(RunMode mode);
const char* run_tier_word(RunTier tier);
const char* run_status_word(RunStatus status);
std::optional<RunMode> run_mode_from_word(std::string_view word);
std::optional<RunTier> run_tier_from_word(std::string_view word);
std::optional<RunStatus> run_status_from_word(std::string_view word);

// The summary figures of a run.
struct Figures {
  bool has_data = false;
  std::optional<double> peak_bandwidth_gbs;
  std::optional<double> unloaded_latency_ns;
  std::optional<double> tarn_score;
  std::optional<std::uint64_t> ratio_count;

  bool operator==(const Figures&) const = default;
};

// {"hasData", "peakBandwidthGbs", "unloadedLatencyNs", "tarnScore",
// "ratioCount"}; non-finite numbers become null.
Json figures_json(const Figures& figures);
// Reads the object form (unknown keys skipped, "hasData" required) or the
// five-element array form.
std::optional<Figures> figures_from_json(const Json& value);

// The run record, fields in the order in which they are written.
struct Manifest {
  RunMode mode = RunMode::Full;
  std::optional<RunTier> tier;
  std::optional<bool> completed;
  std::int64_t finished_at = 0;
  std::string gui_version = kGuiVersion;
  RunStatus status = RunStatus::Running;
  std::optional<std::int64_t> started_at;
  bool live_plot = false;
  std::optional<std::string> benchmark_binary;
  std::optional<std::string> platform;
  std::optional<std::string> checkout_revision;
  std::optional<Figures> figures;
  std::optional<std::uint64_t> data_stamp;

  bool operator==(const Manifest&) const = default;
};

// The exact record text: pretty JSON, two spaces per level, every key in
// order with absent values as null, no final line break.
std::string run_record_text(const Manifest& record);
// Parses a record text with the reader's tolerance.
Result<Manifest> parse_run_record(std::string_view text);

// Writes folder/"tarn-gui-run.json" atomically.
Status write_run_record(const std::filesystem::path& folder, const Manifest& record);
Result<Manifest> read_run_record(const std::filesystem::path& folder);
bool has_run_record(const std::filesystem::path& folder);

// Unix seconds of the system clock, 0 before 1970.
std::int64_t unix_now();

// True for the 19-byte form "0000-00-00T00-00-00" (digits and separators
// only; values are not checked).
bool has_stamp_form(std::string_view text);
// The stamp for a new folder name: the given one when it has the stamp form,
// else the current UTC time.
std::string folder_stamp(const std::optional<std::string>& stamp);
// Unix seconds (negative ones too) as a UTC stamp.
std::string format_folder_stamp(std::int64_t seconds);

// What a run folder's name says: the mode (none when unknown) and the stamp,
// a stamp text, a number of seconds, or none.
using FolderStamp = std::variant<std::monostate, std::string, std::int64_t>;
struct RunFolderName {
  std::optional<RunMode> mode;
  FolderStamp stamp;
};
RunFolderName parse_run_folder_name(std::string_view name);

inline constexpr const char* kLegacyGuiVersion = "unknown (legacy run)";
inline constexpr const char* kUnknownRunTypeSentence = "The run type could not be identified.";

// The record made for a run folder from before run records, from its name:
// the mode the name tells (refused with kUnknownRunTypeSentence when it
// tells none), finishedAt the name's number of seconds or else now, the
// legacy version text and status, no start, figures or data stamp.
Result<Manifest> legacy_run_record(std::string_view folder_name);

// Marks every run record in the root that still says "running" as
// "interrupted", except in a run folder that a live process holds locked
// (its run is still measuring, see lock_folder; where locks are unavailable
// every such record is marked). Symbolic links are never followed. Never
// fails.
void recover_interrupted_runs(const std::filesystem::path& root);

}  // namespace tarn
