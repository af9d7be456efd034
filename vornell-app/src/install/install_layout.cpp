/*
 * Builds the paths and texts of the versioned install root from the layout constants, the
 * platform's file names and the versions or runtime ids that callers pass. Folder names are plain
 * concatenations (prefix plus version, folder plus suffix), so versions and ids are used exactly
 * as given. Only read_layout_text touches the file system: it reads through the platform's
 * regular-file reader, checks for UTF-8, then trims.
 */
#include "install/install_layout.h"

#include "platform/install_names.h"
#include "platform/regular_file.h"
#include "support/unicode_text.h"

namespace vornell::install_layout {

namespace fs = std::filesystem;

namespace {

// Appends a '/'-separated relative name part by part, so the platform separator is used.
fs::path join_parts(fs::path base, std::string_view relative) {
  // Each pass appends the text before the next '/', so "app/stack.py" becomes
  // base/"app"/"stack.py". A trailing slash empties relative and ends the loop without adding an
  // empty part.
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    base /= std::string(relative.substr(0, slash));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return base;
}

// The suffix extends the last name instead of adding a part: "<root>/app-1.2.3" plus ".staging"
// gives the sibling "<root>/app-1.2.3.staging", not a child.
fs::path with_suffix(const fs::path& folder, std::string_view suffix) {
  fs::path out = folder;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::string app_folder_name(std::string_view version) {
  return std::string(kAppPrefix) + std::string(version);
}

fs::path launcher_path(const fs::path& root) {
  return root / std::string(platform::version_launcher_file_name());
}
fs::path current_file(const fs::path& root) { return root / std::string(kCurrentFile); }
fs::path current_tmp_file(const fs::path& root) { return root / std::string(kCurrentTmpFile); }

fs::path app_dir(const fs::path& root, std::string_view version) {
  return root / app_folder_name(version);
}
fs::path runtime_dir(const fs::path& root, std::string_view runtime_id) {
  return root / std::string(runtime_id);
}

fs::path zip_tmp_path(const fs::path& folder) { return with_suffix(folder, kZipTmpSuffix); }
fs::path staging_path(const fs::path& folder) { return with_suffix(folder, kStagingSuffix); }

fs::path app_program(const fs::path& app_folder) {
  return app_folder / std::string(platform::main_program_file_name());
}
fs::path stack_script(const fs::path& app_folder) { return join_parts(app_folder, kStackScript); }
fs::path runtime_file(const fs::path& app_folder) { return app_folder / std::string(kRuntimeFile); }

fs::path runtime_interpreter(const fs::path& runtime_folder) {
  return runtime_folder / platform::runtime_interpreter_relative_path();
}

std::string current_text(std::string_view version) { return app_folder_name(version) + "\n"; }
std::string runtime_text(std::string_view runtime_id) { return std::string(runtime_id) + "\n"; }

Result<std::string> read_layout_text(const fs::path& file) {
  // Another tool may leave a pipe or a device under the name; reading it could
  // wait forever or never end.
  auto text = platform::read_regular_file(file);
  if (!text) return std::move(text).error();
  if (!is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
  // The trimmed view points into text, so it is copied into a new string before text goes out of
  // scope.
  return std::string(trim_white_space(*text));
}

std::string_view version_of_app_folder(std::string_view name) {
  // "app-" alone also gives an empty view, so callers cannot tell it from a text without the
  // prefix.
  if (!name.starts_with(kAppPrefix)) return {};
  return name.substr(kAppPrefix.size());
}

bool is_transient_name(std::string_view name) {
  // Only the suffix is checked, so any name ending this way counts, whatever made it.
  return name.ends_with(kStagingSuffix) || name.ends_with(kZipTmpSuffix);
}

}  // namespace vornell::install_layout
