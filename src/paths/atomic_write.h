#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tarn {

inline constexpr const char* kAtomicWritePrefix = ".tarn-write-";

// Writes `bytes` to a new sibling ".tarn-write-{pid}-{n}", fsyncs it, renames
// it over `target` and fsyncs the folder. Failures: "No destination folder."
// or "Could not save {target}: {err}"; the target is then untouched and the
// temporary file removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarn
