#include "update/pruning.h"

#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "install/install_layout.h"
#include "install/version_text.h"
#include "platform/thread.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
namespace layout = install_layout;

struct Entry {
  std::string name;
  fs::path path;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// None when the folder cannot be listed; entries that cannot be read or whose
// names are not valid Unicode are left out.
std::optional<std::vector<Entry>> list_entries(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    entries.push_back({std::move(name), it->path()});
  }
  return entries;
}

// The trimmed text of a small layout file, or none when it is no regular file
// or does not read as UTF-8. A pipe there must not hold the versions lock forever.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = install_layout::read_layout_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links
}

// Removes a folder tree without following links; a plain file is left alone.
void remove_folder_tree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_symlink(status)) {
    fs::remove(path, ec);  // the link only; its target stays
  } else if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  }
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

}  // namespace

void prune_versions(const fs::path& install_root, const std::string& running_version,
                    const std::optional<std::string>& running_folder,
                    const std::optional<std::string>& pending_version,
                    const std::optional<std::string>& running_runtime_id) {
  std::set<std::string> kept_apps{layout::app_folder_name(running_version)};
  if (running_folder) kept_apps.insert(*running_folder);
  if (pending_version) kept_apps.insert(layout::app_folder_name(*pending_version));
  if (auto current = read_trimmed(layout::current_file(install_root)); current && starts_with(*current, layout::kAppPrefix)) {
    kept_apps.insert(*current);
  }

  const auto first_listing = list_entries(install_root);
  if (!first_listing) return;

  for (const auto& entry : *first_listing) {
    if (layout::is_transient_name(entry.name)) {
      if (ends_with(entry.name, layout::kStagingSuffix)) {
        remove_folder_tree(entry.path);
      } else {
        remove_file(entry.path);
      }
    } else if (starts_with(entry.name, layout::kAppPrefix) && !kept_apps.contains(entry.name) && is_folder(entry.path)) {
      remove_folder_tree(entry.path);
    }
  }

  // Taken after the first pass: an app folder that is gone keeps no runtime,
  // one whose removal failed still does.
  const auto second_listing = list_entries(install_root);
  // Without it we cannot tell which runtimes the kept apps use; removing on
  // the running id alone could take a kept version's runtime, so keep them all.
  if (!second_listing) return;

  std::set<std::string> kept_runtimes;
  if (running_runtime_id) kept_runtimes.insert(*running_runtime_id);
  for (const auto& entry : *second_listing) {
    if (!starts_with(entry.name, layout::kAppPrefix)) continue;
    if (auto id = read_trimmed(layout::runtime_file(entry.path)); id && is_valid_runtime_id(*id)) {
      kept_runtimes.insert(*id);
    }
  }

  for (const auto& entry : *first_listing) {
    if (starts_with(entry.name, layout::kRuntimePrefix) && !kept_runtimes.contains(entry.name) &&
        is_folder(entry.path)) {
      remove_folder_tree(entry.path);
    }
  }
}

std::optional<std::string> running_app_folder(const LauncherPaths& paths) {
  if (!paths.versioned_layout) return std::nullopt;
  // Start-up sets app_dir to <running folder>/app in this layout.
  const std::string name = paths.app_dir.parent_path().filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

void start_prune_thread(const SupervisorPtr& sup) {
  if (!sup->paths.versioned_layout) return;
  (void)platform::start_detached_thread({.name = "vornell-gc"}, [sup]() mutable { prune_thread(std::move(sup)); });
}

void prune_thread(SupervisorPtr sup) {
  std::this_thread::sleep_for(sup->config.prune_delay);
  if (sup->stopping.load()) return;

  // Never wait for staging or a restart: they own the folders until the next start.
  auto versions = sup->versions_lock.try_lock();
  if (!versions || versions->poisoned()) return;
  if (UpdateWorkerTicket::taken(*sup)) return;

  std::optional<std::string> pending_version;
  {
    auto pending = sup->pending_update.lock();
    if (!pending.poisoned() && pending->has_value()) pending_version = (*pending)->version;
  }
  prune_versions(sup->paths.install_root, sup->config.version, running_app_folder(sup->paths), pending_version,
                 sup->paths.runtime_id);
}

}  // namespace vornell
