// Helpers for tests that run real child processes, with the shared test
// helpers they all use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/supervisor.h"
#include "free_port.h"
#include "scratch_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace vornell::testing {

// The interpreter the fixtures run under.
inline const std::filesystem::path kPython = "/usr/bin/python3";

// True once the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(int pid);

// Process ids written one per line by a fixture; empty until the file is whole
// (it ends in "end").
std::vector<int> read_pid_file(const std::filesystem::path& path);

// App folder and data folder under root; python_exe the given interpreter.
LauncherPaths fixture_paths(const std::filesystem::path& root,
                            const std::filesystem::path& python = kPython);

// Short waits so that tests run fast; the dashboard on a free port.
AppConfig fast_config();

// A job owner no other test uses, even in parallel: ending one owner's stale
// jobs must not reach another test's.
std::string unique_job_owner();

SupervisorPtr make_supervisor(const LauncherPaths& paths, const AppConfig& config,
                              bool with_job = true, LauncherSettings settings = {},
                              const platform::JobOptions& job_options = {});

}  // namespace vornell::testing
