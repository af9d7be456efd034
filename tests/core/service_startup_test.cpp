#include "core/service_startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "support/unicode_text.h"
#include "platform/net.h"
#include "process_list.h"
#include "test_support.h"
#include "update/pruning.h"

namespace vornell::testing {
namespace {

using States = std::vector<std::string>;

States step_states(const LauncherStatus& status) {
  States states;
  for (const auto& step : status.steps) states.emplace_back(step_state_text(step.state));
  return states;
}

// A dashboard that listens on its port and accepts connections forever,
// holding each as a server waiting for a request does.
constexpr const char* kListeningDashboard = R"PY(
import socket, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
)PY";

// A Python bytes literal holding text.
std::string py_bytes(const std::string& text) {
  std::string out = "b'";
  for (const unsigned char ch : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += hex;
  }
  return out + "'";
}

TEST(ReadyLineTest, RecognisesServiceIdsBeforeTheFirstColon) {
  struct Case {
    const char* line;
    std::optional<std::string_view> service;
  };
  const Case cases[] = {
      {"ingress: up", "ingress"},
      {"ingress:", "ingress"},
      {"  sensing_ui : started: 3 workers", "sensing_ui"},
      {"\u3000core\t:x", "core"},
      {"world:\r", "world"},
      {"Ingress: up", std::nullopt},
      {"ingress up", std::nullopt},
      {"ingress2: up", std::nullopt},
      {"x ingress: up", std::nullopt},
      {"nav_web: up", std::nullopt},
      {": ingress", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ready_line_service(c.line), c.service);
  }
}

TEST(StackStartExitDetailTest, StderrThenStdoutLinesTrimmed) {
  struct Case {
    const char* name;
    platform::ExitStatus status;
    std::string stderr_text;
    std::vector<std::string> lines;
    std::string expected;
  };
  const Case cases[] = {
      {"both streams", {3, std::nullopt}, "boom\n", {"a", "b"}, "stack.py start exited exit code: 3: boom\na\nb"},
      {"nothing at all", {1, std::nullopt}, "", {}, "stack.py start exited exit code: 1: "},
      {"stdout only", {2, std::nullopt}, "", {"  a ", "b  "}, "stack.py start exited exit code: 2: a \nb"},
      {"stderr only", {2, std::nullopt}, "\n  trace\n\n", {}, "stack.py start exited exit code: 2: trace"},
      {"high bit", {static_cast<int>(0xC000013Au), std::nullopt}, "x", {}, "stack.py start exited exit code: 0xc000013a: x"},
      {"signal", {std::nullopt, 9}, "", {"ingress: up"}, "stack.py start exited signal: 9: ingress: up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stack_start_exit_detail(c.status, c.stderr_text, c.lines), c.expected);
  }
}

// Each phase waits for a file from the test, so the test can look at the
// checklist between any two steps without racing the stack.
constexpr const char* kGatedStack = R"PY(
import os, sys, time
data = os.environ["VORNELL_DATA_DIR"]
def gate(name):
    while not os.path.exists(os.path.join(data, name)):
        time.sleep(0.01)
for service in ["ingress", "sensing", "sensing_ui", "world", "core"]:
    gate("go-" + service)
    print(f"{service}: up")
gate("go-exit")
)PY";

// A dashboard that runs wait_code (Python, may use os, sys and time), then
// opens its port and accepts (and holds) connections until it is ended.
std::string dashboard_opening_after(const std::string& wait_code) {
  return "import os, socket, sys, time\n" + wait_code +
         "port = int(sys.argv[sys.argv.index(\"--port\") + 1])\n"
         "s = socket.socket()\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", port))\n"
         "s.listen(8)\n"
         "held = []\n"
         "while True:\n"
         "    held.append(s.accept()[0])\n";
}

const std::string kGatedDashboard = dashboard_opening_after(
    "while not os.path.exists(os.path.join(os.environ[\"VORNELL_DATA_DIR\"], \"go-dashboard\")):\n"
    "    time.sleep(0.01)\n");

