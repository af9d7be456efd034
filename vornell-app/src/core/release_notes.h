// The release notes built into the program, and whether to offer them at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/update_records.h"

namespace vornell {

// The embedded Markdown: a title and introduction, then one section per version,
// newest first, each under a heading "## [<version>] - <YYYY-MM-DD>".
std::string_view embedded_release_notes();

// The notes of one version cut out of markdown: the lines after its heading up
// to the next version heading, trailing white space of each line removed, blank
// lines at both ends dropped. The version loses white space at both ends and
// leading 'v's; a heading matches when its first word, without surrounding
// brackets and leading 'v's, equals it. Empty when there is no such section.
std::string extract_release_notes(std::string_view version, std::string_view markdown);
// The same from the embedded notes.
std::string extract_release_notes(std::string_view version);

struct JustUpdatedDecision {
  // The running version's notes to offer until dismissed, if any.
  std::optional<ReleaseInfo> just_updated;
  // settings.last_seen_version was set to the running version and must be saved.
  bool save_due = false;
};

// Compares settings.last_seen_version with running_version (a canonical
// version text) and changes settings in place when a save is due. Writes nothing.
// settings_file_existed: whether settings.json existed before it was loaded.
[[nodiscard]] JustUpdatedDecision decide_just_updated(LauncherSettings& settings,
                                                      bool settings_file_existed,
                                                      std::string_view running_version,
                                                      std::string_view release_notes);
// The same with the embedded notes.
[[nodiscard]] JustUpdatedDecision decide_just_updated(LauncherSettings& settings,
                                                      bool settings_file_existed,
                                                      std::string_view running_version);

}  // namespace vornell
