/*
 * Tests stop_services against the demo stack. A supervisor is built from fixture paths and started
 * until its status is ready, then stopped. The tests check that the dashboard and job slots empty
 * and that services end, along with helpers the stop command leaves behind. Of concurrent calls,
 * the stop command runs once. A stop that overruns stop_timeout is killed. stack_with_stop wraps
 * the demo stack.py so that its stop subcommand records its process id in the data folder before
 * running a per-test body. The last test uses the built-in config under a machine-wide lock on its
 * fixed port.
 */
#include "core/service_shutdown.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "core/service_startup.h"
#include "machine_lock.h"
#include "process_list.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path kDemoStack = VORNELL_DEMO_STACK_DIR;

// The demo stack's start and dashboard, with a stop that records each call
// (its own id, then "end") and then behaves as asked.
std::string stack_with_stop(const std::string& stop_body) {
  // Each stop run appends its id to stop-calls, one line per run, and overwrites stop-pid. It then
  // runs stop_body, whose lines must be indented four spaces, and exits 0. Any other subcommand
  // runs the demo stack.py as its main script.
  return "import os, runpy, sys, time\n"
         "data = os.environ['VORNELL_DATA_DIR']\n"
         "if sys.argv[1] == 'stop':\n"
         "    with open(os.path.join(data, 'stop-calls'), 'a') as f:\n"
         "        f.write(f'{os.getpid()}\\n')\n"
         "    with open(os.path.join(data, 'stop-pid'), 'w') as f:\n"
         "        f.write(f'{os.getpid()}\\nend\\n')\n" +
         stop_body +
         "    sys.exit(0)\n"
         "sys.argv[0] = " + ("'" + (kDemoStack / "stack.py").string() + "'") + "\n"
         "runpy.run_path(sys.argv[0], run_name='__main__')\n";
}

LauncherPaths demo_paths(const ScratchDir& dir, const std::string& stop_body) {
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "stack.py", stack_with_stop(stop_body));
  // copy_file throws if the target exists, which a fresh scratch folder rules out.
  std::filesystem::copy_file(kDemoStack / "nav_web.py", paths.app_dir / "nav_web.py");
  return paths;
}

int services_pid(const LauncherPaths& paths) {
  // std::stoi throws if the file is missing or empty, since read_file then returns "".
  return std::stoi(read_file(paths.data_dir / "stack-services.pid"));
}

int dashboard_pid(Supervisor& sup) {
  // The lock guard lives only for this statement; -1 stands for no dashboard child.
  auto slot = sup.dashboard_child.lock();
  return slot->has_value() ? (*slot)->id() : -1;
}

