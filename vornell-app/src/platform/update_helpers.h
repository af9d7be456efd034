// The small helper programs that finish an update after this program exits:
// they wait for it to be gone, then start the version launcher (after running
// the full installer, for the installer road). They run detached, outside the
// job, so that they outlive the program. Paths reach them only through the
// environment, never inside the script text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/native_handles.h"
#include "platform/process.h"
#include "support/result.h"

namespace vornell::platform {

// "Vornell-<digits>-Setup" plus the platform's program suffix.
std::string installer_file_name(std::string_view digits);

// Waits up to 15 s for process_id to end, pauses 250 ms, starts launcher.
LaunchOptions relaunch_helper_command(ProcessId process_id, const std::filesystem::path& launcher);

// Waits up to 15 s for process_id to end, pauses 500 ms, runs installer
// silently into install_root and waits for it, then starts launcher.
LaunchOptions installer_helper_command(ProcessId process_id, const std::filesystem::path& installer,
                                       const std::filesystem::path& install_root,
                                       const std::filesystem::path& launcher);

// This process's id.
ProcessId current_process_id();

// Ends this process at once with the given code, running no exit handlers:
// other threads may still be using what those would tear down.
[[noreturn]] void exit_process_now(int code);

}  // namespace vornell::platform
