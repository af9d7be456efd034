/*
 * Builds a versioned install root and a local HTTPS update host for the staging and install tests.
 * The constructor lays out a running 0.1.3 install, with its current.txt, runtime.txt and
 * executable program and interpreter, loads a release key from the test keys folder, and points
 * TMPDIR at a scratch folder until the destructor restores it. supervisor() builds a Supervisor
 * that trusts the host's CA and that key and records app exits and tray labels. The publish
 * functions put zip bundles and an installer on the host and return a manifest describing those
 * exact bytes, signed with the same tags the supervisor is given.
 */
#include "update_road_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/launcher_status.h"
#include "support/file_read.h"
#include "test_files.h"
#include "zip_builder.h"

namespace vornell::testing {

namespace fs = std::filesystem;

namespace {

// Signatures only verify if sign() and supervisor() use these same two strings, trailing newline
// included.
constexpr char kReleaseTag[] = "test-release-tag-1\n";
constexpr char kStageTag[] = "test-stage-tag1\n";


}  // namespace

// root_ is initialized from scratch_, which the header declares earlier, so the scratch folder
// already exists at this point.
UpdateRoad::UpdateRoad() : root_(scratch_ / "install") {
  // Installers are downloaded into the temporary folder; other tests use the same names.
  fs::create_directories(scratch_ / "tmp");
  const char* tmpdir = std::getenv("TMPDIR");
  // Remembers whether TMPDIR was set at all, so the destructor can unset it again instead of
  // setting it to an empty value.
  saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);

  host_ = std::make_unique<HttpsHost>(scratch_ / "host");
  auto pem = read_file_bytes(fs::path(VORNELL_TEST_KEYS_DIR) / "test-release-key.pem");
  // Throws on a missing or unreadable key, so a test never runs with key_ empty; sign() and
  // supervisor() dereference it.
  if (!pem) throw std::runtime_error("test key missing");
  auto key = tools::ReleaseSigningKey::from_pem(*pem);
  if (!key) throw std::runtime_error("test key unreadable");
  key_ = std::move(*key);

  write_file(root_ / "vornell", "#!/bin/sh\n");
  // The versioned layout this root models: current.txt names the active app folder, and that
  // folder's runtime.txt names the runtime folder beside it.
  write_file(root_ / "current.txt", "app-0.1.3\n");
  write_file(root_ / "app-0.1.3" / "vornell-app", "running program");
  write_file(root_ / "app-0.1.3" / "app" / "stack.py", "");
  write_file(root_ / "app-0.1.3" / "runtime.txt", std::string(kTestRuntimeId) + "\n");
  write_file(root_ / kTestRuntimeId / "bin" / "python3", "");
  // The running copy can run, as an installed one can.
  fs::permissions(root_ / "app-0.1.3" / "vornell-app", fs::perms::owner_exec, fs::perm_options::add);
  fs::permissions(root_ / kTestRuntimeId / "bin" / "python3", fs::perms::owner_exec, fs::perm_options::add);
}

