// Who serves the dashboard's port once the program runs, and following it:
// a page that holds the UI token must only ever talk to a server of the job.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/dashboard_port_wait.h"
#include "core/supervisor.h"
#include "platform/process.h"
#include "support/result.h"

namespace vornell {

struct DashboardServer {
  PortAnswer answer = PortAnswer::nobody;
  // The process of the job that served the probe, when one did and it can be named.
  std::optional<platform::ProcessId> holder;
};

// One probe of the dashboard port (sup->config: dashboard_port, the connect
// time-out given, port_accept_timeout): only a process of the job counts,
// or, where the job cannot say, the dashboard child (dashboard_pid, else the
// stored child) and what it started. Where the system cannot tell at all, a
// dashboard child that still runs is the best evidence there is.
DashboardServer find_dashboard_server(Supervisor& sup, std::chrono::milliseconds connect_timeout,
                                      std::optional<platform::ProcessId> dashboard_pid = std::nullopt);

// Whether a process of the job serves the dashboard port now. A server
// that is slow to accept looks like another user's for one probe, so a
// "no" is asked again a few times. Blocks for at most a few seconds.
bool dashboard_served_by_job(Supervisor& sup);

// Called once, on the watch's thread, when the dashboard has stopped.
using DashboardStopped = std::function<void()>;

// Starts the thread "vornell-dashmon", which follows the dashboard from
// "Ready" on: it waits for the process that serves the port to end (the
// dashboard child first), then looks again; once no process of the job
// serves the port, it calls on_stopped and ends. It ends quietly once
// stop_services has begun, and holds no reference to the Supervisor while
// it waits. Fails when the thread cannot be created.
[[nodiscard]] Status start_dashboard_watch(const SupervisorPtr& sup, DashboardStopped on_stopped);

}  // namespace vornell
