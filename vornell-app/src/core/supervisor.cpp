#include "core/supervisor.h"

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
  job.unguarded().reset();
}

std::shared_ptr<platform::Job> job_for_new_child(Supervisor& sup) {
  auto job = sup.job.lock();
  if (job.poisoned() || !job->has_value()) return nullptr;
  return (*job)->shared();
}

}  // namespace vornell
