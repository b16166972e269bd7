/*
 * Works out a run folder's summary figures and keeps them cheap to get again. A data stamp hashes
 * the names, sizes and write times of the folder tree. run_figures then tries the run record's
 * figures, then the summary cache, and only then loads the run, writing the cache with the stamp
 * it was computed for. final_run_figures loads through a RunFolderPass before stamping, so the
 * stamp reuses the metadata the load already gathered for the raw files.
 */
#include "metrics/figures.h"

#include <algorithm>
#include <cmath>

#include "core/json.h"
#include "metrics/siphash.h"
#include "paths/atomic_write.h"
#include "platform/files.h"
#include "platform/folder_reader.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// A cache holds two numbers and five figures.
constexpr std::size_t kSummaryCacheLimit = 64 * 1024;

// The summary cache is written after its stamp is computed, so hashing it would change the stamp
// at every write and the cache would never match; the atomic writer's temporary files come and go.
bool left_out_of_stamp(const std::string& name) {
  return name == kRunRecordFile || name == kSummaryCacheFile || name.rfind(kAtomicWritePrefix, 0) == 0;
}

// The metadata of a raw file as a run's shared pass saw it: a regular file's
// own metadata, as `FolderReader::metadata` gives it.
EntryMetadata metadata_of(const FileStamp& stamp) {
  EntryMetadata meta;
  // Other, not Folder or Link, so a raw file known to the pass is always hashed as a file, by size
  // and time.
  meta.kind = EntryKind::Other;
  // A negative size feeds 0.
  meta.size = stamp.size > 0 ? static_cast<std::uint64_t>(stamp.size) : 0;
  meta.modified_seconds = stamp.modified_seconds;
  meta.modified_nanoseconds = stamp.modified_nanoseconds;
  return meta;
}

// `path` names `folder` for the look-ups in `pass` (none: every entry's
// metadata is asked for).
Status stamp_walk(const FolderReader& folder, const fs::path& path, int depth, const RunFolderPass* pass,
                  SipHash13& hash) {
  // The run folder is depth 0, so folders down to depth 8 are walked; one deeper fails the whole
  // stamp.
  if (depth > kDataStampDepthLimit) return error(kNestedTooDeeplySentence);
  auto names = TRY(folder.names());
  // Byte order of the names (std::string compares as unsigned bytes; a prefix
  // sorts first).
  std::sort(names.begin(), names.end());
  // The look-up uses `path` as built from run_folder / name, the same form as the pass's keys
  // (folder / "bw").
  const RunFolderPass::FileStamps* read_files = pass ? pass->read_files(path) : nullptr;
  for (const std::string& name : names) {
    if (left_out_of_stamp(name)) continue;
    std::optional<EntryMetadata> known;
    if (read_files) {
      if (auto found = read_files->find(name); found != read_files->end()) known = metadata_of(found->second);
    }
    // A failed metadata query fails the whole stamp; stamp_or_none turns that into none.
    const EntryMetadata meta = TRY(known ? Result<EntryMetadata>(*known) : folder.metadata(name));
    if (meta.kind == EntryKind::Link) continue;
    // The length goes in before the bytes so that "ab" then "c" cannot hash like "a" then "bc".
    hash.update_u64_le(name.size());
    hash.update(name);
    if (meta.kind == EntryKind::Folder) {
      auto child = TRY(folder.child(name));
      TRY(stamp_walk(child, path / name, depth + 1, pass, hash));
      continue;
    }
    hash.update_u64_le(meta.size);
    // Nanoseconds since 1970 as an unsigned 128-bit little-endian number; a
    // time at or before 1970 feeds 0.
    unsigned __int128 ns = 0;
    // 128 bits because seconds times 1e9 can exceed 64 bits; e.g. 1 s and 5 ns give 1000000005.
    const __int128 signed_ns = static_cast<__int128>(meta.modified_seconds) * 1000000000 + meta.modified_nanoseconds;
    if (signed_ns > 0) ns = static_cast<unsigned __int128>(signed_ns);
    // Low 64 bits first, then high.
    hash.update_u64_le(static_cast<std::uint64_t>(ns));
    hash.update_u64_le(static_cast<std::uint64_t>(ns >> 64));
  }
  return {};
}

