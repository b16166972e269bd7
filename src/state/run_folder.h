#pragma once
// Run folders of the workspace: their name prefix and the one decision that
// a path names a run folder of the workspace. A command that receives a run
// folder from the page turns the text into a `RunFolder` first and acts only
// on that value; each kind of command keeps its own refusal sentences.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarn {

// Every run folder's name begins with these bytes.
inline constexpr const char* kRunFolderPrefix = "measuring_gui_";

// The name begins with kRunFolderPrefix (compared as bytes).
bool has_run_folder_prefix(std::string_view name);
// The name is valid UTF-8 and begins with kRunFolderPrefix: the names the
// catalogue lists and the commands accept.
bool is_run_folder_name(std::string_view name);

inline constexpr const char* kOnlySavedRunsSentence =
    "Only saved runs inside the selected Tarn workspace can be accessed.";
inline constexpr const char* kOnlyRunsSavedSentence = "Only runs inside the selected Tarn workspace can be saved.";

// A run folder of the workspace as a check found it: its canonical path,
// directly in the canonical workspace root, with a run folder's name. Only
// the checks below make one.
class RunFolder {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  friend Result<RunFolder> resolve_saved_run(const std::string& folder, const std::filesystem::path& root);
  friend Result<RunFolder> resolve_run_to_save(const std::string& folder, const std::filesystem::path& root);

  std::filesystem::path path_;
};

// The run folder that the page names: its canonical path when that lies
// directly in the canonical root and its name is a run folder's name (links
// on the way are followed). The sentences of the commands that read, delete
// or export a run.
Result<RunFolder> resolve_saved_run(const std::string& folder, const std::filesystem::path& root);

// As resolve_saved_run, but refused unless the named entry is the folder
// itself (not a symbolic link to one, nor a file, nor reached through "." or
// ".."): the check of the commands that load or delete a run.
Result<RunFolder> resolve_named_run(const std::string& folder, const std::filesystem::path& root);

// Whether the text names a place for a run folder directly in the canonical
// root (its folder resolves to the root, its name is a run folder's name)
// where the system finds no entry at all: a run that is already deleted.
bool run_folder_gone(const std::string& folder, const std::filesystem::path& root);

// The check of the commands that save into a run folder: resolve_saved_run,
// then check_run_in_workspace on what it answers.
Result<RunFolder> resolve_run_to_save(const std::string& folder, const std::filesystem::path& root);

// The canonical run folder when it is a real folder (not a link) inside the
// canonical workspace root, or the sentence saying why not.
Result<std::filesystem::path> check_run_in_workspace(const std::filesystem::path& run_folder,
                                                     const std::filesystem::path& root);

// The refusals of folder_in_workspace: the start of the sentence for a
// folder that cannot be resolved (followed by the folder as given, ": " and
// the system's text) and the sentence for a folder outside the workspace.
struct WorkspaceFolderSentences {
  const char* not_found;
  const char* outside;
};

// The canonical folder when it is a folder itself (not a link) and lies
// inside the canonical workspace root (the root itself counts), compared
// component by component.
Result<std::filesystem::path> folder_in_workspace(const std::filesystem::path& folder,
                                                  const std::filesystem::path& root,
                                                  const WorkspaceFolderSentences& sentences);

}  // namespace tarn
