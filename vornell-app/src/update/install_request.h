// Turning a verified pending update into a running new version.
//
// Three roads: restart into a version that is already staged, stage it first
// (versioned layout with a stage bundle), or download and run the full
// installer. The workers end the program on success.
#pragma once

#include <filesystem>
#include <string>

#include "core/supervisor.h"
#include "core/update_manifest.h"

namespace vornell {

// Starts the road for the pending update on a worker and returns at once.
// Does nothing while another check or install runs.
void request_install(const SupervisorPtr& sup);

// Makes version the active one: current.txt names app-<version>, written
// through current.txt.tmp so that readers never see a partial name.
[[nodiscard]] Status activate_version(const std::filesystem::path& install_root, const std::string& version);

// Starts the detached helper that waits for this process and starts the launcher.
[[nodiscard]] Status spawn_relaunch_helper(const std::filesystem::path& install_root);

// Starts the detached helper that waits for this process, runs the installer
// silently into install_root and then starts the launcher.
[[nodiscard]] Status spawn_installer_helper(const std::filesystem::path& installer,
                                            const std::filesystem::path& install_root);

// Worker bodies, exposed for tests.
// Each gives the ticket back on failure and keeps it on success, when the
// program ends.
void restart_into_staged(UpdateWorkerTicket ticket, std::string version, SupervisorPtr sup);
void install_with_installer(UpdateWorkerTicket ticket, UpdateManifest manifest, std::string version,
                            SupervisorPtr sup);

}  // namespace vornell
