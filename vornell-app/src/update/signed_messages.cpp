/*
 * Builds the signed messages: the tag, then each field on its own line in a fixed order, with
 * digests lower-cased.
 */
#include "update/signed_messages.h"

namespace vornell {
namespace {

void add_line(std::string& out, std::string_view item) {
  out.append(item);
  out.push_back('\n');
}

void add_digest_line(std::string& out, std::string_view digest) {
  // Only ASCII A–Z are shifted, and all other bytes are kept: "AB12" becomes "ab12\n", and "Ab-é"
  // keeps "-é" as stored.
  for (const char c : digest) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  out.push_back('\n');
}

}  // namespace

std::string release_message(std::string_view release_tag, const UpdateManifest& manifest) {
  std::string out(release_tag);
  add_line(out, manifest.version);
  add_digest_line(out, manifest.sha256);
  // std::to_string writes plain decimal with no padding, so 1024 appends "1024\n".
  add_line(out, std::to_string(manifest.bytes));
  return out;
}

std::string stage_message(std::string_view stage_tag, std::string_view version,
                          const StageBundle& stage) {
  std::string out(stage_tag);
  add_line(out, version);
  add_digest_line(out, stage.app_sha256);
  add_line(out, std::to_string(stage.app_bytes));
  add_line(out, stage.runtime_id);
  add_digest_line(out, stage.runtime_sha256);
  add_line(out, std::to_string(stage.runtime_bytes));
  return out;
}

}  // namespace vornell
