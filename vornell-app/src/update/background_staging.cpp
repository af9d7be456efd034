#include "update/background_staging.h"

#include <cstdio>

#include "install/install_layout.h"
#include "install/version_text.h"
#include "platform/executable_file.h"
#include "platform/file_replace.h"
#include "platform/install_names.h"
#include "support/file_read.h"
#include "support/file_write.h"
#include "update/artifact_download.h"
#include "update/bundle_contents.h"
#include "update/manifest_verification.h"
#include "update/update_state.h"
#include "update/rename_with_retries.h"
#include "update/zip_extraction.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
namespace layout = install_layout;

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void show_ready(Supervisor& sup, const std::string& version) {
  set_progress(sup, std::nullopt);
  set_update_status(sup, UpdateStatusWord::ready);
  set_update_label(sup, "Restart to Update (v" + version + " Ready)");
}

// Renames a complete staging folder into place. Its contents reach the disk
// before the rename and the rename before success, so that after a power loss
// the final name holds the whole folder or is absent.
Status commit_staged_folder(const fs::path& staging, const fs::path& final_path) {
  if (auto flushed = platform::flush_tree(staging); !flushed) return flushed;
  if (auto renamed = rename_with_retries(staging, final_path); !renamed) return renamed;
  return platform::flush_folder(final_path.parent_path());
}

// Downloads one bundle and unpacks it into its staging folder; the zip is gone afterwards.
Status fetch_and_unpack(Supervisor& sup, const std::string& version, std::string_view url,
                        std::string_view sha256, std::uint64_t bytes, const fs::path& zip,
                        const fs::path& staging, std::string_view download_phase,
                        std::string_view extract_phase) {
  remove_tree(staging);
  auto downloaded = download_artifact(
      url, zip, sha256, bytes,
      [&](std::uint64_t done, std::uint64_t total) { report_progress(sup, version, download_phase, done, total); },
      download_options(sup.config));
  if (!downloaded) return downloaded;
  report_progress(sup, version, extract_phase, bytes, bytes);
  auto extracted = extract_zip_safely(zip, staging);
  remove_file(zip);
  return extracted;
}

Status stage_runtime(Supervisor& sup, const std::string& version, const StageBundle& stage) {
  const fs::path root = sup.paths.install_root;
  const fs::path runtime = layout::runtime_dir(root, stage.runtime_id);
  // Shared with an earlier release; an interpreter that cannot run is fetched again.
  if (platform::may_execute(layout::runtime_interpreter(runtime))) return {};

  const fs::path staging = layout::staging_path(runtime);
  auto unpacked = fetch_and_unpack(sup, version, stage.runtime_url, stage.runtime_sha256, stage.runtime_bytes,
                                   layout::zip_tmp_path(runtime), staging, "downloading_runtime",
                                   "extracting_runtime");
  if (!unpacked) return unpacked;
  if (missing_runtime_file(staging)) {
    remove_tree(staging);
    return Error("staged runtime missing " + std::string(platform::interpreter_display_name()));
  }
  if (auto unrunnable = unrunnable_runtime_file(staging)) {
    remove_tree(staging);
    return Error("staged runtime " + *unrunnable + " is not executable");
  }
  if (exists_following_links(runtime)) remove_tree(runtime);
  if (auto committed = commit_staged_folder(staging, runtime); !committed) {
    return std::move(committed).error().context("commit staged runtime dir");
  }
  return {};
}

Status stage_app(Supervisor& sup, const std::string& version, const StageBundle& stage) {
  const fs::path app = layout::app_dir(sup.paths.install_root, version);
  const fs::path staging = layout::staging_path(app);
  auto unpacked = fetch_and_unpack(sup, version, stage.app_url, stage.app_sha256, stage.app_bytes,
                                   layout::zip_tmp_path(app), staging, "downloading_app", "extracting_app");
  if (!unpacked) return unpacked;
  if (missing_app_file(staging)) {
    remove_tree(staging);
    return Error("staged app missing " + std::string(platform::main_program_file_name()) + " or " +
                 std::string(layout::kStackScript));
  }
  // Committed and activated, it would never start again: no running version
  // would be left to fetch a mended release.
  if (auto unrunnable = unrunnable_app_file(staging)) {
    remove_tree(staging);
    return Error("staged app " + *unrunnable + " is not executable");
  }
  if (auto written = write_file_bytes(layout::runtime_file(staging), layout::runtime_text(stage.runtime_id));
      !written) {
    // Most likely the disk is full: the unpacked app would keep it so.
    remove_tree(staging);
    return std::move(written).error().context("write runtime.txt in staged app");
  }
  if (exists_following_links(app)) remove_tree(app);
  if (auto committed = commit_staged_folder(staging, app); !committed) {
    return std::move(committed).error().context("commit staged app dir");
  }
  return {};
}

Status download_and_commit(Supervisor& sup, const UpdateManifest& manifest) {
  if (auto verified = verify_manifest(manifest, UpdateTrust::from_config(sup.config)); !verified) {
    return verified;
  }
  if (!manifest.stage) return Error("manifest has no background stage bundle");
  if (manifest.version == sup.config.version) return Error("refusing to overwrite currently running version");
  // The runtime goes first, so a committed app folder never names a missing runtime.
  if (auto runtime = stage_runtime(sup, manifest.version, *manifest.stage); !runtime) return runtime;
  return stage_app(sup, manifest.version, *manifest.stage);
}

}  // namespace

bool is_version_staged(const fs::path& root, std::string_view version, std::string_view runtime_id) {
  if (!parse_semver(version) || !is_valid_runtime_id(runtime_id)) return false;
  const fs::path app = layout::app_dir(root, version);
  if (!platform::may_execute(layout::app_program(app)) || !is_file(layout::stack_script(app))) return false;
  auto named = layout::read_layout_text(layout::runtime_file(app));
  if (!named || *named != runtime_id) return false;
  return platform::may_execute(layout::runtime_interpreter(layout::runtime_dir(root, runtime_id)));
}

void stage_update(Supervisor& sup, const UpdateManifest& manifest) {
  // Waits for pruning or a restart; a poisoned lock only means an earlier run failed.
  auto versions = sup.versions_lock.lock();
  const std::string& version = manifest.version;

  if (manifest.stage && is_version_staged(sup.paths.install_root, version, manifest.stage->runtime_id)) {
    show_ready(sup, version);
    return;
  }

  set_update_status(sup, UpdateStatusWord::downloading);
  set_update_label(sup, "Downloading v" + version + " (0%)\u2026");

  if (auto staged = download_and_commit(sup, manifest); !staged) {
    // The status shows only the outermost text; the log keeps the cause below
    // it, such as the system's reason for a failed write.
    std::fprintf(stderr, "Vornell update: staging v%s failed: %s\n", version.c_str(), staged.error().render().c_str());
    std::fflush(stderr);
    show_update_failure(sup, staged.error().message(), "Update v" + version + " Failed \u2014 Retry");
    return;
  }
  show_ready(sup, version);
}

void staging_thread(UpdateWorkerTicket ticket, UpdateManifest manifest, SupervisorPtr sup) {
  stage_update(*sup, manifest);
  static_cast<void>(ticket);  // given back on return, also when staging throws
}

}  // namespace vornell
