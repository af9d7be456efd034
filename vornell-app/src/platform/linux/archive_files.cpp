// Linux: pread keeps no shared file position, so the threads that unpack an
// archive read it through one descriptor.
#include "platform/archive_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vornell::platform {

// The moved-from object is left holding kNoFileHandle, so only one of the two ever closes the
// descriptor.
FileReadAt::FileReadAt(FileReadAt&& other) noexcept : handle_(std::exchange(other.handle_, kNoFileHandle)) {}

FileReadAt::~FileReadAt() {
  if (handle_ != kNoFileHandle) ::close(handle_);
}

Result<std::size_t> FileReadAt::read_at(std::uint64_t offset, std::span<char> into) const {
  // An offset beyond INT64_MAX cannot be an off_t; the read reports zero bytes, the same as end of
  // file, rather than an error.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::size_t{0};
  std::size_t done = 0;
  while (done < into.size()) {
    // Each pass reads at offset + done, so short reads resume where the last stopped: for a
    // 4096-byte span, a first pread of 1000 bytes is followed by one for 3096 bytes at offset +
    // 1000.
    const ssize_t n = ::pread(handle_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // End of file: the count so far is returned, which may be less than into.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> FileReadAt::size() const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return Error::from_errno(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<FileReadAt> open_file_read_at(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  return FileReadAt(fd);
}

FilledFile::FilledFile(FilledFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoFileHandle)) {}

FilledFile::~FilledFile() {
  if (handle_ != kNoFileHandle) ::close(handle_);
}

Status FilledFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // A write that accepts nothing would otherwise spin here forever; it is reported as EIO.
    if (n == 0) return Error::from_errno(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void FilledFile::add_permissions(std::filesystem::perms added) {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return;
  (void)::fchmod(handle_, (info.st_mode & 07777) | static_cast<mode_t>(added));
}

Status FilledFile::close() {
  // Linux releases the descriptor even when close reports an error.
  if (::close(std::exchange(handle_, kNoFileHandle)) != 0) return Error::from_errno(errno);
  return {};
}

Result<FilledFile> create_filled_file(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file, and O_NOFOLLOW fails if the final name is a link; the umask
  // trims 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd < 0) return Error::from_errno(errno);
  return FilledFile(fd);
}

}  // namespace vornell::platform
