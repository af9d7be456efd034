/*
 * Reads an HTTP request head held as text. The whole buffer must be valid UTF-8, the first CR LF
 * line yields the method and path, and later lines up to the first empty one are scanned only for
 * the token header. Tokens are compared with a loop that visits every byte.
 */
#include "update/bridge_request.h"

#include <vector>

#include "support/unicode_text.h"

namespace vornell {
namespace {

constexpr std::string_view kTokenHeader = "x-vornell-token";

// Always returns at least one line, which is the text after the last CR LF (empty when the text
// ends in one), so front() always has an element. A bare LF stays inside its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
}

// The next piece between runs of white space; empty when none is left.
std::string_view next_piece(std::string_view& rest) {
  rest = trim_white_space_start(rest);
  std::string_view probe = rest;
  std::size_t length = 0;
  while (!probe.empty()) {
    // A piece ends where trimming would remove something, so what counts as white space is decided
    // by trim_white_space_start. For "GET /x HTTP/1.1" the first two calls give "GET" and "/x".
    const std::string_view after = trim_white_space_start(probe);
    if (after.size() != probe.size()) break;  // white space starts here
    // Step over one whole UTF-8 character.
    std::size_t step = 1;
    while (step < probe.size() && (static_cast<unsigned char>(probe[step]) & 0xC0) == 0x80) ++step;
    probe.remove_prefix(step);
    length += step;
  }
  const std::string_view piece = rest.substr(0, length);
  rest.remove_prefix(length);
  return piece;
}

bool is_token_header_name(std::string_view name) {
  if (name.size() != kTokenHeader.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTokenHeader[i]) return false;
  }
  return true;
}

}  // namespace

bool bridge_head_complete(std::string_view held) {
  return held.size() >= 4 && held.find("\r\n\r\n") != std::string_view::npos;
}

std::variant<BridgeRequestHead, BridgeHeadError> parse_bridge_request_head(std::string_view held) {
  if (!is_valid_utf8(held)) return BridgeHeadError::bad_encoding;
  const auto lines = split_lines(held);

  std::string_view request_line = lines.front();
  const std::string_view method = next_piece(request_line);
  const std::string_view path = next_piece(request_line);
  if (method.empty() || path.empty()) return BridgeHeadError::bad_request;

  BridgeRequestHead head{std::string(method), std::string(path), std::nullopt};
  // Stops at the first empty line, which ends the head. A repeated token header overwrites the
  // earlier value, so the last one wins.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token_header_name(line.substr(0, colon))) continue;
    head.token = std::string(trim_white_space(line.substr(colon + 1)));
  }
  return head;
}

bool bridge_token_matches(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  // Each differing bit survives the OR, so the result is zero only when every byte matched.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  }
  // Keep the compiler from turning the loop into an early-exit compare.
  volatile unsigned char result = difference;
  return result == 0;
}

}  // namespace vornell
