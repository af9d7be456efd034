// Linux: a handler that sets a flag. Only async-signal-safe work happens in
// it; a lock-free atomic store is.
#include "platform/quit_signals.h"

#include <signal.h>

#include <atomic>

namespace vornell::platform {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_quit_noted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void note_quit(int) { g_quit_noted.store(true); }

}  // namespace

void hold_quit_signals() {
  struct sigaction action {};
  action.sa_handler = note_quit;
  sigemptyset(&action.sa_mask);
  // A system call that the signal interrupts goes on as if nothing happened.
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
}

bool take_held_quit_request() { return g_quit_noted.exchange(false); }

}  // namespace vornell::platform
