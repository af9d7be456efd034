// Waiting for the dashboard child to open its port.
//
// The wait owns the rules (how many attempts, the time-out of each, the pause
// between them, when to give up early); what it asks of the world comes in as
// DashboardPortChecks, so the rules can be tried without a real interpreter.
// Runs on the calling thread (the boot thread) and blocks for at most about
// attempts * (connect_timeout + pause).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/process.h"

namespace vornell {

struct DashboardPortWaitOptions {
  // Connection attempts before the wait gives up.
  int attempts = 80;
  // Bound of each connection attempt.
  std::chrono::milliseconds connect_timeout{150};
  // Pause after each attempt that did not reach the child's listener.
  std::chrono::milliseconds pause{180};
};

struct DashboardPortChecks {
  // True once the program is shutting down; checked before every attempt.
  std::function<bool()> stopping;
  // Tries one connection to the port, bounded by the time-out, and closes it at once.
  std::function<bool(std::chrono::milliseconds timeout)> port_answers;
  // The child's exit status once it has ended; none while it runs (or when
  // that cannot be told).
  std::function<std::optional<platform::ExitStatus>()> child_ended;
  // Whether the listener that answered is the child's (false: another
  // program's). Asked only while the child runs.
  std::function<bool()> listener_is_childs;
  // Waits between attempts.
  std::function<void(std::chrono::milliseconds)> pause;
};

enum class DashboardPortOutcome {
  open,         // the child's listener answered
  stopped,      // the program is shutting down
  child_ended,  // the child ended before its port answered
  timed_out,    // every attempt failed
};

struct DashboardPortWaitResult {
  DashboardPortOutcome outcome = DashboardPortOutcome::timed_out;
  // Set with child_ended.
  std::optional<platform::ExitStatus> exit;
};

// A port that answers counts only while the child still runs and only when the
// listener is the child's: another program on the port (a second copy of
// ours with another data folder, say) must never be taken for our dashboard.
DashboardPortWaitResult wait_for_dashboard_port(const DashboardPortWaitOptions& options,
                                                const DashboardPortChecks& checks);

}  // namespace vornell