TEST(StartServicesTest, ANormalStartWalksTheChecklistInOrder) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "stack.py", kGatedStack);
  write_file(paths.app_dir / "nav_web.py", kGatedDashboard);
  AppConfig config = fast_config();
  config.port_wait_attempts = 400;
  auto sup = make_supervisor(paths, config);
  ASSERT_TRUE(spawn_boot_thread(sup));

  struct Phase {
    const char* gate;  // opened once the expected status is seen
    std::string message;
    States states;
  };
  const std::string starting = "Starting services\u2026";
  const Phase phases[] = {
      {"go-ingress", starting, {"starting", "pending", "pending", "pending", "pending", "pending"}},
      {"go-sensing", starting, {"ready", "starting", "pending", "pending", "pending", "pending"}},
      {"go-sensing_ui", starting, {"ready", "ready", "starting", "pending", "pending", "pending"}},
      {"go-world", starting, {"ready", "ready", "ready", "starting", "pending", "pending"}},
      {"go-core", starting, {"ready", "ready", "ready", "ready", "starting", "pending"}},
      {"go-exit", starting, {"ready", "ready", "ready", "ready", "ready", "pending"}},
      {"go-dashboard", "Starting local dashboard\u2026", {"ready", "ready", "ready", "ready", "ready", "starting"}},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.gate);
    LauncherStatus seen;
    EXPECT_TRUE(wait_until([&] {
      seen = launcher_status_snapshot(*sup);
      return seen.message == phase.message && step_states(seen) == phase.states;
    })) << launcher_status_json(seen);
    EXPECT_FALSE(seen.ready);
    write_file(paths.data_dir / phase.gate, "");
  }
  LauncherStatus final_status;
  EXPECT_TRUE(wait_until([&] {
    final_status = launcher_status_snapshot(*sup);
    return final_status.ready;
  })) << launcher_status_json(final_status);
  EXPECT_EQ(final_status.message, "Ready");
  EXPECT_EQ(final_status.url, "http://127.0.0.1:" + std::to_string(config.dashboard_port) + "/");
  EXPECT_EQ(final_status.error, std::nullopt);
  EXPECT_EQ(step_states(final_status), States(6, "ready"));
  // The boot thread lets its reference go when it ends.
  EXPECT_TRUE(wait_until([&] { return sup.use_count() == 1; }));
  EXPECT_TRUE(sup->dashboard_child.lock()->has_value());
}

TEST(StartServicesTest, ReadyLinesOutOfOrderAndNoneAtAll) {
  struct Case {
    const char* name;
    std::string stdout_text;
    States after_output;  // before the stack exits
  };
  const Case cases[] = {
      {"out of order", "sensing: up\ningress: up\n", {"ready", "starting", "starting", "pending", "pending", "pending"}},
      {"core starts nothing", "core: up\n", {"starting", "pending", "pending", "pending", "ready", "pending"}},
      {"none", "starting things\nIngress: up\n", {"starting", "pending", "pending", "pending", "pending", "pending"}},
      {"crlf and no final feed", "ingress: up\r\nsensing: up", {"ready", "ready", "starting", "pending", "pending", "pending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py",
               "import os, sys, time\n"
               "os.write(1, " + py_bytes(c.stdout_text) + ")\n"
               "os.close(1)\n"
               "while not os.path.exists(os.path.join(os.environ['VORNELL_DATA_DIR'], 'go')):\n"
               "    time.sleep(0.01)\n");
    write_file(paths.app_dir / "nav_web.py", kListeningDashboard);
    auto sup = make_supervisor(paths, fast_config());
    std::thread boot([sup] { start_services(sup); });
    LauncherStatus seen;
    EXPECT_TRUE(wait_until([&] {
      seen = launcher_status_snapshot(*sup);
      return step_states(seen) == c.after_output;
    })) << launcher_status_json(seen);
    write_file(paths.data_dir / "go", "");
    boot.join();
    seen = launcher_status_snapshot(*sup);
    EXPECT_TRUE(seen.ready) << launcher_status_json(seen);
    EXPECT_EQ(step_states(seen), States(6, "ready"));
  }
}

struct FailureCase {
  const char* name;
  std::string stack;      // stack.py source
  std::string dashboard;  // nav_web.py source
  bool missing_python;
  std::string message;
  std::string error;  // "<port>" and "<python>" are filled in
  States states;
  // Enough for the interpreter to start and end on a loaded machine where
  // the case waits for the dashboard to end.
  int attempts = 5;
};

std::string fill(std::string text, const AppConfig& config, const LauncherPaths& paths) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"<port>", std::to_string(config.dashboard_port)},
                            {"<python>", paths.python_exe.string()}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

