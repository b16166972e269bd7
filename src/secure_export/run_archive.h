#pragma once
// Moving one saved run between machines: the export writes a tar stream of
// the run folder's files through the encrypting writer; the import unpacks an
// archive into a temporary folder of the workspace, checking every entry,
// requires a run record and moves the folder into place under a new name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/shell.h"
#include "state/run_record.h"
#include "state/state.h"

namespace tarn {

inline constexpr std::uint64_t kArchiveMaxFiles = 100000;
inline constexpr std::uint64_t kArchiveMaxContentBytes = 17179869184ull;    // 16 GiB
inline constexpr std::uint64_t kArchiveMaxFileBytes = 17314086912ull;       // 16 GiB + 128 MiB
inline constexpr int kArchiveMaxDepth = 8;                                  // folder levels below the run
inline constexpr const char* kArchiveFilterName = "Encrypted Tarn archive";

// The single filter of both archive dialogs.
FileFilter archive_filter();

// Figures and data stamp of a run folder, as the end of a run computes them;
// used for the record of a legacy run before it is exported.
using RunEndFigures = std::function<std::pair<Figures, std::optional<std::uint64_t>>(const std::filesystem::path&)>;

// What the two commands use.
struct ArchiveContext {
  ShellHandle shell;
  std::filesystem::path root;  // the workspace root
  RunEndFigures end_figures;
};

// Writes every file below `run_folder` (down to 8 folder levels) as one tar
// stream into `sink`, ending with the tar end marker.
Status write_run_tar(const std::filesystem::path& run_folder, const std::function<Status(const void*, std::size_t)>& sink);

// Writes the archive of a run folder to `destination` (the password is
// checked before anything is written).
Status write_encrypted_archive(const std::filesystem::path& run_folder, const std::filesystem::path& destination,
                               const std::string& password);

// Unpacks an archive file into `target` (an existing empty folder), checking
// every entry; the target's contents are the caller's to remove on failure.
Status unpack_encrypted_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                const std::string& password);

// "measuring_gui_{mode}_{stamp}_{hex}" from the folder's run record.
Result<std::string> imported_run_folder_name(const std::filesystem::path& folder, const std::string& hex);

// The commands' work (the commands hold the workspace guard). The answers:
// the written archive / the new run folder, or none when the dialog was
// cancelled. The password is wiped before they return.
Result<std::optional<std::string>> export_encrypted_run(const ArchiveContext& context, const std::string& folder,
                                                        std::string password);
Result<std::optional<std::string>> import_encrypted_run(const ArchiveContext& context, std::string password);

}  // namespace tarn
