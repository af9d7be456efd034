/*
 * Builds Error chains with the outermost text first. The constructors set the innermost fact,
 * context prepends a layer, concerning inserts just below the outermost, and render joins every
 * part.
 */
#include "support/error.h"

#include <cstring>

namespace vornell {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_errno(int code) { return Error(os_error_text(code)); }

Error Error::context(std::string text) && {
  chain_.insert(chain_.begin(), std::move(text));
  return std::move(*this);
}

Error Error::concerning(std::string subject) && {
  // Index 1 keeps message() unchanged; on a one-entry chain the subject goes last, so ["open
  // failed"] becomes ["open failed", "a.txt"].
  chain_.insert(chain_.begin() + 1, std::move(subject));
  return std::move(*this);
}

Error Error::context(std::string text) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

std::string Error::render() const {
  std::string out;
  for (const auto& part : chain_) {
    // The separator goes only between parts: ["a", "b"] renders as "a: b".
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vornell
