#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "test_support.h"

namespace vornell::testing {
namespace {

using namespace std::chrono_literals;

// Listens on 127.0.0.1 (or the address in argv[2]) at the port in argv[1].
constexpr const char* kListener = R"PY(
import socket, sys, time
s = socket.socket()
s.bind((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", int(sys.argv[1])))
s.listen(4)
time.sleep(60)
)PY";

// Starts the listener as a child of its own and waits for it.
constexpr const char* kListenerBelow = R"PY(
import subprocess, sys
subprocess.run([sys.executable, "-c", sys.argv[2], sys.argv[1]])
)PY";

constexpr const char* kSleeper = "import time\ntime.sleep(60)\n";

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

// A listening socket of this process on 127.0.0.1:port, closed with the object.
struct OwnListener {
  explicit OwnListener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
  }
  ~OwnListener() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

TEST(ListenerOwnerTest, TellsTheChildsListenersFromEveryoneElses) {
  struct Case {
    const char* name;
    enum { child_listens, grandchild_listens, child_listens_on_any, test_listens, nobody_listens } who;
    bool held;
  };
  const Case cases[] = {
      {"the child's own listener", Case::child_listens, true},
      {"a listener of the child's child", Case::grandchild_listens, true},
      {"the child listening on every address", Case::child_listens_on_any, true},
      {"another process's listener", Case::test_listens, false},
      {"no listener at all", Case::nobody_listens, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    const std::string port_text = std::to_string(port);
    std::optional<OwnListener> own;
    if (c.who == Case::test_listens) {
      own.emplace(port);
      ASSERT_TRUE(own->ok);
    }
    platform::Child child = [&] {
      switch (c.who) {
        case Case::child_listens: return start_python({"-c", kListener, port_text});
        case Case::grandchild_listens: return start_python({"-c", kListenerBelow, port_text, kListener});
        case Case::child_listens_on_any: return start_python({"-c", kListener, port_text, "0.0.0.0"});
        default: return start_python({"-c", kSleeper});
      }
    }();
    if (c.who != Case::nobody_listens) {
      EXPECT_TRUE(wait_until([&] { return static_cast<bool>(platform::probe_loopback_port(port, 200ms)); }));
    }
    auto held = platform::loopback_listener_held_by(port, child.id());
    ASSERT_TRUE(held) << held.error().render();
    EXPECT_EQ(*held, c.held);
    ::kill(-child.id(), SIGKILL);
    (void)child.wait();
  }
}

}  // namespace
}  // namespace vornell::testing
