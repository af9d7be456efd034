#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/gtk/gtk_backend.h"
#include "platform/single_instance_socket.h"

namespace vornell::framework::gtk {
namespace {

// A first instance that accepts hand-overs but never acknowledges them (it is
// stalled, or ending): a second start must not run beside it.
TEST(SingleInstanceTest, AnUnansweringFirstInstanceStillKeepsASecondStartOut) {
  const std::string key = "single-instance-test-" + std::to_string(::getpid());
  const InstanceLock first = claim_single_instance(key);
  ASSERT_EQ(first.claim, InstanceClaim::first);

  std::atomic<bool> done{false};
  std::thread stalled([&] {
    while (!done) {
      const int fd = ::accept4(first.listen_handle, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);  // read nothing, answer nothing
    }
  });

  const InstanceLock second = claim_single_instance(key);
  EXPECT_EQ(second.claim, InstanceClaim::handed_over);
  EXPECT_EQ(second.listen_handle, platform::kNoSocket);

  done = true;
  ::shutdown(first.listen_handle, SHUT_RDWR);  // wakes the accept
  stalled.join();
  ::close(first.listen_handle);

  // Once the name is free, the next start is the first instance again.
  const InstanceLock next = claim_single_instance(key);
  EXPECT_EQ(next.claim, InstanceClaim::first);
  ::close(next.listen_handle);
}

// Sets (or, for nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string unique_key(const std::string& label) {
  static std::atomic<int> counter{0};
  return "single-instance-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The launch token of the start that hands over reaches the first instance,
// which needs it to be let to raise its window; only short printable tokens
// travel.
TEST(SingleInstanceTest, AHandOverCarriesTheLaunchToken) {
  struct Case {
    const char* label;
    std::optional<std::string> activation_token, startup_id;
    std::string expected;
  };
  const Case cases[] = {
      {"Wayland token", "wl-token-1", std::nullopt, "wl-token-1"},
      {"X11 launch id", std::nullopt, "launcher-42_TIME1234", "launcher-42_TIME1234"},
      {"both: the Wayland token", "wl-token-2", "launcher-43_TIME99", "wl-token-2"},
      {"none", std::nullopt, std::nullopt, ""},
      {"empty token: the launch id", "", "launcher-44_TIME7", "launcher-44_TIME7"},
      {"control character", "wl\x1b[2Jtoken", std::nullopt, ""},
      {"too long", std::string(5000, 'a'), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedEnv token("XDG_ACTIVATION_TOKEN", c.activation_token);
    const ScopedEnv startup("DESKTOP_STARTUP_ID", c.startup_id);
    const std::string key = unique_key("token");
    const platform::InstanceNameClaim first = platform::claim_instance_name(key);
    ASSERT_EQ(first.role, platform::InstanceRole::first);
    auto second = std::async(std::launch::async, [&] { return platform::claim_instance_name(key).role; });
    std::optional<platform::InstanceHandOver> received;
    EXPECT_TRUE(platform::accept_hand_over(
        first.listen_handle, [&](platform::InstanceHandOver hand_over) { received = std::move(hand_over); }));
    EXPECT_EQ(second.get(), platform::InstanceRole::handed_over);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->startup_id, c.expected);
    char cwd[4096];
    EXPECT_EQ(received->working_dir, ::getcwd(cwd, sizeof cwd));
    ::close(first.listen_handle);
  }
}

// A first instance of an older version knows only the hand-over without the
// token and closes unanswered on anything else; a newer start still hands
// over to it instead of waiting or starting beside it.
TEST(SingleInstanceTest, AnOlderFirstInstanceStillTakesTheHandOver) {
  const ScopedEnv token("XDG_ACTIVATION_TOKEN", std::string("wl-token-old"));
  const std::string key = unique_key("older");
  const platform::InstanceNameClaim first = platform::claim_instance_name(key);
  ASSERT_EQ(first.role, platform::InstanceRole::first);
  const std::string older_magic = std::string("vornell-instance-1") + '\0';
  std::atomic<bool> taken{false};
  std::thread older([&] {
    while (!taken) {
      const int fd = ::accept4(first.listen_handle, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string message;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) message.append(buffer, n);
      if (message.rfind(older_magic, 0) == 0) {
        (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
        taken = true;
      }
      ::close(fd);
    }
  });
  EXPECT_EQ(platform::claim_instance_name(key).role, platform::InstanceRole::handed_over);
  EXPECT_TRUE(taken);
  ::shutdown(first.listen_handle, SHUT_RDWR);
  older.join();
  ::close(first.listen_handle);
}

}  // namespace
}  // namespace vornell::framework::gtk
