// A stream of bytes read in chunks: a file, a string, or a response body as it arrives.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "support/result.h"

namespace vornell {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills the front of buffer with the next bytes and returns their count;
  // 0 means the end of the stream. May block until bytes arrive. A failure
  // (a transfer error, a read time-out) is the error its reader reports, so it
  // should say what happened.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// The bytes of a string held elsewhere; they must outlive the source.
class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string_view bytes) : rest_(bytes) {}
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

}  // namespace vornell
