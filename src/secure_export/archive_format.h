#pragma once
// The encrypted run archive ("*.tarnenc") as a file: written to an unnamed
// file or a temporary sibling and given its name when complete, in one pass
// with bounded memory. The layout is in archive_frames.h, the cipher and key
// derivation in archive_cipher.h, the streaming writer and reader in
// archive_pipeline.h; this header brings them all.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "secure_export/archive_cipher.h"
#include "secure_export/archive_frames.h"
#include "secure_export/archive_pipeline.h"

namespace tarn {

inline constexpr const char* kNoDestinationFolderSentence = "No destination folder.";

// 12 secure random bytes as 24 lowercase hexadecimal digits.
Result<std::string> random_hex_name();

// How the archive's file is made before it is complete.
enum class ArchiveFileKind {
  // A file without a name in the destination's folder, where its file system
  // has them (a program killed while writing leaves nothing), else a
  // temporary sibling.
  UnnamedWhereSupported,
  // Always the temporary sibling.
  NamedTemporary,
};

// Writes the whole plaintext through `feed` (which calls the writer) into a
// new archive at `destination`, flushed and then given the destination's
// name, replacing a file of that name: an unnamed file is linked in (through
// a temporary sibling ".tarn-export-<hex>" when the name is taken), a
// temporary sibling ".tarn-export-<hex>" renamed over it and deleted on any
// failure. A failure of the file itself answers "Could not save
// {destination}: {err}".
Status write_archive_file(const std::filesystem::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost = {},
                          ArchiveFileKind kind = ArchiveFileKind::UnnamedWhereSupported);

inline constexpr const char* kExportTemporaryPrefix = ".tarn-export-";

// Deletes the temporary files of archives still being written, for a
// program that ends while an export is under way: the destination's folder
// is the user's, and nothing could find such a file later. The export then
// fails when it tries to move its file into place (an unnamed file is not
// linked in any more).
void remove_unfinished_archives();

}  // namespace tarn
