// A versioned install root and a local update host with signed releases, for
// the staging and install tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "core/supervisor.h"
#include "https_host.h"
#include "core/update_manifest.h"
#include "release_signing.h"
#include "scratch_dir.h"
#include "zip_builder.h"

namespace vornell::testing {

inline constexpr char kTestRuntimeId[] = "runtime-0123456789ab";

// Records exits instead of ending the test process. Workers call it while the
// test reads it.
class RecordingApp : public AppHandle {
 public:
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
};

class RecordingMenuItem : public MenuItemHandle {
 public:
  Status set_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    return {};
  }
  // Every text so far, oldest first.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// What publish serves: a runtime with its interpreter, an app with its
// program (which prints the version) and stack script, each runnable.
std::vector<ZipEntrySpec> runtime_bundle_entries(bool with_interpreter = true);
std::vector<ZipEntrySpec> app_bundle_entries(const std::string& version, bool complete = true);

class UpdateRoad {
 public:
  // Points TMPDIR at a folder of its own while it lives.
  UpdateRoad();
  ~UpdateRoad();

  const std::filesystem::path& root() const { return root_; }
  HttpsHost& host() { return *host_; }

  // A Supervisor running "0.1.3" from <root>/app-0.1.3 on kTestRuntimeId,
  // trusting the host's CA and the test key, with a recording tray item and app.
  SupervisorPtr supervisor(bool versioned = true);

  // Serves a runtime bundle (with the interpreter unless told otherwise) and
  // an app bundle for version; returns the signed manifest.
  UpdateManifest publish(const std::string& version, bool runtime_has_interpreter = true,
                         bool app_complete = true, const std::string& runtime_id = kTestRuntimeId);
  // Serves the given runtime and app bundles for version; returns the signed manifest.
  UpdateManifest publish_bundles(const std::string& version, const std::vector<ZipEntrySpec>& runtime_entries,
                                 const std::vector<ZipEntrySpec>& app_entries,
                                 const std::string& runtime_id = kTestRuntimeId);
  // Serves an installer (a shell script that records its arguments) and
  // returns the signed manifest without a stage.
  UpdateManifest publish_installer(const std::string& version);
  // Re-signs after a test changed the manifest.
  void sign(UpdateManifest& manifest);

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<RecordingMenuItem> menu_item = std::make_shared<RecordingMenuItem>();

 private:
  ScratchDir scratch_;
  std::optional<std::string> saved_tmpdir_;
  std::filesystem::path root_;
  std::unique_ptr<HttpsHost> host_;
  std::optional<tools::ReleaseSigningKey> key_;
};

}  // namespace vornell::testing
