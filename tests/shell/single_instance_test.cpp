#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "framework/gtk/gtk_backend.h"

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
      const int fd = ::accept4(first.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);  // read nothing, answer nothing
    }
  });

  const InstanceLock second = claim_single_instance(key);
  EXPECT_EQ(second.claim, InstanceClaim::handed_over);
  EXPECT_EQ(second.listen_fd, -1);

  done = true;
  ::shutdown(first.listen_fd, SHUT_RDWR);  // wakes the accept
  stalled.join();
  ::close(first.listen_fd);

  // Once the name is free, the next start is the first instance again.
  const InstanceLock next = claim_single_instance(key);
  EXPECT_EQ(next.claim, InstanceClaim::first);
  ::close(next.listen_fd);
}

}  // namespace
}  // namespace vornell::framework::gtk
