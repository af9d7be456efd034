/*
 * Sends one GET to the dashboard's /relay endpoint and unwraps a reply in two layers. The outer
 * layer is the dashboard's HTTP/1.0 200 with a JSON envelope, whose "status" holds the bridge's
 * HTTP status and whose "body" holds its text, which is parsed as JSON in turn.
 */
#include "dashboard_relay.h"

#include <exception>
#include <string>

#include "bridge_client.h"

namespace vornell::testing {

std::optional<nlohmann::json> relayed_bridge_answer(std::uint16_t dashboard_port, const std::string& method,
                                                    const std::string& path) {
  try {
    const std::string reply = round_trip(
        dashboard_port, "GET /relay?method=" + method + "&path=" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(dashboard_port) + "\r\n\r\n");
    const auto body_at = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200", 0) != 0 || body_at == std::string::npos) return std::nullopt;
    const auto relayed = nlohmann::json::parse(reply.substr(body_at + 4));
    if (relayed.at("status") != 200) return std::nullopt;
    return nlohmann::json::parse(relayed.at("body").get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vornell::testing
