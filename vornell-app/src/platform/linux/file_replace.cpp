// Linux: write a sibling temporary file, fsync it, rename it over the target.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/unique_fd.h"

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

std::filesystem::path temporary_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& link_or_file, std::string_view bytes,
                             LinkHandling links) {
  // A rename would put a plain file in place of a link (a settings file kept
  // elsewhere, say); replace what the link leads to, unless told otherwise. A
  // dangling link is replaced itself.
  std::filesystem::path target = link_or_file;
  std::error_code ec;
  if (links == LinkHandling::write_through && std::filesystem::is_symlink(link_or_file, ec)) {
    auto resolved = std::filesystem::canonical(link_or_file, ec);
    if (!ec) target = std::move(resolved);
  }
  const std::filesystem::path temporary = temporary_for(target);

  // Made anew: a leftover under that name may be a pipe (an open would wait
  // for a reader) or a link leading elsewhere.
  ::unlink(temporary.c_str());
  UniqueFd owned(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  const int fd = owned.get();
  if (fd < 0) return Error::from_errno(errno).context("create temporary file");

  Status written;
  // A file the user locked down to 0600 must not come back readable by all.
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    written = Error::from_errno(errno);
  }
  if (written) written = write_all(fd, bytes);
  // Without the flush a crash right after the rename could leave an empty file
  // under the final name on some file systems.
  if (written && ::fsync(fd) != 0) written = Error::from_errno(errno);
  // Closed by hand: on some file systems a failed close is a failed write.
  if (::close(owned.release()) != 0 && written) written = Error::from_errno(errno);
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

void remove_leftover_temporary(const std::filesystem::path& target) {
  const std::filesystem::path temporary = temporary_for(target);
  struct stat found {};
  if (::lstat(temporary.c_str(), &found) != 0) return;
  if (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid()) return;
  // unlink takes the name itself, never what a link leads to, so a name that
  // became a link since the look above costs nothing but that name.
  ::unlink(temporary.c_str());
}

}  // namespace vornell::platform
