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
  // Pause after each attempt that did not reach the job's server.
  std::chrono::milliseconds pause{180};
};

// Who answered one connection to the port.
enum class PortAnswer {
  nobody,        // refused, or no answer in time
  someone_else,  // a process outside the job serves it
  the_job,       // a process of the job (the dashboard, or one it started) serves it
};

struct DashboardPortChecks {
  // True once the program is shutting down; checked before every attempt.
  std::function<bool()> stopping;
  // Tries one connection to the port, bounded by the time-out, tells who
  // served it, and closes it.
  std::function<PortAnswer(std::chrono::milliseconds timeout)> probe;
  // The child's exit status once it has ended; none while it runs (or when
  // that cannot be told).
  std::function<std::optional<platform::ExitStatus>()> child_ended;
  // Waits between attempts.
  std::function<void(std::chrono::milliseconds)> pause;
};

enum class DashboardPortOutcome {
  open,         // a process of the job answered
  stopped,      // the program is shutting down
  child_ended,  // the child failed before the job's port answered
  timed_out,    // every attempt failed
};

struct DashboardPortWaitResult {
  DashboardPortOutcome outcome = DashboardPortOutcome::timed_out;
  // Set with child_ended.
  std::optional<platform::ExitStatus> exit;
};

// A port counts only when a process of the job serves the connection:
// another program on the port (a second copy of ours with another data
// folder, say) must never be taken for our dashboard. The child itself may
// hand the port on (it daemonises, or the stack runs the server): only a
// child that fails ends the wait early; one that ends well leaves the port
// to whatever it started.
DashboardPortWaitResult wait_for_dashboard_port(const DashboardPortWaitOptions& options,
                                                const DashboardPortChecks& checks);

}  // namespace vornell
