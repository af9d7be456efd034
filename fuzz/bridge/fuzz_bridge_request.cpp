// Feeds arbitrary bytes to the bridge's request-head reader, as a connection's
// buffer would hold them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/bridge_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vornell::kBridgeHeadBufferSize) size = vornell::kBridgeHeadBufferSize;
  const std::string_view held(reinterpret_cast<const char*>(data), size);
  if (!vornell::bridge_head_complete(held)) return 0;
  const auto parsed = vornell::parse_bridge_request_head(held);
  if (const auto* head = std::get_if<vornell::BridgeRequestHead>(&parsed)) {
    // Pieces come from the held bytes and are never empty.
    if (head->method.empty() || head->path.empty() || head->method.size() + head->path.size() > size) {
      __builtin_trap();
    }
    (void)vornell::bridge_token_matches(head->token.value_or(""), "00112233445566778899aabbccddeeff");
  }
  return 0;
}
