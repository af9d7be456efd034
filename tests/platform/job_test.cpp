#include "platform/job.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/python_command.h"
#include "platform/current_exe.h"
#include "process_list.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

using platform::JobKind;
using platform::LaunchOptions;
using platform::Stdio;

// Starts a grandchild and writes both ids, then idles. How the grandchild
// runs (second argument): "group", in the spawner's group as the stack's own
// helpers do; "session", in a session of its own; "daemon", the way a
// detached service does: a double fork and setsid, handed to init once its
// first parent exits, and deaf to SIGTERM.
constexpr const char* kSpawner = R"PY(
import os, signal, subprocess, sys, time
folder, mode = sys.argv[1], sys.argv[2]
if mode == "daemon":
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.write(w, str(os.getpid()).encode())
            os.close(w)
            while True:
                time.sleep(1)
        os._exit(0)
    os.close(w)
    os.wait()
    grandchild_pid = int(os.read(r, 32))
else:
    grandchild = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=mode == "session")
    grandchild_pid = grandchild.pid
with open(os.path.join(folder, "pids.tmp"), "w") as f:
    f.write(f"{os.getpid()}\n{grandchild_pid}\nend\n")
os.replace(os.path.join(folder, "pids.tmp"), os.path.join(folder, "pids"))
while True:
    time.sleep(1)
)PY";

constexpr const char* kGrandchildModes[] = {"group", "session", "daemon"};

const char* kind_name(JobKind kind) { return kind == JobKind::cgroup ? "cgroup" : "groups"; }

std::optional<platform::JobHandle> new_job(JobKind kind, const std::string& owner = {}) {
  return platform::new_kill_on_close_job({.process_groups_only = kind == JobKind::process_groups, .owner = owner});
}

LaunchOptions spawner_command(const std::filesystem::path& folder, const std::string& mode = "group") {
  write_file(folder / "spawner.py", kSpawner);
  LaunchOptions options;
  options.program = kPython;
  options.args = {(folder / "spawner.py").string(), folder.string(), mode};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  options.own_process_group = true;
  return options;
}

LaunchOptions in_job(LaunchOptions options, const platform::JobHandle& job) {
  options.job = job.shared();
  return options;
}

std::vector<int> wait_for_pids(const std::filesystem::path& folder) {
  std::vector<int> pids;
  wait_until([&] {
    pids = read_pid_file(folder / "pids");
    return !pids.empty();
  });
  return pids;
}

// The cgroup folder a job's description names; empty for a group job.
std::filesystem::path cgroup_folder(const platform::JobHandle& job) {
  const std::string text = job.description();
  if (text.rfind("cgroup ", 0) != 0) return {};
  return text.substr(7);
}

// Both kinds of job run everywhere the cgroup kind can be made: as root, that
// must succeed (CI); elsewhere the cgroup cases are skipped.
class JobTest : public ::testing::TestWithParam<JobKind> {
 protected:
  void SetUp() override {
    if (GetParam() != JobKind::cgroup) return;
    auto probe = new_job(JobKind::cgroup);
    ASSERT_TRUE(probe);
    if (probe->kind() == JobKind::cgroup) return;
    if (::geteuid() == 0) FAIL() << "no cgroup job as root: " << probe->description();
    GTEST_SKIP() << probe->description();
  }

  std::optional<platform::JobHandle> job() {
    auto made = new_job(GetParam());
    EXPECT_TRUE(made);
    if (made) {
      EXPECT_EQ(made->kind(), GetParam()) << made->description();
    }
    return made;
  }
};

TEST_P(JobTest, ClosingOrReleasingTheJobEndsChildAndGrandchild) {
  for (const bool release : {false, true}) {
    for (const std::string mode : kGrandchildModes) {
      SCOPED_TRACE(std::string(release ? "released" : "closed") + ", grandchild: " + mode);
      ScratchDir dir;
      auto job = this->job();
      ASSERT_TRUE(job);
      const auto folder = cgroup_folder(*job);
      auto child = platform::launch(in_job(spawner_command(dir.path(), mode), *job));
      ASSERT_TRUE(child) << child.error().render();
      ASSERT_TRUE(job->check_member(*child));
      const auto pids = wait_for_pids(dir.path());
      ASSERT_EQ(pids.size(), 2u);
      EXPECT_FALSE(process_ended(pids[1]));

      if (release) job.reset();
      else job->close();

      auto status = child->wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->text(), "signal: 9");
      EXPECT_TRUE(wait_until([&] { return process_ended(pids[1]); })) << "grandchild survived";
      if (!folder.empty()) {
        EXPECT_FALSE(std::filesystem::exists(folder)) << "cgroup left behind";
      }
    }
  }
}

