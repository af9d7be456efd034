/*
 * Runs the dashboard port wait as a loop over the injected checks. Each attempt looks for
 * shutdown, probes the port, then checks for a failed child before pausing.
 */
#include "core/dashboard_port_wait.h"

namespace vornell {

DashboardPortWaitResult wait_for_dashboard_port(const DashboardPortWaitOptions& options,
                                                const DashboardPortChecks& checks) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (checks.stopping()) return {DashboardPortOutcome::stopped, std::nullopt};
    if (checks.probe(options.connect_timeout) == PortAnswer::the_job) return {DashboardPortOutcome::open, std::nullopt};
    if (auto exit = checks.child_ended(); exit && !exit->success()) {
      return {DashboardPortOutcome::child_ended, std::move(exit)};
    }
    checks.pause(options.pause);
  }
  // Reached only after every attempt failed. A count of zero or below returns timed_out at once,
  // with no probe.
  return {DashboardPortOutcome::timed_out, std::nullopt};
}

}  // namespace vornell
