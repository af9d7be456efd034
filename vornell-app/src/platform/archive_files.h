// The files that unpacking an archive touches: the archive, read at offsets
// by several threads at once, and the files it fills.
//
// Portable declarations; the body for each OS lives in platform/<os>/archive_files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

// A file open for reading at given offsets, with no position of its own, so
// any number of threads may read it at once.
class FileReadAt {
 public:
  explicit FileReadAt(NativeFileHandle handle) : handle_(handle) {}
  FileReadAt(FileReadAt&& other) noexcept;
  FileReadAt& operator=(FileReadAt&&) = delete;
  FileReadAt(const FileReadAt&) = delete;
  FileReadAt& operator=(const FileReadAt&) = delete;
  ~FileReadAt();

  // Reads up to into.size() bytes at offset; fewer only at the end of the
  // file (0 there). Errors carry the OS message.
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) const;

  // The file's size now; errors carry the OS message.
  [[nodiscard]] Result<std::uint64_t> size() const;

 private:
  NativeFileHandle handle_;
};

[[nodiscard]] Result<FileReadAt> open_file_read_at(const std::filesystem::path& path);

// A file being filled from the start. Closing on release ignores errors; call
// close() to see them.
class FilledFile {
 public:
  explicit FilledFile(NativeFileHandle handle) : handle_(handle) {}
  FilledFile(FilledFile&& other) noexcept;
  FilledFile& operator=(FilledFile&&) = delete;
  FilledFile(const FilledFile&) = delete;
  FilledFile& operator=(const FilledFile&) = delete;
  ~FilledFile();

  [[nodiscard]] Status write_all(std::span<const char> bytes);
  // Adds the permission bits `added` to those the file was made with; errors
  // are ignored (a file without them is still whole).
  void add_permissions(std::filesystem::perms added);
  [[nodiscard]] Status close();

 private:
  NativeFileHandle handle_;
};

// Creates the file at path, or truncates the file there, without following a
// link; errors carry the OS message.
[[nodiscard]] Result<FilledFile> create_filled_file(const std::filesystem::path& path);

}  // namespace vornell::platform