// An unrelated process, in a group of its own, that answers pings while it
// lives: a ping on a dead one reads end of stream, so whether a kill hit it
// is known without waiting for anything else.
struct Bystander {
  int pid = -1;
  int ping = -1;
  int pong = -1;
  bool alive() const {
    char byte = 1;
    if (::write(ping, &byte, 1) != 1) return false;
    ssize_t n;
    while ((n = ::read(pong, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
  }
};

// Starts a bystander; pid -1 when it cannot.
Bystander start_bystander() {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
    char byte;
    while (::read(to_child[0], &byte, 1) == 1 && ::write(from_child[1], &byte, 1) == 1) {
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

// Starts a bystander that takes the number `wanted` if it is free: the next
// pid of this namespace is set to it first.
// Pid -1 when the next pid cannot be chosen.
Bystander start_bystander_at(int wanted) {
  const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  if (last < 0) return {};
  const std::string text = std::to_string(wanted - 1);
  const bool chosen = ::write(last, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(last);
  if (!chosen) return {};
  return start_bystander();
}

TEST_P(JobTest, ProcessesOutsideTheJobAreLeftAlone) {
  ScratchDir dir;
  auto job = this->job();
  ASSERT_TRUE(job);
  auto outside = platform::launch(spawner_command(dir.path()));
  ASSERT_TRUE(outside);
  const auto pids = wait_for_pids(dir.path());
  ASSERT_EQ(pids.size(), 2u);
  const Bystander bystander = start_bystander();
  ASSERT_GT(bystander.pid, 0);
  job->close();
  // A kill sent by close would already have ended the bystander: its ping
  // answers only while nothing did. Then the spawner's two, sent the same.
  EXPECT_TRUE(bystander.alive());
  EXPECT_FALSE(process_ended(pids[0]));
  EXPECT_FALSE(process_ended(pids[1]));
  ::kill(bystander.pid, SIGKILL);
  ::waitpid(bystander.pid, nullptr, 0);
  ::kill(-outside->id(), SIGKILL);
  (void)outside->wait();
}

TEST_P(JobTest, OnlyChildrenStartedInAnOpenJobAreInIt) {
  auto job = this->job();
  auto other = this->job();
  ASSERT_TRUE(job && other);
  LaunchOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"120"};
  sleeper.stdin_mode = Stdio::null;

  auto outside = platform::launch(sleeper);
  ASSERT_TRUE(outside);
  auto elsewhere = platform::launch(in_job(sleeper, *other));
  ASSERT_TRUE(elsewhere) << elsewhere.error().render();
  for (const auto* child : {&*outside, &*elsewhere}) {
    auto refused = job->check_member(*child);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "the process was not started in the job");
  }

  auto detached = sleeper;
  detached.detached = true;
  auto detached_in_job = platform::launch(in_job(detached, *job));
  ASSERT_FALSE(detached_in_job);
  EXPECT_EQ(detached_in_job.error().render(), "a detached child cannot start in a job");

  const auto shared = job->shared();
  job->close();
  auto closed = job->check_member(*elsewhere);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().render(), "the job is closed");
  // A command built while the job was open starts no process once it is closed.
  sleeper.job = shared;
  auto late = platform::launch(sleeper);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().render(), "starting the process in its job: the job is closed");

  ASSERT_TRUE(outside->kill());
  (void)outside->wait();
  other->close();
  EXPECT_EQ(elsewhere->wait()->text(), "signal: 9");
}

// A child in a job carries that job's tag, whatever it was asked to carry;
// a child outside carries none, even one handed down to us.
TEST(JobTagTest, OnlyAChildInAJobCarriesATagAndItIsThatJobs) {
  auto job = new_job(JobKind::process_groups);
  ASSERT_TRUE(job);
  for (const bool in_a_job : {false, true}) {
    SCOPED_TRACE(in_a_job ? "in a job" : "outside");
    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "printf %s \"${VORNELL_JOB-none}\""};
    options.env = {{"VORNELL_JOB", "forged"}};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::pipe;
    if (in_a_job) options.job = job->shared();
    auto child = platform::launch(options);
    ASSERT_TRUE(child) << child.error().render();
    const std::string tag = collect_pipe(child->take_stdout());
    (void)child->wait();
    if (in_a_job) {
      EXPECT_EQ(tag.find('.'), 0u) << tag;  // no owner, then the job's own part
      EXPECT_EQ(tag.size(), 17u) << tag;
    } else {
      EXPECT_EQ(tag, "none");
    }
  }
}

// A leader's number must not be freed while the job may still signal its
// group; its exit status reads as usual all the same.
TEST(JobGroupTest, LeadersStayUnreapedUntilTheJobAndTheChildLetGo) {
  for (const bool child_outlives_job : {false, true}) {
    SCOPED_TRACE(child_outlives_job ? "child released after the close" : "child released before the close");
    auto job = new_job(JobKind::process_groups);
    ASSERT_TRUE(job);
    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exit 3"};
    options.stdin_mode = Stdio::null;
    auto child = platform::launch(in_job(options, *job));
    ASSERT_TRUE(child) << child.error().render();
    const int pid = child->id();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(child->wait()->text(), "exit code: 3");
    auto again = child->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->text(), "exit code: 3");

    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_TRUE(std::filesystem::exists(proc)) << "leader reaped while the job is open";
    std::optional<platform::Child> held = std::move(*child);
    if (!child_outlives_job) held.reset();
    EXPECT_TRUE(std::filesystem::exists(proc));
    job->close();
    if (child_outlives_job) {
      EXPECT_TRUE(std::filesystem::exists(proc)) << "leader reaped while its Child may still use the id";
      held.reset();
    }
    EXPECT_FALSE(std::filesystem::exists(proc)) << "leader never reaped";
  }
}

}  // namespace

