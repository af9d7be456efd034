// Linux: write a sibling temporary file, fsync it, rename it over the target.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vornell::platform {
namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno).context("create temporary file");

  Status written = write_all(fd, bytes);
  // Without the flush a crash right after the rename could leave an empty file
  // under the final name on some file systems.
  if (written && ::fsync(fd) != 0) written = Error::from_errno(errno);
  if (::close(fd) != 0 && written) written = Error::from_errno(errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::move(written).error().context("write temporary file");
  }

  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return Error::from_errno(code).context("replace file");
  }
  return {};
}

}  // namespace vornell::platform
