// The main program's one shared state record.
//
// Built once by the entry and shared through std::shared_ptr; every thread and
// callback holds its own reference. Each mutable member sits under its own
// lock; apart from versions_lock, no code path holds two locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_config.h"
#include "core/launcher_paths.h"
#include "core/launcher_status.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/ui_handles.h"
#include "core/update_manifest.h"
#include "core/update_records.h"
#include "platform/job.h"
#include "platform/process.h"
#include "support/locked.h"

namespace vornell {

struct Supervisor;
using SupervisorPtr = std::shared_ptr<Supervisor>;

// The admission of the one update check or install that may run at a time
// (Supervisor::update_busy). Dropping the ticket gives the admission back, so
// a worker that ends by an exception does not shut out every later one.
// It holds the Supervisor, so the worker that carries it keeps it alive.
class UpdateWorkerTicket {
 public:
  // None while another check or install holds the admission.
  [[nodiscard]] static std::optional<UpdateWorkerTicket> try_take(const SupervisorPtr& sup);

  UpdateWorkerTicket(UpdateWorkerTicket&& other) noexcept;
  UpdateWorkerTicket& operator=(UpdateWorkerTicket&& other) noexcept;
  UpdateWorkerTicket(const UpdateWorkerTicket&) = delete;
  UpdateWorkerTicket& operator=(const UpdateWorkerTicket&) = delete;
  ~UpdateWorkerTicket();

  // Whether a check or install holds the admission now.
  [[nodiscard]] static bool taken(const Supervisor& sup);

  // For a worker whose success ends the program: the admission stays taken,
  // so no check or install starts while the program stops.
  void keep_until_exit() &&;

  // Runs hook on the thread that gives the admission back, just before it
  // does; never when the admission is kept until exit. Replaces an earlier
  // hook. The hook must not throw.
  void run_before_release(std::function<void()> hook);

 private:
  explicit UpdateWorkerTicket(SupervisorPtr sup);
  void release() noexcept;

  SupervisorPtr sup_;  // null once given back, kept or moved from
  std::function<void()> before_release_;
};

struct Supervisor {
  // Build constants and timings; fixed. Tests build records with their own.
  AppConfig config;

  LauncherPaths paths;                                        // fixed
  Locked<LauncherSettings> settings;
  Locked<LauncherStatus> launch_status;
  std::string ui_token;                                       // fixed, never stored or logged
  Locked<std::optional<UpdateManifest>> pending_update;
  Locked<UpdateStatus> update_status;
  Locked<std::optional<UpdateProgress>> update_progress;
  Locked<std::optional<ReleaseInfo>> just_updated;
  Locked<std::shared_ptr<MenuItemHandle>> update_menu_item;  // null until setup
  Locked<std::shared_ptr<AppHandle>> app_handle;             // null until setup
  Locked<std::optional<platform::Child>> dashboard_child;
  Locked<std::optional<platform::JobHandle>> job;

  std::atomic<std::uint16_t> bridge_port{0};  // 0 until the bridge is bound
  Locked<NoData> versions_lock;               // serialises changes to the version folders
  std::atomic<bool> stopping{false};          // set once by stop_services
  // One update check or install at a time; taken and given back only through
  // UpdateWorkerTicket. Public so that tests can read it or hold it.
  std::atomic<bool> update_busy{false};
  // Orders settings saves made outside the settings lock; shared with save workers.
  std::shared_ptr<SettingsSaveOrder> settings_saves = std::make_shared<SettingsSaveOrder>();

  Supervisor(AppConfig config, LauncherPaths paths, LauncherSettings settings,
             LauncherStatus status, std::string ui_token,
             std::optional<ReleaseInfo> just_updated,
             std::optional<platform::JobHandle> job);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Releases the members in declaration order, so that the dashboard's handles
  // are closed before the job, whose close ends the dashboard process.
  ~Supervisor();
};

// The job a child of the stack starts in (LaunchOptions::job), so that it is
// in the job before it runs. Null without a job or with its lock poisoned:
// the child then runs outside any job.
std::shared_ptr<platform::Job> job_for_new_child(Supervisor& sup);

}  // namespace vornell