// Child roles: the test binary run again (see main.cpp).

namespace {

JobKind kind_from_environment() {
  const char* text = std::getenv("VORNELL_TEST_JOB_KIND");
  return text && std::strcmp(text, "groups") == 0 ? JobKind::process_groups : JobKind::cgroup;
}

std::string owner_from_environment() {
  const char* text = std::getenv("VORNELL_TEST_JOB_OWNER");
  return text ? text : "";
}

// Writes text to folder/name in one step, so that a reader never sees a part.
void publish(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
  write_file(folder / (name + ".tmp"), text);
  std::filesystem::rename(folder / (name + ".tmp"), folder / name);
}

}  // namespace

// Makes a job, starts the spawner in it, says so (with the job's cgroup) and
// waits to be killed.
int job_supervisor_child_main() {
  const char* folder_text = std::getenv("VORNELL_TEST_DIR");
  if (!folder_text) return 2;
  const std::filesystem::path folder = folder_text;
  auto job = new_job(kind_from_environment(), owner_from_environment());
  if (!job) return 3;
  const char* mode = std::getenv("VORNELL_TEST_GRANDCHILD");
  auto child = platform::launch(in_job(spawner_command(folder, mode ? mode : "group"), *job));
  if (!child) return 4;
  if (!job->check_member(*child)) return 5;
  publish(folder, "description", job->description());
  publish(folder, "joined", cgroup_folder(*job).string() + "\n");
  for (;;) ::pause();
}

namespace {

// Puts this process in a mount namespace of its own with every cgroup v2
// mount read-only, so that no job cgroup can be made. 0, or 77 (with the
// reason on standard output) where that cannot be done.
int without_cgroups() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("no mount namespace: %s\n", std::strerror(errno));
    return 77;
  }
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash == fields.end() || dash + 1 == fields.end() || *(dash + 1) != "cgroup2") continue;
    if (::mount(nullptr, fields[4].c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      std::printf("cannot make %s read-only: %s\n", fields[4].c_str(), std::strerror(errno));
      return 77;
    }
  }
  return 0;
}

}  // namespace

// The supervisor above where no cgroup can be made.
int job_supervisor_without_cgroups_child_main() {
  if (const int skipped = without_cgroups(); skipped != 0) return skipped;
  return job_supervisor_child_main();
}

// Makes a job, starts a child in it and dies by SIGKILL the moment the start
// returns, before anything else of ours runs.
int job_start_then_die_child_main() {
  const char* folder_text = std::getenv("VORNELL_TEST_DIR");
  if (!folder_text) return 2;
  auto job = new_job(kind_from_environment());
  if (!job) return 3;
  LaunchOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  options.stdin_mode = Stdio::null;
  options.own_process_group = true;
  auto child = platform::launch(in_job(options, *job));
  if (!child) return 4;
  publish(folder_text, "pid", std::to_string(child->id()) + "\nend\n");
  ::raise(SIGKILL);
  return 6;
}