TEST(StopServicesTest, EndsEverythingANormalStartLeftRunning) {
  struct Case {
    const char* name;
    std::string stop_body;
  };
  // The first stop ends the services itself; the second leaves the services to be ended when the
  // job closes.
  const Case cases[] = {
      {"stop ends the services",
       "    runpy.run_path('" + (kDemoStack / "stack.py").string() + "', run_name='__main__')\n"},
      {"stop leaves them to the job", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = demo_paths(dir, c.stop_body);
    auto sup = make_supervisor(paths, fast_config());
    start_services(sup);
    const LauncherStatus status = launcher_status_snapshot(*sup);
    ASSERT_TRUE(status.ready) << launcher_status_json(status);
    EXPECT_EQ(status.url, "http://127.0.0.1:" + std::to_string(sup->config.dashboard_port) + "/");
    const int services = services_pid(paths);
    const int dashboard = dashboard_pid(*sup);
    ASSERT_GT(dashboard, 0);
    EXPECT_FALSE(process_ended(services));

    stop_services(*sup);
    EXPECT_TRUE(sup->stopping.load());
    EXPECT_FALSE(sup->dashboard_child.lock()->has_value());
    EXPECT_FALSE(sup->job.lock()->has_value());
    EXPECT_TRUE(process_ended(dashboard));
    // Services end asynchronously after the job closes, so this is polled rather than checked
    // once.
    EXPECT_TRUE(wait_until([&] { return process_ended(services); })) << "services outlived the stop";
    // One id means the stop command ran exactly once.
    EXPECT_EQ(read_pid_file(paths.data_dir / "stop-pid").size(), 1u);
  }
}

// A helper that the stop command leaves behind, detached the way a service
// daemonises and deaf to SIGTERM, ends with the stop command's own job.
TEST(StopServicesTest, WhatTheStopCommandStartsEndsWithIt) {
  // The helper double-forks into its own session and ignores SIGTERM. The pipe read holds the stop
  // command until the helper has written helper-pid, so the helper exists before the stop returns.
  const std::string stop_body =
      "    import signal\n"
      "    r, w = os.pipe()\n"
      "    if os.fork() == 0:\n"
      "        os.setsid()\n"
      "        if os.fork() == 0:\n"
      "            signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "            with open(os.path.join(data, 'helper-pid'), 'w') as f:\n"
      "                f.write(f'{os.getpid()}\\nend\\n')\n"
      "            os.write(w, b'x')\n"
      "            while True:\n"
      "                time.sleep(1)\n"
      "        os._exit(0)\n"
      "    os.close(w)\n"
      "    os.read(r, 1)\n";
  // Runs under both job kinds, since a setsid helper leaves its process group.
  for (const bool process_groups : {false, true}) {
    SCOPED_TRACE(process_groups ? "process-group jobs" : "jobs of the default kind");
    ScratchDir dir;
    auto paths = demo_paths(dir, stop_body);
    platform::JobOptions job_options;
    job_options.process_groups_only = process_groups;
    auto sup = make_supervisor(paths, fast_config(), true, {}, job_options);
    start_services(sup);
    ASSERT_TRUE(launcher_status_snapshot(*sup).ready);

    stop_services(*sup);
    const auto helper = read_pid_file(paths.data_dir / "helper-pid");
    ASSERT_EQ(helper.size(), 1u);
    const bool ended = wait_until([&] { return process_ended(helper[0]); });
    EXPECT_TRUE(ended) << "the stop command's helper outlived it";
    // SIGKILL so that a failing case leaves no process behind.
    if (!ended) ::kill(helper[0], SIGKILL);
  }
}

TEST(StopServicesTest, OnlyTheFirstCallActs) {
  ScratchDir dir;
  // The 0.3 s stop keeps the first call running while the other calls arrive.
  auto paths = demo_paths(dir, "    time.sleep(0.3)\n");
  auto sup = make_supervisor(paths, fast_config());
  start_services(sup);
  ASSERT_TRUE(launcher_status_snapshot(*sup).ready);

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([sup] { stop_services(*sup); });
  for (auto& t : callers) t.join();
  stop_services(*sup);

  // stack.py stop records each run: only the first call ran it.
  const std::string calls = read_file(paths.data_dir / "stop-calls");
  // One line in stop-calls means one run of the stop command.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

TEST(StopServicesTest, AStopThatEndsInTimeIsNotWaitedOutButOneThatHangsIsKilled) {
  struct Case {
    const char* name;
    std::string stop_body;
    std::chrono::milliseconds stop_timeout;
    bool hangs;
  };
  const Case cases[] = {
      // The time-outs leave the stop's interpreter seconds to start (and to
      // note its id) on a busy machine.
      {"ends after 300 ms", "    time.sleep(0.3)\n", std::chrono::milliseconds(20000), false},
      {"hangs", "    time.sleep(600)\n", std::chrono::milliseconds(5000), true},
      {"hangs ignoring SIGTERM", "    import signal\n    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n    time.sleep(600)\n",
       std::chrono::milliseconds(5000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = demo_paths(dir, c.stop_body);
    AppConfig config = fast_config();
    config.stop_timeout = c.stop_timeout;
    auto sup = make_supervisor(paths, config);
    start_services(sup);
    ASSERT_TRUE(launcher_status_snapshot(*sup).ready);

    const auto started = Clock::now();
    stop_services(*sup);
    const auto took = Clock::now() - started;
    if (c.hangs) {
      // A hanging stop takes at least the limit, with under 10 s more for killing it.
      EXPECT_GE(took, c.stop_timeout);
      EXPECT_LT(took, c.stop_timeout + std::chrono::seconds(10));
      // Found by its command line: on a busy machine its interpreter may not
      // have come as far as noting its id before the time was up.
      EXPECT_TRUE(wait_until([&] { return processes_mentioning((paths.app_dir / "stack.py").string()).empty(); }))
          << "the hanging stop was not killed";
    } else {
      EXPECT_EQ(read_pid_file(paths.data_dir / "stop-pid").size(), 1u);
      // A 300 ms stop must end at least a second before its 20 s limit, so it was not waited out.
      EXPECT_LT(took, c.stop_timeout - std::chrono::milliseconds(1000));
    }
  }
}

TEST(StopServicesTest, StoppingDuringTheStackStartClosesTheJobWithNoDashboard) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "stack.py",
             "import os, sys, time\n"
             "if sys.argv[1] == 'start':\n"
             "    with open(os.path.join(os.environ['VORNELL_DATA_DIR'], 'start-pid'), 'w') as f:\n"
             "        f.write(f'{os.getpid()}\\nend\\n')\n"
             "    print('ingress: up')\n"
             "    time.sleep(600)\n");
  write_file(paths.app_dir / "nav_web.py", "open('dashboard-started', 'w').close()\n");
  auto sup = make_supervisor(paths, fast_config());
  std::thread boot([sup] { start_services(sup); });
  std::vector<int> start;
  // Waits for the start's id and a ready first step, so the stop lands while start still sleeps.
  ASSERT_TRUE(wait_until([&] {
    start = read_pid_file(paths.data_dir / "start-pid");
    return !start.empty() && launcher_status_snapshot(*sup).steps[0].state == StepState::ready;
  }));
  stop_services(*sup);
  boot.join();
  EXPECT_FALSE(sup->job.lock()->has_value());
  EXPECT_TRUE(process_ended(start[0]));
  // The dashboard was never launched, since its script would have left this file.
  EXPECT_FALSE(std::filesystem::exists(paths.app_dir / "dashboard-started"));
  // The killed start is reported as the stack's failure, as any other end would be.
  const LauncherStatus status = launcher_status_snapshot(*sup);
  EXPECT_EQ(status.message, "Stack startup failed");
  EXPECT_EQ(status.error, "stack.py start exited signal: 9: ingress: up");
}

// The program's own constants: port 47620, 80 attempts of 150 + 180 ms, and
// the 4 s stop limit. Skipped when something else holds the port.
TEST(ServiceLifecycleTest, BuiltInConstants) {
  // Another run of this suite on the machine would want the same port.
  const MachineLock port_turn("port-47620");
  const AppConfig config = AppConfig::built_in();
  // The built-in dashboard port must be 47620.
  ASSERT_EQ(config.dashboard_port, 47620);
  // 47620 lies in the system's ephemeral range, so another test's client
  // socket may hold it for a moment: wait for it before giving up.
  const auto port_free = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.dashboard_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind on loopback shows the port is free; the socket is closed either way.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
  };
  if (!wait_until(port_free, std::chrono::seconds(15))) GTEST_SKIP() << "port 47620 is in use";
  ScratchDir dir;
  // The stop sleeps 600 s, so it can end only by hitting the built-in 4 s limit.
  auto paths = demo_paths(dir, "    time.sleep(600)\n");
  auto sup = make_supervisor(paths, config);
  start_services(sup);
  const LauncherStatus status = launcher_status_snapshot(*sup);
  ASSERT_TRUE(status.ready) << launcher_status_json(status);
  EXPECT_EQ(status.url, "http://127.0.0.1:47620/");
  const int services = services_pid(paths);

  const auto started = Clock::now();
  stop_services(*sup);
  const auto took = Clock::now() - started;
  // Hitting the 4 s limit means the stop took at least 4 s. Killing it must fit within 15 s in
  // all.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(wait_until([&] { return process_ended(services); }));
}

}  // namespace
}  // namespace vornell::testing
