/*
 * Checks which process `probe_loopback_server` names as holding the server's end of a loopback
 * connection, and whether it connected at all. Each case starts Python listeners through
 * `start_python`: directly, one process below the child, or in a separate process. It waits until
 * the port answers, probes it, and matches the holders against the child's process tree with
 * `process_descends_from`. Each process gets its own process group, so `end_group` can kill it
 * together with any grandchild before the next case starts.
 */
#include "platform/loopback_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

using namespace std::chrono_literals;

// Listens at the port in argv[1] on the address in argv[2] (v6-only when
// argv[3] says so) and holds every connection it accepts, as a server
// waiting for a request does; argv[4] "no-accept" takes none at all.
constexpr const char* kServer = R"PY(
import socket, sys, time
host = sys.argv[2]
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
if ":" in host:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if sys.argv[3] == "v6only" else 0)
s.bind((host, int(sys.argv[1])))
s.listen(8)
if sys.argv[4] == "no-accept":
    time.sleep(60)
held = []
while True:
    held.append(s.accept()[0])
)PY";

// Starts the server as a child of its own and waits for it.
constexpr const char* kServerBelow = R"PY(
import subprocess, sys
subprocess.run([sys.executable, "-c"] + sys.argv[1:])
)PY";

// The child for cases where the child serves nothing: it only sleeps, long enough to outlast a
// case, until `end_group` kills it.
constexpr const char* kSleeper = "import time\ntime.sleep(60)\n";

// Launches `kPython` with `args` and records a failed launch as a test failure; whoever gets the
// returned child must end it with `end_group`.
platform::Child start_python(std::vector<std::string> args) {
  platform::LaunchOptions options;
  options.program = kPython;
  options.args = std::move(args);
  // So that the test can end a grandchild with it.
  options.own_process_group = true;
  auto child = platform::launch(options);
  EXPECT_TRUE(child) << child.error().render();
  return std::move(*child);
}

// Makes one TCP connect attempt to [::1]:port and closes the socket either way, so `wait_until`
// can repeat it; `SOCK_CLOEXEC` keeps the descriptor out of children launched meanwhile.
bool connects_to_v6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The negative id sends SIGKILL to the whole process group, so the grandchild that `kServerBelow`
// starts dies too; the child is then waited for and its status ignored.
void end_group(platform::Child& child) {
  ::kill(-child.id(), SIGKILL);
  (void)child.wait();
}

