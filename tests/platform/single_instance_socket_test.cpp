/*
 * Checks the single-instance name claim over a socket. The first claimer of a key gets a listening
 * handle. A later claim of the same key connects to it and hands over its working folder and
 * arguments, which accept_hand_over passes to a callback on a server thread. Each key carries the
 * process id, so parallel test runs never share a name.
 */
#include "platform/single_instance_socket.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_read.h"

namespace vornell::testing {
namespace {

std::string key_for(const std::string& name) {
  return "single-instance-socket-test-" + name + "-" + std::to_string(::getpid());
}

// What a hand-over from this process carries: its arguments after the program.
std::vector<std::string> own_args() {
  // /proc/self/cmdline is NUL-separated. Parsing starts after the first NUL to skip the program,
  // and stops when only a trailing NUL remains. For example, "prog\0-a\0b\0" gives {"-a", "b"}. An
  // unreadable file gives an empty list.
  auto cmdline = read_file_bytes("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!cmdline) return args;
  std::size_t start = cmdline->find('\0');
  while (start != std::string::npos && start + 1 < cmdline->size()) {
    const std::size_t end = cmdline->find('\0', start + 1);
    args.push_back(cmdline->substr(start + 1, end - start - 1));
    start = end;
  }
  return args;
}

TEST(SingleInstanceSocketTest, ASecondClaimOfOneKeyHandsOverToTheFirst) {
  const std::string key = key_for("same");
  const platform::InstanceNameClaim first = platform::claim_instance_name(key);
  ASSERT_EQ(first.role, platform::InstanceRole::first);
  ASSERT_GE(first.listen_handle, 0);

  std::optional<platform::InstanceHandOver> received;
  // The server thread blocks in accept_hand_over until one hand-over arrives, then stores it for
  // checking after join.
  std::thread server([&] {
    platform::accept_hand_over(first.listen_handle,
                               [&](platform::InstanceHandOver hand_over) { received = std::move(hand_over); });
  });

  const platform::InstanceNameClaim second = platform::claim_instance_name(key);
  EXPECT_EQ(second.role, platform::InstanceRole::handed_over);
  EXPECT_EQ(second.listen_handle, platform::kNoSocket);
  // A failed hand-over leaves the server waiting: one more start releases it.
  if (second.role != platform::InstanceRole::handed_over) platform::claim_instance_name(key);
  server.join();

  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->working_dir, std::filesystem::current_path().string());
  // The hand-over must carry this process's own folder and arguments, as own_args rebuilds them.
  EXPECT_EQ(received->args, own_args());
  ::close(first.listen_handle);
}

// Two keys must each be claimed as first, with different listening handles. Only valid handles are
// closed.
TEST(SingleInstanceSocketTest, ADifferentKeyIsAnInstanceOfItsOwn) {
  const platform::InstanceNameClaim one = platform::claim_instance_name(key_for("one"));
  const platform::InstanceNameClaim other = platform::claim_instance_name(key_for("other"));
  EXPECT_EQ(one.role, platform::InstanceRole::first);
  EXPECT_EQ(other.role, platform::InstanceRole::first);
  EXPECT_NE(one.listen_handle, other.listen_handle);
  if (one.listen_handle >= 0) ::close(one.listen_handle);
  if (other.listen_handle >= 0) ::close(other.listen_handle);
}

}  // namespace
}  // namespace vornell::testing
