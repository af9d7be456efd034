#include "core/settings_store.h"

#include <array>
#include <cmath>
#include <vector>

#include "platform/file_replace.h"
#include "platform/regular_file.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

using nlohmann::json;

enum class KnownKey { close_to_tray, persist_logs, wow_dir, last_seen_version, count };

std::optional<KnownKey> known_key(std::string_view key) {
  if (key == "close_to_tray") return KnownKey::close_to_tray;
  if (key == "persist_logs") return KnownKey::persist_logs;
  if (key == "wow_dir") return KnownKey::wow_dir;
  if (key == "last_seen_version") return KnownKey::last_seen_version;
  return std::nullopt;
}

// Builds the record straight from the parser's events, so that duplicate known
// keys and excessive depth are seen while reading (a parsed tree would have
// merged the duplicates already). Returning false stops the parse.
class SettingsReader final : public nlohmann::json_sax<json> {
 public:
  explicit SettingsReader(LauncherSettings& out) : out_(out) {}

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  // A number too large for a double would be written back as null; refuse it.
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) && value(json(v));
  }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = known_key(k);
      if (member_) {
        auto& seen = seen_[static_cast<std::size_t>(*member_)];
        if (seen) return false;
        seen = true;
      }
      top_key_ = std::move(k);
    } else {
      nested_key_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next value of the current container goes.
  json* slot() {
    if (depth_ == 1) return &out_.other_keys[top_key_];
    json& container = *open_values_.back();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    return &container[nested_key_];
  }

  bool value(json v) {
    if (depth_ == 0) return false;  // the document must be an object
    if (depth_ == 1 && member_) return known_value(std::move(v));
    *slot() = std::move(v);
    return true;
  }

  bool known_value(json v) {
    switch (*member_) {
      case KnownKey::close_to_tray:
      case KnownKey::persist_logs: {
        if (!v.is_boolean()) return false;
        (*member_ == KnownKey::close_to_tray ? out_.close_to_tray : out_.persist_logs) = v.get<bool>();
        return true;
      }
      case KnownKey::wow_dir:
      case KnownKey::last_seen_version: {
        auto& field = *member_ == KnownKey::wow_dir ? out_.wow_dir : out_.last_seen_version;
        if (v.is_null()) field.reset();
        else if (v.is_string()) field = v.get<std::string>();
        else return false;
        return true;
      }
      case KnownKey::count:
        break;
    }
    return false;
  }

  bool open(json empty) {
    if (depth_ == kMaxSettingsDepth) return false;
    if (depth_ == 0) {
      if (!empty.is_object()) return false;
    } else if (depth_ == 1 && member_) {
      return false;  // known keys take no arrays or objects
    } else {
      json* target = slot();
      *target = std::move(empty);
      // Stays valid: nothing is added to the enclosing container until this one closes.
      open_values_.push_back(target);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ >= 1) open_values_.pop_back();
    return true;
  }

  LauncherSettings& out_;
  int depth_ = 0;
  std::optional<KnownKey> member_;
  std::array<bool, static_cast<std::size_t>(KnownKey::count)> seen_{};
  std::string top_key_;
  std::string nested_key_;
  std::vector<json*> open_values_;
};

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Nested values are written by the library's pretty writer; shifting each of
// their line starts by two spaces places them one level deeper. Raw line
// feeds never occur inside written strings, so only line starts move.
void append_member(std::string& out, const std::string& key, const json& value, bool last) {
  out += "  ";
  out += json(key).dump();
  out += ": ";
  const std::string written = value.dump(2);
  for (char c : written) {
    out += c;
    if (c == '\n') out += "  ";
  }
  out += last ? "\n" : ",\n";
}

}  // namespace

std::optional<LauncherSettings> parse_settings(std::string_view text) {
  // The library skips a byte-order mark and stops at a NUL byte as if the input
  // ended there; the file format admits neither (a NUL is never valid JSON).
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  LauncherSettings settings;
  SettingsReader reader(settings);
  try {
    if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return settings;
}

std::optional<std::string> render_settings(const LauncherSettings& settings) {
  // The order of the known members is part of the file's form; keep it.
  std::string out = "{\n";
  try {
    append_member(out, "close_to_tray", json(settings.close_to_tray), false);
    append_member(out, "persist_logs", json(settings.persist_logs), false);
    append_member(out, "wow_dir", text_or_null(settings.wow_dir), false);
    append_member(out, "last_seen_version", text_or_null(settings.last_seen_version),
                  settings.other_keys.empty());
    std::size_t left = settings.other_keys.size();
    for (const auto& [key, value] : settings.other_keys) {
      append_member(out, key, value, --left == 0);
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  out += "}";
  return out;
}

namespace {

// The file's settings, or none when it does not read as settings. Never waits
// on a file that is not a regular one.
std::optional<LauncherSettings> read_settings_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_settings(*text);
}

}  // namespace

LauncherSettings load_settings(const std::filesystem::path& path) {
  return read_settings_file(path).value_or(LauncherSettings{});
}

void save_settings(const LauncherPaths& paths, const LauncherSettings& settings) {
  const std::filesystem::path file = paths.data_dir / "settings.json";
  const std::optional<LauncherSettings> in_file = read_settings_file(file);
  LauncherSettings stored = in_file.value_or(LauncherSettings{});
  stored.close_to_tray = settings.close_to_tray;
  stored.persist_logs = settings.persist_logs;
  if (settings.wow_dir) stored.wow_dir = settings.wow_dir;
  if (settings.last_seen_version) stored.last_seen_version = settings.last_seen_version;

  const auto text = render_settings(stored);
  if (!text) return;
  // A link is written through only when what it leads to is a settings file:
  // a link to anything else (someone's other file, a dangling name) gets our
  // file in its own place, and its target is left as it was.
  const auto links = in_file ? platform::LinkHandling::write_through : platform::LinkHandling::replace_link;
  // Failures are dropped: the old file stays whole.
  (void)platform::replace_file_contents(file, *text, links);
}

void remove_leftover_settings_temporary(const LauncherPaths& paths) {
  platform::remove_leftover_temporary(paths.data_dir / "settings.json");
}

std::uint64_t SettingsSaveOrder::take_ticket() { return ++issued_; }

void SettingsSaveOrder::save(const LauncherPaths& paths, const LauncherSettings& copy, std::uint64_t ticket) {
  {
    std::lock_guard lock(writing_);
    if (ticket < written_) return;
    save_settings(paths, copy);
    written_ = ticket;
  }
  written_changed_.notify_all();
}

bool SettingsSaveOrder::wait_for_saves(std::chrono::milliseconds limit) {
  std::unique_lock lock(writing_);
  return written_changed_.wait_for(lock, limit, [&] { return written_ >= issued_.load(); });
}

}  // namespace vornell
