#include "core/service_shutdown.h"

#include <chrono>
#include <thread>

#include "core/python_command.h"

namespace vornell {
namespace {

constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
// Saves never wait on odd files, so this only bounds a very slow disk.
constexpr auto kSettingsSaveWait = std::chrono::milliseconds(2000);

void run_stack_stop(Supervisor& sup) {
  auto cmd = python_command(sup, "stack.py", {"stop"});
  cmd.stdout_mode = platform::Stdio::null;
  cmd.stderr_mode = platform::Stdio::null;
  auto stop = platform::launch(cmd);
  if (!stop) return;
  const auto deadline = std::chrono::steady_clock::now() + sup.config.stop_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = stop->try_wait();
    if (exited && *exited) break;
    std::this_thread::sleep_for(kStopPollInterval);
  }
  // Killed whether or not it has ended; a reaped child is left alone.
  (void)stop->kill();
}

}  // namespace

void stop_services(Supervisor& sup) {
  if (sup.stopping.exchange(true)) return;

  run_stack_stop(sup);

  {
    auto slot = sup.dashboard_child.lock();
    if (!slot.poisoned()) {
      if (auto dashboard = std::exchange(*slot, std::nullopt)) {
        (void)dashboard->kill();
        (void)dashboard->wait();
      }
    }
  }

  {
    auto job = sup.job.lock();
    if (!job.poisoned()) {
      if (auto taken = std::exchange(*job, std::nullopt)) taken->close();
    }
  }

  // Saves run on their own threads; the process ends right after this.
  (void)sup.settings_saves->wait_for_saves(kSettingsSaveWait);
}

}  // namespace vornell
