#include "core/dashboard_port_wait.h"

namespace vornell {

DashboardPortWaitResult wait_for_dashboard_port(const DashboardPortWaitOptions& options,
                                                const DashboardPortChecks& checks) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (checks.stopping()) return {DashboardPortOutcome::stopped, std::nullopt};
    const bool answered = checks.port_answers(options.connect_timeout);
    // Asked after the connection, so that an answer from someone else's
    // listener after our child has died cannot pass.
    if (auto exit = checks.child_ended()) return {DashboardPortOutcome::child_ended, std::move(exit)};
    if (answered && checks.listener_is_childs()) return {DashboardPortOutcome::open, std::nullopt};
    checks.pause(options.pause);
  }
  return {DashboardPortOutcome::timed_out, std::nullopt};
}

}  // namespace vornell
