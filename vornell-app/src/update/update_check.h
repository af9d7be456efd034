// Checking the update host for a newer signed release.
//
// One check or install runs at a time (UpdateWorkerTicket). A manual
// check shows "checking" and its outcome in the update state and the tray
// item; an automatic one shows only a newer release, and a failure of it
// changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/app_config.h"
#include "core/supervisor.h"
#include "core/update_manifest.h"
#include "support/result.h"
#include "update/https_client.h"
#include "update/manifest_verification.h"

namespace vornell {

struct ManifestFetchOptions {
  // The update base URL followed by "latest.json".
  std::string manifest_url;
  // Connect 6 s, read 10 s, the whole exchange 60 s, User-Agent
  // "Vornell/<running version>".
  HttpsOptions https;
  // What the manifest is verified against.
  UpdateTrust trust;
  // Only a manifest of a higher version than this is returned.
  std::string running_version;
  // The body is read as it arrives; one that runs on past this many bytes is
  // cut off there, so a hostile host cannot hold the check forever.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

// The options the program uses, from its build constants.
ManifestFetchOptions manifest_fetch_options(const AppConfig& config);

// GETs latest.json, reads and verifies it. None when it is valid but not newer.
// The body streams into the manifest reader (on a helper thread) as it
// arrives, so a document refused by its first bytes ends the transfer there.
// Failures: "fetch update manifest" over the client's error (transport, time-out
// before the reply head, status of 400 or above, the whole exchange's bound
// wherever it strikes); "parse update manifest JSON"
// over the reader's error, the body's transfer error or the size bound,
// whichever ended the read first; a verification text unchanged.
// Blocking.
[[nodiscard]] Result<std::optional<UpdateManifest>> fetch_manifest(const ManifestFetchOptions& options);

// Starts a check on a worker thread unless a check or install runs; returns at once.
void check_for_updates(const SupervisorPtr& sup, bool manual);

// Body of the check's worker thread: one check, then the ticket is given back.
void check_worker(UpdateWorkerTicket ticket, SupervisorPtr sup, bool manual);

// One automatic check shortly after start: waits the configured delay, then
// starts the check unless the program is stopping.
void auto_check_thread(SupervisorPtr sup);

}  // namespace vornell