TEST(StartServicesTest, EachFailureShowsItsTitleAndDetail) {
  const std::string ready_all =
      "for s in ['ingress', 'sensing', 'sensing_ui', 'world', 'core']:\n    print(s + ': up')\n";
  // Removes the interpreter link after the stack has started, so that only
  // the dashboard cannot be started.
  const std::string remove_python = "import os, sys\nos.remove(os.path.join(os.environ['VORNELL_APP_DIR'], '..', 'bin', 'python3'))\n";
  const FailureCase cases[] = {
      {"no interpreter", ready_all, kListeningDashboard, true, "Could not launch Python runtime",
       "No such file or directory (os error 2) (<python>)",
       {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"exit code with both streams",
       "import sys\nsys.stderr.write('boom\\n')\nprint('a')\nprint('b')\nsys.exit(3)\n", kListeningDashboard, false,
       "Stack startup failed", "stack.py start exited exit code: 3: boom\na\nb",
       {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"exit code without output", "import sys\nsys.exit(1)\n", kListeningDashboard, false, "Stack startup failed",
       "stack.py start exited exit code: 1: ", {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"after some ready lines", "import sys\nprint('ingress: up')\nprint('sensing: up')\nsys.exit(4)\n",
       kListeningDashboard, false, "Stack startup failed",
       "stack.py start exited exit code: 4: ingress: up\nsensing: up",
       {"ready", "ready", "error", "pending", "pending", "pending"}},
      {"invalid UTF-8 on stderr",
       "import sys\nsys.stderr.buffer.write(b'bad \\xff\\n')\nprint('a')\nsys.exit(2)\n", kListeningDashboard, false,
       "Stack startup failed", "stack.py start exited exit code: 2: a",
       {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"invalid UTF-8 line ends the reading",
       "import sys\nprint('ingress: up')\nsys.stdout.buffer.write(b'\\xff\\n')\nsys.stdout.flush()\n"
       "import time\ntime.sleep(0.3)\nsys.exit(5)\n",
       kListeningDashboard, false, "Stack startup failed", "stack.py start exited exit code: 5: ingress: up",
       {"ready", "error", "pending", "pending", "pending", "pending"}},
      {"killed by a signal", "import os, signal\nprint('x')\nos.kill(os.getpid(), signal.SIGKILL)\n",
       kListeningDashboard, false, "Stack startup failed", "stack.py start exited signal: 9: x",
       {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"dashboard cannot start", remove_python + ready_all, kListeningDashboard, false, "UI server failed to start",
       "No such file or directory (os error 2)", {"ready", "ready", "ready", "ready", "ready", "error"}},
      {"dashboard never opens its port", ready_all, "import time\ntime.sleep(60)\n", false, "UI server timed out",
       "nav_web.py did not open port <port> within 15s.", {"ready", "ready", "ready", "ready", "ready", "error"}},
      {"dashboard exits at once", ready_all, "raise SystemExit(1)\n", false, "UI server failed to start",
       "nav_web.py exited exit code: 1 before it opened port <port>.",
       {"ready", "ready", "ready", "ready", "ready", "error"}, 400},
      {"dashboard killed by a signal", ready_all, "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", false,
       "UI server failed to start", "nav_web.py exited signal: 9 before it opened port <port>.",
       {"ready", "ready", "ready", "ready", "ready", "error"}, 400},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::filesystem::path python = dir.path() / "bin" / "python3";
    if (!c.missing_python) {
      std::filesystem::create_directories(python.parent_path());
      std::filesystem::create_symlink(kPython, python);
    }
    auto paths = fixture_paths(dir.path(), python);
    write_file(paths.app_dir / "stack.py", c.stack);
    write_file(paths.app_dir / "nav_web.py", c.dashboard);
    AppConfig config = fast_config();
    config.port_wait_attempts = c.attempts;
    auto sup = make_supervisor(paths, config);
    start_services(sup);
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.error, fill(c.error, config, paths));
    EXPECT_EQ(status.url, std::nullopt);
    EXPECT_EQ(step_states(status), c.states);
  }
}

TEST(StartServicesTest, ACollectorThreadThatCannotStartShowsTheFailure) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "stack.py", "print('ingress: up')\n");
  write_file(paths.app_dir / "nav_web.py", kListeningDashboard);
  AppConfig config = fast_config();
  // A stack no address space can hold: the system refuses the thread.
  config.output_collector_stack_bytes = std::size_t{1} << 50;
  auto sup = make_supervisor(paths, config);
  start_services(sup);
  const LauncherStatus status = launcher_status_snapshot(*sup);
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.message, "Stack startup failed");
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->rfind("start the output collector: ", 0), 0u) << *status.error;
  EXPECT_EQ(step_states(status), (States{"error", "pending", "pending", "pending", "pending", "pending"}));
}

