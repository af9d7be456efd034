// Helpers for tests that run real child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/supervisor.h"

namespace vornell::testing {

// The interpreter the fixtures run under.
inline const std::filesystem::path kPython = "/usr/bin/python3";

// A fresh folder under the system's temporary folder, removed on release.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file_text(const std::filesystem::path& path);

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Polls until done() or the bound passes; true when done. The bound only
// catches hangs.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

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

SupervisorPtr make_supervisor(const LauncherPaths& paths, const AppConfig& config,
                              bool with_job = true, LauncherSettings settings = {});

}  // namespace vornell::testing