namespace {

LaunchOptions quick_exit() {
  LaunchOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 3"};
  options.stdin_mode = Stdio::null;
  options.own_process_group = true;
  return options;
}

LaunchOptions long_sleep() {
  LaunchOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  options.stdin_mode = Stdio::null;
  options.own_process_group = true;
  return options;
}

// Waits until pid, an orphan of ours by now or soon, has ended, and reaps
// it. False when it still runs after a generous time.
bool reap_orphan(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, 0);
    if (r == pid) return true;
    if (r < 0 && errno != ECHILD && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Not ours yet: the kernel is still handing the orphans over.
    if (r < 0 && errno == ECHILD) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The reuse scenario, as process 1 of a pid namespace of its own, so that
// choosing the next pid disturbs nobody: a job child leads a group and ends;
// a bystander then takes the first free number at or after the child's; the
// job is closed, or its supervisor killed. Exit 0: the bystander lives on.
// Prints "reused" when the bystander got the child's number.
int reuse_scenario(JobKind kind, bool kill_supervisor) {
  Bystander bystander;
  int leader = -1;
  if (!kill_supervisor) {
    auto job = new_job(kind);
    if (!job || job->kind() != kind) return 3;
    auto child = platform::launch(in_job(quick_exit(), *job));
    if (!child) return 4;
    leader = child->id();
    if (child->wait()->text() != "exit code: 3") return 5;
    bystander = start_bystander_at(leader);
    job->close();
  } else {
    int report[2];
    if (::pipe(report) != 0) return 6;
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
      ::close(report[0]);
      auto job = new_job(kind);
      if (!job || job->kind() != kind) ::_exit(3);
      auto child = platform::launch(in_job(quick_exit(), *job));
      if (!child || child->wait()->text() != "exit code: 3") ::_exit(4);
      // Started after the first, so its group is signalled after the first.
      auto last = platform::launch(in_job(long_sleep(), *job));
      if (!last) ::_exit(4);
      const int ids[2] = {child->id(), last->id()};
      (void)!::write(report[1], ids, sizeof ids);
      for (;;) ::pause();
    }
    ::close(report[1]);
    int ids[2];
    if (::read(report[0], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) return 7;
    leader = ids[0];
    bystander = start_bystander_at(leader);
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, nullptr, 0);
    // Our orphan now: once it ends, the watchdog has signalled the first
    // child's group as well.
    if (!reap_orphan(ids[1])) return 11;
  }
  if (bystander.pid < 0) {
    std::printf("cannot choose the next pid: %s\n", std::strerror(errno));
    return 77;
  }
  std::printf("%s\n", bystander.pid == leader ? "reused" : "not reused");
  std::fflush(stdout);
  const bool survived = bystander.alive();
  ::kill(bystander.pid, SIGKILL);
  // Everything else ends too (the watchdog after removing its cgroup).
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  return survived ? 0 : 10;
}

}  // namespace

int job_pid_reuse_child_main() {
  if (::unshare(CLONE_NEWPID) != 0) {
    std::printf("no pid namespace: %s\n", std::strerror(errno));
    return 77;
  }
  const pid_t inner = ::fork();
  if (inner == 0) {
    ::_exit(reuse_scenario(kind_from_environment(), std::getenv("VORNELL_TEST_KILL_SUPERVISOR") != nullptr));
  }
  int status = 0;
  const int result = inner < 0 || ::waitpid(inner, &status, 0) != inner ? 2
                     : WIFEXITED(status)                               ? WEXITSTATUS(status)
                                                                        : 100 + WTERMSIG(status);
  // No exit handlers: after unshare this process cannot start another in the
  // namespace whose first process has ended, and LeakSanitizer's check at
  // exit needs to.
  std::fflush(nullptr);
  ::_exit(result);
}

