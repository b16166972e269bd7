#pragma once
// Reading whole files that other programs (or the user) may have put in
// place: only a regular file is read. The file is opened without blocking,
// so a pipe or a device under the expected name is refused at once instead of
// stalling the reader, and a limit keeps an oversized file out of memory.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarn {

enum class FileRead { Ok, CannotOpen, NotAFile, TooLarge, ReadFailed };

// Reads the file `name` relative to an open folder descriptor (AT_FDCWD for
// the working folder) into `out`, to its end (it may grow while it is being
// written). More than `limit` bytes is TooLarge. `out` is empty unless Ok.
FileRead read_regular_file_at(int folder_fd, const char* name, std::string& out,
                              std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);
FileRead read_regular_file(const std::filesystem::path& path, std::string& out,
                           std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace tarn

namespace tarn {

// Creates or truncates `path` (a symbolic link in its place is not followed)
// and writes `content` whole, then gives the file exactly `mode` (the
// process's umask does not apply). The error is the system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode);

}  // namespace tarn
