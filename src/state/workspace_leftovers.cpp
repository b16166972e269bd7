// Clearing what killed processes left in the workspace, and deleting a run
// folder through a hidden name.
#include "state/workspace_leftovers.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include "paths/atomic_write.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/stream_file.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "state/run_folder.h"
#include "state/run_record.h"
#include "state/state.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// A temporary of this process's id counts as a leftover only when it is this
// much older than the listing: file times come from a coarser clock than the
// one the listing reads.
constexpr std::int64_t kOwnTemporaryMarginNs = 1'000'000'000;
constexpr std::string_view kKeptOldSuffix = ".old";
// As deep as the data stamp and the archive look into a run folder.
constexpr int kRunFolderDepthLimit = 8;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool all_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A run of 1 to 20 decimal digits that fits in 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The kind of an entry: the listing's when it tells, else its own metadata
// (a link is not followed).
FileKind kind_of(const FileDescriptor& folder, const std::string& name, FileKind listed) {
  if (listed != FileKind::Other) return listed;
  auto status = file_status_at(folder, name, FollowLinks::No);
  return status ? status->kind : FileKind::Other;
}

bool is_stale_temporary(const FileDescriptor& folder, const std::string& name, std::uint64_t writer,
                        const WorkspaceLeftovers& found) {
  if (writer != found.process) return true;
  // The same id as this process: an earlier process that had it wrote the
  // file only if it is older than this start.
  auto status = file_status_at(folder, name, FollowLinks::No);
  if (!status) return false;
  const std::int64_t modified_ns = status->modified_seconds * 1'000'000'000 + status->modified_nanoseconds;
  return modified_ns < found.listed_at_ns - kOwnTemporaryMarginNs;
}

void clear_write_temporaries(const FileDescriptor& folder, int depth, const WorkspaceLeftovers& found) {
  std::vector<std::pair<std::string, FileKind>> entries;
  if (!list_folder(folder, [&](std::string_view name, FileKind kind) { entries.emplace_back(name, kind); })) return;
  for (const auto& [name, listed] : entries) {
    const FileKind kind = kind_of(folder, name, listed);
    if (kind == FileKind::Folder) {
      if (depth >= kRunFolderDepthLimit) continue;
      if (FileDescriptor child = open_folder_at(folder, name)) clear_write_temporaries(child, depth + 1, found);
      continue;
    }
    if (kind != FileKind::File && kind != FileKind::Link) continue;
    const auto writer = atomic_write_temporary_process(name);
    if (!writer || !is_stale_temporary(folder, name, *writer, found)) continue;
    // A writer that is still alive holds its temporary locked (a link cannot
    // be locked, and is no writer's).
    if (kind == FileKind::File && file_locked_elsewhere_at(folder, name)) continue;
    (void)remove_entry_at(folder, name);
  }
}

// How often the emptied folder of a removed run is emptied again while
// another process keeps putting entries into it.
constexpr int kEmptyingAttempts = 3;

// Marks the record of a run that a deletion could remove only in part so
// that the run shows as what it now is, a run that is not complete: its
// status becomes "interrupted" (one that says cancelled, failed or
// interrupted already tells it). A run from before run records gets a record
// that says so, when its folder's name tells its mode.
Status mark_partly_removed(const fs::path& folder, const std::string& name) {
  Manifest record;
  if (auto read = read_run_record(folder)) {
    record = *read;
    if (record.status == RunStatus::Cancelled || record.status == RunStatus::Failed ||
        record.status == RunStatus::Interrupted)
      return {};
  } else {
    auto legacy = legacy_run_record(name);
    if (!legacy) return error(legacy.message());
    record = *legacy;
  }
  record.status = RunStatus::Interrupted;
  return write_run_record(folder, record);
}

// A stop asked of a deletion (a close), as its walks see it: once seen it
// stays seen, so that the deletion can tell a walk that ended there from
// one that failed.
class SeenStop {
 public:
  explicit SeenStop(std::function<bool()> asked) : asked_(std::move(asked)) {}
  bool seen() const { return seen_; }
  // The test each walk is given; none when no stop can be asked.
  WalkStop walk() {
    if (!asked_) return nullptr;
    return [this] { return seen_ = seen_ || asked_(); };
  }

 private:
  std::function<bool()> asked_;
  bool seen_ = false;
};

