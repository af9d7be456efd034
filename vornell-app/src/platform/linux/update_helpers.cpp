#include "platform/update_helpers.h"

#include <unistd.h>

#include <cstdlib>

namespace vornell::platform {
namespace {

// Waits for the old program like PowerShell's Wait-Process -Timeout 15: up to
// 150 polls of 100 ms. A pid that is gone (or was never ours) ends the wait,
// and so does a zombie: it has ended, and kill -0 still answers for it until
// its parent reaps it, which may be never. The state letter follows the last
// ") " in /proc/<pid>/stat, as the command name may hold one too. Without
// /proc, kill -0 alone decides.
constexpr std::string_view kWaitForOldProcess =
    "running() { kill -0 \"$VORNELL_UPD_PID\" 2>/dev/null || return 1; "
    "{ read -r s < \"/proc/$VORNELL_UPD_PID/stat\"; } 2>/dev/null || return 0; "
    "case ${s##*\") \"} in Z*|X*) return 1;; esac; return 0; }; "
    "i=0; while running && [ \"$i\" -lt 150 ]; do sleep 0.1; i=$((i+1)); done; ";

// The script texts are fixed; every path comes from the environment.
const std::string kRelaunchScript =
    std::string(kWaitForOldProcess) + "sleep 0.25; exec \"$VORNELL_UPD_EXE\"";
// The installer stays open on descriptor 9 while the script runs, so that a
// sweep of stale installer folders sees the folder in use (`command` keeps a
// failed open from ending the script); the launcher does not inherit it.
const std::string kInstallerScript =
    "command exec 9<\"$VORNELL_UPD_SETUP\"; " + std::string(kWaitForOldProcess) +
    "sleep 0.5; \"$VORNELL_UPD_SETUP\" /S \"/D=$VORNELL_UPD_DIR\"; exec 9<&-; exec \"$VORNELL_UPD_EXE\"";

LaunchOptions helper(const std::string& script) {
  LaunchOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  options.detached = true;
  return options;
}

}  // namespace

std::string installer_file_name(std::string_view digits) {
  return "Vornell-" + std::string(digits) + "-Setup";
}

LaunchOptions relaunch_helper_command(ProcessId process_id, const std::filesystem::path& launcher) {
  LaunchOptions options = helper(kRelaunchScript);
  options.env = {{"VORNELL_UPD_PID", std::to_string(process_id)}, {"VORNELL_UPD_EXE", launcher.string()}};
  return options;
}

LaunchOptions installer_helper_command(ProcessId process_id, const std::filesystem::path& installer,
                                       const std::filesystem::path& install_root,
                                       const std::filesystem::path& launcher) {
  LaunchOptions options = helper(kInstallerScript);
  options.env = {{"VORNELL_UPD_PID", std::to_string(process_id)},
                 {"VORNELL_UPD_SETUP", installer.string()},
                 {"VORNELL_UPD_DIR", install_root.string()},
                 {"VORNELL_UPD_EXE", launcher.string()}};
  return options;
}

ProcessId current_process_id() { return ::getpid(); }

void exit_process_now(int code) { std::_Exit(code); }

}  // namespace vornell::platform
