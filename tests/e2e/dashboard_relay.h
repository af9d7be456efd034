// Reaching the program's bridge the way the stack does: through the e2e
// dashboard fixture, which relays a request with the token the program gave it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vornell::testing {

// The bridge's JSON answer to one request; none while the dashboard is not
// up (yet, or any more) or when the bridge did not answer 200.
std::optional<nlohmann::json> relayed_bridge_answer(std::uint16_t dashboard_port, const std::string& method,
                                                    const std::string& path);

}  // namespace vornell::testing
