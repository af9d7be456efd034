#include "update/update_check.h"

#include <thread>

#include "install/version_text.h"
#include "platform/thread.h"
#include "support/byte_pipe.h"
#include "update/background_staging.h"
#include "update/installer_download.h"
#include "update/manifest_reader.h"
#include "update/update_state.h"
#include "update/update_worker.h"

namespace vornell {

namespace {

// Hands the body to the manifest reader as it arrives, up to a bound: the
// reader sets no limit of its own, and an endless body must not keep the check
// (and its admission) forever.
class ManifestBodyFeed final : public HttpsReceiver {
 public:
  ManifestBodyFeed(BytePipe& pipe, std::size_t limit) : pipe_(pipe), limit_(limit) {}
  Status on_head() override { return {}; }
  Status on_piece(std::span<const std::byte> piece) override {
    received_ += piece.size();
    if (received_ > limit_) return Error("update manifest larger than " + std::to_string(limit_) + " bytes");
    return pipe_.write(piece);
  }
  // A reader that refused the document ends the transfer even while the host
  // holds back the rest.
  Status still_wanted() override {
    if (pipe_.reading_stopped()) return Error("the reader stopped");
    return {};
  }

 private:
  BytePipe& pipe_;
  std::size_t limit_;
  std::uint64_t received_ = 0;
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
  options.https.total_timeout = config.check_total_timeout;
  options.https.ca_bundle_pem = config.ca_bundle_pem;
  options.https.user_agent = "Vornell/" + config.version;
  options.trust = UpdateTrust::from_config(config);
  options.running_version = config.version;
  return options;
}

Result<std::optional<UpdateManifest>> fetch_manifest(const ManifestFetchOptions& options) {
  BytePipe pipe;
  std::optional<Result<UpdateManifest>> parsed;
  auto reader = platform::start_thread({.name = "vornell-upd-json"}, [&pipe, &parsed] {
    // Also when the reader unwinds: a producer waiting in write must be let go.
    struct StopReading {
      BytePipe& pipe;
      ~StopReading() { pipe.stop_reading(); }
    } stop{pipe};
    parsed.emplace(read_update_manifest(pipe));
  });
  if (!reader) {
    return std::move(reader).error().context("start update manifest reader").context("fetch update manifest");
  }

  HttpsOptions https = options.https;
  https.full_pieces = false;
  ManifestBodyFeed feed(pipe, options.max_body_bytes);
  HttpsResult got = https_get(options.manifest_url, https, feed);
  // The reader learns how the body ended; when it stopped first, its own error stands.
  pipe.close(got ? std::nullopt : std::optional<Error>(got.error()));
  static_cast<void>(reader->join());

  // Running out of time is the fetch's failure, whichever part of the body had arrived.
  if (!got && (got.stage() == HttpsStage::request || got.out_of_time())) {
    return std::move(got).error().context("fetch update manifest");
  }
  if (!parsed) return Error("the manifest reader ended without a result").context("parse update manifest JSON");
  auto manifest = std::move(*parsed);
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
  auto ticket = UpdateWorkerTicket::try_take(sup);
  if (!ticket) return;
  if (manual) {
    set_progress(*sup, std::nullopt);
    set_update_status(*sup, UpdateStatusWord::checking);
    set_update_label_static(*sup, "Checking for Updates\u2026");
  }
  Status started = start_update_worker(
      *ticket, [sup, manual](UpdateWorkerTicket held) { check_worker(std::move(held), sup, manual); });
  // Without a worker the manual check would show "checking" for good.
  if (!started && manual) {
    fail_update_work(*sup, std::move(*ticket), started.error().context("start update check").message(),
                     check_label(sup->config));
  }
}

void check_worker(UpdateWorkerTicket ticket, SupervisorPtr sup, bool manual) {
  auto fetched = fetch_manifest(manifest_fetch_options(sup->config));
  if (!fetched) {
    if (manual) fail_update_work(*sup, std::move(ticket), fetched.error().message(), check_label(sup->config));
  } else if (!fetched->has_value()) {
    {
      auto pending = sup->pending_update.lock();
      if (!pending.poisoned()) pending->reset();
    }
    set_progress(*sup, std::nullopt);
    set_update_status(*sup, UpdateStatusWord::idle);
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
      set_update_status(*sup, UpdateStatusWord::available);
      set_update_label(*sup, "Install Update v" + manifest.version + " (Restart)");
    }
  }
}

void auto_check_thread(SupervisorPtr sup) {
  std::this_thread::sleep_for(sup->config.auto_check_delay);
  if (!sup->stopping.load()) check_for_updates(sup, false);
}

}  // namespace vornell
