#include "test_support.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "core/launcher_status.h"

namespace vornell::testing {

bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name's closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<int> read_pid_file(const std::filesystem::path& path) {
  std::istringstream in(read_file(path));
  std::vector<int> pids;
  std::string word;
  while (in >> word) {
    if (word == "end") return pids;
    pids.push_back(std::stoi(word));
  }
  return {};
}

LauncherPaths fixture_paths(const std::filesystem::path& root, const std::filesystem::path& python) {
  LauncherPaths paths;
  paths.install_root = root;
  paths.python_exe = python;
  paths.app_dir = root / "app";
  paths.data_dir = root / "data";
  std::filesystem::create_directories(paths.app_dir);
  std::filesystem::create_directories(paths.data_dir);
  return paths;
}

AppConfig fast_config() {
  AppConfig config = AppConfig::built_in();
  config.dashboard_port = free_port();
  // At least a minute for the dashboard's port: its interpreter may take
  // many seconds to start on a busy machine, and a dashboard that comes up
  // ends the wait at once. Tests of the time-out set their own.
  config.port_wait_attempts = 1200;
  config.port_connect_timeout = std::chrono::milliseconds(100);
  config.port_wait_pause = std::chrono::milliseconds(50);
  // A stop that ends is not waited out, so this only bounds a hung one.
  config.stop_timeout = std::chrono::milliseconds(20000);
  return config;
}

std::string unique_job_owner() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

SupervisorPtr make_supervisor(const LauncherPaths& paths, const AppConfig& config, bool with_job,
                              LauncherSettings settings, const platform::JobOptions& job_options) {
  std::optional<platform::JobHandle> job;
  if (with_job) job = platform::new_kill_on_close_job(job_options);
  return std::make_shared<Supervisor>(config, paths, std::move(settings), initial_launcher_status(),
                                      "0123456789abcdef0123456789abcdef", std::nullopt, std::move(job));
}

}  // namespace vornell::testing
