#pragma once
// The summary figures of a run folder for the catalogue, and what keeps them
// cheap: the data stamp (a fingerprint of the folder's names, sizes and
// modification times, never its contents) and the summary cache
// ".tarn-gui-summary.json" that keeps figures with the stamp they were
// computed for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "measurements/run_folder_pass.h"
#include "metrics/load_run.h"
#include "state/run_record.h"

namespace tarn {

inline constexpr const char* kSummaryCacheFile = ".tarn-gui-summary.json";
inline constexpr const char* kNestedTooDeeplySentence = "Results are nested too deeply.";
// The run folder is level 0; a folder below this level ends the walk.
inline constexpr int kDataStampDepthLimit = 8;

// SipHash-1-3 (zero key) over every entry below the folder, sorted by name at
// each level: the name's length and bytes, then for a file its size and last
// write time. Links, the run record, the summary cache and the atomic
// writer's temporary files are left out.
Result<std::uint64_t> data_stamp(const std::filesystem::path& run_folder);
// The same, taking the metadata of the raw files a run's shared pass read as
// it saw them instead of asking for it again. Equal to the stamp above while
// those files are as the pass found them.
Result<std::uint64_t> data_stamp(const std::filesystem::path& run_folder, const RunFolderPass& pass);

// The figures of a load: the metrics' numbers when it succeeded, else
// "hasData" false and nothing else.
Figures figures_of(const Result<LoadedRun>& loaded);

// The summary cache: [stamp or null, figures], compact.
std::string summary_cache_text(std::optional<std::uint64_t> stamp, const Figures& figures);
struct SummaryCache {
  std::optional<std::uint64_t> stamp;
  Figures figures;
};
std::optional<SummaryCache> parse_summary_cache(std::string_view text);
std::optional<SummaryCache> read_summary_cache(const std::filesystem::path& run_folder);

// The figures to show for a run folder: the record's when its stamp matches
// the folder's, else the cache's when its stamp matches, else a fresh load,
// which is then written to the cache. Never fails.
Figures run_figures(const std::filesystem::path& run_folder, const std::filesystem::path& workspace_root,
                    const std::optional<Manifest>& record);

// The figures and stamp stored in a finished run's record.
std::pair<Figures, std::optional<std::uint64_t>> final_run_figures(const std::filesystem::path& run_folder,
                                                                   const std::filesystem::path& workspace_root);
// The same after the end-of-run exports, through the pass they read with.
std::pair<Figures, std::optional<std::uint64_t>> final_run_figures(const std::filesystem::path& run_folder,
                                                                   const std::filesystem::path& workspace_root,
                                                                   RunFolderPass& pass);

}  // namespace tarn
