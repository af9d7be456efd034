// Errors as values: a fact at the bottom, one context text per layer above it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornell {

class Error {
 public:
  // The innermost fact, such as "invalid executable directory".
  explicit Error(std::string message);

  // "<system message> (os error N)" for an errno value.
  static Error from_errno(int code);

  // Wraps this error under a new outermost text.
  [[nodiscard]] Error context(std::string text) &&;
  [[nodiscard]] Error context(std::string text) const&;

  // Names what the failure concerns (a file, an entry) just below the
  // outermost text, so the text a user is shown stays the same while the
  // chain, where logs and tools read it, carries the name.
  [[nodiscard]] Error concerning(std::string subject) &&;

  // The outermost text: what a user is shown.
  const std::string& message() const { return chain_.front(); }

  // Outermost first, innermost last.
  const std::vector<std::string>& chain() const { return chain_; }

  // The whole chain joined by ": ", outermost first.
  std::string render() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// The text of an errno value followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace vornell
