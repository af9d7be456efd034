// What an update base URL must look like: the rule configure applies to the
// built-in one (cmake/BuildConstants.cmake), kept here for the release signer,
// which must not sign for a base no build can have.
#pragma once

#include <string_view>

namespace vornell {

// Completes "<what> must be ...".
inline constexpr std::string_view kUpdateBaseUrlRule =
    "an https:// URL ending in a slash, with a host and no blanks, quotes or backslashes";

// "https://", a host, then a path that ends in a slash; printable ASCII only,
// and no quote or backslash, since the built-in one stands in a C++ string.
constexpr bool is_valid_update_base_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || !url.ends_with('/')) return false;
  for (const char ch : url) {
    if (ch < '!' || ch > '~' || ch == '"' || ch == '\\') return false;
  }
  const auto host_end = url.find('/', scheme.size());
  return host_end != std::string_view::npos && host_end > scheme.size();
}

}  // namespace vornell
