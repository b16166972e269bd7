// Writing an archive file: the unnamed file or the temporary sibling, its header, the stream and
// the move into place.
#include "secure_export/archive_format.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "platform/system.h"
#include "platform/system_error.h"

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

// The archives being written now.
struct UnfinishedArchive {
  fs::path temporary;      // its temporary name; empty for an unnamed file
  bool withdrawn = false;  // the program is ending: it must not be placed
};
std::mutex unfinished_mutex;
std::set<UnfinishedArchive*> unfinished_archives;

// Registers an archive while it is written; deletes its temporary file when
// dropped unless it was moved into place. An unnamed file needs no deleting:
// it goes with its last descriptor.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(fs::path temporary) : archive_{std::move(temporary)} {
    std::lock_guard lock(unfinished_mutex);
    unfinished_archives.insert(&archive_);
  }
  ~TemporaryArchive() {
    std::lock_guard lock(unfinished_mutex);
    unfinished_archives.erase(&archive_);
    if (placed_ || archive_.temporary.empty()) return;
    std::error_code ignored;
    fs::remove(archive_.temporary, ignored);
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  // Gives the file the name `destination`, replacing a file of that name:
  // an unnamed one is linked in (through `temporary` when the name is
  // taken), a named one renamed.
  Status place(OutputFile& file, const fs::path& destination, const fs::path& temporary) {
    std::lock_guard lock(unfinished_mutex);
    // Its temporary file was deleted when the program began to end.
    if (archive_.withdrawn) return error(system_error_text(ENOENT));
    if (archive_.temporary.empty()) {
      TRY(file.link(destination, temporary));
    } else {
      std::error_code ec;
      fs::rename(archive_.temporary, destination, ec);
      if (ec) return error(ec.message());
    }
    placed_ = true;
    return {};
  }

 private:
  UnfinishedArchive archive_;
  bool placed_ = false;
};

}  // namespace

void remove_unfinished_archives() {
  std::lock_guard lock(unfinished_mutex);
  for (UnfinishedArchive* archive : unfinished_archives) {
    archive->withdrawn = true;
    if (archive->temporary.empty()) continue;
    std::error_code ignored;
    fs::remove(archive->temporary, ignored);
  }
}

Status write_archive_file(const fs::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost, ArchiveFileKind kind) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return error(kNoDestinationFolderSentence);
  auto hex = TRY(random_hex_name());
  // The destination names the file; the temporary name would mean nothing
  // to the user.
  auto saving = [&](const Error& failure) {
    return error("Could not save " + destination.string() + ": " + failure.message);
  };
  const fs::path temporary = folder / (kExportTemporaryPrefix + hex);
  auto created_unnamed = kind == ArchiveFileKind::UnnamedWhereSupported
                             ? OutputFile::create_unnamed(folder)
                             : Result<std::optional<OutputFile>>(std::optional<OutputFile>());
  if (!created_unnamed) return saving(created_unnamed.error());
  std::optional<OutputFile>& unnamed = *created_unnamed;
  std::optional<OutputFile> named;
  if (!unnamed) {
    auto created = OutputFile::create_new(temporary);
    if (!created) return saving(created.error());
    named.emplace(std::move(*created));
  }
  TemporaryArchive registered(unnamed ? fs::path() : temporary);
  OutputFile& file = unnamed ? *unnamed : *named;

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
  // An unnamed file is named while it is still open, once it is on the disk.
  if (auto synced = unnamed ? file.sync() : file.sync_and_close(); !synced) return saving(synced.error());
  if (auto placed = registered.place(file, destination, temporary); !placed) return saving(placed.error());
  (void)sync_folder(folder);
  return {};
}

}  // namespace tarn
