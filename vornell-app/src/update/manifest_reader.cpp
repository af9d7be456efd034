#include "update/manifest_reader.h"

#include <array>
#include <string>

namespace vornell {
namespace {

// Declaration order; a field's index is its position here plus one.
constexpr std::array<std::string_view, 7> kManifestKeys = {
    "version", "notes", "url", "sha256", "bytes", "signature", "stage"};
constexpr std::array<std::string_view, 8> kStageKeys = {
    "app_url",     "app_sha256",     "app_bytes",     "runtime_id",
    "runtime_url", "runtime_sha256", "runtime_bytes", "signature"};

// Fields that must be present, in the order a missing one is reported.
constexpr std::array<std::size_t, 5> kManifestRequired = {1, 3, 4, 5, 6};

template <std::size_t N>
std::optional<std::size_t> field_index(const std::array<std::string_view, N>& keys,
                                       std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i + 1;
  }
  return std::nullopt;
}

Status read_text(JsonReader& reader, std::string& out) {
  auto text = reader.decode_string();
  if (!text) return std::move(text).error();
  out.assign(*text);
  return {};
}

Status read_u64(JsonReader& reader, std::uint64_t& out) {
  auto value = reader.read_u64();
  if (!value) return std::move(value).error();
  out = *value;
  return {};
}

Status read_manifest_field(JsonReader& reader, UpdateManifest& m, std::size_t index) {
  switch (index) {
    case 1: return read_text(reader, m.version);
    case 2: return read_text(reader, m.notes);
    case 3: return read_text(reader, m.url);
    case 4: return read_text(reader, m.sha256);
    case 5: return read_u64(reader, m.bytes);
    case 6: return read_text(reader, m.signature);
    default: {
      auto stage = read_optional_stage_bundle(reader);
      if (!stage) return std::move(stage).error();
      m.stage = std::move(*stage);
      return {};
    }
  }
}

Status read_stage_field(JsonReader& reader, StageBundle& s, std::size_t index) {
  switch (index) {
    case 1: return read_text(reader, s.app_url);
    case 2: return read_text(reader, s.app_sha256);
    case 3: return read_u64(reader, s.app_bytes);
    case 4: return read_text(reader, s.runtime_id);
    case 5: return read_text(reader, s.runtime_url);
    case 6: return read_text(reader, s.runtime_sha256);
    case 7: return read_u64(reader, s.runtime_bytes);
    default: return read_text(reader, s.signature);
  }
}

// The members of an object whose '{' was consumed. Known keys go to
// read_field once each; a repeat is refused before its value is read.
template <std::size_t N, class ReadField>
Status read_members(JsonReader& reader, const std::array<std::string_view, N>& keys,
                    std::array<bool, N + 1>& seen, ReadField read_field) {
  for (bool first = true;; first = false) {
    auto more = reader.next_member(first);
    if (!more) return std::move(more).error();
    if (!*more) return {};
    auto key = reader.decode_string();
    if (!key) return std::move(key).error();
    const auto index = field_index(keys, *key);
    if (index && seen[*index]) {
      return reader.error("duplicate field `" + std::string(keys[*index - 1]) + "`");
    }
    if (auto s = reader.expect_colon(); !s) return s;
    if (!index) {
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    if (auto s = read_field(*index); !s) return s;
    seen[*index] = true;
  }
}

Error invalid_length(JsonReader& reader, std::size_t n, std::string_view expecting,
                     std::size_t fields) {
  return reader.error("invalid length " + std::to_string(n) + ", expected " +
                      std::string(expecting) + " with " + std::to_string(fields) + " elements");
}

// Walks the elements of an array whose '[' was consumed; once the closing
// bracket has been met every later call says "no element".
class ElementCursor {
 public:
  explicit ElementCursor(JsonReader& reader) : reader_(reader) {}

  Result<bool> next() {
    if (closed_) return false;
    auto more = reader_.next_element(count_ == 0);
    if (!more) return std::move(more).error();
    if (!*more) {
      closed_ = true;
      return false;
    }
    ++count_;
    return true;
  }

  // Refuses anything after the last element a record takes.
  Status finish() { return closed_ ? Status{} : reader_.end_array(); }

 private:
  JsonReader& reader_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

Result<UpdateManifest> read_manifest_object(JsonReader& reader) {
  reader.bump();
  UpdateManifest m;
  std::array<bool, kManifestKeys.size() + 1> seen{};
  auto read_field = [&](std::size_t index) { return read_manifest_field(reader, m, index); };
  if (auto s = read_members(reader, kManifestKeys, seen, read_field); !s) {
    return std::move(s).error();
  }
  // An absent notes stays empty and an absent stage stays none.
  for (const std::size_t index : kManifestRequired) {
    if (!seen[index]) {
      return reader.error("missing field `" + std::string(kManifestKeys[index - 1]) + "`");
    }
  }
  return m;
}

Result<UpdateManifest> read_manifest_array(JsonReader& reader) {
  reader.bump();
  UpdateManifest m;
  ElementCursor elements(reader);
  for (std::size_t index = 1; index <= kManifestKeys.size(); ++index) {
    auto more = elements.next();
    if (!more) return std::move(more).error();
    if (!*more) {
      if (index == 2 || index == 7) continue;  // notes and stage have defaults
      // Reported as a position counted from 0: the first required element missing.
      return invalid_length(reader, index - 1, update_manifest_expecting(), kManifestKeys.size());
    }
    if (auto s = read_manifest_field(reader, m, index); !s) return std::move(s).error();
  }
  if (auto s = elements.finish(); !s) return std::move(s).error();
  return m;
}

Result<StageBundle> read_stage_object(JsonReader& reader) {
  reader.bump();
  StageBundle b;
  std::array<bool, kStageKeys.size() + 1> seen{};
  auto read_field = [&](std::size_t index) { return read_stage_field(reader, b, index); };
  if (auto s = read_members(reader, kStageKeys, seen, read_field); !s) {
    return std::move(s).error();
  }
  for (std::size_t index = 1; index <= kStageKeys.size(); ++index) {
    if (!seen[index]) {
      return reader.error("missing field `" + std::string(kStageKeys[index - 1]) + "`");
    }
  }
  return b;
}

Result<StageBundle> read_stage_array(JsonReader& reader) {
  reader.bump();
  StageBundle b;
  ElementCursor elements(reader);
  for (std::size_t index = 1; index <= kStageKeys.size(); ++index) {
    auto more = elements.next();
    if (!more) return std::move(more).error();
    if (!*more) return invalid_length(reader, index - 1, stage_bundle_expecting(), kStageKeys.size());
    if (auto s = read_stage_field(reader, b, index); !s) return std::move(s).error();
  }
  if (auto s = elements.finish(); !s) return std::move(s).error();
  return b;
}

}  // namespace

std::optional<std::size_t> update_manifest_field_index(std::string_view key) {
  return field_index(kManifestKeys, key);
}

std::optional<std::size_t> stage_bundle_field_index(std::string_view key) {
  return field_index(kStageKeys, key);
}

std::string_view update_manifest_expecting() { return "struct UpdateManifest"; }
std::string_view stage_bundle_expecting() { return "struct StageBundle"; }

Result<UpdateManifest> deserialize_update_manifest(JsonReader& reader) {
  const int c = reader.peek_after_whitespace();
  if (c == '{') return read_manifest_object(reader);
  if (c == '[') return read_manifest_array(reader);
  return reader.invalid_type(update_manifest_expecting());
}

Result<StageBundle> deserialize_stage_bundle(JsonReader& reader) {
  const int c = reader.peek_after_whitespace();
  if (c == '{') return read_stage_object(reader);
  if (c == '[') return read_stage_array(reader);
  return reader.invalid_type(stage_bundle_expecting());
}

Result<std::optional<StageBundle>> read_optional_stage_bundle(JsonReader& reader) {
  if (reader.peek_after_whitespace() == 'n') {
    if (auto s = reader.read_null(); !s) return std::move(s).error();
    return std::optional<StageBundle>();
  }
  auto bundle = deserialize_stage_bundle(reader);
  if (!bundle) return std::move(bundle).error();
  return std::optional<StageBundle>(std::move(*bundle));
}

Result<UpdateManifest> read_update_manifest(ByteSource& body) {
  JsonReader reader(body);
  auto manifest = deserialize_update_manifest(reader);
  if (!manifest) return manifest;
  if (auto s = reader.finish_document(); !s) return std::move(s).error();
  return manifest;
}

Result<UpdateManifest> read_update_manifest(std::string_view document) {
  StringByteSource source(document);
  return read_update_manifest(source);
}

}  // namespace vornell
