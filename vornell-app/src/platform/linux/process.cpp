// Linux child processes: fork and exec.
//
// The program may have many threads when it starts a child. After fork the
// child holds a copy of every lock as it stood in the other threads, so it
// must not allocate, lock or call anything that might: everything it needs
// (argv, envp, candidate paths, fds) is built before fork, and it ends with
// _exit, never exit. An exec failure travels back over a close-on-exec pipe,
// so launch reports the real errno instead of a child that exits 127.
//
// A child started in a job waits, before it runs anything of its own, until
// we have put it into the job and say go over a pipe. If we die first, it
// reads end of stream and ends without running the program, so no code of
// its ever runs outside the job.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/linux/forked_child.h"
#include "platform/linux/interrupted_calls.h"
#include "platform/linux/job_member.h"
#include "platform/linux/job_tag.h"
#include "platform/linux/unique_fd.h"
#include "platform/regular_file.h"

extern char** environ;

namespace vornell::platform {
namespace {

Result<UniqueFd> open_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

// Moves fd to a number of at least 3, close-on-exec, so that putting the
// child's streams in place with dup2 can never overwrite another of them.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::from_errno(errno);
  return UniqueFd(moved);
}

struct ChildStream {
  UniqueFd child_end;   // becomes fd 0, 1 or 2 in the child; -1 = inherit
  UniqueFd parent_end;  // our read end of a pipe
};

Result<ChildStream> prepare_stream(Stdio mode, bool input) {
  ChildStream s;
  if (mode == Stdio::inherit) return s;
  if (mode == Stdio::null || input) {
    auto fd = open_null(input ? O_RDONLY : O_WRONLY);
    if (!fd) return std::move(fd).error();
    auto moved = above_stdio(std::move(*fd));
    if (!moved) return std::move(moved).error();
    s.child_end = std::move(*moved);
    return s;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  UniqueFd read_end(fds[0]);
  auto write_end = above_stdio(UniqueFd(fds[1]));
  if (!write_end) return std::move(write_end).error();
  s.child_end = std::move(*write_end);
  s.parent_end = std::move(read_end);
  return s;
}

std::string env_name(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  return eq ? std::string(entry, eq) : std::string(entry);
}

// Our environment with the added variables in place of any of the same name.
// A child in a job carries the job's tag, and no other child carries any
// (one we inherited would make it a member of a job it is not in).
std::vector<std::string> child_environment(const LaunchOptions& options) {
  std::set<std::string> replaced{kJobTagVariable};
  for (const auto& [name, value] : options.env) replaced.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    if (!replaced.count(env_name(*e))) out.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) {
    if (name != kJobTagVariable) out.push_back(name + "=" + value);
  }
  if (options.job) out.push_back(std::string(kJobTagVariable) + "=" + options.job->tag());
  return out;
}

// The paths to try, in order. A bare name is looked up on the PATH that the
// child will see, the way execvp would, but resolved here because execvp
// reads our environment and may allocate.
std::vector<std::string> program_candidates(const std::string& program,
                                            const std::vector<std::string>& env) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string search = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) search = entry.substr(5);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int report_fd, int go_fd, int go_write_fd, const int stdio_fds[3],
                             const char* current_dir, bool own_group, bool detached, char* const* candidates,
                             std::size_t candidate_count, char* const* argv, char* const* envp) {
  int err = 0;
  if (detached) {
    if (::setsid() < 0) err = errno;
  } else if (own_group) {
    if (::setpgid(0, 0) != 0) err = errno;
  }
  if (go_fd >= 0) {
    // Our copy of the write end would keep us from seeing the parent die.
    ::close(go_write_fd);
    char go = 0;
    if (read_retrying(go_fd, &go, 1) != 1) ::_exit(127);
  }
  // exec resets our handlers but keeps ignored signals. SIGPIPE is the one
  // we (or a library of ours) may ignore, and a child that inherits that
  // would see EPIPE where it expects to die quietly; give it the default.
  // Signals that our own parent had us ignore (nohup's SIGHUP) pass on, as
  // they would through any plain exec.
  if (err == 0) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
  }
  for (int target = 0; err == 0 && target < 3; ++target) {
    if (stdio_fds[target] >= 0 && ::dup2(stdio_fds[target], target) < 0) err = errno;
  }
  if (err == 0 && current_dir && ::chdir(current_dir) != 0) err = errno;
  if (err == 0) {
    // Any fd of ours that lacks close-on-exec (opened by a library, say)
    // must not reach the child: a kept copy of a job's watchdog socket or
    // of another child's pipe would keep them open after we are gone.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    err = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < candidate_count; ++i) {
      ::execve(candidates[i], argv, envp);
      err = errno;
      if (err == EACCES) denied = true;
      if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  }
  // Blocked signals keep a failing write from ending us early.
  const ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// None while the child runs (only when not blocking). A child whose pid its
// job holds is left unreaped: WNOWAIT reads the status and leaves the zombie.
Result<std::optional<ExitStatus>> wait_for_exit(int pid, bool leave_unreaped, bool block) {
  siginfo_t info;
  const int flags = WEXITED | (leave_unreaped ? WNOWAIT : 0) | (block ? 0 : WNOHANG);
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) break;
    if (errno != EINTR) return Error::from_errno(errno);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  else status.signal = info.si_status;
  return std::optional<ExitStatus>(status);
}

