// Export and import of one run as an encrypted archive: the tar stream of the
// run folder (GNU format through libarchive), the strict reading of an
// archive's entries, and the two commands' steps around the dialogs.
#include "secure_export/run_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "core/parallel.h"
#include "paths/atomic_write.h"
#include "paths/workspace.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/system_error.h"
#include "secure_export/archive_format.h"
#include "state/workspace_leftovers.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNestedTooDeeplySentence = "Results are nested too deeply.";
constexpr const char* kLinkedFilesSentence = "Linked files and special files cannot be exported.";
constexpr const char* kExceedsSizeSentence = "Archive exceeds the supported size.";
constexpr const char* kUnsafeEntrySentence = "The archive contains an unsafe entry or exceeds the supported size.";
constexpr const char* kUnexpectedDataSentence = "Unexpected archive data.";
constexpr const char* kNoRecordSentence = "The archive contains no valid Tarn run record.";
constexpr const char* kDestinationInsideRunSentence = "Save the encrypted archive outside the run's data folder.";

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kStreamPiece = 65536;
// Files are read for the export in pieces of 1 MiB, and restored files are
// written in pieces of up to 1 MiB straight from the decrypted frames: the
// page cache takes one large write much faster than many small ones.
constexpr std::size_t kReadPiece = 1024 * 1024;
constexpr std::size_t kWritePiece = 1024 * 1024;
constexpr std::size_t kCopyPiece = 65536;
// How much of a restored file may wait in the page cache before its writing
// to the disk is started.
constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;
// A GNU long-name record longer than this cannot name an acceptable entry
// (at most 9 components of at most 255 bytes each).
constexpr std::uint64_t kMaxLongNameBytes = 4096;

// ---------------------------------------------------------------------------
// Writing the tar stream

struct TarOutput {
  const std::function<Status(const void*, std::size_t)>* sink = nullptr;
  std::optional<Error> failure;
  std::vector<std::uint8_t> piece;  // what files are read into, one piece at a time
};

