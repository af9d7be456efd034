// The main program's entry: everything that must exist before any window,
// tray icon or worker thread, then the framework's loop.
#pragma once

#include "core/app_config.h"

namespace vornell {

// Main thread, once. Returns the process's exit status: the framework's exit
// code, or 101 after a fatal start-up error (its message already written to
// standard error). The caller ends the process with it at once: detached
// worker threads may still be running.
[[nodiscard]] int run_launcher(const AppConfig& config);

}  // namespace vornell
