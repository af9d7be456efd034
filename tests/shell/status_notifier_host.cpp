/*
 * Drives a StatusNotifierItem test setup by spawning Python fixture processes on a private session
 * bus and reading back what the watcher logs. The watcher appends one JSON record per line to
 * watcher.jsonl in folder_, and the start and stop methods count records of a kind before acting,
 * then poll until a newer one appears. Calls on an item go through gdbus with this bus's address
 * in the environment. Each process writes its output to its own file in folder_, which output()
 * joins.
 */
#include "status_notifier_host.h"

#include <signal.h>

#include <chrono>
#include <fstream>

#include "spawn_process.h"
#include "test_files.h"
#include "wait_until.h"

namespace vornell::testing {

using namespace std::chrono_literals;

StatusNotifierHost::StatusNotifierHost(std::filesystem::path folder)
    : folder_(std::move(folder)), bus_(bus_dir_.path()) {}

StatusNotifierHost::~StatusNotifierHost() {
  end_host();
  // The check is needed because stop_watcher sends its signal without looking at the pid.
  if (watcher_pid_ > 0) stop_watcher();
}

bool StatusNotifierHost::start_watcher(WatcherHosts hosts) {
  // The count is taken before the spawn, so a "watching" record from an earlier watcher in the
  // same log does not end the wait.
  const std::size_t before = records("watching").size();
  SpawnOptions options;
  options.env = {bus_env()};
  options.output = folder_ / "watcher.out";
  options.parent_death_signal = SIGTERM;
  const char* announce = hosts == WatcherHosts::built_in               ? "built-in"
                         : hosts == WatcherHosts::registered_by_signal ? "signal"
                                                                       : "property";
  watcher_pid_ = spawn_process({VORNELL_TEST_PYTHON, VORNELL_SHELL_FIXTURES "/sni_watcher.py", "--log",
                                (folder_ / "watcher.jsonl").string(), "--hosts", announce},
                               options);
  return wait_until([&] { return records("watching").size() > before; }, 60s);
}

bool StatusNotifierHost::hosts_became(std::size_t records_before, int count) const {
  return wait_until([&] {
    const auto changes = records("hosts");
    // The default of -1 means a record without a count never matches a wanted 0 or 1.
    return changes.size() > records_before && changes.back().value("count", -1) == count;
  }, 60s);
}

bool StatusNotifierHost::start_host() {
  const std::size_t before = records("hosts").size();
  SpawnOptions options;
  options.env = {bus_env()};
  options.output = folder_ / "host.out";
  options.parent_death_signal = SIGTERM;
  host_pid_ = spawn_process({VORNELL_TEST_PYTHON, VORNELL_SHELL_FIXTURES "/sni_host.py"}, options);
  return hosts_became(before, 1);
}

bool StatusNotifierHost::stop_host() {
  const std::size_t before = records("hosts").size();
  const bool ended = end_host();
  // The wait runs even when end_host failed, so the result needs both the watcher's record and a
  // clean exit.
  return hosts_became(before, 0) && ended;
}

bool StatusNotifierHost::end_host() {
  // Returns false when no host runs, for instance after stop_host or a second end_host.
  if (host_pid_ <= 0) return false;
  kill(host_pid_, SIGTERM);
  const bool ended = wait_exit(host_pid_, 30s) == 0;
  host_pid_ = -1;
  return ended;
}

bool StatusNotifierHost::stop_watcher() {
  const int pid = watcher_pid_;
  // The pid is cleared before the kill, so the destructor or end_bus does not signal it again.
  watcher_pid_ = -1;
  kill(pid, SIGTERM);
  return wait_exit(pid, 30s) == 0;
}

void StatusNotifierHost::end_bus() {
  bus_.end();
  end_host();
  if (watcher_pid_ > 0) stop_watcher();
}

std::vector<nlohmann::json> StatusNotifierHost::records(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder_ / "watcher.jsonl");
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a half-written line parses to a discarded value rather than throwing,
    // and is_object then skips it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == kind) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> StatusNotifierHost::item(std::size_t n) const {
  std::vector<nlohmann::json> items;
  // n counts from 1. For example, item(2) waits for two "item" records and returns the second.
  if (!wait_until([&] { return (items = records("item")).size() >= n; }, 60s)) return std::nullopt;
  return items[n - 1];
}

bool StatusNotifierHost::call(const nlohmann::json& item, const std::string& path, const std::string& method,
                              const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", item["bus"].get<std::string>(),
                                   "--object-path", path, "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.env = {bus_env()};
  options.output = folder_ / "gdbus.out";
  return wait_exit(spawn_process(argv, options), 60s) == 0;
}

bool StatusNotifierHost::activate(const nlohmann::json& item) const {
  return call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
}

bool StatusNotifierHost::context_menu(const nlohmann::json& item) const {
  return call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", {"0", "0"});
}

bool StatusNotifierHost::click_menu(const nlohmann::json& item, const std::string& label) const {
  for (const auto& entry : item["menu"]) {
    if (entry.value("label", "") == label) {
      // The item's Menu property gives the object path. The arguments are the entry's numeric id,
      // the event name, an empty variant and a zero timestamp.
      return call(item, item["props"]["Menu"], "com.canonical.dbusmenu.Event",
                  {std::to_string(entry["id"].get<int>()), "clicked", "<0>", "0"});
    }
  }
  // No entry has this label, so no call is made.
  return false;
}

std::string StatusNotifierHost::output() const {
  return read_file(folder_ / "watcher.out") + read_file(folder_ / "host.out") + read_file(folder_ / "gdbus.out");
}

std::vector<std::string> shown_menu(const nlohmann::json& menu) {
  std::vector<std::string> shown;
  for (const auto& entry : menu) {
    if (entry.value("type", "") == "separator") {
      shown.push_back("-");
      continue;
    }
    std::string text = entry.value("label", "");
    // For example, an entry labelled Mute with a checkmark, toggle-state 1 and enabled false shows
    // as "Mute [x] (off)".
    if (entry.value("toggle-type", "") == "checkmark") text += entry.value("toggle-state", -1) == 1 ? " [x]" : " [ ]";
    if (!entry.value("enabled", true) || !entry.value("visible", true)) text += " (off)";
    shown.push_back(text);
  }
  return shown;
}

}  // namespace vornell::testing
