// The one decision that a path names a run folder of the workspace.
#include "state/run_folder.h"

#include "core/utf8.h"
#include "paths/workspace.h"
#include "platform/files.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr WorkspaceFolderSentences kRunToSaveSentences{"Could not find the run folder ", kOnlyRunsSavedSentence};

}  // namespace

bool has_run_folder_prefix(std::string_view name) { return name.starts_with(kRunFolderPrefix); }

bool is_run_folder_name(std::string_view name) { return has_run_folder_prefix(name) && is_valid_utf8(name); }

Result<RunFolder> resolve_saved_run(const std::string& folder, const fs::path& root) {
  auto canonical_folder = resolved_path(fs::path(folder));
  if (!canonical_folder) return error("Could not find the results folder: " + canonical_folder.message());
  auto canonical_root = resolved_path(root);
  if (!canonical_root) return error("Could not resolve the Tarn folder: " + canonical_root.message());

  // fs::path compares element by element, never as text.
  const fs::path& found = *canonical_folder;
  if (found.has_parent_path() && found.parent_path() == *canonical_root && found != *canonical_root &&
      is_run_folder_name(found.filename().string()))
    return RunFolder(found);
  return error(kOnlySavedRunsSentence);
}

namespace {

// The entry the text names, without trailing separators: "x/" would make the
// system follow a link named x.
fs::path named_entry(const std::string& folder) {
  fs::path named(folder);
  while (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
  return named;
}

}  // namespace

Result<RunFolder> resolve_named_run(const std::string& folder, const fs::path& root) {
  const fs::path named = named_entry(folder);
  // A run folder's name is never "." or "..", and naming one through them
  // would reach the folder through whatever link precedes them.
  if (named.filename() == "." || named.filename() == "..") return error(kOnlySavedRunsSentence);
  // A link is refused rather than followed: deleting or reading "through" it
  // would act on a folder the page never listed. A file is never a run.
  const auto own = file_status(named, FollowLinks::No);
  if (own && own->kind != FileKind::Folder) return error(kOnlySavedRunsSentence);
  return resolve_saved_run(folder, root);
}

bool run_folder_gone(const std::string& folder, const fs::path& root) {
  const fs::path named = named_entry(folder);
  if (!is_run_folder_name(named.filename().string())) return false;
  auto parent = resolved_path(named.parent_path());
  auto canonical_root = resolved_path(root);
  return parent && canonical_root && *parent == *canonical_root && entry_missing(named);
}

Result<RunFolder> resolve_run_to_save(const std::string& folder, const fs::path& root) {
  auto run = TRY(resolve_saved_run(folder, root));
  auto checked = TRY(check_run_in_workspace(run.path(), root));
  return RunFolder(std::move(checked));
}

Result<fs::path> check_run_in_workspace(const fs::path& run_folder, const fs::path& root) {
  return folder_in_workspace(run_folder, root, kRunToSaveSentences);
}

Result<fs::path> folder_in_workspace(const fs::path& folder, const fs::path& root,
                                     const WorkspaceFolderSentences& sentences) {
  auto canonical = resolved_path(folder);
  if (!canonical) return error(sentences.not_found + folder.string() + ": " + canonical.message());
  const auto target = file_status(*canonical, FollowLinks::Yes);
  const auto own = file_status(*canonical, FollowLinks::No);
  if (!target || !own || target->kind != FileKind::Folder || own->kind == FileKind::Link)
    return error(canonical->string() + " is not a folder");
  auto canonical_root = resolved_path(root);
  if (!canonical_root) return error("Could not verify the Tarn data folder: " + canonical_root.message());
  if (!path_is_within(*canonical, *canonical_root)) return error(sentences.outside);
  return std::move(*canonical);
}

}  // namespace tarn
