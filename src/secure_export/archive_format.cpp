// Writing an archive file: the temporary sibling, its header, the stream and
// the move into place.
#include "secure_export/archive_format.h"

#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/system.h"

namespace tarn {
namespace fs = std::filesystem;

Result<std::string> random_hex_name() {
  std::uint8_t bytes[12];
  if (!secure_random(bytes, sizeof bytes)) return error(kRandomUnavailableSentence);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name;
  name.reserve(24);
  for (std::uint8_t b : bytes) {
    name.push_back(digits[b >> 4]);
    name.push_back(digits[b & 0x0F]);
  }
  return name;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// The temporary files of the archives being written now.
std::mutex unfinished_mutex;
std::set<fs::path> unfinished_archives;

// Registers a temporary archive while it exists; deletes it when dropped
// unless it was moved into place.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(unfinished_mutex);
    unfinished_archives.insert(path_);
  }
  ~TemporaryArchive() {
    std::lock_guard lock(unfinished_mutex);
    unfinished_archives.erase(path_);
    if (placed_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  // Moves the file to `destination`, replacing a file of that name.
  Status place(const fs::path& destination) {
    std::lock_guard lock(unfinished_mutex);
    std::error_code ec;
    fs::rename(path_, destination, ec);
    if (ec) return error(ec.message());
    placed_ = true;
    return {};
  }

 private:
  fs::path path_;
  bool placed_ = false;
};

}  // namespace

void remove_unfinished_archives() {
  std::lock_guard lock(unfinished_mutex);
  for (const fs::path& path : unfinished_archives) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

Status write_archive_file(const fs::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return error(kNoDestinationFolderSentence);
  auto hex = TRY(random_hex_name());
  // The destination names the file; the temporary name would mean nothing
  // to the user.
  auto saving = [&](const Error& failure) {
    return error("Could not save " + destination.string() + ": " + failure.message);
  };
  const fs::path temporary = folder / (kExportTemporaryPrefix + hex);
  auto created = OutputFile::create_new(temporary);
  if (!created) return saving(created.error());
  TemporaryArchive registered(temporary);
  OutputFile file = std::move(*created);

  ArchiveHeader header{};
  std::memcpy(header.data(), kArchiveMagic, 8);
  if (!secure_random(header.data() + 8, kArchiveSaltBytes + kArchiveNoncePrefixBytes))
    return error(kRandomUnavailableSentence);
  auto cipher = TRY(derive_archive_key(password, header.data() + 8, ArchiveCipher::Direction::Encrypt, cost));
  if (auto written = file.write(header.data(), header.size()); !written) return saving(written.error());
  {
    // The writer's stages end (and its buffers are wiped) before the file
    // is closed or deleted.
    ArchiveWriter writer(header, std::move(cipher), file);
    Status fed = feed(writer);
    if (fed) fed = writer.finish();
    if (auto file_failed = writer.file_failure()) return saving(*file_failed);
    TRY(fed);
  }
  if (auto synced = file.sync_and_close(); !synced) return saving(synced.error());
  if (auto placed = registered.place(destination); !placed) return saving(placed.error());
  (void)sync_folder(folder);
  return {};
}

}  // namespace tarn
