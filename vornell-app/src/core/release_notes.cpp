#include "core/release_notes.h"

#include <cstddef>
#include <vector>

#include "install/version_text.h"
#include "support/unicode_text.h"

// Written by the build from RELEASE_NOTES.md beside this file.
extern const unsigned char vornell_release_notes[];
extern const std::size_t vornell_release_notes_size;

namespace vornell {
namespace {

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// The first white-space-separated word of text.
std::string_view first_word(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    if (trim_white_space_start(text.substr(end)).size() != text.size() - end) break;
    ++end;
    // Step over the rest of a multi-byte character.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Lines split at line feeds, a carriage return before a line feed going with
// it; a final line feed ends the last line and opens no new one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// "## " opens a version section; "###" sub-headings and "##[" do not.
bool is_version_heading(std::string_view trimmed) {
  return trimmed.size() >= 3 && trimmed.substr(0, 2) == "##" && trimmed[2] == ' ';
}

std::string_view heading_version(std::string_view trimmed) {
  std::string_view word = first_word(trimmed.substr(3));
  while (!word.empty() && (word.front() == '[' || word.front() == ']')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '[' || word.back() == ']')) word.remove_suffix(1);
  return strip_leading_v(word);
}

}  // namespace

std::string_view embedded_release_notes() {
  return {reinterpret_cast<const char*>(vornell_release_notes), vornell_release_notes_size};
}

std::string extract_release_notes(std::string_view version, std::string_view markdown) {
  const std::string_view target = strip_leading_v(trim_white_space(version));
  bool inside = false;
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(markdown)) {
    const std::string_view trimmed = trim_white_space(line);
    if (is_version_heading(trimmed)) {
      if (inside) break;
      inside = heading_version(trimmed) == target;
      continue;
    }
    if (!inside) continue;
    if (!first) kept += '\n';
    kept += trim_white_space_end(line);
    first = false;
  }
  return std::string(trim_white_space(kept));
}

std::string extract_release_notes(std::string_view version) {
  return extract_release_notes(version, embedded_release_notes());
}

JustUpdatedDecision decide_just_updated(LauncherSettings& settings, bool settings_file_existed,
                                        std::string_view running_version,
                                        std::string_view release_notes) {
  const auto mark_seen = [&] {
    settings.last_seen_version = std::string(running_version);
    return JustUpdatedDecision{std::nullopt, true};
  };
  // A first start has nothing to catch up on.
  if (!settings_file_existed) return mark_seen();

  const auto& seen = settings.last_seen_version;
  if (seen && *seen == running_version) return {};
  if (!seen || is_newer_version(running_version, *seen)) {
    std::string notes = extract_release_notes(running_version, release_notes);
    if (notes.empty()) return mark_seen();
    return {ReleaseInfo{std::string(running_version), std::move(notes)}, false};
  }
  // The same version written differently, a downgrade, or text that does not parse.
  return mark_seen();
}

JustUpdatedDecision decide_just_updated(LauncherSettings& settings, bool settings_file_existed,
                                        std::string_view running_version) {
  return decide_just_updated(settings, settings_file_existed, running_version,
                             embedded_release_notes());
}

}  // namespace vornell