// The parent's id from /proc/<pid>/stat; 0 once pid has gone.
ProcessId parent_of(ProcessId pid) {
  auto stat = read_regular_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  // The command name may hold spaces and parentheses; the fields after the
  // last ')' are the state and then the parent id.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

// The portable header holds the bare descriptor; closing goes through UniqueFd.
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    UniqueFd previous(fd_);
    fd_ = std::exchange(other.fd_, kNoFileHandle);
  }
  return *this;
}

PipeReader::~PipeReader() { UniqueFd closing(fd_); }

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

std::string ExitStatus::text() const {
  if (code) {
    const auto bits = static_cast<std::uint32_t>(*code);
    if (bits & 0x80000000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(bits));
      return std::string("exit code: 0x") + hex;
    }
    return "exit code: " + std::to_string(*code);
  }
  if (signal) return "signal: " + std::to_string(*signal);
  return "exit code: unknown";
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_(other.exit_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      job_member_(std::move(other.job_member_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    exit_ = other.exit_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    job_member_ = std::move(other.job_member_);
  }
  return *this;
}

Child::~Child() = default;

Result<ExitStatus> Child::wait() {
  if (exit_) return *exit_;
  if (pid_ < 0) return Error::from_errno(ECHILD);
  auto status = wait_for_exit(pid_, job_member_ && job_member_->holds_pid(), true);
  if (!status) return std::move(status).error();
  exit_ = **status;
  return *exit_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (exit_) return std::optional<ExitStatus>(*exit_);
  if (pid_ < 0) return Error::from_errno(ECHILD);
  auto status = wait_for_exit(pid_, job_member_ && job_member_->holds_pid(), false);
  if (!status) return std::move(status).error();
  exit_ = *status;
  return status;
}

Status Child::kill() {
  // Once reaped, the id may belong to someone else by now.
  if (exit_) return {};
  if (pid_ < 0) return Error::from_errno(ESRCH);
  if (::kill(pid_, SIGKILL) != 0) return Error::from_errno(errno);
  return {};
}

Result<Child> launch(const LaunchOptions& options) {
  if (options.job && options.detached) return Error("a detached child cannot start in a job");
  auto in = prepare_stream(options.stdin_mode, true);
  if (!in) return std::move(in).error();
  auto out = prepare_stream(options.stdout_mode, false);
  if (!out) return std::move(out).error();
  auto err = prepare_stream(options.stderr_mode, false);
  if (!err) return std::move(err).error();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  UniqueFd go_read;
  UniqueFd go_write;
  if (options.job) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return Error::from_errno(errno);
    go_read.reset(go[0]);
    go_write.reset(go[1]);
  }
  const bool own_group = options.own_process_group || (options.job && options.job->needs_own_group());

  std::vector<std::string> env = child_environment(options);
  std::vector<std::string> candidates = program_candidates(options.program.string(), env);
  std::vector<std::string> args;
  args.push_back(options.program.string());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> candidate_ptrs = pointers(candidates);
  const std::string current_dir = options.current_dir ? options.current_dir->string() : std::string();
  const int stdio_fds[3] = {in->child_end.get(), out->child_end.get(), err->child_end.get()};

  const pid_t pid = fork_with_signals_blocked([&] {
    exec_child(report_write.get(), go_read.get(), go_write.get(), stdio_fds,
               options.current_dir ? current_dir.c_str() : nullptr, own_group, options.detached,
               candidate_ptrs.data(), candidates.size(), argv.data(), envp.data());
  });
  if (pid < 0) return Error::from_errno(errno);

  report_write.reset();
  in->child_end.reset();
  out->child_end.reset();
  err->child_end.reset();

  std::shared_ptr<JobMember> member;
  if (options.job) {
    go_read.reset();
    auto admitted = options.job->admit(pid);
    if (!admitted) {
      // Without its go the child ends before running anything.
      go_write.reset();
      reap(pid);
      return std::move(admitted).error().context("starting the process in its job");
    }
    member = std::move(*admitted);
    const char go = 1;
    // A child that is gone already shows up as an exit status of its own.
    (void)!::write(go_write.get(), &go, 1);
    go_write.reset();
  }

  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_errno) + got,
                             sizeof child_errno - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof child_errno) {
    // A child whose job holds its pid is reaped by the job.
    if (!member || !member->holds_pid()) {
      reap(pid);
    }
    return Error::from_errno(child_errno);
  }

  std::optional<PipeReader> stdout_reader;
  std::optional<PipeReader> stderr_reader;
  if (out->parent_end.get() >= 0) stdout_reader.emplace(out->parent_end.release());
  if (err->parent_end.get() >= 0) stderr_reader.emplace(err->parent_end.release());
  return Child(pid, std::move(stdout_reader), std::move(stderr_reader), std::move(member));
}

bool process_descends_from(ProcessId pid, ProcessId ancestor) {
  // Bounded: a cycle cannot occur, but a table read mid-change is no proof.
  for (int step = 0; step < 4096 && pid > 0; ++step) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace vornell::platform
