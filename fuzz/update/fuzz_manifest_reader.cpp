// Feeds arbitrary bytes to the latest.json reader, whole and in pieces.
//
// Beyond crashes and sanitizer reports it checks two properties: the result
// does not depend on how the stream is cut into reads, and every text of an
// accepted manifest is valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/byte_source.h"
#include "support/unicode_text.h"
#include "update/manifest_reader.h"

namespace {

using namespace vornell;

// Reads of 1 to 16 bytes, sized by the input itself.
class PiecewiseSource final : public ByteSource {
 public:
  explicit PiecewiseSource(std::string_view bytes) : rest_(bytes), seed_(bytes.size()) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    seed_ = seed_ * 1103515245u + 12345u;
    const std::size_t n = std::min({rest_.size(), buffer.size(), std::size_t{1} + (seed_ >> 16) % 16});
    std::copy_n(rest_.data(), n, buffer.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::uint32_t seed_;
};

bool texts_valid(const UpdateManifest& m) {
  for (const auto* text : {&m.version, &m.notes, &m.url, &m.sha256, &m.signature}) {
    if (!is_valid_utf8(*text)) return false;
  }
  if (!m.stage) return true;
  const StageBundle& s = *m.stage;
  for (const auto* text : {&s.app_url, &s.app_sha256, &s.runtime_id, &s.runtime_url, &s.runtime_sha256, &s.signature}) {
    if (!is_valid_utf8(*text)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = read_update_manifest(bytes);
  PiecewiseSource source(bytes);
  auto pieces = read_update_manifest(source);

  if (whole.ok() != pieces.ok()) std::abort();
  if (whole.ok()) {
    if (!(*whole == *pieces) || !texts_valid(*whole)) std::abort();
  } else if (whole.error().render() != pieces.error().render()) {
    std::abort();
  }
  return 0;
}
