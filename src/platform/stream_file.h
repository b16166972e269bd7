#pragma once
// Files written and read as a stream, a piece at a time: a new file that is
// created only if nothing has that name yet, written to its end and flushed
// to the disk before it is closed; and a file read in order to its end.
// Failures carry the system's own text.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace tarn {

class OutputFile {
 public:
  // Creates `path` as a new file (an existing entry of that name, a link
  // included, is a failure), for writing only.
  static Result<OutputFile> create_new(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all `size` bytes, retrying interrupted and partial writes.
  Status write(const void* data, std::size_t size);
  // Flushes the file to the disk and closes it.
  Status sync_and_close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class InputFile {
 public:
  // Opens `path` for reading, following links.
  static Result<InputFile> open(const std::filesystem::path& path);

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

// Renames `from` to `to` only if nothing has the name `to` yet.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (a rename into it) to the disk. Some file
// systems refuse this; the caller decides whether that matters.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace tarn
