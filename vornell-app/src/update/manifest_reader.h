// Reading latest.json into an UpdateManifest, strictly and as a stream.
//
// The reader only decodes: JSON syntax, the set of keys, the value types and
// each record's shape. Every value is kept exactly as decoded (nothing trimmed,
// folded or range-checked); whether it is acceptable is for
// manifest_verification.h to decide.
//
// Both records come in an object form (keys in any order, unknown keys
// skipped, a known key twice refused) and an array form (the fields in
// declaration order). The first problem ends the read; no partial record is
// returned. Errors name their position ("... at line L column C"); a failing
// byte source passes its own error on unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/update_manifest.h"
#include "support/byte_source.h"
#include "support/result.h"
#include "update/json_stream_reader.h"

namespace vornell {

// A whole document: one manifest value, then only whitespace to the end of the
// stream. The source is read as far as needed and no further on failure.
[[nodiscard]] Result<UpdateManifest> read_update_manifest(ByteSource& body);
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view document);

// One value where the reader stands, object or array form. Callers that own
// the stream finish it with JsonReader::finish_document().
[[nodiscard]] Result<UpdateManifest> deserialize_update_manifest(JsonReader& reader);
[[nodiscard]] Result<StageBundle> deserialize_stage_bundle(JsonReader& reader);
// The value of "stage": null gives none, anything else must be a StageBundle.
[[nodiscard]] Result<std::optional<StageBundle>> read_optional_stage_bundle(JsonReader& reader);

// A decoded key's field, numbered from 1 in declaration order; none for a key
// whose value is skipped. Keys compare byte for byte, case-sensitively.
std::optional<std::size_t> update_manifest_field_index(std::string_view key);
std::optional<std::size_t> stage_bundle_field_index(std::string_view key);

// The expectation texts of type and length errors.
std::string_view update_manifest_expecting();
std::string_view stage_bundle_expecting();

}  // namespace vornell
