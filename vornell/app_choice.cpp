#include "app_choice.h"

#include <string>
#include <system_error>

#include "install/install_layout.h"
#include "platform/executable_file.h"
#include "support/unicode_text.h"

namespace vornell::launcher {
namespace {

namespace fs = std::filesystem;

// The version of an "app-<version>" name; the prefix is compared byte for byte.
std::optional<AppVersion> version_of_name(std::string_view name) {
  if (!name.starts_with(install_layout::kAppPrefix)) return std::nullopt;
  return parse_app_version(name.substr(install_layout::kAppPrefix.size()));
}

std::optional<fs::path> from_current_file(const fs::path& root) {
  auto name = install_layout::read_layout_text(install_layout::current_file(root));
  if (!name || !version_of_name(*name)) return std::nullopt;
  fs::path program = install_layout::app_program(root / *name);
  // One that this user may not run is as good as missing: the scan finds one that can.
  if (!platform::may_execute(program)) return std::nullopt;
  return program;
}

std::optional<fs::path> highest_installed(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator entries(root, ec);
  if (ec) return std::nullopt;

  std::optional<fs::path> best;
  AppVersion best_version;
  // An error while listing ends the scan with what was found so far.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    const auto version = version_of_name(name);
    if (!version) continue;
    fs::path program = install_layout::app_program(entries->path());
    if (!platform::may_execute(program)) continue;
    // Strictly greater only: among equal versions the first listed stays.
    if (!best || *version > best_version) {
      best = std::move(program);
      best_version = *version;
    }
  }
  return best;
}

}  // namespace

std::optional<AppVersion> parse_app_version(std::string_view text) { return parse_semver(text); }

std::optional<fs::path> choose_app_program(const fs::path& root) {
  if (auto program = from_current_file(root)) return program;
  return highest_installed(root);
}

}  // namespace vornell::launcher