UpdateRoad::~UpdateRoad() {
  if (saved_tmpdir_) {
    ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

SupervisorPtr UpdateRoad::supervisor(bool versioned) {
  AppConfig config = AppConfig::built_in();
  config.version = "0.1.3";
  config.update_base_url = host_->url("drops/");
  config.update_public_key_hex = key_->public_key_hex();
  config.release_tag = kReleaseTag;
  config.stage_tag = kStageTag;
  config.ca_bundle_pem = host_->ca_pem();
  // A short stop time-out keeps tests that stop the app from waiting long.
  config.stop_timeout = std::chrono::milliseconds(200);

  LauncherPaths paths;
  paths.install_root = root_;
  paths.app_dir = root_ / "app-0.1.3" / "app";
  paths.data_dir = root_ / "data";
  paths.python_exe = root_ / kTestRuntimeId / "bin" / "python3";
  // The runtime id is set only in the versioned layout; python_exe points at the runtime's
  // interpreter either way.
  if (versioned) paths.runtime_id = kTestRuntimeId;
  paths.versioned_layout = versioned;

  auto sup = std::make_shared<Supervisor>(config, paths, LauncherSettings{}, initial_launcher_status(),
                                          "00112233445566778899aabbccddeeff", std::nullopt, std::nullopt);
  *sup->app_handle.lock() = app;
  *sup->update_menu_item.lock() = menu_item;
  return sup;
}

void UpdateRoad::sign(UpdateManifest& manifest) {
  // Throws instead of returning a status, so a test cannot go on with a manifest whose signature
  // is stale.
  if (!sign_manifest(manifest, *key_, kReleaseTag, kStageTag)) throw std::runtime_error("signing failed");
}

std::vector<ZipEntrySpec> runtime_bundle_entries(bool with_interpreter) {
  std::vector<ZipEntrySpec> entries{unix_entry("lib/os.py", "# stdlib")};
  // 0100755 is a regular-file mode with rwxr-xr-x, so the extracted interpreter can be run.
  if (with_interpreter) entries.push_back(unix_entry("bin/python3", "#!/bin/sh\n", 0100755));
  return entries;
}

std::vector<ZipEntrySpec> app_bundle_entries(const std::string& version, bool complete) {
  std::vector<ZipEntrySpec> entries{unix_entry("app/nav_web.py", "# dashboard")};
  // An incomplete app bundle holds only nav_web.py and lacks the program and stack.py, for tests
  // where the staged app must be refused.
  if (complete) {
    entries.push_back(unix_entry("vornell-app", "#!/bin/sh\necho " + version + "\n", 0100755));
    entries.push_back(unix_entry("app/stack.py", "# stack"));
  }
  return entries;
}

UpdateManifest UpdateRoad::publish(const std::string& version, bool runtime_has_interpreter, bool app_complete,
                                   const std::string& runtime_id) {
  return publish_bundles(version, runtime_bundle_entries(runtime_has_interpreter),
                         app_bundle_entries(version, app_complete), runtime_id);
}

UpdateManifest UpdateRoad::publish_bundles(const std::string& version, const std::vector<ZipEntrySpec>& runtime_entries,
                                           const std::vector<ZipEntrySpec>& app_entries,
                                           const std::string& runtime_id) {
  // Served names follow a fixed pattern: the runtime at drops/<runtime_id>.zip, the app at
  // drops/app-<version>.zip, and a placeholder installer, each under the supervisor's drops/ base.
  const auto runtime_zip = host_->put("drops/" + runtime_id + ".zip", build_zip(runtime_entries));
  const auto app_zip = host_->put("drops/app-" + version + ".zip", build_zip(app_entries));
  const auto installer = host_->put("drops/Vornell-" + version + "-Setup", "#!/bin/sh\n");

  UpdateManifest manifest;
  manifest.version = version;
  manifest.notes = "notes of " + version;
  manifest.url = host_->url("drops/Vornell-" + version + "-Setup");
  // Hashes and sizes come from the bytes the host stores, so downloads of these files match the
  // manifest; the results are dereferenced without a check.
  const auto installer_facts = tools::describe_artifact(installer);
  manifest.sha256 = installer_facts->sha256_hex;
  manifest.bytes = installer_facts->bytes;
  StageBundle stage;
  const auto app_facts = tools::describe_artifact(app_zip);
  const auto runtime_facts = tools::describe_artifact(runtime_zip);
  stage.app_url = host_->url("drops/app-" + version + ".zip");
  stage.app_sha256 = app_facts->sha256_hex;
  stage.app_bytes = app_facts->bytes;
  stage.runtime_id = runtime_id;
  stage.runtime_url = host_->url("drops/" + runtime_id + ".zip");
  stage.runtime_sha256 = runtime_facts->sha256_hex;
  stage.runtime_bytes = runtime_facts->bytes;
  manifest.stage = stage;
  // Signed last, after the stage is attached, so the signature covers the stage fields too.
  sign(manifest);
  return manifest;
}

UpdateManifest UpdateRoad::publish_installer(const std::string& version) {
  // The installer script writes its arguments, one per line, to this file, so a test can see
  // whether it ran and with what.
  const fs::path record = scratch_ / "installer-ran";
  const auto installer = host_->put("drops/Vornell-" + version + "-Setup",
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  UpdateManifest manifest;
  manifest.version = version;
  manifest.url = host_->url("drops/Vornell-" + version + "-Setup");
  const auto facts = tools::describe_artifact(installer);
  manifest.sha256 = facts->sha256_hex;
  manifest.bytes = facts->bytes;
  // No notes and no stage are set, so this manifest can only be installed through the full
  // installer.
  sign(manifest);
  return manifest;
}

}  // namespace vornell::testing