TEST(LoopbackServerTest, NamesWhoHoldsTheServersEndOfTheVeryConnection) {
  enum class Server { child, grandchild, none };
  struct Case {
    const char* name;
    Server server;
    const char* address;
    const char* v6only;
    bool foreign_on_loopback;  // another process listens on 127.0.0.1 too
    bool connected;
    // `connected` and `child_serves` are the expected `answer->connected` and whether any holder
    // descends from the child.
    bool child_serves;
  };
  // A "-" fills the argv slots a case does not use, because `kServer` reads its arguments by
  // position.
  const Case cases[] = {
      {"the child on 127.0.0.1", Server::child, "127.0.0.1", "-", false, true, true},
      {"the child's child on 127.0.0.1", Server::grandchild, "127.0.0.1", "-", false, true, true},
      {"the child on every v4 address", Server::child, "0.0.0.0", "-", false, true, true},
      {"the child dual-stack on ::", Server::child, "::", "dual", false, true, true},
      {"the child v6-only on ::, another process on 127.0.0.1", Server::child, "::", "v6only", true, true, false},
      {"another process only", Server::none, "-", "-", true, true, false},
      {"nobody", Server::none, "-", "-", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    const std::string port_text = std::to_string(port);
    std::optional<platform::Child> foreign;
    if (c.foreign_on_loopback) {
      foreign.emplace(start_python({"-c", kServer, port_text, "127.0.0.1", "-", "accept"}));
      ASSERT_TRUE(wait_until([&] { return static_cast<bool>(platform::probe_loopback_port(port, 200ms)); }));
    }
    // For `Server::none` the switch breaks and the child is `kSleeper`, so `child.id()` still
    // names a live process that holds no listener.
    platform::Child child = [&] {
      switch (c.server) {
        case Server::child: return start_python({"-c", kServer, port_text, c.address, c.v6only, "accept"});
        case Server::grandchild:
          // `kServerBelow` passes `kServer` and the rest on as its own argv, so the listener runs
          // one process below the child; only descent, not equal ids, ties it to the child.
          return start_python({"-c", kServerBelow, kServer, port_text, c.address, c.v6only, "accept"});
        case Server::none: break;
      }
      return start_python({"-c", kSleeper});
    }();
    // The child's listener is up once a connection over v6 or v4 finds it.
    if (c.server != Server::none) {
      EXPECT_TRUE(wait_until([&] {
        auto answer = platform::probe_loopback_server(port, 200ms, 2000ms);
        if (!answer || answer->holders.empty()) return false;
        if (std::string(c.v6only) == "v6only") return true;  // not reachable over v4; see below
        // In every other case the wait also lasts until the first holder is in the child's tree,
        // which covers a grandchild still starting.
        return platform::process_descends_from(answer->holders.front(), child.id());
      })) << "the server never came up";
    }
    // The probe reaches the foreign listener over v4 here, so the child's v6-only listener is
    // confirmed by a direct connect to ::1.
    if (std::string(c.v6only) == "v6only") {
      // Up on ::1 (the one address a v6-only listener on :: takes here).
      EXPECT_TRUE(wait_until([&] { return connects_to_v6_loopback(port); }));
    }

    // This probe runs once, with wider limits than the readiness loop, and its answer is the one
    // the case is judged by.
    auto answer = platform::probe_loopback_server(port, 1000ms, 5000ms);
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_EQ(answer->connected, c.connected);
    const bool child_serves =
        std::any_of(answer->holders.begin(), answer->holders.end(),
                    [&](platform::ProcessId pid) { return platform::process_descends_from(pid, child.id()); });
    EXPECT_EQ(child_serves, c.child_serves);
    if (foreign) {
      // With a foreign listener present, it alone must hold the connection, even though the child
      // also listens on the same port over v6.
      EXPECT_EQ(answer->holders, std::vector<platform::ProcessId>{foreign->id()});
      end_group(*foreign);
    }
    end_group(child);
  }
}

TEST(LoopbackServerTest, AConnectionNobodyAcceptsHasNoHolderOnceTheWaitIsOver) {
  const std::uint16_t port = free_port();
  // With "no-accept", `kServer` listens but sleeps, so connections sit in its backlog of 8 and no
  // process ever accepts them.
  platform::Child child = start_python({"-c", kServer, std::to_string(port), "127.0.0.1", "-", "no-accept"});
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(platform::probe_loopback_port(port, 200ms)); }));
  // The backlog lets the connect succeed, and after the short 300ms last limit no holder has
  // appeared.
  auto answer = platform::probe_loopback_server(port, 1000ms, 300ms);
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_TRUE(answer->connected);
  EXPECT_TRUE(answer->holders.empty());
  end_group(child);
}

// Given the processes that may serve (a job's), the holders are looked for
// among those only: a server outside them is nobody's, one among them is found.
TEST(LoopbackServerTest, LooksForTheHoldersAmongTheCandidatesOnly) {
  const std::uint16_t port = free_port();
  // The bystander is a second live process that holds no listener, so the candidate lists can
  // include a process that is not the server.
  platform::Child server = start_python({"-c", kServer, std::to_string(port), "127.0.0.1", "-", "accept"});
  platform::Child bystander = start_python({"-c", kSleeper});
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(platform::probe_loopback_port(port, 200ms)); }));
  struct Case {
    const char* name;
    std::vector<platform::ProcessId> candidates;
    std::vector<platform::ProcessId> holders;
  };
  const Case cases[] = {
      {"the server among them", {bystander.id(), server.id()}, {server.id()}},
      {"the server not among them", {bystander.id()}, {}},
      {"no candidates at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback replaces the process search with the case's list; with an empty list nothing
    // can be a holder, though the connection still succeeds.
    auto answer = platform::probe_loopback_server(port, 1000ms, 5000ms, [&] {
      return Result<std::vector<platform::ProcessId>>(c.candidates);
    });
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_TRUE(answer->connected);
    EXPECT_EQ(answer->holders, c.holders);
  }
  // A failing candidate list fails the whole probe, and the probe's rendered error carries the
  // callback's message.
  auto failing = platform::probe_loopback_server(port, 1000ms, 5000ms, [] {
    return Result<std::vector<platform::ProcessId>>(Error("cannot list"));
  });
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().render().find("cannot list"), std::string::npos);
  end_group(server);
  end_group(bystander);
}

}  // namespace
}  // namespace vornell::testing
