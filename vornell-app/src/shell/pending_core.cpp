// TEMPORARY stand-ins; see pending_core.h.
#include "shell/pending_core.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/file_read.h"

namespace vornell {

Result<LauncherPaths> resolve_launcher_paths() {
  std::error_code ec;
  // The /proc/self/exe link names the running executable, so every folder below is found beside
  // the program wherever it is installed.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("resolve current_exe");
  LauncherPaths paths;
  const auto dir = exe.parent_path();
  paths.install_root = dir;
  paths.app_dir = dir / "app";
  paths.python_exe = dir / "runtime" / "bin" / "python3";
  // VORNELL_DATA_DIR, when set, takes the place of the data folder beside the executable.
  const char* data = std::getenv("VORNELL_DATA_DIR");
  paths.data_dir = data ? std::filesystem::path(data) : dir / "data";
  std::filesystem::create_directories(paths.data_dir, ec);
  return paths;
}

// Starts from the default settings and takes each of the three keys only when it is present with
// the right JSON type. A missing, unreadable or malformed file, or a key of the wrong type, leaves
// the default in place instead of failing.
LauncherSettings load_settings(const std::filesystem::path& file) {
  LauncherSettings s;
  auto text = read_file_utf8(file);
  if (!text) return s;
  // With exceptions turned off, bad input parses to a discarded value, which is not an object and
  // so yields the defaults.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  if (j.contains("close_to_tray") && j["close_to_tray"].is_boolean()) s.close_to_tray = j["close_to_tray"];
  if (j.contains("persist_logs") && j["persist_logs"].is_boolean()) s.persist_logs = j["persist_logs"];
  if (j.contains("last_seen_version") && j["last_seen_version"].is_string()) s.last_seen_version = j["last_seen_version"];
  return s;
}

// Keys are written in a fixed order with two-space indentation. last_seen_version is left out when
// unset, and load_settings reads it back as unset.
void save_settings(const LauncherPaths& paths, const LauncherSettings& s) {
  nlohmann::ordered_json j;
  j["close_to_tray"] = s.close_to_tray;
  j["persist_logs"] = s.persist_logs;
  if (s.last_seen_version) j["last_seen_version"] = *s.last_seen_version;
  std::ofstream(paths.data_dir / "settings.json") << j.dump(2);
}

// When the settings file already existed, nothing changes and no save is due. On a first start, a
// version is recorded and save_due asks the caller to write the file, with no release reported.
JustUpdatedDecision decide_just_updated(LauncherSettings& settings, bool existed) {
  if (existed) return {};
  settings.last_seen_version = "0.1.3";
  return {std::nullopt, true};
}

Status spawn_boot_thread(SupervisorPtr) { return {}; }
// Only raises the stopping flag, so calling it again does no more.
void stop_services(Supervisor& sup) { sup.stopping.exchange(true); }

// Runs body on a detached thread that nobody joins, and it always reports success. The name is cut
// to 15 characters because a Linux thread name holds at most 16 bytes including its terminator.
Status spawn_named_thread(std::string name, std::function<void()> body) {
  std::thread t([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  t.detach();
  return {};
}

}  // namespace vornell

namespace vornell::platform {
std::optional<JobHandle> new_kill_on_close_job() { return std::nullopt; }
}  // namespace vornell::platform
