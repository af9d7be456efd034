#include "core/dashboard_watch.h"

#include <thread>

#include "platform/loopback_server.h"
#include "platform/process.h"
#include "platform/process_exit_watch.h"
#include "platform/thread.h"

namespace vornell {
namespace {

// Probes before a "no" stands.
constexpr int kOwnershipProbes = 3;
// Where no process can be watched (the system cannot say who serves), the
// port is looked at this often instead.
constexpr auto kUnwatchedRecheck = std::chrono::seconds(1);

bool dashboard_runs(Supervisor& sup) {
  auto slot = sup.dashboard_child.lock();
  if (slot.poisoned() || !slot->has_value()) return false;
  auto exited = (*slot)->try_wait();
  return exited && !exited->has_value();
}

std::optional<platform::ProcessId> stored_dashboard_pid(Supervisor& sup) {
  auto slot = sup.dashboard_child.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  return (*slot)->id();
}

// Who may serve the port for us: the job's processes, listed only once the
// server has accepted the probe. None without a job: then every process is
// looked at, and the dashboard child and what it started count.
platform::LoopbackHolderCandidates job_processes(Supervisor& sup) {
  {
    auto job = sup.job.lock();
    if (job.poisoned() || !job->has_value()) return {};
  }
  return [&sup]() -> Result<std::vector<platform::ProcessId>> {
    auto job = sup.job.lock();
    if (job.poisoned() || !job->has_value()) return Error("the job is gone");
    return (*job)->processes();
  };
}

// Whether a process that serves the port is ours: a member of the job. Where
// the job cannot say (none was made, its lock is poisoned, the system cannot
// tell), the dashboard child and what it started are.
bool serves_for_us(Supervisor& sup, platform::ProcessId holder, std::optional<platform::ProcessId> dashboard_pid) {
  {
    auto job = sup.job.lock();
    if (!job.poisoned() && job->has_value()) {
      auto member = (*job)->contains(holder);
      if (member) return *member;
    }
  }
  return dashboard_pid && platform::process_descends_from(holder, *dashboard_pid);
}

// The stored child while it runs. Its id cannot pass to another process
// while the slot is locked: only its Child reaps it.
std::optional<platform::ProcessExitWatch> watch_running_child(Supervisor& sup) {
  auto slot = sup.dashboard_child.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  auto exited = (*slot)->try_wait();
  if (!exited || exited->has_value()) return std::nullopt;
  auto watch = platform::ProcessExitWatch::open((*slot)->id());
  if (!watch) return std::nullopt;
  return std::move(*watch);
}

// The id may have passed to another process between the probe and the
// watch; a second probe that names it again shows the watch is on the server.
std::optional<platform::ProcessExitWatch> watch_holder(Supervisor& sup, std::optional<platform::ProcessId> holder) {
  if (!holder) return std::nullopt;
  auto watch = platform::ProcessExitWatch::open(*holder);
  if (!watch) return std::nullopt;
  const DashboardServer again = find_dashboard_server(sup, sup.config.port_connect_timeout);
  if (again.answer != PortAnswer::the_job || again.holder != holder) return std::nullopt;
  return std::move(*watch);
}

DashboardServer look_at_dashboard(Supervisor& sup) {
  DashboardServer server;
  for (int probe = 0; probe < kOwnershipProbes; ++probe) {
    server = find_dashboard_server(sup, sup.config.port_connect_timeout);
    if (server.answer == PortAnswer::the_job || sup.stopping.load()) break;
  }
  return server;
}

void follow_dashboard(const std::weak_ptr<Supervisor>& weak, const DashboardStopped& on_stopped) {
  std::optional<platform::ProcessExitWatch> watch;
  if (auto sup = weak.lock()) watch = watch_running_child(*sup);
  bool pause = false;  // the first look, without a child to watch, is at once
  for (;;) {
    if (watch) {
      (void)watch->wait();
    } else if (pause) {
      std::this_thread::sleep_for(kUnwatchedRecheck);
    }
    const SupervisorPtr sup = weak.lock();
    if (!sup || sup->stopping.load()) return;
    const DashboardServer server = look_at_dashboard(*sup);
    if (sup->stopping.load()) return;
    if (server.answer != PortAnswer::the_job) {
      on_stopped();
      return;
    }
    watch = watch_holder(*sup, server.holder);
    pause = true;
  }
}

}  // namespace

DashboardServer find_dashboard_server(Supervisor& sup, std::chrono::milliseconds connect_timeout,
                                      std::optional<platform::ProcessId> dashboard_pid) {
  const auto candidates = job_processes(sup);
  auto answer = platform::probe_loopback_server(sup.config.dashboard_port, connect_timeout,
                                                sup.config.port_accept_timeout, candidates);
  // Where the system cannot tell, a dashboard that still runs is the best
  // evidence there is.
  if (!answer) return {dashboard_runs(sup) ? PortAnswer::the_job : PortAnswer::someone_else, std::nullopt};
  if (!answer->connected) return {PortAnswer::nobody, std::nullopt};
  if (!dashboard_pid) dashboard_pid = stored_dashboard_pid(sup);
  for (const platform::ProcessId holder : answer->holders) {
    // Holders found among the job's own processes are the job's.
    if (candidates || serves_for_us(sup, holder, dashboard_pid)) return {PortAnswer::the_job, holder};
  }
  return {PortAnswer::someone_else, std::nullopt};
}

bool dashboard_served_by_job(Supervisor& sup) { return look_at_dashboard(sup).answer == PortAnswer::the_job; }

Status start_dashboard_watch(const SupervisorPtr& sup, DashboardStopped on_stopped) {
  return platform::start_detached_thread(
      {.name = "vornell-dashmon"},
      [weak = std::weak_ptr<Supervisor>(sup), on_stopped = std::move(on_stopped)] {
        follow_dashboard(weak, on_stopped);
      });
}

}  // namespace vornell
