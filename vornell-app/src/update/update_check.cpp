#include "update/update_check.h"

#include <thread>

#include "platform/thread.h"
#include "update/background_staging.h"
#include "update/manifest_reader.h"
#include "update/update_state.h"
#include "update/version_text.h"

namespace vornell {

namespace {

// Keeps the body in memory up to a limit.
class BodyCollector final : public HttpsReceiver {
 public:
  explicit BodyCollector(std::size_t limit) : limit_(limit) {}
  Status on_head() override { return {}; }
  Status on_piece(std::span<const std::byte> piece) override {
    if (body_.size() + piece.size() > limit_) {
      return Error("update manifest larger than " + std::to_string(limit_) + " bytes")
          .context("parse update manifest JSON");
    }
    body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  const std::string& body() const { return body_; }

 private:
  std::size_t limit_;
  std::string body_;
};

// The tray texts shown with the running version.
std::string check_label(const AppConfig& config) { return "Check for Updates (v" + config.version + ")"; }
std::string up_to_date_label(const AppConfig& config) { return "Up to Date (v" + config.version + ")"; }

}  // namespace

ManifestFetchOptions manifest_fetch_options(const AppConfig& config) {
  ManifestFetchOptions options;
  options.manifest_url = config.update_base_url + "latest.json";
  options.https.connect_timeout = config.check_connect_timeout;
  options.https.read_timeout = config.check_read_timeout;
  options.https.ca_bundle_pem = config.ca_bundle_pem;
  options.https.user_agent = "Vornell/" + config.version;
  options.trust = UpdateTrust::from_config(config);
  options.running_version = config.version;
  return options;
}

Result<std::optional<UpdateManifest>> fetch_manifest(const ManifestFetchOptions& options) {
  BodyCollector body(options.max_body_bytes);
  HttpsResult got = https_get(options.manifest_url, options.https, body);
  if (!got) {
    switch (got.stage()) {
      case HttpsStage::request:
        return std::move(got).error().context("fetch update manifest");
      case HttpsStage::body:
        return std::move(got).error().context("parse update manifest JSON");
      case HttpsStage::receiver:
        return std::move(got).error();
    }
  }
  auto manifest = read_update_manifest(std::string_view(body.body()));
  if (!manifest) return std::move(manifest).error().context("parse update manifest JSON");
  // The verification's own text is the outermost one.
  if (Status verified = verify_manifest(*manifest, options.trust); !verified) {
    return std::move(verified).error();
  }
  if (!is_newer_version(manifest->version, options.running_version)) {
    return std::optional<UpdateManifest>();
  }
  return std::optional<UpdateManifest>(std::move(*manifest));
}

void check_for_updates(const SupervisorPtr& sup, bool manual) {
  if (sup->update_busy.exchange(true)) return;
  if (manual) {
    set_progress(*sup, std::nullopt);
    set_update_status(*sup, "checking");
    set_update_label_static(*sup, "Checking for Updates\u2026");
  }
  SupervisorPtr worker_ref = sup;
  Status started = platform::start_detached_thread(
      {}, [worker_ref = std::move(worker_ref), manual]() mutable { check_worker(std::move(worker_ref), manual); });
  if (!started) {
    // Without a worker nobody would ever clear the flag, and every later
    // check and install would be ignored.
    if (manual) {
      set_progress(*sup, std::nullopt);
      set_update_status(*sup, "error", started.error().context("start update check").message());
      set_update_label(*sup, check_label(sup->config));
    }
    sup->update_busy.store(false);
  }
}

void check_worker(SupervisorPtr sup, bool manual) {
  auto fetched = fetch_manifest(manifest_fetch_options(sup->config));
  if (!fetched) {
    if (manual) {
      set_progress(*sup, std::nullopt);
      set_update_status(*sup, "error", fetched.error().message());
      set_update_label(*sup, check_label(sup->config));
    }
  } else if (!fetched->has_value()) {
    {
      auto pending = sup->pending_update.lock();
      if (!pending.poisoned()) pending->reset();
    }
    set_progress(*sup, std::nullopt);
    set_update_status(*sup, "idle");
    if (manual) set_update_label(*sup, up_to_date_label(sup->config));
  } else {
    const UpdateManifest& manifest = **fetched;
    const bool stage_now = manifest.stage.has_value() && sup->paths.versioned_layout;
    {
      auto pending = sup->pending_update.lock();
      if (!pending.poisoned()) *pending = manifest;
    }
    if (stage_now) {
      stage_update(*sup, manifest);
    } else {
      set_progress(*sup, std::nullopt);
      set_update_status(*sup, "available");
      set_update_label(*sup, "Install Update v" + manifest.version + " (Restart)");
    }
  }
  sup->update_busy.store(false);
}

void auto_check_thread(SupervisorPtr sup) {
  std::this_thread::sleep_for(sup->config.auto_check_delay);
  if (!sup->stopping.load()) check_for_updates(sup, false);
}

}  // namespace vornell