TEST(StartServicesTest, AFloodOfOutputEndsInABoundedDetail) {
  struct Case {
    const char* name;
    std::string stack;
    std::string detail_end;
    States states;
  };
  const Case cases[] = {
      {"many lines",
       "import sys\n"
       "sys.stderr.write('e' * (3 << 20) + '\\ntraceback tail\\n')\n"
       "for i in range(300000):\n    print(f'line {i}')\n"
       "sys.exit(1)\n",
       "\nline 299999", {"error", "pending", "pending", "pending", "pending", "pending"}},
      {"one endless line",
       "import sys\n"
       "sys.stderr.write('traceback tail\\n')\n"
       "sys.stdout.write('ingress: ' + '\u00e9' * (3 << 20))\n"
       "sys.exit(1)\n",
       "\u00e9\u00e9", {"ready", "error", "pending", "pending", "pending", "pending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py", c.stack);
    write_file(paths.app_dir / "nav_web.py", kListeningDashboard);
    auto sup = make_supervisor(paths, fast_config());
    start_services(sup);
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_EQ(status.message, "Stack startup failed");
    EXPECT_EQ(step_states(status), c.states);
    ASSERT_TRUE(status.error);
    const std::string& detail = *status.error;
    EXPECT_LE(detail.size(), 2 * kRecordedOutputLimit + 100);
    EXPECT_TRUE(is_valid_utf8(detail));
    EXPECT_EQ(detail.rfind("stack.py start exited exit code: 1: ", 0), 0u);
    EXPECT_NE(detail.find("traceback tail\n"), std::string::npos);
    EXPECT_EQ(detail.substr(detail.size() - c.detail_end.size()), c.detail_end);
  }
}

TEST(StartServicesTest, StoppingEndsTheSequenceQuietly) {
  // Set before the start: nothing is started at all.
  {
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py", "open('started', 'w').close()\n");
    auto sup = make_supervisor(paths, fast_config());
    sup->stopping.store(true);
    start_services(sup);
    EXPECT_EQ(launcher_status_snapshot(*sup), initial_launcher_status());
    EXPECT_FALSE(std::filesystem::exists(paths.app_dir / "started"));
  }
  // Set while the port is polled: the sequence ends before the next attempt.
  {
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py", "print('core: up')\n");
    write_file(paths.app_dir / "nav_web.py", "import time\ntime.sleep(60)\n");
    AppConfig config = fast_config();
    config.port_wait_attempts = 100000;
    auto sup = make_supervisor(paths, config);
    std::atomic<bool> done{false};
    std::thread boot([sup, &done] {
      start_services(sup);
      done = true;
    });
    EXPECT_TRUE(wait_until([&] { return launcher_status_snapshot(*sup).message == "Starting local dashboard\u2026"; }));
    sup->stopping.store(true);
    EXPECT_TRUE(wait_until([&] { return done.load(); })) << "the port wait did not see stopping";
    boot.join();
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_EQ(status.message, "Starting local dashboard\u2026");
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(step_states(status), (States{"ready", "ready", "ready", "ready", "ready", "starting"}));
  }
}

// Python that prints every service's ready line and exits 0.
constexpr const char* kAllReadyStack =
    "for s in ['ingress', 'sensing', 'sensing_ui', 'world', 'core']:\n    print(s + ': up')\n";

// Whether a thread of this process is named "vornell-gc".
bool gc_thread_running() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::FILE* f = std::fopen((task.path() / "comm").c_str(), "r");
    if (!f) continue;
    char buffer[32] = {};
    if (std::fgets(buffer, sizeof buffer, f)) comm = buffer;
    std::fclose(f);
    if (comm == "vornell-gc\n") return true;
  }
  return false;
}

