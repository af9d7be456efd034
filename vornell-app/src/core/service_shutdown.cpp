#include "core/service_shutdown.h"

#include <chrono>
#include <optional>
#include <thread>

#include "core/python_command.h"

namespace vornell {
namespace {

constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
// Saves never wait on odd files, so this only bounds a very slow disk.
constexpr auto kSettingsSaveWait = std::chrono::milliseconds(2000);

// A job like the stack's (the same owner and kind), or a plain one when the
// stack has none.
std::optional<platform::JobHandle> new_stop_job(Supervisor& sup) {
  platform::JobOptions options;
  {
    auto job = sup.job.lock();
    if (!job.poisoned() && job->has_value()) options = (*job)->options();
  }
  return platform::new_kill_on_close_job(options);
}

// The stop command runs in a job of its own, closed once it has ended or its
// time is up, so that nothing it started (a helper deaf to SIGTERM, say)
// outlives it, as a service manager runs a stop command in its unit.
void run_stack_stop(Supervisor& sup) {
  auto cmd = python_command(sup, "stack.py", {"stop"});
  cmd.stdout_mode = platform::Stdio::null;
  cmd.stderr_mode = platform::Stdio::null;
  auto stop_job = new_stop_job(sup);
  if (stop_job) cmd.job = stop_job->shared();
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
  if (stop_job) stop_job->close();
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
