#include "update/manifest_reader.h"

#include <array>
#include <string>

namespace vornell {
namespace {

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

Status read_stage(JsonReader& reader, std::optional<StageBundle>& out) {
  auto stage = read_optional_stage_bundle(reader);
  if (!stage) return std::move(stage).error();
  out = std::move(*stage);
  return {};
}

// Everything the reader knows of one field: its key, whether a document must
// hold it, and how its value is read. A record's table is in declaration
// order, which is also the array form's element order and the order in which
// a missing field is reported; a field's number is its position plus one.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(JsonReader&, Record&);
};

constexpr std::array<Field<UpdateManifest>, 7> kManifestFields = {{
    {"version", true, [](JsonReader& r, UpdateManifest& m) { return read_text(r, m.version); }},
    {"notes", false, [](JsonReader& r, UpdateManifest& m) { return read_text(r, m.notes); }},
    {"url", true, [](JsonReader& r, UpdateManifest& m) { return read_text(r, m.url); }},
    {"sha256", true, [](JsonReader& r, UpdateManifest& m) { return read_text(r, m.sha256); }},
    {"bytes", true, [](JsonReader& r, UpdateManifest& m) { return read_u64(r, m.bytes); }},
    {"signature", true, [](JsonReader& r, UpdateManifest& m) { return read_text(r, m.signature); }},
    {"stage", false, [](JsonReader& r, UpdateManifest& m) { return read_stage(r, m.stage); }},
}};

constexpr std::array<Field<StageBundle>, 8> kStageFields = {{
    {"app_url", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.app_url); }},
    {"app_sha256", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.app_sha256); }},
    {"app_bytes", true, [](JsonReader& r, StageBundle& b) { return read_u64(r, b.app_bytes); }},
    {"runtime_id", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.runtime_id); }},
    {"runtime_url", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.runtime_url); }},
    {"runtime_sha256", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.runtime_sha256); }},
    {"runtime_bytes", true, [](JsonReader& r, StageBundle& b) { return read_u64(r, b.runtime_bytes); }},
    {"signature", true, [](JsonReader& r, StageBundle& b) { return read_text(r, b.signature); }},
}};

template <class Record, std::size_t N>
std::optional<std::size_t> field_index(const std::array<Field<Record>, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return i + 1;
  }
  return std::nullopt;
}

// The members of an object whose '{' was consumed. Known keys are read once
// each; a repeat is refused before its value is read, and once the object
// closes, the first required field missing is reported.
template <class Record, std::size_t N>
Result<Record> read_object(JsonReader& reader, const std::array<Field<Record>, N>& fields) {
  reader.bump();
  Record record;
  std::array<bool, N> seen{};
  for (bool first = true;; first = false) {
    auto more = reader.next_member(first);
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto key = reader.decode_string();
    if (!key) return std::move(key).error();
    const auto index = field_index(fields, *key);
    if (index && seen[*index - 1]) {
      return reader.error("duplicate field `" + std::string(fields[*index - 1].key) + "`");
    }
    if (auto s = reader.expect_colon(); !s) return std::move(s).error();
    if (!index) {
      if (auto s = reader.skip_value(); !s) return std::move(s).error();
      continue;
    }
    if (auto s = fields[*index - 1].read(reader, record); !s) return std::move(s).error();
    seen[*index - 1] = true;
  }
  // An absent optional field keeps its default.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return reader.error("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return record;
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

// The elements of an array whose '[' was consumed, in declaration order. An
// array may end before an optional field only when no required one follows;
// the length error counts the elements that were there.
template <class Record, std::size_t N>
Result<Record> read_array(JsonReader& reader, const std::array<Field<Record>, N>& fields,
                          std::string_view expecting) {
  reader.bump();
  Record record;
  ElementCursor elements(reader);
  for (std::size_t i = 0; i < N; ++i) {
    auto more = elements.next();
    if (!more) return std::move(more).error();
    if (!*more) {
      if (!fields[i].required) continue;
      return invalid_length(reader, i, expecting, N);
    }
    if (auto s = fields[i].read(reader, record); !s) return std::move(s).error();
  }
  if (auto s = elements.finish(); !s) return std::move(s).error();
  return record;
}

}  // namespace

std::optional<std::size_t> update_manifest_field_index(std::string_view key) {
  return field_index(kManifestFields, key);
}

std::optional<std::size_t> stage_bundle_field_index(std::string_view key) {
  return field_index(kStageFields, key);
}

std::string_view update_manifest_expecting() { return "struct UpdateManifest"; }
std::string_view stage_bundle_expecting() { return "struct StageBundle"; }

Result<UpdateManifest> deserialize_update_manifest(JsonReader& reader) {
  const int c = reader.peek_after_whitespace();
  if (c == '{') return read_object(reader, kManifestFields);
  if (c == '[') return read_array(reader, kManifestFields, update_manifest_expecting());
  return reader.invalid_type(update_manifest_expecting());
}

Result<StageBundle> deserialize_stage_bundle(JsonReader& reader) {
  const int c = reader.peek_after_whitespace();
  if (c == '{') return read_object(reader, kStageFields);
  if (c == '[') return read_array(reader, kStageFields, stage_bundle_expecting());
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
