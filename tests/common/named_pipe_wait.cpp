#include "named_pipe_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "wait_until.h"

namespace vornell::testing {

void poke_fifo(const std::filesystem::path& fifo) {
  for (int mode : {O_RDONLY, O_WRONLY}) {
    const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

bool finishes_without_blocking(const std::function<void()>& work, const std::vector<std::filesystem::path>& fifos) {
  // A writer freed by the poke meets a closed pipe; let that be an error, not the end of the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const bool finished = wait_until([&] { return done.load(); }, std::chrono::seconds(10));
  while (!done.load()) {
    for (const auto& fifo : fifos) poke_fifo(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  return finished;
}

}  // namespace vornell::testing
