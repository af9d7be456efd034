// Version texts ("major.minor.patch") and runtime ids. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornell {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// None unless text is a canonical version text: three parts of ASCII digits
// (leading zeros allowed), each at most 4294967295, joined by single full stops.
std::optional<Version> parse_semver(std::string_view text);

// True when candidate is a higher version than baseline. The candidate is taken
// as it stands; the baseline first loses white space at both ends and every
// leading lowercase 'v'. False when either does not parse.
bool is_newer_version(std::string_view candidate, std::string_view baseline);

// "runtime-" and 12 lowercase hexadecimal digits, nothing trimmed.
bool is_valid_runtime_id(std::string_view text);

}  // namespace vornell
