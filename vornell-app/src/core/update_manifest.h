// The records of latest.json, as decoded (not yet verified).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornell {

// An app package and a runtime package, each with a URL, SHA-256 and size, plus one signature
// field.
struct StageBundle {
  std::string app_url;
  std::string app_sha256;
  std::uint64_t app_bytes = 0;
  std::string runtime_id;
  std::string runtime_url;
  std::string runtime_sha256;
  std::uint64_t runtime_bytes = 0;
  std::string signature;

  friend bool operator==(const StageBundle&, const StageBundle&) = default;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string signature;
  std::optional<StageBundle> stage;

  // Defaulted equality compares every field, stage included, so manifests differing only in notes
  // are unequal.
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

}  // namespace vornell
