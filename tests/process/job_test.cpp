/*
 * Checks kill-on-close jobs. A job accepts a launched child that leads its own process group, and
 * closing or dropping the job kills that child and the grandchildren left in its group. The Python
 * spawner starts a grandchild in its group and publishes both ids through an atomic rename. The
 * tests then check that closing reaches both processes, that processes outside the job are left
 * running, that assign refuses some children, and what happens when the process holding the job is
 * itself killed.
 */
#include "platform/job.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vornell::testing {
namespace {

using platform::LaunchOptions;
using platform::Stdio;

// Starts a grandchild, which stays in the spawner's group as the stack's own
// helpers do, writes both ids, then idles.
constexpr const char* kSpawner = R"PY(
import os, subprocess, sys, time
folder = sys.argv[1]
grandchild = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
with open(os.path.join(folder, "pids.tmp"), "w") as f:
    f.write(f"{os.getpid()}\n{grandchild.pid}\nend\n")
os.replace(os.path.join(folder, "pids.tmp"), os.path.join(folder, "pids"))
while True:
    time.sleep(1)
)PY";

// own_process_group is set because assign refuses a child that does not lead its own group.
LaunchOptions spawner_command(const std::filesystem::path& folder) {
  write_file(folder / "spawner.py", kSpawner);
  LaunchOptions options;
  options.program = kPython;
  options.args = {(folder / "spawner.py").string(), folder.string()};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  options.own_process_group = true;
  return options;
}

// Polls until the pid file parses as non-empty. The spawner renames a finished temp file into
// place, so a partly written file is never read. If wait_until gives up, the list stays empty and
// the callers' size checks fail.
std::vector<int> wait_for_pids(const std::filesystem::path& folder) {
  std::vector<int> pids;
  wait_until([&] {
    pids = read_pid_file(folder / "pids");
    return !pids.empty();
  });
  return pids;
}

// Both an explicit close and destroying the job by reset must SIGKILL the child. The grandchild
// must then end as well.
TEST(JobTest, ClosingOrReleasingTheJobEndsChildAndGrandchild) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "closed");
    ScratchDir dir;
    auto job = platform::new_kill_on_close_job();
    ASSERT_TRUE(job);
    auto child = platform::launch(spawner_command(dir.path()));
    ASSERT_TRUE(child) << child.error().render();
    ASSERT_TRUE(job->assign(*child));
    const auto pids = wait_for_pids(dir.path());
    ASSERT_EQ(pids.size(), 2u);
    // The grandchild must be alive before the job ends, so that its ending afterwards is caused by
    // the job.
    EXPECT_FALSE(process_ended(pids[1]));

    if (release) job.reset();
    else job->close();

    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9");
    EXPECT_TRUE(wait_until([&] { return process_ended(pids[1]); })) << "grandchild survived";
  }
}

// The spawner is never assigned. After close and a 200 ms grace period, both of its processes must
// still run.
TEST(JobTest, ProcessesOutsideTheJobAreLeftAlone) {
  ScratchDir dir;
  auto job = platform::new_kill_on_close_job();
  ASSERT_TRUE(job);
  auto outside = platform::launch(spawner_command(dir.path()));
  ASSERT_TRUE(outside);
  const auto pids = wait_for_pids(dir.path());
  ASSERT_EQ(pids.size(), 2u);
  job->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_ended(pids[0]));
  EXPECT_FALSE(process_ended(pids[1]));
  ::kill(-outside->id(), SIGKILL);
  (void)outside->wait();
}

// assign must refuse a child launched without its own group, and after close it must refuse any
// child.
TEST(JobTest, AssignRefusesChildrenWithoutTheirOwnGroupAndClosedJobs) {
  ScratchDir plain_dir, late_dir;
  auto job = platform::new_kill_on_close_job();
  ASSERT_TRUE(job);
  auto options = spawner_command(plain_dir.path());
  options.own_process_group = false;
  auto plain = platform::launch(options);
  ASSERT_TRUE(plain);
  auto refused = job->assign(*plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "process does not lead a process group of its own");

  job->close();
  auto late = platform::launch(spawner_command(late_dir.path()));
  ASSERT_TRUE(late);
  auto closed = job->assign(*late);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().render(), "the job is closed");

  // Neither spawner was killed by the job, so both ids from each pid file are killed by hand
  // before reaping.
  for (const auto* folder : {&plain_dir, &late_dir}) {
    for (const int pid : wait_for_pids(folder->path())) ::kill(pid, SIGKILL);
  }
  (void)plain->wait();
  (void)late->wait();
}

// Runs as a child of the test below: makes a job, puts the spawner into it,
// says so and waits to be killed.
}  // namespace

// Runs when the test binary is started again with VORNELL_TEST_CHILD set. The exit codes 2 to 5
// tell which step failed. pause keeps the process, and with it the job, alive until the test kills
// it.
int job_supervisor_child_main() {
  const char* folder_text = std::getenv("VORNELL_TEST_DIR");
  if (!folder_text) return 2;
  const std::filesystem::path folder = folder_text;
  auto job = platform::new_kill_on_close_job();
  if (!job) return 3;
  auto child = platform::launch(spawner_command(folder));
  if (!child) return 4;
  if (!job->assign(*child)) return 5;
  for (;;) ::pause();
}

namespace {

TEST(JobTest, KillingTheSupervisingProcessEndsTheJobsProcesses) {
  ScratchDir dir;
  char self[4096];
  // readlink does not add a terminator, so one byte is kept free and the NUL is written by hand.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';

  LaunchOptions options;
  options.program = self;
  options.env = {{"VORNELL_TEST_CHILD", "job-supervisor"}, {"VORNELL_TEST_DIR", dir.path().string()}};
  options.stdin_mode = Stdio::null;
  auto supervisor = platform::launch(options);
  ASSERT_TRUE(supervisor) << supervisor.error().render();
  const auto pids = wait_for_pids(dir.path());
  ASSERT_EQ(pids.size(), 2u) << "the supervising child never started its job";
  EXPECT_FALSE(process_ended(pids[0]));
  EXPECT_FALSE(process_ended(pids[1]));

  // SIGKILL gives the supervisor no chance to clean up, yet its job's child and grandchild must
  // still end.
  ASSERT_TRUE(supervisor->kill());
  auto status = supervisor->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9");

  EXPECT_TRUE(wait_until([&] { return process_ended(pids[0]); })) << "child survived its supervisor";
  EXPECT_TRUE(wait_until([&] { return process_ended(pids[1]); })) << "grandchild survived its supervisor";
}

}  // namespace
}  // namespace vornell::testing
