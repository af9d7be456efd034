// Reading and writing settings.json.
//
// Neither operation reports anything: a file that does not read gives the
// defaults, and a save that fails leaves the file as it was. Neither waits on
// a settings.json that is not a regular file (a named pipe reads as
// unreadable). Neither takes a lock; callers serialise saves (a
// SettingsSaveOrder, or start-up before any other thread exists).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/launcher_paths.h"
#include "core/settings.h"

namespace vornell {

// Arrays and objects nest at most this deep, the top-level object counting as one.
inline constexpr int kMaxSettingsDepth = 127;

// The strict reader: exactly one JSON object with nothing but space, tab, line
// feed or carriage return around it; the four known keys with their types and
// at most once each; any other key with any value (the last occurrence wins).
// None when any rule is broken: there is no partial result.
std::optional<LauncherSettings> parse_settings(std::string_view text);

// The written form: two-space indent, the four known keys first (absent texts
// as null), then the other keys in ascending byte order; no final line feed.
// None when a value cannot be written (a text that is not valid UTF-8).
std::optional<std::string> render_settings(const LauncherSettings& settings);

// The settings in the file, or the defaults when it is missing, not a regular
// file, unreadable, not UTF-8 or refused by the reader.
LauncherSettings load_settings(const std::filesystem::path& path);

// Stores settings into <data_dir>/settings.json. The file is re-read first:
// close_to_tray and persist_logs come from settings; wow_dir and
// last_seen_version too when present there, else they keep the file's; the
// other keys always keep the file's. The new text replaces the file whole, so
// a failed save never leaves a partly written file. A settings.json that is a
// link is written through when the file it leads to reads as settings;
// otherwise the link itself is replaced and its target left untouched.
void save_settings(const LauncherPaths& paths, const LauncherSettings& settings);

// Removes a settings.json.tmp that a save cut short by a crash left behind,
// when it is a regular file of ours (never through a link). Call once at
// start, once this instance owns the data folder and before the running
// program saves anything, so that no save is under way.
void remove_leftover_settings_temporary(const LauncherPaths& paths);

// Orders saves made after the settings lock has been let go, so that file
// I/O never happens under that lock (the main thread takes it). A saver takes
// a ticket while it still holds the lock, with the copy it is going to save;
// a save whose ticket is older than one already written is dropped, because
// the later copy carries every change the older one had. Any thread.
class SettingsSaveOrder {
 public:
  // Call while holding the settings lock, right after taking the copy.
  std::uint64_t take_ticket();
  // save_settings with the copy, unless a later ticket has been written.
  // Waits for a save in progress on another thread.
  void save(const LauncherPaths& paths, const LauncherSettings& copy, std::uint64_t ticket);
  // Waits, at most for limit, until every ticket taken so far has been saved
  // or overtaken. The exit calls it so that a change made just before it
  // (a check item clicked, then "Exit Vornell") is not lost with the process.
  // True when nothing is left to save.
  bool wait_for_saves(std::chrono::milliseconds limit);

 private:
  std::atomic<std::uint64_t> issued_{0};
  std::mutex writing_;
  std::condition_variable written_changed_;
  std::uint64_t written_ = 0;  // under writing_
};

}  // namespace vornell