Result<std::uint64_t> stamp_of(const fs::path& run_folder, const RunFolderPass* pass) {
  auto folder = TRY(FolderReader::open(run_folder, /*follow_link=*/true));
  SipHash13 hash;
  TRY(stamp_walk(folder, run_folder, 0, pass, hash));
  return hash.finish();
}

std::optional<std::uint64_t> stamp_or_none(const fs::path& folder, const RunFolderPass* pass = nullptr) {
  auto stamp = stamp_of(folder, pass);
  if (!stamp) return std::nullopt;
  return *stamp;
}

}  // namespace

Result<std::uint64_t> data_stamp(const fs::path& run_folder) { return stamp_of(run_folder, nullptr); }

Result<std::uint64_t> data_stamp(const fs::path& run_folder, const RunFolderPass& pass) {
  return stamp_of(run_folder, &pass);
}

Figures figures_of(const Result<LoadedRun>& loaded) {
  Figures f;
  // A failed load gives the default figures, with has_data false.
  if (!loaded) return f;
  f.has_data = true;
  f.peak_bandwidth_gbs = loaded->peak_bandwidth_gbs;
  f.unloaded_latency_ns = loaded->unloaded_latency_ns;
  f.tarn_score = loaded->tarn_score;
  f.ratio_count = loaded->ratio_count;
  return f;
}

std::string summary_cache_text(std::optional<std::uint64_t> stamp, const Figures& figures) {
  // With no stamp the cache is stored as [null, figures]; run_figures reads it only when it has a
  // stamp to compare, so such a cache is never used.
  Json cache = Json::array({stamp ? Json(*stamp) : Json(nullptr), figures_json(figures)});
  return json_text(cache);
}

std::optional<SummaryCache> parse_summary_cache(std::string_view text) {
  auto document = parse_json_strict(text);
  if (!document || !document->is_array() || document->size() != 2) return std::nullopt;
  const Json& stamp = (*document)[0];
  SummaryCache cache;
  cache.stamp = json_unsigned(stamp);
  // A stamp that is neither an unsigned integer nor null rejects the whole cache.
  if (!cache.stamp && !stamp.is_null()) return std::nullopt;
  auto figures = figures_from_json((*document)[1]);
  if (!figures) return std::nullopt;
  cache.figures = *figures;
  return cache;
}

std::optional<SummaryCache> read_summary_cache(const fs::path& run_folder) {
  std::string text;
  // A missing, unreadable or oversized cache counts as absent.
  if (read_regular_file(run_folder / kSummaryCacheFile, text, kSummaryCacheLimit) != FileRead::Ok)
    return std::nullopt;
  return parse_summary_cache(text);
}

Figures run_figures(const fs::path& run_folder, const fs::path& workspace_root, const std::optional<Manifest>& record) {
  const std::optional<std::uint64_t> stamp = stamp_or_none(run_folder);
  if (stamp && record && record->data_stamp == stamp && record->figures) return *record->figures;
  if (stamp) {
    if (auto cache = read_summary_cache(run_folder); cache && cache->stamp == stamp) return cache->figures;
  }
  // Reached when stamps differ or no stamp could be made; a failed cache write is ignored, so the
  // next call just loads again.
  const Figures figures = figures_of(load_run(run_folder, workspace_root));
  (void)write_file_atomically(run_folder / kSummaryCacheFile, summary_cache_text(stamp, figures));
  return figures;
}

std::pair<Figures, std::optional<std::uint64_t>> final_run_figures(const fs::path& run_folder,
                                                                   const fs::path& workspace_root) {
  RunFolderPass pass;
  return final_run_figures(run_folder, workspace_root, pass);
}

std::pair<Figures, std::optional<std::uint64_t>> final_run_figures(const fs::path& run_folder,
                                                                   const fs::path& workspace_root,
                                                                   RunFolderPass& pass) {
  // Loading comes first so that the pass holds the raw files' metadata when the stamp is taken.
  Figures figures = figures_of(load_run(run_folder, workspace_root, pass));
  return {figures, stamp_or_none(run_folder, &pass)};
}

}  // namespace tarn
