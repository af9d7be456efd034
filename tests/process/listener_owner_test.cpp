/*
 * Checks loopback_listener_held_by, which tells whether a loopback listener on a port belongs to a
 * given process. The cases cover a listener in the child, in its child, a listener on every
 * address, and listeners held by the test or by nobody. Python scripts do the listening. Each
 * child leads its own group, so one kill of the group ends any grandchild too.
 */
#include "platform/listener_owner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/loopback_socket.h"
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

// Holds no listener, giving the cases where the child is not the owner.
constexpr const char* kSleeper = "import time\ntime.sleep(60)\n";

// A failed launch is recorded as a test failure before the result is moved out.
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

TEST(ListenerOwnerTest, TellsTheChildsListenersFromEveryoneElses) {
  struct Case {
    const char* name;
    // Each case names who listens on the port and whether the child should count as holding it.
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
    // Close-on-exec, so the child holds no copy of it.
    std::optional<platform::LoopbackListener> own;
    // The test binds before starting the child, so the port is already in use by a process outside
    // the child's tree.
    if (c.who == Case::test_listens) {
      auto bound = platform::LoopbackListener::bind(port);
      ASSERT_TRUE(bound) << bound.error().render();
      own.emplace(std::move(*bound));
    }
    platform::Child child = [&] {
      switch (c.who) {
        case Case::child_listens: return start_python({"-c", kListener, port_text});
        case Case::grandchild_listens: return start_python({"-c", kListenerBelow, port_text, kListener});
        case Case::child_listens_on_any: return start_python({"-c", kListener, port_text, "0.0.0.0"});
        default: return start_python({"-c", kSleeper});
      }
    }();
    // Waits until the port accepts connections, so the ownership query does not race the
    // listener's startup.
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
