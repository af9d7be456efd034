/*
 * Parses "major.minor.patch" texts into Version values and checks runtime ids by their exact
 * length and alphabet. is_newer_version cleans only the baseline, parses both texts, then compares
 * them with the defaulted ordering: major first, then minor, then patch.
 */
#include "install/version_text.h"

#include "install/install_layout.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

std::optional<std::uint32_t> parse_part(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The 64-bit total is at most 4294967295 before each step, so it cannot overflow; "4294967296"
    // is refused at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> parse_semver(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    auto value = parse_part(piece);
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (i < 2) {
      // "1.2" fails here on the second part, while "1..3" fails earlier, on its empty piece.
      if (dot == std::string_view::npos) return std::nullopt;  // a missing part
      text.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;  // a fourth part, even an empty one
    }
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view candidate, std::string_view baseline) {
  const auto newer = parse_semver(candidate);
  std::string_view cleaned = trim_white_space(baseline);
  while (!cleaned.empty() && cleaned.front() == 'v') cleaned.remove_prefix(1);
  const auto current = parse_semver(cleaned);
  if (!newer || !current) return false;
  // For example, candidate "1.10.0" against baseline " v1.9.3\n" compares (1,10,0) with (1,9,3)
  // and gives true.
  return *newer > *current;
}

bool is_valid_runtime_id(std::string_view text) {
  constexpr std::string_view kPrefix = install_layout::kRuntimePrefix;
  // Uppercase hex digits fail the loop below, and any other length is refused here.
  if (text.size() != kPrefix.size() + 12 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vornell