la_ssize_t tar_write(struct archive*, void* client, const void* buffer, size_t length) {
  auto* out = static_cast<TarOutput*>(client);
  // After a failure nothing more reaches the sink.
  if (out->failure) return -1;
  if (auto written = (*out->sink)(buffer, length); !written) {
    out->failure = written.error();
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

struct TarCounters {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

Status tar_failure(struct archive* a, const TarOutput& out) {
  if (out.failure) return *out.failure;
  const char* text = archive_error_string(a);
  return error(text != nullptr ? text : "The archive could not be written.");
}

// Appends the file `file` of an open folder that a listing found with the
// metadata `listed`, as the entry `name`.
Status append_file(struct archive* a, TarOutput& out, const FileDescriptor& folder, const std::string& file,
                   const std::string& name, const FileStatus& listed) {
  // A link, pipe or other file put in its place since the listing is refused
  // as the listing would have refused it, and never waited on.
  auto input = TRY(InputFile::open_listed_at(folder, file, listed, kLinkedFilesSentence));
  const auto size = static_cast<std::uint64_t>(listed.size);
  std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), listed.modified_seconds, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return tar_failure(a, out);

  std::vector<std::uint8_t>& piece = out.piece;
  std::uint64_t left = size;
  while (left > 0) {
    auto got = TRY(input.read(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()))));
    if (got == 0) break;  // the file shrank; the writer pads the entry with zeros
    if (archive_write_data(a, piece.data(), got) < 0) return tar_failure(a, out);
    left -= got;
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return tar_failure(a, out);
  return {};
}

// Adds the entries of an open folder of the run, found at `relative` below
// the run folder. Every folder is opened from its parent and every file from
// its folder, neither through a link, so nothing swapped in during the walk
// leads out of the run.
Status add_results_tree(struct archive* a, TarOutput& out, const FileDescriptor& folder, const fs::path& relative,
                        int depth, TarCounters& counters) {
  if (depth > kArchiveMaxDepth) return error(kNestedTooDeeplySentence);
  std::vector<std::string> names;
  if (!list_folder(folder, [&](std::string_view entry, FileKind) { names.emplace_back(entry); }))
    return error(system_error_text(errno));
  for (const std::string& entry : names) {
    // A file being saved under a temporary name (or one a killed save left)
    // is no part of the run.
    if (entry.rfind(kAtomicWritePrefix, 0) == 0) continue;
    const fs::path name = relative / entry;
    const auto status = file_status_at(folder, entry, FollowLinks::No);
    if (!status) return error(system_error_text(errno));
    if (status->kind == FileKind::Folder) {
      const FileDescriptor child = open_folder_at(folder, entry);
      if (!child) return error(errno == ELOOP || errno == ENOTDIR ? kLinkedFilesSentence : system_error_text(errno));
      TRY(add_results_tree(a, out, child, name, depth + 1, counters));
      continue;
    }
    // A link, or a pipe, socket or device, which would block or never end
    // when read.
    if (status->kind != FileKind::File) return error(kLinkedFilesSentence);
    const auto size = static_cast<std::uint64_t>(status->size);
    counters.files += 1;
    if (counters.bytes > UINT64_MAX - size) return error(kArchiveTooLargeSentence);
    counters.bytes += size;
    if (counters.files > kArchiveMaxFiles || counters.bytes > kArchiveMaxContentBytes)
      return error(kExceedsSizeSentence);
    TRY(append_file(a, out, folder, entry, name.generic_string(), *status));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading the tar stream

// Reads exactly `size` plaintext bytes. The decrypted stream ending first
// is a fault of the tar stream, not of the encryption: the reader has
// verified every frame and the end frame by then.
Status read_exact(ArchiveReader& reader, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    auto got = TRY(reader.read(bytes + done, size - done));
    if (got == 0) return error(kUnexpectedDataSentence);
    done += got;
  }
  return {};
}

bool all_zero(const std::uint8_t* data, std::size_t size) {
  return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// A numeric header field: octal text, or GNU base-256 when the high bit of
// its first byte is set.
std::optional<std::uint64_t> tar_number(const std::uint8_t* field, std::size_t size) {
  std::uint64_t value = 0;
  if (field[0] & 0x80) {
    if (field[0] & 0x40) return std::nullopt;  // negative
    value = field[0] & 0x3F;
    for (std::size_t i = 1; i < size; ++i) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  bool any = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  if (!any) return std::nullopt;
  return value;
}

bool checksum_matches(const std::uint8_t* header) {
  auto stored = tar_number(header + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == *stored;
}

std::string field_text(const std::uint8_t* field, std::size_t size) {
  const auto* end = std::find(field, field + size, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// An entry name is acceptable when it is a relative path of 1 to 9 plain
// components: no root, no empty, "." or ".." component, and no ":" or "\".
bool safe_entry_name(const std::string& name) {
  if (name.empty() || name.find(':') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.front() == '/') return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    ++components;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components <= static_cast<std::size_t>(kArchiveMaxDepth) + 1;
}

Status skip_bytes(ArchiveReader& reader, std::uint64_t size, std::vector<std::uint8_t>& piece) {
  while (size > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
    TRY(read_exact(reader, piece.data(), take));
    size -= take;
  }
  return {};
}

std::uint64_t padding_of(std::uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

// Flushes the restored files to the disk, several at once: flushes that
// overlap share the disk's cache flushes instead of waiting for one each.
Status flush_files(const std::vector<fs::path>& files) {
  std::mutex mutex;
  std::optional<Error> failure;
  parallel_chunks(files.size(), 4, 4, [&]() -> ChunkWorker {
    return [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (auto flushed = flush_file(files[i]); !flushed) {
          std::lock_guard lock(mutex);
          if (!failure) failure = flushed.error();
        }
      }
    };
  });
  if (failure) return *failure;
  return {};
}

Status unpack_entries(ArchiveReader& reader, const fs::path& target) {
  std::array<std::uint8_t, kTarBlock> header{};
  std::vector<std::uint8_t> piece(kCopyPiece);
  std::vector<std::span<const std::uint8_t>> views;
  std::optional<std::string> long_name;
  std::uint64_t number = 0;
  std::uint64_t total = 0;
  // Each restored file starts its way to the disk when it is closed; all are
  // flushed once the whole archive has been read, before the caller moves
  // the folder into place. So the disk writes while the next files decrypt.
  std::vector<fs::path> restored;
  // The folders that received entries or folders, flushed after the files,
  // so that the names are on the disk as well before the folder moves into
  // place.
  std::set<fs::path> folders{target};

  while (true) {
    TRY(read_exact(reader, header.data(), header.size()));
    if (all_zero(header.data(), header.size())) {
      // The end marker is two zero blocks; one alone is not an end.
      TRY(read_exact(reader, header.data(), header.size()));
      if (!all_zero(header.data(), header.size())) return error(kUnexpectedDataSentence);
      break;
    }
    if (!checksum_matches(header.data())) return error(kUnexpectedDataSentence);
    auto size = tar_number(header.data() + 124, 12);
    if (!size) return error(kUnsafeEntrySentence);
    const std::uint8_t type = header[156];

    if (type == 'L') {  // GNU long name of the next entry
      if (*size == 0 || *size > kMaxLongNameBytes) return error(kUnsafeEntrySentence);
      std::vector<std::uint8_t> text(static_cast<std::size_t>(*size + padding_of(*size)));
      TRY(read_exact(reader, text.data(), text.size()));
      long_name = field_text(text.data(), static_cast<std::size_t>(*size));
      continue;
    }

    if (total > UINT64_MAX - *size) return error(kArchiveTooLargeSentence);
    total += *size;
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = field_text(header.data(), 100);
      // POSIX ustar keeps the beginning of a long name in the prefix field.
      if (std::memcmp(header.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = field_text(header.data() + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    const bool regular = type == '0' || type == 0;
    if (number > kArchiveMaxFiles - 1 || total > kArchiveMaxContentBytes || !regular || !safe_entry_name(name))
      return error(kUnsafeEntrySentence);
    ++number;

    const fs::path file = target / name;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return error(ec.message());
    auto created = TRY(OutputFile::create_new(file));
    created.pace_writeback(kWritebackBytes);
    std::uint64_t left = *size;
    while (left > 0) {
      // Straight from the decrypted frames into the file.
      auto got = TRY(reader.read_views(static_cast<std::size_t>(std::min<std::uint64_t>(left, kWritePiece)), views));
      if (got == 0) return error(kUnexpectedDataSentence);  // the stream ends inside the entry
      TRY(created.write_pieces(views));
      left -= got;
    }
    TRY(created.close_with_writeback());
    restored.push_back(file);
    // The file's folder and those above it, up to the target.
    for (fs::path folder = file.parent_path(); folder != target && folders.insert(folder).second;)
      folder = folder.parent_path();
    TRY(skip_bytes(reader, padding_of(*size), piece));
  }

  // Everything after the end marker must be zero, up to the end frame.
  std::vector<std::uint8_t> rest(kStreamPiece);
  while (true) {
    auto got = TRY(reader.read(rest.data(), rest.size()));
    if (got == 0) break;
    if (!all_zero(rest.data(), got)) return error(kUnexpectedDataSentence);
  }
  TRY(flush_files(restored));
  // As for the export's folder: a file system that cannot flush a folder
  // still has the files.
  for (const fs::path& folder : folders) (void)sync_folder(folder);
  return {};
}

}  // namespace

FileFilter archive_filter() { return FileFilter{kArchiveFilterName, {"*.tarnenc"}}; }

Status write_run_tar(const fs::path& run_folder, const std::function<Status(const void*, std::size_t)>& sink) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return error("The archive could not be written.");
  TarOutput out;
  out.sink = &sink;
  out.piece.resize(kReadPiece);
  // No blocking: the stream is the entries and the 1,024-byte end marker,
  // without padding to a record size.
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, tar_write, nullptr, nullptr) != ARCHIVE_OK)
    return tar_failure(a.get(), out);
  TarCounters counters;
  Status added = [&]() -> Status {
    auto folder = TRY(open_folder_or_error(run_folder));
    return add_results_tree(a.get(), out, folder, fs::path(), 0, counters);
  }();
  if (!added) {
    // Closed with the sink shut, so the tar writer releases its own buffers
    // without writing its end marker into a sink that has already failed
    // (or into an archive that is being given up).
    if (!out.failure) out.failure = added.error();
    (void)archive_write_close(a.get());
    return added;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return tar_failure(a.get(), out);
  return {};
}

Status write_encrypted_archive(const fs::path& run_folder, const fs::path& destination, const std::string& password) {
  return write_archive_file(destination, password, [&](ArchiveWriter& writer) {
    return write_run_tar(run_folder,
                         [&](const void* data, std::size_t size) { return writer.write(data, size); });
  });
}

Status unpack_encrypted_archive(const fs::path& archive, const fs::path& target, const std::string& password) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(archive, ec);
  if (ec) return error(ec.message());
  if (size > kArchiveMaxFileBytes) return error(kExceedsSizeSentence);
  auto input = TRY(InputFile::open(archive));
  auto header = TRY(read_archive_header(input));
  auto cipher = TRY(derive_archive_key(password, header.data() + 8, ArchiveCipher::Direction::Decrypt));
  ArchiveReader reader(header, std::move(cipher), input);
  return unpack_entries(reader, target);
}

Result<std::string> imported_run_folder_name(const fs::path& folder, const std::string& hex) {
  auto record = read_run_record(folder);
  if (!record) return error(kNoRecordSentence);
  const std::int64_t when = record->started_at ? *record->started_at : record->finished_at;
  return std::string(kRunFolderPrefix) + run_mode_word(record->mode) + "_" + format_folder_stamp(when) + "_" + hex;
}

Result<std::optional<std::string>> export_encrypted_run(const ArchiveContext& context, const std::string& folder,
                                                        std::string password) {
  WipeOnExit wipe{password};

  auto run_folder = TRY(resolve_saved_run(folder, context.root));
  // The steps below work on the checked folder's path.
  const fs::path* const run = &run_folder.path();

  if (!read_run_record(*run)) {
    // A run from before run records: write one now, so that it stays even
    // if the user then cancels the dialog.
    Manifest record = TRY(legacy_run_record(run->filename().string()));
    if (context.end_figures) {
      auto [figures, stamp] = context.end_figures(*run);
      record.figures = figures;
      record.data_stamp = stamp;
    } else {
      record.figures = Figures{};
    }
    TRY(write_run_record(*run, record));
  }

  auto chosen = context.shell->save_file("Export encrypted results", run->filename().string() + ".tarnenc",
                                         archive_filter());
  if (!chosen) return std::optional<std::string>();

  const fs::path chosen_path(*chosen);
  const fs::path parent = chosen_path.parent_path();
  if (parent.empty()) return error(kDestinationInsideRunSentence);
  auto canonical_parent = resolved_path(parent);
  if (!canonical_parent || path_is_within(*canonical_parent, *run)) return error(kDestinationInsideRunSentence);
  const fs::path destination = *canonical_parent / chosen_path.filename();

  TRY(write_encrypted_archive(*run, destination, password));
  return std::optional<std::string>(destination.string());
}

Result<std::optional<std::string>> import_encrypted_run(const ArchiveContext& context, std::string password) {
  WipeOnExit wipe{password};

  auto chosen = context.shell->open_file("Restore encrypted results", archive_filter());
  if (!chosen) return std::optional<std::string>();

  auto hex = TRY(random_hex_name());
  const fs::path temporary = context.root / (kImportFolderPrefix + hex);
  std::error_code ec;
  if (!fs::create_directory(temporary, ec)) {
    return error(ec ? ec.message() : std::make_error_code(std::errc::file_exists).message());
  }
  // Locked while it is filled, so that another program's start does not
  // take it for a leftover; the lock follows the folder to its run name.
  // Where locks are unavailable the import goes on without one.
  auto held = lock_folder(temporary);
  if (!held || held->held_elsewhere()) {
    fs::remove_all(temporary, ec);
    return held ? error(system_error_text(EWOULDBLOCK)) : held.error();
  }

  auto unpack = [&]() -> Result<fs::path> {
    TRY(unpack_encrypted_archive(fs::path(*chosen), temporary, password));
    if (!has_run_record(temporary)) return error(kNoRecordSentence);
    auto name_hex = TRY(random_hex_name());
    auto name = TRY(imported_run_folder_name(temporary, name_hex));
    const fs::path target = context.root / name;
    const FileDescriptor root_folder = TRY(open_folder_or_error(context.root));
    TRY(rename_no_replace(root_folder, temporary.filename().string(), name));
    // The new name on the disk too; a file system that cannot flush a
    // folder still has the run.
    (void)sync_folder(context.root);
    return target;
  };
  auto placed = unpack();
  if (!placed) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    return placed.error();
  }
  // Unlocked first: a record that came in saying "running" is recovered too.
  held->release();
  recover_interrupted_runs(context.root);
  return std::optional<std::string>(placed->string());
}

}  // namespace tarn