TEST(StartServicesTest, PrunesOnlyInTheVersionedLayoutAndOnlyOnceReady) {
  struct Case {
    const char* name;
    bool versioned;
    bool dashboard_opens;
    bool pruned;
  };
  const Case cases[] = {
      {"versioned layout, ready", true, true, true},
      {"side-by-side layout, ready", false, true, false},
      {"versioned layout, dashboard timed out", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    paths.versioned_layout = c.versioned;
    write_file(paths.app_dir / "stack.py", kAllReadyStack);
    write_file(paths.app_dir / "nav_web.py", kGatedDashboard);
    // Leftovers of an interrupted staging, which a prune run removes.
    const auto zip_leftover = paths.install_root / "x.zip.tmp";
    const auto staging_leftover = paths.install_root / "app-0.1.4.staging";
    write_file(zip_leftover, "partial");
    write_file(staging_leftover / "vornell-app", "partial");
    AppConfig config = fast_config();
    config.port_wait_attempts = c.dashboard_opens ? 400 : 10;
    // Long enough to see the thread before it prunes, short for the test.
    config.prune_delay = std::chrono::milliseconds(1000);
    auto sup = make_supervisor(paths, config);
    // Wired as the shell wires it; the hook is the only road to "vornell-gc",
    // so seeing when it runs shows that nothing prunes before the status is ready.
    std::atomic<int> hooked{0};
    std::atomic<bool> hooked_before_ready{false};
    std::thread boot([sup, &hooked, &hooked_before_ready] {
      start_services(sup, [&](const SupervisorPtr& s) {
        ++hooked;
        if (!launcher_status_snapshot(*s).ready) hooked_before_ready = true;
        start_prune_thread(s);
      });
    });

    EXPECT_TRUE(wait_until([&] {
      const auto steps = launcher_status_snapshot(*sup).steps;
      return !steps.empty() && steps.back().state != StepState::pending;
    }));
    if (c.dashboard_opens) write_file(paths.data_dir / "go-dashboard", "");
    boot.join();
    EXPECT_EQ(hooked.load(), c.dashboard_opens ? 1 : 0);
    EXPECT_FALSE(hooked_before_ready.load());
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_EQ(status.ready, c.dashboard_opens) << launcher_status_json(status);

    if (c.pruned) {
      EXPECT_TRUE(wait_until([] { return gc_thread_running(); }));
      EXPECT_TRUE(wait_until([&] {
        return !std::filesystem::exists(zip_leftover) && !std::filesystem::exists(staging_leftover);
      }));
      EXPECT_TRUE(std::filesystem::exists(paths.app_dir));
      EXPECT_TRUE(std::filesystem::exists(paths.data_dir));
      // The thread ends after its one run and lets its reference go.
      EXPECT_TRUE(wait_until([] { return !gc_thread_running(); }));
      EXPECT_TRUE(wait_until([&] { return sup.use_count() == 1; }));
    } else {
      // A prune thread keeps a reference until its run has ended, and its run
      // removes the leftovers: with neither, none was started.
      EXPECT_EQ(sup.use_count(), 1);
      EXPECT_TRUE(std::filesystem::exists(zip_leftover));
      EXPECT_TRUE(std::filesystem::exists(staging_leftover));
    }
  }
}

// A dashboard that joins the port beside a listener of the test's own (both
// with SO_REUSEPORT) once a byte arrives on the named pipe "join-port" next to
// it, and then creates "joined".
constexpr const char* kJoiningDashboard = R"PY(
import os, socket, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "join-port"), "rb") as gate:
    gate.read(1)
