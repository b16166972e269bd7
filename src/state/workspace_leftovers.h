#pragma once
// What a process that was killed at the wrong moment leaves in the
// workspace, and how the next start clears it:
// - ".tarn-import-" + 24 hex digits, directly in the root: the folder an
//   import unpacks into before it becomes a run folder;
// - ".tarn-delete-" + 24 hex digits, directly in the root: a run folder that
//   delete_run took out of the catalogue in one rename and was removing;
// - ".tarn-write-{pid}-{n}" (and the same with ".old", an old file a batch of
//   replacements keeps until it is through): the atomic writer's temporary,
//   beside the file it replaces somewhere inside a run folder.
// Also deleting a run folder by way of such a hidden name, so that a deletion
// cut short never leaves half a run in the list.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/locks.h"

namespace tarn {

inline constexpr const char* kImportFolderPrefix = ".tarn-import-";
inline constexpr const char* kDeletingFolderPrefix = ".tarn-delete-";
// The random part of both names: 12 random bytes in lower-case hex.
inline constexpr std::size_t kTemporaryHexDigits = 24;

// A name of ours in the workspace root: one of the two prefixes followed by
// exactly 24 lower-case hex digits, nothing else.
bool is_workspace_temporary_name(std::string_view name);

// The process id in an atomic writer's temporary name ".tarn-write-{pid}-{n}"
// or ".tarn-write-{pid}-{n}.old" (both numbers decimal, nothing else); none
// for any other name.
std::optional<std::uint64_t> atomic_write_temporary_process(std::string_view name);

// 24 random lower-case hex digits for a hidden name.
std::string random_temporary_hex();

// Deletes a run folder that lies directly in its workspace root (as
// resolve_saved_run answers it). First it looks for what would stop the
// removal part way (check_tree_removable_at) and refuses with that, leaving
// the run untouched; a run folder that another process holds locked (a run
// that is measuring) is refused too. Then, holding the folder's lock, it
// renames the folder in one step to a hidden ".tarn-delete-" name in the
// root, so it leaves the catalogue whole, and removes it without following
// links or entering another mount in three rounds: everything but the run
// record and the entries `read_last` selects (given their path below the run
// folder, names joined by "/"), then those entries, then the record and the
// folder. When an entry cannot be removed after all, what is left is put
// back under the run's own name with its record marked so that the run shows
// as not complete (status "interrupted"; a run from before run records gets
// such a record), and the answer names the entry: "raw/x: Permission
// denied". Once the record is gone the run is deleted: should another
// process keep putting entries into the folder, what it put there stays
// under the hidden name. A process killed in between, or a mark that cannot
// be written, leaves only the hidden folder, which the next start removes.
// `held`, when held, is the folder's lock taken before (a run's own), which
// the deletion goes on holding instead of letting go of the folder in
// between. Where locks are unavailable the deletion goes on without one.
// `stop_asked` is asked before each entry (a close): true before the
// rename leaves the run untouched and answers kWorkActiveSentence; after
// it, the deletion ends at once and succeeds, what is left staying under
// the hidden name, not listed, for the next start to remove.
Status delete_run_folder(const std::filesystem::path& folder,
                         const std::function<bool(std::string_view relative)>& read_last = nullptr,
                         FolderLock held = {}, const std::function<bool()>& stop_asked = nullptr);

inline constexpr const char* kRunInUseSentence = "another Tarn program is measuring this run";

// The leftovers found in a workspace root.
struct WorkspaceLeftovers {
  std::filesystem::path root;
  // Import and deletion folders (or anything else under those exact names).
  std::vector<std::string> temporaries;
  // Run folders (folders, not links) whose atomic-write temporaries are
  // cleared.
  std::vector<std::string> run_folders;
  // This process's id and when the root was listed (Unix nanoseconds): a
  // temporary that carries this process's id belongs to a writer of this
  // process unless it is older than the listing.
  std::uint64_t process = 0;
  std::int64_t listed_at_ns = 0;
};

// Lists the root's own entries (names and kinds only, no metadata): the
// temporaries of ours and the run folders. Called at start-up before any
// command can run, so that no name this process creates is among them. A
// root that cannot be listed gives nothing.
WorkspaceLeftovers find_workspace_leftovers(const std::filesystem::path& root);

// Removes what `find_workspace_leftovers` found: each temporary with
// everything in it (a link is removed as a link, never followed), and in each
// run folder, down to 8 folder levels, every regular file or link named as an
// atomic writer's temporary that a writer of this process cannot be using.
// Only folder listings are read, and metadata only of such names. Never
// fails: what cannot be removed stays for the next start.
void clear_workspace_leftovers(const WorkspaceLeftovers& found);

}  // namespace tarn
