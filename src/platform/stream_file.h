#pragma once
// Files written and read as a stream, a piece at a time: a new file that is
// created only if nothing has that name yet, written to its end and flushed
// to the disk before it is closed; and a file read in order to its end.
// Failures carry the system's own text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/files.h"

namespace tarn {

class OutputFile {
 public:
  // Creates `path` as a new file (an existing entry of that name, a link
  // included, is a failure), for writing only.
  static Result<OutputFile> create_new(const std::filesystem::path& path);
  // Creates a file without a name in `folder` (O_TMPFILE), for writing only:
  // until `link` names it, a program that ends in any way leaves nothing of
  // it. None where the folder's file system has no such files.
  static Result<std::optional<OutputFile>> create_unnamed(const std::filesystem::path& folder);

  OutputFile(OutputFile&& other) noexcept
      : fd_(other.fd_), written_(other.written_), paced_(other.paced_), pace_(other.pace_) {
    other.fd_ = -1;
  }
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all `size` bytes, retrying interrupted and partial writes.
  Status write(const void* data, std::size_t size);
  // Writes the pieces one after the other, in as few system calls as the
  // system allows: one large write costs the page cache much less than many
  // small ones.
  Status write_pieces(std::span<const std::span<const std::uint8_t>> pieces);
  // Flushes the file to the disk and closes it.
  Status sync_and_close();
  // Flushes the file to the disk and keeps it open.
  Status sync();
  // Gives a file made by create_unnamed the name `path`. A file that already
  // has that name is replaced: the new one is named `temporary` first and
  // renamed over it (a program killed between the two leaves `temporary`).
  Status link(const std::filesystem::path& path, const std::filesystem::path& temporary);
  // Asks the system to start writing `length` bytes from `offset` to the
  // disk, without waiting for them (0 as length: to the end of the file), so
  // that a later flush finds little left to do. Failures are ignored: the
  // flush that follows still writes everything.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // From now on, each time `block` more bytes have been written, starts
  // writing to the disk the whole blocks that lie at least one block behind
  // the end: the final flush then finds little left, and no page the writer
  // is still filling is being written out under it (a write into a page on
  // its way to the disk waits for the disk). 0 turns this off.
  void pace_writeback(std::uint64_t block) { pace_ = block; }
  // Starts writing the whole file to the disk and closes it without waiting;
  // `flush_file` makes it durable later.
  Status close_with_writeback();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  void wrote(std::uint64_t size);
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t paced_ = 0;    // bytes whose writing to the disk was started
  std::uint64_t pace_ = 0;
};

class InputFile {
 public:
  // Opens `path` for reading, following links.
  static Result<InputFile> open(const std::filesystem::path& path);
  // Opens the file `name` of an open folder that a listing found with the
  // metadata `listed` (not following links): only that regular file, the
  // same device and inode, is taken. The check is made on the opened file,
  // and the opening neither follows a link nor waits on a pipe or device, so
  // whatever was swapped in since the listing is refused at once with
  // `refusal`.
  static Result<InputFile> open_listed_at(const FileDescriptor& folder, const std::string& name,
                                          const FileStatus& listed, const std::string& refusal);

  InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  // Reads until `size` bytes are in or the file ends; answers how many were
  // read (fewer than `size` only at the end of the file).
  Result<std::size_t> read(void* data, std::size_t size);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a file that was written and closed earlier to the disk.
Status flush_file(const std::filesystem::path& path);

// Flushes a file and asks the system to drop its pages from the page cache,
// so that the next read of it comes from the disk (for measurements).
Status drop_cached_pages(const std::filesystem::path& path);

// Flushes a folder's entries (a rename into it) to the disk. Some file
// systems refuse this; the caller decides whether that matters.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace tarn
