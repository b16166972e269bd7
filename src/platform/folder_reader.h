#pragma once
// Reading a folder tree by names and metadata only, relative to open folder
// descriptors: listing an open folder, the metadata of one entry without
// following a link, and opening a sub-folder without following a link. Walks
// that must never leave the tree they started in (through a symbolic link
// swapped in along the way) and that visit many entries use this instead of
// whole paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarn {

enum class EntryKind { Folder, Link, Other };

struct EntryMetadata {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  // Last write: seconds and nanoseconds since 1970-01-01 UTC (seconds may be
  // negative).
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

class FolderReader {
 public:
  // Opens a folder; a final symbolic link is refused unless `follow_link`.
  // Failures carry the system's text.
  static Result<FolderReader> open(const std::filesystem::path& folder, bool follow_link = false);

  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&& other) noexcept;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The names of the entries ("." and ".." left out), in listing order.
  Result<std::vector<std::string>> names() const;
  // The same with each entry's kind when the listing itself tells it (no
  // metadata query); none when the file system leaves it open.
  struct Listed {
    std::string name;
    std::optional<EntryKind> kind;
  };
  Result<std::vector<Listed>> entries() const;
  // The entry's own metadata (a link is not followed).
  Result<EntryMetadata> metadata(const std::string& name) const;
  // The sub-folder `name`, refused when it is a link.
  Result<FolderReader> child(const std::string& name) const;

 private:
  explicit FolderReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarn
