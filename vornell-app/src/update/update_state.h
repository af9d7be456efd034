// The update state shown by the tray item "update" and by the updater bridge.
//
// Every update worker changes the state only through these setters. They
// never fail: a poisoned lock skips the write, a tray item that does not exist
// yet skips the text, and a failing set-text is ignored. Each takes exactly
// one Supervisor lock and releases it before the next, so they may be called
// from any thread, also while versions_lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "core/update_records.h"
#include "support/result.h"

namespace vornell {

// The document that the bridge's update routes return. Field order is the
// JSON key order.
struct UpdateState {
  std::string current_version;
  UpdateStatusWord status = UpdateStatusWord::idle;
  std::optional<std::string> error;
  std::optional<UpdateProgress> progress;
  std::optional<ReleaseInfo> available;     // the pending manifest's version and notes
  std::optional<ReleaseInfo> just_updated;
  std::string changelog_url;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// Replaces the status word and its error text (present only with "error").
// Bytes of the error that are not UTF-8 are stored as U+FFFD.
void set_update_status(Supervisor& sup, UpdateStatusWord status,
                       std::optional<std::string> error = std::nullopt);

// A failed check or install as the user sees it: no progress, status "error"
// with error, and the tray item's retry text label.
void show_update_failure(Supervisor& sup, std::string error, std::string_view label);

// Replaces the progress; none clears it.
void set_progress(Supervisor& sup, std::optional<UpdateProgress> progress);

// Done bytes x 100 / expected bytes, rounded down and capped at 100; 0 when
// nothing is expected.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t expected);

// A progress report of a bundle download or extraction: status "staging" for a
// phase beginning with "extracting", else "downloading"; the progress; and the
// tray text "Preparing v<version>…" or "Downloading v<version> (<percent>%)…".
void report_progress(Supervisor& sup, std::string_view version, std::string_view phase,
                     std::uint64_t done, std::uint64_t expected);

// Sets the tray item's text: the first for texts built at run time, the second
// for fixed ones. Lost when the item is not stored yet.
void set_update_label(Supervisor& sup, const std::string& text);
void set_update_label_static(Supervisor& sup, std::string_view text);

// Reads each member under its own lock, one after the other, so the snapshot
// is not taken at one instant. Poisoned members read as their start values.
UpdateState update_state_snapshot(Supervisor& sup);

// Compact JSON (no blanks, no line breaks), keys in field order, absent
// optionals as null. Bytes of a text that are not UTF-8 are written as U+FFFD,
// so a state always serialises; the error is left for a failing writer.
[[nodiscard]] Result<std::string> update_state_json(const UpdateState& state);
[[nodiscard]] Result<std::string> release_info_json(const ReleaseInfo& info);
[[nodiscard]] Result<std::string> update_progress_json(const UpdateProgress& progress);

// Forgets the release notes of the version just installed and records the
// running version as seen in settings.json (a failing save is ignored).
void dismiss_just_updated(Supervisor& sup);

// Opens the changelog page (update base URL + "CHANGELOG.md") in the user's
// browser, without waiting; a failure to start is ignored.
void open_changelog(Supervisor& sup);

// The changelog page's address.
std::string changelog_url(const AppConfig& config);

}  // namespace vornell