port = int(sys.argv[sys.argv.index("--port") + 1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
open(os.path.join(here, "joined"), "w").close()
held = []
while True:
    held.append(s.accept()[0])
)PY";

// A socket listening on 127.0.0.1:port, or -1. Close-on-exec: a copy
// inherited by the dashboard would make it the child's. `share_port` lets a
// dashboard bind the same port while this one still listens.
int listen_on_loopback(std::uint16_t port, bool share_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (share_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) return fd;
  ::close(fd);
  return -1;
}

// The test's listener on the dashboard port, which answers the port wait's
// probes until the second, and hands the port over to the dashboard while
// that probe waits to be accepted: the dashboard listens before the second
// probe is answered, and this listener is gone right after, so the third
// probe is the first that can reach the dashboard, however slowly anything
// starts.
class HandingOverListener {
 public:
  HandingOverListener(std::uint16_t port, std::filesystem::path app_dir)
      : app_dir_(std::move(app_dir)) {
    fd_ = listen_on_loopback(port, true);
    listening_ = fd_ >= 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~HandingOverListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }
  // True once the dashboard listened before the second probe was accepted.
  bool handed_over() const { return handed_over_.load(); }

 private:
  void serve() {
    std::vector<int> held;
    for (int accepted = 0; accepted < 2;) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) {
        if (stopping_) break;
        continue;
      }
      if (accepted == 1 && !hand_over()) break;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      ++accepted;
      // Held until the end, so the probe sees who took it.
      held.push_back(connection);
    }
    ::close(fd_);
    fd_ = -1;
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int connection : held) ::close(connection);
  }

  // Lets the dashboard join and waits until it listens.
  bool hand_over() {
    const std::string gate = (app_dir_ / "join-port").string();
    int writer = -1;
    // A writer opens without blocking only once the dashboard's interpreter
    // has come up and opened the pipe.
    if (!wait_until([&] { return (writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                    std::chrono::seconds(120))) {
      return false;
    }
    const bool written = ::write(writer, "x", 1) == 1;
    ::close(writer);
    if (!written || !wait_until([&] { return std::filesystem::exists(app_dir_ / "joined"); })) return false;
    handed_over_ = true;
    return true;
  }

  std::filesystem::path app_dir_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> handed_over_{false};
  std::thread thread_;
};

TEST(StartServicesTest, APortOpeningBeforeTheLastAttemptStillEndsReady) {
  // The port opens between the second attempt and the third: three attempts
  // end ready, two time out.
  struct Case {
    int attempts;
    bool ready;
  };
  const Case cases[] = {{3, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py", kAllReadyStack);
    write_file(paths.app_dir / "nav_web.py", kJoiningDashboard);
    ASSERT_EQ(::mkfifo((paths.app_dir / "join-port").c_str(), 0600), 0);
    AppConfig config = fast_config();
    config.port_wait_attempts = c.attempts;
    // Only the test's listener closing right after it took the second probe
    // has to happen within this.
    config.port_wait_pause = std::chrono::milliseconds(2000);
    // The second probe waits for the hand-over, which waits for the
    // dashboard's interpreter.
    config.port_accept_timeout = std::chrono::seconds(150);
    std::optional<HandingOverListener> listener(std::in_place, config.dashboard_port, paths.app_dir);
    ASSERT_TRUE(listener->listening());
    auto sup = make_supervisor(paths, config);
    start_services(sup);
    const bool handed_over = listener->handed_over();
    listener.reset();
    ASSERT_TRUE(handed_over) << "the dashboard never joined the port";
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_EQ(status.ready, c.ready) << launcher_status_json(status);
    if (c.ready) {
      EXPECT_EQ(status.message, "Ready");
      EXPECT_EQ(status.url, "http://127.0.0.1:" + std::to_string(config.dashboard_port) + "/");
      EXPECT_EQ(status.error, std::nullopt);
      EXPECT_EQ(step_states(status), States(6, "ready"));
    } else {
      EXPECT_EQ(status.message, "UI server timed out");
      EXPECT_EQ(status.error, "nav_web.py did not open port " + std::to_string(config.dashboard_port) + " within 15s.");
      EXPECT_EQ(step_states(status), (States{"ready", "ready", "ready", "ready", "ready", "error"}));
    }
  }
}

// A listener of the test's own on the dashboard port, recording every byte
// that any connection sends to it.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    fd_ = listen_on_loopback(port, false);
    listening_ = fd_ >= 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    stop();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  int connections() const { return connections_.load(); }
  // Takes every connection still queued and reads it to its end, then stops;
  // what they sent is in received() from then on.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) {
        if (stopping_) return;  // nothing left in the queue
        continue;
      }
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ++connections_;
      // The probe closes at once; anything else would show here.
      pollfd waiting{connection, POLLIN, 0};
      char buffer[4096];
      while (::poll(&waiting, 1, 200) > 0) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(connection);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A dashboard served from :: only, as IPV6_V6ONLY (or the system's default) makes it.
constexpr const char* kV6OnlyDashboard = R"PY(
import socket, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", port))
s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
)PY";

TEST(StartServicesTest, AnotherProgramListeningOnThePortIsNeverTakenForTheDashboard) {
  struct Case {
    const char* name;
    std::string dashboard;
    std::string message;
    std::string error;
    int attempts;  // plenty where the dashboard is to end first
  };
  const Case cases[] = {
      {"the dashboard cannot bind and ends", kListeningDashboard, "UI server failed to start",
       "nav_web.py exited exit code: 1 before it opened port <port>.", 400},
      {"the dashboard runs on without a listener", "import time\ntime.sleep(60)\n", "UI server timed out",
       "nav_web.py did not open port <port> within 15s.", 20},
      // Connections to 127.0.0.1 never reach a v6-only listener on ::.
      {"the dashboard listens v6-only on ::", kV6OnlyDashboard, "UI server timed out",
       "nav_web.py did not open port <port> within 15s.", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "stack.py", kAllReadyStack);
    write_file(paths.app_dir / "nav_web.py", c.dashboard);
    AppConfig config = fast_config();
    config.port_wait_attempts = c.attempts;
    ForeignListener foreign(config.dashboard_port);
    ASSERT_TRUE(foreign.listening());
    auto sup = make_supervisor(paths, config);

    start_services(sup);

    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_FALSE(status.ready) << launcher_status_json(status);
    EXPECT_EQ(status.url, std::nullopt);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.error, fill(c.error, config, paths));
    EXPECT_EQ(step_states(status), (States{"ready", "ready", "ready", "ready", "ready", "error"}));
    // Probed, but sent nothing, the token least of all.
    EXPECT_TRUE(wait_until([&] { return foreign.connections() > 0; }));
    foreign.stop();
    EXPECT_EQ(foreign.received().find(sup->ui_token), std::string::npos);
    EXPECT_EQ(foreign.received(), "");
  }
}

