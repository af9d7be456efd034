/*
 * Keeps the updater's shared state in separate Supervisor locks (status word with error, progress,
 * pending manifest, just-updated notes, tray item) and turns it into the compact JSON that the
 * bridge returns. Each setter takes one lock and skips its write when that lock is poisoned.
 * report_progress derives a percent, status word, progress record and tray label from a single
 * report. The JSON writers build their strings by hand in a fixed key order, use nlohmann only to
 * quote texts, and turn a library exception into an Error.
 */
#include "update/update_state.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/settings_change.h"
#include "platform/open_external.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

// Bytes that are not UTF-8 are written as U+FFFD rather than failing the whole
// document: the bridge would otherwise answer {} to every update route.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_optional_text(const std::optional<std::string>& text) {
  return text ? json_text(*text) : "null";
}

std::string progress_object(const UpdateProgress& p) {
  // Key order and the absence of blanks are part of the bridge's reply.
  return "{\"phase\":" + json_text(p.phase) + ",\"downloaded_bytes\":" + std::to_string(p.downloaded_bytes) +
         ",\"total_bytes\":" + std::to_string(p.total_bytes) +
         ",\"percent\":" + std::to_string(static_cast<unsigned>(p.percent)) + "}";
}

std::string release_info_object(const ReleaseInfo& r) {
  return "{\"version\":" + json_text(r.version) + ",\"notes\":" + json_text(r.notes) + "}";
}

// Turns an nlohmann exception thrown while writing into an Error with context; other exceptions
// pass through.
template <class Write>
Result<std::string> guarded(Write write) {
  try {
    return write();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("write update state JSON");
  }
}

}  // namespace

std::string changelog_url(const AppConfig& config) { return config.update_base_url + "CHANGELOG.md"; }

void set_update_status(Supervisor& sup, UpdateStatusWord status, std::optional<std::string> error) {
  auto guard = sup.update_status.lock();
  if (guard.poisoned()) return;
  guard->status = status;
  // Failure texts carry names and paths from outside (archive entries, the
  // install root), which need not be UTF-8; the state holds only text.
  if (error && !is_valid_utf8(*error)) error = replace_invalid_utf8(*error);
  guard->error = std::move(error);
}

void show_update_failure(Supervisor& sup, std::string error, std::string_view label) {
  set_progress(sup, std::nullopt);
  set_update_status(sup, UpdateStatusWord::error, std::move(error));
  set_update_label_static(sup, label);
}

void set_progress(Supervisor& sup, std::optional<UpdateProgress> progress) {
  auto guard = sup.update_progress.lock();
  if (guard.poisoned()) return;
  *guard = std::move(progress);
}

// Worked numbers: 50 of 200 gives 5000 / 200 = 25; 300 of 200 gives 150, capped at 100.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t expected) {
  if (expected == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // When multiplying by 100 would overflow, the value saturates at the maximum before dividing, so
  // a huge done still caps at 100 instead of wrapping to a small percent.
  const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / expected, 100));
}

void report_progress(Supervisor& sup, std::string_view version, std::string_view phase,
                     std::uint64_t done, std::uint64_t expected) {
  const std::uint8_t percent = progress_percent(done, expected);
  // For example, a phase of "extracting files" selects staging and the "Preparing" text; any other
  // phase counts as downloading.
  const bool extracting = phase.starts_with("extracting");
  set_update_status(sup, extracting ? UpdateStatusWord::staging : UpdateStatusWord::downloading);
  set_progress(sup, UpdateProgress{std::string(phase), done, expected, percent});
  const std::string v(version);
  // "…" is U+2026.
  set_update_label(sup, extracting ? "Preparing v" + v + "\xE2\x80\xA6"
                                   : "Downloading v" + v + " (" + std::to_string(percent) + "%)\xE2\x80\xA6");
}

void set_update_label(Supervisor& sup, const std::string& text) {
  auto guard = sup.update_menu_item.lock();
  // A null item means the tray has not stored it yet, so the text is dropped.
  if (guard.poisoned() || !*guard) return;
  // Held while the framework changes the text, so two labels cannot cross.
  static_cast<void>((*guard)->set_text(text));
}

void set_update_label_static(Supervisor& sup, std::string_view text) {
  set_update_label(sup, std::string(text));
}

UpdateState update_state_snapshot(Supervisor& sup) {
  UpdateState state;
  {
    auto guard = sup.update_status.lock();
    // A poisoned status lock reads as idle with no error.
    if (guard.poisoned()) {
      state.status = UpdateStatusWord::idle;
    } else {
      state.status = guard->status;
      state.error = guard->error;
    }
  }
  {
    auto guard = sup.update_progress.lock();
    if (!guard.poisoned()) state.progress = *guard;
  }
  {
    auto guard = sup.pending_update.lock();
    // Only the version and notes of the pending manifest are copied.
    if (!guard.poisoned() && *guard) state.available = ReleaseInfo{(*guard)->version, (*guard)->notes};
  }
  {
    auto guard = sup.just_updated.lock();
    if (!guard.poisoned()) state.just_updated = *guard;
  }
  // These two come from the config, so they need no lock.
  state.current_version = sup.config.version;
  state.changelog_url = changelog_url(sup.config);
  return state;
}

Result<std::string> update_progress_json(const UpdateProgress& progress) {
  return guarded([&] { return progress_object(progress); });
}

Result<std::string> release_info_json(const ReleaseInfo& info) {
  return guarded([&] { return release_info_object(info); });
}

Result<std::string> update_state_json(const UpdateState& s) {
  return guarded([&] {
    // Key order and the absence of blanks are part of the bridge's reply.
    return "{\"current_version\":" + json_text(s.current_version) +
           ",\"status\":" + json_text(std::string(update_status_text(s.status))) +
           ",\"error\":" + json_optional_text(s.error) +
           ",\"progress\":" + (s.progress ? progress_object(*s.progress) : "null") +
           ",\"available\":" + (s.available ? release_info_object(*s.available) : "null") +
           ",\"just_updated\":" + (s.just_updated ? release_info_object(*s.just_updated) : "null") +
           ",\"changelog_url\":" + json_text(s.changelog_url) + "}";
  });
}

void dismiss_just_updated(Supervisor& sup) {
  {
    auto guard = sup.just_updated.lock();
    // The in-memory notes are cleared before the save, so the state no longer shows them even when
    // writing settings.json fails.
    if (!guard.poisoned()) guard->reset();
  }
  (void)change_settings(sup, [&](LauncherSettings& settings) { settings.last_seen_version = sup.config.version; },
                        SettingsSaveThread::caller);
}

void open_changelog(Supervisor& sup) {
  static_cast<void>(platform::open_external(changelog_url(sup.config)));
}

}  // namespace vornell
