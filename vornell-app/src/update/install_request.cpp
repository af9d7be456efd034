/*
 * Carries the pending update from request_install to a new running version along one of three
 * roads, each run on its own update worker. request_install takes the worker ticket and copies the
 * pending manifest. It sets the status word and label, then picks a road: the full installer, a
 * restart into a staged version, or staging first. On failure a worker hands its ticket back
 * through fail_update_work with a retry label. On success it keeps the ticket, and for the
 * installer road the download folder too, until the program ends through stop_and_exit.
 */
#include "update/install_request.h"

#include "core/service_shutdown.h"
#include "install/install_layout.h"
#include "install/version_text.h"
#include "platform/file_replace.h"
#include "platform/thread.h"
#include "platform/update_helpers.h"
#include "support/file_read.h"
#include "update/background_staging.h"
#include "update/installer_download.h"
#include "update/update_state.h"
#include "update/update_worker.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
namespace layout = install_layout;

// The program ends here: through the framework when it runs, else directly.
void stop_and_exit(Supervisor& sup) {
  // Services are stopped first, whichever of the two exits follows.
  stop_services(sup);
  {
    // The block scopes the lock, so it is released before the direct exit below; a poisoned lock
    // and an empty handle both fall through to that exit.
    auto app = sup.app_handle.lock();
    if (!app.poisoned() && *app) {
      (*app)->exit(0);
      return;
    }
  }
  platform::exit_process_now(0);
}

// Starts a road's worker; without one, the failure shows as the road's own would.
void start_worker(Supervisor& sup, UpdateWorkerTicket ticket, std::function<void(UpdateWorkerTicket)> body,
                  std::string_view retry_label) {
  // A worker that cannot start is reported with the road's own retry label, so it shows the same
  // as a failure inside that road.
  auto started = start_update_worker(ticket, std::move(body));
  if (started) return;
  fail_update_work(sup, std::move(ticket), std::move(started).error().context("start update worker").message(),
                   retry_label);
}

}  // namespace

// Every check runs before current.txt is touched: a bad version text, a missing program under
// app-<version> or a missing launcher leaves the active version unchanged.
Status activate_version(const fs::path& install_root, const std::string& version) {
  if (!parse_semver(version)) return Error("invalid canonical semver for activation: " + version);
  const fs::path program = layout::app_program(layout::app_dir(install_root, version));
  if (!is_file(program)) return Error("staged version missing " + program.string());
  const fs::path launcher = layout::launcher_path(install_root);
  if (!is_file(launcher)) return Error("launcher stub missing " + launcher.string());

  // current.txt.tmp is the helper's temporary name for current.txt; both
  // steps flush to disk, so a power loss leaves the old name or the new one.
  const fs::path current = layout::current_file(install_root);
  if (auto written = platform::write_replacement(current, layout::current_text(version)); !written) {
    return std::move(written).error().context("write current.txt.tmp");
  }
  if (auto swapped = platform::commit_replacement(current); !swapped) {
    return std::move(swapped).error().context("atomically swap current.txt");
  }
  return {};
}

// The launcher is checked here, so a missing stub fails while the program still runs rather than
// after it has ended.
Status spawn_relaunch_helper(const fs::path& install_root) {
  const fs::path launcher = layout::launcher_path(install_root);
  if (!is_file(launcher)) return Error("launcher stub missing " + launcher.string());
  auto helper = platform::launch(platform::relaunch_helper_command(platform::current_process_id(), launcher));
  if (!helper) return std::move(helper).error().context("spawn relaunch helper");
  return {};
}

Status spawn_installer_helper(const fs::path& installer, const fs::path& install_root) {
  auto helper = platform::launch(platform::installer_helper_command(
      platform::current_process_id(), installer, install_root, layout::launcher_path(install_root)));
  if (!helper) return std::move(helper).error().context("spawn silent update helper");
  return {};
}