// A run for the same data folder that died with its job's watchdog left its
// dashboard holding the port; the next start ends it and comes up.
TEST(StartServicesTest, AStackLeftByADeadRunForTheSameDataFolderIsEndedFirst) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "stack.py", kAllReadyStack);
  write_file(paths.app_dir / "nav_web.py", kListeningDashboard);
  const AppConfig config = fast_config();
  platform::JobOptions same_folder;
  same_folder.owner = unique_job_owner();
  // The dead run's job: nothing of it ends this one, as with a killed
  // program and watchdog.
  auto stale_job = platform::new_kill_on_close_job(same_folder);
  ASSERT_TRUE(stale_job);
  platform::LaunchOptions stale_dashboard;
  stale_dashboard.program = kPython;
  stale_dashboard.args = {(paths.app_dir / "nav_web.py").string(), "--port", std::to_string(config.dashboard_port)};
  stale_dashboard.stdin_mode = platform::Stdio::null;
  stale_dashboard.job = stale_job->shared();
  auto stale = platform::launch(stale_dashboard);
  ASSERT_TRUE(stale) << stale.error().render();
  ASSERT_TRUE(wait_until([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.dashboard_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
  })) << "the stale dashboard never listened";

  auto sup = make_supervisor(paths, config, true, {}, same_folder);
  start_services(sup);

  const LauncherStatus status = launcher_status_snapshot(*sup);
  EXPECT_TRUE(status.ready) << launcher_status_json(status);
  auto ended = stale->try_wait();
  EXPECT_TRUE(ended && *ended) << "the stale dashboard still runs";
}

