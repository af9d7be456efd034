#include "platform/linux/job_cgroup.h"
#include "platform/linux/forked_child.h"
#include "platform/linux/interrupted_calls.h"
#include "platform/linux/random_bits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vornell::platform {
namespace {

constexpr int kNameAttempts = 8;
// SIGKILLed processes end within milliseconds; this bounds one stuck in the
// kernel, whose cgroup is then left for the next start.
constexpr int kStaleEmptyTimeoutMs = 10000;

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Cgroup2Mount {
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;  // where it is mounted
};

std::vector<Cgroup2Mount> cgroup2_mounts() {
  std::vector<Cgroup2Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    mounts.push_back({unescape_mount_field(fields[3]), unescape_mount_field(fields[4])});
  }
  return mounts;
}

// Our cgroup in the v2 hierarchy: the "0::" line of /proc/self/cgroup.
Result<std::string> own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) return Error::from_errno(errno).context("reading /proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return Error("the program is in no cgroup v2 hierarchy");
}

// The folder of our own cgroup, found through a mount whose root holds it.
Result<std::string> own_cgroup_folder() {
  auto own = own_cgroup();
  if (!own) return std::move(own).error();
  const auto mounts = cgroup2_mounts();
  if (mounts.empty()) return Error("no cgroup v2 file system is mounted");
  for (const auto& mount : mounts) {
    const std::string& root = mount.root;
    if (root == "/") return mount.mount_point + (*own == "/" ? "" : *own);
    if (own->rfind(root, 0) == 0 && (own->size() == root.size() || (*own)[root.size()] == '/')) {
      return mount.mount_point + own->substr(root.size());
    }
  }
  return Error("no cgroup v2 mount shows the program's cgroup " + *own);
}

// The start of the names of the owner's job cgroups.
std::string owner_prefix(const std::string& owner) {
  return owner.empty() ? "vornell-job-" : "vornell-job-" + owner + "-";
}

std::string unique_name(const std::string& owner) {
  const auto random = static_cast<unsigned>(random_bits());
  char text[64];
  std::snprintf(text, sizeof text, "%d-%08x", static_cast<int>(::getpid()), random);
  return owner_prefix(owner) + text;
}

Result<std::string> read_small_file_at(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno).context(std::string("opening ") + name);
  char buffer[256];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return Error::from_errno(errno).context(std::string("reading ") + name);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Proves on a throw-away child that we may move processes into the cgroup:
// that needs write access to cgroup.procs of our own cgroup as well (the
// common ancestor of where the child is and where it goes), which only the
// move itself checks for certain.
Status try_a_move(const JobCgroup& cgroup) {
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return Error::from_errno(errno);
  UniqueFd hold_read(hold[0]);
  UniqueFd hold_write(hold[1]);
  const pid_t pid = fork_with_signals_blocked([&] {
    // Lives until our end of the pipe closes.
    ::close(hold_write.get());
    char byte;
    (void)read_retrying(hold_read.get(), &byte, 1);
    ::_exit(0);
  });
  if (pid < 0) return Error::from_errno(errno);
  Status moved = move_into_cgroup(cgroup, pid);
  hold_write.reset();
  reap(pid);
  return moved;
}

void sleep_ms(int ms) {
  struct timespec pause {0, ms * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long now_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

bool write_at(int dir_fd, const char* name, const char* text) {
  const UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const std::size_t length = std::strlen(text);
  return ::write(fd.get(), text, length) == static_cast<ssize_t>(length);
}

// One pass over cgroup.procs: SIGKILL to each listed pid. False when the
// list was empty (or unreadable). No allocation: a pid split across two
// reads is carried in `value`.
bool kill_listed_members(int folder_fd) {
  const UniqueFd procs(::openat(folder_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC));
  const int fd = procs.get();
  if (fd < 0) return false;
  bool any = false;
  long value = -1;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        ::kill(static_cast<pid_t>(value), SIGKILL);
        any = true;
        value = -1;
      }
    }
  }
  if (value >= 0) {
    ::kill(static_cast<pid_t>(value), SIGKILL);
    any = true;
  }
  return any;
}

// Every folder below root, depth first. Folders go while we walk (other
// programs' cgroups come and go all the time): one that cannot be read is
// skipped, and the walk goes on with the rest. `descend` says whether to
// look inside a folder.
template <typename Descend>
void walk_folders(const std::filesystem::path& root, Descend descend) {
  namespace fs = std::filesystem;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind_ec;
      if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) continue;
      if (descend(it->path())) pending.push_back(it->path());
    }
  }
}

}  // namespace

