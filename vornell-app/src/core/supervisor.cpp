/*
 * Builds the shared Supervisor record and tears it down in a fixed order. It also implements the
 * ticket that admits one update worker at a time. The destructor clears each member by hand, so
 * the job is dropped only after the dashboard child and UI handles. A ticket sets update_busy when
 * taken and clears it on release, running an optional hook first. A moved-from or kept ticket
 * holds no Supervisor, so its release does nothing.
 */
#include "core/supervisor.h"

#include <functional>
#include <utility>

namespace vornell {

Supervisor::Supervisor(AppConfig config_in, LauncherPaths paths_in, LauncherSettings settings_in,
                       LauncherStatus status_in, std::string token_in,
                       std::optional<ReleaseInfo> just_updated_in,
                       std::optional<platform::JobHandle> job_in)
    : config(std::move(config_in)),
      paths(std::move(paths_in)),
      settings(std::move(settings_in)),
      launch_status(std::move(status_in)),
      ui_token(std::move(token_in)),
      just_updated(std::move(just_updated_in)),
      job(std::move(job_in)) {}

Supervisor::~Supervisor() {
  // C++ would destroy members in reverse order; the job must go last.
  paths = {};
  settings.unguarded() = {};
  launch_status.unguarded() = {};
  ui_token.clear();
  pending_update.unguarded().reset();
  update_status.unguarded() = {};
  update_progress.unguarded().reset();
  just_updated.unguarded().reset();
  update_menu_item.unguarded().reset();
  app_handle.unguarded().reset();
  dashboard_child.unguarded().reset();
  // Reset only after dashboard_child above, so the child's handles are closed before the job.
  job.unguarded().reset();
}

std::optional<UpdateWorkerTicket> UpdateWorkerTicket::try_take(const SupervisorPtr& sup) {
  // exchange returns the old value: true means another ticket already holds the admission, and the
  // flag stays set.
  if (sup->update_busy.exchange(true)) return std::nullopt;
  return UpdateWorkerTicket(sup);
}

bool UpdateWorkerTicket::taken(const Supervisor& sup) { return sup.update_busy.load(); }

UpdateWorkerTicket::UpdateWorkerTicket(SupervisorPtr sup) : sup_(std::move(sup)) {}

UpdateWorkerTicket::UpdateWorkerTicket(UpdateWorkerTicket&& other) noexcept
    : sup_(std::move(other.sup_)), before_release_(std::exchange(other.before_release_, nullptr)) {}

UpdateWorkerTicket& UpdateWorkerTicket::operator=(UpdateWorkerTicket&& other) noexcept {
  if (this != &other) {
    release();
    sup_ = std::move(other.sup_);
    before_release_ = std::exchange(other.before_release_, nullptr);
  }
  return *this;
}

UpdateWorkerTicket::~UpdateWorkerTicket() { release(); }

void UpdateWorkerTicket::keep_until_exit() && {
  // Dropping sup_ without touching update_busy leaves the flag set for good; the destructor's
  // release then returns at once.
  sup_.reset();
  before_release_ = nullptr;
}

void UpdateWorkerTicket::run_before_release(std::function<void()> hook) { before_release_ = std::move(hook); }

void UpdateWorkerTicket::release() noexcept {
  if (!sup_) return;
  // The hook is moved out before it runs, so it runs at most once even if release is reached
  // again.
  if (before_release_) std::exchange(before_release_, nullptr)();
  sup_->update_busy.store(false);
  sup_.reset();
}

std::shared_ptr<platform::Job> job_for_new_child(Supervisor& sup) {
  auto job = sup.job.lock();
  // A poisoned lock or no job gives null, so the child starts outside any job rather than failing
  // to start.
  if (job.poisoned() || !job->has_value()) return nullptr;
  return (*job)->shared();
}

}  // namespace vornell
