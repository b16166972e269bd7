#pragma once
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace tarn {

inline constexpr const char* kAtomicWritePrefix = ".tarn-write-";

// Writes `bytes` to a new sibling ".tarn-write-{pid}-{n}", fsyncs it, renames
// it over `target` and fsyncs the folder. Failures: "No destination folder."
// or "Could not save {target}: {err}"; the target is then untouched and the
// temporary file removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// One file of write_files_atomically.
struct AtomicFile {
  std::filesystem::path target;
  std::string_view bytes;
};

// Writes several files as a pair (or more): every target takes its new
// content, or none changes. All contents are complete on disk under their
// temporary names before the first target is replaced, and a failed rename
// puts back the targets replaced before it. Failures as write_file_atomically's,
// naming the target whose step failed.
Status write_files_atomically(std::span<const AtomicFile> files);

}  // namespace tarn
