/*
 * Checks what platform::launch and its companions promise, by running real children and reading
 * back what they saw. Most launch tests run a Python probe that prints one JSON line. run_probe
 * pipes and drains its output, parses the report and only then reaps the child, so every assertion
 * works on a finished process. The other tests cover process groups, sessions and inherited
 * descriptors, path search, start failures, signal state, waiting and killing, process ancestry,
 * exit-status text, named threads and the loopback port probe.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform/net.h"
#include "platform/thread.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

using platform::ExitStatus;
using platform::LaunchOptions;
using platform::Stdio;

// Reports what the child sees as one JSON line.
constexpr const char* kProbe = R"PY(
import json, os, sys
print(json.dumps({
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "home": os.environ.get("HOME"),
    "added": os.environ.get("VORNELL_PROBE_ADDED"),
    "own_group": os.getpgid(0) == os.getpid(),
    "own_session": os.getsid(0) == os.getpid(),
    "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
    "stdin": sys.stdin.read() if not sys.stdin.closed else None,
}))
print("to stderr", file=sys.stderr)
)PY";

// Appends 4096-byte chunks until a read returns zero, which is end of input, or fails. A failed
// read ends the loop quietly with whatever was gathered so far. For example, 5000 bytes arrive as
// 4096, then 904, then a zero read.
std::string read_all(platform::PipeReader& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

// report holds the parsed stdout line and stays null if launch failed. stderr_text stays empty
// unless the caller piped stderr.
struct Probe {
  nlohmann::json report;
  std::string stderr_text;
  ExitStatus status;
};

// Forces stdout to a pipe and drains it to end of input before waiting, so the child is never left
// blocked writing into a full pipe. If launch fails, a test failure is recorded and a default
// Probe comes back, whose null report makes the callers' is_object checks fail.
Probe run_probe(LaunchOptions options) {
  options.stdout_mode = Stdio::pipe;
  auto child = platform::launch(options);
  EXPECT_TRUE(child) << (child ? "" : child.error().render());
  if (!child) return {};
  Probe probe;
  auto out = child->take_stdout();
  const std::string text = read_all(*out);
  // An empty result means stderr was not piped, and the read is skipped.
  if (auto err = child->take_stderr()) probe.stderr_text = read_all(*err);
  // With exceptions turned off, bad output becomes a discarded value rather than a throw.
  // is_object is then false.
  probe.report = nlohmann::json::parse(text, nullptr, false);
  probe.status = *child->wait();
  return probe;
}

// Arguments holding spaces, quotes, a "$HOME" text, an empty string and "*" must arrive byte for
// byte, which shows no shell expands them. The env entries must replace HOME and add a new
// variable.
TEST(LaunchTest, PassesArgumentsFolderAndEnvironmentUnchanged) {
  ScratchDir dir;
  write_file(dir.path() / "probe.py", kProbe);
  const std::filesystem::path work = dir.path() / "work folder";
  std::filesystem::create_directories(work);

  LaunchOptions options;
  options.program = kPython;
  // The first argument is the script itself. The probe's sys.argv[1:] drops it, so the expected
  // list starts at "two words".
  options.args = {(dir.path() / "probe.py").string(), "two words", "\"quoted\" $HOME", "", "*"};
  options.current_dir = work;
  options.env = {{"HOME", "/replaced home"}, {"VORNELL_PROBE_ADDED", "yes"}};
  options.stdin_mode = Stdio::null;
  options.stderr_mode = Stdio::pipe;
  const Probe probe = run_probe(options);

  ASSERT_TRUE(probe.report.is_object());
  EXPECT_EQ(probe.report["argv"], nlohmann::json({"two words", "\"quoted\" $HOME", "", "*"}));
  EXPECT_EQ(probe.report["cwd"], work.string());
  EXPECT_EQ(probe.report["home"], "/replaced home");
  EXPECT_EQ(probe.report["added"], "yes");
  // A null stdin reads as an empty string, not as a closed stream.
  EXPECT_EQ(probe.report["stdin"], "");
  EXPECT_EQ(probe.stderr_text, "to stderr\n");
  // Without own_process_group, the child stays in the test's group.
  EXPECT_EQ(probe.report["own_group"], false);
  EXPECT_EQ(probe.status.text(), "exit code: 0");
}

TEST(LaunchTest, GroupsSessionsAndInheritedDescriptors) {
  ScratchDir dir;
  write_file(dir.path() / "probe.py", kProbe);
  // An fd of ours without close-on-exec, as a careless library might open.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Zero to two are taken by stdio, so a fresh descriptor must be at least three. This makes it
  // one the child would list if it leaked.
  ASSERT_GE(leaky, 3);

  struct Case {
    const char* name;
    bool own_group;
    bool detached;
  };
  // detached is expected to bring a session of its own and, with it, a group of its own. own group
  // alone brings no new session.
  for (const Case& c : {Case{"plain", false, false}, Case{"own group", true, false}, Case{"detached", false, true}}) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    options.program = kPython;
    options.args = {(dir.path() / "probe.py").string()};
    options.stdin_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    options.own_process_group = c.own_group;
    options.detached = c.detached;
    const Probe probe = run_probe(options);
    ASSERT_TRUE(probe.report.is_object());
    // A session leader also leads its own process group, so detached counts as its own group too.
    EXPECT_EQ(probe.report["own_group"], c.own_group || c.detached);
    EXPECT_EQ(probe.report["own_session"], c.detached);
    // 0-2 and the one listdir itself opens; nothing of ours.
    EXPECT_EQ(probe.report["fds"].size(), 4u) << probe.report["fds"].dump();
  }
  ::close(leaky);
}

// The first two PATH entries do not exist: "empty" is never created. Finding python3 therefore
// means skipping them and going on to /usr/bin.
TEST(LaunchTest, FindsBareNamesOnTheSearchPath) {
  ScratchDir dir;
  write_file(dir.path() / "probe.py", kProbe);
  LaunchOptions options;
  options.program = "python3";
  options.args = {(dir.path() / "probe.py").string()};
  options.env = {{"PATH", "/nonexistent:" + (dir.path() / "empty").string() + ":/usr/bin"}};
  options.stderr_mode = Stdio::null;
  const Probe probe = run_probe(options);
  EXPECT_TRUE(probe.status.success());
}

// A failed start must come back from launch as an error, rendered as the system message followed
// by the errno value.
TEST(LaunchTest, StartFailuresCarryTheSystemError) {
  ScratchDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::optional<std::filesystem::path> current_dir;
    std::string expected;
  };
  // The same errno 2 covers a missing file, a bare name absent from the path, an empty program and
  // a missing working folder. A file without execute permission gives errno 13.
  const Case cases[] = {
      {"missing path", dir.path() / "no-python", std::nullopt, "No such file or directory (os error 2)"},
      {"bare name not on the path", "vornell-no-such-program", std::nullopt, "No such file or directory (os error 2)"},
      {"not executable", dir.path() / "not-executable", std::nullopt, "Permission denied (os error 13)"},
      {"missing current folder", kPython, dir.path() / "gone", "No such file or directory (os error 2)"},
      {"empty program", "", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    options.program = c.program;
    // These arguments never run, because every case is expected to fail before the program starts.
    options.args = {"-c", "pass"};
    options.current_dir = c.current_dir;
    auto child = platform::launch(options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().render(), c.expected);
  }
}

// Does nothing. It gives the test a disposition that is a real handler rather than SIG_IGN or
// SIG_DFL.
void ignore_signal_handler(int) {}

// The child's signal state as the kernel shows it: which of ours stay ignored,
// which are blocked.
TEST(LaunchTest, SignalStateTheChildStartsWith) {
  struct Case {
    const char* name;
    int signal;
    void (*disposition)(int);  // ours while the child starts
    bool ignored_in_child;
  };
  // Expected results: an ignored SIGHUP stays ignored in the child, an ignored SIGPIPE is reset by
  // launch, and a handler cannot survive exec, so the child does not see SIGTERM as ignored.
  const Case cases[] = {
      {"an ignored hang-up passes on", SIGHUP, SIG_IGN, true},
      {"an ignored broken pipe does not", SIGPIPE, SIG_IGN, false},
      {"a handler of ours does not", SIGTERM, ignore_signal_handler, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets our disposition and blocks SIGUSR1 only around the launch call. Both are restored
    // before any ASSERT can return early, so a failure does not leave later tests with changed
    // signal state.
    struct sigaction ours {}, previous {};
    ours.sa_handler = c.disposition;
    ASSERT_EQ(::sigaction(c.signal, &ours, &previous), 0);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    LaunchOptions options;
    // cat reads /proc/self/status, so the report gives the child's own SigIgn and SigBlk hex
    // masks.
    options.program = "cat";
    options.args = {"/proc/self/status"};
    options.stdout_mode = Stdio::pipe;
    auto child = platform::launch(options);

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(c.signal, &previous, nullptr);
    ASSERT_TRUE(child) << child.error().render();
    auto out = child->take_stdout();
    const std::string status = read_all(*out);
    ASSERT_TRUE(child->wait()->success());

    // Finds a line "\nField:\t" and parses the hex text after it. The offset of field size plus 3
    // skips the newline, the colon and the tab. For example, "\nSigIgn:\t0000000000001000" parses
    // to 0x1000. A missing field gives all ones, so the SigBlk check then fails.
    const auto mask_of = [&](const std::string& field) {
      const auto at = status.find("\n" + field + ":\t");
      return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
    };
    // Signal n sits at bit n-1. SIGHUP, signal 1, is bit 0x1.
    const unsigned long long bit = 1ull << (c.signal - 1);
    EXPECT_EQ((mask_of("SigIgn") & bit) != 0, c.ignored_in_child) << status;
    // The child must start with nothing blocked, even though SIGUSR1 was blocked in the launching
    // thread.
    EXPECT_EQ(mask_of("SigBlk"), 0u) << status;
  }
}

// try_wait returns an error-or-optional: an empty optional means the child is still running. kill
// sends SIGKILL, so the status reads "signal: 9".
TEST(ChildTest, WaitTryWaitAndKill) {
  LaunchOptions options;
  options.program = kPython;
  options.args = {"-c", "import time; time.sleep(60)"};
  auto child = platform::launch(options);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9");
  // Once reaped, the same status, and kill leaves the (maybe reused) id alone.
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->text(), "signal: 9");
  EXPECT_TRUE(child->kill());
}

// A process counts as descending from itself, and the test process descends from its parent. The
// reverse direction is false. Once the child is killed and reaped, its id no longer counts as our
// descendant.
TEST(ProcessTreeTest, TellsDescendantsFromEveryoneElse) {
  EXPECT_TRUE(platform::process_descends_from(::getpid(), ::getpid()));
  EXPECT_TRUE(platform::process_descends_from(::getpid(), ::getppid()));
  LaunchOptions options;
  options.program = kPython;
  options.args = {"-c", "import time; time.sleep(60)"};
  auto child = platform::launch(options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(platform::process_descends_from(child->id(), ::getpid()));
  EXPECT_FALSE(platform::process_descends_from(::getpid(), child->id()));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(platform::process_descends_from(child->id(), ::getpid()));
}

TEST(ChildTest, ExitCodesAndSignalsAsText) {
  struct Case {
    const char* code;
    const char* expected;
  };
  // 255 tests the top of the exit-code range. The last case shows a child that killed itself
  // reporting the signal, not an exit code.
  for (const Case& c : {Case{"raise SystemExit(0)", "exit code: 0"}, Case{"raise SystemExit(3)", "exit code: 3"},
                        Case{"raise SystemExit(255)", "exit code: 255"},
                        Case{"import os, signal; os.kill(os.getpid(), signal.SIGTERM)", "signal: 15"}}) {
    SCOPED_TRACE(c.code);
    LaunchOptions options;
    options.program = kPython;
    options.args = {"-c", c.code};
    auto child = platform::launch(options);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), c.expected);
  }
}

// ExitStatus is built as {code, signal}. A code with bit 31 set prints as the hex of its 32-bit
// value, so -1 prints as 0xffffffff, while 0x7fffffff stays decimal.
TEST(ExitStatusTest, TextOfCodesWithTheHighBitInHex) {
  struct Case {
    ExitStatus status;
    const char* expected;
  };
  const Case cases[] = {
      {{0, std::nullopt}, "exit code: 0"},
      {{1, std::nullopt}, "exit code: 1"},
      {{static_cast<int>(0x7fffffff), std::nullopt}, "exit code: 2147483647"},
      {{static_cast<int>(0xC0000005u), std::nullopt}, "exit code: 0xc0000005"},
      {{-1, std::nullopt}, "exit code: 0xffffffff"},
      {{std::nullopt, 9}, "signal: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.status.text(), c.expected);
  }
}

TEST(ThreadTest, NamesStackSizeAndFailures) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
  };
  struct Case {
    platform::ThreadOptions options;
    std::string expected_name;
  };
  // A Linux thread name holds at most 15 characters. "vornell-updater-bridge" is expected to come
  // out as its first 15, "vornell-updater". The stack request is 8u << 20 bytes, which is 8 MiB.
  const Case cases[] = {
      {{"vornell-boot", 0}, "vornell-boot"},
      {{"vornell-updater-bridge", 8u << 20}, "vornell-updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_name);
    // Shared ownership keeps Seen alive for the thread body. join happens before the fields are
    // read, so their writes are visible.
    auto seen = std::make_shared<Seen>();
    auto thread = platform::start_thread(c.options, [seen] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen->name = name;
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &seen->stack);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(seen->name, c.expected_name);
    // A stack size of 0 asks for the default and is not checked.
    if (c.options.stack_size) {
      EXPECT_GE(seen->stack, c.options.stack_size);
    }
  }

  // An exception escaping the thread body is turned into an error from join rather than carried
  // across threads. A second join is refused with its own message.
  auto failing = platform::start_thread({}, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  auto joined = failing->join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().render(), "thread ended by an exception");
  auto twice = failing->join();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().render(), "thread already joined or detached");
}

TEST(ProbeLoopbackPortTest, OpenAndClosedPorts) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, so bind picks a free port and getsockname reads back
  // which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t open_port = ntohs(address.sin_port);

  EXPECT_TRUE(platform::probe_loopback_port(open_port, std::chrono::milliseconds(150)));
  ::close(listener);
  // Once the listener is closed, the same port must be refused within the 150 ms limit, and the
  // error must carry errno 111.
  auto closed = platform::probe_loopback_port(open_port, std::chrono::milliseconds(150));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().render(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace vornell::testing
