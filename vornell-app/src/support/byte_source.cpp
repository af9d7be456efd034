/*
 * Serves a held string's bytes front to back, as many per read as fit.
 */
#include "support/byte_source.h"

#include <algorithm>

namespace vornell {

Result<std::size_t> StringByteSource::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::copy_n(rest_.data(), n, buffer.data());
  rest_.remove_prefix(n);
  return n;
}

}  // namespace vornell
