// Names and text formats of the versioned install root.
//
//   <root>/vornell                 the version launcher
//   <root>/current.txt             "app-<version>\n": the active app folder
//   <root>/current.txt.tmp         the next current.txt, written whole, then renamed over it
//   <root>/app-<version>/          vornell-app, app/stack.py, runtime.txt ("<runtime id>\n")
//   <root>/runtime-<12 hex>/       one Python runtime; bin/python3 inside
//   <root>/<name>.zip.tmp          a bundle being downloaded   (transient)
//   <root>/<name>.staging/         a bundle being unpacked     (transient)
//
// Names are compared byte for byte. Versions stand in folder names exactly as
// the manifest writes them (app-01.2.3 and app-1.2.3 differ). Pure functions,
// no file-system access except read_layout_text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace vornell::install_layout {

inline constexpr std::string_view kCurrentFile = "current.txt";
inline constexpr std::string_view kCurrentTmpFile = "current.txt.tmp";
inline constexpr std::string_view kRuntimeFile = "runtime.txt";
inline constexpr std::string_view kAppPrefix = "app-";
inline constexpr std::string_view kRuntimePrefix = "runtime-";
inline constexpr std::string_view kStagingSuffix = ".staging";
inline constexpr std::string_view kZipTmpSuffix = ".zip.tmp";
// The stack's control script below an app folder, '/'-separated as messages show it.
inline constexpr std::string_view kStackScript = "app/stack.py";

// "app-" + version.
std::string app_folder_name(std::string_view version);

// <root>/vornell, <root>/current.txt, <root>/current.txt.tmp.
std::filesystem::path launcher_path(const std::filesystem::path& root);
std::filesystem::path current_file(const std::filesystem::path& root);
std::filesystem::path current_tmp_file(const std::filesystem::path& root);

// <root>/app-<version> and <root>/<runtime id>.
std::filesystem::path app_dir(const std::filesystem::path& root, std::string_view version);
std::filesystem::path runtime_dir(const std::filesystem::path& root, std::string_view runtime_id);

// Transient neighbours of a version or runtime folder: <folder>.zip.tmp and <folder>.staging.
std::filesystem::path zip_tmp_path(const std::filesystem::path& folder);
std::filesystem::path staging_path(const std::filesystem::path& folder);

// Inside an app folder (final or staging): vornell-app, app/stack.py, runtime.txt.
std::filesystem::path app_program(const std::filesystem::path& app_folder);
std::filesystem::path stack_script(const std::filesystem::path& app_folder);
std::filesystem::path runtime_file(const std::filesystem::path& app_folder);

// The interpreter inside a runtime folder (final or staging).
std::filesystem::path runtime_interpreter(const std::filesystem::path& runtime_folder);

// Contents written to current.txt and runtime.txt: the text and one line feed.
std::string current_text(std::string_view version);
std::string runtime_text(std::string_view runtime_id);

// A layout text file as its readers see it: valid UTF-8, trimmed of Unicode
// white space at both ends. A file that is not UTF-8, or anything that is not
// a regular file (a named pipe, a device), is an error; it never blocks.
Result<std::string> read_layout_text(const std::filesystem::path& file);

// The version named by a trimmed current.txt text: what follows "app-", or
// empty when the text does not begin with it. The version is not validated.
std::string_view version_of_app_folder(std::string_view name);

// Names that pruning treats as leftovers of an interrupted staging.
bool is_transient_name(std::string_view name);

}  // namespace vornell::install_layout
