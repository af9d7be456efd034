/*
 * Runs a real supervisor in a scratch folder, with a stack script that reports every service up
 * and a Python dashboard serving the configured port, and checks the dashboard watch against it.
 * Each test starts the services and installs the watch with a callback that counts its calls. It
 * then kills the dashboard's processes or stops the supervisor. It checks whether the callback
 * fired exactly once or not at all, and whether the port counts as served by the job. Leftover
 * processes are ended by matching the scratch folder's path.
 */
#include "core/dashboard_watch.h"

#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "core/service_startup.h"
#include "process_list.h"
#include "spawn_process.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

// Prints each named service followed by ": up", so the launcher status can report ready.
constexpr const char* kAllReadyStack =
    "for s in ['ingress', 'sensing', 'sensing_ui', 'world', 'core']:\n    print(s + ': up')\n";

// Serves port argv[2] and holds what it accepts; "daemonised" first leaves
// its parent as a daemon does (the dashboard child then ends well).
constexpr const char* kDashboard = R"PY(
import os, socket, sys
how = os.environ.get("DASHBOARD_KIND", "plain")
port = int(sys.argv[sys.argv.index("--port") + 1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
if how == "daemonised":
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)
held = []
while True:
    held.append(s.accept()[0])
)PY";

// Listens on the port outside any job of ours and says so in a file.
constexpr const char* kForeignListener = R"PY(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
open(sys.argv[2], "w").close()
held = []
while True:
    held.append(s.accept()[0])
)PY";

// Members are destroyed in reverse order, so sup goes before config and dir, and the scratch
// folder is removed after the supervisor.
struct Started {
  ScratchDir dir;
  AppConfig config = fast_config();
  SupervisorPtr sup;
};

std::unique_ptr<Started> start_ready(const std::string& kind, bool groups_only) {
  auto started = std::make_unique<Started>();
  auto paths = fixture_paths(started->dir.path());
  write_file(paths.app_dir / "stack.py", kAllReadyStack);
  // The prepended line sets DASHBOARD_KIND inside the script's own process, so the kind reaches
  // the dashboard without passing through the supervisor's environment.
  write_file(paths.app_dir / "nav_web.py",
             "import os\nos.environ['DASHBOARD_KIND'] = '" + kind + "'\n" + std::string(kDashboard));
  platform::JobOptions job_options;
  // process_groups_only is set from the argument, so the first test covers the job in both modes.
  job_options.process_groups_only = groups_only;
  started->sup = make_supervisor(paths, started->config, true, {}, job_options);
  start_services(started->sup);
  return started;
}

TEST(DashboardWatchTest, TellsAtOnceWhenTheJobsServerEndsAndNotBefore) {
  // Four runs in all: a plain and a daemonised dashboard, each with and without
  // process_groups_only.
  for (const bool groups_only : {false, true})
  for (const std::string kind : {"plain", "daemonised"}) {
    SCOPED_TRACE(kind + (groups_only ? " (process groups)" : ""));
    auto started = start_ready(kind, groups_only);
    ASSERT_TRUE(launcher_status_snapshot(*started->sup).ready);
    EXPECT_TRUE(dashboard_served_by_job(*started->sup));
    auto stopped = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(start_dashboard_watch(started->sup, [stopped] { ++*stopped; }));
    // A daemonised dashboard's child has ended already; its server still counts.
    EXPECT_TRUE(dashboard_served_by_job(*started->sup));
    EXPECT_EQ(stopped->load(), 0);
    // Every process of the dashboard ends, as when it crashes.
    for (const int pid : processes_mentioning((started->dir.path() / "app" / "nav_web.py").string())) {
      // SIGKILL goes to every process that processes_mentioning finds for the script path,
      // including the daemonised grandchild in its own session.
      kill(pid, SIGKILL);
    }
    // Uses wait_until's default 20 s bound; the count must reach exactly 1.
    EXPECT_TRUE(wait_until([&] { return stopped->load() == 1; }));
    EXPECT_FALSE(dashboard_served_by_job(*started->sup));
    // Ends whatever is left under the scratch folder before the next run starts its own dashboard.
    end_processes_mentioning(started->dir.path().string());
  }
}

TEST(DashboardWatchTest, AProgramOutsideTheJobOnThePortIsNotTheDashboard) {
  auto started = start_ready("plain", false);
  ASSERT_TRUE(launcher_status_snapshot(*started->sup).ready);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(start_dashboard_watch(started->sup, [stopped] { ++*stopped; }));
  for (const int pid : processes_mentioning((started->dir.path() / "app" / "nav_web.py").string())) {
    kill(pid, SIGKILL);
  }
  ASSERT_TRUE(wait_until([&] { return stopped->load() == 1; }));

  // The foreign listener creates this file only after listen, so the file's existence means the
  // port is taken.
  const auto listening = started->dir.path() / "listening";
  SpawnOptions options;
  options.parent_death_signal = SIGTERM;
  const int foreign = spawn_process({kPython.string(), "-c", kForeignListener,
                                     std::to_string(started->config.dashboard_port), listening.string()},
                                    options);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(listening); }));
  EXPECT_FALSE(dashboard_served_by_job(*started->sup));
  // The server is found but reported as someone_else, and the watch, which has already fired, does
  // not fire again.
  EXPECT_EQ(find_dashboard_server(*started->sup, started->config.port_connect_timeout).answer,
            PortAnswer::someone_else);
  EXPECT_EQ(stopped->load(), 1);  // told once only
  kill(foreign, SIGKILL);
  // Reaps the killed listener; the 10 s bound only catches a hang.
  wait_exit(foreign, std::chrono::seconds(10));
  end_processes_mentioning(started->dir.path().string());
}

TEST(DashboardWatchTest, EndsQuietlyWhenTheProgramStops) {
  auto started = start_ready("plain", false);
  ASSERT_TRUE(launcher_status_snapshot(*started->sup).ready);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(start_dashboard_watch(started->sup, [stopped] { ++*stopped; }));
  // stopping is set before the job is reset, so the dashboard's end comes during shutdown, and the
  // count is expected to stay 0.
  started->sup->stopping.store(true);
  started->sup->job.lock()->reset();
  // The watch has woken (the dashboard ended with the job) once the port is free.
  ASSERT_TRUE(wait_until(
      [&] { return find_dashboard_server(*started->sup, started->config.port_connect_timeout).answer ==
                   PortAnswer::nobody; }));
  // Nothing else can tell the watch's end from outside: the thread's name goes with it.
  EXPECT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      // comm holds the thread's name followed by a newline. The wait ends once no task of this
      // process has the watch thread's name.
      if (read_file(task.path() / "comm") == "vornell-dashmon\n") return false;
    }
    return true;
  }));
  // The count is checked after the watch thread has gone, so no later call can follow.
  EXPECT_EQ(stopped->load(), 0);
  end_processes_mentioning(started->dir.path().string());
}

}  // namespace
}  // namespace vornell::testing
