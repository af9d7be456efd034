// Linux: mkdtemp gives a fresh 0700 folder; O_EXCL with O_NOFOLLOW makes the
// open fail on anything that was planted under the name. A folder is held by
// an flock on the folder itself; use by other processes shows in /proc.
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace vornell::platform {
namespace {

namespace fs = std::filesystem;

// Random part of a name made by mkdtemp.
constexpr std::size_t kRandomChars = 6;

bool is_inside(const std::string& link_target, const std::string& folder) {
  return link_target == folder ||
         (link_target.size() > folder.size() && link_target.starts_with(folder) && link_target[folder.size()] == '/');
}

std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Whether a process of this user other than this one runs a program from
// folder, works in it or has something in it open. This process's own use
// is a PrivateFolder, which the flock already tells.
bool used_by_another_process(const std::string& folder) {
  const uid_t me = ::geteuid();
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // unknown counts as in use
  bool used = false;
  while (!used) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string base = "/proc/" + pid;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (is_inside(read_link(base + "/exe"), folder) || is_inside(read_link(base + "/cwd"), folder)) {
      used = true;
      break;
    }
    const std::string fds = base + "/fd";
    DIR* fd_dir = ::opendir(fds.c_str());
    if (fd_dir == nullptr) continue;
    while (const dirent* fd = ::readdir(fd_dir)) {
      if (fd->d_name[0] == '.') continue;
      if (is_inside(read_link(fds + "/" + fd->d_name), folder)) {
        used = true;
        break;
      }
    }
    ::closedir(fd_dir);
  }
  ::closedir(proc);
  return used;
}

// Deeper trees than this are not of our making; what lies below is left as it is.
constexpr int kMaxPrivateDepth = 32;

// Takes group and other rights from everything of this user inside folder_fd,
// which must already be closed to others: then no one else can swap an entry
// between its lstat and its chmod, so the name may be used for the change.
void close_contents_to_others(int folder_fd, int depth) {
  if (depth > kMaxPrivateDepth) return;
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISREG(st.st_mode)) {
      if ((st.st_mode & 077) != 0) ::fchmodat(folder_fd, name.c_str(), st.st_mode & 07700, 0);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() < 0) continue;
      if ((st.st_mode & 077) != 0 && ::fchmod(inner.get(), st.st_mode & 07700) != 0) continue;
      close_contents_to_others(inner.get(), depth + 1);
    }
  }
  ::closedir(listing);
}

}  // namespace

Status make_folder_private(const fs::path& path, PrivateReach reach) {
  if (path.empty()) return Error("no folder named");
  constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kOpenFolder));
  if (fd.get() < 0 && errno == ENOENT) {
    std::error_code ignored;  // a parent that cannot be made fails the mkdir below
    if (path.has_relative_path() && !path.parent_path().empty()) fs::create_directories(path.parent_path(), ignored);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
    fd.reset(::open(path.c_str(), kOpenFolder));
  }
  // A link gives ELOOP, anything else but a folder ENOTDIR.
  if (fd.get() < 0) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (st.st_uid != ::geteuid()) return Error("the folder belongs to another user");
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return Error::from_errno(errno);
  if (reach == PrivateReach::contents) close_contents_to_others(fd.get(), 0);
  return {};
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoFileHandle)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoFileHandle) ::close(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoFileHandle);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (handle_ != kNoFileHandle) ::close(handle_);
}

void PrivateFolder::keep_until_exit() && { handle_ = kNoFileHandle; }

Result<PrivateFolder> make_private_folder(const fs::path& parent, std::string_view name_prefix) {
  // A sweep in another process may take the new folder for a leftover in the
  // moment before it is held; then it is gone, and another is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / (std::string(name_prefix) + std::string(kRandomChars, 'X'))).string();
    // Mode 0700 and exclusive creation; a taken name makes it draw another.
    if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno);
    UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      return Error::from_errno(errno);
    }
    // A sweep holds the lock only while it removes the folder.
    if (::flock(fd.get(), LOCK_EX) != 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (st.st_nlink == 0) continue;  // removed before the lock was ours
    return PrivateFolder(fs::path(pattern), fd.release());
  }
  return Error("private folders kept vanishing as they were made");
}

void remove_stale_private_folders(const fs::path& parent, std::string_view name_prefix) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() != name_prefix.size() + kRandomChars || !name.starts_with(name_prefix)) continue;
    const std::string path = entry.path().string();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != seen.st_ino ||
        opened.st_dev != seen.st_dev) {
      continue;
    }
    // Held while it is removed, so that a download cannot start in it meanwhile.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (used_by_another_process(path)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

Result<std::FILE*> create_new_file(const fs::path& path, NewFileOptions options) {
  const mode_t mode = options.runnable ? 0700 : 0600;
  const int how = options.replace_existing ? O_TRUNC : O_EXCL;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::from_errno(errno);
  if (options.replace_existing) {
    // O_TRUNC opens whatever is there; only a regular file may be reused.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return Error::from_errno(EEXIST);
  }
  // The umask may have taken the owner's execute bit; the mode is ours to set.
  if (options.runnable && ::fchmod(fd.get(), mode) != 0) {
    const int code = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  std::FILE* file = ::fdopen(fd.get(), "wb");
  if (file == nullptr) {
    const int code = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  fd.release();  // the stream owns it now
  return file;
}

}  // namespace vornell::platform