// Serves the port from the process named in argv[1]'s way; every server
// holds what it accepts. A server's listener goes to port argv[2].
constexpr const char* kServerKinds = R"PY(
import os, socket, subprocess, sys, time
how, port = sys.argv[1], int(sys.argv[2])

def serve(family=socket.AF_INET, host="127.0.0.1"):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((host, port))
    s.listen(8)
    return s

def hold(s):
    held = []
    while True:
        held.append(s.accept()[0])

def detach():
    # The classic daemon: fork, new session, fork again; the first two end.
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)

if how == "dual-stack":
    hold(serve(socket.AF_INET6, "::"))
elif how == "reloader":
    # A watcher process whose child serves, as Flask's reloader does.
    subprocess.run([sys.executable, sys.argv[0], "plain", str(port)])
elif how == "pre-fork":
    s = serve()
    for _ in range(3):
        if os.fork() == 0:
            hold(s)
    s.close()
    while True:
        time.sleep(60)
elif how == "daemonised":
    s = serve()
    detach()
    hold(s)
elif how == "plain":
    hold(serve())
)PY";

TEST(StartServicesTest, AServerOfTheJobCountsHoweverTheStackStartedIt) {
  struct Case {
    const char* name;
    std::string stack;      // stack.py source; "<port>" is the dashboard's port
    std::string dashboard;  // nav_web.py source
  };
  // Runs server_kinds.py (beside this script) as the given kind.
  auto run_kind = [](const std::string& kind, bool detached) {
    return "import os, subprocess, sys\n"
           "kinds = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'server_kinds.py')\n"
           "subprocess.Popen([sys.executable, kinds, '" + kind + "', '<port>'], stdin=subprocess.DEVNULL,\n"
           "                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=" +
           (detached ? "True" : "False") + ").wait()\n";
  };
  const std::string ready_all = kAllReadyStack;
  const std::string sleep_forever = "import time\nwhile True:\n    time.sleep(60)\n";
  const Case cases[] = {
      {"a dual-stack listener", ready_all, run_kind("dual-stack", false)},
      {"a reloader whose child serves", ready_all, run_kind("reloader", false)},
      {"pre-forked workers", ready_all, run_kind("pre-fork", false)},
      {"a dashboard that daemonises", ready_all, run_kind("daemonised", false)},
      {"a server that stack.py start leaves running detached", ready_all + run_kind("daemonised", true),
       sleep_forever},
  };
  for (const bool groups_only : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (groups_only ? " (process groups)" : ""));
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    AppConfig config = fast_config();
    write_file(paths.app_dir / "stack.py", fill(c.stack, config, paths));
    write_file(paths.app_dir / "nav_web.py", fill(c.dashboard, config, paths));
    write_file(paths.app_dir / "server_kinds.py", kServerKinds);
    platform::JobOptions job_options;
    job_options.process_groups_only = groups_only;
    auto sup = make_supervisor(paths, config, true, {}, job_options);
    start_services(sup);
    const LauncherStatus status = launcher_status_snapshot(*sup);
    EXPECT_TRUE(status.ready) << launcher_status_json(status);
    EXPECT_EQ(status.message, "Ready");
    sup->job.lock()->reset();
    // Closing the job ends every server, however detached.
    EXPECT_TRUE(wait_until(
        [&] { return !platform::probe_loopback_port(config.dashboard_port, std::chrono::milliseconds(200)); }));
    end_processes_mentioning(dir.path().string());
  }
}

}  // namespace
}  // namespace vornell::testing