namespace {

LaunchOptions self_as(const char* role, JobKind kind, const std::filesystem::path& folder) {
  LaunchOptions options;
  auto self = platform::current_executable_path();
  options.program = self ? *self : std::filesystem::path();
  options.env = {{"VORNELL_TEST_CHILD", role},
                 {"VORNELL_TEST_DIR", folder.string()},
                 {"VORNELL_TEST_JOB_KIND", kind == JobKind::cgroup ? "cgroup" : "groups"}};
  options.stdin_mode = Stdio::null;
  return options;
}

// A supervising child, started as `role`, with its spawner in its job.
struct Supervised {
  std::optional<platform::Child> supervisor;
  std::string folder;     // the job's cgroup folder; empty for process groups
  std::string description;
  std::vector<int> pids;  // spawner, grandchild
};

Supervised start_supervised(const char* role, JobKind kind, const std::filesystem::path& dir, const std::string& mode,
                            const std::string& owner = {}) {
  Supervised out;
  auto options = self_as(role, kind, dir);
  options.env.emplace_back("VORNELL_TEST_GRANDCHILD", mode);
  if (!owner.empty()) options.env.emplace_back("VORNELL_TEST_JOB_OWNER", owner);
  options.stdout_mode = Stdio::pipe;
  auto supervisor = platform::launch(options);
  EXPECT_TRUE(supervisor) << supervisor.error().render();
  if (!supervisor) return out;
  out.supervisor = std::move(*supervisor);
  // The supervisor says when the spawner is in its job; the spawner's own
  // pid file may come first.
  const bool joined = wait_until([&] {
    if (std::filesystem::exists(dir / "joined")) return true;
    auto ended = out.supervisor->try_wait();
    return ended && *ended;
  });
  if (!joined || !std::filesystem::exists(dir / "joined")) {
    ADD_FAILURE() << "the supervising child never started its job: "
                  << collect_pipe(out.supervisor->take_stdout());
    return out;
  }
  out.folder = read_file(dir / "joined");
  out.folder.pop_back();  // the line feed
  out.description = read_file(dir / "description");
  out.pids = wait_for_pids(dir);
  return out;
}

void expect_ended(const Supervised& run, const char* when) {
  ASSERT_EQ(run.pids.size(), 2u);
  EXPECT_TRUE(wait_until([&] { return process_ended(run.pids[0]); })) << "child survived " << when;
  EXPECT_TRUE(wait_until([&] { return process_ended(run.pids[1]); })) << "grandchild survived " << when;
  if (!run.folder.empty()) {
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(run.folder); })) << "cgroup left behind " << when;
  }
}