// Removes the run folder `name` of the root that was moved to `hidden` (`run`
// is it, open): everything but the run record and what `read_last` selects,
// then everything but the record, then the record and the folder. When an
// entry cannot be removed, what is left goes back under the run's name, so
// the run stays listed, marked as not complete where the mark can be written
// (a run whose folder name tells no mode, or whose folder may not be written
// just then, is listed as it was). Once the record is gone the run is gone:
// what another process puts into the folder after that never comes back as
// a run, and stays under the hidden name when the folder cannot be emptied.
// A stop leaves what is left under the hidden name, which the next start
// removes: the run has left the catalogue, so the deletion has done what
// was asked.
Status remove_moved_run(const FileDescriptor& run, const FileDescriptor& root_folder, const fs::path& root,
                        const std::string& name, const std::string& hidden,
                        const std::function<bool(std::string_view relative)>& read_last, SeenStop& stop) {
  const std::string_view record(kRunRecordFile);
  const std::function<bool(std::string_view)> rounds[] = {
      [&](std::string_view relative) { return relative == record || (read_last && read_last(relative)); },
      [&](std::string_view relative) { return relative == record; },
  };
  Status removed = [&]() -> Status {
    for (const auto& keep : rounds) (void)TRY(remove_tree_contents_at(root_folder, hidden, keep, stop.walk()));
    if (!file_status_at(run, kRunRecordFile, FollowLinks::No)) return {};
    if (auto gone = remove_entry_at(run, kRunRecordFile); !gone)
      return error(std::string(kRunRecordFile) + ": " + gone.message());
    return {};
  }();
  if (!removed) {
    if (stop.seen()) return {};
    // Marked while still hidden, so that it is never listed as complete.
    (void)mark_partly_removed(root / hidden, name);
    (void)rename_no_replace(root_folder, hidden, name);
    return removed;
  }
  for (int attempt = 0; attempt < kEmptyingAttempts && !stop.seen(); ++attempt)
    if (remove_tree_at(root_folder, hidden, stop.walk())) break;
  return {};
}

}  // namespace

bool is_workspace_temporary_name(std::string_view name) {
  for (std::string_view prefix : {std::string_view(kImportFolderPrefix), std::string_view(kDeletingFolderPrefix)}) {
    if (!starts_with(name, prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    return rest.size() == kTemporaryHexDigits && all_lower_hex(rest);
  }
  return false;
}

std::optional<std::uint64_t> atomic_write_temporary_process(std::string_view name) {
  if (!starts_with(name, kAtomicWritePrefix)) return std::nullopt;
  std::string_view rest = name.substr(std::string_view(kAtomicWritePrefix).size());
  // A batch of replacements keeps each replaced file under its temporary's
  // name with ".old" added until the batch is through.
  if (rest.ends_with(kKeptOldSuffix)) rest.remove_suffix(kKeptOldSuffix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !decimal(rest.substr(dash + 1))) return std::nullopt;
  return decimal(rest.substr(0, dash));
}

std::string random_temporary_hex() {
  std::uint8_t bytes[kTemporaryHexDigits / 2];
  if (!secure_random(bytes, sizeof bytes)) {
    // Without the system's generator the name need only be unlikely to be
    // taken: the clock, the process and a counter, mixed (splitmix64).
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(now_ns()) ^ (current_process_id() << 32) ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      if (i % 8 == 0) {
        x += 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
      }
      bytes[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kTemporaryHexDigits);
  for (std::uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

Status delete_run_folder(const fs::path& folder, const std::function<bool(std::string_view relative)>& read_last,
                         FolderLock held, const std::function<bool()>& stop_asked) {
  SeenStop stop(stop_asked);
  const fs::path root = folder.parent_path();
  const std::string name = folder.filename().string();
  auto root_folder = TRY(open_folder_or_error(root));
  // Held until the folder is gone: the hidden folder is no leftover while
  // this process removes it. A lock handed over is the run's own, taken when
  // it began; it must still be the folder of that name.
  FolderLock lock = std::move(held);
  if (lock.state() == LockState::Held)
    TRY(lock.check_named(root_folder, name));
  else
    lock = TRY(lock_folder_at(root_folder, name));
  if (lock.held_elsewhere()) return error(kRunInUseSentence);
  if (auto removable = check_tree_removable_at(root_folder, name, stop.walk()); !removable)
    return error(stop.seen() ? std::string(kWorkActiveSentence) : removable.message());

  const std::string hidden = kDeletingFolderPrefix + random_temporary_hex();
  TRY(rename_no_replace(root_folder, name, hidden));
  // The rename reaches the disk before anything inside is removed.
  (void)sync_folder(root);
  return remove_moved_run(lock.folder(), root_folder, root, name, hidden, read_last, stop);
}

WorkspaceLeftovers find_workspace_leftovers(const fs::path& root) {
  WorkspaceLeftovers found;
  found.root = root;
  found.process = current_process_id();
  found.listed_at_ns = now_ns();
  FileDescriptor folder = open_folder(root);
  if (!folder) return found;
  (void)list_folder(folder, [&](std::string_view name, FileKind listed) {
    if (is_workspace_temporary_name(name)) {
      found.temporaries.emplace_back(name);
    } else if (has_run_folder_prefix(name)) {
      const std::string owned(name);
      if (kind_of(folder, owned, listed) == FileKind::Folder) found.run_folders.push_back(owned);
    }
  });
  return found;
}

void clear_workspace_leftovers(const WorkspaceLeftovers& found) {
  FileDescriptor root = open_folder(found.root);
  if (!root) return;
  for (const std::string& name : found.temporaries) {
    // A folder that a live process fills or removes is locked by it; what is
    // not a folder is removed as it is (a link as a link). The lock taken
    // here is held through the removal.
    const auto lock = lock_folder_at(root, name);
    if (lock && lock->held_elsewhere()) continue;
    (void)remove_tree_at(root, name);
  }
  for (const std::string& name : found.run_folders)
    if (FileDescriptor run = open_folder_at(root, name)) clear_write_temporaries(run, 0, found);
}

}  // namespace tarn