Result<JobCgroup> make_job_cgroup(const std::string& owner) {
  auto own = own_cgroup_folder();
  if (!own) return std::move(own).error();
  JobCgroup cgroup;
  cgroup.parent = UniqueFd(::open(own->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.parent.get() < 0) return Error::from_errno(errno).context("opening " + *own);
  int attempt = 0;
  for (;;) {
    cgroup.name = unique_name(owner);
    cgroup.path = *own + (own->empty() || own->back() != '/' ? "/" : "") + cgroup.name;
    if (::mkdirat(cgroup.parent.get(), cgroup.name.c_str(), 0755) == 0) break;
    if (errno != EEXIST || ++attempt == kNameAttempts) {
      return Error::from_errno(errno).context("creating " + cgroup.path);
    }
  }
  auto fail = [&](Error error) {
    cgroup.folder.reset();
    cgroup.procs.reset();
    ::unlinkat(cgroup.parent.get(), cgroup.name.c_str(), AT_REMOVEDIR);
    return std::move(error).context("preparing " + cgroup.path);
  };
  cgroup.folder = UniqueFd(::openat(cgroup.parent.get(), cgroup.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.folder.get() < 0) return fail(Error::from_errno(errno));
  // Below a threaded cgroup every new one is threaded too, and processes
  // cannot be moved into it as a whole.
  auto type = read_small_file_at(cgroup.folder.get(), "cgroup.type");
  if (!type) return fail(std::move(type).error());
  if (*type != "domain\n") return fail(Error("the cgroup is of type " + type->substr(0, type->find('\n'))));
  cgroup.procs = UniqueFd(::openat(cgroup.folder.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (cgroup.procs.get() < 0) return fail(Error::from_errno(errno).context("opening cgroup.procs"));
  if (Status moved = try_a_move(cgroup); !moved) return fail(std::move(moved).error());
  return cgroup;
}

Status move_into_cgroup(const JobCgroup& cgroup, int pid) {
  const std::string text = std::to_string(pid);
  // One write per pid: cgroup.procs takes one process per write call.
  if (::pwrite(cgroup.procs.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Error::from_errno(errno).context("moving process " + text + " into " + cgroup.path);
  }
  return {};
}

Result<std::vector<int>> cgroup_members(const JobCgroup& cgroup) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders{cgroup.path};
  walk_folders(cgroup.path, [&](const fs::path& folder) {
    folders.push_back(folder);
    return true;
  });
  std::vector<int> members;
  for (const fs::path& folder : folders) {
    std::ifstream procs(folder / "cgroup.procs");
    // A folder below may go while we look; ours must read.
    if (!procs) {
      if (folder == folders.front()) return Error::from_errno(errno ? errno : EIO).context("reading " + folder.string());
      continue;
    }
    for (int member = 0; procs >> member;) members.push_back(member);
  }
  return members;
}

Result<bool> cgroup_holds(const JobCgroup& cgroup, int pid) {
  auto members = cgroup_members(cgroup);
  if (!members) return std::move(members).error();
  return std::find(members->begin(), members->end(), pid) != members->end();
}

void kill_cgroup_members(int folder_fd) {
  if (write_at(folder_fd, "cgroup.kill", "1")) return;
  // Frozen, no member can fork a new one between our reading the list and
  // our kill; SIGKILL still reaches frozen processes.
  write_at(folder_fd, "cgroup.freeze", "1");
  for (int pass = 0; pass < 1000 && kill_listed_members(folder_fd); ++pass) {
    sleep_ms(1);
  }
}

bool wait_until_cgroup_empty(int folder_fd, int timeout_ms) {
  const long deadline = now_ms() + timeout_ms;
  int pause = 1;
  for (;;) {
    // Unreadable: gone already, or nothing we could wait on.
    const UniqueFd fd(::openat(folder_fd, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return true;
    char buffer[256];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return true;
    buffer[n] = '\0';
    // Processes that have ended (zombies included) no longer count.
    if (std::strstr(buffer, "populated 0") != nullptr) return true;
    if (now_ms() >= deadline) return false;
    sleep_ms(pause);
    if (pause < 16) pause *= 2;
  }
}

bool remove_cgroup(int parent_fd, const char* name) {
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

namespace {

// Every job cgroup of the owner that our user owns, in any cgroup v2
// hierarchy we can see, other than own_folder.
std::vector<std::filesystem::path> stale_job_cgroups(const std::string& owner, const std::string& own_folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> stale;
  if (owner.empty()) return stale;
  const std::string prefix = owner_prefix(owner);
  for (const auto& mount : cgroup2_mounts()) {
    walk_folders(mount.mount_point, [&](const fs::path& folder) {
      if (folder.filename().string().rfind(prefix, 0) != 0) return true;
      // A job has no cgroups inside; whatever is there is not ours to walk.
      struct stat info {};
      if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
      if (folder != fs::path(own_folder)) stale.push_back(folder);
      return false;
    });
  }
  return stale;
}

}  // namespace

int end_stale_cgroups(const std::string& owner, const std::string& own_folder) {
  int ended = 0;
  for (const auto& path : stale_job_cgroups(owner, own_folder)) {
    const UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || folder.get() < 0) continue;
    kill_cgroup_members(folder.get());
    if (wait_until_cgroup_empty(folder.get(), kStaleEmptyTimeoutMs) &&
        remove_cgroup(parent.get(), path.filename().c_str())) {
      ++ended;
    }
  }
  return ended;
}

int remove_empty_stale_job_cgroups(const std::string& owner, const std::string& own_folder) {
  int removed = 0;
  // The kernel refuses to remove a cgroup that still holds a process.
  for (const auto& path : stale_job_cgroups(owner, own_folder)) removed += ::rmdir(path.c_str()) == 0 ? 1 : 0;
  return removed;
}

}  // namespace vornell::platform