// Only processes known to be alive and ours still: after a failure.
void end_survivors(const Supervised& run) {
  for (int pid : run.pids) {
    if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_P(JobTest, KillingTheSupervisingProcessEndsTheJobsProcesses) {
  for (const std::string mode : kGrandchildModes) {
    SCOPED_TRACE("grandchild: " + mode);
    ScratchDir dir;
    auto run = start_supervised("job-supervisor", GetParam(), dir.path(), mode);
    ASSERT_TRUE(run.supervisor);
    ASSERT_EQ(run.pids.size(), 2u);
    EXPECT_FALSE(process_ended(run.pids[0]));
    EXPECT_FALSE(process_ended(run.pids[1]));

    ASSERT_TRUE(run.supervisor->kill());
    auto status = run.supervisor->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9");
    expect_ended(run, "its supervisor");
    end_survivors(run);
  }
}

// Where no cgroup can be made at all, the job falls back to process groups,
// and a daemonised grandchild still ends with the job's owner.
TEST(JobGroupTest, WithoutCgroupsADaemonEndsWithItsSupervisor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ScratchDir dir;
  auto run = start_supervised("job-supervisor-without-cgroups", JobKind::cgroup, dir.path(), "daemon");
  ASSERT_TRUE(run.supervisor);
  EXPECT_EQ(run.description.rfind("process groups (no cgroup: ", 0), 0u) << run.description;
  ASSERT_EQ(run.pids.size(), 2u);
  EXPECT_FALSE(process_ended(run.pids[1]));
  ASSERT_TRUE(run.supervisor->kill());
  (void)run.supervisor->wait();
  expect_ended(run, "its supervisor");
  end_survivors(run);
}

// A watchdog killed on its own is replaced, so the supervisor's later death
// still ends the job.
TEST_P(JobTest, AKilledWatchdogIsReplaced) {
  ScratchDir dir;
  auto run = start_supervised("job-supervisor", GetParam(), dir.path(), "daemon");
  ASSERT_TRUE(run.supervisor);
  const auto first = job_watchdogs_of(run.supervisor->id());
  ASSERT_EQ(first.size(), 1u);
  ::kill(*first.begin(), SIGKILL);
  std::set<int> next;
  EXPECT_TRUE(wait_until([&] {
    next = job_watchdogs_of(run.supervisor->id());
    return next.size() == 1 && next != first;
  })) << "no new watchdog";
  EXPECT_FALSE(process_ended(run.pids[0]));
  EXPECT_FALSE(process_ended(run.pids[1]));
  ASSERT_TRUE(run.supervisor->kill());
  (void)run.supervisor->wait();
  expect_ended(run, "its supervisor and its first watchdog");
  end_survivors(run);
}

// A supervisor that dies together with its watchdog (`pkill -9`) leaves its
// job running; a later job of the same owner ends it, and nothing else.
TEST_P(JobTest, AJobLeftByADeadOwnerIsEndedByTheNextJobOfThatOwner) {
  ScratchDir dir;
  ScratchDir other_dir;
  const std::string owner = unique_job_owner();
  const std::string other_owner = unique_job_owner();
  auto run = start_supervised("job-supervisor", GetParam(), dir.path(), "daemon", owner);
  ASSERT_TRUE(run.supervisor);
  // Another owner's job, left the same way, is not ours to end.
  auto other = start_supervised("job-supervisor", GetParam(), other_dir.path(), "daemon", other_owner);
  ASSERT_TRUE(other.supervisor);
  for (auto* left : {&run, &other}) {
    const auto watchdogs = job_watchdogs_of(left->supervisor->id());
    ASSERT_EQ(watchdogs.size(), 1u);
    // Stopped, the supervisor cannot replace its watchdog before it dies.
    ::kill(left->supervisor->id(), SIGSTOP);
    ::kill(*watchdogs.begin(), SIGKILL);
    ASSERT_TRUE(left->supervisor->kill());
    (void)left->supervisor->wait();
    ASSERT_TRUE(wait_until([&] { return job_watchdogs_of(left->supervisor->id()).empty(); }));
  }
  ASSERT_EQ(run.pids.size(), 2u);
  EXPECT_FALSE(process_ended(run.pids[0])) << "nothing was left to end";
  EXPECT_FALSE(process_ended(run.pids[1])) << "nothing was left to end";

  ScratchDir own_dir;
  auto job = new_job(GetParam(), owner);
  ASSERT_TRUE(job);
  auto own = platform::launch(in_job(spawner_command(own_dir.path(), "daemon"), *job));
  ASSERT_TRUE(own) << own.error().render();
  const auto own_pids = wait_for_pids(own_dir.path());
  ASSERT_EQ(own_pids.size(), 2u);

  EXPECT_GT(job->end_stale_jobs(), 0);
  expect_ended(run, "the next job of its owner");
  EXPECT_FALSE(process_ended(own_pids[0])) << "the new job's own child was ended";
  EXPECT_FALSE(process_ended(own_pids[1])) << "the new job's own grandchild was ended";
  EXPECT_FALSE(process_ended(other.pids[0])) << "another owner's job was ended";
  EXPECT_FALSE(process_ended(other.pids[1])) << "another owner's job was ended";
  if (!other.folder.empty()) {
    EXPECT_TRUE(std::filesystem::exists(other.folder));
  }

  job->close();
  EXPECT_TRUE(wait_until([&] { return process_ended(own_pids[1]); }));
  // The other owner's leftovers: its next start's business, done here.
  auto other_owners_next = new_job(GetParam(), other_owner);
  ASSERT_TRUE(other_owners_next);
  other_owners_next->end_stale_jobs();
  expect_ended(other, "the next job of its owner");
  end_survivors(run);
  end_survivors(other);
}

// The value of VORNELL_JOB in a process's environment.
std::string tag_of(int pid) {
  const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string name = std::string("VORNELL_JOB") + "=";
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = environment.find('\0', at);
    const std::string entry = environment.substr(at, end - at);
    if (entry.rfind(name, 0) == 0) return entry.substr(name.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// A job closed in order leaves nothing for a start to end. A process the job
// no longer held at its close (moved out of a cgroup job's cgroup, as a
// desktop launcher or systemd-run --scope does) survives the close, and must
// survive the next start as well; a program that took the job's tag from a
// copied environment after the close must too.
TEST_P(JobTest, WhatOutlivesACloseInOrderOutlivesTheNextStartToo) {
  const std::string owner = unique_job_owner();
  auto job = new_job(GetParam(), owner);
  ASSERT_TRUE(job);
  LaunchOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  sleeper.stdin_mode = Stdio::null;
  sleeper.own_process_group = true;
  auto child = platform::launch(in_job(sleeper, *job));
  ASSERT_TRUE(child) << child.error().render();
  const std::string tag = tag_of(child->id());
  ASSERT_EQ(tag.rfind(owner + ".", 0), 0u) << tag;
  auto listed = job->processes();
  ASSERT_TRUE(listed) << listed.error().render();
  EXPECT_EQ(*listed, std::vector<platform::ProcessId>{child->id()});

  std::filesystem::path elsewhere;
  if (GetParam() == JobKind::cgroup) {
    elsewhere = cgroup_folder(*job).parent_path() / ("vornell-elsewhere-" + owner);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0) << std::strerror(errno);
    write_file(elsewhere / "cgroup.procs", std::to_string(child->id()));
    listed = job->processes();
    ASSERT_TRUE(listed) << listed.error().render();
    EXPECT_TRUE(listed->empty());
  }
  job->close();
  if (GetParam() == JobKind::cgroup) {
    EXPECT_FALSE(process_ended(child->id())) << "a process that left the job's cgroup ended with the job";
  } else {
    EXPECT_TRUE(wait_until([&] { return process_ended(child->id()); })) << "a tagged process outlived the close";
  }

  // A child of ours gets no tag outside a job; env hands it on all the same.
  auto copied = sleeper;
  copied.program = "/usr/bin/env";
  copied.args = {"VORNELL_JOB=" + tag, "/bin/sleep", "600"};
  auto copy = platform::launch(copied);
  ASSERT_TRUE(copy) << copy.error().render();
  ASSERT_TRUE(wait_until([&] { return tag_of(copy->id()) == tag; }));

  auto next = new_job(GetParam(), owner);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->end_stale_jobs(), 0);
  EXPECT_FALSE(process_ended(copy->id())) << "the next start ended a program that copied the tag";
  if (GetParam() == JobKind::cgroup) {
    EXPECT_FALSE(process_ended(child->id())) << "the next start ended a process that outlived the close";
  }

  for (auto* process : {&*child, &*copy}) {
    (void)process->kill();
    (void)process->wait();
  }
  if (!elsewhere.empty()) {
    EXPECT_TRUE(wait_until([&] { return ::rmdir(elsewhere.c_str()) == 0; })) << std::strerror(errno);
  }
}

}  // namespace

// Where no cgroup can be made: a job of an owner, closed in order, whose
// daemonised grandchild ends by its tag at the close; then a program that
// copied the tag, which the owner's next start must leave alone. Exit 0 when
// all went so; what went wrong is printed.
int job_close_then_start_without_cgroups_child_main() {
  if (const int skipped = without_cgroups(); skipped != 0) return skipped;
  const char* folder_text = std::getenv("VORNELL_TEST_DIR");
  if (!folder_text) return 2;
  const std::string owner = owner_from_environment();
  auto job = new_job(JobKind::cgroup, owner);
  if (!job || job->kind() != JobKind::process_groups) return 3;
  auto child = platform::launch(in_job(spawner_command(folder_text, "daemon"), *job));
  if (!child) return 4;
  const auto pids = wait_for_pids(folder_text);
  if (pids.size() != 2) return 5;
  const std::string tag = tag_of(pids[1]);
  job->close();
  if (!wait_until([&] { return process_ended(pids[1]); })) {
    std::printf("the daemon outlived the close\n");
    return 6;
  }
  LaunchOptions copied;
  copied.program = "/usr/bin/env";
  copied.args = {"VORNELL_JOB=" + tag, "/bin/sleep", "600"};
  copied.stdin_mode = Stdio::null;
  auto copy = platform::launch(copied);
  if (!copy || !wait_until([&] { return tag_of(copy->id()) == tag; })) return 7;
  auto next = new_job(JobKind::cgroup, owner);
  if (!next) return 8;
  const int ended = next->end_stale_jobs();
  const bool copy_lives = !process_ended(copy->id());
  (void)copy->kill();
  (void)copy->wait();
  if (ended != 0 || !copy_lives) {
    std::printf("the next start ended %d, the copy %s\n", ended, copy_lives ? "lives" : "among them");
    return 9;
  }
  return 0;
}

namespace {

TEST(JobGroupTest, WithoutCgroupsACloseInOrderLeavesNothingForTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ScratchDir dir;
  auto options = self_as("job-close-then-start-without-cgroups", JobKind::cgroup, dir.path());
  options.env.emplace_back("VORNELL_TEST_JOB_OWNER", unique_job_owner());
  options.stdout_mode = Stdio::pipe;
  auto scenario = platform::launch(options);
  ASSERT_TRUE(scenario) << scenario.error().render();
  const std::string out = collect_pipe(scenario->take_stdout());
  auto status = scenario->wait();
  ASSERT_TRUE(status);
  if (status->code == 77) GTEST_SKIP() << out;
  EXPECT_EQ(status->text(), "exit code: 0") << out;
}

// Other programs' cgroups come and go beside ours all the time (tests in
// parallel, other sessions); one that goes during the search must not hide
// the stale jobs that come after it.
TEST(JobCgroupTest, AStaleJobIsFoundWhileOtherCgroupsComeAndGoBesideIt) {
  auto probe = new_job(JobKind::cgroup);
  ASSERT_TRUE(probe);
  if (probe->kind() != JobKind::cgroup) GTEST_SKIP() << probe->description();
  const std::filesystem::path parent = cgroup_folder(*probe).parent_path();
  const std::string owner = unique_job_owner();
  auto job = new_job(JobKind::cgroup, owner);
  ASSERT_TRUE(job);

  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 2; ++t) {
    churners.emplace_back([&, t] {
      for (unsigned round = 0; !stop.load(); ++round) {
        for (int i = 0; i < 32; ++i) {
          const auto folder = parent / ("vornell-churn-" + owner + "-" + std::to_string(t * 32 + i));
          (round % 2 == 0) ? ::mkdir(folder.c_str(), 0755) : ::rmdir(folder.c_str());
        }
      }
    });
  }
  int missed = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const auto stale = parent / ("vornell-job-" + owner + "-1-" + std::to_string(attempt));
    ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0) << std::strerror(errno);
    (void)job->end_stale_jobs();
    if (std::filesystem::exists(stale)) {
      ++missed;
      ::rmdir(stale.c_str());
    }
  }
  stop = true;
  for (auto& churner : churners) churner.join();
  for (int i = 0; i < 64; ++i) {
    ::rmdir((parent / ("vornell-churn-" + owner + "-" + std::to_string(i))).c_str());
  }
  EXPECT_EQ(missed, 0) << "stale cgroups missed while others came and went";
}

