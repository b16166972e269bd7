// Whole-file replacement: write a temporary sibling, flush it to disk, rename
// it over the target, flush the folder. A reader sees the old file or the new
// one, never a mix, also after a crash.
#include "paths/atomic_write.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace tarn {

namespace {

std::atomic<std::uint64_t> temporary_counter{0};

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_relative_path()) return error("No destination folder.");
  const std::filesystem::path folder = target.parent_path();
  const std::string temporary_name = std::string(kAtomicWritePrefix) + std::to_string(current_process_id()) + "-" +
                                     std::to_string(temporary_counter.fetch_add(1));
  const std::filesystem::path temporary = folder / temporary_name;

  if (auto replaced = replace_file_durably(temporary, target, bytes); !replaced)
    return error("Could not save " + target.string() + ": " + replaced.message());
  return {};
}

}  // namespace tarn
