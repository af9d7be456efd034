// Linux: write a sibling temporary file, fsync it, rename it over the target,
// fsync the folder. A rename is only as durable as the folder that holds it.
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

// Opened without following a link at the path itself, and never blocking.
Status fsync_path(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags));
  if (fd.get() < 0) return Error::from_errno(errno);
  if (::fsync(fd.get()) != 0) return Error::from_errno(errno);
  return {};
}

// The folder holding path; "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::filesystem::path replacement_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

Status write_replacement(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = replacement_path(target);
  // Made anew: a leftover under that name may be a pipe (an open would wait
  // for a reader) or a link leading elsewhere.
  ::unlink(temporary.c_str());
  UniqueFd owned(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  const int fd = owned.get();
  if (fd < 0) return Error::from_errno(errno);

  Status written;
  // A file the user locked down to 0600 must not come back readable by all.
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    written = Error::from_errno(errno);
  }
  if (written) written = write_all(fd, bytes);
  // Without the flush a power loss right after the rename could leave an
  // empty file under the final name.
  if (written && ::fsync(fd) != 0) written = Error::from_errno(errno);
  // Closed by hand: on some file systems a failed close is a failed write.
  if (::close(owned.release()) != 0 && written) written = Error::from_errno(errno);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Status commit_replacement(const std::filesystem::path& target) {
  // A Windows body would retry here while another program holds the file open.
  if (::rename(replacement_path(target).c_str(), target.c_str()) != 0) return Error::from_errno(errno);
  return flush_folder(folder_of(target));
}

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
  if (Status written = write_replacement(target, bytes); !written) {
    return std::move(written).error().context("write temporary file");
  }
  if (Status committed = commit_replacement(target); !committed) {
    ::unlink(replacement_path(target).c_str());
    return std::move(committed).error().context("replace file");
  }
  return {};
}

Status flush_tree(const std::filesystem::path& folder) {
  // One syncfs writes out the whole file system the folder lives on: a
  // bundle of thousands of files costs one flush, not one per file.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Error::from_errno(errno);
  if (::syncfs(fd.get()) != 0) return Error::from_errno(errno);
  return {};
}

Status flush_folder(const std::filesystem::path& folder) { return fsync_path(folder, O_DIRECTORY); }

void remove_leftover_temporary(const std::filesystem::path& target) {
  const std::filesystem::path temporary = replacement_path(target);
  struct stat found {};
  if (::lstat(temporary.c_str(), &found) != 0) return;
  if (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid()) return;
  // unlink takes the name itself, never what a link leads to, so a name that
  // became a link since the look above costs nothing but that name.
  ::unlink(temporary.c_str());
}

}  // namespace vornell::platform