TEST_P(JobTest, KillingTheSupervisingProcessRightAfterAStartLeavesNothingRunning) {
  ScratchDir dir;
  auto supervisor = platform::launch(self_as("job-start-then-die", GetParam(), dir.path()));
  ASSERT_TRUE(supervisor) << supervisor.error().render();
  auto status = supervisor->wait();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->text(), "signal: 9");
  const auto pids = read_pid_file(dir.path() / "pid");
  ASSERT_EQ(pids.size(), 1u);
  const bool ended = wait_until([&] { return process_ended(pids[0]); });
  EXPECT_TRUE(ended) << "the child survived its supervisor";
  // Only a child known to be ours still: an ended one's number may be anyone's now.
  if (!ended) ::kill(pids[0], SIGKILL);
}

// A group number the job knew, now another process's: old jobs killed it.
TEST_P(JobTest, AProcessThatTakesAFreedGroupNumberSurvivesTheJob) {
  for (const bool kill_supervisor : {false, true}) {
    SCOPED_TRACE(kill_supervisor ? "supervisor killed" : "job closed");
    ScratchDir dir;
    auto options = self_as("job-pid-reuse", GetParam(), dir.path());
    if (kill_supervisor) options.env.emplace_back("VORNELL_TEST_KILL_SUPERVISOR", "1");
    options.stdout_mode = Stdio::pipe;
    auto scenario = platform::launch(options);
    ASSERT_TRUE(scenario) << scenario.error().render();
    const std::string out = collect_pipe(scenario->take_stdout());
    auto status = scenario->wait();
    ASSERT_TRUE(status);
    if (status->code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(status->text(), "exit code: 0") << out;
    // A group job holds the number; a cgroup job has no use for it.
    EXPECT_EQ(out, GetParam() == JobKind::cgroup ? "reused\n" : "not reused\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JobTest, ::testing::Values(JobKind::cgroup, JobKind::process_groups),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace vornell::testing
