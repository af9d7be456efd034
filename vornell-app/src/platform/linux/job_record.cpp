#include "platform/linux/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/regular_file.h"

namespace vornell::platform {
namespace {

// A process by its id and its start time (clock ticks after boot, from
// /proc/<pid>/stat): an id alone may pass to another process.
struct ProcessIdentity {
  long pid = 0;
  unsigned long long start = 0;
};

std::optional<unsigned long long> start_time_of(long pid) {
  auto stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses; the start time is the
  // 20th field after its closing ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 19; ++i) fields >> field;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool alive(const ProcessIdentity& maker) {
  const auto start = start_time_of(maker.pid);
  return start && *start == maker.start;
}

// The folder must be a real folder of ours that no one else may enter, or
// someone else could plant records (and so choose what a start ends).
Status check_private(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::from_errno(errno).context("reading " + path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Error(path + " is not a private folder of this user");
  }
  return {};
}

std::string record_folder_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
      return std::string(runtime) + "/vornell-jobs";
    }
  }
  return "/tmp/vornell-jobs-" + std::to_string(::geteuid());
}

}  // namespace

Result<UniqueFd> open_job_record_folder() {
  const std::string path = record_folder_path();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::from_errno(errno).context("making " + path);
  }
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return Error::from_errno(errno).context("opening " + path);
  if (Status ok = check_private(folder.get(), path); !ok) return std::move(ok).error();
  return folder;
}

Status write_job_record(int folder_fd, const std::string& tag) {
  const auto start = start_time_of(::getpid());
  if (!start) return Error("cannot read this process's start time");
  // Written under a name no sweep reads, then renamed: a sweep never finds
  // the record half written.
  const std::string draft = "." + tag;
  const UniqueFd file(::openat(folder_fd, draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return Error::from_errno(errno).context("writing the job's record");
  const std::string text = std::to_string(::getpid()) + " " + std::to_string(*start) + "\n";
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::renameat(folder_fd, draft.c_str(), folder_fd, tag.c_str()) != 0) {
    const int write_errno = errno;
    ::unlinkat(folder_fd, draft.c_str(), 0);
    return Error::from_errno(write_errno).context("writing the job's record");
  }
  return {};
}

void remove_job_record(int folder_fd, const char* tag) { ::unlinkat(folder_fd, tag, 0); }

std::vector<std::string> abandoned_job_records(int folder_fd, const std::string& owner, const std::string& own_tag) {
  std::vector<std::string> abandoned;
  const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return abandoned;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return abandoned;
  }
  const std::string prefix = owner + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (owner.empty() || name.rfind(prefix, 0) != 0 || name == own_tag) continue;
    const UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) continue;
    char text[64] = {};
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    ProcessIdentity maker;
    // A record that names no maker cannot be anyone's open job.
    if (n > 0) {
      std::istringstream fields(std::string(text, static_cast<std::size_t>(n)));
      if (!(fields >> maker.pid >> maker.start)) maker = {};
    }
    if (maker.pid > 0 && alive(maker)) continue;
    abandoned.push_back(name);
  }
  ::closedir(dir);
  return abandoned;
}

}  // namespace vornell::platform
