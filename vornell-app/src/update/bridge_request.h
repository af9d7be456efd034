// Reading the one request head that a bridge connection carries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vornell {

// Size of the per-connection head buffer: a head that does not end within it is refused.
inline constexpr std::size_t kBridgeHeadBufferSize = 4096;

// True once the held bytes contain the CR LF CR LF that ends a head.
bool bridge_head_complete(std::string_view held);

struct BridgeRequestHead {
  std::string method;
  std::string path;                  // as received: no decoding, query kept
  std::optional<std::string> token;  // the last X-Vornell-Token value, trimmed
};

enum class BridgeHeadError {
  bad_encoding,  // the held bytes are not valid UTF-8
  bad_request,   // the request line lacks a method or a path
};

// Parses every held byte; bytes after the empty line are only checked for UTF-8.
std::variant<BridgeRequestHead, BridgeHeadError> parse_bridge_request_head(std::string_view held);

// Compares without stopping early, so the time taken does not tell how much of
// a guess was right. Lengths are not secret.
bool bridge_token_matches(std::string_view candidate, std::string_view token);

}  // namespace vornell