void restart_into_staged(UpdateWorkerTicket ticket, std::string version, SupervisorPtr sup) {
  Status restarted;
  {
    // Activation and the helper start share one hold of versions_lock, which is released before
    // the program is stopped.
    auto versions = sup->versions_lock.lock();  // taken even when poisoned
    restarted = activate_version(sup->paths.install_root, version);
    if (restarted) restarted = spawn_relaunch_helper(sup->paths.install_root);
  }
  // The ticket goes back, so a later request can start another check or install.
  if (!restarted) {
    fail_update_work(*sup, std::move(ticket), restarted.error().message(), "Restart Failed \u2014 Retry");
    return;
  }
  // Kept until exit, so no other update work can start while the program shuts down.
  std::move(ticket).keep_until_exit();
  stop_and_exit(*sup);
}

void install_with_installer(UpdateWorkerTicket ticket, UpdateManifest manifest, std::string version,
                            SupervisorPtr sup) {
  // download_installer shows its own percentage in the label; the status word stays downloading,
  // as request_install set it.
  auto installer = download_installer(manifest, *sup, version);
  if (!installer) {
    fail_update_work(*sup, std::move(ticket), installer.error().message(), "Update Download Failed \u2014 Retry");
    return;
  }
  // The download percentage is cleared before the status turns to installing.
  set_progress(*sup, std::nullopt);
  set_update_status(*sup, UpdateStatusWord::installing);
  set_update_label(*sup, "Installing v" + version + "\u2026");
  if (auto started = spawn_installer_helper(installer->path, sup->paths.install_root); !started) {
    fail_update_work(*sup, std::move(ticket), started.error().message(), "Update Launch Failed \u2014 Retry");
    return;
  }
  // The helper opens the installer as it starts; from then on its use keeps
  // the folder, and until then this process's hold does.
  std::move(installer->folder).keep_until_exit();
  std::move(ticket).keep_until_exit();
  stop_and_exit(*sup);
}

void request_install(const SupervisorPtr& sup) {
  // When another check or install holds the ticket, try_take yields nothing and the request is
  // dropped.
  auto ticket = UpdateWorkerTicket::try_take(sup);
  if (!ticket) return;

  std::optional<UpdateManifest> manifest;
  {
    // The manifest is copied out under the lock, so the worker never reads pending_update itself;
    // a poisoned lock counts as no pending update.
    auto pending = sup->pending_update.lock();
    if (!pending.poisoned()) manifest = *pending;
  }
  if (!manifest) return;
  const std::string version = manifest->version;

  // For example, a versioned layout whose manifest carries a stage bundle goes past this test: it
  // restarts when that version and runtime id are already staged, and stages otherwise.
  if (!sup->paths.versioned_layout || !manifest->stage) {
    set_update_status(*sup, UpdateStatusWord::downloading);
    set_update_label(*sup, "Downloading v" + version + "\u2026");
    start_worker(
        *sup, std::move(*ticket),
        [manifest = std::move(*manifest), version, sup](UpdateWorkerTicket held) mutable {
          install_with_installer(std::move(held), std::move(manifest), version, sup);
        },
        "Update Download Failed \u2014 Retry");
  } else if (is_version_staged(sup->paths.install_root, version, manifest->stage->runtime_id)) {
    set_progress(*sup, std::nullopt);
    set_update_status(*sup, UpdateStatusWord::installing);
    set_update_label(*sup, "Restarting to v" + version + "\u2026");
    start_worker(
        *sup, std::move(*ticket),
        [version, sup](UpdateWorkerTicket held) { restart_into_staged(std::move(held), version, sup); },
        "Restart Failed \u2014 Retry");
  } else {
    set_update_status(*sup, UpdateStatusWord::downloading);
    set_update_label(*sup, "Downloading v" + version + "\u2026");
    start_worker(
        *sup, std::move(*ticket),
        [manifest = std::move(*manifest), sup](UpdateWorkerTicket held) mutable {
          staging_thread(std::move(held), std::move(manifest), sup);
        },
        "Update v" + version + " Failed \u2014 Retry");
  }
}

}  // namespace vornell
