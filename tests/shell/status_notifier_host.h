// A StatusNotifierItem host for tests: a private session bus and the
// fixture watcher (fixtures/sni_watcher.py) on it, with the calls a tray
// host makes on the item and its menu, and hosts that come and go
// (fixtures/sni_host.py).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "session_bus.h"

namespace vornell::testing {

// Which hosts the watcher reports: one of its own, always (a panel's
// built-in watcher), or only those that register with it and stay on the
// bus (a watcher daemon), announcing a change by its host signals or by
// PropertiesChanged alone.
enum class WatcherHosts { built_in, registered_by_signal, registered_by_property };

class StatusNotifierHost {
 public:
  // The bus starts at once; the watcher when asked. folder keeps the logs.
  explicit StatusNotifierHost(std::filesystem::path folder);
  ~StatusNotifierHost();
  bool ok() const { return bus_.ok(); }
  // For a program's environment: DBUS_SESSION_BUS_ADDRESS of this bus.
  std::pair<std::string, std::string> bus_env() const { return {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}; }

  // Returns once the watcher owns its name; false when it never did.
  bool start_watcher(WatcherHosts hosts = WatcherHosts::built_in);
  // Ends the watcher; true when it ended cleanly.
  bool stop_watcher();
  // A host that registers with the watcher, and its end; each returns once
  // the watcher has announced the change (false when it never did).
  bool start_host();
  bool stop_host();
  // Ends the bus itself, watcher and all.
  void end_bus();

  // What the watcher logged of this kind ("watching", "item", "menu", "hosts"), oldest first.
  std::vector<nlohmann::json> records(const std::string& kind) const;
  // The n-th item registered (from 1), once there is one; nothing at the time-out.
  std::optional<nlohmann::json> item(std::size_t n) const;

  // A host's calls on the item: the primary click, the request to show its
  // own menu, and a click on the menu entry with this label. True when the
  // call was answered without an error.
  bool activate(const nlohmann::json& item) const;
  bool context_menu(const nlohmann::json& item) const;
  bool click_menu(const nlohmann::json& item, const std::string& label) const;

  // The watcher's and gdbus's own output, for failure messages.
  std::string output() const;

 private:
  bool call(const nlohmann::json& item, const std::string& path, const std::string& method,
            const std::vector<std::string>& args) const;
  // Ends the host process; true when it ended cleanly.
  bool end_host();
  // Waits for the watcher's record of a host change that leaves count hosts.
  bool hosts_became(std::size_t records_before, int count) const;

  std::filesystem::path folder_;
  // Apart from folder_: tests look for processes that mention it.
  ScratchDir bus_dir_;
  PrivateSessionBus bus_;
  int watcher_pid_ = -1;
  int host_pid_ = -1;
};

// Each menu entry as a host shows it: its label ("-" for a separator), with
// " [x]" or " [ ]" for check items and " (off)" when disabled or hidden.
std::vector<std::string> shown_menu(const nlohmann::json& menu);

}  // namespace vornell::testing
