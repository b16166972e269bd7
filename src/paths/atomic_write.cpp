// Whole-file replacement: write a temporary sibling, flush it to disk, rename
// it over the target, flush the folder. A reader sees the old file or the new
// one, never a mix, also after a crash.
#include "paths/atomic_write.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tarn {

namespace {

std::atomic<std::uint64_t> temporary_counter{0};

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const AtomicFile file{target, bytes};
  return write_files_atomically(std::span(&file, 1));
}

Status write_files_atomically(std::span<const AtomicFile> files) {
  std::vector<FileReplacement> batch;
  batch.reserve(files.size());
  for (const AtomicFile& file : files) {
    if (!file.target.has_relative_path()) return error("No destination folder.");
    const std::string temporary_name = std::string(kAtomicWritePrefix) + std::to_string(current_process_id()) + "-" +
                                       std::to_string(temporary_counter.fetch_add(1));
    batch.push_back(FileReplacement{file.target.parent_path() / temporary_name, file.target, file.bytes});
  }
  std::size_t failed = 0;
  if (auto replaced = replace_files_durably(batch, failed); !replaced)
    return error("Could not save " + files[failed].target.string() + ": " + replaced.message());
  return {};
}

}  // namespace tarn
